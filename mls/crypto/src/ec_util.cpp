/*
 * Turns raw scalars and points into OpenSSL keys, public points and Diffie-Hellman secrets. NIST
 * curve work takes one of two routes: ec_dh, ec_public_point and ec_check_point calculate directly
 * on a shared EC_GROUP, while ec_private_key, ec_key_pair and ec_public_key end in from_params,
 * which builds a key object. Private scalars pass the range test before either route uses them.
 * The raw_* functions import keys that have no curve parameters, and ecdh derives a secret from
 * two finished key objects.
 */
#include "ec_util.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>

namespace mls::crypto::detail {

namespace {

int curve_nid(Curve c) {
  switch (c) {
    case Curve::P256:
      return NID_X9_62_prime256v1;
    case Curve::P384:
      return NID_secp384r1;
    case Curve::P521:
      return NID_secp521r1;
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new curve is not handled.
  return NID_X9_62_prime256v1;
}

// Must name the same curve as curve_nid() for each value: key objects are built by name, the bare
// groups by NID.
const char* curve_name(Curve c) {
  switch (c) {
    case Curve::P256:
      return "prime256v1";
    case Curve::P384:
      return "secp384r1";
    case Curve::P521:
      return "secp521r1";
  }
  return "prime256v1";
}

// The three groups, built once and shared read-only.
const EC_GROUP* group_of(Curve c) {
  // The entries must stay in the order of the Curve enum, whose value is the index. The groups are
  // never freed and live as long as the process, so callers must not wrap them in an Ossl pointer.
  static EC_GROUP* groups[3] = {EC_GROUP_new_by_curve_name(curve_nid(Curve::P256)),
                                EC_GROUP_new_by_curve_name(curve_nid(Curve::P384)),
                                EC_GROUP_new_by_curve_name(curve_nid(Curve::P521))};
  return groups[static_cast<int>(c)];
}

// A null priv makes a public key, otherwise a key pair. The scalar's length and range are the
// caller's job.
Result<PkeyPtr> from_params(Curve c, const BIGNUM* priv, ByteView point) {
  Ossl<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve_name(c), 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      (priv != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1)) {
    return make_error("EC key import failed");
  }
  // The builder holds only pointers to the name, the point and the scalar until this call copies
  // them, so all three must stay alive up to here.
  Ossl<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return make_error("EC key import failed");
  }
  return PkeyPtr(pkey);
}

}  // namespace

std::size_t curve_scalar_size(Curve c) {
  switch (c) {
    case Curve::P256:
      return 32;
    case Curve::P384:
      return 48;
    case Curve::P521:
      // 521 bits need 66 bytes, as 65 bytes hold only 520.
      return 66;
  }
  return 32;
}

// The extra byte is the format tag in front of x and y. The sizes are 65 for P-256, 97 for P-384
// and 133 for P-521.
std::size_t curve_point_size(Curve c) { return 1 + 2 * curve_scalar_size(c); }

bool ec_scalar_in_range(Curve c, ByteView scalar) {
  if (scalar.size() != curve_scalar_size(c)) return false;
  BnPtr d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  if (!d) return false;
  // Both ends are excluded: zero and the order itself would each give the point at infinity as
  // public key.
  return !BN_is_zero(d.get()) && BN_cmp(d.get(), EC_GROUP_get0_order(group_of(c))) < 0;
}

namespace {

// The scalar as a constant-time big number in secure memory.
Result<BnPtr> secure_bn(ByteView scalar) {
  BnPtr d(BN_secure_new());
  // Passing d makes OpenSSL fill the number from BN_secure_new; a null last argument would
  // allocate an ordinary one.
  if (!d || BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) == nullptr) {
    return make_error("EC key import failed");
  }
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  return d;
}

