/*
 * Answers questions about a stored group and turns the answers into the engine's own types or into
 * MLS encodings. Every query goes through `read_group`, which loads the group afresh and hands it
 * to a small lambda, so no group object is kept between calls. The one operation that writes,
 * `set_configuration`, uses `run_persisted` instead. The helpers at the top do the encoding and
 * give its failures their texts. Some byte results carry an MLS length prefix and others are raw,
 * which callers have to keep apart.
 */
#include "engine/queries.h"

#include "engine/credential.h"
#include "engine/keys.h"
#include "engine/mls_engine.h"
#include "mls/codec.h"
#include "mls/group.h"

namespace kestrel::engine {

namespace {

// The bytes a writer holds, or "{what}{cause}" for a vector that is too long.
mls::Result<mls::Bytes> written(mls::Writer& w, std::string_view what) {
  // The writer remembers a failure instead of reporting it at the write, so it has to be asked
  // before its bytes are taken.
  if (!w.ok()) return mls::make_error(std::string(what) + w.error());
  return w.take();
}

mls::Result<mls::Bytes> encoded_extensions(const mls::ExtensionList& list) {
  mls::Writer w;
  mls::encode_extensions(w, list);
  return written(w, "Failed to serialize extensions: ");
}

// The credential is encoded, whereas the signature key is handed over raw, without a length
// prefix.
mls::Result<MlsMemberInfo> member_info(const mls::Member& m) {
  auto credential = m.credential.to_bytes();
  if (!credential.ok())
    return mls::make_error("Failed to serialize member credential: " + credential.error());
  return MlsMemberInfo{m.index, std::move(*credential), m.signature_key};
}

// The extension types the MLS implementation interprets itself.
bool interpreted(mls::ExtensionType type) {
  // Types not listed here, including ones this code has never heard of, fall to the default and
  // count as the application's. `group_own_leaf_node` relies on that to report them.
  switch (type) {
    case mls::extension_type::application_id:
    case mls::extension_type::ratchet_tree:
    case mls::extension_type::required_capabilities:
    case mls::extension_type::external_pub:
    case mls::extension_type::external_senders:
    case mls::extension_type::last_resort:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Runs `read` (mls::Group&) -> Result<T> on the stored group, writing nothing.
template <typename T, typename Read>
mls::Result<T> MlsEngine::read_group(const mls::Bytes& group_id, Read&& read) {
  // The template is defined in this source file, so code elsewhere can't instantiate it from the
  // declaration alone.
  return run_read_only<T>(Load::for_group(group_id), [&](EngineProvider& provider) -> mls::Result<T> {
    MLS_TRY_ASSIGN(mls::Group group, load_group(group_id, provider));
    // The provider is passed along because `export_group_info` needs its random generator; the
    // other readers ignore it. The group ends with this lambda, so `read` must return values that
    // own their data, never references into the group.
    return read(group, provider);
  });
}

// The id comes from the loaded state and isn't an echo of the argument, so a group that can't be
// loaded gives an error.
mls::Result<mls::Bytes> MlsEngine::group_id(mls::Bytes group_id) {
  return read_group<mls::Bytes>(
      group_id, [](mls::Group& g, EngineProvider&) -> mls::Result<mls::Bytes> { return g.group_id(); });
}

mls::Result<uint64_t> MlsEngine::group_epoch(mls::Bytes group_id) {
  return read_group<uint64_t>(
      group_id, [](mls::Group& g, EngineProvider&) -> mls::Result<uint64_t> { return g.epoch(); });
}

mls::Result<bool> MlsEngine::group_is_active(mls::Bytes group_id) {
  return read_group<bool>(group_id,
                          [](mls::Group& g, EngineProvider&) -> mls::Result<bool> { return g.is_active(); });
}

mls::Result<uint32_t> MlsEngine::group_own_index(mls::Bytes group_id) {
  return read_group<uint32_t>(
      group_id, [](mls::Group& g, EngineProvider&) -> mls::Result<uint32_t> { return g.own_leaf_index(); });
}

mls::Result<std::vector<MlsMemberInfo>> MlsEngine::group_members(mls::Bytes group_id) {
  return read_group<std::vector<MlsMemberInfo>>(
      group_id, [](mls::Group& g, EngineProvider&) -> mls::Result<std::vector<MlsMemberInfo>> {
        MLS_TRY_ASSIGN(const std::vector<mls::Member> members, g.members());
        std::vector<MlsMemberInfo> out;
        out.reserve(members.size());
        for (const mls::Member& m : members) {
          // One credential that can't be encoded fails the whole call; a partial member list is
          // never returned.
          MLS_TRY_ASSIGN(MlsMemberInfo info, member_info(m));
          out.push_back(std::move(info));
        }
        return out;
      });
}

mls::Result<std::optional<MlsMemberInfo>> MlsEngine::group_member_at(mls::Bytes group_id,
                                                                     uint32_t leaf_index) {
  return read_group<std::optional<MlsMemberInfo>>(
      group_id, [&](mls::Group& g, EngineProvider&) -> mls::Result<std::optional<MlsMemberInfo>> {
        MLS_TRY_ASSIGN(const std::optional<mls::Member> member, g.member_at(leaf_index));
        // A leaf without a member is a success with an empty value, distinct from a failed lookup,
        // which returns an error.
        if (!member) return std::optional<MlsMemberInfo>{};
        MLS_TRY_ASSIGN(MlsMemberInfo info, member_info(*member));
        return std::optional<MlsMemberInfo>(std::move(info));
      });
}

mls::Result<std::optional<uint32_t>> MlsEngine::group_member_leaf_index(mls::Bytes group_id,
                                                                        mls::Bytes credential) {
  return read_group<std::optional<uint32_t>>(
      group_id, [&](mls::Group& g, EngineProvider&) -> mls::Result<std::optional<uint32_t>> {
        // Decoded after the group is loaded, so that a missing group is
        // reported first.
        MLS_TRY_ASSIGN(const auto wanted, MlsCredential::deserialize(credential));
        // The caller's bytes are decoded and encoded again, so that both sides of the comparison
        // below come from an encoder and not from whatever form the caller sent.
        MLS_TRY_ASSIGN(const mls::Bytes canonical, wanted->serialize());
        MLS_TRY_ASSIGN(const std::vector<mls::Member> members, g.members());
        for (const mls::Member& m : members) {
          auto bytes = m.credential.to_bytes();
          // A member whose credential can't be encoded is passed over here, while `group_members`
          // fails on it. The first match wins: with equal credentials at leaves 1 and 4, the
          // answer is 1.
          if (bytes.ok() && *bytes == canonical) return std::optional<uint32_t>(m.index);
        }
        // No match is a success with an empty value, unlike `propose_remove_member_by_credential`,
        // which treats it as an error.
        return std::optional<uint32_t>{};
      });
}

mls::Result<mls::Bytes> MlsEngine::group_credential(mls::Bytes group_id) {
  return read_group<mls::Bytes>(group_id, [](mls::Group& g, EngineProvider&) -> mls::Result<mls::Bytes> {
    auto leaf = g.own_leaf_node();
    // Reading the leaf and encoding its credential have separate texts, so the error tells which
    // of the two failed.
    if (!leaf.ok()) return mls::make_error("Failed to get credential: " + leaf.error());
    auto bytes = leaf->credential.to_bytes();
    if (!bytes.ok()) return mls::make_error("Failed to serialize credential: " + bytes.error());
    return std::move(bytes).value();
  });
}

mls::Result<MlsLeafNodeInfo> MlsEngine::group_own_leaf_node(mls::Bytes group_id) {
  return read_group<
      MlsLeafNodeInfo>(group_id, [](mls::Group& g, EngineProvider&) -> mls::Result<MlsLeafNodeInfo> {
    MLS_TRY_ASSIGN(const mls::LeafNode leaf, g.own_leaf_node());
    MlsLeafNodeInfo out;
    auto credential = leaf.credential.to_bytes();
    if (!credential.ok()) return mls::make_error("Failed to serialize credential: " + credential.error());
    out.credential = std::move(*credential);
    const mls::Capabilities& c = leaf.capabilities;
    // The fields are filled by position, so this order must stay in step with the declaration of
    // MlsCapabilities. Several are lists, and a swap could compile unnoticed.
    out.capabilities = MlsCapabilities{c.versions, c.cipher_suites, c.extensions, c.proposals, c.credentials};
    for (const mls::Extension& e : leaf.extensions) {
      // Only extensions left to the application are reported. A leaf with an application_id and
      // one extension of an unlisted type yields just the latter. The capabilities above are not
      // filtered, so the two can disagree.
      if (!interpreted(e.extension_type))
        out.extensions.push_back(MlsExtension{e.extension_type, e.extension_data});
    }
    mls::Writer w;
    // The encryption key is returned as an MLS vector with its length in front: a 32-byte key
    // comes out as 33 bytes, starting with 0x20. The signature key below is returned raw.
    w.opaque(leaf.encryption_key);
    MLS_TRY_ASSIGN(out.encryption_key, written(w, "Failed to serialize encryption key: "));
    out.signature_key = leaf.signature_key;
    return out;
  });
}

mls::Result<mls::Bytes> MlsEngine::group_extensions(mls::Bytes group_id) {
  return read_group<mls::Bytes>(group_id, [](mls::Group& g, EngineProvider&) -> mls::Result<mls::Bytes> {
    // The result is the encoded list as one byte string, so the caller needs an MLS decoder;
    // unlike the own leaf's extensions, nothing is filtered out.
    return encoded_extensions(g.extensions());
  });
}

mls::Result<MlsCiphersuite> MlsEngine::group_ciphersuite(mls::Bytes group_id) {
  return read_group<MlsCiphersuite>(group_id,
                                    [](mls::Group& g, EngineProvider&) -> mls::Result<MlsCiphersuite> {
                                      // The conversion can fail, so a suite code the engine has no
                                      // value for becomes an error and not a made-up suite.
                                      return ciphersuite_from_code(g.cipher_suite());
                                    });
}

mls::Result<MlsGroupContextInfo> MlsEngine::export_group_context(mls::Bytes group_id) {
  return read_group<MlsGroupContextInfo>(
      group_id, [](mls::Group& g, EngineProvider&) -> mls::Result<MlsGroupContextInfo> {
        // `c` refers into the loaded group, so its fields are copied into `out` before the lambda
        // ends. Taking them from one context also keeps them to a single epoch; separate queries
        // could straddle a commit.
        const mls::GroupContext& c = g.context();
        MlsGroupContextInfo out;
        MLS_TRY_ASSIGN(out.ciphersuite, ciphersuite_from_code(c.cipher_suite));
        MLS_TRY_ASSIGN(out.extensions, encoded_extensions(c.extensions));
        out.group_id = c.group_id;
        out.epoch = c.epoch;
        out.tree_hash = c.tree_hash;
        out.confirmed_transcript_hash = c.confirmed_transcript_hash;
        return out;
      });
}

mls::Result<mls::Bytes> MlsEngine::group_confirmation_tag(mls::Bytes group_id) {
  return read_group<mls::Bytes>(group_id, [](mls::Group& g, EngineProvider&) -> mls::Result<mls::Bytes> {
    MLS_TRY_ASSIGN(const mls::Bytes tag, g.confirmation_tag());
    mls::Writer w;
    // The tag gets a length prefix, so a 32-byte tag is returned as 33 bytes.
    // `group_epoch_authenticator` returns its value without one.
    w.opaque(tag);
    return written(w, "Failed to serialize confirmation tag: ");
  });
}

mls::Result<mls::Bytes> MlsEngine::group_epoch_authenticator(mls::Bytes group_id) {
  return read_group<mls::Bytes>(group_id, [](mls::Group& g, EngineProvider&) -> mls::Result<mls::Bytes> {
    return g.epoch_authenticator();
  });
}

mls::Result<MlsGroupConfigurationInfo> MlsEngine::group_configuration(mls::Bytes group_id) {
  return read_group<MlsGroupConfigurationInfo>(
      group_id, [](mls::Group& g, EngineProvider&) -> mls::Result<MlsGroupConfigurationInfo> {
        const mls::MlsGroupJoinConfig& c = g.join_config();
        MlsGroupConfigurationInfo out;
        MLS_TRY_ASSIGN(out.ciphersuite, ciphersuite_from_code(g.cipher_suite()));
        // Plaintext is reported only if both directions are strictly plaintext. Any mix, such as
        // plaintext outgoing with another incoming policy, is reported as ciphertext, so that
        // answer doesn't prove both directions are encrypted.
        const bool plaintext =
            c.wire_format_policy.outgoing == mls::OutgoingWireFormatPolicy::AlwaysPlaintext &&
            c.wire_format_policy.incoming == mls::IncomingWireFormatPolicy::AlwaysPlaintext;
        out.wire_format_policy = plaintext ? MlsWireFormatPolicy::plaintext : MlsWireFormatPolicy::ciphertext;
        out.padding_size = static_cast<uint32_t>(c.padding_size);
        out.out_of_order_tolerance = c.sender_ratchet_configuration.out_of_order_tolerance;
        out.maximum_forward_distance = c.sender_ratchet_configuration.maximum_forward_distance;
        return out;
      });
}

mls::Status MlsEngine::set_configuration(mls::Bytes group_id, MlsGroupConfig config) {
  // The configuration is checked before the group is loaded, so an invalid one fails without
  // touching stored state.
  MLS_TRY_STATUS(check_group_config(config));
  auto done =
      run_persisted<Unit>(Load::for_group(group_id), [&](EngineProvider& p) -> mls::Result<Persist<Unit>> {
        MLS_TRY_ASSIGN(mls::Group group, load_group(group_id, p));
        auto set = group.set_join_config(config.to_join_config());
        if (!set.ok()) return mls::make_error("Failed to set configuration: " + set.error());
        // Returning the Persist with the group id marks the changed group for storing; the read
        // path used by the queries would lose the change.
        return Persist<Unit>{Unit{}, group_id};
      });
  if (!done.ok()) return std::move(done).take_error();
  return mls::ok_status();
}

mls::Result<mls::SecureBytes> MlsEngine::export_secret(mls::Bytes group_id, std::string label,
                                                       mls::Bytes context, uint32_t length) {
  return read_group<mls::SecureBytes>(
      group_id, [&](mls::Group& g, EngineProvider&) -> mls::Result<mls::SecureBytes> {
        // MLS derives exported secrets from the current epoch, so the same label, context and
        // length give a different secret after the next commit. Members who need a shared value
        // have to export it in the same epoch.
        auto secret = g.export_secret(label, context, length);
        if (!secret.ok()) return mls::make_error("Failed to export secret: " + secret.error());
        return std::move(secret).value();
      });
}

mls::Result<mls::Bytes> MlsEngine::export_ratchet_tree(mls::Bytes group_id) {
  return read_group<mls::Bytes>(group_id, [](mls::Group& g, EngineProvider&) -> mls::Result<mls::Bytes> {
    auto tree = g.export_ratchet_tree();
    // Exporting the tree and encoding it share one text, so only the cause after it tells them
    // apart.
    if (!tree.ok()) return mls::make_error("Failed to serialize ratchet tree: " + tree.error());
    auto bytes = tree->to_bytes();
    if (!bytes.ok()) return mls::make_error("Failed to serialize ratchet tree: " + bytes.error());
    return std::move(bytes).value();
  });
}

mls::Result<mls::Bytes> MlsEngine::export_group_info(mls::Bytes group_id, mls::SecureBytes signer) {
  // The signer is parsed before the group is loaded, but its key is built after, so malformed JSON
  // is reported ahead of a missing group and a refused key behind it.
  MLS_TRY_ASSIGN(const Signer parsed, signer_from_json(std::move(signer)));
  return read_group<mls::Bytes>(group_id, [&](mls::Group& g, EngineProvider& p) -> mls::Result<mls::Bytes> {
    auto key = parsed.key();
    if (!key.ok()) return mls::make_error("Failed to export group info: " + key.error());
    // The tree goes with it whatever the group's setting, so that a joiner
    // by external commit needs nothing else.
    auto info = g.export_group_info(*key, p.rng(), true);
    if (!info.ok()) return mls::make_error("Failed to export group info: " + info.error());
    // The group info is wrapped in an MLSMessage, so the result is a framed message and has to be
    // decoded as one, not as a bare GroupInfo.
    mls::MLSMessage message;
    message.body = std::move(*info);
    auto bytes = message.to_bytes();
    if (!bytes.ok()) return mls::make_error("Failed to serialize group info: " + bytes.error());
    return std::move(bytes).value();
  });
}

mls::Result<std::optional<mls::SecureBytes>> MlsEngine::get_past_resumption_psk(mls::Bytes group_id,
                                                                                uint64_t epoch) {
  return read_group<std::optional<mls::SecureBytes>>(
      group_id, [&](mls::Group& g, EngineProvider&) -> mls::Result<std::optional<mls::SecureBytes>> {
        // The optional expresses that there is no PSK to return for the epoch, so callers have to
        // tell an empty value from an error.
        return g.past_resumption_psk(epoch);
      });
}

}  // namespace kestrel::engine
