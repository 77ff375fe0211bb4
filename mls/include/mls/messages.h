// The RFC 9420 structures as plain values, each with its TLS encoding:
// `encode(Writer&)` appends it, `decode(Reader&)` reads it (false on failure,
// the Reader holding the error text), and `T::from_bytes` decodes one whole
// buffer exactly. Decoding followed by encoding gives back the input bytes.
//
// Codes the protocol leaves open (credential, extension, proposal types,
// capability lists) are kept as given, unknown and GREASE values included.
// Enumerations with a closed set of values (content, sender, node types...)
// refuse unknown values. Wire forms of our own for open types (custom
// proposals, credentials of unknown type) are described in docs/mls-wire.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "mls/codec.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace mls {

using ProtocolVersion = uint16_t;
using CipherSuite = uint16_t;
using ExtensionType = uint16_t;
using ProposalType = uint16_t;
using CredentialType = uint16_t;

inline constexpr ProtocolVersion kMls10 = 1;

enum class WireFormat : uint16_t {
  public_message = 1,
  private_message = 2,
  welcome = 3,
  group_info = 4,
  key_package = 5,
};

enum class ContentType : uint8_t { application = 1, proposal = 2, commit = 3 };
enum class SenderType : uint8_t { member = 1, external = 2, new_member_proposal = 3, new_member_commit = 4 };
enum class LeafNodeSource : uint8_t { key_package = 1, update = 2, commit = 3 };
enum class NodeType : uint8_t { leaf = 1, parent = 2 };
enum class PskType : uint8_t { external = 1, resumption = 2 };
enum class ResumptionPskUsage : uint8_t { application = 1, reinit = 2, branch = 3 };

namespace credential_type {
inline constexpr CredentialType basic = 0x0001;
inline constexpr CredentialType x509 = 0x0002;
}  // namespace credential_type

namespace extension_type {
inline constexpr ExtensionType application_id = 0x0001;
inline constexpr ExtensionType ratchet_tree = 0x0002;
inline constexpr ExtensionType required_capabilities = 0x0003;
inline constexpr ExtensionType external_pub = 0x0004;
inline constexpr ExtensionType external_senders = 0x0005;
// Not in RFC 9420: registered by the MLS extensions work.
inline constexpr ExtensionType last_resort = 0x000A;
}  // namespace extension_type

namespace proposal_type {
inline constexpr ProposalType add = 0x0001;
inline constexpr ProposalType update = 0x0002;
inline constexpr ProposalType remove = 0x0003;
inline constexpr ProposalType psk = 0x0004;
inline constexpr ProposalType reinit = 0x0005;
inline constexpr ProposalType external_init = 0x0006;
inline constexpr ProposalType group_context_extensions = 0x0007;
// Not in RFC 9420: registered by the MLS extensions work.
inline constexpr ProposalType self_remove = 0x000A;
}  // namespace proposal_type

// True for the reserved GREASE code points (0x0A0A, 0x1A1A, ... 0xEAEA).
constexpr bool is_grease(uint16_t code) {
  return (code & 0x0F0F) == 0x0A0A && (code >> 12) == ((code >> 4) & 0xF) && (code >> 12) != 0xF;
}

