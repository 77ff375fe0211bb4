// OpenSSL ownership helpers (internal).
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace mls::crypto::detail {

// One stateless deleter for all OpenSSL types: the pointer type picks the overload. A type without
// one fails to compile when its Ossl pointer is destroyed.
struct OsslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  // Wipes the digits before freeing, as the number may be a private scalar.
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  // For arrays made by OSSL_PARAM_BLD_to_param only, not for one on the stack as in raw_key_pair.
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

template <typename T>
using Ossl = std::unique_ptr<T, OsslFree>;

using PkeyPtr = Ossl<EVP_PKEY>;
using PkeyCtxPtr = Ossl<EVP_PKEY_CTX>;
using MdCtxPtr = Ossl<EVP_MD_CTX>;
using CipherCtxPtr = Ossl<EVP_CIPHER_CTX>;
using BnPtr = Ossl<BIGNUM>;

}  // namespace mls::crypto::detail
