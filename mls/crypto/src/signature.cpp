/*
 * Creates, imports and uses signature keys, with EdDSA and ECDSA going through OpenSSL and ML-DSA
 * through PQClean. The key factories first check the scheme's code, then family_of picks the
 * branch. Generating a key only draws a private value and hands it to from_bytes, which derives
 * the public half. Key objects share a const Impl, whose one late change is the public key object
 * that a private key may build on first use. PQClean takes no random input as a parameter, so a
 * PqRandomScope around key generation and signing supplies it.
 */
#include "mls/crypto/signature.h"

#include <openssl/evp.h>

#include <mutex>
#include <string>

#include "ec_util.h"
#include "ossl.h"
#include "pq_random.h"

extern "C" {
#include <ml-dsa-44/clean/api.h>
#include <ml-dsa-65/clean/api.h>
#include <ml-dsa-87/clean/api.h>
}

namespace mls::crypto {

using detail::Curve;
using detail::PkeyPtr;

namespace {

enum class Family { EdDsa, Ecdsa, MlDsa };

// Anything not listed counts as ML-DSA, and mldsa_of would then pick its largest set. The key
// factories keep unknown values out by calling signature_scheme_from_code first.
Family family_of(SignatureScheme s) {
  switch (s) {
    case SignatureScheme::Ed25519:
    case SignatureScheme::Ed448:
      return Family::EdDsa;
    case SignatureScheme::EcdsaSecp256r1Sha256:
    case SignatureScheme::EcdsaSecp384r1Sha384:
    case SignatureScheme::EcdsaSecp521r1Sha512:
      return Family::Ecdsa;
    default:
      return Family::MlDsa;
  }
}

// Has meaning only for ECDSA: other schemes get P256 here and SHA-256 from ecdsa_md, so callers
// test the family first.
Curve curve_of(SignatureScheme s) {
  switch (s) {
    case SignatureScheme::EcdsaSecp384r1Sha384:
      return Curve::P384;
    case SignatureScheme::EcdsaSecp521r1Sha512:
      return Curve::P521;
    default:
      return Curve::P256;
  }
}

const EVP_MD* ecdsa_md(SignatureScheme s) {
  switch (s) {
    case SignatureScheme::EcdsaSecp384r1Sha384:
      return EVP_sha384();
    case SignatureScheme::EcdsaSecp521r1Sha512:
      return EVP_sha512();
    default:
      return EVP_sha256();
  }
}

int ed_type(SignatureScheme s) { return s == SignatureScheme::Ed25519 ? EVP_PKEY_ED25519 : EVP_PKEY_ED448; }
// Private and public keys have the same size. sign doubles it for the signature, giving 64 bytes
// for Ed25519 and 114 for Ed448.
std::size_t ed_size(SignatureScheme s) { return s == SignatureScheme::Ed25519 ? 32 : 57; }

// ML-DSA through PQClean. The private key is the 32-byte key generation seed
// xi; the expanded signing key is computed when a key object is made.
struct MlDsa {
  std::size_t pk_size, sk_size, sig_size;
  // Writes the public key to the first buffer and the expanded signing key to the second. Like the
  // two functions below it returns 0 on success, where the OpenSSL calls here return 1.
  int (*keypair)(uint8_t*, uint8_t*);
  int (*sign)(uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
  int (*verify)(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
};

const MlDsa& mldsa_of(SignatureScheme s) {
  static const MlDsa d44{PQCLEAN_MLDSA44_CLEAN_CRYPTO_PUBLICKEYBYTES,
                         PQCLEAN_MLDSA44_CLEAN_CRYPTO_SECRETKEYBYTES,
                         PQCLEAN_MLDSA44_CLEAN_CRYPTO_BYTES,
                         PQCLEAN_MLDSA44_CLEAN_crypto_sign_keypair,
                         PQCLEAN_MLDSA44_CLEAN_crypto_sign_signature_ctx,
                         PQCLEAN_MLDSA44_CLEAN_crypto_sign_verify_ctx};
  static const MlDsa d65{PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES,
                         PQCLEAN_MLDSA65_CLEAN_CRYPTO_SECRETKEYBYTES,
                         PQCLEAN_MLDSA65_CLEAN_CRYPTO_BYTES,
                         PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair,
                         PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx,
                         PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx};
  static const MlDsa d87{PQCLEAN_MLDSA87_CLEAN_CRYPTO_PUBLICKEYBYTES,
                         PQCLEAN_MLDSA87_CLEAN_CRYPTO_SECRETKEYBYTES,
                         PQCLEAN_MLDSA87_CLEAN_CRYPTO_BYTES,
                         PQCLEAN_MLDSA87_CLEAN_crypto_sign_keypair,
                         PQCLEAN_MLDSA87_CLEAN_crypto_sign_signature_ctx,
                         PQCLEAN_MLDSA87_CLEAN_crypto_sign_verify_ctx};
  switch (s) {
    case SignatureScheme::MlDsa44:
      return d44;
    case SignatureScheme::MlDsa65:
      return d65;
    default:
      return d87;
  }
}

constexpr std::size_t kMlDsaSeedSize = 32;
constexpr std::size_t kMlDsaRndSize = 32;
// Passed with length 0 by both sign and verify, which means the empty ML-DSA context. The two
// sides must agree, because the context is bound into the signature.
const uint8_t kEmptyContext[1] = {0};

}  // namespace

Result<SignatureScheme> signature_scheme_from_code(uint16_t code) {
  switch (code) {
    case 0x0403:
    case 0x0503:
    case 0x0603:
    case 0x0807:
    case 0x0808:
    case 0x0904:
    case 0x0905:
    case 0x0906:
      // Only a listed code may become an enum value, since the lookups above quietly map unknown
      // ones to a default. The error prints the code in decimal, so 0x0401 shows as 1025.
      return static_cast<SignatureScheme>(code);
    default:
      return make_error("Invalid signature scheme: " + std::to_string(code));
  }
}

const char* signature_scheme_name(SignatureScheme s) {
  switch (s) {
    case SignatureScheme::EcdsaSecp256r1Sha256:
      return "ECDSA_SECP256R1_SHA256";
    case SignatureScheme::EcdsaSecp384r1Sha384:
      return "ECDSA_SECP384R1_SHA384";
    case SignatureScheme::EcdsaSecp521r1Sha512:
      return "ECDSA_SECP521R1_SHA512";
    case SignatureScheme::Ed25519:
      return "ED25519";
    case SignatureScheme::Ed448:
      return "ED448";
    case SignatureScheme::MlDsa44:
      return "MLDSA44";
    case SignatureScheme::MlDsa65:
      return "MLDSA65";
    case SignatureScheme::MlDsa87:
      return "MLDSA87";
  }
  return "UNKNOWN";
}

struct SignaturePublicKey::Impl {
  SignatureScheme scheme;
  // The only key material for ML-DSA, where pkey stays null and verify hands these bytes to
  // PQClean.
  Bytes bytes;
  PkeyPtr pkey;  // EdDSA and ECDSA
};

struct SignaturePrivateKey::Impl {
  SignatureScheme scheme;
  // The private value as it was given: a seed for EdDSA and ML-DSA, a scalar for ECDSA. Signing
  // reads expanded or pkey instead.
  SecureBytes bytes;
  SecureBytes expanded;  // ML-DSA signing key
  Bytes public_bytes;
  PkeyPtr pkey;
  // EdDSA: a signing context set up once and copied for every signature,
  // which skips looking the algorithm up again each time.
  detail::MdCtxPtr sign_proto;
  // Made on first use for a key pair imported whole (most are only used to
  // sign); set at once otherwise.
  mutable std::shared_ptr<const SignaturePublicKey::Impl> pub;
  // impl_ points to a const Impl, hence mutable on both fields; the flag lets a single thread
  // write pub. A once_flag can be neither copied nor moved, so an Impl has to be built in place
  // with make_shared.
  mutable std::once_flag pub_once;
};

SignaturePublicKey::SignaturePublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Result<SignaturePublicKey> SignaturePublicKey::from_bytes(SignatureScheme scheme, ByteView public_key) {
  // An enum variable can hold a number that was never checked, so the code is tested here again.
  MLS_TRY_ASSIGN(SignatureScheme s, signature_scheme_from_code(static_cast<uint16_t>(scheme)));
  auto impl = std::make_shared<Impl>();
  impl->scheme = s;
  impl->bytes.assign(public_key.begin(), public_key.end());
  switch (family_of(s)) {
    case Family::EdDsa: {
      MLS_TRY_ASSIGN(impl->pkey, detail::raw_public_key(ed_type(s), ed_size(s), public_key));
      break;
    }
    case Family::Ecdsa: {
      MLS_TRY_ASSIGN(impl->pkey, detail::ec_public_key(curve_of(s), public_key));
      break;
    }
    case Family::MlDsa:
      // verify passes PQClean a bare pointer without a key length, so a short key has to be
      // refused here or it would be read past its end.
      if (public_key.size() != mldsa_of(s).pk_size) return make_error("Invalid public key length");
      break;
  }
  return SignaturePublicKey(std::move(impl));
}

SignatureScheme SignaturePublicKey::scheme() const { return impl_->scheme; }
const Bytes& SignaturePublicKey::bytes() const { return impl_->bytes; }

Status SignaturePublicKey::verify(ByteView message, ByteView signature) const {
  const Impl& k = *impl_;
  // An empty view may have a null data pointer, so an empty message is passed as a real address
  // with length 0.
  static const uint8_t empty = 0;
  const uint8_t* msg = message.empty() ? &empty : message.data();
  if (family_of(k.scheme) == Family::MlDsa) {
    const MlDsa& d = mldsa_of(k.scheme);
    if (signature.size() != d.sig_size || d.verify(signature.data(), signature.size(), msg, message.size(),
                                                   kEmptyContext, 0, k.bytes.data()) != 0) {
      return make_error("Invalid signature");
    }
    return ok_status();
  }
  if (signature.empty()) return make_error("Invalid signature");
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  // EdDSA does its own hashing and OpenSSL expects a null digest for it; ECDSA needs the digest
  // named.
  const EVP_MD* md = family_of(k.scheme) == Family::Ecdsa ? ecdsa_md(k.scheme) : nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, k.pkey.get()) != 1) {
    return make_error("Signature verification failed");
  }
  // Both 0 (no match) and negative results, such as for a signature that does not parse, count as
  // invalid.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), msg, message.size()) != 1) {
    return make_error("Invalid signature");
  }
  return ok_status();
}

