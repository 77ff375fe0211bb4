// passive-client-welcome: join from the welcome with the vector's key
// package and private keys, through storage, then reload the group and
// compare its epoch authenticator. Cases with external PSKs are skipped
// (counted neither way): joins with pre-shared keys are not supported yet.
// The vectors are fixed captures whose leaf lifetimes have long ended, so the
// lifetime test of the tree's leaves is switched off; everything else of the
// join is checked.
#include <ctime>
#include <string>
#include <variant>

#include "mls/group.h"
#include "protocol_cases.h"

namespace mls_vectors {

void run_passive_client_welcome(const nlohmann::json& doc, Report& report) {
  using namespace mls;
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  // Fixed-length private scalar of each NIST curve suite.
  auto scalar_size = [](uint16_t suite) -> std::size_t {
    switch (suite) {
      case 0x0002: return 32;
      case 0x0005: return 66;
      case 0x0007: return 48;
      default: return 0;
    }
  };
  for_each_case(
      doc, report, [&](const crypto::CipherSuite& suite, const nlohmann::json& c, const std::string& where) {
        if (!c.at("external_psks").empty()) return;
        auto kp_msg = MLSMessage::from_bytes(need_hex(c, "key_package"));
        auto w_msg = MLSMessage::from_bytes(need_hex(c, "welcome"));
        const auto* kp = kp_msg.ok() ? std::get_if<KeyPackage>(&kp_msg->body) : nullptr;
        const auto* welcome = w_msg.ok() ? std::get_if<Welcome>(&w_msg->body) : nullptr;
        if (kp == nullptr || welcome == nullptr) {
          report.fail(where + ": the key package or the welcome does not decode");
          return;
        }
        MemoryStore store;
        Storage storage(store);
        KeyPackageRecord record;
        record.key_package = *kp;
        Bytes init_priv = need_hex(c, "init_priv");
        Bytes enc_priv = need_hex(c, "encryption_priv");
        // Some vectors drop the leading zero bytes of a P-521 scalar; the
        // provider takes the fixed-length form.
        for (Bytes* k : {&init_priv, &enc_priv}) {
          const std::size_t n = scalar_size(suite.code());
          if (n && k->size() < n) k->insert(k->begin(), n - k->size(), 0);
        }
        record.private_init_key.assign(init_priv.begin(), init_priv.end());
        record.private_encryption_key.assign(enc_priv.begin(), enc_priv.end());
        const Bytes ref = suite.make_key_package_ref(*kp->to_bytes());
        if (!storage.write_group(label::key_package, ref, record.to_json()).ok()) {
          report.fail(where + ": storing the key package");
          return;
        }
        std::optional<RatchetTree> tree;
        if (!c.at("ratchet_tree").is_null()) {
          auto t = RatchetTree::from_bytes(need_hex(c, "ratchet_tree"));
          if (!t.ok()) {
            report.fail(where + ": ratchet tree: " + t.error());
            return;
          }
          tree = std::move(*t);
        }
        Bytes group_id;
        {
          auto staged = StagedWelcome::stage(storage, MlsGroupJoinConfig{}, *welcome, tree, now,
                                             /*ignore_leaf_lifetimes=*/true);
          if (!staged.ok()) {
            report.fail(where + ": stage: " + staged.error());
            return;
          }
          auto joined = staged->into_group(storage);
          if (!joined.ok()) {
            report.fail(where + ": join: " + joined.error());
            return;
          }
          group_id = joined->group_id();
        }
        // A fresh load, as the next operation would do.
        auto loaded = Group::load(storage, group_id);
        if (!loaded.ok() || !loaded->has_value()) {
          report.fail(where + ": reload: " + (loaded.ok() ? std::string("no group") : loaded.error()));
          return;
        }
        auto auth = (*loaded)->epoch_authenticator();
        report.check(auth.ok() && same_bytes(*auth, need_hex(c, "initial_epoch_authenticator")),
                     where + ": epoch authenticator");
      });
}

}  // namespace mls_vectors
