// NIST curve helpers shared by ECDSA and DHKEM (internal).
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

#include "mls/crypto/random.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"
#include "ossl.h"

namespace mls::crypto::detail {

enum class Curve { P256, P384, P521 };

// Field element size (scalar and coordinate size) of the curve.
std::size_t curve_scalar_size(Curve c);
std::size_t curve_point_size(Curve c);  // uncompressed: 1 + 2 * field size

// Checks 0 < scalar < order for a big-endian fixed-length scalar.
bool ec_scalar_in_range(Curve c, ByteView scalar);

// Imports a private scalar, computing its public point; fails on a wrong
// length or a scalar outside the range.
Result<PkeyPtr> ec_private_key(Curve c, ByteView scalar, Bytes* public_point);
// Imports a key pair whose public point was stored with the scalar (not
// recomputed; a mismatch only yields a wrong shared secret).
Result<PkeyPtr> ec_key_pair(Curve c, ByteView scalar, ByteView point);
// Imports an uncompressed public point; fails on a wrong length, a point not
// on the curve or the point at infinity.
Result<PkeyPtr> ec_public_key(Curve c, ByteView point);

// Elliptic-curve Diffie-Hellman on the bare group (no key objects, which
// OpenSSL rebuilds the group for): the x coordinate of scalar * point,
// padded to the field size. Fails on a bad scalar or point.
Result<SecureBytes> ec_dh(Curve c, ByteView scalar, ByteView point);
// The uncompressed public point of a scalar in range.
Result<Bytes> ec_public_point(Curve c, ByteView scalar);
// Checks an uncompressed public point (length, on the curve, not infinity).
Status ec_check_point(Curve c, ByteView point);

// Raw X25519/X448/Ed25519/Ed448 keys.
Result<PkeyPtr> raw_private_key(int type, std::size_t size, ByteView bytes, Bytes* public_key);
Result<PkeyPtr> raw_public_key(int type, std::size_t size, ByteView bytes);
// A raw X25519/X448 key pair from both halves (`name` "X25519" or "X448").
Result<PkeyPtr> raw_key_pair(const char* name, std::size_t size, ByteView priv, ByteView pub);

// Diffie-Hellman (x coordinate for NIST curves); fails on an all-zero output.
Result<SecureBytes> ecdh(EVP_PKEY* priv, EVP_PKEY* peer);

}  // namespace mls::crypto::detail
