/*
 * Converts the records of a group to and from JSON, and stores and loads signature key pairs and
 * pre-shared keys through a Storage. Writers emit members in a fixed order, while readers accept
 * them in any order: read_members turns each known name into its index in a names array, and the
 * caller's lambda reads the value for that index, so array and lambda must agree. Most readers run
 * inside parse, which also requires the text to end after the value. Structures with a TLS
 * encoding travel as base64 strings and are decoded by a second reader that must end exactly too.
 * Where a value is stored twice, the reader compares the copies and fails if they differ.
 */
#include "mls/records.h"

#include <array>
#include <string>

namespace mls {

namespace {

// Reads an object whose known members are `names`, in any order: `read(i)`
// reads the value of member i. Unknown members are skipped; a repeated or
// missing known member fails.
template <std::size_t N, typename F>
bool read_members(JsonReader& r, const std::array<std::string_view, N>& names, F&& read) {
  // Each name owns one bit of the 64-bit mask below; a 65th would need a shift past its width,
  // which is undefined.
  static_assert(N <= 64);
  if (!r.begin_object()) return false;
  std::string name;
  uint64_t seen = 0;
  while (r.next_member(name)) {
    std::size_t i = 0;
    while (i < N && names[i] != name) ++i;
    if (i == N) {
      // The value must be consumed even though it is ignored, or the reader would not stand at the
      // next member. Unknown names are not tracked, so they may repeat.
      if (!r.skip_value()) return false;
      continue;
    }
    // The member at index 2 owns bit 4: its first occurrence sets the bit, and a second one finds
    // it set and fails before overwriting the value.
    if (seen & (uint64_t(1) << i)) return r.fail("duplicate member \"" + name + "\"");
    seen |= uint64_t(1) << i;
    if (!read(i)) return false;
  }
  // The loop ends both at the closing brace and on a syntax error. Checking here keeps the syntax
  // error from being reported as a missing member.
  if (!r.ok()) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (!(seen & (uint64_t(1) << i))) return r.fail("missing member \"" + std::string(names[i]) + "\"");
  }
  return true;
}

// Runs `body` on a reader over `json` and requires the whole text to be used.
template <typename T, typename F>
Result<T> parse(ByteSpan json, F&& body) {
  JsonReader r(json);
  T out{};
  const bool ok = body(r, out);
  // The end of the text is checked only after the body succeeds, so a failed body reports its own
  // error. A partly filled result is dropped on either failure.
  if (!ok || !r.finish()) return serialization_error(r.error());
  return out;
}

// A TLS structure held in a JSON byte string (written in base64).
template <typename T>
bool tls_value(JsonReader& r, T& out, std::string_view what) {
  Bytes b;
  if (!r.bytes_or_base64(b)) return false;
  Reader tr(b);
  // Decoding alone would accept extra bytes after the structure; finish turns them into an error.
  // Both kinds of failure are passed on to the JSON reader, so the caller sees one error source.
  if (!out.decode(tr) || !tr.finish()) {
    return r.fail("invalid " + std::string(what) + ": " + tr.error());
  }
  return true;
}

// Write side of tls_value. The structure is encoded in full into its own Writer first, and the
// finished bytes then become one base64 string.
template <typename T>
void write_tls(JsonWriter& w, const T& value) {
  Writer tw;
  value.encode(tw);
  w.base64(tw.bytes());
}

// A single-member object {"name": value}.
template <typename F>
bool single_member(JsonReader& r, std::string_view expected, F&& read) {
  std::string name;
  if (!r.begin_object()) return false;
  // An empty object leaves the reader ok, so the missing member is reported; after a syntax error
  // the call to fail is skipped and the earlier error stays.
  if (!r.next_member(name)) return r.ok() && r.fail("expected member \"" + std::string(expected) + "\"");
  if (name != expected) return r.fail("expected member \"" + std::string(expected) + "\"");
  if (!read()) return false;
  // Unlike read_members, which skips names it does not know, this form refuses a second member
  // whatever its name.
  if (r.next_member(name)) return r.fail("unexpected member \"" + name + "\"");
  // No further member can also mean a syntax error, so the reader's state decides.
  return r.ok();
}

// Works for any byte container the reader's vec accepts, so public and private keys can share it.
// The shape must match write_key_form.
template <typename Container>
bool key_form(JsonReader& r, Container& out) {
  return single_member(r, "key", [&] { return r.vec(out); });
}

void write_key_form(JsonWriter& w, ByteSpan key) {
  w.begin_object();
  w.key("key");
  w.vec(key);
  w.end_object();
}

// On success the index is the position of the string in the list, and on failure it is left
// untouched. Callers that cast the position to an enum depend on the list following the
// enumerators' values.
bool read_enum(JsonReader& r, std::initializer_list<std::string_view> names, std::size_t& index) {
  std::string s;
  if (!r.string(s)) return false;
  std::size_t i = 0;
  for (std::string_view n : names) {
    if (n == s) {
      index = i;
      return true;
    }
    ++i;
  }
  return r.fail("unknown variant \"" + s + "\"");
}

}  // namespace

