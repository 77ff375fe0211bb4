/*
 * Derives the secrets of an MLS epoch and the values computed from them. The init and commit
 * secrets give the joiner secret; that and the PSK secret give both the welcome secret and the
 * epoch's secrets, whose init secret is meant for the next epoch's chain. The remaining functions
 * start from a single secret, for exports, external joins and confirmation tags. No state is kept
 * here, and the ciphersuite passed in sets the secret length, so one chain must use one suite.
 */
#include "mls/key_schedule.h"

#include <string>

namespace mls {

namespace {

uint16_t nh(const crypto::CipherSuite& suite) { return static_cast<uint16_t>(suite.secret_size()); }

// KDF.Extract with an empty IKM read as the all-zero secret.
SecureBytes extract_or_zero(const crypto::CipherSuite& suite, ByteSpan salt, ByteSpan ikm) {
  // Callers without a commit or PSK secret pass an empty span: with a 32-byte suite that gives the
  // same result as passing 32 zero bytes.
  if (!ikm.empty()) return suite.extract(salt, ikm);
  const SecureBytes zero = zero_secret(suite);
  return suite.extract(salt, zero);
}

}  // namespace

SecureBytes zero_secret(const crypto::CipherSuite& suite) { return SecureBytes(suite.secret_size(), 0); }

Result<SecureBytes> derive_joiner_secret(const crypto::CipherSuite& suite, ByteSpan init_secret,
                                         ByteSpan commit_secret, ByteSpan group_context) {
  // The init secret is the salt and the commit secret the input; swapping them yields a different
  // joiner secret.
  const SecureBytes prk = extract_or_zero(suite, init_secret, commit_secret);
  return suite.expand_with_label(prk, "joiner", group_context, nh(suite));
}

Result<SecureBytes> derive_welcome_secret(const crypto::CipherSuite& suite, ByteSpan joiner_secret,
                                          ByteSpan psk_secret) {
  // Must stay the same extraction as in derive_epoch_secrets. No group context enters, so a joiner
  // can compute this before it knows the context.
  const SecureBytes member = extract_or_zero(suite, joiner_secret, psk_secret);
  return suite.derive_secret(member, "welcome");
}

Result<EpochSecrets> derive_epoch_secrets(const crypto::CipherSuite& suite, ByteSpan joiner_secret,
                                          ByteSpan psk_secret, ByteSpan group_context) {
  const SecureBytes member = extract_or_zero(suite, joiner_secret, psk_secret);
  // The group context is bound in here, so members who disagree on it share none of the secrets
  // below.
  MLS_TRY_ASSIGN(const SecureBytes epoch_secret,
                 suite.expand_with_label(member, "epoch", group_context, nh(suite)));
  EpochSecrets s;
  struct Row {
    const char* label;
    SecureBytes* out;
  };
  // The labels are part of the protocol: changing one derives a secret that no other member has.
  const Row rows[] = {
      {"sender data", &s.sender_data_secret},
      {"encryption", &s.encryption_secret},
      {"exporter", &s.exporter_secret},
      {"authentication", &s.epoch_authenticator},
      {"external", &s.external_secret},
      {"confirm", &s.confirmation_key},
      {"membership", &s.membership_key},
      {"resumption", &s.resumption_psk},
      {"init", &s.init_secret},
  };
  for (const Row& row : rows) {
    MLS_TRY_ASSIGN(*row.out, suite.derive_secret(epoch_secret, row.label));
  }
  return s;
}

// The fields go out without names or a count, so decode must list them in this same order.
void EpochSecrets::encode(Writer& w) const {
  for (const SecureBytes* b :
       {&sender_data_secret, &encryption_secret, &exporter_secret, &epoch_authenticator, &external_secret,
        &confirmation_key, &membership_key, &resumption_psk, &init_secret}) {
    w.opaque(*b);
  }
}

bool EpochSecrets::decode(Reader& r) {
  for (SecureBytes* b :
       {&sender_data_secret, &encryption_secret, &exporter_secret, &epoch_authenticator, &external_secret,
        &confirmation_key, &membership_key, &resumption_psk, &init_secret}) {
    if (!r.opaque(*b)) return false;
  }
  return true;
}

Result<SecureBytes> mls_exporter(const crypto::CipherSuite& suite, ByteSpan exporter_secret,
                                 std::string_view label, ByteSpan context, std::size_t length) {
  // The length is narrowed to 16 bits below, where 65536 would turn into 0.
  if (length > 0xFFFF) {
    return make_error("Exporter length " + std::to_string(length) +
                      " is too large: the derivation label holds at most 65535");
  }
  // HKDF expansion yields at most 255 hash blocks: with 32-byte secrets 8160 bytes pass and 8161
  // fail.
  if (length > 255 * suite.secret_size()) {
    return make_error("Exporter length " + std::to_string(length) + " exceeds the " +
                      std::to_string(255 * suite.secret_size()) +
                      " bytes that the ciphersuite's key derivation can produce");
  }
  MLS_TRY_ASSIGN(const SecureBytes derived, suite.derive_secret(exporter_secret, label));
  // Hashing lets a context of any length enter the label at a fixed size.
  const Bytes context_hash = suite.hash(context);
  return suite.expand_with_label(derived, "exported", context_hash, static_cast<uint16_t>(length));
}

Result<crypto::HpkeKeyPair> external_key_pair(const crypto::CipherSuite& suite, ByteSpan external_secret) {
  return suite.derive_key_pair(external_secret);
}

namespace {
constexpr std::string_view kExternalInitLabel = "MLS 1.0 external init secret";
ByteSpan label_span(std::string_view s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
}  // namespace

Result<ExternalInitSecret> external_init_for_joiner(const crypto::CipherSuite& suite, ByteSpan external_pub,
                                                    crypto::Rng& rng) {
  // The empty info, the label and the length must equal those in external_init_for_member, or the
  // two sides export different secrets.
  MLS_TRY_ASSIGN(auto exported, suite.hpke().send_export(external_pub, {}, label_span(kExternalInitLabel),
                                                         suite.secret_size(), rng));
  return ExternalInitSecret{std::move(exported.first), std::move(exported.second)};
}

Result<SecureBytes> external_init_for_member(const crypto::CipherSuite& suite, ByteSpan kem_output,
                                             ByteSpan external_priv) {
  return suite.hpke().receive_export(kem_output, external_priv, {}, label_span(kExternalInitLabel),
                                     suite.secret_size());
}

Result<Bytes> confirmation_tag(const crypto::CipherSuite& suite, ByteSpan confirmation_key,
                               ByteSpan confirmed_transcript_hash) {
  return suite.mac(confirmation_key, confirmed_transcript_hash);
}

Status verify_confirmation_tag(const crypto::CipherSuite& suite, ByteSpan confirmation_key,
                               ByteSpan confirmed_transcript_hash, ByteSpan tag) {
  MLS_TRY_ASSIGN(const Bytes expected, confirmation_tag(suite, confirmation_key, confirmed_transcript_hash));
  // Compared in constant time, so that timing does not tell how many leading bytes of a wrong tag
  // were right.
  if (!constant_time_equal(expected.data(), expected.size(), tag.data(), tag.size())) {
    return make_error("Confirmation tag does not match");
  }
  return ok_status();
}

}  // namespace mls
