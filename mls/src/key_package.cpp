/*
 * Builds, checks and stores key packages. The builder settles lifetime, extensions and
 * capabilities first, then generates keys, signs the leaf and after it the package, and stores the
 * result with its private keys under the package's reference. Reading, taking and deleting use
 * that same reference. Validation applies to a finished package the lifetime and capability checks
 * defined here, next to its signatures and keys.
 */
#include "mls/key_package.h"

#include <algorithm>
#include <string>

#include "parallel.h"

namespace mls {

Result<Lifetime> lifetime_from_now(uint64_t now, uint64_t seconds) {
  // Compares against the room left above now, since the sum itself could wrap around to a small
  // number.
  if (seconds > UINT64_MAX - now) {
    return make_error("Lifetime out of range: " + std::to_string(seconds) + " seconds after " +
                      std::to_string(now) + " exceed the largest representable time");
  }
  Lifetime l;
  // Starting earlier than now lets a receiver whose clock is behind by up to the margin accept the
  // lifetime. Near zero the subtraction would wrap, hence the clamp.
  l.not_before = now >= kLifetimeMarginSeconds ? now - kLifetimeMarginSeconds : 0;
  l.not_after = now + seconds;
  return l;
}

const std::vector<CipherSuite>& default_cipher_suites() {
  static const std::vector<CipherSuite> kSuites = {0x0001, 0x0002, 0x0003, 0x004D, 0x0042, 0x0906, 0x004E,
                                                   0x004F, 0x0050, 0x0052, 0x0051, 0x0907, 0xF042};
  return kSuites;
}

// Fills only the lists left empty; a list with entries is kept exactly as given, without adding
// defaults to it. The extensions list is not filled, so a caller must name the non-default types
// it uses.
Capabilities capabilities_with_defaults(Capabilities c) {
  if (c.versions.empty()) c.versions = {kMls10};
  if (c.cipher_suites.empty()) c.cipher_suites = default_cipher_suites();
  if (c.credentials.empty()) c.credentials = {credential_type::basic};
  return c;
}

Result<ExtensionList> make_extension_set(ExtensionList list) {
  if (has_duplicate_extension(list)) return make_error(std::string(kDuplicateExtensionsText));
  return list;
}

// A range test, so it holds only while the default types have consecutive codes between these two.
// They count as supported without being listed.
bool is_default_extension(ExtensionType type) {
  return type >= extension_type::application_id && type <= extension_type::external_senders;
}

Status check_extensions_supported(const ExtensionList& list, const Capabilities& capabilities,
                                  std::string_view where) {
  for (const auto& e : list) {
    if (is_default_extension(e.extension_type)) continue;
    if (std::find(capabilities.extensions.begin(), capabilities.extensions.end(), e.extension_type) ==
        capabilities.extensions.end()) {
      return make_error("The " + std::string(where) + " extension type " + std::to_string(e.extension_type) +
                        " is not listed in the leaf capabilities");
    }
  }
  return ok_status();
}

Result<Bytes> key_package_ref(const KeyPackage& key_package) {
  MLS_TRY_ASSIGN(auto suite, crypto::CipherSuite::from_code(key_package.cipher_suite));
  MLS_TRY_ASSIGN(auto encoded, key_package.to_bytes());
  return suite.make_key_package_ref(encoded);
}

bool is_last_resort(const KeyPackage& key_package) {
  return find_extension(key_package.extensions, extension_type::last_resort) != nullptr;
}

// The start is included and the end is not: with not_before 100 and not_after 200, times 100 to
// 199 pass and 200 is already too late.
Status check_lifetime(const Lifetime& lifetime, uint64_t now) {
  if (now >= lifetime.not_after) {
    return make_error("Lifetime is in the past: not_after=" + std::to_string(lifetime.not_after) +
                      ", now=" + std::to_string(now) + ".");
  }
  if (now < lifetime.not_before) {
    return make_error("Lifetime is in the future: not_before=" + std::to_string(lifetime.not_before) +
                      ", now=" + std::to_string(now) + ".");
  }
  return ok_status();
}

// The signer must be the private half of credential.signature_key, or the signatures made here
// will not verify against the leaf. Storage is written last, so an error in an earlier step leaves
// no record behind.
Result<KeyPackageBundle> KeyPackageBuilder::build(CipherSuite code, const crypto::SignaturePrivateKey& signer,
                                                  const CredentialWithKey& credential, Storage& storage,
                                                  crypto::Rng& rng, uint64_t now) const {
  MLS_TRY_ASSIGN(auto suite, crypto::CipherSuite::from_code(code));
  MLS_TRY_ASSIGN(Lifetime lifetime, lifetime_from_now(now, lifetime_.value_or(kDefaultLifetimeSeconds)));
  MLS_TRY_ASSIGN(ExtensionList leaf_extensions, make_extension_set(leaf_extensions_));
  MLS_TRY_ASSIGN(ExtensionList package_extensions, make_extension_set(key_package_extensions_));

  Capabilities capabilities = capabilities_with_defaults(capabilities_.value_or(Capabilities{}));
  if (last_resort_) {
    // Added only if absent: the duplicate check has already run, and a second entry would make
    // validate_key_package refuse the package.
    if (!find_extension(package_extensions, extension_type::last_resort)) {
      package_extensions.push_back(LastResort{}.to_extension());
    }
    // Receivers check package extensions against the leaf's capabilities.
    if (std::find(capabilities.extensions.begin(), capabilities.extensions.end(),
                  extension_type::last_resort) == capabilities.extensions.end()) {
      capabilities.extensions.push_back(extension_type::last_resort);
    }
  }
  MLS_TRY_STATUS(check_extensions_supported(leaf_extensions, capabilities, "leaf node"));
  MLS_TRY_STATUS(check_extensions_supported(package_extensions, capabilities, "key package"));

  // Two separate pairs are needed, because validation refuses a package whose init key equals its
  // leaf's encryption key.
  MLS_TRY_ASSIGN(auto init_keys, suite.generate_key_pair(rng));
  MLS_TRY_ASSIGN(auto leaf_keys, suite.generate_key_pair(rng));

  KeyPackageBundle bundle;
  KeyPackage& kp = bundle.key_package;
  kp.version = kMls10;
  kp.cipher_suite = code;
  kp.init_key = init_keys.public_key;
  LeafNode& leaf = kp.leaf_node;
  leaf.encryption_key = leaf_keys.public_key;
  leaf.signature_key = credential.signature_key;
  leaf.credential = credential.credential;
  leaf.capabilities = std::move(capabilities);
  leaf.leaf_node_source = LeafNodeSource::key_package;
  leaf.lifetime = lifetime;
  leaf.extensions = std::move(leaf_extensions);
  // The leaf has to be complete by now, as later changes would invalidate its signature. The empty
  // group id and index 0 are placeholders: a leaf from a key package belongs to no group yet, and
  // validation passes the same values.
  MLS_TRY_ASSIGN(leaf.signature, suite.sign_with_label(signer, "LeafNodeTBS", leaf.tbs({}, 0), rng));
  kp.extensions = std::move(package_extensions);
  // The package signature covers the signed leaf and the extensions, so it must come after both.
  MLS_TRY_ASSIGN(kp.signature, suite.sign_with_label(signer, "KeyPackageTBS", kp.tbs(), rng));

  MLS_TRY_ASSIGN(auto encoded, kp.to_bytes());
  // The reference is computed over the whole encoding, signatures included, so it can only be made
  // once the package is final. key_package_ref repeats these steps and yields the same value.
  bundle.reference = suite.make_key_package_ref(encoded);
  bundle.init_private_key = std::move(init_keys.private_key);
  bundle.encryption_private_key = std::move(leaf_keys.private_key);

  KeyPackageRecord record{kp, bundle.init_private_key, bundle.encryption_private_key};
  MLS_TRY_STATUS(storage.write_group(label::key_package, bundle.reference, record.to_json()));
  return bundle;
}

// Without now the lifetime is not checked, and without expected_suite any supported suite will do.
Status validate_key_package(const KeyPackage& kp, std::optional<uint64_t> now,
                            std::optional<CipherSuite> expected_suite) {
  if (kp.version != kMls10) return make_error("Unsupported protocol version " + std::to_string(kp.version));
  MLS_TRY_ASSIGN(auto suite, crypto::CipherSuite::from_code(kp.cipher_suite));
  if (expected_suite && *expected_suite != kp.cipher_suite) {
    return make_error("The key package's ciphersuite " + std::to_string(kp.cipher_suite) +
                      " is not the group's ciphersuite " + std::to_string(*expected_suite));
  }
  const LeafNode& leaf = kp.leaf_node;
  if (leaf.leaf_node_source != LeafNodeSource::key_package) {
    return make_error("The key package's leaf node does not have the key_package source");
  }
  // Both signatures are checked, and reported in this order. Two checks are
  // too little work to pay for waking a second thread.
  Status signatures[2];
  // Each call writes only its own slot, so the two need no lock. The verifying key comes from the
  // leaf itself: success shows that its holder signed the package, while whether the credential
  // fits that key is not decided here.
  detail::parallel_for(2, detail::kMinPiecesPerThread, [&](std::size_t i) {
    signatures[i] =
        i == 0 ? suite.verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf.tbs({}, 0), leaf.signature)
               : suite.verify_with_label(leaf.signature_key, "KeyPackageTBS", kp.tbs(), kp.signature);
  });
  if (!signatures[0].ok()) return make_error("Invalid leaf node signature");
  if (!signatures[1].ok()) return make_error("Invalid key package signature");
  if (now) MLS_TRY_STATUS(check_lifetime(leaf.lifetime, *now));
  MLS_TRY_STATUS(check_extensions_supported(leaf.extensions, leaf.capabilities, "leaf node"));
  // Of the key package's own extensions only the types this implementation
  // knows are held to the leaf's capabilities: unknown ones (GREASE values
  // among them) are ignored, listed or not, as RFC 9420 section 10 wants.
  const std::vector<ExtensionType>& listed = leaf.capabilities.extensions;
  if (find_extension(kp.extensions, extension_type::last_resort) &&
      std::find(listed.begin(), listed.end(), extension_type::last_resort) == listed.end()) {
    return make_error("The key package extension type " + std::to_string(extension_type::last_resort) +
                      " is not listed in the leaf capabilities");
  }
  if (has_duplicate_extension(leaf.extensions) || has_duplicate_extension(kp.extensions)) {
    return make_error(std::string(kDuplicateExtensionsText));
  }
  if (kp.init_key == leaf.encryption_key) {
    return make_error("The init key and the encryption key of a key package must differ");
  }
  MLS_TRY_STATUS(suite.hpke().validate_public_key(kp.init_key));
  MLS_TRY_STATUS(suite.hpke().validate_public_key(leaf.encryption_key));
  return ok_status();
}

// An unknown reference gives an empty optional, not an error; errors are left for failed reads and
// records that do not parse.
Result<std::optional<KeyPackageRecord>> read_key_package(const Storage& storage, ByteSpan reference) {
  MLS_TRY_ASSIGN(auto stored, storage.read_group(label::key_package, reference));
  if (!stored) return std::optional<KeyPackageRecord>{};
  MLS_TRY_ASSIGN(auto record, KeyPackageRecord::from_json(*stored));
  return std::optional<KeyPackageRecord>(std::move(record));
}

Result<std::optional<KeyPackageRecord>> take_key_package(Storage& storage, ByteSpan reference) {
  MLS_TRY_ASSIGN(auto record, read_key_package(storage, reference));
  // The record is removed before it is handed out, so if removal fails the caller gets the error
  // and not the keys. A last-resort package stays stored and can be taken again.
  if (record && !is_last_resort(record->key_package)) {
    MLS_TRY_STATUS(storage.remove_group(label::key_package, reference));
  }
  return record;
}

// Unlike take_key_package, this removes last-resort packages as well.
Status delete_key_package(Storage& storage, ByteSpan reference) {
  return storage.remove_group(label::key_package, reference);
}

}  // namespace mls