// ---- MlsGroupJoinConfig ------------------------------------------------------------------

SecureBytes MlsGroupJoinConfig::to_json() const {
  JsonWriter w;
  w.begin_object();
  w.key("wire_format_policy");
  w.begin_object();
  w.key("outgoing");
  w.string(policy_name(wire_format_policy.outgoing));
  w.key("incoming");
  w.string(policy_name(wire_format_policy.incoming));
  w.end_object();
  w.key("padding_size");
  w.uint(padding_size);
  w.key("past_epoch_deletion_policy");
  // Written as a plain number, which is one of the three forms read_deletion_policy accepts.
  w.uint(past_epoch_deletion_policy.limit());
  w.key("number_of_resumption_psks");
  w.uint(number_of_resumption_psks);
  w.key("use_ratchet_tree_extension");
  w.boolean(use_ratchet_tree_extension);
  w.key("sender_ratchet_configuration");
  w.begin_object();
  w.key("out_of_order_tolerance");
  w.uint(sender_ratchet_configuration.out_of_order_tolerance);
  w.key("maximum_forward_distance");
  w.uint(sender_ratchet_configuration.maximum_forward_distance);
  w.end_object();
  w.end_object();
  return w.take();
}

namespace {

// A number (UINT64_MAX meaning keep-all), {"MaxEpochs":N} or "KeepAll".
bool read_deletion_policy(JsonReader& r, PastEpochDeletionPolicy& p) {
  // The first character picks the form without consuming it: a quote means a name, a brace means
  // the tagged object, and everything else is tried as a number.
  const char c = r.peek();
  if (c == '"') {
    // The list has a single name, so success alone settles the choice and the index is not looked
    // at.
    std::size_t i = 0;
    if (!read_enum(r, {"KeepAll"}, i)) return false;
    p = PastEpochDeletionPolicy::KeepAll();
    return true;
  }
  uint64_t n = 0;
  if (c == '{') {
    if (!single_member(r, "MaxEpochs", [&] { return r.uint64(n); })) return false;
  } else if (!r.uint64(n)) {
    return false;
  }
  // The tagged form passes through here as well, so MaxEpochs with UINT64_MAX also becomes
  // keep-all, while 5 stays a limit of five epochs in both number forms.
  p = n == UINT64_MAX ? PastEpochDeletionPolicy::KeepAll() : PastEpochDeletionPolicy::MaxEpochs(n);
  return true;
}

}  // namespace

Result<MlsGroupJoinConfig> MlsGroupJoinConfig::from_json(ByteSpan json) {
  return parse<MlsGroupJoinConfig>(json, [](JsonReader& r, MlsGroupJoinConfig& c) {
    // The position of each name is the case number below: padding_size is 1, for example. Moving a
    // name without its case would read a value into the wrong field.
    static constexpr std::array<std::string_view, 6> kNames = {
        "wire_format_policy",         "padding_size",
        "past_epoch_deletion_policy", "number_of_resumption_psks",
        "use_ratchet_tree_extension", "sender_ratchet_configuration"};
    return read_members(r, kNames, [&](std::size_t i) {
      switch (i) {
        case 0: {
          static constexpr std::array<std::string_view, 2> kPolicy = {"outgoing", "incoming"};
          // The nested object follows the same rules as the outer one: both directions must be
          // present, once each, in either order.
          return read_members(r, kPolicy, [&](std::size_t j) {
            std::size_t v = 0;
            if (j == 0) {
              if (!read_enum(r, {"AlwaysCiphertext", "AlwaysPlaintext"}, v)) return false;
              // The position becomes the enum value, so "AlwaysPlaintext" is stored as value 1.
              // Reordering the strings would change the meaning of saved configurations.
              c.wire_format_policy.outgoing = static_cast<OutgoingWireFormatPolicy>(v);
            } else {
              // Mixed is valid for incoming messages only; the outgoing list above refuses it as
              // an unknown variant.
              if (!read_enum(r, {"AlwaysCiphertext", "AlwaysPlaintext", "Mixed"}, v)) return false;
              c.wire_format_policy.incoming = static_cast<IncomingWireFormatPolicy>(v);
            }
            return true;
          });
        }
        case 1:
          return r.uint64(c.padding_size);
        case 2:
          return read_deletion_policy(r, c.past_epoch_deletion_policy);
        case 3:
          return r.uint64(c.number_of_resumption_psks);
        case 4:
          return r.boolean(c.use_ratchet_tree_extension);
        // Index 5, the only one left, since read_members passes nothing beyond the last name.
        default: {
          static constexpr std::array<std::string_view, 2> kRatchet = {"out_of_order_tolerance",
                                                                       "maximum_forward_distance"};
          return read_members(r, kRatchet, [&](std::size_t j) {
            // Both fields have the same type, so the conditional yields a reference to the chosen
            // field and the reader writes straight into it.
            return r.uint32(j == 0 ? c.sender_ratchet_configuration.out_of_order_tolerance
                                   : c.sender_ratchet_configuration.maximum_forward_distance);
          });
        }
      }
    });
  });
}

