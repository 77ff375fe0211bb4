// The MLS key schedule (RFC 9420 section 8): from the previous epoch's init
// secret, the commit secret, the PSK secret and the new group context to the
// joiner, welcome and epoch secrets and everything derived from them; the
// exporter, the external key pair and external initialisation, and the
// confirmation tag.
//
//   auto joiner = derive_joiner_secret(suite, init_secret, commit_secret, ctx_bytes);
//   auto epoch = derive_epoch_secrets(suite, *joiner, psk_secret, ctx_bytes);
//   auto tag = confirmation_tag(suite, epoch->confirmation_key, ctx.confirmed_transcript_hash);
//
// `group_context` arguments are the TLS encoding of the GroupContext.
// An empty `psk_secret` stands for "no PSK" (the all-zero secret).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "mls/codec.h"
#include "mls/crypto/cipher_suite.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace mls {

// The all-zero secret of KDF.Nh bytes (commit secret without a path, no PSK).
SecureBytes zero_secret(const crypto::CipherSuite& suite);

// Extract(init_secret, commit_secret), then ExpandWithLabel(., "joiner", GroupContext, Nh).
Result<SecureBytes> derive_joiner_secret(const crypto::CipherSuite& suite, ByteSpan init_secret,
                                         ByteSpan commit_secret, ByteSpan group_context);

// DeriveSecret(Extract(joiner_secret, psk_secret), "welcome").
Result<SecureBytes> derive_welcome_secret(const crypto::CipherSuite& suite, ByteSpan joiner_secret,
                                          ByteSpan psk_secret);

// The secrets of one epoch, as the group keeps them. `init_secret` is the
// next epoch's input.
struct EpochSecrets {
  SecureBytes sender_data_secret;
  SecureBytes encryption_secret;
  SecureBytes exporter_secret;
  SecureBytes epoch_authenticator;
  SecureBytes external_secret;
  SecureBytes confirmation_key;
  SecureBytes membership_key;
  SecureBytes resumption_psk;
  SecureBytes init_secret;

  // Storage form: the nine secrets, in this order, each as opaque<V>.
  void encode(Writer& w) const;
  bool decode(Reader& r);
  static Result<EpochSecrets> from_bytes(ByteSpan data) {
    return decode_exact<EpochSecrets>(data, "EpochSecrets");
  }
  Result<Bytes> to_bytes() const { return encode_tls(*this); }
  bool operator==(const EpochSecrets&) const = default;
};

// epoch_secret = ExpandWithLabel(Extract(joiner_secret, psk_secret), "epoch",
// GroupContext, Nh), and the secrets derived from it.
Result<EpochSecrets> derive_epoch_secrets(const crypto::CipherSuite& suite, ByteSpan joiner_secret,
                                          ByteSpan psk_secret, ByteSpan group_context);

// MLS-Exporter(label, context, length). Refuses a length above 65535 (the
// derivation label holds it in 16 bits) and one beyond 255 * Nh.
Result<SecureBytes> mls_exporter(const crypto::CipherSuite& suite, ByteSpan exporter_secret,
                                 std::string_view label, ByteSpan context, std::size_t length);

// KEM.DeriveKeyPair(external_secret).
Result<crypto::HpkeKeyPair> external_key_pair(const crypto::CipherSuite& suite, ByteSpan external_secret);

// External initialisation (RFC 9420 section 8.3): the joiner's side gives the
// KEM output for the ExternalInit proposal and the new init secret; the
// members' side recovers the init secret from the KEM output.
struct ExternalInitSecret {
  Bytes kem_output;
  SecureBytes init_secret;
};
Result<ExternalInitSecret> external_init_for_joiner(const crypto::CipherSuite& suite, ByteSpan external_pub,
                                                    crypto::Rng& rng);
Result<SecureBytes> external_init_for_member(const crypto::CipherSuite& suite, ByteSpan kem_output,
                                             ByteSpan external_priv);

// MAC(confirmation_key, confirmed_transcript_hash), and its check (constant
// time; "Confirmation tag does not match").
Result<Bytes> confirmation_tag(const crypto::CipherSuite& suite, ByteSpan confirmation_key,
                               ByteSpan confirmed_transcript_hash);
Status verify_confirmation_tag(const crypto::CipherSuite& suite, ByteSpan confirmation_key,
                               ByteSpan confirmed_transcript_hash, ByteSpan tag);

}  // namespace mls
