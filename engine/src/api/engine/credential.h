// MLS credentials as the engine API carries them, and the credential pair
// that a new leaf is built from.
//
// Serialized credential (RFC 9420 `Credential`): the type as u16 big-endian,
// then the content as a variable-length vector. A basic credential's content
// is the identity; an X.509 credential's content is its certificates, each
// with its variable-length length before its DER bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mls/key_package.h"
#include "mls/messages.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace kestrel::engine {

// A credential handle: immutable once made, shared by reference count.
class MlsCredential {
 public:
  static std::shared_ptr<const MlsCredential> basic(mls::Bytes identity);
  // "Failed to serialize certificate: {cause}" for a certificate of 2^30
  // bytes or more.
  static mls::Result<std::shared_ptr<const MlsCredential>> x509(const std::vector<mls::Bytes>& certificates);
  // Exactly one serialized credential of any type, or
  // "Failed to deserialize credential: {cause}".
  static mls::Result<std::shared_ptr<const MlsCredential>> deserialize(const mls::Bytes& bytes);

  // "Failed to serialize credential: {cause}" for a content of 2^30 bytes or more.
  mls::Result<mls::Bytes> serialize() const;
  // The identity of a basic credential, or "Failed to extract identity: {cause}".
  mls::Result<mls::Bytes> identity() const;
  // The certificates of an X.509 credential: "Not an X.509 credential" for
  // another type, "Failed to deserialize certificate: {cause}" for a content
  // that does not split into certificates.
  mls::Result<std::vector<mls::Bytes>> certificates() const;
  mls::Bytes serialized_content() const { return content_; }
  uint16_t credential_type() const { return type_; }

  MlsCredential(uint16_t type, mls::Bytes content) : type_(type), content_(std::move(content)) {}

 private:
  uint16_t type_;
  mls::Bytes content_;
};

// A credential with the public signature key placed beside it in a new leaf.
using CredentialWithKey = mls::CredentialWithKey;

// With `credential` present: that serialized credential (`identity` unused;
// "Failed to deserialize credential: {cause}"); otherwise a basic credential
// of `identity`. The key is not compared with any signer.
mls::Result<CredentialWithKey> credential_with_key(const mls::Bytes& identity,
                                                   const mls::Bytes& signature_key,
                                                   const std::optional<mls::Bytes>& credential);

}  // namespace kestrel::engine
