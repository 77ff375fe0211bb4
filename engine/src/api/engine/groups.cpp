/*
 * Creates groups, proposes leaving them and deletes them. The creating and leaving operations
 * parse the signer before any rows are loaded, then work on a provider inside run_persisted and
 * return a Persist that pairs the answer with the group's identifier. Both creations differ in how
 * they fill the creation configuration and then meet in create_in. Deletion takes its own path,
 * holding the provider itself and handing it to purge_snapshot at the end.
 */
#include "engine/groups.h"

#include <algorithm>
#include <string>

#include "engine/credential.h"
#include "engine/kept_result.h"
#include "engine/keys.h"
#include "engine/lifetime.h"
#include "engine/mls_engine.h"
#include "mls/records.h"

namespace kestrel::engine {

namespace {

// The builder takes leaf node extensions only when every type is listed in
// the leaf capabilities, those that RFC 9420 lets a leaf leave unlisted
// (0x0001 to 0x0005) included.
mls::Status check_leaf_extensions_listed(const mls::ExtensionList& extensions,
                                         const mls::Capabilities& capabilities) {
  const std::vector<mls::ExtensionType>& listed = capabilities.extensions;
  for (const mls::Extension& e : extensions) {
    // Compares type codes alone, so the extension's data plays no part. With types 1 and 10 in the
    // leaf and only 10 listed, type 1 is refused. An empty extension list passes whatever the
    // capabilities hold.
    if (std::find(listed.begin(), listed.end(), e.extension_type) == listed.end()) {
      return mls::make_error("Failed to set leaf node extensions: the leaf node extension type " +
                             std::to_string(e.extension_type) + " is not listed in the leaf capabilities");
    }
  }
  return mls::ok_status();
}

// An identifier that already holds a group is checked against that group's
// rows, so they are loaded with the global ones.
Load creation_load(const std::optional<mls::Bytes>& group_id) {
  // The choice depends on whether an identifier was given, not on its length: a present but empty
  // one still loads as a group.
  return group_id ? Load::for_group(*group_id) : Load::global();
}

}  // namespace

// Keeps two failures apart: a load that went wrong carries its cause, while a load that worked but
// found nothing answers that no group exists. Callers get the group by value, moved out of the
// optional inside the result.
mls::Result<mls::Group> MlsEngine::load_group(const mls::Bytes& group_id, EngineProvider& provider) {
  auto loaded = mls::Group::load(provider.storage(), group_id);
  if (!loaded.ok()) return mls::make_error("Failed to load group: " + loaded.error());
  if (!loaded->has_value()) return mls::make_error("No group found in storage");
  return std::move(**loaded);
}

namespace {

// The shared body of both creations, from storing the signer on.
mls::Result<Persist<CreateGroupResult>> create_in(EngineProvider& provider, const Signer& signer,
                                                  const CredentialWithKey& pair,
                                                  const mls::CreateConfig& config,
                                                  const std::optional<mls::Bytes>& group_id) {
  auto key = signer.key();
  if (!key.ok()) return mls::make_error("Failed to create group: " + key.error());
  // The signer must match the public key going into the leaf, since other members verify this
  // member's signatures with that key. credential_with_key makes no such comparison, so it is done
  // here, before the group is created.
  MLS_TRY_STATUS(check_signer_pairing(*key, pair.signature_key, "Failed to create group: "));
  auto group =
      mls::Group::create(provider.storage(), provider.rng(), config, *key, pair, group_id, unix_now());
  if (!group.ok()) return mls::make_error("Failed to create group: " + group.error());
  // Read back from the group, because without a requested identifier the MLS implementation picks
  // one and this is where it becomes known.
  mls::Bytes id = group->group_id();
  // Rows of an earlier group under a given identifier were purged: the
  // kept result of its last message goes with them.
  if (group_id) forget_kept_result(provider.snapshot(), id);
  // The braces evaluate left to right, so the answer copies the identifier before the second
  // member moves it away.
  return Persist<CreateGroupResult>{CreateGroupResult{id}, std::move(id)};
}

}  // namespace

mls::Result<CreateGroupResult> MlsEngine::create_group(MlsGroupConfig config, mls::SecureBytes signer,
                                                       mls::Bytes identity, mls::Bytes signature_key,
                                                       std::optional<mls::Bytes> group_id,
                                                       std::optional<mls::Bytes> credential) {
  // Signer, credential and configuration are checked in this order before run_persisted is called,
  // so bad input returns its error without loading any rows. When several are bad, the signer's
  // error is the one reported.
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  MLS_TRY_ASSIGN(const CredentialWithKey pair, credential_with_key(identity, signature_key, credential));
  MLS_TRY_STATUS(check_group_config(config));
  return run_persisted<CreateGroupResult>(
      creation_load(group_id), [&](EngineProvider& provider) -> mls::Result<Persist<CreateGroupResult>> {
        const mls::CreateConfig create = config.to_create_config();
        // The key pair goes into the same snapshot the group is created on, so the two belong to
        // one operation.
        MLS_TRY_STATUS(store_signer(provider.snapshot(), parsed));
        return create_in(provider, parsed, pair, create, group_id);
      });
}

mls::Result<CreateGroupResult> MlsEngine::create_group_with_builder(
    MlsGroupConfig config, mls::SecureBytes signer, mls::Bytes identity, mls::Bytes signature_key,
    std::optional<mls::Bytes> group_id, std::optional<uint64_t> lifetime,
    std::optional<std::vector<MlsExtension>> group_context_extensions,
    std::optional<std::vector<MlsExtension>> leaf_node_extensions,
    std::optional<MlsCapabilities> capabilities, std::optional<mls::Bytes> credential) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  MLS_TRY_ASSIGN(const CredentialWithKey pair, credential_with_key(identity, signature_key, credential));
  MLS_TRY_STATUS(check_group_config(config));
  return run_persisted<CreateGroupResult>(
      creation_load(group_id), [&](EngineProvider& provider) -> mls::Result<Persist<CreateGroupResult>> {
        MLS_TRY_STATUS(store_signer(provider.snapshot(), parsed));
        // The builder starts from the default creation configuration; the
        // number of resumption secrets stays at its default.
        mls::CreateConfig create;
        create.cipher_suite = ciphersuite_code(config.ciphersuite);
        // Set aside before the next line replaces the whole join configuration, then put back.
        // Without this the value from to_join_config would take the place of the default.
        const uint64_t resumption_psks = create.join_config.number_of_resumption_psks;
        create.join_config = config.to_join_config();
        create.join_config.number_of_resumption_psks = resumption_psks;
        if (lifetime) create.lifetime = *lifetime;
        // An absent list leaves the default in place, while a present but empty one replaces it
        // with an empty list.
        if (group_context_extensions) {
          MLS_TRY_ASSIGN(create.group_context_extensions,
                         extension_list(*group_context_extensions, "group context "));
        }
        // Must come before the leaf extensions, which are checked against these capabilities. If
        // none were given, the check runs against the defaults of CreateConfig.
        if (capabilities) {
          MLS_TRY_ASSIGN(create.capabilities, build_capabilities(*capabilities));
        }
        if (leaf_node_extensions) {
          MLS_TRY_ASSIGN(create.leaf_extensions, extension_list(*leaf_node_extensions, "leaf node "));
          MLS_TRY_STATUS(check_leaf_extensions_listed(create.leaf_extensions, create.capabilities));
        }
        return create_in(provider, parsed, pair, create, group_id);
      });
}

