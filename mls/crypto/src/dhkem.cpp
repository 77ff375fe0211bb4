// DHKEM (RFC 9180 section 4.1) over X25519, X448, P-256, P-384 and P-521.
//
// X25519 and X448 go through OpenSSL key objects. The NIST curves work on the
// bare group (scalar and point), because importing a key object makes
// OpenSSL rebuild the curve's group each time, which costs more than the
// scalar multiplication itself.
#include <openssl/evp.h>

#include <cstring>

#include "ec_util.h"
#include "kem.h"

namespace mls::crypto::detail {

namespace {

// One object serves one group and the KDF paired with it. All state is set in the constructor and
// every method is const, so the shared objects handed out by dhkem() keep nothing between calls.
// For the NIST curves the methods work on byte strings alone; for X25519 and X448 they pass
// OpenSSL keys around.
class Dhkem final : public Kem {
 public:
  enum class Group { X25519, X448, P256, P384, P521 };

  Dhkem(KemId id, Group g, KdfId kdf) : group_(g), kdf_(kdf), suite_id_(kem_suite_id(id)) {}

  KemSizes sizes() const override {
    std::size_t n_secret = kdf_size(kdf_);
    switch (group_) {
      case Group::X25519:
        return {n_secret, 32, 32, 32};
      case Group::X448:
        return {n_secret, 56, 56, 56};
      default:
        // For P-256 this gives 65-byte encapsulations and public keys and a 32-byte private key,
        // because a NIST encapsulation is itself an uncompressed point.
        return {n_secret, curve_point_size(curve()), curve_point_size(curve()), curve_scalar_size(curve())};
    }
  }

  Result<HpkeKeyPair> derive_key_pair(ByteView ikm) const override {
    HpkeKeyPair kp;
    // Needed only to satisfy derive(); it stays null for the NIST curves and is dropped here for
    // the others.
    PkeyPtr key;
    MLS_TRY_STATUS(derive(ikm, kp, key));
    return kp;
  }

  Result<Bytes> public_key_of(ByteView private_key) const override {
    if (nist()) return ec_public_point(curve(), private_key);
    Bytes pub;
    MLS_TRY_ASSIGN(PkeyPtr key, import_x_private(private_key, &pub));
    (void)key;
    return pub;
  }

  Status validate_public_key(ByteView public_key) const override {
    if (nist()) return ec_check_point(curve(), public_key);
    MLS_TRY_ASSIGN(PkeyPtr key, import_x_public(public_key));
    (void)key;
    return ok_status();
  }

  Result<Hpke::Encapsulation> encap(ByteView public_key, Rng& rng) const override {
    // Checked before any randomness is drawn or an ephemeral key is made, so a bad recipient key
    // fails early.
    MLS_TRY_STATUS(validate_public_key(public_key));
    // GenerateKeyPair() = DeriveKeyPair(random(Nsk)).
    MLS_TRY_ASSIGN(SecureBytes ikm_e, rng.bytes(sizes().n_sk));
    HpkeKeyPair eph;
    PkeyPtr sk_e;
    MLS_TRY_STATUS(derive(ikm_e, eph, sk_e));
    SecureBytes dh;
    // derive() leaves sk_e null for the NIST curves, so this branch must use the raw scalar in
    // eph.private_key.
    if (nist()) {
      MLS_TRY_ASSIGN(dh, ec_dh(curve(), eph.private_key, public_key));
    } else {
      MLS_TRY_ASSIGN(PkeyPtr pk_r, import_x_public(public_key));
      MLS_TRY_ASSIGN(dh, ecdh(sk_e.get(), pk_r.get()));
    }
    // The context is the encapsulation followed by the recipient's public key, 130 bytes for
    // P-256. decap() must join them in the same order or the two sides get different secrets.
    Bytes kem_context = eph.public_key;
    kem_context.insert(kem_context.end(), public_key.begin(), public_key.end());
    MLS_TRY_ASSIGN(SecureBytes ss, extract_and_expand(dh, kem_context));
    return Hpke::Encapsulation{std::move(ss), std::move(eph.public_key)};
  }

  Result<SecureBytes> decap(ByteView enc, ByteView private_key, ByteView public_key) const override {
    SecureBytes dh;
    Bytes pk_rm;
    if (nist()) {
      MLS_TRY_ASSIGN(dh, ec_dh(curve(), private_key, enc));
      if (public_key.empty()) {
        MLS_TRY_ASSIGN(pk_rm, ec_public_point(curve(), private_key));
      } else {
        // Only the length is checked, because on this path the stored key goes into the KEM
        // context and not into the scalar multiplication. A key that doesn't belong to the scalar
        // therefore gives a different secret, not an error.
        if (public_key.size() != sizes().n_pk) return make_error("Invalid EC public key");
        pk_rm.assign(public_key.begin(), public_key.end());
      }
    } else {
      MLS_TRY_ASSIGN(PkeyPtr pk_e, import_x_public(enc));
      PkeyPtr sk_r;
      if (public_key.empty()) {
        MLS_TRY_ASSIGN(sk_r, import_x_private(private_key, &pk_rm));
      } else {
        MLS_TRY_ASSIGN(sk_r, raw_key_pair(group_ == Group::X25519 ? "X25519" : "X448", sizes().n_sk,
                                          private_key, public_key));
        pk_rm.assign(public_key.begin(), public_key.end());
      }
      MLS_TRY_ASSIGN(dh, ecdh(sk_r.get(), pk_e.get()));
    }
    Bytes kem_context(enc.begin(), enc.end());
    kem_context.insert(kem_context.end(), pk_rm.begin(), pk_rm.end());
    return extract_and_expand(dh, kem_context);
  }

