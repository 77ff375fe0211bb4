// Key packages: the result of the creating operations, and reading the
// validity period of a key package received from elsewhere. The operations
// themselves are members of MlsEngine.
#pragma once

#include "engine/lifetime.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace kestrel::engine {

struct KeyPackageResult {
  // The RFC 9420 KeyPackage encoding, without an enclosing MLS message.
  mls::Bytes key_package;
};

// Decodes the key package exactly, validates it now (RFC 9420 section 10.1)
// and answers its leaf's period. Errors: "Failed to deserialize key package:
// {cause}", "Failed to validate key package: {cause}".
mls::Result<KeyPackageLifetime> key_package_lifetime(const mls::Bytes& key_package);

}  // namespace kestrel::engine