// ---- Tree -----------------------------------------------------------------------------------

SecureBytes TreeRecord::to_json() const {
  // Estimates the output size up front. The first term is the exact base64 length, so 10 tree
  // bytes give 12 / 3 * 4 = 16 characters; the hash is allowed four characters per byte, and 48
  // covers names and punctuation.
  JsonWriter w((tree.size() + 2) / 3 * 4 + tree_hash.size() * 4 + 48);
  w.begin_object();
  w.key("tree");
  w.base64(tree);
  w.key("tree_hash");
  w.bytes(tree_hash);
  w.end_object();
  return w.take();
}

Result<TreeRecord> TreeRecord::from_json(ByteSpan json) {
  return parse<TreeRecord>(json, [](JsonReader& r, TreeRecord& t) {
    static constexpr std::array<std::string_view, 2> kNames = {"tree", "tree_hash"};
    // A byte takes at least 4/3 characters in either form: one allocation suffices.
    t.tree.reserve(r.remaining() * 3 / 4);
    // The tree may come as base64 or as a plain byte string, while the hash is read in the plain
    // form alone, matching what to_json writes.
    return read_members(
        r, kNames, [&](std::size_t i) { return i == 0 ? r.bytes_or_base64(t.tree) : r.bytes(t.tree_hash); });
  });
}

// ---- GroupState -------------------------------------------------------------------------------

SecureBytes GroupStateRecord::to_json() const {
  JsonWriter w;
  switch (kind) {
    case Kind::Operational:
      w.string("Operational");
      break;
    case Kind::Inactive:
      w.string("Inactive");
      break;
    case Kind::PendingCommit:
      // This state carries data, so it becomes two nested single-member objects: the outer name is
      // the state, the inner one the kind of commit, and the value is the staged commit in base64.
      w.begin_object();
      w.key("PendingCommit");
      w.begin_object();
      w.key(pending.kind == PendingCommitKind::Member ? "Member" : "External");
      w.base64(pending.staged_commit);
      w.end_object();
      w.end_object();
      break;
  }
  return w.take();
}

Result<GroupStateRecord> GroupStateRecord::from_json(ByteSpan json) {
  return parse<GroupStateRecord>(json, [](JsonReader& r, GroupStateRecord& s) {
    // A string can only be one of the states without data; everything else must be the
    // PendingCommit object.
    if (r.peek() == '"') {
      std::size_t i = 0;
      if (!read_enum(r, {"Operational", "Inactive"}, i)) return false;
      s.kind = i == 0 ? Kind::Operational : Kind::Inactive;
      return true;
    }
    s.kind = Kind::PendingCommit;
    return single_member(r, "PendingCommit", [&] {
      std::string name;
      // Two inner names are possible here, which single_member cannot express, so its steps are
      // repeated by hand: open the object, take one name, read the value, and refuse a second
      // member.
      if (!r.begin_object()) return false;
      // As in single_member, an earlier syntax error takes precedence over the complaint about an
      // empty object.
      if (!r.next_member(name)) return r.ok() && r.fail("expected the pending commit's kind");
      if (name == "Member") {
        s.pending.kind = PendingCommitKind::Member;
      } else if (name == "External") {
        s.pending.kind = PendingCommitKind::External;
      } else {
        return r.fail("unknown variant \"" + name + "\"");
      }
      if (!r.bytes_or_base64(s.pending.staged_commit)) return false;
      if (r.next_member(name)) return r.fail("unexpected member \"" + name + "\"");
      return r.ok();
    });
  });
}

// ---- GroupContext -------------------------------------------------------------------------------

SecureBytes group_context_to_json(const GroupContext& c) {
  JsonWriter w;
  w.begin_object();
  w.key("protocol_version");
  w.uint(c.version);
  w.key("ciphersuite");
  w.uint(c.cipher_suite);
  w.key("group_id");
  w.bytes(c.group_id);
  w.key("epoch");
  w.uint(c.epoch);
  w.key("tree_hash");
  w.bytes(c.tree_hash);
  w.key("confirmed_transcript_hash");
  w.bytes(c.confirmed_transcript_hash);
  w.key("extensions");
  // The extensions are the one field kept in TLS form; the others are written as JSON numbers or
  // byte strings.
  Writer tw;
  encode_extensions(tw, c.extensions);
  w.base64(tw.bytes());
  w.end_object();
  return w.take();
}