// Declares the codec members shared by every structure.
#define MLS_TLS_CODEC(Type)                                                                 \
  void encode(Writer& w) const;                                                             \
  bool decode(Reader& r);                                                                   \
  static Result<Type> from_bytes(ByteSpan data) { return decode_exact<Type>(data, #Type); } \
  static Result<Type> from_bytes(ByteSpan data, DecodeLimits* limits) {                     \
    return decode_exact<Type>(data, #Type, limits);                                         \
  }                                                                                         \
  Result<Bytes> to_bytes() const { return encode_tls(*this); }                              \
  bool operator==(const Type&) const = default

// ---- Credentials and capabilities -------------------------------------------

struct Certificate {
  Bytes cert_data;
  MLS_TLS_CODEC(Certificate);
};

// `identity` for basic credentials, `certificates` for X.509 ones; any other
// type carries its body in `data` (our wire form: opaque<V> after the type),
// as does an X.509 credential whose content is no list of certificates.
struct Credential {
  CredentialType credential_type = credential_type::basic;
  Bytes identity;
  std::vector<Certificate> certificates;
  Bytes data;
  static Credential basic(Bytes identity);
  MLS_TLS_CODEC(Credential);
};

struct Capabilities {
  std::vector<ProtocolVersion> versions;
  std::vector<CipherSuite> cipher_suites;
  std::vector<ExtensionType> extensions;
  std::vector<ProposalType> proposals;
  std::vector<CredentialType> credentials;
  MLS_TLS_CODEC(Capabilities);
};

struct Lifetime {
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  MLS_TLS_CODEC(Lifetime);
};

// ---- Extensions ------------------------------------------------------------

// An extension as it travels: its type and its opaque data. The typed views
// below parse and build the data of the types the protocol interprets.
struct Extension {
  ExtensionType extension_type = 0;
  Bytes extension_data;
  MLS_TLS_CODEC(Extension);
};

using ExtensionList = std::vector<Extension>;

void encode_extensions(Writer& w, const ExtensionList& list);
bool decode_extensions(Reader& r, ExtensionList& list);
// The first extension of the given type, or nullptr.
const Extension* find_extension(const ExtensionList& list, ExtensionType type);
// True when two extensions of the list share a type.
bool has_duplicate_extension(const ExtensionList& list);

// Each typed view: `from_extension` checks the type and decodes the data
// exactly; `to_extension` builds the extension.
struct ApplicationId {
  Bytes application_id;
  static constexpr ExtensionType kType = extension_type::application_id;
  static Result<ApplicationId> from_extension(const Extension& e);
  Extension to_extension() const;
  MLS_TLS_CODEC(ApplicationId);
};

struct RequiredCapabilities {
  std::vector<ExtensionType> extension_types;
  std::vector<ProposalType> proposal_types;
  std::vector<CredentialType> credential_types;
  static constexpr ExtensionType kType = extension_type::required_capabilities;
  static Result<RequiredCapabilities> from_extension(const Extension& e);
  Extension to_extension() const;
  MLS_TLS_CODEC(RequiredCapabilities);
};

struct ExternalPub {
  Bytes external_pub;
  static constexpr ExtensionType kType = extension_type::external_pub;
  static Result<ExternalPub> from_extension(const Extension& e);
  Extension to_extension() const;
  MLS_TLS_CODEC(ExternalPub);
};

struct ExternalSender {
  Bytes signature_key;
  Credential credential;
  MLS_TLS_CODEC(ExternalSender);
};

struct ExternalSenders {
  std::vector<ExternalSender> senders;
  static constexpr ExtensionType kType = extension_type::external_senders;
  static Result<ExternalSenders> from_extension(const Extension& e);
  Extension to_extension() const;
  MLS_TLS_CODEC(ExternalSenders);
};

// A key package usable more than once; its data is empty.
struct LastResort {
  static constexpr ExtensionType kType = extension_type::last_resort;
  static Result<LastResort> from_extension(const Extension& e);
  Extension to_extension() const;
  MLS_TLS_CODEC(LastResort);
};

// ---- Leaves, key packages, tree nodes ---------------------------------------

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource leaf_node_source = LeafNodeSource::key_package;
  Lifetime lifetime;  // source key_package
  Bytes parent_hash;  // source commit
  ExtensionList extensions;
  Bytes signature;

  // LeafNodeTBS: the signed part; group id and leaf index are written for
  // the update and commit sources only.
  void encode_tbs(Writer& w, ByteSpan group_id, uint32_t leaf_index) const;
  Bytes tbs(ByteSpan group_id, uint32_t leaf_index) const;
  MLS_TLS_CODEC(LeafNode);
};

struct KeyPackage {
  ProtocolVersion version = kMls10;
  CipherSuite cipher_suite = 0;
  Bytes init_key;
  LeafNode leaf_node;
  ExtensionList extensions;
  Bytes signature;

  void encode_tbs(Writer& w) const;  // KeyPackageTBS
  Bytes tbs() const;
  MLS_TLS_CODEC(KeyPackage);
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<uint32_t> unmerged_leaves;
  MLS_TLS_CODEC(ParentNode);
};

struct Node {
  std::variant<LeafNode, ParentNode> value;
  NodeType node_type() const { return value.index() == 0 ? NodeType::leaf : NodeType::parent; }
  const LeafNode* leaf() const { return std::get_if<LeafNode>(&value); }
  const ParentNode* parent() const { return std::get_if<ParentNode>(&value); }
  MLS_TLS_CODEC(Node);
};

// optional<Node> ratchet_tree<V>, in array order (blank nodes are nullopt).
struct RatchetTree {
  std::vector<std::optional<Node>> nodes;
  static constexpr ExtensionType kType = extension_type::ratchet_tree;
  static Result<RatchetTree> from_extension(const Extension& e);
  static Result<RatchetTree> from_extension(const Extension& e, DecodeLimits* limits);
  Extension to_extension() const;
  MLS_TLS_CODEC(RatchetTree);
};

// ---- Update paths and HPKE ciphertexts --------------------------------------

struct HPKECiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  MLS_TLS_CODEC(HPKECiphertext);
};

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HPKECiphertext> encrypted_path_secret;
  MLS_TLS_CODEC(UpdatePathNode);
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  MLS_TLS_CODEC(UpdatePath);
};

