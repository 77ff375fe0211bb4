/*
 * Converts the MLS protocol structures to bytes and back. Encoders append fields to a Writer, and
 * decoders read them in the same order from a Reader, returning false at the first failure; outer
 * structures call inner ones, from MLSMessage down to proposals, leaves and extensions. Templates
 * share the handling of lists, content and extensions. Other functions build the input for
 * signatures, MACs, hashes and associated data, which sender and receiver must produce byte for
 * byte alike. A failed decode can leave its object partly overwritten, so the object must then be
 * dropped.
 */
#include "mls/messages.h"

#include <algorithm>
#include <string>

namespace mls {

namespace {

// Reads a vector of structures that each have decode(Reader&), of at most
// `most` items (0: no bound); each item counts against the reader's limits
// before it is made.
template <typename T>
bool read_list(Reader& r, std::vector<T>& out, std::size_t most = 0, std::string_view what = "items") {
  // A reused object gets its list replaced, not extended.
  out.clear();
  return r.vector([&] {
    // Charging sizeof(T) matters because items can be far smaller on the wire than in memory: an
    // extension without data takes 3 bytes there, but a whole Extension object here.
    if (!r.room_for(out.size(), most, what) || !r.count(sizeof(T))) return false;
    // The item is decoded in place, so after a failure the half-read item is still the last one in
    // out.
    out.emplace_back();
    return out.back().decode(r);
  });
}

// A bound of the reader's limits (0 without limits).
std::size_t bound(const Reader& r, std::size_t DecodeLimits::*field) {
  return r.limits() ? r.limits()->*field : 0;
}

template <typename T>
void write_list(Writer& w, const std::vector<T>& items) {
  // The writer runs its lambda once for the whole list, while the reader in read_list runs its
  // lambda once per item.
  w.vector([&] {
    for (const auto& item : items) item.encode(w);
  });
}

bool read_content_type(Reader& r, ContentType& out) {
  uint8_t v = 0;
  if (!r.u8(v)) return false;
  // Checked before the cast, so that out only receives one of the three values that read_content
  // handles.
  if (v < 1 || v > 3) return r.fail("unknown content type " + std::to_string(v));
  out = static_cast<ContentType>(v);
  return true;
}

// Writes the body without its content type, which a reader must learn elsewhere: FramedContent
// puts it just before the body, while PrivateMessageContent relies on the enclosing
// PrivateMessage. It is a template so that both content variants can use it.
template <typename Content>
void write_content(Writer& w, const Content& content) {
  if (const auto* app = std::get_if<ApplicationData>(&content)) {
    w.opaque(app->data);
  } else if (const auto* p = std::get_if<Proposal>(&content)) {
    p->encode(w);
  } else {
    std::get<Commit>(content).encode(w);
  }
}

// The caller supplies the type, as the body bytes do not tell it. The variant is assigned only
// after a full decode, so on failure it keeps its former value.
template <typename Content>
bool read_content(Reader& r, ContentType type, Content& content) {
  switch (type) {
    case ContentType::application: {
      ApplicationData app;
      if (!r.opaque(app.data)) return false;
      content = std::move(app);
      return true;
    }
    case ContentType::proposal: {
      Proposal p;
      if (!p.decode(r)) return false;
      content = std::move(p);
      return true;
    }
    case ContentType::commit: {
      Commit c;
      if (!c.decode(r)) return false;
      content = std::move(c);
      return true;
    }
  }
  return r.fail("unknown content type");
}

template <typename T>
Result<T> typed_extension(const Extension& e, std::string_view name, DecodeLimits* limits = nullptr) {
  // Tested before parsing, since the data of one extension type could happen to parse as another.
  if (e.extension_type != T::kType) {
    return make_error("Extension of type " + std::to_string(e.extension_type) + " is not " +
                      std::string(name));
  }
  return decode_exact<T>(e.extension_data, name, limits);
}

template <typename T>
Extension make_extension(const T& value) {
  Writer w;
  value.encode(w);
  return Extension{T::kType, w.take()};
}

}  // namespace

// ---- Credentials and capabilities -------------------------------------------

void Certificate::encode(Writer& w) const { w.opaque(cert_data); }
bool Certificate::decode(Reader& r) { return r.opaque(cert_data); }

Credential Credential::basic(Bytes id) {
  Credential c;
  c.credential_type = credential_type::basic;
  c.identity = std::move(id);
  return c;
}

void Credential::encode(Writer& w) const {
  w.u16(credential_type);
  if (credential_type == credential_type::basic) {
    w.opaque(identity);
  } else if (credential_type == credential_type::x509 && data.empty()) {
    // Non-empty data means that decode could not split the content, and the whole then takes
    // precedence. Code that sets certificates on such a credential must clear data, or they are
    // not written.
    write_list(w, certificates);
  } else {
    w.opaque(data);
  }
}

bool Credential::decode(Reader& r) {
  // Only some of these are filled below. Leftover data from an earlier decode would make encode
  // ignore freshly read certificates.
  identity.clear();
  certificates.clear();
  data.clear();
  if (!r.u16(credential_type)) return false;
  // Reads the type first because it decides the field: basic goes to identity, and any type other
  // than basic goes to data.
  if (credential_type == credential_type::basic) return r.opaque(identity);
  if (!r.opaque(data)) return false;
  if (credential_type == credential_type::x509) {
    // The content is split into certificates when it is a list of them;
    // otherwise it is kept whole, so that it travels back byte for byte.
    Writer framed(data.size() + 4);
    // r.opaque has removed the length prefix, but read_list expects one, so it is put back; a
    // prefix takes at most 4 bytes.
    framed.opaque(data);
    // Sharing the limits makes the certificates count against the same budget as the rest of the
    // message.
    Reader inner(framed.bytes(), r.limits());
    // A failure here is not a failure of the credential: it still decodes, with its content kept
    // in data.
    if (read_list(inner, certificates) && inner.finish()) {
      data.clear();
    } else {
      // Drops certificates read before the failure, so that at most one of the two fields is
      // filled. Empty content counts as an empty list, and encodes as one again.
      certificates.clear();
    }
  }
  return true;
}

void Capabilities::encode(Writer& w) const {
  w.u16_vector(versions);
  w.u16_vector(cipher_suites);
  w.u16_vector(extensions);
  w.u16_vector(proposals);
  w.u16_vector(credentials);
}

bool Capabilities::decode(Reader& r) {
  // The operands of && run from left to right and stop at the first failure, so their order is the
  // wire order and must match encode. The other decoders written this way depend on the same rule.
  return r.u16_vector(versions) && r.u16_vector(cipher_suites) && r.u16_vector(extensions) &&
         r.u16_vector(proposals) && r.u16_vector(credentials);
}

void Lifetime::encode(Writer& w) const {
  w.u64(not_before);
  w.u64(not_after);
}
bool Lifetime::decode(Reader& r) { return r.u64(not_before) && r.u64(not_after); }

// ---- Extensions ------------------------------------------------------------

void Extension::encode(Writer& w) const {
  w.u16(extension_type);
  w.opaque(extension_data);
}
bool Extension::decode(Reader& r) { return r.u16(extension_type) && r.opaque(extension_data); }

void encode_extensions(Writer& w, const ExtensionList& list) { write_list(w, list); }
bool decode_extensions(Reader& r, ExtensionList& list) {
  // The bound holds for one list, not for the sum over a message.
  return read_list(r, list, bound(r, &DecodeLimits::max_extensions), "extensions");
}

// Returns the first match, so duplicates go unnoticed here; has_duplicate_extension finds them.
// The pointer is valid only as long as the list is not changed.
const Extension* find_extension(const ExtensionList& list, ExtensionType type) {
  for (const auto& e : list) {
    if (e.extension_type == type) return &e;
  }
  return nullptr;
}

bool has_duplicate_extension(const ExtensionList& list) {
  // Sorted, in time n log n: a list is as long as its sender makes it.
  std::vector<ExtensionType> types;
  types.reserve(list.size());
  for (const auto& e : list) types.push_back(e.extension_type);
  std::sort(types.begin(), types.end());
  // Sorting puts equal types side by side: 5, 1, 5 becomes 1, 5, 5 and the pair is found. Lists of
  // no or one item give false.
  return std::adjacent_find(types.begin(), types.end()) != types.end();
}

void ApplicationId::encode(Writer& w) const { w.opaque(application_id); }
bool ApplicationId::decode(Reader& r) { return r.opaque(application_id); }
Result<ApplicationId> ApplicationId::from_extension(const Extension& e) {
  return typed_extension<ApplicationId>(e, "application_id");
}
Extension ApplicationId::to_extension() const { return make_extension(*this); }

void RequiredCapabilities::encode(Writer& w) const {
  w.u16_vector(extension_types);
  w.u16_vector(proposal_types);
  w.u16_vector(credential_types);
}
bool RequiredCapabilities::decode(Reader& r) {
  return r.u16_vector(extension_types) && r.u16_vector(proposal_types) && r.u16_vector(credential_types);
}
Result<RequiredCapabilities> RequiredCapabilities::from_extension(const Extension& e) {
  return typed_extension<RequiredCapabilities>(e, "required_capabilities");
}
Extension RequiredCapabilities::to_extension() const { return make_extension(*this); }

void ExternalPub::encode(Writer& w) const { w.opaque(external_pub); }
bool ExternalPub::decode(Reader& r) { return r.opaque(external_pub); }
Result<ExternalPub> ExternalPub::from_extension(const Extension& e) {
  return typed_extension<ExternalPub>(e, "external_pub");
}
Extension ExternalPub::to_extension() const { return make_extension(*this); }

void ExternalSender::encode(Writer& w) const {
  w.opaque(signature_key);
  credential.encode(w);
}
bool ExternalSender::decode(Reader& r) { return r.opaque(signature_key) && credential.decode(r); }

void ExternalSenders::encode(Writer& w) const { write_list(w, senders); }
bool ExternalSenders::decode(Reader& r) { return read_list(r, senders); }
Result<ExternalSenders> ExternalSenders::from_extension(const Extension& e) {
  return typed_extension<ExternalSenders>(e, "external_senders");
}
Extension ExternalSenders::to_extension() const { return make_extension(*this); }

// The presence of the extension is its whole meaning, so nothing is written and decoding consumes
// nothing.
void LastResort::encode(Writer&) const {}
bool LastResort::decode(Reader&) { return true; }
Result<LastResort> LastResort::from_extension(const Extension& e) {
  return typed_extension<LastResort>(e, "last_resort");
}
Extension LastResort::to_extension() const { return make_extension(*this); }

// ---- Leaves, key packages, tree nodes ---------------------------------------

namespace {

// Shared by encode and encode_tbs, so that the bytes sent and the bytes signed cannot drift apart.
// The signature is left out because it is computed over this.
void encode_leaf_body(Writer& w, const LeafNode& n) {
  w.opaque(n.encryption_key);
  w.opaque(n.signature_key);
  n.credential.encode(w);
  n.capabilities.encode(w);
  w.u8(static_cast<uint8_t>(n.leaf_node_source));
  // The source byte just written tells the reader which field follows: a lifetime, nothing, or a
  // parent hash. A field that does not belong to the source is silently left out.
  switch (n.leaf_node_source) {
    case LeafNodeSource::key_package:
      n.lifetime.encode(w);
      break;
    case LeafNodeSource::update:
      break;
    case LeafNodeSource::commit:
      w.opaque(n.parent_hash);
      break;
  }
  encode_extensions(w, n.extensions);
}

}  // namespace

void LeafNode::encode(Writer& w) const {
  encode_leaf_body(w, *this);
  w.opaque(signature);
}

void LeafNode::encode_tbs(Writer& w, ByteSpan group_id, uint32_t leaf_index) const {
  encode_leaf_body(w, *this);
  // A key package leaf is signed before it has a place in a group, so both arguments are ignored
  // for it. For update and commit leaves they tie the signature to one group and one position, so
  // it does not verify elsewhere.
  if (leaf_node_source != LeafNodeSource::key_package) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
}

Bytes LeafNode::tbs(ByteSpan group_id, uint32_t leaf_index) const {
  Writer w;
  encode_tbs(w, group_id, leaf_index);
  return w.take();
}

bool LeafNode::decode(Reader& r) {
  if (!r.opaque(encryption_key) || !r.opaque(signature_key) || !credential.decode(r) ||
      !capabilities.decode(r)) {
    return false;
  }
  uint8_t source = 0;
  if (!r.u8(source)) return false;
  // The source decides which of these two is read; resetting both keeps values of an earlier
  // decode out of a reused leaf.
  lifetime = Lifetime{};
  parent_hash.clear();
  // Matching the wire numbers before assigning the enum keeps an unknown byte, such as 7, from
  // ever becoming a LeafNodeSource. The enumerators must keep these numbers, as encode writes them
  // by cast.
  switch (source) {
    case 1:
      leaf_node_source = LeafNodeSource::key_package;
      if (!lifetime.decode(r)) return false;
      break;
    case 2:
      leaf_node_source = LeafNodeSource::update;
      break;
    case 3:
      leaf_node_source = LeafNodeSource::commit;
      if (!r.opaque(parent_hash)) return false;
      break;
    default:
      return r.fail("unknown leaf node source " + std::to_string(source));
  }
  return decode_extensions(r, extensions) && r.opaque(signature);
}

void KeyPackage::encode_tbs(Writer& w) const {
  w.u16(version);
  w.u16(cipher_suite);
  w.opaque(init_key);
  // The leaf goes in with its own signature, so it must be signed before the key package is.
  leaf_node.encode(w);
  encode_extensions(w, extensions);
}

Bytes KeyPackage::tbs() const {
  Writer w;
  encode_tbs(w);
  return w.take();
}

void KeyPackage::encode(Writer& w) const {
  encode_tbs(w);
  w.opaque(signature);
}

bool KeyPackage::decode(Reader& r) {
  return r.u16(version) && r.u16(cipher_suite) && r.opaque(init_key) && leaf_node.decode(r) &&
         decode_extensions(r, extensions) && r.opaque(signature);
}

void ParentNode::encode(Writer& w) const {
  w.opaque(encryption_key);
  w.opaque(parent_hash);
  w.u32_vector(unmerged_leaves);
}
bool ParentNode::decode(Reader& r) {
  return r.opaque(encryption_key) && r.opaque(parent_hash) && r.u32_vector(unmerged_leaves);
}

void Node::encode(Writer& w) const {
  w.u8(static_cast<uint8_t>(node_type()));
  // A null leaf() means that the node holds a parent, so the else branch can dereference parent().
  if (const auto* l = leaf()) {
    l->encode(w);
  } else {
    parent()->encode(w);
  }
}

bool Node::decode(Reader& r) {
  uint8_t t = 0;
  if (!r.u8(t)) return false;
  // The type bytes are 1 for a leaf and 2 for a parent, and node_type() must agree. As value is
  // assigned last, a failed decode leaves the old node in place.
  if (t == 1) {
    LeafNode l;
    if (!l.decode(r)) return false;
    value = std::move(l);
    return true;
  }
  if (t == 2) {
    ParentNode p;
    if (!p.decode(r)) return false;
    value = std::move(p);
    return true;
  }
  return r.fail("unknown node type " + std::to_string(t));
}

void RatchetTree::encode(Writer& w) const {
  w.vector([&] {
    for (const auto& n : nodes) {
      // Blank nodes are written too, as a bare absent flag, because a node's place in the vector
      // is its index in the tree.
      w.presence(n.has_value());
      if (n) n->encode(w);
    }
  });
}

bool RatchetTree::decode(Reader& r) {
  nodes.clear();
  return r.vector([&] {
    bool present = false;
    // Blanks count towards the limit as well: one takes a single byte on the wire but a whole
    // optional node in memory. The check precedes the growth of the vector.
    if (!r.presence(present) || !r.room_for(nodes.size(), bound(r, &DecodeLimits::max_tree_nodes), "nodes"))
      return false;
    // Appended even when absent, so that later nodes keep their index: after present, absent,
    // present, the third is nodes[2].
    nodes.emplace_back();
    if (!present) return true;
    // An empty Node is made first, so that it can be decoded in place.
    nodes.back().emplace();
    return nodes.back()->decode(r);
  });
}

Result<RatchetTree> RatchetTree::from_extension(const Extension& e) {
  return typed_extension<RatchetTree>(e, "ratchet_tree");
}
// Use this overload to hold a tree to the caller's limits; the other one passes none.
Result<RatchetTree> RatchetTree::from_extension(const Extension& e, DecodeLimits* limits) {
  return typed_extension<RatchetTree>(e, "ratchet_tree", limits);
}
Extension RatchetTree::to_extension() const { return make_extension(*this); }

// ---- Update paths ------------------------------------------------------------

void HPKECiphertext::encode(Writer& w) const {
  w.opaque(kem_output);
  w.opaque(ciphertext);
}
bool HPKECiphertext::decode(Reader& r) { return r.opaque(kem_output) && r.opaque(ciphertext); }

void UpdatePathNode::encode(Writer& w) const {
  w.opaque(encryption_key);
  write_list(w, encrypted_path_secret);
}
bool UpdatePathNode::decode(Reader& r) {
  return r.opaque(encryption_key) && read_list(r, encrypted_path_secret);
}

void UpdatePath::encode(Writer& w) const {
  leaf_node.encode(w);
  write_list(w, nodes);
}
bool UpdatePath::decode(Reader& r) { return leaf_node.decode(r) && read_list(r, nodes); }

// ---- Pre-shared keys ---------------------------------------------------------

void PreSharedKeyID::encode(Writer& w) const {
  w.u8(static_cast<uint8_t>(psktype));
  // An external PSK is named by its id alone, a resumption PSK by usage, group and epoch. The
  // nonce follows in both cases.
  if (psktype == PskType::external) {
    w.opaque(psk_id);
  } else {
    w.u8(static_cast<uint8_t>(usage));
    w.opaque(psk_group_id);
    w.u64(psk_epoch);
  }
  w.opaque(psk_nonce);
}

bool PreSharedKeyID::decode(Reader& r) {
  // Only the fields of the type found are read, so the others return to their defaults and nothing
  // of an earlier decode remains.
  psk_id.clear();
  psk_group_id.clear();
  psk_epoch = 0;
  usage = ResumptionPskUsage::application;
  uint8_t t = 0;
  if (!r.u8(t)) return false;
  if (t == 1) {
    psktype = PskType::external;
    if (!r.opaque(psk_id)) return false;
  } else if (t == 2) {
    psktype = PskType::resumption;
    uint8_t u = 0;
    if (!r.u8(u)) return false;
    // The range is tested before the cast, so usage holds a known value: 1 to 3 pass, 0 and 4
    // fail.
    if (u < 1 || u > 3) return r.fail("unknown resumption PSK usage " + std::to_string(u));
    usage = static_cast<ResumptionPskUsage>(u);
    if (!r.opaque(psk_group_id) || !r.u64(psk_epoch)) return false;
  } else {
    return r.fail("unknown PSK type " + std::to_string(t));
  }
  return r.opaque(psk_nonce);
}

// Index and count bind a PSK to its place in the list, so reordering, adding or dropping one
// changes the labels.
void encode_psk_label(Writer& w, const PreSharedKeyID& id, uint16_t index, uint16_t count) {
  id.encode(w);
  w.u16(index);
  w.u16(count);
}

// ---- Group context -----------------------------------------------------------

void GroupContext::encode(Writer& w) const {
  w.u16(version);
  w.u16(cipher_suite);
  w.opaque(group_id);
  w.u64(epoch);
  w.opaque(tree_hash);
  w.opaque(confirmed_transcript_hash);
  encode_extensions(w, extensions);
}

bool GroupContext::decode(Reader& r) {
  return r.u16(version) && r.u16(cipher_suite) && r.opaque(group_id) && r.u64(epoch) && r.opaque(tree_hash) &&
         r.opaque(confirmed_transcript_hash) && decode_extensions(r, extensions);
}

// ---- Proposals and commits ---------------------------------------------------

void Add::encode(Writer& w) const { key_package.encode(w); }
bool Add::decode(Reader& r) { return key_package.decode(r); }
void Update::encode(Writer& w) const { leaf_node.encode(w); }
bool Update::decode(Reader& r) { return leaf_node.decode(r); }
void Remove::encode(Writer& w) const { w.u32(removed); }
bool Remove::decode(Reader& r) { return r.u32(removed); }
void PreSharedKey::encode(Writer& w) const { psk.encode(w); }
bool PreSharedKey::decode(Reader& r) { return psk.decode(r); }

void ReInit::encode(Writer& w) const {
  w.opaque(group_id);
  w.u16(version);
  w.u16(cipher_suite);
  encode_extensions(w, extensions);
}
bool ReInit::decode(Reader& r) {
  return r.opaque(group_id) && r.u16(version) && r.u16(cipher_suite) && decode_extensions(r, extensions);
}

void ExternalInit::encode(Writer& w) const { w.opaque(kem_output); }
bool ExternalInit::decode(Reader& r) { return r.opaque(kem_output); }
void GroupContextExtensions::encode(Writer& w) const { encode_extensions(w, extensions); }
bool GroupContextExtensions::decode(Reader& r) { return decode_extensions(r, extensions); }
// Has no fields: the type that Proposal::encode writes is the whole proposal.
void SelfRemove::encode(Writer&) const {}
bool SelfRemove::decode(Reader&) { return true; }

ProposalType Proposal::proposal_type() const {
  // The index follows the order of the alternatives in Proposal::Body. Reordering them there
  // without changing this switch would write proposals under the wrong type; index 3, for
  // instance, must remain PreSharedKey.
  switch (body.index()) {
    case 0:
      return proposal_type::add;
    case 1:
      return proposal_type::update;
    case 2:
      return proposal_type::remove;
    case 3:
      return proposal_type::psk;
    case 4:
      return proposal_type::reinit;
    case 5:
      return proposal_type::external_init;
    case 6:
      return proposal_type::group_context_extensions;
    case 7:
      return proposal_type::self_remove;
    default:
      // A custom proposal carries its own type number, as no fixed one belongs to it.
      return std::get<CustomProposal>(body).proposal_type;
  }
}

void Proposal::encode(Writer& w) const {
  w.u16(proposal_type());
  if (const auto* c = std::get_if<CustomProposal>(&body)) {
    w.opaque(c->payload);
  } else {
    std::visit(
        [&](const auto& p) {
          // std::visit instantiates the lambda for each alternative, so the custom one, already
          // written above, must be excluded at compile time rather than by a plain if.
          if constexpr (!std::is_same_v<std::decay_t<decltype(p)>, CustomProposal>) p.encode(w);
        },
        body);
  }
}

namespace {

template <typename T>
bool read_body(Reader& r, Proposal::Body& body) {
  // Decoding into a fresh value leaves body untouched on failure and lets nothing of its former
  // content show through.
  T value;
  if (!value.decode(r)) return false;
  body = std::move(value);
  return true;
}

}  // namespace

bool Proposal::decode(Reader& r) {
  uint16_t type = 0;
  if (!r.u16(type)) return false;
  switch (type) {
    case proposal_type::add:
      return read_body<Add>(r, body);
    case proposal_type::update:
      return read_body<Update>(r, body);
    case proposal_type::remove:
      return read_body<Remove>(r, body);
    case proposal_type::psk:
      return read_body<PreSharedKey>(r, body);
    case proposal_type::reinit:
      return read_body<ReInit>(r, body);
    case proposal_type::external_init:
      return read_body<ExternalInit>(r, body);
    case proposal_type::group_context_extensions:
      return read_body<GroupContextExtensions>(r, body);
    case proposal_type::self_remove:
      return read_body<SelfRemove>(r, body);
    // Needs its own case, since the default would otherwise accept 0 as a custom proposal.
    case 0:
      return r.fail("reserved proposal type 0");
    // An unknown type is no error: its payload is length-prefixed, so it can be read without being
    // understood and encoded again unchanged.
    default: {
      CustomProposal c;
      c.proposal_type = type;
      if (!r.opaque(c.payload)) return false;
      body = std::move(c);
      return true;
    }
  }
}

void ProposalOrRef::encode(Writer& w) const {
  // Byte 1 announces a proposal in full, byte 2 a reference to one. With no proposal held, value
  // is a reference, so it can be dereferenced.
  if (const auto* p = proposal()) {
    w.u8(1);
    p->encode(w);
  } else {
    w.u8(2);
    w.opaque(*reference());
  }
}

bool ProposalOrRef::decode(Reader& r) {
  uint8_t t = 0;
  if (!r.u8(t)) return false;
  if (t == 1) {
    Proposal p;
    if (!p.decode(r)) return false;
    value = std::move(p);
    return true;
  }
  if (t == 2) {
    Bytes ref;
    if (!r.opaque(ref)) return false;
    value = std::move(ref);
    return true;
  }
  return r.fail("unknown proposal-or-reference type " + std::to_string(t));
}

void Commit::encode(Writer& w) const {
  write_list(w, proposals);
  w.presence(path.has_value());
  if (path) path->encode(w);
}

bool Commit::decode(Reader& r) {
  // The bound counts full proposals and references alike.
  if (!read_list(r, proposals, bound(r, &DecodeLimits::max_proposals), "proposals")) return false;
  bool present = false;
  if (!r.presence(present)) return false;
  // Cleared before the flag is acted on, so that a reused commit does not keep an old path when
  // none is present.
  path.reset();
  if (!present) return true;
  path.emplace();
  return path->decode(r);
}

// ---- Framing ----------------------------------------------------------------

void Sender::encode(Writer& w) const {
  w.u8(static_cast<uint8_t>(sender_type));
  // Other senders have no index, and none is written for them; decode must use the same condition,
  // or the fields that follow are misread.
  if (sender_type == SenderType::member || sender_type == SenderType::external) w.u32(index);
}

bool Sender::decode(Reader& r) {
  uint8_t t = 0;
  if (!r.u8(t)) return false;
  if (t < 1 || t > 4) return r.fail("unknown sender type " + std::to_string(t));
  sender_type = static_cast<SenderType>(t);
  // For senders without an index this stays 0, which is also a valid leaf index, so look at
  // sender_type before using it.
  index = 0;
  if (sender_type == SenderType::member || sender_type == SenderType::external) return r.u32(index);
  return true;
}

void FramedContent::encode(Writer& w) const {
  w.opaque(group_id);
  w.u64(epoch);
  sender.encode(w);
  w.opaque(authenticated_data);
  w.u8(static_cast<uint8_t>(content_type()));
  write_content(w, content);
}

bool FramedContent::decode(Reader& r) {
  // Held only while decoding: afterwards content_type() gives it from the content. It must be read
  // before read_content, which the order of the && chain ensures.
  ContentType type{};
  return r.opaque(group_id) && r.u64(epoch) && sender.decode(r) && r.opaque(authenticated_data) &&
         read_content_type(r, type) && read_content(r, type, content);
}

void FramedContentAuthData::encode(Writer& w) const {
  w.opaque(signature);
  // No presence flag is written, as the reader infers the tag from the content type. It must
  // therefore be set for commits and for nothing else.
  if (confirmation_tag) w.opaque(*confirmation_tag);
}

// The type has to come from the content decoded before, since these bytes do not say whether a tag
// follows.
bool FramedContentAuthData::decode(Reader& r, ContentType type) {
  if (!r.opaque(signature)) return false;
  confirmation_tag.reset();
  if (type != ContentType::commit) return true;
  confirmation_tag.emplace();
  return r.opaque(*confirmation_tag);
}

void encode_framed_content_tbs(Writer& w, WireFormat wire_format, const FramedContent& content,
                               const GroupContext* context) {
  // The version and wire format are signed along with the content, so a signature made for a
  // public message does not verify for a private one.
  w.u16(kMls10);
  w.u16(static_cast<uint16_t>(wire_format));
  content.encode(w);
  const SenderType st = content.sender.sender_type;
  // Members and joiners by external commit sign the group context too, binding the signature to
  // the group's state. A null context is skipped, so callers must pass one for these senders; for
  // the others it is ignored.
  if ((st == SenderType::member || st == SenderType::new_member_commit) && context) context->encode(w);
}

void AuthenticatedContent::encode(Writer& w) const {
  w.u16(static_cast<uint16_t>(wire_format));
  content.encode(w);
  auth.encode(w);
}

bool AuthenticatedContent::decode(Reader& r) {
  uint16_t wf = 0;
  if (!r.u16(wf)) return false;
  // Only these two formats carry framed content; 3, a welcome, is refused although it is a valid
  // format elsewhere.
  if (wf != static_cast<uint16_t>(WireFormat::public_message) &&
      wf != static_cast<uint16_t>(WireFormat::private_message)) {
    return r.fail("wire format " + std::to_string(wf) + " cannot carry framed content");
  }
  wire_format = static_cast<WireFormat>(wf);
  // The content goes first, because its type decides whether auth reads a confirmation tag.
  return content.decode(r) && auth.decode(r, content.content_type());
}

void encode_authenticated_content_tbm(Writer& w, const FramedContent& content,
                                      const FramedContentAuthData& auth, const GroupContext& context) {
  // The wire format is fixed because membership tags belong to public messages only. With auth
  // appended, the tag covers the signature and any confirmation tag as well.
  encode_framed_content_tbs(w, WireFormat::public_message, content, &context);
  auth.encode(w);
}

void encode_confirmed_transcript_hash_input(Writer& w, WireFormat wire_format, const FramedContent& content,
                                            ByteSpan signature) {
  w.u16(static_cast<uint16_t>(wire_format));
  content.encode(w);
  // The confirmation tag is left out on purpose: it is a MAC over the transcript hash that this
  // input leads to, so it does not exist yet.
  w.opaque(signature);
}

void encode_interim_transcript_hash_input(Writer& w, ByteSpan confirmation_tag) {
  w.opaque(confirmation_tag);
}

void PublicMessage::encode(Writer& w) const {
  content.encode(w);
  auth.encode(w);
  // Written without a flag: the reader expects it exactly when the sender is a member, so it must
  // be set in that case and no other.
  if (membership_tag) w.opaque(*membership_tag);
}

bool PublicMessage::decode(Reader& r) {
  if (!content.decode(r)) return false;
  if (!auth.decode(r, content.content_type())) return false;
  membership_tag.reset();
  if (content.sender.sender_type != SenderType::member) return true;
  membership_tag.emplace();
  return r.opaque(*membership_tag);
}

void PrivateMessage::encode(Writer& w) const {
  w.opaque(group_id);
  w.u64(epoch);
  // The content type travels in the clear, since the receiver needs it for the associated data and
  // to parse the decrypted content.
  w.u8(static_cast<uint8_t>(content_type));
  w.opaque(authenticated_data);
  w.opaque(encrypted_sender_data);
  w.opaque(ciphertext);
}

bool PrivateMessage::decode(Reader& r) {
  return r.opaque(group_id) && r.u64(epoch) && read_content_type(r, content_type) &&
         r.opaque(authenticated_data) && r.opaque(encrypted_sender_data) && r.opaque(ciphertext);
}

void PrivateMessageContent::encode(Writer& w) const {
  write_content(w, content);
  auth.encode(w);
  static constexpr uint8_t kZeros[64] = {};
  // The padding has no length of its own and goes out in chunks of up to 64 bytes: 150 becomes 64,
  // 64 and 22. Zero writes nothing.
  for (std::size_t left = padding; left > 0;) {
    const std::size_t n = std::min<std::size_t>(left, sizeof kZeros);
    w.fixed(kZeros, n);
    left -= n;
  }
}

bool PrivateMessageContent::decode(Reader& r, ContentType type) {
  if (!read_content(r, type, content) || !auth.decode(r, type)) return false;
  // Whatever is left after the content and auth counts as padding, so no field can be added behind
  // it. The reader must therefore span exactly one plaintext.
  const std::size_t n = r.remaining();
  ByteSpan pad;
  if (!r.view(n, pad)) return false;
  for (uint8_t b : pad) {
    // The protocol requires zero padding, so other bytes make the whole message invalid rather
    // than being skipped.
    if (b != 0) return r.fail("non-zero padding");
  }
  padding = n;
  return true;
}

// The plaintext does not contain its type, so pass the content_type of the PrivateMessage it came
// from; another type would parse the bytes as the wrong structure.
Result<PrivateMessageContent> PrivateMessageContent::from_bytes(ByteSpan data, ContentType type) {
  Reader r(data);
  PrivateMessageContent c;
  if (!c.decode(r, type) || !r.finish()) {
    return make_error("Failed to decode PrivateMessageContent: " + r.error());
  }
  return c;
}

void encode_private_content_aad(Writer& w, ByteSpan group_id, uint64_t epoch, ContentType type,
                                ByteSpan authenticated_data) {
  // Must be rebuilt from the message's own fields in this order: a difference in any byte makes
  // the decryption fail.
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<uint8_t>(type));
  w.opaque(authenticated_data);
}

