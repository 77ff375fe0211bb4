// The secrets of a Welcome (RFC 9420 section 12.4.3.1): encrypting and
// decrypting the group secrets for a new member's key package, the group
// info under the welcome key, signing and verifying a GroupInfo, and the
// key-schedule part of joining: from the decrypted joiner secret and PSKs to
// the epoch secrets, with the confirmation tag checked.
//
// Joining (the ratchet tree checks and the signer's key are the caller's):
//   auto joined = open_welcome(suite, welcome, key_package_ref, init_priv, psk_lookup);
//   verify_group_info_signature(suite, joined->group_info, signer_leaf_signature_key);
#pragma once

#include <functional>

#include "mls/codec.h"
#include "mls/crypto/cipher_suite.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace mls {

// welcome_key and welcome_nonce from the welcome secret.
struct WelcomeKey {
  SecureBytes key;
  SecureBytes nonce;
};
Result<WelcomeKey> welcome_key(const crypto::CipherSuite& suite, ByteSpan welcome_secret);

// The encrypted_group_info of a Welcome: the GroupInfo sealed under the welcome key.
Result<Bytes> encrypt_group_info(const crypto::CipherSuite& suite, const GroupInfo& group_info,
                                 ByteSpan welcome_secret);
Result<GroupInfo> decrypt_group_info(const crypto::CipherSuite& suite, ByteSpan encrypted_group_info,
                                     ByteSpan welcome_secret);

// EncryptWithLabel(init_key, "Welcome", encrypted_group_info, GroupSecrets).
Result<HPKECiphertext> encrypt_group_secrets(const crypto::CipherSuite& suite, ByteSpan init_key,
                                             ByteSpan encrypted_group_info, const GroupSecrets& secrets,
                                             crypto::Rng& rng);
// Finds the entry for `key_package_ref` and decrypts it with the key
// package's private init key.
Result<GroupSecrets> decrypt_group_secrets(const crypto::CipherSuite& suite, const Welcome& welcome,
                                           ByteSpan key_package_ref, ByteSpan init_private_key);

// SignWithLabel(., "GroupInfoTBS", GroupInfoTBS) into group_info.signature,
// and its check.
Status sign_group_info(const crypto::CipherSuite& suite, GroupInfo& group_info,
                       const crypto::SignaturePrivateKey& key, crypto::Rng& rng);
Status verify_group_info_signature(const crypto::CipherSuite& suite, const GroupInfo& group_info,
                                   const crypto::SignaturePublicKey& key);

// Gives the secret of a PSK that the welcome names, or an error when this
// member does not hold it.
using PskLookup = std::function<Result<SecureBytes>(const PreSharedKeyID&)>;

struct OpenedWelcome {
  GroupSecrets group_secrets;
  GroupInfo group_info;
  Bytes group_context;  // TLS encoding of group_info.group_context
  SecureBytes psk_secret;
  EpochSecrets epoch_secrets;
};

// Decrypts the group secrets and the group info, derives the epoch's
// secrets and checks the group info's confirmation tag. The group info's
// signature and the ratchet tree are left to the caller.
Result<OpenedWelcome> open_welcome(const crypto::CipherSuite& suite, const Welcome& welcome,
                                   ByteSpan key_package_ref, ByteSpan init_private_key,
                                   const PskLookup& psk_lookup);

}  // namespace mls
