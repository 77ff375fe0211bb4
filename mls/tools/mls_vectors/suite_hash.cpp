/*
 * Maps a ciphersuite code to a callable digest built on OpenSSL, with nullopt for codes outside
 * the switch.
 */
#include "suite_hash.h"

#include <openssl/evp.h>

namespace mls_vectors {

std::optional<mls::HashFunction> suite_hash(uint16_t cipher_suite) {
  const EVP_MD* md = nullptr;
  switch (cipher_suite) {
    case 0x0001:
    case 0x0002:
    case 0x0003:
      md = EVP_sha256();
      break;
    case 0x0004:
    case 0x0005:
    case 0x0006:
      md = EVP_sha512();
      break;
    case 0x0007:
      md = EVP_sha384();
      break;
    default:
      return std::nullopt;
  }
  // The pointer is captured by value and refers to OpenSSL's static digest description, so the
  // callable may outlive this call and has nothing to free.
  return mls::HashFunction([md](mls::ByteSpan data) {
    mls::Bytes out(EVP_MD_get_size(md));
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
  });
}

}  // namespace mls_vectors