Result<GroupContext> group_context_from_json(ByteSpan json) {
  return parse<GroupContext>(json, [](JsonReader& r, GroupContext& c) {
    static constexpr std::array<std::string_view, 7> kNames = {
        "protocol_version",          "ciphersuite", "group_id", "epoch", "tree_hash",
        "confirmed_transcript_hash", "extensions"};
    return read_members(r, kNames, [&](std::size_t i) {
      switch (i) {
        case 0:
          return r.uint16(c.version);
        case 1:
          return r.uint16(c.cipher_suite);
        case 2:
          return r.bytes(c.group_id);
        case 3:
          return r.uint64(c.epoch);
        case 4:
          return r.bytes(c.tree_hash);
        case 5:
          return r.bytes(c.confirmed_transcript_hash);
        default: {
          Bytes b;
          if (!r.bytes_or_base64(b)) return false;
          Reader tr(b);
          // The list is decoded by a free function rather than a decode method, so tls_value does
          // not fit and its two checks, decoding and reaching the end, are made here.
          if (!decode_extensions(tr, c.extensions) || !tr.finish()) {
            return r.fail("invalid extensions: " + tr.error());
          }
          return true;
        }
      }
    });
  });
}

// ---- Small records --------------------------------------------------------------------------------

SecureBytes leaf_index_to_json(uint32_t index) {
  JsonWriter w;
  // The whole document is a bare number with no object around it, and parse on the reading side
  // still insists that nothing follows it.
  w.uint(index);
  return w.take();
}

Result<uint32_t> leaf_index_from_json(ByteSpan json) {
  return parse<uint32_t>(json, [](JsonReader& r, uint32_t& v) { return r.uint32(v); });
}

SecureBytes leaf_node_item_to_json(const LeafNode& leaf) {
  JsonWriter w;
  write_tls(w, leaf);
  return w.take();
}

Result<LeafNode> leaf_node_item_from_json(ByteSpan json) {
  // The name passed here only shows up in the error text, as in "invalid leaf node: ...".
  return parse<LeafNode>(json, [](JsonReader& r, LeafNode& l) { return tls_value(r, l, "leaf node"); });
}

SecureBytes confirmation_tag_to_json(ByteSpan tag) {
  JsonWriter w;
  w.begin_object();
  w.key("mac_value");
  // Uses the vec form, not the bytes form used for hashes elsewhere in these records. The reader
  // has to use the matching call.
  w.vec(tag);
  w.end_object();
  return w.take();
}

Result<Bytes> confirmation_tag_from_json(ByteSpan json) {
  return parse<Bytes>(json, [](JsonReader& r, Bytes& tag) {
    // Exactly one member is allowed, so an additional one fails here, where a record read through
    // read_members would skip it.
    return single_member(r, "mac_value", [&] { return r.vec(tag); });
  });
}

SecureBytes byte_string_to_json(ByteSpan bytes) {
  JsonWriter w;
  w.bytes(bytes);
  return w.take();
}

Result<Bytes> byte_string_from_json(ByteSpan json) {
  return parse<Bytes>(json, [](JsonReader& r, Bytes& b) { return r.bytes(b); });
}

// ---- QueuedProposal -------------------------------------------------------------------------------

SecureBytes QueuedProposalRecord::to_json() const {
  JsonWriter w;
  w.begin_object();
  w.key("proposal");
  // Proposal and sender are TLS structures and go through write_tls, while the reference is
  // already a byte string and is written as it is.
  write_tls(w, proposal);
  w.key("proposal_reference");
  w.bytes(proposal_reference);
  w.key("sender");
  write_tls(w, sender);
  w.key("proposal_or_ref_type");
  w.string(proposal_or_ref_type == ProposalOrRefType::Proposal ? "Proposal" : "Reference");
  w.end_object();
  return w.take();
}

Result<QueuedProposalRecord> QueuedProposalRecord::from_json(ByteSpan json) {
  return parse<QueuedProposalRecord>(json, [](JsonReader& r, QueuedProposalRecord& q) {
    static constexpr std::array<std::string_view, 4> kNames = {"proposal", "proposal_reference", "sender",
                                                               "proposal_or_ref_type"};
    return read_members(r, kNames, [&](std::size_t i) {
      switch (i) {
        case 0:
          return tls_value(r, q.proposal, "proposal");
        case 1:
          return r.bytes(q.proposal_reference);
        case 2:
          return tls_value(r, q.sender, "sender");
        default: {
          std::size_t v = 0;
          if (!read_enum(r, {"Proposal", "Reference"}, v)) return false;
          q.proposal_or_ref_type = static_cast<ProposalOrRefType>(v);
          return true;
        }
      }
    });
  });
}

