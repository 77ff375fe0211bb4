/*
 * Converts signature keys between JSON documents, raw bytes and the imported form that signs. A
 * signing operation calls signer_from_json, then Signer::key to import the key, and can compare
 * that key with a leaf through check_signer_pairing. Schemes travel as 16-bit codes, and both
 * readers test the code with is_known_signature_scheme before they build anything from it.
 */
#include "engine/keys.h"

#include <string>

#include "engine/key_documents.h"
#include "mls/crypto/random.h"

namespace kestrel::engine {

using detail::DocumentKind;
using detail::KeyDocument;

// Asks the crypto library's own lookup, so there is no second list of codes here to keep in step.
bool is_known_signature_scheme(uint16_t code) { return mls::crypto::signature_scheme_from_code(code).ok(); }

mls::Result<mls::crypto::SignaturePrivateKey> Signer::key() const {
  return mls::crypto::SignaturePrivateKey::from_key_pair(scheme, private_key, public_key);
}

mls::Status check_signer_pairing(const mls::crypto::SignaturePrivateKey& key, const mls::Bytes& signature_key,
                                 std::string_view prefix, std::string_view signer) {
  // Compares with the public key of the imported key, not with the public bytes that stood in the
  // signer document. For an EdDSA key these can differ, since the import computes its own.
  if (key.public_bytes() != signature_key) {
    return mls::make_error(std::string(prefix) + "the signature key is not " + std::string(signer) +
                           "'s public key");
  }
  return mls::ok_status();
}

mls::Result<mls::SecureBytes> serialize_signer(MlsCiphersuite ciphersuite, mls::SecureBytes private_key,
                                               mls::Bytes public_key) {
  KeyDocument doc;
  doc.private_key = std::move(private_key);
  doc.public_key = mls::SecureBytes(public_key);
  // Must follow the copy into doc above; wiped any earlier, the document would be written with a
  // cleared public key.
  mls::secure_wipe(public_key.data(), public_key.size());
  doc.scheme = static_cast<uint16_t>(ciphersuite_signature_scheme(ciphersuite));
  mls::SecureBytes out = detail::write_key_document(doc, DocumentKind::signer);
  doc.wipe();
  return out;
}

mls::Result<Signer> signer_from_json(mls::SecureBytes signer) {
  auto read = detail::read_key_document(signer, DocumentKind::signer);
  signer.wipe();
  if (!read.ok()) return mls::make_error("Failed to deserialize signer: " + read.error());
  KeyDocument& doc = *read;
  if (!is_known_signature_scheme(doc.scheme)) {
    // The code is turned into text before the wipe, because wipe clears the scheme as well. A
    // document with scheme 1 is thus reported as "Invalid signature scheme: 1", not with the
    // cleared value.
    const std::string code = std::to_string(doc.scheme);
    doc.wipe();
    return mls::make_error("Invalid signature scheme: " + code);
  }
  Signer out;
  out.private_key = std::move(doc.private_key);
  out.public_key = doc.public_key.to_bytes();
  // The cast is sound only because the code was found to be a known scheme above.
  out.scheme = static_cast<mls::crypto::SignatureScheme>(doc.scheme);
  doc.wipe();
  return out;
}

mls::Result<std::shared_ptr<const MlsSignatureKeyPair>> MlsSignatureKeyPair::generate(
    MlsCiphersuite ciphersuite) {
  const auto scheme = ciphersuite_signature_scheme(ciphersuite);
  // Draws on a generator of its own, seeded by the operating system, so no engine or provider is
  // needed to make a key pair.
  auto rng = mls::crypto::Rng::from_os();
  auto key = mls::crypto::SignaturePrivateKey::generate(scheme, rng);
  if (!key.ok()) return mls::make_error("Failed to generate signature key pair: " + key.error());
  return std::make_shared<const MlsSignatureKeyPair>(key->bytes(), key->public_bytes(),
                                                     static_cast<uint16_t>(scheme));
}

std::shared_ptr<const MlsSignatureKeyPair> MlsSignatureKeyPair::from_raw(MlsCiphersuite ciphersuite,
                                                                         mls::SecureBytes private_key,
                                                                         mls::Bytes public_key) {
  // Nothing is imported here, so bytes that do not fit the scheme are not noticed at this point.
  return std::make_shared<const MlsSignatureKeyPair>(
      std::move(private_key), std::move(public_key),
      static_cast<uint16_t>(ciphersuite_signature_scheme(ciphersuite)));
}

mls::Result<std::shared_ptr<const MlsSignatureKeyPair>> MlsSignatureKeyPair::deserialize_public(
    const mls::Bytes& json) {
  auto read = detail::read_key_document(json, DocumentKind::key_pair);
  if (!read.ok()) return mls::make_error("Failed to deserialize key pair: " + read.error());
  if (!is_known_signature_scheme(read->scheme)) {
    return mls::make_error("Invalid signature scheme: " + std::to_string(read->scheme));
  }
  return std::make_shared<const MlsSignatureKeyPair>(mls::SecureBytes(), read->public_key.to_bytes(),
                                                     read->scheme);
}

mls::Result<mls::Bytes> MlsSignatureKeyPair::serialize() const {
  // The document's private key stays empty, so a handle that went through serialize and
  // deserialize_public can no longer sign.
  KeyDocument doc;
  doc.public_key = mls::SecureBytes(public_key_);
  doc.scheme = scheme_;
  return detail::write_key_document(doc, DocumentKind::key_pair).to_bytes();
}

}  // namespace kestrel::engine
