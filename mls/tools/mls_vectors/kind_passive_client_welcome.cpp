// passive-client-welcome: join from the welcome with the vector's key
// package, private keys and external PSKs, through storage, then reload the
// group and compare its epoch authenticator.
#include <ctime>
#include <string>

#include "passive_client.h"
#include "protocol_cases.h"

namespace mls_vectors {

void run_passive_client_welcome(const nlohmann::json& doc, Report& report) {
  using namespace mls;
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  for_each_case(
      doc, report, [&](const crypto::CipherSuite& suite, const nlohmann::json& c, const std::string& where) {
        MemoryStore store;
        Storage storage(store);
        auto group_id = passive_join(storage, suite, c, where, report, now);
        if (!group_id) return;
        // A fresh load, as the next operation would do.
        auto loaded = Group::load(storage, *group_id);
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