SignaturePrivateKey::SignaturePrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

// Needs the private value alone: the derivation fills public_bytes, and the public key object is
// made from those bytes at once, unlike the EdDSA path of from_key_pair.
Result<SignaturePrivateKey> SignaturePrivateKey::from_bytes(SignatureScheme scheme, ByteView private_key) {
  MLS_TRY_ASSIGN(SignatureScheme s, signature_scheme_from_code(static_cast<uint16_t>(scheme)));
  auto impl = std::make_shared<Impl>();
  impl->scheme = s;
  impl->bytes.assign(private_key.begin(), private_key.end());
  auto pub = std::make_shared<SignaturePublicKey::Impl>();
  pub->scheme = s;
  switch (family_of(s)) {
    case Family::EdDsa: {
      MLS_TRY_ASSIGN(impl->pkey,
                     detail::raw_private_key(ed_type(s), ed_size(s), private_key, &impl->public_bytes));
      MLS_TRY_ASSIGN(pub->pkey, detail::raw_public_key(ed_type(s), ed_size(s), impl->public_bytes));
      impl->sign_proto.reset(EVP_MD_CTX_new());
      // A failure here is not reported. With sign_proto empty, sign sets up a new context for each
      // signature instead.
      if (impl->sign_proto &&
          EVP_DigestSignInit(impl->sign_proto.get(), nullptr, nullptr, nullptr, impl->pkey.get()) != 1) {
        impl->sign_proto.reset();
      }
      break;
    }
    case Family::Ecdsa: {
      MLS_TRY_ASSIGN(impl->pkey, detail::ec_private_key(curve_of(s), private_key, &impl->public_bytes));
      MLS_TRY_ASSIGN(pub->pkey, detail::ec_public_key(curve_of(s), impl->public_bytes));
      break;
    }
    case Family::MlDsa: {
      if (private_key.size() != kMlDsaSeedSize) return make_error("Invalid private key length");
      const MlDsa& d = mldsa_of(s);
      impl->expanded.resize(d.sk_size);
      impl->public_bytes.resize(d.pk_size);
      // Key generation asks PQCLEAN_randombytes for its seed and the scope answers with
      // private_key, so the same 32 bytes rebuild the same pair. The scope ends with this case
      // block, also on the error return.
      detail::PqRandomScope scope(private_key);
      if (d.keypair(impl->public_bytes.data(), impl->expanded.data()) != 0) {
        return make_error("ML-DSA key generation failed");
      }
      break;
    }
  }
  pub->bytes = impl->public_bytes;
  impl->pub = std::move(pub);
  return SignaturePrivateKey(std::move(impl));
}