// ---- Pre-shared keys ---------------------------------------------------------

struct PreSharedKeyID {
  PskType psktype = PskType::external;
  Bytes psk_id;                                                // external
  ResumptionPskUsage usage = ResumptionPskUsage::application;  // resumption
  Bytes psk_group_id;                                          // resumption
  uint64_t psk_epoch = 0;                                      // resumption
  Bytes psk_nonce;
  MLS_TLS_CODEC(PreSharedKeyID);
};

// PSKLabel, the input of the PSK secret's derivation (encoder only).
void encode_psk_label(Writer& w, const PreSharedKeyID& id, uint16_t index, uint16_t count);

// ---- Group context -----------------------------------------------------------

struct GroupContext {
  ProtocolVersion version = kMls10;
  CipherSuite cipher_suite = 0;
  Bytes group_id;
  uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  ExtensionList extensions;
  MLS_TLS_CODEC(GroupContext);
};

// ---- Proposals and commits ---------------------------------------------------

struct Add {
  KeyPackage key_package;
  MLS_TLS_CODEC(Add);
};
struct Update {
  LeafNode leaf_node;
  MLS_TLS_CODEC(Update);
};
struct Remove {
  uint32_t removed = 0;
  MLS_TLS_CODEC(Remove);
};
struct PreSharedKey {
  PreSharedKeyID psk;
  MLS_TLS_CODEC(PreSharedKey);
};
struct ReInit {
  Bytes group_id;
  ProtocolVersion version = kMls10;
  CipherSuite cipher_suite = 0;
  ExtensionList extensions;
  MLS_TLS_CODEC(ReInit);
};
struct ExternalInit {
  Bytes kem_output;
  MLS_TLS_CODEC(ExternalInit);
};
struct GroupContextExtensions {
  ExtensionList extensions;
  MLS_TLS_CODEC(GroupContextExtensions);
};
// A member asking to be removed; no body.
struct SelfRemove {
  MLS_TLS_CODEC(SelfRemove);
};
// Any other proposal type (GREASE included): our wire form is the 16-bit
// type followed by opaque payload<V>.
struct CustomProposal {
  ProposalType proposal_type = 0;
  Bytes payload;
  bool operator==(const CustomProposal&) const = default;
};

struct Proposal {
  using Body = std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions,
                            SelfRemove, CustomProposal>;
  Body body;
  ProposalType proposal_type() const;
  MLS_TLS_CODEC(Proposal);
};

// A proposal carried inline, or its reference (ProposalRef).
struct ProposalOrRef {
  std::variant<Proposal, Bytes> value;
  const Proposal* proposal() const { return std::get_if<Proposal>(&value); }
  const Bytes* reference() const { return std::get_if<Bytes>(&value); }
  MLS_TLS_CODEC(ProposalOrRef);
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  MLS_TLS_CODEC(Commit);
};

// ---- Framing ----------------------------------------------------------------

struct Sender {
  SenderType sender_type = SenderType::member;
  uint32_t index = 0;  // leaf_index (member) or sender_index (external)
  MLS_TLS_CODEC(Sender);
};

struct ApplicationData {
  Bytes data;
  bool operator==(const ApplicationData&) const = default;
};

