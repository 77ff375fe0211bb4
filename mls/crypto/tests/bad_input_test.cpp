// Every primitive answers an error, never a crash, on malformed input:
// wrong-length keys, points off the curve, out-of-range scalars, truncated
// signatures, encapsulations and ciphertexts.
#include <gtest/gtest.h>

#include <functional>

#include "mls/crypto/cipher_suite.h"
#include "test_util.h"

namespace mls::crypto {
namespace {

using test::text;

// Builds lists of named calls fed with malformed input and checks that each call answers as its
// case demands. Three builders, for signatures, HPKE and the symmetric and labeled functions, make
// valid keys and ciphertexts first, then damage one part at a time inside a closure. run_all calls
// the closures after the builder has returned, so they capture what they need by value. Setup work
// happens while a list is built; if key generation or derivation fails there, a case that answers
// false takes the place of the cases that needed the key.
struct BadInput {
  // Printed by run_all when the case fails, so it has to tell both the algorithm and the flaw.
  std::string name;
  // The "valid seal and open" cases turn this round: there, true means that the call succeeded.
  std::function<bool()> fails;  // true when the call answered an error
};

// Needs no more than ok() from the result, so calls that return keys, byte strings or a bare
// verdict share it.
template <typename R>
bool is_error(const R& r) {
  return !r.ok();
}

// Drops the last byte, turning a 32-byte key into 31 bytes. The input must hold at least one byte,
// or the range would end before it begins.
Bytes truncated(const Bytes& b) { return Bytes(b.begin(), b.end() - 1); }
// Appends a zero and leaves the valid bytes in front untouched, so a parser that ignored trailing
// data would accept the result and fail the case.
Bytes extended(const Bytes& b) {
  Bytes out = b;
  out.push_back(0);
  return out;
}

// Runs the same damage over each signature scheme, then adds cases that make sense for the NIST
// curves alone, then unknown scheme codes.
std::vector<BadInput> signature_cases() {
  std::vector<BadInput> cases;
  Rng rng = Rng::from_os();
  const SignatureScheme schemes[] = {SignatureScheme::Ed25519,
                                     SignatureScheme::Ed448,
                                     SignatureScheme::EcdsaSecp256r1Sha256,
                                     SignatureScheme::EcdsaSecp384r1Sha384,
                                     SignatureScheme::EcdsaSecp521r1Sha512,
                                     SignatureScheme::MlDsa44,
                                     SignatureScheme::MlDsa65,
                                     SignatureScheme::MlDsa87};
  for (SignatureScheme s : schemes) {
    const std::string n = signature_scheme_name(s);
    auto key = SignaturePrivateKey::generate(s, rng);
    if (!key.ok()) {
      // A failed setup becomes a case that answers false, so run_all reports the scheme by name
      // instead of silently testing less.
      cases.push_back({n + " key generation", [] { return false; }});
      continue;
    }
    // Valid encodings that the cases below shorten or lengthen by one byte; the key object itself
    // ends with this loop pass, the copies live on in the closures.
    const Bytes priv = key->bytes().to_bytes(), pub = key->public_bytes();
    auto sig_r = key->sign(text("msg"), rng);
    const Bytes sig = sig_r.ok() ? *sig_r : Bytes();
    const SignaturePublicKey pk = key->public_key();
    cases.push_back(
        {n + " empty private key", [s] { return is_error(SignaturePrivateKey::from_bytes(s, {})); }});
    cases.push_back({n + " short private key",
                     [s, priv] { return is_error(SignaturePrivateKey::from_bytes(s, truncated(priv))); }});
    cases.push_back({n + " long private key",
                     [s, priv] { return is_error(SignaturePrivateKey::from_bytes(s, extended(priv))); }});
    cases.push_back(
        {n + " empty public key", [s] { return is_error(SignaturePublicKey::from_bytes(s, {})); }});
    cases.push_back({n + " short public key",
                     [s, pub] { return is_error(SignaturePublicKey::from_bytes(s, truncated(pub))); }});
    cases.push_back({n + " long public key",
                     [s, pub] { return is_error(SignaturePublicKey::from_bytes(s, extended(pub))); }});
    // The message here and in the next three cases is the one that was signed, so a refusal can
    // come from nothing but the signature.
    cases.push_back({n + " empty signature", [pk] { return is_error(pk.verify(text("msg"), {})); }});
    cases.push_back(
        {n + " truncated signature", [pk, sig] { return is_error(pk.verify(text("msg"), truncated(sig))); }});
    // For ECDSA the extra byte follows a complete DER SEQUENCE, so the decoder has to notice
    // trailing data.
    cases.push_back(
        {n + " extended signature", [pk, sig] { return is_error(pk.verify(text("msg"), extended(sig))); }});
    // Keeps the length of a real signature, so a length check cannot refuse it and the content has
    // to be examined.
    cases.push_back({n + " garbage signature",
                     [pk, sig] { return is_error(pk.verify(text("msg"), Bytes(sig.size(), 0xff))); }});
  }
  // NIST curve specifics: scalars out of range, points off the curve.
  struct Curve {
    SignatureScheme s;
    // Bytes in one scalar and in one coordinate. P-521 needs 66, because 521 bits fill 65 bytes
    // and one bit more.
    std::size_t n;
  };
  for (Curve c :
       {Curve{SignatureScheme::EcdsaSecp256r1Sha256, 32}, Curve{SignatureScheme::EcdsaSecp384r1Sha384, 48},
        Curve{SignatureScheme::EcdsaSecp521r1Sha512, 66}}) {
    const std::string n = signature_scheme_name(c.s);
    // Has the right length, so the range check must refuse it: a private scalar runs from 1 to the
    // group order minus 1.
    cases.push_back(
        {n + " zero scalar", [c] { return is_error(SignaturePrivateKey::from_bytes(c.s, Bytes(c.n, 0))); }});
    // All bits set is above the order on each curve; for P-521 the 66 bytes even hold 528 bits
    // against an order of 521.
    cases.push_back({n + " scalar above the order",
                     [c] { return is_error(SignaturePrivateKey::from_bytes(c.s, Bytes(c.n, 0xff))); }});
    // Uncompressed form, 0x04 then X then Y, which is 1 + 2 * 32 = 65 bytes for P-256. Prefix and
    // length are right and both coordinates are below the field prime, so the curve equation is
    // what must refuse it.
    Bytes off_curve(1 + 2 * c.n, 0x01);
    off_curve[0] = 0x04;
    cases.push_back({n + " point off the curve",
                     [c, off_curve] { return is_error(SignaturePublicKey::from_bytes(c.s, off_curve)); }});
    // Compressed form, 0x02 then X, is 33 bytes for P-256 where the uncompressed form takes 65.
    Bytes compressed(1 + c.n, 0x01);
    compressed[0] = 0x02;
    cases.push_back({n + " compressed point",
                     [c, compressed] { return is_error(SignaturePublicKey::from_bytes(c.s, compressed)); }});
    // A single zero byte is the SEC 1 encoding of infinity, which is no usable public key.
    cases.push_back({n + " point at infinity",
                     [c] { return is_error(SignaturePublicKey::from_bytes(c.s, Bytes{0x00})); }});
  }
  cases.push_back({"unknown scheme code", [] {
                     auto r = signature_scheme_from_code(1);
                     // Pins the exact text, with the code printed in decimal; rewording the
                     // message breaks this case.
                     return !r.ok() && r.error() == "Invalid signature scheme: 1";
                   }});
  // The cast bypasses signature_scheme_from_code, so from_bytes must itself refuse an enum value
  // that has no name.
  cases.push_back({"unknown scheme in a key", [] {
                     return is_error(
                         SignaturePublicKey::from_bytes(static_cast<SignatureScheme>(0x0001), Bytes(32)));
                   }});
  return cases;
}

// Seals once per KEM while the list is built, then damages the recipient key, the encapsulation or
// the ciphertext in turn. Cases for single KEMs and for unknown identifiers follow.
std::vector<BadInput> hpke_cases() {
  std::vector<BadInput> cases;
  const KemId kems[] = {
      KemId::DhkemX25519Sha256, KemId::DhkemX448Sha512, KemId::DhkemP256Sha256, KemId::DhkemP384Sha384,
      KemId::DhkemP521Sha512,   KemId::MlKem768,        KemId::MlKem1024,       KemId::XWing};
  for (KemId kem : kems) {
    const std::string n = "KEM " + std::to_string(static_cast<int>(kem));
    Hpke hpke(kem, KdfId::HkdfSha256, AeadId::Aes128Gcm);
    // Fixed input keying material gives the same key pair on every run; the encapsulation below
    // still uses fresh randomness.
    auto kp_r = hpke.derive_key_pair(Bytes(64, 9));
    if (!kp_r.ok()) {
      cases.push_back({n + " key pair", [] { return false; }});
      continue;
    }
    const Bytes sk = kp_r->private_key.to_bytes(), pk = kp_r->public_key;
    Rng rng = Rng::from_os();
    auto sealed_r = hpke.seal(pk, text("info"), {}, text("pt"), rng);
    const HpkeCiphertext sealed = sealed_r.ok() ? *sealed_r : HpkeCiphertext{};
    // Holds info and the empty associated data equal to those of the seal above, so a refusal
    // comes from the one argument a case has damaged.
    auto open = [hpke](Bytes enc, Bytes sk2, Bytes ct) {
      return is_error(hpke.open(enc, sk2, text("info"), {}, ct));
    };
    // The valid input itself goes through (so the cases below differ from it only in the flaw).
    cases.push_back(
        {n + " valid seal and open", [hpke, sealed_r, sk] {
           // The ok() test comes first because the rest of the expression dereferences the result.
           return sealed_r.ok() &&
                  hpke.open(sealed_r->kem_output, sk, text("info"), {}, sealed_r->ciphertext).ok();
         }});
    cases.push_back({n + " public key too short", [hpke, pk] {
                       // A generator made inside the closure keeps the case independent of how
                       // much randomness the loop has drawn.
                       Rng r = Rng::from_os();
                       return is_error(hpke.seal(truncated(pk), {}, {}, text("pt"), r));
                     }});
    cases.push_back({n + " public key too long", [hpke, pk] {
                       Rng r = Rng::from_os();
                       return is_error(hpke.seal(extended(pk), {}, {}, text("pt"), r));
                     }});
    cases.push_back({n + " empty public key", [hpke] {
                       Rng r = Rng::from_os();
                       return is_error(hpke.seal({}, {}, {}, text("pt"), r));
                     }});
    cases.push_back({n + " private key too short", [open, sealed, sk] {
                       return open(sealed.kem_output, truncated(sk), sealed.ciphertext);
                     }});
    cases.push_back({n + " private key too long", [open, sealed, sk] {
                       return open(sealed.kem_output, extended(sk), sealed.ciphertext);
                     }});
    cases.push_back({n + " truncated enc", [open, sealed, sk] {
                       return open(truncated(sealed.kem_output), sk, sealed.ciphertext);
                     }});
    cases.push_back({n + " empty enc", [open, sealed, sk] { return open({}, sk, sealed.ciphertext); }});
    // The sealed "pt" is 2 bytes plus a 16-byte tag; cut to 17 it is still longer than a tag, so
    // authentication has to fail rather than a length check.
    cases.push_back({n + " truncated ciphertext", [open, sealed, sk] {
                       return open(sealed.kem_output, sk, truncated(sealed.ciphertext));
                     }});
    // One byte less than the 16-byte tag, where subtracting the tag length from the size would go
    // below zero.
    cases.push_back({n + " ciphertext shorter than a tag",
                     [open, sealed, sk] { return open(sealed.kem_output, sk, Bytes(15, 0)); }});
    cases.push_back({n + " exhausted randomness", [hpke, pk] {
                       // Eight replayed bytes are fewer than an encapsulation draws. The error
                       // must come out of seal unchanged, since its text is compared.
                       Rng r = Rng::replay(Bytes(8, 1));
                       auto res = hpke.seal(pk, {}, {}, text("pt"), r);
                       return !res.ok() && res.error() == "Random source exhausted";
                     }});
  }
  // X25519 low-order points give an all-zero shared secret.
  cases.push_back({"X25519 zero point as enc", [] {
                     Hpke hpke(KemId::DhkemX25519Sha256, KdfId::HkdfSha256, AeadId::Aes128Gcm);
                     auto kp = hpke.derive_key_pair(Bytes(32, 1));
                     // If the key pair cannot be derived the case answers false, so a broken setup
                     // does not pass for a refusal.
                     return kp.ok() && is_error(hpke.decap(Bytes(32, 0), kp->private_key));
                   }});
  cases.push_back({"P-256 enc off the curve", [] {
                     Hpke hpke(KemId::DhkemP256Sha256, KdfId::HkdfSha256, AeadId::Aes128Gcm);
                     auto kp = hpke.derive_key_pair(Bytes(32, 1));
                     Bytes enc(65, 0x01);
                     enc[0] = 0x04;
                     return kp.ok() && is_error(hpke.decap(enc, kp->private_key));
                   }});
  cases.push_back({"P-256 private key zero", [] {
                     Hpke hpke(KemId::DhkemP256Sha256, KdfId::HkdfSha256, AeadId::Aes128Gcm);
                     // Zero times the base point is the point at infinity, so there is no public
                     // key to return.
                     return is_error(hpke.public_key_of(Bytes(32, 0)));
                   }});
  // ML-KEM encapsulation keys with a coefficient of q or more (FIPS 203 7.2).
  for (KemId kem : {KemId::MlKem768, KemId::MlKem1024, KemId::XWing}) {
    cases.push_back({"ML-KEM modulus check " + std::to_string(static_cast<int>(kem)), [kem] {
                       Hpke hpke(kem, KdfId::HkdfSha256, AeadId::Aes128Gcm);
                       auto kp = hpke.derive_key_pair(Bytes(32, 3));
                       if (!kp.ok()) return false;
                       Bytes pk = kp->public_key;
                       pk[0] = 0xff;
                       // Coefficients are packed as 12 bits each, low bits first: byte 0 gives the
                       // low eight and the low half of byte 1 the top four, making 4095. The OR
                       // keeps the upper half, which belongs to the second coefficient. X-Wing's
                       // key starts with its ML-KEM key, so the same edit fits.
                       pk[1] |= 0x0f;  // first coefficient 0xfff >= 3329
                       Rng r = Rng::from_os();
                       // encap must refuse the key by itself, without relying on the caller to
                       // have run validate_public_key.
                       return is_error(hpke.validate_public_key(pk)) && is_error(hpke.encap(pk, r));
                     }});
  }
  cases.push_back({"unknown KEM", [] {
                     // The constructor has no way to return an error, so an unknown identifier has
                     // to surface at the first operation.
                     Hpke hpke(static_cast<KemId>(0x0099), KdfId::HkdfSha256, AeadId::Aes128Gcm);
                     return is_error(hpke.derive_key_pair(Bytes(32, 1)));
                   }});
  cases.push_back({"unknown AEAD", [] {
                     Hpke hpke(KemId::DhkemX25519Sha256, KdfId::HkdfSha256, static_cast<AeadId>(0xffff));
                     // Key derivation uses no AEAD, yet it must fail here: one unknown identifier
                     // makes the whole combination unusable.
                     return is_error(hpke.derive_key_pair(Bytes(32, 1)));
                   }});
  return cases;
}

// Damages key, nonce and ciphertext for each AEAD, then covers the limits of HKDF and the labeled
// functions of the suite.
std::vector<BadInput> symmetric_cases() {
  std::vector<BadInput> cases;
  for (AeadId a : {AeadId::Aes128Gcm, AeadId::Aes256Gcm, AeadId::ChaCha20Poly1305}) {
    const std::string n = "AEAD " + std::to_string(static_cast<int>(a));
    const Bytes key(aead_key_size(a), 1), nonce(12, 2);
    auto ct = aead_seal(a, key, nonce, {}, text("pt"));
    const Bytes c = ct.ok() ? *ct : Bytes();
    cases.push_back({n + " short key",
                     [a, key, nonce] { return is_error(aead_seal(a, truncated(key), nonce, {}, {})); }});
    cases.push_back({n + " long key", [a, key, nonce] {
                       // Sixteen bytes are room for a tag, so the key length is the flaw. The
                       // short key goes through seal and the long one through open, which covers
                       // both directions.
                       return is_error(aead_open(a, extended(key), nonce, {}, Bytes(16)));
                     }});
    cases.push_back({n + " short nonce",
                     [a, key, nonce] { return is_error(aead_seal(a, key, truncated(nonce), {}, {})); }});
    cases.push_back(
        {n + " empty ciphertext", [a, key, nonce] { return is_error(aead_open(a, key, nonce, {}, {})); }});
    cases.push_back({n + " truncated ciphertext",
                     [a, key, nonce, c] { return is_error(aead_open(a, key, nonce, {}, truncated(c))); }});
  }
  // HKDF counts its blocks in one byte, so SHA-256 yields at most 255 * 32 = 8160 bytes; this asks
  // for 8161.
  cases.push_back({"HKDF output too long",
                   [] { return is_error(hkdf_expand(KdfId::HkdfSha256, Bytes(32, 1), {}, 255 * 32 + 1)); }});
  // HKDF-Expand wants a key at least as long as the hash, 32 bytes here.
  cases.push_back(
      {"HKDF short PRK", [] { return is_error(hkdf_expand(KdfId::HkdfSha256, Bytes(16, 1), {}, 32)); }});
  cases.push_back({"ExpandWithLabel short secret", [] {
                     CipherSuite suite(SuiteId::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519);
                     return is_error(suite.expand_with_label({}, "x", {}, 32));
                   }});
  cases.push_back({"EncryptWithLabel bad public key", [] {
                     CipherSuite suite(SuiteId::MLS_128_DHKEMP256_AES128GCM_SHA256_P256);
                     Rng r = Rng::from_os();
                     // 65 bytes is the length of an uncompressed P-256 point, but the first byte
                     // is 0x00 instead of 0x04.
                     return is_error(suite.encrypt_with_label(Bytes(65, 0), "x", {}, {}, r));
                   }});
  cases.push_back({"VerifyWithLabel bad public key", [] {
                     CipherSuite suite(SuiteId::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519);
                     // The key is one byte short of Ed25519's 32, while the signature has its
                     // proper 64 bytes.
                     return is_error(suite.verify_with_label(Bytes(31, 0), "x", {}, Bytes(64, 0)));
                   }});
  return cases;
}

void run_all(const std::vector<BadInput>& cases) {
  // An empty list would otherwise pass without testing anything.
  ASSERT_FALSE(cases.empty());
  // EXPECT rather than ASSERT, so one failing case does not hide those after it.
  for (const auto& c : cases) EXPECT_TRUE(c.fails()) << c.name;
}

TEST(BadInputs, Signatures) { run_all(signature_cases()); }
TEST(BadInputs, Hpke) { run_all(hpke_cases()); }
TEST(BadInputs, Symmetric) { run_all(symmetric_cases()); }

}  // namespace
}  // namespace mls::crypto