void encode_sender_data_aad(Writer& w, ByteSpan group_id, uint64_t epoch, ContentType type) {
  // The same start as the content's associated data, but without authenticated_data; the two are
  // not interchangeable.
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<uint8_t>(type));
}

void SenderData::encode(Writer& w) const {
  w.u32(leaf_index);
  w.u32(generation);
  // The guard has a fixed size and no length prefix, so the encoding is always 4 + 4 + 4 = 12
  // bytes.
  w.fixed(reuse_guard, 4);
}
bool SenderData::decode(Reader& r) {
  return r.u32(leaf_index) && r.u32(generation) && r.fixed(reuse_guard, 4);
}

// ---- Group info and welcome --------------------------------------------------

void GroupInfo::encode_tbs(Writer& w) const {
  group_context.encode(w);
  encode_extensions(w, extensions);
  w.opaque(confirmation_tag);
  w.u32(signer);
}

Bytes GroupInfo::tbs() const {
  Writer w;
  encode_tbs(w);
  return w.take();
}

void GroupInfo::encode(Writer& w) const {
  encode_tbs(w);
  w.opaque(signature);
}

bool GroupInfo::decode(Reader& r) {
  return group_context.decode(r) && decode_extensions(r, extensions) && r.opaque(confirmation_tag) &&
         r.u32(signer) && r.opaque(signature);
}

