/*
 * Runs HPKE in base mode: a KEM yields a shared secret, key_schedule expands it with the caller's
 * info, and the resulting HpkeContext encrypts, decrypts or exports. Operations that can report an
 * error fetch the KEM through kem_checked, so an unsupported suite fails before any key is
 * touched. The one-shot methods build a context, use it once and drop it. A longer-lived context
 * counts its messages in seq_, so a receiver must open them in the order the sender sealed them.
 */
#include "mls/crypto/hpke.h"

#include <cstring>
#include <string_view>

#include "kem.h"

namespace mls::crypto {

namespace detail {

namespace {
// Goes into every labelled extract and expand, so changing it changes all derived keys.
constexpr std::string_view kVersion = "HPKE-v1";

void append(SecureBytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void append(SecureBytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
}  // namespace

// The result equals an extract over version, suite id, label and ikm joined in that order. The
// parts carry no length prefixes, so their order is all that fixes the layout.
SecureBytes labeled_extract(KdfId kdf, ByteView suite_id, ByteView salt, std::string_view label,
                            ByteView ikm) {
  // The labeled input is hashed in its parts: the ikm can be large (the
  // encrypted group info of a welcome).
  const ByteView version(reinterpret_cast<const uint8_t*>(kVersion.data()), kVersion.size());
  const ByteView label_bytes(reinterpret_cast<const uint8_t*>(label.data()), label.size());
  return hkdf_extract(kdf, salt, {version, suite_id, label_bytes, ikm});
}

Result<SecureBytes> labeled_expand(KdfId kdf, ByteView suite_id, ByteView prk, std::string_view label,
                                   ByteView info, std::size_t length) {
  // The length is written into two bytes below; 65536 would be encoded as 0.
  if (length > 0xffff) return make_error("HPKE expand length too large");
  SecureBytes labeled_info;
  labeled_info.reserve(2 + kVersion.size() + suite_id.size() + label.size() + info.size());
  // Big-endian, so 300 becomes 01 2c. As the length is part of the info, asking for fewer bytes
  // gives unrelated output, not a prefix of the longer one.
  labeled_info.push_back(static_cast<uint8_t>(length >> 8));
  labeled_info.push_back(static_cast<uint8_t>(length));
  append(labeled_info, kVersion);
  append(labeled_info, suite_id);
  append(labeled_info, label);
  append(labeled_info, info);
  return hkdf_expand(kdf, prk, labeled_info, length);
}

// An id unknown to dhkem() falls through to pq_kem(), whose nullptr then means that neither family
// has it.
const Kem* kem_of(KemId id) {
  if (const Kem* k = dhkem(id)) return k;
  return pq_kem(id);
}

}  // namespace detail

namespace {

bool valid_kdf(KdfId k) { return k == KdfId::HkdfSha256 || k == KdfId::HkdfSha384 || k == KdfId::HkdfSha512; }
bool valid_aead(AeadId a) {
  return a == AeadId::Aes128Gcm || a == AeadId::Aes256Gcm || a == AeadId::ChaCha20Poly1305;
}

// The KDF and AEAD are checked even for callers that only use the KEM, so a key pair can't be
// generated for a suite that could not encrypt later.
Result<const detail::Kem*> kem_checked(KemId kem, KdfId kdf, AeadId aead) {
  const detail::Kem* k = detail::kem_of(kem);
  if (k == nullptr) return make_error("Unsupported HPKE KEM");
  if (!valid_kdf(kdf)) return make_error("Unsupported HPKE KDF");
  if (!valid_aead(aead)) return make_error("Unsupported HPKE AEAD");
  return k;
}

// Ten bytes: the four letters and three 16-bit ids, high byte first, so an id of 0x0102 is written
// as 01 02. The KEM steps use the separate five-byte id of kem_suite_id().
Bytes hpke_suite_id(KemId kem, KdfId kdf, AeadId aead) {
  auto u = [](auto v) { return static_cast<uint16_t>(v); };
  return Bytes{'H',
               'P',
               'K',
               'E',
               static_cast<uint8_t>(u(kem) >> 8),
               static_cast<uint8_t>(u(kem)),
               static_cast<uint8_t>(u(kdf) >> 8),
               static_cast<uint8_t>(u(kdf)),
               static_cast<uint8_t>(u(aead) >> 8),
               static_cast<uint8_t>(u(aead))};
}

}  // namespace

// There is no way to return an error here, so an unknown KEM shows up as four zero sizes. The KDF
// and AEAD are not looked at.
KemSizes Hpke::kem_sizes() const {
  const detail::Kem* k = detail::kem_of(kem_);
  return k != nullptr ? k->sizes() : KemSizes{0, 0, 0, 0};
}

Result<HpkeKeyPair> Hpke::derive_key_pair(ByteView ikm) const {
  MLS_TRY_ASSIGN(const detail::Kem* k, kem_checked(kem_, kdf_, aead_));
  return k->derive_key_pair(ikm);
}

Result<HpkeKeyPair> Hpke::generate_key_pair(Rng& rng) const {
  MLS_TRY_ASSIGN(const detail::Kem* k, kem_checked(kem_, kdf_, aead_));
  // The random input is as long as a private key, but it is not the key itself; the KEM derives
  // the key from it.
  MLS_TRY_ASSIGN(SecureBytes ikm, rng.bytes(k->sizes().n_sk));
  return k->derive_key_pair(ikm);
}

Result<Bytes> Hpke::public_key_of(ByteView private_key) const {
  MLS_TRY_ASSIGN(const detail::Kem* k, kem_checked(kem_, kdf_, aead_));
  return k->public_key_of(private_key);
}

Status Hpke::validate_public_key(ByteView public_key) const {
  MLS_TRY_ASSIGN(const detail::Kem* k, kem_checked(kem_, kdf_, aead_));
  return k->validate_public_key(public_key);
}

Result<Hpke::Encapsulation> Hpke::encap(ByteView public_key, Rng& rng) const {
  MLS_TRY_ASSIGN(const detail::Kem* k, kem_checked(kem_, kdf_, aead_));
  return k->encap(public_key, rng);
}

Result<SecureBytes> Hpke::decap(ByteView enc, ByteView private_key) const {
  MLS_TRY_ASSIGN(const detail::Kem* k, kem_checked(kem_, kdf_, aead_));
  // The empty third argument means that no stored public key is at hand, so DHKEM recomputes it
  // from the private key.
  return k->decap(enc, private_key, {});
}

// Both sides must pass the same shared secret and the same info. A difference raises no error
// here; it leads to other keys and shows when a message fails to open.
Result<HpkeContext> Hpke::key_schedule(const SecureBytes& shared_secret, ByteView info) const {
  const Bytes suite_id = hpke_suite_id(kem_, kdf_, aead_);
  // Base mode: empty psk and psk_id.
  SecureBytes psk_id_hash = detail::labeled_extract(kdf_, suite_id, {}, "psk_id_hash", {});
  SecureBytes info_hash = detail::labeled_extract(kdf_, suite_id, {}, "info_hash", info);
  SecureBytes context;
  context.reserve(1 + psk_id_hash.size() + info_hash.size());
  // The mode byte for base mode comes first, followed by the two hashes. The context has a fixed
  // length for a given KDF, however long info is.
  context.push_back(0x00);
  context.insert(context.end(), psk_id_hash.begin(), psk_id_hash.end());
  context.insert(context.end(), info_hash.begin(), info_hash.end());
  // The shared secret goes in as the salt, while the ikm is the empty psk.
  SecureBytes secret = detail::labeled_extract(kdf_, suite_id, shared_secret, "secret", {});
  HpkeContext ctx;
  ctx.kdf_ = kdf_;
  ctx.aead_ = aead_;
  // The key, nonce and exporter secret come from the same secret and context and are kept apart by
  // their labels alone.
  MLS_TRY_ASSIGN(ctx.key_,
                 detail::labeled_expand(kdf_, suite_id, secret, "key", context, aead_key_size(aead_)));
  MLS_TRY_ASSIGN(ctx.base_nonce_, detail::labeled_expand(kdf_, suite_id, secret, "base_nonce", context,
                                                         aead_nonce_size(aead_)));
  MLS_TRY_ASSIGN(ctx.exporter_secret_,
                 detail::labeled_expand(kdf_, suite_id, secret, "exp", context, kdf_size(kdf_)));
  // Kept for export_secret(), which needs the suite id again.
  ctx.suite_id_ = suite_id;
  return ctx;
}

Result<std::pair<Bytes, HpkeContext>> Hpke::setup_base_s(ByteView public_key, ByteView info, Rng& rng) const {
  MLS_TRY_ASSIGN(Encapsulation e, encap(public_key, rng));
  MLS_TRY_ASSIGN(HpkeContext ctx, key_schedule(e.shared_secret, info));
  return std::make_pair(std::move(e.enc), std::move(ctx));
}

Result<HpkeContext> Hpke::setup_base_r(ByteView enc, ByteView private_key, ByteView info) const {
  MLS_TRY_ASSIGN(SecureBytes ss, decap(enc, private_key));
  return key_schedule(ss, info);
}

// Hands the stored public key to the KEM, which saves DHKEM a scalar multiplication compared with
// the overload taking only a private key.
Result<HpkeContext> Hpke::setup_base_r(ByteView enc, const HpkeKeyPair& recipient, ByteView info) const {
  MLS_TRY_ASSIGN(const detail::Kem* k, kem_checked(kem_, kdf_, aead_));
  MLS_TRY_ASSIGN(SecureBytes ss, k->decap(enc, recipient.private_key, recipient.public_key));
  return key_schedule(ss, info);
}

// Each call sets up a new encapsulation and context, so no message counter has to be kept between
// calls.
Result<HpkeCiphertext> Hpke::seal(ByteView public_key, ByteView info, ByteView aad, ByteView plaintext,
                                  Rng& rng) const {
  MLS_TRY_ASSIGN(auto s, setup_base_s(public_key, info, rng));
  MLS_TRY_ASSIGN(Bytes ct, s.second.seal(aad, plaintext));
  return HpkeCiphertext{std::move(s.first), std::move(ct)};
}

Result<SecureBytes> Hpke::open(ByteView enc, ByteView private_key, ByteView info, ByteView aad,
                               ByteView ciphertext) const {
  MLS_TRY_ASSIGN(HpkeContext ctx, setup_base_r(enc, private_key, info));
  return ctx.open(aad, ciphertext);
}

Result<SecureBytes> Hpke::open(ByteView enc, const HpkeKeyPair& recipient, ByteView info, ByteView aad,
                               ByteView ciphertext) const {
  MLS_TRY_ASSIGN(HpkeContext ctx, setup_base_r(enc, recipient, info));
  return ctx.open(aad, ciphertext);
}

// Sends no ciphertext, only the encapsulation. The receiver gets the same secret if it uses the
// same info, exporter context and length.
Result<std::pair<Bytes, SecureBytes>> Hpke::send_export(ByteView public_key, ByteView info,
                                                        ByteView exporter_context, std::size_t length,
                                                        Rng& rng) const {
  MLS_TRY_ASSIGN(auto s, setup_base_s(public_key, info, rng));
  MLS_TRY_ASSIGN(SecureBytes secret, s.second.export_secret(exporter_context, length));
  return std::make_pair(std::move(s.first), std::move(secret));
}

Result<SecureBytes> Hpke::receive_export(ByteView enc, ByteView private_key, ByteView info,
                                         ByteView exporter_context, std::size_t length) const {
  MLS_TRY_ASSIGN(HpkeContext ctx, setup_base_r(enc, private_key, info));
  return ctx.export_secret(exporter_context, length);
}

Result<Bytes> HpkeContext::nonce() const {
  const std::size_t nn = base_nonce_.size();
  // The counter must fit into a short nonce. The nn < 8 test also guards the shift, since shifting
  // a 64-bit value by 64 or more is undefined.
  if (nn < 8 && seq_ >> (8 * nn) != 0) return make_error("HPKE message limit reached");
  // Refusing the last value means that ++seq_ can't wrap to 0 and repeat a nonce under the same
  // key.
  if (seq_ == UINT64_MAX) return make_error("HPKE message limit reached");
  Bytes n(base_nonce_.begin(), base_nonce_.end());
  // XORs the counter, big-endian, into the end of the nonce. With 12 bytes and seq_ 258 (0x0102),
  // byte 11 is XORed with 02 and byte 10 with 01, and the others keep their value.
  for (std::size_t i = 0; i < 8 && i < nn; ++i) n[nn - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return n;
}

Result<Bytes> HpkeContext::seal(ByteView aad, ByteView plaintext) {
  MLS_TRY_ASSIGN(Bytes n, nonce());
  MLS_TRY_ASSIGN(Bytes ct, aead_seal(aead_, key_, n, aad, plaintext));
  // Reached only after a successful seal, so a failed one uses up no number and the receiver stays
  // in step.
  ++seq_;
  return ct;
}

Result<SecureBytes> HpkeContext::open(ByteView aad, ByteView ciphertext) {
  MLS_TRY_ASSIGN(Bytes n, nonce());
  MLS_TRY_ASSIGN(SecureBytes pt, aead_open(aead_, key_, n, aad, ciphertext));
  // A message that fails to open leaves the counter alone, so a damaged one doesn't stop the right
  // one from opening afterwards.
  ++seq_;
  return pt;
}

Result<SecureBytes> HpkeContext::export_secret(ByteView exporter_context, std::size_t length) const {
  // HKDF numbers its blocks with one byte, which allows 255 hash lengths, 8160 bytes for SHA-256.
  // Exporting neither reads nor moves seq_, so it may happen at any time.
  if (length > 255 * kdf_size(kdf_)) return make_error("HPKE export length too large");
  return detail::labeled_expand(kdf_, suite_id_, exporter_secret_, "sec", exporter_context, length);
}

}  // namespace mls::crypto
