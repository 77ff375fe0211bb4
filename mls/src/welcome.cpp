/*
 * Both ends of an MLS Welcome are handled here: sealing the group info and group secrets for a new
 * member, and opening them again. The sender signs the group info, encrypts it under a key derived
 * from the welcome secret, then encrypts the group secrets with that ciphertext as context, so the
 * order of calls matters. open_welcome runs the reverse path, from group secrets through
 * pre-shared keys and the welcome secret to the group info and epoch secrets. It leaves the group
 * info's signature to verify_group_info_signature, which needs the signer's public key.
 */
#include "mls/welcome.h"

#include <algorithm>
#include <string>
#include <vector>

#include "mls/psk.h"

namespace mls {

// Key and nonce are both expanded from the welcome secret with an empty context, so the same
// secret gives the same pair. The two ends need to exchange nothing more, but one welcome secret
// must not seal two different group infos.
Result<WelcomeKey> welcome_key(const crypto::CipherSuite& suite, ByteSpan welcome_secret) {
  WelcomeKey k;
  MLS_TRY_ASSIGN(k.key,
                 suite.expand_with_label(welcome_secret, "key", {}, static_cast<uint16_t>(suite.key_size())));
  MLS_TRY_ASSIGN(k.nonce, suite.expand_with_label(welcome_secret, "nonce", {},
                                                  static_cast<uint16_t>(suite.nonce_size())));
  return k;
}

Result<Bytes> encrypt_group_info(const crypto::CipherSuite& suite, const GroupInfo& group_info,
                                 ByteSpan welcome_secret) {
  // The signature is a field of the encoded group info, so sign_group_info has to run before this.
  MLS_TRY_ASSIGN(const WelcomeKey k, welcome_key(suite, welcome_secret));
  MLS_TRY_ASSIGN(const Bytes plain, group_info.to_bytes());
  return suite.seal(k.key, k.nonce, {}, plain);
}

Result<GroupInfo> decrypt_group_info(const crypto::CipherSuite& suite, ByteSpan encrypted_group_info,
                                     ByteSpan welcome_secret) {
  MLS_TRY_ASSIGN(const WelcomeKey k, welcome_key(suite, welcome_secret));
  // The empty associated data must match the one passed to seal in encrypt_group_info, or opening
  // fails.
  auto plain = suite.open(k.key, k.nonce, {}, encrypted_group_info);
  if (!plain.ok()) return make_error("Failed to decrypt the group info: " + plain.error());
  return GroupInfo::from_bytes(*plain);
}

Result<HPKECiphertext> encrypt_group_secrets(const crypto::CipherSuite& suite, ByteSpan init_key,
                                             ByteSpan encrypted_group_info, const GroupSecrets& secrets,
                                             crypto::Rng& rng) {
  Writer w(128);
  secrets.encode(w);
  if (!w.ok()) return make_error("Failed to encode GroupSecrets: " + w.error());
  Bytes plain = w.take();
  // The encrypted group info is the context, which ties these secrets to that exact ciphertext:
  // changing a byte of it later makes decrypt_group_secrets fail.
  auto ct = suite.encrypt_with_label(init_key, "Welcome", encrypted_group_info, plain, rng);
  // Wiped before ct is checked, so the failure path also leaves no plaintext in this buffer.
  secure_wipe(plain.data(), plain.size());
  if (!ct.ok()) return std::move(ct).take_error();
  return HPKECiphertext{std::move(ct->kem_output), std::move(ct->ciphertext)};
}

Result<GroupSecrets> decrypt_group_secrets(const crypto::CipherSuite& suite, const Welcome& welcome,
                                           ByteSpan key_package_ref, ByteSpan init_private_key) {
  if (welcome.cipher_suite != suite.code()) {
    return make_error("The welcome is for ciphersuite " + std::to_string(welcome.cipher_suite) + ", not " +
                      std::to_string(suite.code()));
  }
  const EncryptedGroupSecrets* entry = nullptr;
  for (const auto& s : welcome.secrets) {
    // Sizes are compared first because this form of std::equal takes its length from the first
    // range and would read past a shorter key_package_ref. The first matching entry wins.
    if (s.new_member.size() == key_package_ref.size() &&
        std::equal(s.new_member.begin(), s.new_member.end(), key_package_ref.begin())) {
      entry = &s;
      break;
    }
  }
  if (entry == nullptr) return make_error("The welcome holds no group secrets for this key package");
  auto plain = suite.decrypt_with_label(init_private_key, "Welcome", welcome.encrypted_group_info,
                                        entry->encrypted_group_secrets.kem_output,
                                        entry->encrypted_group_secrets.ciphertext);
  if (!plain.ok()) return make_error("Failed to decrypt the group secrets: " + plain.error());
  return GroupSecrets::from_bytes(*plain);
}

Status sign_group_info(const crypto::CipherSuite& suite, GroupInfo& group_info,
                       const crypto::SignaturePrivateKey& key, crypto::Rng& rng) {
  // The signature covers the fields as they stand now; a signed field changed afterwards no longer
  // verifies.
  MLS_TRY_ASSIGN(group_info.signature, suite.sign_with_label(key, "GroupInfoTBS", group_info.tbs(), rng));
  return ok_status();
}

Status verify_group_info_signature(const crypto::CipherSuite& suite, const GroupInfo& group_info,
                                   const crypto::SignaturePublicKey& key) {
  if (!suite.verify_with_label(key, "GroupInfoTBS", group_info.tbs(), group_info.signature).ok()) {
    return make_error("Invalid signature on the group info");
  }
  return ok_status();
}

Result<OpenedWelcome> open_welcome(const crypto::CipherSuite& suite, const Welcome& welcome,
                                   ByteSpan key_package_ref, ByteSpan init_private_key,
                                   const PskLookup& psk_lookup) {
  OpenedWelcome out;
  MLS_TRY_ASSIGN(out.group_secrets, decrypt_group_secrets(suite, welcome, key_package_ref, init_private_key));
  std::vector<PskInput> psks;
  psks.reserve(out.group_secrets.psks.size());
  // The inputs keep the order of the list in the group secrets, since the derived PSK secret
  // depends on that order.
  for (const PreSharedKeyID& id : out.group_secrets.psks) {
    // Tested inside the loop, so a welcome that names no pre-shared keys opens with an empty
    // psk_lookup.
    if (!psk_lookup) return make_error("The welcome names a pre-shared key that this member does not hold");
    MLS_TRY_ASSIGN(SecureBytes secret, psk_lookup(id));
    psks.push_back(PskInput{id, std::move(secret)});
  }
  MLS_TRY_ASSIGN(out.psk_secret, derive_psk_secret(suite, psks));
  MLS_TRY_ASSIGN(const SecureBytes welcome_secret,
                 derive_welcome_secret(suite, out.group_secrets.joiner_secret, out.psk_secret));
  MLS_TRY_ASSIGN(out.group_info, decrypt_group_info(suite, welcome.encrypted_group_info, welcome_secret));
  // decrypt_group_secrets has compared the suite with the welcome's outer field; this compares it
  // with the group context that was encrypted.
  if (out.group_info.group_context.cipher_suite != suite.code()) {
    return make_error("The group info's ciphersuite does not match the welcome's");
  }
  MLS_TRY_ASSIGN(out.group_context, out.group_info.group_context.to_bytes());
  MLS_TRY_ASSIGN(out.epoch_secrets, derive_epoch_secrets(suite, out.group_secrets.joiner_secret,
                                                         out.psk_secret, out.group_context));
  // This has to come last, as the confirmation key is one of the epoch secrets just derived. A
  // mismatch returns an error and none of the opened state.
  MLS_TRY_STATUS(verify_confirmation_tag(suite, out.epoch_secrets.confirmation_key,
                                         out.group_info.group_context.confirmed_transcript_hash,
                                         out.group_info.confirmation_tag));
  return out;
}

}  // namespace mls