Result<SignaturePrivateKey> SignaturePrivateKey::from_key_pair(SignatureScheme scheme, ByteView private_key,
                                                               ByteView public_key) {
  MLS_TRY_ASSIGN(SignatureScheme s, signature_scheme_from_code(static_cast<uint16_t>(scheme)));
  // The seed yields both halves, so the given public key is not looked at.
  if (family_of(s) == Family::MlDsa) return from_bytes(s, private_key);
  auto impl = std::make_shared<Impl>();
  impl->scheme = s;
  impl->bytes.assign(private_key.begin(), private_key.end());
  if (family_of(s) == Family::EdDsa) {
    // An EdDSA signature hashes the public key with a nonce that depends only
    // on the private key and the message: signing one message under two
    // public keys would give away the private key. So the public key is
    // always the private key's own, computed here; the given one is ignored.
    MLS_TRY_ASSIGN(impl->pkey,
                   detail::raw_private_key(ed_type(s), ed_size(s), private_key, &impl->public_bytes));
    impl->sign_proto.reset(EVP_MD_CTX_new());
    if (impl->sign_proto &&
        EVP_DigestSignInit(impl->sign_proto.get(), nullptr, nullptr, nullptr, impl->pkey.get()) != 1) {
      impl->sign_proto.reset();
    }
    return SignaturePrivateKey(std::move(impl));  // the public key object is made on first use
  }
  if (private_key.size() != detail::curve_scalar_size(curve_of(s)))
    return make_error("Invalid EC private key length");
  // ECDSA keeps the public key as given. Its key object is set below, so public_key never has to
  // build one for this family.
  impl->public_bytes.assign(public_key.begin(), public_key.end());
  auto pub = std::make_shared<SignaturePublicKey::Impl>();
  pub->scheme = s;
  MLS_TRY_ASSIGN(pub->pkey, detail::ec_public_key(curve_of(s), public_key));
  MLS_TRY_ASSIGN(impl->pkey, detail::ec_key_pair(curve_of(s), private_key, public_key));
  pub->bytes = impl->public_bytes;
  impl->pub = std::move(pub);
  return SignaturePrivateKey(std::move(impl));
}

