// ML-KEM-768, ML-KEM-1024 (PQClean) and X-Wing as HPKE KEMs.
//
// ML-KEM keys: the private key is the 64-byte seed d || z of FIPS 203
// KeyGen_internal, the public key the encapsulation key. DeriveKeyPair(ikm)
// takes d || z = SHAKE256(ikm, 64 bytes). PQClean's key generation reads its
// coins d || z from randombytes, which is pinned to the seed while it runs.
#include <openssl/evp.h>

#include <cstring>

#include "ec_util.h"
#include "kem.h"
#include "pq_random.h"

extern "C" {
#include <ml-kem-1024/clean/api.h>
#include <ml-kem-768/clean/api.h>
}

namespace mls::crypto::detail {

namespace {

// Holds what differs between the two parameter sets, so the functions below are written once. The
// PQClean calls put outputs first: keypair(pk, sk), enc(ct, ss, pk), dec(ss, ct, sk). They take
// bare pointers, so sizes must be checked beforehand.
struct MlKemParams {
  // sk_size is the expanded PQClean key, not the 64-byte seed that MlKem hands out as private key.
  std::size_t k, pk_size, sk_size, ct_size;
  int (*keypair)(uint8_t*, uint8_t*);
  int (*enc)(uint8_t*, uint8_t*, const uint8_t*);
  int (*dec)(uint8_t*, const uint8_t*, const uint8_t*);
};

const MlKemParams kMlKem768{3,
                            PQCLEAN_MLKEM768_CLEAN_CRYPTO_PUBLICKEYBYTES,
                            PQCLEAN_MLKEM768_CLEAN_CRYPTO_SECRETKEYBYTES,
                            PQCLEAN_MLKEM768_CLEAN_CRYPTO_CIPHERTEXTBYTES,
                            PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair,
                            PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc,
                            PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec};
const MlKemParams kMlKem1024{4,
                             PQCLEAN_MLKEM1024_CLEAN_CRYPTO_PUBLICKEYBYTES,
                             PQCLEAN_MLKEM1024_CLEAN_CRYPTO_SECRETKEYBYTES,
                             PQCLEAN_MLKEM1024_CLEAN_CRYPTO_CIPHERTEXTBYTES,
                             PQCLEAN_MLKEM1024_CLEAN_crypto_kem_keypair,
                             PQCLEAN_MLKEM1024_CLEAN_crypto_kem_enc,
                             PQCLEAN_MLKEM1024_CLEAN_crypto_kem_dec};

constexpr std::size_t kSeedSize = 64;
constexpr std::size_t kSharedSize = 32;

// FIPS 203 section 7.2 modulus check: every 12-bit coefficient below q.
bool ek_modulus_ok(const MlKemParams& p, ByteView ek) {
  if (ek.size() != p.pk_size) return false;
  // Each polynomial has 256 coefficients of 12 bits, which is 384 bytes. For k = 3 that covers
  // 1152 of the 1184 bytes; the last 32 are a seed with no range to check.
  const std::size_t poly_bytes = 384 * p.k;
  for (std::size_t i = 0; i + 2 < poly_bytes; i += 3) {
    // Three bytes hold two coefficients, low bits first. Bytes 01 0d 00 give a = 0xd01 = 3329,
    // which is refused, while 00 0d 00 gives 3328, the largest value allowed.
    unsigned a = ek[i] | ((ek[i + 1] & 0x0f) << 8);
    unsigned b = (ek[i + 1] >> 4) | (ek[i + 2] << 4);
    if (a >= 3329 || b >= 3329) return false;
  }
  return true;
}

// Expanded keys from the seed d || z.
Status mlkem_keygen(const MlKemParams& p, ByteView seed, Bytes* pk, SecureBytes* sk) {
  if (seed.size() != kSeedSize) return make_error("Invalid ML-KEM private key length");
  Bytes pub(p.pk_size);
  SecureBytes priv(p.sk_size);
  {
    // The inner block ends the pinning right after key generation, before the results are handed
    // out.
    PqRandomScope scope(seed);
    if (p.keypair(pub.data(), priv.data()) != 0) return make_error("ML-KEM key generation failed");
  }
  // Either output may be null when the caller needs just one half. Both are left untouched on
  // failure.
  if (pk != nullptr) *pk = std::move(pub);
  if (sk != nullptr) *sk = std::move(priv);
  return ok_status();
}

Result<std::pair<SecureBytes, Bytes>> mlkem_encaps(const MlKemParams& p, ByteView pk, ByteView m) {
  // This also settles the length, which enc can't check for itself.
  if (!ek_modulus_ok(p, pk)) return make_error("Invalid ML-KEM public key");
  SecureBytes ss(kSharedSize);
  Bytes ct(p.ct_size);
  // m supplies the coins of the encapsulation, so the same m and key give the same result. It must
  // hold as many bytes as PQClean asks for, 32 here.
  PqRandomScope scope(m);
  if (p.enc(ct.data(), ss.data(), pk.data()) != 0) return make_error("ML-KEM encapsulation failed");
  return std::make_pair(std::move(ss), std::move(ct));
}

Result<SecureBytes> mlkem_decaps(const MlKemParams& p, ByteView ct, const SecureBytes& expanded_sk) {
  if (ct.size() != p.ct_size) return make_error("Invalid ML-KEM ciphertext length");
  SecureBytes ss(kSharedSize);
  // A changed ciphertext of the right length is not an error in ML-KEM: it yields an unrelated
  // secret, and the mismatch surfaces only when that secret is used.
  if (p.dec(ss.data(), ct.data(), expanded_sk.data()) != 0) return make_error("ML-KEM decapsulation failed");
  return ss;
}

// The private key is kept as the short seed, so each operation that needs the secret key expands
// it again with mlkem_keygen().
class MlKem final : public Kem {
 public:
  explicit MlKem(const MlKemParams& p) : p_(p) {}

