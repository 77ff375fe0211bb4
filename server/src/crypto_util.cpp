/*
 * Draws random values, hashes text and passwords, and builds a self-signed certificate for
 * localhost, all on top of OpenSSL. Identifiers, tokens, codes, password salts and the
 * certificate's serial take their bytes from random_bytes. hash_password returns the salt and
 * iteration count beside the hash, because verify_password needs the same two to derive it again.
 * The functions share no mutable state of their own, and the OpenSSL failures they check for are
 * thrown as std::runtime_error.
 */
#include "crypto_util.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace relay {

// Throws when the generator fails, so a caller never takes the zero-filled buffer for random data.
// Zero bytes give an empty vector without a call to OpenSSL.
std::vector<uint8_t> random_bytes(std::size_t n) {
  std::vector<uint8_t> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    throw std::runtime_error("random generator failed");
  return out;
}

std::string base64url(const std::vector<uint8_t>& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The length without padding, 4n/3 rounded up: 16 bytes give 22 characters, 32 give 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte becomes two characters and two become three, the unused low bits zero. No
  // '=' is added, so the text fits in a URL as it is.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

std::string random_id() { return base64url(random_bytes(16)); }

std::string random_token() { return base64url(random_bytes(32)); }

std::string random_code(int groups) {
  // 256 is a multiple of 32, so the remainder below picks each symbol equally often; an alphabet
  // of another size could favour some. I, O, 0 and 1 are left out.
  static const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // 32 symbols
  std::string out;
  // One byte per symbol, four symbols to a group: two groups take 8 bytes and give 9 characters
  // with the dash.
  auto bytes = random_bytes(static_cast<std::size_t>(groups) * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += '-';
    out += alphabet[bytes[i] % alphabet.size()];
  }
  return out;
}

std::vector<uint8_t> sha256(std::string_view text) {
  std::vector<uint8_t> out(32);
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw std::runtime_error("sha256 failed");
  return out;
}

namespace {

std::vector<uint8_t> pbkdf2(std::string_view password, const std::vector<uint8_t>& salt, int iterations) {
  std::vector<uint8_t> out(32);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(out.size()),
                        out.data()) != 1)
    throw std::runtime_error("password hash failed");
  return out;
}

// The free function is a template argument, so the smart pointers carry no function pointer and
// release their object on a throw too.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Copies the text out, since the memory belongs to the BIO and goes with it. The length is needed
// because the data is not null-terminated.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

PasswordHash hash_password(std::string_view password) {
  PasswordHash h;
  h.salt = random_bytes(16);
  h.iterations = kPasswordIterations;
  h.hash = pbkdf2(password, h.salt, h.iterations);
  return h;
}

bool verify_password(std::string_view password, const PasswordHash& stored) {
  // The count comes from the stored record, so hashes made before a change of kPasswordIterations
  // still verify.
  if (stored.iterations <= 0 || stored.salt.empty()) return false;
  auto computed = pbkdf2(password, stored.salt, stored.iterations);
  // Lengths are compared first because CRYPTO_memcmp reads that many bytes from both; its time
  // does not depend on where they differ.
  return computed.size() == stored.hash.size() &&
         CRYPTO_memcmp(computed.data(), stored.hash.data(), computed.size()) == 0;
}

SelfSignedCert make_self_signed_cert() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("key generation failed");
  X509Ptr cert(X509_new());
  if (!cert) throw std::runtime_error("certificate allocation failed");
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  auto serial = random_bytes(16);
  // With the top bit clear, the serial's DER form needs no leading zero byte to stay positive:
  // 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starts an hour back, so a client whose clock runs a little behind accepts it; it ends 365 days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  // Issuer equals subject, as self-signing needs, so the name must be filled in first.
  X509_set_issuer_name(cert.get(), name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_ext_key_usage, "serverAuth"},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("certificate extension failed");
    // The certificate takes a copy, so this one is freed here.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above. It
  // returns the signature's size, hence the test against 0.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    throw std::runtime_error("certificate signing failed");

  SelfSignedCert out;
  BioPtr cbio(BIO_new(BIO_s_mem()));
  if (!cbio || PEM_write_bio_X509(cbio.get(), cert.get()) != 1)
    throw std::runtime_error("certificate encoding failed");
  out.cert_pem = bio_text(cbio.get());
  BioPtr kbio(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase leave the key's PEM unencrypted, so key_pem is the secret
  // itself.
  if (!kbio || PEM_write_bio_PrivateKey(kbio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("key encoding failed");
  out.key_pem = bio_text(kbio.get());
  return out;
}

}  // namespace relay
