// welcome: decrypt the group secrets for the key package, the group info
// under the welcome key, verify its signature and its confirmation tag.
#include <string>
#include <variant>

#include "mls/welcome.h"
#include "protocol_cases.h"

namespace mls_vectors {

void run_welcome(const nlohmann::json& doc, Report& report) {
  using namespace mls;
  for_each_case(
      doc, report, [&](const crypto::CipherSuite& suite, const nlohmann::json& c, const std::string& where) {
        auto kp_msg = MLSMessage::from_bytes(need_hex(c, "key_package"));
        auto w_msg = MLSMessage::from_bytes(need_hex(c, "welcome"));
        const auto* kp = kp_msg.ok() ? std::get_if<KeyPackage>(&kp_msg->body) : nullptr;
        const auto* welcome = w_msg.ok() ? std::get_if<Welcome>(&w_msg->body) : nullptr;
        if (kp == nullptr || welcome == nullptr) {
          report.fail(where + ": the key package or the welcome does not decode");
          return;
        }
        const Bytes kp_ref = suite.make_key_package_ref(*kp->to_bytes());
        auto opened = open_welcome(suite, *welcome, kp_ref, need_hex(c, "init_priv"), nullptr);
        if (!opened.ok()) {
          report.fail(where + ": " + opened.error());
          return;
        }
        report.pass();  // group secrets, group info and confirmation tag
        auto signer =
            crypto::SignaturePublicKey::from_bytes(suite.signature_scheme(), need_hex(c, "signer_pub"));
        report.check(signer.ok() && verify_group_info_signature(suite, opened->group_info, *signer).ok(),
                     where + ": group info signature");
      });
}

}  // namespace mls_vectors
