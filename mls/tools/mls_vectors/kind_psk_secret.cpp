// psk_secret: the PSK secret chained over external PSKs.
#include <string>
#include <vector>

#include "mls/psk.h"
#include "protocol_cases.h"

namespace mls_vectors {

// Collects the PSKs of each case as external PSK inputs, derives one secret from them and compares
// it with the expected one.
void run_psk_secret(const nlohmann::json& doc, Report& report) {
  using namespace mls;
  for_each_case(doc, report,
                [&](const crypto::CipherSuite& suite, const nlohmann::json& c, const std::string& where) {
                  std::vector<PskInput> psks;
                  for (const auto& p : c.at("psks")) {
                    PskInput in;
                    in.id.psktype = PskType::external;
                    in.id.psk_id = need_hex(p, "psk_id");
                    in.id.psk_nonce = need_hex(p, "psk_nonce");
                    in.psk = SecureBytes(need_hex(p, "psk"));
                    // Keeps the order of the vector. The secret is chained over the list, so the
                    // same PSKs in another order would give a different result.
                    psks.push_back(std::move(in));
                  }
                  auto secret = derive_psk_secret(suite, psks);
                  // The count in the label tells apart cases that differ in the length of the
                  // list.
                  report.check(secret.ok() && same_bytes(*secret, need_hex(c, "psk_secret")),
                               where + ": psk_secret over " + std::to_string(psks.size()) + " PSKs");
                });
}

}  // namespace mls_vectors
