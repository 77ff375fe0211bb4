// Key packages: building (fresh init and encryption keys, signed leaf and
// package), validation (RFC 9420 section 10.1), references, and the stored
// "KeyPackage" record that keeps the private keys until a welcome uses them.
//
//   KeyPackageBuilder b;
//   b.lifetime(60).last_resort();
//   auto bundle = b.build(0x0001, signer, credential, storage, rng, now);
//
// Times are whole Unix seconds, passed in by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mls/crypto/cipher_suite.h"
#include "mls/crypto/random.h"
#include "mls/crypto/signature.h"
#include "mls/messages.h"
#include "mls/records.h"
#include "mls/result.h"
#include "mls/storage.h"

namespace mls {

// A credential with the public signature key placed beside it in a new leaf.
struct CredentialWithKey {
  Credential credential;
  Bytes signature_key;
};

// A new leaf's validity starts this long before the current time...
inline constexpr uint64_t kLifetimeMarginSeconds = 3600;
// ...and by default ends this long after it (84 days).
inline constexpr uint64_t kDefaultLifetimeSeconds = 7257600;

// From `now` - 3600 (0 at the earliest) to `now` + `seconds`. An end beyond
// the range of u64 is refused with "Lifetime out of range: ...".
Result<Lifetime> lifetime_from_now(uint64_t now, uint64_t seconds);

// The ciphersuites a new leaf announces by default, in this order.
const std::vector<CipherSuite>& default_cipher_suites();
// Capabilities in which every empty list takes its default: version 1, the
// default ciphersuites, no extension or proposal types, the basic credential.
Capabilities capabilities_with_defaults(Capabilities given);

// The text of a refused extension list.
inline constexpr std::string_view kDuplicateExtensionsText =
    "The provided extension list contains duplicate extensions.";
// Checks that no type occurs twice; the list keeps its order.
Result<ExtensionList> make_extension_set(ExtensionList list);

// RFC 9420 section 7.2: types every client supports without listing them.
bool is_default_extension(ExtensionType type);
// Every non-default extension type of `list` is listed in `capabilities`.
Status check_extensions_supported(const ExtensionList& list, const Capabilities& capabilities,
                                  std::string_view where);

// A built key package with its private keys and its reference.
struct KeyPackageBundle {
  KeyPackage key_package;
  SecureBytes init_private_key;
  SecureBytes encryption_private_key;
  Bytes reference;
};

class KeyPackageBuilder {
 public:
  // Validity in seconds from now (default kDefaultLifetimeSeconds).
  KeyPackageBuilder& lifetime(uint64_t seconds) {
    lifetime_ = seconds;
    return *this;
  }
  // Adds the last-resort extension: welcomes do not consume the package.
  KeyPackageBuilder& last_resort() {
    last_resort_ = true;
    return *this;
  }
  KeyPackageBuilder& leaf_capabilities(Capabilities capabilities) {
    capabilities_ = std::move(capabilities);
    return *this;
  }
  KeyPackageBuilder& leaf_extensions(ExtensionList extensions) {
    leaf_extensions_ = std::move(extensions);
    return *this;
  }
  KeyPackageBuilder& key_package_extensions(ExtensionList extensions) {
    key_package_extensions_ = std::move(extensions);
    return *this;
  }

  // Generates the keys from `rng`, signs the leaf and the package with
  // `signer` and writes the "KeyPackage" record through `storage`.
  Result<KeyPackageBundle> build(CipherSuite suite, const crypto::SignaturePrivateKey& signer,
                                 const CredentialWithKey& credential, Storage& storage, crypto::Rng& rng,
                                 uint64_t now) const;

 private:
  std::optional<uint64_t> lifetime_;
  bool last_resort_ = false;
  std::optional<Capabilities> capabilities_;
  ExtensionList leaf_extensions_;
  ExtensionList key_package_extensions_;
};

// The RFC 9420 reference of an encoded key package.
Result<Bytes> key_package_ref(const KeyPackage& key_package);
bool is_last_resort(const KeyPackage& key_package);

// The key package checks of RFC 9420 section 10.1: protocol version 1, a
// known ciphersuite (and `expected_suite` when given), both signatures, a
// leaf of source key_package whose lifetime covers `now` (untested when
// `now` is absent), the leaf's extensions listed in its capabilities (and,
// of the key package's own extensions, the known non-default type
// last_resort; unknown types there are ignored), no type twice in either
// list, and an init key different from the leaf's encryption key.
Status validate_key_package(const KeyPackage& key_package, std::optional<uint64_t> now,
                            std::optional<CipherSuite> expected_suite = std::nullopt);

// The lifetime test of a leaf at `now`: the two refusal texts are
// "Lifetime is in the past: not_after={}, now={}." and
// "Lifetime is in the future: not_before={}, now={}.".
Status check_lifetime(const Lifetime& lifetime, uint64_t now);

// The stored record of a reference, or nothing.
Result<std::optional<KeyPackageRecord>> read_key_package(const Storage& storage, ByteSpan reference);
// Reads the record of a reference that a welcome is encrypted to and deletes
// it unless the package is a last-resort one. Nothing when no record exists.
Result<std::optional<KeyPackageRecord>> take_key_package(Storage& storage, ByteSpan reference);
Status delete_key_package(Storage& storage, ByteSpan reference);

}  // namespace mls