Result<SignaturePrivateKey> SignaturePrivateKey::generate(SignatureScheme scheme, Rng& rng) {
  MLS_TRY_ASSIGN(SignatureScheme s, signature_scheme_from_code(static_cast<uint16_t>(scheme)));
  switch (family_of(s)) {
    case Family::EdDsa: {
      // Any bytes of the right length form a valid EdDSA private key, so one draw is enough.
      MLS_TRY_ASSIGN(SecureBytes seed, rng.bytes(ed_size(s)));
      return from_bytes(s, seed);
    }
    case Family::Ecdsa: {
      // Rejection sampling of a scalar in [1, n - 1].
      Curve c = curve_of(s);
      for (int i = 0; i < 64; ++i) {
        MLS_TRY_ASSIGN(SecureBytes d, rng.bytes(detail::curve_scalar_size(c)));
        // A P-521 scalar takes 66 bytes, or 528 bits, of which only 521 may be set. Clearing the
        // top 7 bits makes nearly every draw usable; without that about 1 in 128 would be in
        // range, and all 64 tries would fail more often than not.
        if (c == Curve::P521) d[0] &= 0x01;
        // A draw out of range is dropped rather than reduced modulo the order, which keeps the
        // scalars equally likely. Each try uses up fresh bytes, so a replayed Rng must hold enough
        // for all of them.
        if (detail::ec_scalar_in_range(c, d)) return from_bytes(s, d);
      }
      return make_error("ECDSA key generation failed");
    }
    case Family::MlDsa: {
      MLS_TRY_ASSIGN(SecureBytes seed, rng.bytes(kMlDsaSeedSize));
      return from_bytes(s, seed);
    }
  }
  return make_error("Invalid signature scheme");
}