// The uncompressed public point d*G.
Result<Bytes> point_of(Curve c, const BIGNUM* d) {
  const EC_GROUP* g = group_of(c);
  Ossl<EC_POINT> p(EC_POINT_new(g));
  Ossl<BN_CTX> bn_ctx(BN_CTX_new());
  Bytes point(curve_point_size(c));
  // With no second point given, this computes d times the generator. The encoded length must equal
  // the full size, which rejects both an error (0 bytes) and the point at infinity (1 byte).
  if (!p || !bn_ctx || EC_POINT_mul(g, p.get(), d, nullptr, nullptr, bn_ctx.get()) != 1 ||
      EC_POINT_point2oct(g, p.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(),
                         bn_ctx.get()) != point.size()) {
    return make_error("EC key import failed");
  }
  return point;
}

Result<BnPtr> scalar_bn(Curve c, ByteView scalar) {
  if (scalar.size() != curve_scalar_size(c) || !ec_scalar_in_range(c, scalar)) {
    return make_error("Invalid EC private key");
  }
  return secure_bn(scalar);
}

Result<Ossl<EC_POINT>> decode_point(Curve c, ByteView point, BN_CTX* bn_ctx) {
  // The length is tested first so that point[0] exists even for empty input. The tag test is still
  // needed, because the hybrid encodings 0x06 and 0x07 have the same length as the uncompressed
  // one.
  if (point.size() != curve_point_size(c) || point[0] != 0x04) return make_error("Invalid EC public key");
  const EC_GROUP* g = group_of(c);
  Ossl<EC_POINT> p(EC_POINT_new(g));
  // Multiplying a private scalar by a point off the curve would work in another, possibly tiny,
  // group and could reveal part of the scalar. These curves have prime order, so a point on the
  // curve other than infinity needs no further subgroup test.
  if (!p || EC_POINT_oct2point(g, p.get(), point.data(), point.size(), bn_ctx) != 1 ||
      EC_POINT_is_at_infinity(g, p.get()) || EC_POINT_is_on_curve(g, p.get(), bn_ctx) != 1) {
    return make_error("Invalid EC public key");
  }
  return p;
}

}  // namespace

Result<PkeyPtr> ec_private_key(Curve c, ByteView scalar, Bytes* public_point) {
  if (scalar.size() != curve_scalar_size(c)) return make_error("Invalid EC private key length");
  if (!ec_scalar_in_range(c, scalar)) return make_error("Invalid EC private key");
  MLS_TRY_ASSIGN(BnPtr d, secure_bn(scalar));
  MLS_TRY_ASSIGN(Bytes point, point_of(c, d.get()));
  MLS_TRY_ASSIGN(PkeyPtr key, from_params(c, d.get(), point));
  // Moved out only after from_params has read the point, and so written only on success. A null
  // pointer means the caller doesn't want it.
  if (public_point != nullptr) *public_point = std::move(point);
  return key;
}

// Saves the point multiplication that ec_private_key does. Before the import, the point is tested
// here only for length and tag.
Result<PkeyPtr> ec_key_pair(Curve c, ByteView scalar, ByteView point) {
  if (scalar.size() != curve_scalar_size(c) || !ec_scalar_in_range(c, scalar)) {
    return make_error("Invalid EC private key");
  }
  if (point.size() != curve_point_size(c) || point[0] != 0x04) return make_error("Invalid EC public key");
  MLS_TRY_ASSIGN(BnPtr d, secure_bn(scalar));
  return from_params(c, d.get(), point);
}

Status ec_check_point(Curve c, ByteView point) {
  Ossl<BN_CTX> bn_ctx(BN_CTX_new());
  if (!bn_ctx) return make_error("Invalid EC public key");
  MLS_TRY_ASSIGN(Ossl<EC_POINT> p, decode_point(c, point, bn_ctx.get()));
  (void)p;
  return ok_status();
}

Result<PkeyPtr> ec_public_key(Curve c, ByteView point) {
  MLS_TRY_STATUS(ec_check_point(c, point));
  return from_params(c, nullptr, point);
}