// ---- MessageSecrets ---------------------------------------------------------------------------------

namespace {

// Encodes the epoch's secrets into a buffer that wipes itself. The Writer hands back ordinary
// Bytes, so the contents are copied first and the ordinary buffer is then wiped before it is
// freed.
SecureBytes tls_secret(const EpochMessageSecrets& e) {
  Writer w;
  e.encode(w);
  Bytes b = w.take();
  SecureBytes out(b.data(), b.size());
  secure_wipe(b.data(), b.size());
  return out;
}

void write_epoch_secrets(JsonWriter& w, const EpochMessageSecrets& e) {
  w.begin_object();
  w.key("added_at");
  // An absent time is written as null instead of being left out, because read_epoch_secrets treats
  // a missing added_at as an error.
  if (e.added_at) {
    w.uint(*e.added_at);
  } else {
    w.raw(std::string_view("null"));
  }
  w.key("secrets");
  w.base64(tls_secret(e));
  w.end_object();
}

// Fills `out` from the TLS form, using the suite and ratchet configuration supplied by the caller,
// since neither is part of this JSON object. The time beside the secrets must then agree with the
// one decoded from them.
bool read_epoch_secrets(JsonReader& r, const crypto::CipherSuite& suite, const SenderRatchetConfig& config,
                        std::optional<EpochMessageSecrets>& out) {
  static constexpr std::array<std::string_view, 2> kNames = {"added_at", "secrets"};
  // Kept apart from the value so that null and a time of 0 remain different.
  bool has_time = false;
  uint64_t time = 0;
  SecureBytes secrets;
  if (!read_members(r, kNames, [&](std::size_t i) {
        if (i == 1) return r.bytes_or_base64(secrets);
        // Only null can start with n, so one character is enough to tell it from a number.
        if (r.peek() == 'n') return r.null();
        has_time = true;
        return r.uint64(time);
      })) {
    return false;
  }
  Reader tr(secrets);
  if (!EpochMessageSecrets::decode(tr, suite, config, out) || !tr.finish()) {
    return r.fail("invalid message secrets: " + tr.error());
  }
  // Both sides must agree on whether there is a time, and the values are compared only if there is
  // one. Null beside secrets that carry a time fails, and so does 100 beside 101.
  const bool same_time = out->added_at.has_value() == has_time && (!has_time || *out->added_at == time);
  if (!same_time) return r.fail("inconsistent message secrets timestamp");
  return true;
}

}  // namespace

SecureBytes message_secrets_to_json(const EpochMessageSecrets& current, const PastEpochSecrets& past) {
  JsonWriter w(4096);
  w.begin_object();
  w.key("max_epochs");
  // No limit is written as UINT64_MAX; a limit of 5 is written as 5. Reading reverses this
  // mapping.
  w.uint(past.max_epochs() ? uint64_t{*past.max_epochs()} : UINT64_MAX);
  w.key("past_epoch_trees");
  w.begin_array();
  // Entries are written in the order held, and the reader accepts them only if their epochs
  // strictly rise.
  for (const PastEpoch& p : past.entries()) {
    w.begin_object();
    w.key("epoch");
    // Repeats the number held in the secrets, so that the reader can check that the entry and its
    // secrets belong together.
    w.uint(p.secrets.epoch);
    w.key("message_secrets");
    write_epoch_secrets(w, p.secrets);
    w.key("leaves");
    Writer tw;
    // The members form one TLS vector of leaf index, signature key and credential. The reader
    // takes the three fields in this same order, so a change here needs the same change there.
    tw.vector([&] {
      for (const PastEpochMember& m : p.members) {
        tw.u32(m.leaf_index);
        tw.opaque(m.signature_key);
        m.credential.encode(tw);
      }
    });
    w.base64(tw.bytes());
    w.end_object();
  }
  w.end_array();
  w.key("message_secrets");
  write_epoch_secrets(w, current);
  w.end_object();
  return w.take();
}

