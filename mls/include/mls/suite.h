// Binds a ciphersuite of the cryptographic provider to the tree and
// validation code, which take their hash and signature check as functions.
#pragma once

#include "mls/crypto/cipher_suite.h"
#include "mls/tree.h"
#include "mls/validation.h"

namespace mls {

// The ciphersuite's hash.
HashFunction tree_hash_function(const crypto::CipherSuite& suite);
// The ciphersuite's VerifyWithLabel.
SignatureVerifier signature_verifier(const crypto::CipherSuite& suite);

}  // namespace mls
