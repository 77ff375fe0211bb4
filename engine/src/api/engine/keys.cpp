#include "engine/keys.h"

#include <algorithm>
#include <string>

#include "engine/key_documents.h"
#include "mls/crypto/random.h"

namespace kestrel::engine {

using detail::DocumentKind;
using detail::KeyDocument;

bool is_known_signature_scheme(uint16_t code) { return mls::crypto::signature_scheme_from_code(code).ok(); }

mls::Result<mls::crypto::SignaturePrivateKey> Signer::key() const {
  if (imported) return *imported;
  if (cache != nullptr) return cache->import(*this);
  return mls::crypto::SignaturePrivateKey::from_bytes(scheme, private_key);
}

mls::Result<Signer> SignerKeyCache::read(mls::SecureBytes document) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!mls::constant_time_equal(it->document, document)) continue;
      document.wipe();
      std::rotate(entries_.begin(), it, it + 1);
      const Entry& e = entries_.front();
      return Signer{e.private_key, e.public_key, e.scheme, e.key, this};
    }
  }
  mls::SecureBytes kept = document;
  MLS_TRY_ASSIGN(Signer parsed, signer_from_json(std::move(document)));
  parsed.cache = this;
  std::lock_guard<std::mutex> guard(mutex_);
  // The same key in another document form shares its import.
  for (const Entry& e : entries_) {
    if (e.key && e.scheme == parsed.scheme && mls::constant_time_equal(e.private_key, parsed.private_key))
      parsed.imported = e.key;
  }
  if (entries_.size() == kCapacity) entries_.pop_back();
  entries_.insert(entries_.begin(), Entry{std::move(kept), parsed.private_key, parsed.public_key,
                                          parsed.scheme, parsed.imported});
  return parsed;
}

mls::Result<mls::crypto::SignaturePrivateKey> SignerKeyCache::import(const Signer& signer) {
  // Imported outside the lock; kept by every entry of the same key.
  MLS_TRY_ASSIGN(mls::crypto::SignaturePrivateKey key,
                 mls::crypto::SignaturePrivateKey::from_bytes(signer.scheme, signer.private_key));
  std::lock_guard<std::mutex> guard(mutex_);
  for (Entry& e : entries_) {
    if (!e.key && e.scheme == signer.scheme && mls::constant_time_equal(e.private_key, signer.private_key))
      e.key = key;
  }
  return key;
}

void SignerKeyCache::clear() {
  std::vector<Entry> taken;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    taken.swap(entries_);
  }
}

std::size_t SignerKeyCache::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

mls::Status check_signer_pairing(const mls::crypto::SignaturePrivateKey& key, const mls::Bytes& signature_key,
                                 std::string_view prefix) {
  if (key.public_bytes() != signature_key) {
    return mls::make_error(std::string(prefix) + "the signature key is not the signer's public key");
  }
  return mls::ok_status();
}

mls::Result<mls::SecureBytes> serialize_signer(MlsCiphersuite ciphersuite, mls::SecureBytes private_key,
                                               mls::Bytes public_key) {
  KeyDocument doc;
  doc.private_key = std::move(private_key);
  doc.public_key = mls::SecureBytes(public_key);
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
    const std::string code = std::to_string(doc.scheme);
    doc.wipe();
    return mls::make_error("Invalid signature scheme: " + code);
  }
  Signer out;
  out.private_key = std::move(doc.private_key);
  out.public_key = doc.public_key.to_bytes();
  out.scheme = static_cast<mls::crypto::SignatureScheme>(doc.scheme);
  doc.wipe();
  return out;
}

mls::Result<std::shared_ptr<const MlsSignatureKeyPair>> MlsSignatureKeyPair::generate(
    MlsCiphersuite ciphersuite) {
  const auto scheme = ciphersuite_signature_scheme(ciphersuite);
  auto rng = mls::crypto::Rng::from_os();
  auto key = mls::crypto::SignaturePrivateKey::generate(scheme, rng);
  if (!key.ok()) return mls::make_error("Failed to generate signature key pair: " + key.error());
  return std::make_shared<const MlsSignatureKeyPair>(key->bytes(), key->public_bytes(),
                                                     static_cast<uint16_t>(scheme));
}

std::shared_ptr<const MlsSignatureKeyPair> MlsSignatureKeyPair::from_raw(MlsCiphersuite ciphersuite,
                                                                         mls::SecureBytes private_key,
                                                                         mls::Bytes public_key) {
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
  KeyDocument doc;
  doc.public_key = mls::SecureBytes(public_key_);
  doc.scheme = scheme_;
  return detail::write_key_document(doc, DocumentKind::key_pair).to_bytes();
}

}  // namespace kestrel::engine