Result<MessageSecretsState> message_secrets_from_json(ByteSpan json, const crypto::CipherSuite& suite,
                                                      const SenderRatchetConfig& config) {
  // Members can arrive in any order, so the maximum may come after the entries it limits.
  // Everything is therefore read into locals, and the past epochs are checked against it and
  // assembled once the whole text has been accepted.
  JsonReader r(json);
  MessageSecretsState state;
  uint64_t max = 0;
  std::vector<PastEpoch> entries;
  static constexpr std::array<std::string_view, 3> kNames = {"max_epochs", "past_epoch_trees",
                                                             "message_secrets"};
  const bool ok = read_members(r, kNames, [&](std::size_t i) {
    switch (i) {
      case 0:
        return r.uint64(max);
      case 1: {
        if (!r.begin_array()) return false;
        while (r.next_element()) {
          uint64_t epoch = 0;
          // Declared inside the loop, so no entry can inherit secrets or members from the one
          // before it.
          std::optional<EpochMessageSecrets> secrets;
          std::vector<PastEpochMember> members;
          static constexpr std::array<std::string_view, 3> kPast = {"epoch", "message_secrets", "leaves"};
          const bool entry_ok = read_members(r, kPast, [&](std::size_t j) {
            switch (j) {
              case 0:
                return r.uint64(epoch);
              case 1:
                return read_epoch_secrets(r, suite, config, secrets);
              default: {
                Bytes b;
                if (!r.bytes_or_base64(b)) return false;
                Reader tr(b);
                const bool members_ok = tr.vector([&] {
                  PastEpochMember m;
                  if (!tr.u32(m.leaf_index) || !tr.opaque(m.signature_key) || !m.credential.decode(tr))
                    return false;
                  members.push_back(std::move(m));
                  return true;
                });
                // The member list must fill its byte string exactly; leftover bytes are an error
                // even if every member decoded.
                if (!members_ok || !tr.finish()) return r.fail("invalid past epoch members: " + tr.error());
                return true;
              }
            }
          });
          if (!entry_ok) return false;
          // read_members succeeds only if message_secrets was present and decoded, so the optional
          // has a value by this point.
          if (secrets->epoch != epoch) return r.fail("inconsistent past epoch number");
          // Epochs must strictly rise: after 7, both 7 and 5 are refused. The emptiness test comes
          // first because back() on an empty vector is undefined.
          if (!entries.empty() && epoch <= entries.back().secrets.epoch)
            return r.fail("past epochs out of order");
          entries.push_back(PastEpoch{std::move(*secrets), std::move(members)});
        }
        // The loop also stops on a syntax error, which must not pass for the end of the array.
        return r.ok();
      }
      default:
        return read_epoch_secrets(r, suite, config, state.current);
    }
  });
  if (!ok || !r.finish()) return serialization_error(r.error());
  // The limit is held in 32 bits. Everything from 4294967295 up, including the UINT64_MAX written
  // for no limit, becomes no limit, and 4294967294 is the largest real one.
  const std::optional<uint32_t> max_epochs =
      max >= UINT32_MAX ? std::nullopt : std::optional<uint32_t>(static_cast<uint32_t>(max));
  // Three entries under a maximum of two are reported as an error, before any entry is handed to
  // the new container.
  if (max_epochs && entries.size() > *max_epochs) {
    return serialization_error("more past epochs than the maximum");
  }
  state.past = PastEpochSecrets(max_epochs);
  // The order check above means the epochs are added from oldest to newest.
  for (auto& e : entries) state.past.add(std::move(e));
  return state;
}

// ---- EpochSecrets -----------------------------------------------------------------------------------

SecureBytes EpochSecretsRecord::to_json() const {
  JsonWriter w(512);
  w.begin_object();
  w.key("init_secret");
  w.bytes(init_secret);
  w.key("exporter_secret");
  w.bytes(exporter_secret);
  w.key("epoch_authenticator");
  w.bytes(epoch_authenticator);
  w.key("external_secret");
  w.bytes(external_secret);
  w.key("resumption_psk");
  w.bytes(resumption_psk);
  w.end_object();
  return w.take();
}

Result<EpochSecretsRecord> EpochSecretsRecord::from_json(ByteSpan json) {
  return parse<EpochSecretsRecord>(json, [](JsonReader& r, EpochSecretsRecord& e) {
    static constexpr std::array<std::string_view, 5> kNames = {
        "init_secret", "exporter_secret", "epoch_authenticator", "external_secret", "resumption_psk"};
    // Runs parallel to kNames: index 2 is epoch_authenticator in both. A secret added to one list
    // needs the same place in the other.
    SecureBytes* fields[] = {&e.init_secret, &e.exporter_secret, &e.epoch_authenticator, &e.external_secret,
                             &e.resumption_psk};
    return read_members(r, kNames, [&](std::size_t i) { return r.bytes(*fields[i]); });
  });
}

// ---- ResumptionPsk -------------------------------------------------------------------------------------

SecureBytes resumption_psk_store_to_json(const ResumptionPskStore& store) {
  Writer tw;
  store.encode(tw);
  // The encoded secrets sit in ordinary Bytes here, so this function has to wipe them itself.
  Bytes tls = tw.take();
  // Reserves four characters per byte, where base64 needs about four for every three.
  JsonWriter w(64 + 4 * tls.size());
  w.begin_object();
  w.key("max_number_of_secrets");
  w.uint(store.capacity());
  w.key("resumption_psk");
  w.base64(tls);
  // Must come after the base64 step, which still reads these bytes.
  secure_wipe(tls.data(), tls.size());
  w.key("cursor");
  // Capacity and entry count are already part of the encoded store; the copies written beside it
  // let the reader detect a mismatch.
  w.uint(store.size());
  w.end_object();
  return w.take();
}