  KemSizes sizes() const override { return {kSharedSize, p_.ct_size, p_.pk_size, kSeedSize}; }

  Result<HpkeKeyPair> derive_key_pair(ByteView ikm) const override {
    Bytes seed = xof(XofId::Shake256, ikm, kSeedSize);
    HpkeKeyPair kp;
    kp.private_key.assign(seed.begin(), seed.end());
    // xof returns plain Bytes, so this copy of the seed is wiped by hand once it is in
    // private_key.
    secure_wipe(seed.data(), seed.size());
    MLS_TRY_STATUS(mlkem_keygen(p_, kp.private_key, &kp.public_key, nullptr));
    return kp;
  }

  Result<Bytes> public_key_of(ByteView private_key) const override {
    Bytes pk;
    MLS_TRY_STATUS(mlkem_keygen(p_, private_key, &pk, nullptr));
    return pk;
  }

  Status validate_public_key(ByteView public_key) const override {
    if (!ek_modulus_ok(p_, public_key)) return make_error("Invalid ML-KEM public key");
    return ok_status();
  }

  Result<Hpke::Encapsulation> encap(ByteView public_key, Rng& rng) const override {
    MLS_TRY_ASSIGN(SecureBytes m, rng.bytes(32));
    // mlkem_encaps() checks the public key, so no separate validation is needed before it.
    MLS_TRY_ASSIGN(auto r, mlkem_encaps(p_, public_key, m));
    return Hpke::Encapsulation{std::move(r.first), std::move(r.second)};
  }

  Result<SecureBytes> decap(ByteView enc, ByteView private_key, ByteView) const override {
    // Tested before the seed is expanded, so input of the wrong length doesn't cost a key
    // generation. The unnamed last parameter is unused, as the expansion rebuilds everything from
    // the seed.
    if (enc.size() != p_.ct_size) return make_error("Invalid ML-KEM ciphertext length");
    SecureBytes sk;
    MLS_TRY_STATUS(mlkem_keygen(p_, private_key, nullptr, &sk));
    return mlkem_decaps(p_, enc, sk);
  }

 private:
  // A reference, so the parameters must outlive the object; pq_kem() passes the constants defined
  // above.
  const MlKemParams& p_;
};

// X-Wing (ML-KEM-768 + X25519 with the SHA3-256 combiner).
class XWing final : public Kem {
 public:
  // The ML-KEM-768 part and 32 bytes of X25519 together: 1184 + 32 for the public key, 1088 + 32
  // for the ciphertext.
  static constexpr std::size_t kPk = 1216, kSk = 32, kCt = 1120;

  KemSizes sizes() const override { return {32, kCt, kPk, kSk}; }

  Result<HpkeKeyPair> derive_key_pair(ByteView ikm) const override {
    Bytes sk = xof(XofId::Shake256, ikm, kSk);
    HpkeKeyPair kp;
    kp.private_key.assign(sk.begin(), sk.end());
    secure_wipe(sk.data(), sk.size());
    MLS_TRY_ASSIGN(kp.public_key, public_key_of(kp.private_key));
    return kp;
  }

  Result<Bytes> public_key_of(ByteView private_key) const override {
    MLS_TRY_ASSIGN(Expanded e, expand(private_key));
    // ML-KEM comes first and X25519 last; encap() cuts the key at byte 1184 accordingly.
    Bytes pk = std::move(e.pk_m);
    pk.insert(pk.end(), e.pk_x.begin(), e.pk_x.end());
    return pk;
  }

  Status validate_public_key(ByteView public_key) const override {
    // The size test must come first, as first(1184) needs that many bytes.
    if (public_key.size() != kPk || !ek_modulus_ok(kMlKem768, public_key.first(1184))) {
      return make_error("Invalid X-Wing public key");
    }
    return ok_status();
  }

