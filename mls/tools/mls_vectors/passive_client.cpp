/*
 * Joins a group from one vector case by way of storage. Staging receives no private key or PSK as
 * an argument, so the key package record and the external PSKs have to be written first. The
 * welcome is then staged and the staged result turned into a group in the same store. Failed steps
 * are recorded in the report and end the join, while a missing or malformed hex member throws out
 * of the function.
 */
#include "passive_client.h"

#include <variant>

#include "mls/group_psk.h"
#include "mls/records.h"
#include "protocol_cases.h"

namespace mls_vectors {

// Success is not counted here: no pass is recorded, so that is left to the caller.
std::optional<mls::Bytes> passive_join(mls::Storage& storage, const mls::crypto::CipherSuite& suite,
                                       const nlohmann::json& c, const std::string& where, Report& report,
                                       uint64_t now) {
  using namespace mls;
  // Fixed-length private scalar of each NIST curve suite.
  auto scalar_size = [](uint16_t code) -> std::size_t {
    // Zero means that the suite's keys are used at the length given.
    switch (code) {
      case 0x0002:
        return 32;
      case 0x0005:
        // A 521-bit scalar needs 66 bytes, as 65 hold just 520 bits.
        return 66;
      case 0x0007:
        return 48;
      default:
        return 0;
    }
  };
  auto kp_msg = MLSMessage::from_bytes(need_hex(c, "key_package"));
  auto w_msg = MLSMessage::from_bytes(need_hex(c, "welcome"));
  const auto* kp = kp_msg.ok() ? std::get_if<KeyPackage>(&kp_msg->body) : nullptr;
  const auto* welcome = w_msg.ok() ? std::get_if<Welcome>(&w_msg->body) : nullptr;
  if (kp == nullptr || welcome == nullptr) {
    report.fail(where + ": the key package or the welcome does not decode");
    return std::nullopt;
  }
  KeyPackageRecord record;
  record.key_package = *kp;
  Bytes init_priv = need_hex(c, "init_priv");
  Bytes enc_priv = need_hex(c, "encryption_priv");
  // Some vectors drop the leading zero bytes of a P-521 scalar; the
  // provider takes the fixed-length form.
  for (Bytes* k : {&init_priv, &enc_priv}) {
    const std::size_t n = scalar_size(suite.code());
    // Pads at the front, which keeps the big-endian value: a 64-byte key under suite 0x0005 gets
    // two zero bytes. The size test also keeps the subtraction from wrapping, and longer keys are
    // left as they are.
    if (n && k->size() < n) k->insert(k->begin(), n - k->size(), 0);
  }
  record.private_init_key.assign(init_priv.begin(), init_priv.end());
  record.private_encryption_key.assign(enc_priv.begin(), enc_priv.end());
  // A welcome names its recipients by key package reference, so the record is stored under that
  // reference for staging to find.
  const Bytes ref = suite.make_key_package_ref(*kp->to_bytes());
  if (!storage.write_group(label::key_package, ref, record.to_json()).ok()) {
    report.fail(where + ": storing the key package");
    return std::nullopt;
  }
  // The welcome may call for any of these PSKs, so all are stored before it is staged.
  for (const auto& psk : c.at("external_psks")) {
    const Bytes id = need_hex(psk, "psk_id");
    const Bytes secret = need_hex(psk, "psk");
    if (!store_external_psk(storage, id, SecureBytes(secret.data(), secret.size())).ok()) {
      report.fail(where + ": storing an external PSK");
      return std::nullopt;
    }
  }
  std::optional<RatchetTree> tree;
  // A null member means the tree is not supplied separately; the optional stays empty and the tree
  // has to come with the welcome itself.
  if (!c.at("ratchet_tree").is_null()) {
    auto t = RatchetTree::from_bytes(need_hex(c, "ratchet_tree"));
    if (!t.ok()) {
      report.fail(where + ": ratchet tree: " + t.error());
      return std::nullopt;
    }
    tree = std::move(*t);
  }
  // The vectors mix public and private handshake messages.
  MlsGroupJoinConfig config;
  config.wire_format_policy.incoming = IncomingWireFormatPolicy::Mixed;
  // Commits name resumption PSKs of earlier epochs of the group.
  config.number_of_resumption_psks = 32;
  auto staged = StagedWelcome::stage(storage, config, *welcome, tree, now,
                                     /*ignore_leaf_lifetimes=*/true);
  if (!staged.ok()) {
    report.fail(where + ": stage: " + staged.error());
    return std::nullopt;
  }
  auto joined = staged->into_group(storage);
  if (!joined.ok()) {
    report.fail(where + ": join: " + joined.error());
    return std::nullopt;
  }
  // The group object ends with this function; the caller gets its identifier alone.
  return joined->group_id();
}

}  // namespace mls_vectors
