// Reader and writer of the two key documents (SerializableSigner and
// SerializableKeyPair). Internal to the engine's key functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace kestrel::engine::detail {

// A key document as read: the byte members and the scheme. The destructor
// wipes the scheme too (the byte buffers wipe themselves).
struct KeyDocument {
  mls::SecureBytes private_key;
  mls::SecureBytes public_key;
  uint16_t scheme = 0;

  KeyDocument() = default;
  KeyDocument(const KeyDocument&) = delete;
  KeyDocument& operator=(const KeyDocument&) = delete;
  KeyDocument(KeyDocument&&) = default;
  KeyDocument& operator=(KeyDocument&&) = default;
  ~KeyDocument() { wipe(); }
  void wipe() noexcept;
};

enum class DocumentKind { signer, key_pair };

// Reads one document of the kind; the error is the reader's text (reason
// and position), without a prefix.
mls::Result<KeyDocument> read_key_document(std::span<const uint8_t> json, DocumentKind kind);

// Compact JSON of the document, in a buffer that starts with 128 bytes.
mls::SecureBytes write_key_document(const KeyDocument& doc, DocumentKind kind);

}  // namespace kestrel::engine::detail
