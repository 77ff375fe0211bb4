// passive-client-handling-commit (and passive-client-random): join from the
// welcome, then for every epoch process its proposals and its commit, merge
// the commit and compare the epoch authenticator. The group is loaded afresh
// from storage for every message, as each engine operation does.
#include <ctime>
#include <string>

#include "passive_client.h"
#include "protocol_cases.h"

namespace mls_vectors {

// Plays a member that only receives: it joins through a welcome and then follows the group through
// the listed epochs. Each message is handled by a group object newly loaded from storage, so
// whatever one step leaves for the next has to pass through the store. Proposals come before the
// commit of their epoch, and a commit takes effect only when merged. The epoch authenticator,
// checked after the join and after each merge, shows whether the state agrees with the vector.
void run_passive_client_handling_commit(const nlohmann::json& doc, Report& report) {
  using namespace mls;
  // Taken once, so all cases and messages of a run are judged against the same time.
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  for_each_case(
      doc, report, [&](const crypto::CipherSuite& suite, const nlohmann::json& c, const std::string& where) {
        MemoryStore store;
        Storage storage(store);
        auto group_id = passive_join(storage, suite, c, where, report, now);
        if (!group_id) return;
        // Gives nothing both when loading fails and when the store has no such group; the callers
        // treat the two alike.
        auto load = [&]() -> std::optional<Group> {
          auto loaded = Group::load(storage, *group_id);
          if (!loaded.ok() || !loaded->has_value()) return std::nullopt;
          return std::move(**loaded);
        };
        {
          auto g = load();
          auto auth = g ? g->epoch_authenticator() : Result<Bytes>(make_error("no group"));
          if (!auth.ok() || !same_bytes(*auth, need_hex(c, "initial_epoch_authenticator"))) {
            report.fail(where + ": initial epoch authenticator");
            return;
          }
        }
        const auto& epochs = c.at("epochs");
        for (std::size_t e = 0; e < epochs.size(); ++e) {
          const auto& ep = epochs.at(e);
          const std::string at = where + " epoch " + std::to_string(e);
          for (const auto& p : ep.at("proposals")) {
            auto msg = MLSMessage::from_bytes(*from_hex(p.get<std::string>()));
            auto g = load();
            if (!msg.ok() || !g) {
              report.fail(at + ": proposal does not decode or group missing");
              return;
            }
            auto processed = g->process_message(*msg, now);
            if (!processed.ok()) {
              report.fail(at + ": proposal: " + processed.error());
              return;
            }
          }
          auto msg = MLSMessage::from_bytes(need_hex(ep, "commit"));
          // A new object again, not the one that processed the proposals, so the commit relies on
          // what the store holds about them.
          auto g = load();
          if (!msg.ok() || !g) {
            report.fail(at + ": commit does not decode or group missing");
            return;
          }
          auto processed = g->process_message(*msg, now);
          // Processing can succeed without a staged commit, which means the message was of another
          // kind; that is a failure too.
          if (!processed.ok() || !processed->staged) {
            report.fail(at +
                        ": commit: " + (processed.ok() ? std::string("not a commit") : processed.error()));
            return;
          }
          auto merged = g->merge_staged_commit(*processed->staged);
          if (!merged.ok()) {
            report.fail(at + ": merge: " + merged.error());
            return;
          }
          // Reloaded after the merge, so the comparison covers the stored state and not just what
          // the merging object has in memory.
          auto g2 = load();
          auto auth = g2 ? g2->epoch_authenticator() : Result<Bytes>(make_error("no group"));
          if (!auth.ok() || !same_bytes(*auth, need_hex(ep, "epoch_authenticator"))) {
            report.fail(at + ": epoch authenticator");
            return;
          }
        }
        // Reached only when every epoch matched. Each failure above returns, because later epochs
        // build on the earlier ones.
        report.pass();
      });
}

}  // namespace mls_vectors