void PathSecret::encode(Writer& w) const { w.opaque(path_secret.data(), path_secret.size()); }
bool PathSecret::decode(Reader& r) { return r.opaque(path_secret); }

void GroupSecrets::encode(Writer& w) const {
  w.opaque(joiner_secret.data(), joiner_secret.size());
  w.presence(path_secret.has_value());
  if (path_secret) path_secret->encode(w);
  write_list(w, psks);
}

bool GroupSecrets::decode(Reader& r) {
  if (!r.opaque(joiner_secret)) return false;
  bool present = false;
  if (!r.presence(present)) return false;
  // An absent path secret must end up empty here, not left over from an earlier decode.
  path_secret.reset();
  if (present) {
    path_secret.emplace();
    if (!path_secret->decode(r)) return false;
  }
  return read_list(r, psks);
}

void EncryptedGroupSecrets::encode(Writer& w) const {
  w.opaque(new_member);
  encrypted_group_secrets.encode(w);
}
bool EncryptedGroupSecrets::decode(Reader& r) {
  return r.opaque(new_member) && encrypted_group_secrets.decode(r);
}

void Welcome::encode(Writer& w) const {
  // The ciphersuite comes first and unencrypted, because a new member needs it to choose the
  // algorithms that open the rest.
  w.u16(cipher_suite);
  write_list(w, secrets);
  w.opaque(encrypted_group_info);
}
bool Welcome::decode(Reader& r) {
  return r.u16(cipher_suite) && read_list(r, secrets) && r.opaque(encrypted_group_info);
}

