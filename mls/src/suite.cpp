/*
 * Adapts a cipher suite to plain hash and signature-check callables, each capturing the suite by
 * copy rather than by reference.
 */
#include "mls/suite.h"

namespace mls {

HashFunction tree_hash_function(const crypto::CipherSuite& suite) {
  return [suite](ByteSpan data) { return suite.hash(data); };
}

SignatureVerifier signature_verifier(const crypto::CipherSuite& suite) {
  return [suite](ByteSpan public_key, std::string_view label, ByteSpan content, ByteSpan signature) {
    return suite.verify_with_label(public_key, label, content, signature);
  };
}

}  // namespace mls
