/*
 * Creates key packages, deletes stored ones and answers the validity period of one that was
 * received. Creation parses the signer and the credential first, then builds inside run_persisted
 * under Load::global(), because a key package belongs to no group yet. The builder gets the
 * provider's storage and random source, and the caller gets back only the encoded key package.
 * Deletion runs the same way, while key_package_lifetime is a free function that needs no engine.
 */
#include "engine/key_packages.h"

#include "engine/credential.h"
#include "engine/keys.h"
#include "engine/mls_engine.h"
#include "engine/types.h"
#include "mls/key_package.h"

namespace kestrel::engine {

mls::Result<KeyPackageResult> MlsEngine::create_key_package(MlsCiphersuite ciphersuite,
                                                            mls::SecureBytes signer, mls::Bytes identity,
                                                            mls::Bytes signature_key,
                                                            std::optional<mls::Bytes> credential) {
  return create_key_package_with_options(ciphersuite, std::move(signer), std::move(identity),
                                         std::move(signature_key), KeyPackageOptions{},
                                         std::move(credential));
}

mls::Result<KeyPackageResult> MlsEngine::create_key_package_with_options(
    MlsCiphersuite ciphersuite, mls::SecureBytes signer, mls::Bytes identity, mls::Bytes signature_key,
    KeyPackageOptions options, std::optional<mls::Bytes> credential) {
  const uint16_t code = ciphersuite_code(ciphersuite);
  // Both inputs are parsed before run_persisted is called, so a malformed signer or credential is
  // refused without a provider. The lambda below captures the parsed values by reference.
  MLS_TRY_ASSIGN(const Signer parsed_signer, signer_from_json(std::move(signer)));
  MLS_TRY_ASSIGN(CredentialWithKey pair, credential_with_key(identity, signature_key, credential));

  return run_persisted<KeyPackageResult>(
      Load::global(), [&](EngineProvider& provider) -> mls::Result<Persist<KeyPackageResult>> {
        mls::KeyPackageBuilder builder;
        // An option that is not set leaves the builder untouched, so the builder's own default
        // stands. A conversion that fails in the steps below returns its error before build is
        // reached.
        if (options.lifetime) builder.lifetime(*options.lifetime);
        if (options.last_resort) builder.last_resort();
        if (options.capabilities) {
          MLS_TRY_ASSIGN(mls::Capabilities capabilities, build_capabilities(*options.capabilities));
          builder.leaf_capabilities(std::move(capabilities));
        }
        if (options.leaf_node_extensions) {
          MLS_TRY_ASSIGN(auto set, extension_list(*options.leaf_node_extensions, "leaf node "));
          builder.leaf_extensions(std::move(set));
        }
        if (options.key_package_extensions) {
          MLS_TRY_ASSIGN(auto set, extension_list(*options.key_package_extensions, "key package "));
          builder.key_package_extensions(std::move(set));
        }

        auto key = parsed_signer.key();
        if (!key.ok()) return mls::make_error("Failed to create key package: " + key.error());
        // This has to come before build, which is handed the storage: a mismatched pair is refused
        // before build can write anything.
        MLS_TRY_STATUS(check_signer_pairing(*key, pair.signature_key, "Failed to create key package: "));
        auto bundle = builder.build(code, *key, pair, provider.storage(), provider.rng(), unix_now());
        if (!bundle.ok()) return mls::make_error("Failed to create key package: " + bundle.error());

        auto encoded = bundle->key_package.to_bytes();
        if (!encoded.ok()) return mls::make_error("Failed to serialize key package: " + encoded.error());
        // The second member is empty because no group is involved; the group operations put their
        // group id there.
        return Persist<KeyPackageResult>{KeyPackageResult{std::move(*encoded)}, std::nullopt};
      });
}

mls::Status MlsEngine::delete_key_package(mls::Bytes key_package_ref) {
  auto done =
      run_persisted<Unit>(Load::global(), [&](EngineProvider& provider) -> mls::Result<Persist<Unit>> {
        // The reference arrives as a length-prefixed byte string. finish refuses anything left
        // over, so a valid reference with one extra byte is an error and not a lookup of its valid
        // part.
        mls::Reader r(key_package_ref);
        mls::Bytes reference;
        if (!r.opaque(reference) || !r.finish()) {
          return mls::make_error("Failed to deserialize key package ref: " + r.error());
        }
        auto removed = kestrel::delete_key_package(provider.snapshot(), reference);
        if (!removed.ok()) return mls::make_error("Failed to delete key package: " + removed.error());
        return Persist<Unit>{Unit{}, std::nullopt};
      });
  if (!done.ok()) return std::move(done).take_error();
  return mls::ok_status();
}

mls::Result<KeyPackageLifetime> key_package_lifetime(const mls::Bytes& key_package) {
  auto decoded = mls::KeyPackage::from_bytes(key_package);
  if (!decoded.ok()) return mls::make_error("Failed to deserialize key package: " + decoded.error());
  // Validity is judged at unix_now(), so the answer for the same bytes can change with time.
  auto valid = mls::validate_key_package(*decoded, unix_now());
  if (!valid.ok()) return mls::make_error("Failed to validate key package: " + valid.error());
  const mls::Lifetime& lifetime = decoded->leaf_node.lifetime;
  return KeyPackageLifetime{lifetime.not_before, lifetime.not_after};
}

}  // namespace kestrel::engine