 private:
  bool nist() const { return group_ != Group::X25519 && group_ != Group::X448; }

  Curve curve() const {
    // Everything other than P-256 and P-384 ends up as P-521, so call this only when nist() holds.
    return group_ == Group::P256 ? Curve::P256 : group_ == Group::P384 ? Curve::P384 : Curve::P521;
  }

  // DeriveKeyPair; for X25519/X448 also answers the imported private key.
  // RFC 9180 only recommends Nsk bytes of ikm: MLS derives P-521 keys from
  // 64-byte secrets, so shorter ikm is accepted.
  Status derive(ByteView ikm, HpkeKeyPair& kp, PkeyPtr& key) const {
    const KemSizes s = sizes();
    SecureBytes dkp_prk = labeled_extract(kdf_, suite_id_, {}, "dkp_prk", ikm);
    if (!nist()) {
      MLS_TRY_ASSIGN(kp.private_key, labeled_expand(kdf_, suite_id_, dkp_prk, "sk", {}, s.n_sk));
      // No range test or retry is needed here: X25519 and X448 accept any string of the right
      // length and fix the special bits during the multiplication.
      MLS_TRY_ASSIGN(key, import_x_private(kp.private_key, &kp.public_key));
      return ok_status();
    }
    // A P-521 scalar has 521 bits in 66 bytes (528 bits), so just the lowest bit of the first byte
    // may be set. Without the mask nearly all candidates would exceed the order and the loop would
    // usually run dry.
    const uint8_t bitmask = group_ == Group::P521 ? 0x01 : 0xff;
    // Candidates are drawn until one lies in range, with the counter as the expand info, so the
    // same ikm leads to the same key. The counter is an unsigned int because a uint8_t would wrap
    // from 255 to 0 and never end the loop.
    for (unsigned counter = 0; counter < 256; ++counter) {
      uint8_t c = static_cast<uint8_t>(counter);
      MLS_TRY_ASSIGN(SecureBytes bytes,
                     labeled_expand(kdf_, suite_id_, dkp_prk, "candidate", ByteView(&c, 1), s.n_sk));
      bytes[0] &= bitmask;
      if (ec_scalar_in_range(curve(), bytes)) {
        kp.private_key = std::move(bytes);
        // Reads the scalar from kp, since bytes has just been moved from.
        MLS_TRY_ASSIGN(kp.public_key, ec_public_point(curve(), kp.private_key));
        return ok_status();
      }
    }
    return make_error("DeriveKeyPair failed");
  }

  Result<PkeyPtr> import_x_private(ByteView sk, Bytes* pub) const {
    return group_ == Group::X25519 ? raw_private_key(EVP_PKEY_X25519, 32, sk, pub)
                                   : raw_private_key(EVP_PKEY_X448, 56, sk, pub);
  }

  Result<PkeyPtr> import_x_public(ByteView pk) const {
    return group_ == Group::X25519 ? raw_public_key(EVP_PKEY_X25519, 32, pk)
                                   : raw_public_key(EVP_PKEY_X448, 56, pk);
  }

  Result<SecureBytes> extract_and_expand(ByteView dh, ByteView kem_context) const {
    // The raw Diffie-Hellman output serves only as extract input; the context enters in the expand
    // step and ties the secret to both public keys.
    SecureBytes eae_prk = labeled_extract(kdf_, suite_id_, {}, "eae_prk", dh);
    return labeled_expand(kdf_, suite_id_, eae_prk, "shared_secret", kem_context, sizes().n_secret);
  }

  Group group_;
  KdfId kdf_;
  Bytes suite_id_;
};

}  // namespace

// All five objects are built on the first call, whichever id is asked for, and C++ makes that
// initialisation thread-safe. Callers borrow the pointer and must not delete it. An id outside
// this family gives nullptr, which lets kem_of() go on to pq_kem().
const Kem* dhkem(KemId id) {
  static const Dhkem x25519(KemId::DhkemX25519Sha256, Dhkem::Group::X25519, KdfId::HkdfSha256);
  static const Dhkem x448(KemId::DhkemX448Sha512, Dhkem::Group::X448, KdfId::HkdfSha512);
  static const Dhkem p256(KemId::DhkemP256Sha256, Dhkem::Group::P256, KdfId::HkdfSha256);
  static const Dhkem p384(KemId::DhkemP384Sha384, Dhkem::Group::P384, KdfId::HkdfSha384);
  static const Dhkem p521(KemId::DhkemP521Sha512, Dhkem::Group::P521, KdfId::HkdfSha512);
  switch (id) {
    case KemId::DhkemX25519Sha256:
      return &x25519;
    case KemId::DhkemX448Sha512:
      return &x448;
    case KemId::DhkemP256Sha256:
      return &p256;
    case KemId::DhkemP384Sha384:
      return &p384;
    case KemId::DhkemP521Sha512:
      return &p521;
    default:
      return nullptr;
  }
}

}  // namespace mls::crypto::detail
