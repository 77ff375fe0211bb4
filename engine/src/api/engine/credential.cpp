/*
 * Builds, encodes and takes apart credentials held as a type code and raw content bytes. The
 * handles never change after construction, so sharing one needs no copy. Type-specific structure
 * is examined late: deserialize accepts any type code, and identity and certificates check the
 * type when asked. credential_with_key sends caller bytes through the same reader before handing
 * them to the MLS library's own parser.
 */
#include "engine/credential.h"

#include <string>

#include "mls/codec.h"

namespace kestrel::engine {

namespace {

std::string too_long(std::size_t n) {
  return "invalid length " + std::to_string(n) + ": a vector holds at most " +
         std::to_string(mls::kMaxVarint) + " bytes";
}

}  // namespace

std::shared_ptr<const MlsCredential> MlsCredential::basic(mls::Bytes identity) {
  return std::make_shared<const MlsCredential>(mls::credential_type::basic, std::move(identity));
}

// The content is the certificates back to back, each behind its own length; the length around the
// whole is added by serialize. Certificates of 3 and 100 bytes give 1 + 3 + 2 + 100 = 106 bytes.
// An empty list gives empty content.
mls::Result<std::shared_ptr<const MlsCredential>> MlsCredential::x509(
    const std::vector<mls::Bytes>& certificates) {
  mls::Writer w;
  for (const mls::Bytes& cert : certificates) {
    if (cert.size() > mls::kMaxVarint) {
      return mls::make_error("Failed to serialize certificate: " + too_long(cert.size()));
    }
    w.opaque(cert);
  }
  return std::make_shared<const MlsCredential>(mls::credential_type::x509, w.take());
}

mls::Result<std::shared_ptr<const MlsCredential>> MlsCredential::deserialize(const mls::Bytes& bytes) {
  mls::Reader r(bytes);
  uint16_t type = 0;
  mls::Bytes content;
  // The reads run in wire order and stop at the first failure; finish refuses bytes left after the
  // content.
  if (!r.u16(type) || !r.opaque(content) || !r.finish()) {
    return mls::make_error("Failed to deserialize credential: " + r.error());
  }
  return std::make_shared<const MlsCredential>(type, std::move(content));
}

mls::Result<mls::Bytes> MlsCredential::serialize() const {
  if (content_.size() > mls::kMaxVarint) {
    return mls::make_error("Failed to serialize credential: " + too_long(content_.size()));
  }
  // Exact size up front: a 2-byte identity takes 2 + 1 + 2 = 5 bytes, a 100-byte one 2 + 2 + 100 =
  // 104.
  mls::Writer w(2 + mls::varint_size(static_cast<uint32_t>(content_.size())) + content_.size());
  w.u16(type_);
  w.opaque(content_);
  return w.take();
}

mls::Result<mls::Bytes> MlsCredential::identity() const {
  if (type_ != mls::credential_type::basic) {
    return mls::make_error("Failed to extract identity: wrong credential type: expected basic (1), got " +
                           std::to_string(type_));
  }
  return content_;
}

mls::Result<std::vector<mls::Bytes>> MlsCredential::certificates() const {
  if (type_ != mls::credential_type::x509) return mls::make_error("Not an X.509 credential");
  std::vector<mls::Bytes> out;
  mls::Reader r(content_);
  // Empty content skips the loop and yields an empty list, not an error.
  while (!r.at_end()) {
    mls::Bytes cert;
    if (!r.opaque(cert)) return mls::make_error("Failed to deserialize certificate: " + r.error());
    out.push_back(std::move(cert));
  }
  return out;
}

mls::Result<CredentialWithKey> credential_with_key(const mls::Bytes& identity,
                                                   const mls::Bytes& signature_key,
                                                   const std::optional<mls::Bytes>& credential) {
  CredentialWithKey out;
  if (credential) {
    // Read exactly as MlsCredential::deserialize reads it.
    MLS_TRY_ASSIGN(const auto read, MlsCredential::deserialize(*credential));
    MLS_TRY_ASSIGN(const mls::Bytes canonical, read->serialize());
    auto parsed = mls::Credential::from_bytes(canonical);
    if (!parsed.ok()) return mls::make_error("Failed to deserialize credential: " + parsed.error());
    out.credential = std::move(*parsed);
  } else {
    out.credential = mls::Credential::basic(identity);
  }
  out.signature_key = signature_key;
  return out;
}

}  // namespace kestrel::engine
