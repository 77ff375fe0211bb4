// Signature keys: the serialized signer that every signing operation
// receives, the public-only key pair document, and the MlsSignatureKeyPair
// handle object.
//
// SerializableSigner JSON: {"private":[..],"public":[..],"scheme":N}, written
// compactly in this order. SerializableKeyPair: {"public":[..],"scheme":N}.
// Readers accept whitespace, members in any order, unknown members (skipped),
// and the array form of the member values in table order; they refuse a
// repeated or missing member, a wrong element count, a byte outside 0..255, a
// scheme outside 0..65535, a value of another JSON type and trailing text.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/types.h"
#include "mls/crypto/signature.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace kestrel::engine {

// The signature schemes the readers accept (eight TLS codes).
bool is_known_signature_scheme(uint16_t code);

// A signing key pair as a signing operation holds it for one call: the raw
// key bytes as the caller gave them and the scheme. Nothing is checked when
// it is built; the key is imported when it signs (SignaturePrivateKey::
// from_key_pair: an ECDSA pair as given, an EdDSA key with its own public
// key computed).
struct Signer {
  mls::SecureBytes private_key;
  mls::Bytes public_key;
  mls::crypto::SignatureScheme scheme = mls::crypto::SignatureScheme::Ed25519;

  // The imported private key, or the provider's refusal of the bytes.
  mls::Result<mls::crypto::SignaturePrivateKey> key() const;
};

// Refuses a leaf whose signature key is not the signer's public key: its
// signatures would not verify. The text is `prefix` followed by the reason,
// "the signature key is not {signer}'s public key".
mls::Status check_signer_pairing(const mls::crypto::SignaturePrivateKey& key, const mls::Bytes& signature_key,
                                 std::string_view prefix, std::string_view signer = "the signer");

// Writes the SerializableSigner of the two keys under the ciphersuite's
// scheme. Both key buffers are wiped whatever the outcome. The result holds
// the private key.
mls::Result<mls::SecureBytes> serialize_signer(MlsCiphersuite ciphersuite, mls::SecureBytes private_key,
                                               mls::Bytes public_key);

// Reads a SerializableSigner. The input is wiped on every path before the
// outcome is looked at. Errors: "Failed to deserialize signer: {cause}",
// "Invalid signature scheme: {code}".
mls::Result<Signer> signer_from_json(mls::SecureBytes signer);

// A signature key pair handle: immutable once made, shared by reference
// count. The private key is wiped when the object is released.
class MlsSignatureKeyPair {
 public:
  // A fresh key pair of the ciphersuite's scheme, or
  // "Failed to generate signature key pair: {cause}".
  static mls::Result<std::shared_ptr<const MlsSignatureKeyPair>> generate(MlsCiphersuite ciphersuite);
  // Keeps the two buffers as given, under the ciphersuite's scheme.
  static std::shared_ptr<const MlsSignatureKeyPair> from_raw(MlsCiphersuite ciphersuite,
                                                             mls::SecureBytes private_key,
                                                             mls::Bytes public_key);
  // Reads a SerializableKeyPair; the private key is empty. Errors:
  // "Failed to deserialize key pair: {cause}", "Invalid signature scheme: {code}".
  static mls::Result<std::shared_ptr<const MlsSignatureKeyPair>> deserialize_public(const mls::Bytes& json);

  // The SerializableKeyPair of the public key and scheme.
  mls::Result<mls::Bytes> serialize() const;
  mls::Bytes public_key() const { return public_key_; }
  // A copy that the caller owns (and that wipes itself when released).
  mls::SecureBytes private_key() const { return private_key_; }
  uint16_t signature_scheme() const { return scheme_; }

  MlsSignatureKeyPair(mls::SecureBytes private_key, mls::Bytes public_key, uint16_t scheme)
      : private_key_(std::move(private_key)), public_key_(std::move(public_key)), scheme_(scheme) {}

 private:
  mls::SecureBytes private_key_;
  mls::Bytes public_key_;
  uint16_t scheme_;
};

}  // namespace kestrel::engine