Result<ResumptionPskStore> resumption_psk_store_from_json(ByteSpan json) {
  return parse<ResumptionPskStore>(json, [](JsonReader& r, ResumptionPskStore& s) {
    static constexpr std::array<std::string_view, 3> kNames = {"max_number_of_secrets", "resumption_psk",
                                                               "cursor"};
    uint64_t capacity = 0, cursor = 0;
    if (!read_members(r, kNames, [&](std::size_t i) {
          switch (i) {
            case 0:
              return r.uint64(capacity);
            case 1: {
              SecureBytes b;
              if (!r.bytes_or_base64(b)) return false;
              Reader tr(b);
              // The store's own decode enforces its bound and epoch order, so a list that breaks
              // them fails before the comparison below.
              if (!s.decode(tr) || !tr.finish()) return r.fail("invalid resumption secrets: " + tr.error());
              return true;
            }
            default:
              return r.uint64(cursor);
          }
        })) {
      return false;
    }
    // Compared only after the object has been read, as the numbers may come before or after the
    // store. A capacity of 32 beside a store encoded with 16 fails, and so does a cursor of 3
    // beside two entries.
    if (capacity != s.capacity() || cursor != s.size()) return r.fail("inconsistent resumption secrets");
    return true;
  });
}

// ---- Key pairs -----------------------------------------------------------------------------------------

namespace {

// Shared by the single record and the list, so a pair looks the same in both places.
void write_key_pair(JsonWriter& w, const EncryptionKeyPairRecord& k) {
  w.begin_object();
  w.key("public_key");
  write_key_form(w, k.public_key);
  w.key("private_key");
  write_key_form(w, k.private_key);
  w.end_object();
}

bool read_key_pair(JsonReader& r, EncryptionKeyPairRecord& k) {
  static constexpr std::array<std::string_view, 2> kNames = {"public_key", "private_key"};
  return read_members(r, kNames, [&](std::size_t i) {
    return i == 0 ? key_form(r, k.public_key) : key_form(r, k.private_key);
  });
}

}  // namespace

SecureBytes EncryptionKeyPairRecord::to_json() const {
  JsonWriter w;
  write_key_pair(w, *this);
  return w.take();
}

Result<EncryptionKeyPairRecord> EncryptionKeyPairRecord::from_json(ByteSpan json) {
  // read_key_pair already has the shape parse expects of a body, so it is passed without a lambda.
  return parse<EncryptionKeyPairRecord>(json, read_key_pair);
}

SecureBytes key_pairs_to_json(const std::vector<EncryptionKeyPairRecord>& pairs) {
  JsonWriter w;
  w.begin_array();
  for (const auto& k : pairs) write_key_pair(w, k);
  w.end_array();
  return w.take();
}

Result<std::vector<EncryptionKeyPairRecord>> key_pairs_from_json(ByteSpan json) {
  return parse<std::vector<EncryptionKeyPairRecord>>(
      json, [](JsonReader& r, std::vector<EncryptionKeyPairRecord>& v) {
        if (!r.begin_array()) return false;
        while (r.next_element()) {
          EncryptionKeyPairRecord k;
          // One bad pair fails the whole list; parse then drops the pairs read before it.
          if (!read_key_pair(r, k)) return false;
          v.push_back(std::move(k));
        }
        // Tells the end of the array from a syntax error; an empty array is valid and gives an
        // empty list.
        return r.ok();
      });
}

// ---- SignatureKeyPair
// --------------------------------------------------------------------------------------

namespace {

struct SchemeName {
  uint16_t code;
  std::string_view name;
};
// Serves both directions: code 0x0807 is written as ED25519, and that name is read back as 0x0807.
// Codes and names must stay unique, and a new scheme needs a row before from_json accepts its
// name.
constexpr SchemeName kSchemes[] = {
    {0x0403, "ECDSA_SECP256R1_SHA256"},
    {0x0503, "ECDSA_SECP384R1_SHA384"},
    {0x0603, "ECDSA_SECP521R1_SHA512"},
    {0x0807, "ED25519"},
    {0x0808, "ED448"},
    {0x0904, "MLDSA44"},
    {0x0905, "MLDSA65"},
    {0x0906, "MLDSA87"},
};

}  // namespace

SecureBytes SignatureKeyPairRecord::to_json() const {
  JsonWriter w;
  w.begin_object();
  w.key("private");
  w.bytes(private_key);
  w.key("public");
  w.bytes(public_key);
  w.key("signature_scheme");
  std::string_view name;
  for (const auto& s : kSchemes) {
    if (s.code == signature_scheme) name = s.name;
  }
  w.string(name);
  w.end_object();
  return w.take();
}