struct FramedContent {
  Bytes group_id;
  uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  std::variant<ApplicationData, Proposal, Commit> content;
  ContentType content_type() const { return static_cast<ContentType>(content.index() + 1); }
  MLS_TLS_CODEC(FramedContent);
};

// FramedContentAuthData: the confirmation tag is present exactly for commits,
// so decoding takes the content type.
struct FramedContentAuthData {
  Bytes signature;
  std::optional<Bytes> confirmation_tag;
  void encode(Writer& w) const;
  bool decode(Reader& r, ContentType type);
  bool operator==(const FramedContentAuthData&) const = default;
};

// FramedContentTBS: what a sender signs. The group context is written for
// member and new_member_commit senders, who must provide it.
void encode_framed_content_tbs(Writer& w, WireFormat wire_format, const FramedContent& content,
                               const GroupContext* context);

struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::public_message;
  FramedContent content;
  FramedContentAuthData auth;
  MLS_TLS_CODEC(AuthenticatedContent);
};

// AuthenticatedContentTBM: the input of the membership tag.
void encode_authenticated_content_tbm(Writer& w, const FramedContent& content,
                                      const FramedContentAuthData& auth, const GroupContext& context);
// ConfirmedTranscriptHashInput and InterimTranscriptHashInput.
void encode_confirmed_transcript_hash_input(Writer& w, WireFormat wire_format, const FramedContent& content,
                                            ByteSpan signature);
void encode_interim_transcript_hash_input(Writer& w, ByteSpan confirmation_tag);

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  std::optional<Bytes> membership_tag;  // present exactly for member senders
  MLS_TLS_CODEC(PublicMessage);
};

struct PrivateMessage {
  Bytes group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  MLS_TLS_CODEC(PrivateMessage);
};

// The plaintext of a PrivateMessage: content, auth data, then zero padding
// up to the end of the plaintext (a non-zero padding byte is malformed).
struct PrivateMessageContent {
  std::variant<ApplicationData, Proposal, Commit> content;
  FramedContentAuthData auth;
  std::size_t padding = 0;
  void encode(Writer& w) const;
  bool decode(Reader& r, ContentType type);
  static Result<PrivateMessageContent> from_bytes(ByteSpan data, ContentType type);
  bool operator==(const PrivateMessageContent&) const = default;
};

// PrivateContentAAD and SenderDataAAD (encoders only).
void encode_private_content_aad(Writer& w, ByteSpan group_id, uint64_t epoch, ContentType type,
                                ByteSpan authenticated_data);
void encode_sender_data_aad(Writer& w, ByteSpan group_id, uint64_t epoch, ContentType type);

struct SenderData {
  uint32_t leaf_index = 0;
  uint32_t generation = 0;
  uint8_t reuse_guard[4] = {0, 0, 0, 0};
  MLS_TLS_CODEC(SenderData);
};

// ---- Group info and welcome --------------------------------------------------

struct GroupInfo {
  GroupContext group_context;
  ExtensionList extensions;
  Bytes confirmation_tag;
  uint32_t signer = 0;
  Bytes signature;

  void encode_tbs(Writer& w) const;  // GroupInfoTBS
  Bytes tbs() const;
  MLS_TLS_CODEC(GroupInfo);
};

struct PathSecret {
  SecureBytes path_secret;
  MLS_TLS_CODEC(PathSecret);
};

struct GroupSecrets {
  SecureBytes joiner_secret;
  std::optional<PathSecret> path_secret;
  std::vector<PreSharedKeyID> psks;
  MLS_TLS_CODEC(GroupSecrets);
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HPKECiphertext encrypted_group_secrets;
  MLS_TLS_CODEC(EncryptedGroupSecrets);
};

struct Welcome {
  CipherSuite cipher_suite = 0;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  MLS_TLS_CODEC(Welcome);
};

// ---- The outer message -------------------------------------------------------

struct MLSMessage {
  ProtocolVersion version = kMls10;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
  WireFormat wire_format() const { return static_cast<WireFormat>(body.index() + 1); }
  MLS_TLS_CODEC(MLSMessage);
};

// The name of a wire format ("mls_public_message", ...), for error texts.
std::string_view wire_format_name(WireFormat wf);

}  // namespace mls