Result<SecureBytes> ec_dh(Curve c, ByteView scalar, ByteView point) {
  // The temporaries of the multiplication depend on the private scalar, so they come from a secure
  // context.
  Ossl<BN_CTX> bn_ctx(BN_CTX_secure_new());
  if (!bn_ctx) return make_error("Diffie-Hellman failed");
  MLS_TRY_ASSIGN(BnPtr d, scalar_bn(c, scalar));
  MLS_TRY_ASSIGN(Ossl<EC_POINT> q, decode_point(c, point, bn_ctx.get()));
  const EC_GROUP* g = group_of(c);
  Ossl<EC_POINT> r(EC_POINT_new(g));
  BnPtr x(BN_secure_new());
  SecureBytes out(curve_scalar_size(c));
  // The null third argument leaves out the generator term, so r is just scalar times q.
  // BN_bn2binpad keeps leading zeros: an x that fits in 31 bytes on P-256 still fills 32, with a
  // zero in front. Dropping that zero would give a secret the peer doesn't have.
  if (!r || !x || EC_POINT_mul(g, r.get(), nullptr, q.get(), d.get(), bn_ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(g, r.get()) ||
      EC_POINT_get_affine_coordinates(g, r.get(), x.get(), nullptr, bn_ctx.get()) != 1 ||
      BN_bn2binpad(x.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) {
    return make_error("Diffie-Hellman failed");
  }
  return out;
}

Result<Bytes> ec_public_point(Curve c, ByteView scalar) {
  MLS_TRY_ASSIGN(BnPtr d, scalar_bn(c, scalar));
  return point_of(c, d.get());
}

// The size must be the key length of the given type. On a failure after the import, public_key may
// already have been resized, so use it only on success.
Result<PkeyPtr> raw_private_key(int type, std::size_t size, ByteView bytes, Bytes* public_key) {
  if (bytes.size() != size) return make_error("Invalid private key length");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(type, nullptr, bytes.data(), bytes.size()));
  if (!key) return make_error("Invalid private key");
  if (public_key != nullptr) {
    // Carries the buffer's capacity in and the number of bytes written out.
    std::size_t len = size;
    public_key->resize(size);
    if (EVP_PKEY_get_raw_public_key(key.get(), public_key->data(), &len) != 1 || len != size) {
      return make_error("Invalid private key");
    }
  }
  return key;
}

Result<PkeyPtr> raw_public_key(int type, std::size_t size, ByteView bytes) {
  if (bytes.size() != size) return make_error("Invalid public key length");
  PkeyPtr key(EVP_PKEY_new_raw_public_key(type, nullptr, bytes.data(), bytes.size()));
  if (!key) return make_error("Invalid public key");
  return key;
}

Result<PkeyPtr> raw_key_pair(const char* name, std::size_t size, ByteView priv, ByteView pub) {
  if (priv.size() != size) return make_error("Invalid private key length");
  if (pub.size() != size) return make_error("Invalid public key length");
  // These entries point straight into the caller's buffers, which must outlive EVP_PKEY_fromdata.
  // The const_cast only suits the OpenSSL signature; the import doesn't write through it.
  OSSL_PARAM params[3];
  params[0] =
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(priv.data()), size);
  params[1] =
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(pub.data()), size);
  // OpenSSL finds the end of the array by this entry, which is why there are three slots for two
  // values.
  params[2] = OSSL_PARAM_construct_end();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params) != 1) {
    return make_error("Invalid private key");
  }
  return PkeyPtr(pkey);
}

Result<SecureBytes> ecdh(EVP_PKEY* priv, EVP_PKEY* peer) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr));
  std::size_t len = 0;
  // The 0 turns off OpenSSL's own validation of the peer key, leaving the checks made on import
  // and the zero test below. The derive call with a null buffer asks only for the output size.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return make_error("Diffie-Hellman failed");
  }
  SecureBytes out(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) return make_error("Diffie-Hellman failed");
  out.resize(len);
  // A low-order X25519 or X448 peer key gives an all-zero result whatever the private key is. All
  // bytes are ORed together without an early exit, so the time doesn't show where the first
  // non-zero byte is.
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return make_error("Diffie-Hellman failed");
  return out;
}

}  // namespace mls::crypto::detail