Result<SignatureKeyPairRecord> SignatureKeyPairRecord::from_json(ByteSpan json) {
  return parse<SignatureKeyPairRecord>(json, [](JsonReader& r, SignatureKeyPairRecord& k) {
    static constexpr std::array<std::string_view, 3> kNames = {"private", "public", "signature_scheme"};
    return read_members(r, kNames, [&](std::size_t i) {
      switch (i) {
        case 0:
          return r.bytes(k.private_key);
        case 1:
          return r.bytes(k.public_key);
        default: {
          std::string name;
          if (!r.string(name)) return false;
          // The match is exact, including case, so "ed25519" is refused as unknown.
          for (const auto& s : kSchemes) {
            if (s.name == name) {
              k.signature_scheme = s.code;
              return true;
            }
          }
          return r.fail("unknown signature scheme \"" + name + "\"");
        }
      }
    });
  });
}

Status write_signature_key_pair(Storage& storage, const SignatureKeyPairRecord& pair) {
  // The storage key is built from the public key and the scheme together. Reading and deleting
  // build it the same way, so a pair is found only with both values it was written under.
  return storage.write(label::signature_key_pair, signature_key_text(pair.public_key, pair.signature_scheme),
                       pair.to_json());
}

Result<std::optional<SignatureKeyPairRecord>> read_signature_key_pair(const Storage& storage,
                                                                      ByteSpan public_key, uint16_t scheme) {
  MLS_TRY_ASSIGN(auto stored,
                 storage.read(label::signature_key_pair, signature_key_text(public_key, scheme)));
  // Nothing stored is a success with an empty optional. Storage failures and records that do not
  // parse are returned as errors, so callers can tell absent from unreadable.
  if (!stored) return std::optional<SignatureKeyPairRecord>{};
  MLS_TRY_ASSIGN(auto pair, SignatureKeyPairRecord::from_json(*stored));
  return std::optional<SignatureKeyPairRecord>(std::move(pair));
}

Status delete_signature_key_pair(Storage& storage, ByteSpan public_key, uint16_t scheme) {
  return storage.remove(label::signature_key_pair, signature_key_text(public_key, scheme));
}

Result<std::optional<PskBundle>> read_psk(const Storage& storage, const PreSharedKeyID& id) {
  // The storage key is derived from the full identifier passed in, and the outcomes are those of
  // read_signature_key_pair: a bundle, an empty optional if nothing is stored, or an error.
  MLS_TRY_ASSIGN(auto stored, storage.read(label::psk, psk_key_text(id)));
  if (!stored) return std::optional<PskBundle>{};
  MLS_TRY_ASSIGN(auto bundle, PskBundle::from_json(*stored));
  return std::optional<PskBundle>(std::move(bundle));
}

// ---- Psk
// ------------------------------------------------------------------------------------------------------

SecureBytes PskBundle::to_json() const {
  JsonWriter w;
  w.begin_object();
  w.key("secret");
  w.bytes(secret);
  w.end_object();
  return w.take();
}

Result<PskBundle> PskBundle::from_json(ByteSpan json) {
  return parse<PskBundle>(json, [](JsonReader& r, PskBundle& p) {
    static constexpr std::array<std::string_view, 1> kNames = {"secret"};
    // With a single name the index can only be 0 and is ignored. read_members is still used rather
    // than single_member, so additional unknown members are skipped.
    return read_members(r, kNames, [&](std::size_t) { return r.bytes(p.secret); });
  });
}

// ---- KeyPackage
// -----------------------------------------------------------------------------------------------

SecureBytes KeyPackageRecord::to_json() const {
  JsonWriter w(1024);
  w.begin_object();
  w.key("key_package");
  // The key package goes in as one base64 string of its TLS encoding, while the two private keys
  // stay separate byte strings beside it.
  write_tls(w, key_package);
  w.key("private_init_key");
  w.bytes(private_init_key);
  w.key("private_encryption_key");
  w.bytes(private_encryption_key);
  w.end_object();
  return w.take();
}

Result<KeyPackageRecord> KeyPackageRecord::from_json(ByteSpan json) {
  return parse<KeyPackageRecord>(json, [](JsonReader& r, KeyPackageRecord& k) {
    static constexpr std::array<std::string_view, 3> kNames = {"key_package", "private_init_key",
                                                               "private_encryption_key"};
    return read_members(r, kNames, [&](std::size_t i) {
      switch (i) {
        case 0:
          // Trailing bytes after the key package are refused by tls_value, so the string must hold
          // exactly one.
          return tls_value(r, k.key_package, "key package");
        case 1:
          return r.bytes(k.private_init_key);
        default:
          return r.bytes(k.private_encryption_key);
      }
    });
  });
}

}  // namespace mls