  Result<Hpke::Encapsulation> encap(ByteView public_key, Rng& rng) const override {
    MLS_TRY_STATUS(validate_public_key(public_key));
    // Bytes 0 to 31 are the ML-KEM coins and bytes 32 to 63 the ephemeral X25519 private key,
    // whose public key becomes ct_x.
    MLS_TRY_ASSIGN(SecureBytes eseed, rng.bytes(64));
    ByteView pk_m = public_key.first(1184);
    ByteView pk_x = public_key.subspan(1184, 32);
    Bytes ct_x;
    MLS_TRY_ASSIGN(PkeyPtr ek_x,
                   raw_private_key(EVP_PKEY_X25519, 32, ByteView(eseed).subspan(32, 32), &ct_x));
    MLS_TRY_ASSIGN(PkeyPtr peer, raw_public_key(EVP_PKEY_X25519, 32, pk_x));
    MLS_TRY_ASSIGN(SecureBytes ss_x, ecdh(ek_x.get(), peer.get()));
    MLS_TRY_ASSIGN(auto m, mlkem_encaps(kMlKem768, pk_m, ByteView(eseed).first(32)));
    Hpke::Encapsulation out;
    out.shared_secret = combiner(m.first, ss_x, ct_x, pk_x);
    out.enc = std::move(m.second);
    // The X25519 part follows the 1088 ML-KEM bytes, which is where decap() splits them.
    out.enc.insert(out.enc.end(), ct_x.begin(), ct_x.end());
    return out;
  }

  Result<SecureBytes> decap(ByteView enc, ByteView private_key, ByteView) const override {
    if (enc.size() != kCt) return make_error("Invalid X-Wing ciphertext length");
    MLS_TRY_ASSIGN(Expanded e, expand(private_key));
    ByteView ct_m = enc.first(1088);
    ByteView ct_x = enc.subspan(1088, 32);
    MLS_TRY_ASSIGN(SecureBytes ss_m, mlkem_decaps(kMlKem768, ct_m, e.sk_m));
    MLS_TRY_ASSIGN(PkeyPtr peer, raw_public_key(EVP_PKEY_X25519, 32, ct_x));
    MLS_TRY_ASSIGN(SecureBytes ss_x, ecdh(e.sk_x.get(), peer.get()));
    // Uses the recipient's own X25519 public key from the expansion, the same bytes encap() took
    // from the end of the public key.
    return combiner(ss_m, ss_x, ct_x, e.pk_x);
  }

 private:
  // Everything derived from the 32-byte private key. It is rebuilt for each call and can only be
  // moved, because it owns an OpenSSL key.
  struct Expanded {
    SecureBytes sk_m;
    PkeyPtr sk_x;
    Bytes pk_m, pk_x;
  };

  static Result<Expanded> expand(ByteView sk) {
    if (sk.size() != kSk) return make_error("Invalid X-Wing private key length");
    // 96 bytes: the first 64 are the ML-KEM seed d || z, the last 32 the X25519 private key.
    Bytes ex = xof(XofId::Shake256, sk, 96);
    SecureBytes expanded(ex.data(), ex.size());
    secure_wipe(ex.data(), ex.size());
    Expanded e;
    MLS_TRY_STATUS(mlkem_keygen(kMlKem768, ByteView(expanded).first(64), &e.pk_m, &e.sk_m));
    MLS_TRY_ASSIGN(e.sk_x, raw_private_key(EVP_PKEY_X25519, 32, ByteView(expanded).subspan(64, 32), &e.pk_x));
    return e;
  }

  // Hashes four 32-byte values and the label, 134 bytes in all, and both sides must keep this
  // order. The X25519 ciphertext and public key are hashed in because the bare Diffie-Hellman
  // result doesn't commit to them.
  static SecureBytes combiner(ByteView ss_m, ByteView ss_x, ByteView ct_x, ByteView pk_x) {
    static const uint8_t kLabel[6] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};
    SecureBytes input;
    input.reserve(32 * 4 + 6);
    for (ByteView part : {ss_m, ss_x, ct_x, pk_x, ByteView(kLabel, 6)})
      input.insert(input.end(), part.begin(), part.end());
    Bytes h = hash(HashId::Sha3_256, input);
    SecureBytes out(h.data(), h.size());
    secure_wipe(h.data(), h.size());
    return out;
  }
};

}  // namespace

// Like dhkem(), lends out objects built on the first call that callers must not delete, and
// answers nullptr for an id it doesn't know.
const Kem* pq_kem(KemId id) {
  static const MlKem mlkem768(kMlKem768);
  static const MlKem mlkem1024(kMlKem1024);
  static const XWing xwing;
  switch (id) {
    case KemId::MlKem768:
      return &mlkem768;
    case KemId::MlKem1024:
      return &mlkem1024;
    case KemId::XWing:
      return &xwing;
    default:
      return nullptr;
  }
}

}  // namespace mls::crypto::detail