SignatureScheme SignaturePrivateKey::scheme() const { return impl_->scheme; }
const SecureBytes& SignaturePrivateKey::bytes() const { return impl_->bytes; }
const Bytes& SignaturePrivateKey::public_bytes() const { return impl_->public_bytes; }
SignaturePublicKey SignaturePrivateKey::public_key() const {
  // Only EdDSA keys from from_key_pair arrive here without pub, which is why the Ed25519 and Ed448
  // helpers can be used without testing the family. Copies of a key share the Impl and its flag,
  // so the object is built once for all of them, and other threads wait until it is set.
  std::call_once(impl_->pub_once, [this] {
    if (impl_->pub) return;
    auto pub = std::make_shared<SignaturePublicKey::Impl>();
    pub->scheme = impl_->scheme;
    pub->bytes = impl_->public_bytes;
    // The length was checked at import; without a key object a verification
    // fails.
    if (auto key = detail::raw_public_key(ed_type(impl_->scheme), ed_size(impl_->scheme), pub->bytes);
        key.ok())
      pub->pkey = std::move(*key);
    impl_->pub = std::move(pub);
  });
  return SignaturePublicKey(impl_->pub);
}

// rng is read only for ML-DSA. OpenSSL draws the ECDSA nonce itself and EdDSA needs no randomness,
// so a replayed Rng makes ML-DSA signatures repeatable but not ECDSA ones.
Result<Bytes> SignaturePrivateKey::sign(ByteView message, Rng& rng) const {
  const Impl& k = *impl_;
  static const uint8_t empty = 0;
  const uint8_t* msg = message.empty() ? &empty : message.data();
  if (family_of(k.scheme) == Family::MlDsa) {
    const MlDsa& d = mldsa_of(k.scheme);
    uint8_t rnd[kMlDsaRndSize];
    // Drawn before the scope opens, so a source that has run out gives an error to the caller;
    // running short inside the scope would end the process.
    MLS_TRY_STATUS(rng.fill(rnd));
    Bytes sig(d.sig_size);
    std::size_t len = 0;
    int rc;
    {
      // The signer takes its randomness from this scope. The inner block closes the scope before
      // rnd is wiped, so no later draw can reach the cleared bytes.
      detail::PqRandomScope scope(ByteView(rnd, sizeof rnd));
      rc = d.sign(sig.data(), &len, msg, message.size(), kEmptyContext, 0, k.expanded.data());
    }
    secure_wipe(rnd, sizeof rnd);
    if (rc != 0 || len != d.sig_size) return make_error("ML-DSA signing failed");
    return sig;
  }
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  const EVP_MD* md = family_of(k.scheme) == Family::Ecdsa ? ecdsa_md(k.scheme) : nullptr;
  std::size_t len = 0;
  // Copying leaves the prototype untouched, so it can serve any number of signatures. ECDSA keys
  // have none and, like a failed copy, go through EVP_DigestSignInit below.
  const bool copied = ctx && k.sign_proto && EVP_MD_CTX_copy_ex(ctx.get(), k.sign_proto.get()) == 1;
  if (!ctx || (!copied && EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, k.pkey.get()) != 1)) {
    return make_error("Signing failed");
  }
  if (family_of(k.scheme) == Family::EdDsa) {
    len = ed_size(k.scheme) * 2;
  } else {
    // ECDSA signatures are DER encoded and vary in length, so this is only the upper bound, 72
    // bytes for P-256. EVP_DigestSign sets len to the real size, say 70, and the buffer is then
    // cut to it.
    len = static_cast<std::size_t>(EVP_PKEY_get_size(k.pkey.get()));
  }
  Bytes sig(len);
  // The one-shot call is needed for EdDSA, which OpenSSL does not offer through separate update
  // and final steps.
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg, message.size()) != 1)
    return make_error("Signing failed");
  sig.resize(len);
  return sig;
}

Result<Bytes> SignaturePrivateKey::sign(ByteView message) const {
  // Each thread seeds its own generator from the kernel on its first call, so signing needs no
  // lock around it.
  thread_local Rng rng = Rng::from_os();
  return sign(message, rng);
}

}  // namespace mls::crypto