// ---- The outer message -------------------------------------------------------

std::string_view wire_format_name(WireFormat wf) {
  // There is no default case, so compilers can warn when a new format is not named here; values
  // outside the enum reach the return below.
  switch (wf) {
    case WireFormat::public_message:
      return "mls_public_message";
    case WireFormat::private_message:
      return "mls_private_message";
    case WireFormat::welcome:
      return "mls_welcome";
    case WireFormat::group_info:
      return "mls_group_info";
    case WireFormat::key_package:
      return "mls_key_package";
  }
  return "unknown";
}

void MLSMessage::encode(Writer& w) const {
  w.u16(version);
  // The format is taken from the body held rather than stored beside it, so the two cannot
  // disagree.
  w.u16(static_cast<uint16_t>(wire_format()));
  std::visit([&](const auto& b) { b.encode(w); }, body);
}

namespace {

template <typename T>
bool read_message_body(Reader& r, decltype(MLSMessage::body)& body) {
  T value;
  if (!value.decode(r)) return false;
  body = std::move(value);
  return true;
}

}  // namespace

bool MLSMessage::decode(Reader& r) {
  if (!r.u16(version)) return false;
  // Checked before anything else is read, as another version could lay out the rest differently.
  if (version != kMls10) return r.fail("unsupported protocol version " + std::to_string(version));
  uint16_t wf = 0;
  if (!r.u16(wf)) return false;
  // These numbers must equal the WireFormat values that encode writes, and each must lead to the
  // matching body type. Unlike unknown proposals, an unknown format is an error, since the body
  // has no outer length by which to keep it whole.
  switch (wf) {
    case 1:
      return read_message_body<PublicMessage>(r, body);
    case 2:
      return read_message_body<PrivateMessage>(r, body);
    case 3:
      return read_message_body<Welcome>(r, body);
    case 4:
      return read_message_body<GroupInfo>(r, body);
    case 5:
      return read_message_body<KeyPackage>(r, body);
    default:
      return r.fail("unknown wire format " + std::to_string(wf));
  }
}

}  // namespace mls