// Leaving is only proposed here. The result is a Remove proposal for the member's own leaf, and
// under MLS a member cannot commit its own removal, so another member has to commit it before the
// membership ends. The caller must deliver the returned message to the group.
mls::Result<LeaveGroupResult> MlsEngine::leave_group(mls::Bytes group_id, mls::SecureBytes signer) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  return run_persisted<LeaveGroupResult>(
      Load::for_group(group_id), [&](EngineProvider& provider) -> mls::Result<Persist<LeaveGroupResult>> {
        MLS_TRY_ASSIGN(mls::Group group, load_group(group_id, provider));
        auto key = parsed.key();
        if (!key.ok()) return mls::make_error("Failed to leave group: " + key.error());
        // Making the proposal works on the loaded group and its storage, which is why the
        // operation runs through run_persisted and not as a read.
        auto message = group.propose_remove(*key, group.own_leaf_index(), provider.rng());
        if (!message.ok()) return mls::make_error("Failed to leave group: " + message.error());
        auto bytes = message->to_bytes();
        if (!bytes.ok()) return mls::make_error("Failed to serialize leave message: " + bytes.error());
        return Persist<LeaveGroupResult>{LeaveGroupResult{std::move(*bytes)}, group_id};
      });
}

// Follows the same steps as leave_group but sends a self-remove proposal, which names no leaf
// index because the sender is the one leaving. Its errors carry their own prefix, except for
// serialization, where both share one text.
mls::Result<LeaveGroupResult> MlsEngine::leave_group_via_self_remove(mls::Bytes group_id,
                                                                     mls::SecureBytes signer) {
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  return run_persisted<LeaveGroupResult>(
      Load::for_group(group_id), [&](EngineProvider& provider) -> mls::Result<Persist<LeaveGroupResult>> {
        MLS_TRY_ASSIGN(mls::Group group, load_group(group_id, provider));
        auto key = parsed.key();
        if (!key.ok()) return mls::make_error("Failed to leave group via self-remove: " + key.error());
        auto message = group.propose_self_remove(*key, provider.rng());
        if (!message.ok())
          return mls::make_error("Failed to leave group via self-remove: " + message.error());
        auto bytes = message->to_bytes();
        if (!bytes.ok()) return mls::make_error("Failed to serialize leave message: " + bytes.error());
        return Persist<LeaveGroupResult>{LeaveGroupResult{std::move(*bytes)}, group_id};
      });
}

mls::Status MlsEngine::delete_group(mls::Bytes group_id) {
  // The held provider lives across the load and the purge and is then moved into purge_snapshot,
  // so the whole deletion works on one snapshot.
  MLS_TRY_ASSIGN(HeldProvider held, load_for_group(group_id));
  auto loaded = mls::Group::load(held.provider.storage(), group_id);
  // Three cases: a group that loads has its rows purged through the MLS storage first; an absent
  // group ends with an error; a load that fails skips this block and goes straight to the purge of
  // the snapshot.
  if (loaded.ok()) {
    if (!loaded->has_value()) {
      // Rows that could not be read can look like a missing group, so a read failure recorded by
      // the snapshot is reported in preference to the not-found text.
      if (auto failure = held.provider.snapshot().source_failure())
        return mls::make_error(std::move(*failure));
      return mls::make_error("No group found in storage");
    }
    auto removed = mls::purge_group_rows(held.provider.storage(), group_id);
    if (!removed.ok()) return mls::make_error("Failed to delete group: " + removed.error());
  }
  // A group whose records cannot be read is still deleted: the purge removes
  // every row stored under its identifier.
  return purge_snapshot(group_id, std::move(held));
}

}  // namespace kestrel::engine
