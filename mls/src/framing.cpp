/*
 * Signs message content, wraps it as a PublicMessage or PrivateMessage, and undoes the wrapping on
 * receipt. When sending, sign_framed_content comes first, the caller then fills in a commit's
 * confirmation tag, and protect_message picks the wrapping from the signed wire format. When
 * receiving, parse_protocol_message decodes the bytes, check_incoming_wire_format applies the
 * group's policy, and unprotect_public or unprotect_private rebuilds the AuthenticatedContent
 * whose signature verify_framed_content checks. No state is kept here: message keys come from the
 * caller's SecretTree, the other secrets and the encoded group context are passed in.
 */
#include "mls/framing.h"

#include <algorithm>
#include <string>

namespace mls {

// ---- Wire-format policy --------------------------------------------------------

std::string_view policy_name(OutgoingWireFormatPolicy p) {
  return p == OutgoingWireFormatPolicy::AlwaysPlaintext ? "AlwaysPlaintext" : "AlwaysCiphertext";
}

// The last case breaks out to the final return, so a value outside the enum still yields a name
// and control cannot run off the end. content_type_name works the same way.
std::string_view policy_name(IncomingWireFormatPolicy p) {
  switch (p) {
    case IncomingWireFormatPolicy::AlwaysCiphertext:
      return "AlwaysCiphertext";
    case IncomingWireFormatPolicy::AlwaysPlaintext:
      return "AlwaysPlaintext";
    case IncomingWireFormatPolicy::Mixed:
      break;
  }
  return "Mixed";
}

std::string_view content_type_name(ContentType type) {
  switch (type) {
    case ContentType::application:
      return "application";
    case ContentType::proposal:
      return "proposal";
    case ContentType::commit:
      break;
  }
  return "commit";
}

// The fixed rules come first, and the policy is consulted only for proposals and commits from
// members. With incoming set to AlwaysPlaintext, for example, a private application message is
// still accepted at the second test, while a member's commit in a PrivateMessage reaches the
// policy and is refused.
Status check_incoming_wire_format(const WireFormatPolicy& policy, WireFormat wire_format,
                                  const Sender& sender, ContentType content_type) {
  if (wire_format != WireFormat::public_message && wire_format != WireFormat::private_message) {
    return make_error("Not a protocol message: " + std::string(wire_format_name(wire_format)));
  }
  if (content_type == ContentType::application) {
    if (wire_format != WireFormat::private_message) {
      return make_error("Application messages must be sent as PrivateMessage");
    }
    return ok_status();
  }
  // A sender outside the group has no access to the group's message keys, so its proposals and
  // commits can only arrive in the clear, even under AlwaysCiphertext.
  if (sender.sender_type != SenderType::member) {
    if (wire_format != WireFormat::public_message) {
      return make_error("Messages from non-members must be sent as PublicMessage");
    }
    return ok_status();
  }
  const bool is_private = wire_format == WireFormat::private_message;
  const bool allowed = policy.incoming == IncomingWireFormatPolicy::Mixed ||
                       (policy.incoming == IncomingWireFormatPolicy::AlwaysCiphertext && is_private) ||
                       (policy.incoming == IncomingWireFormatPolicy::AlwaysPlaintext && !is_private);
  if (!allowed) {
    return make_error("Incoming " + std::string(is_private ? "PrivateMessage" : "PublicMessage") + " " +
                      std::string(content_type_name(content_type)) +
                      " refused by the group's wire format policy (" +
                      std::string(policy_name(policy.incoming)) + ")");
  }
  return ok_status();
}

// ---- Content authentication ------------------------------------------------------

namespace {

// Decides whether the signature is bound to the group's current state. Signing, verifying and
// check_context must all use this one rule, or the two sides would build different signed bytes.
bool covers_context(const Sender& s) {
  return s.sender_type == SenderType::member || s.sender_type == SenderType::new_member_commit;
}

// FramedContentTBS with the group context given in its encoded form.
void write_tbs(Writer& w, WireFormat wire_format, const FramedContent& content, ByteSpan group_context) {
  w.u16(kMls10);
  w.u16(static_cast<uint16_t>(wire_format));
  content.encode(w);
  if (covers_context(content.sender)) w.fixed(group_context);
}

// Run before write_tbs, because an empty context would be encoded without complaint and give a
// signature bound to no group state. Other sender types pass with an empty context, as write_tbs
// leaves it out for them.
Status check_context(const FramedContent& content, ByteSpan group_context) {
  if (covers_context(content.sender) && group_context.empty()) {
    return make_error("The group context is required to authenticate a member's message");
  }
  return ok_status();
}

}  // namespace

// The wire format is part of the signed bytes, so it has to be chosen now: protect_public and
// protect_private refuse content signed for the other one. group_context is the TLS encoding of
// the GroupContext, not a hash of it.
Result<AuthenticatedContent> sign_framed_content(const crypto::CipherSuite& suite, WireFormat wire_format,
                                                 FramedContent content,
                                                 const crypto::SignaturePrivateKey& key,
                                                 ByteSpan group_context, crypto::Rng& rng) {
  if (wire_format != WireFormat::public_message && wire_format != WireFormat::private_message) {
    return make_error("Framed content travels as PublicMessage or PrivateMessage only");
  }
  MLS_TRY_STATUS(check_context(content, group_context));
  Writer w(256 + group_context.size());
  write_tbs(w, wire_format, content, group_context);
  if (!w.ok()) return make_error("Failed to encode FramedContentTBS: " + w.error());
  AuthenticatedContent ac;
  MLS_TRY_ASSIGN(ac.auth.signature, suite.sign_with_label(key, "FramedContentTBS", w.bytes(), rng));
  // The real tag cannot be known yet, since it depends on the confirmed transcript hash, which
  // covers this signature. The empty value is a placeholder that the caller must replace before
  // protecting the commit.
  if (content.content_type() == ContentType::commit) ac.auth.confirmation_tag = Bytes{};
  ac.wire_format = wire_format;
  // Moved only now, because write_tbs and the content type test above still read it.
  ac.content = std::move(content);
  return ac;
}

// Rebuilds the signed bytes from the decoded fields, so group_context must be byte for byte the
// one the sender signed under. For a commit that is the context of the epoch it was sent in, not
// of the epoch it creates.
Status verify_framed_content(const crypto::CipherSuite& suite, const AuthenticatedContent& content,
                             const crypto::SignaturePublicKey& key, ByteSpan group_context) {
  MLS_TRY_STATUS(check_context(content.content, group_context));
  Writer w(256 + group_context.size());
  write_tbs(w, content.wire_format, content.content, group_context);
  if (!w.ok()) return make_error("Failed to encode FramedContentTBS: " + w.error());
  if (!suite.verify_with_label(key, "FramedContentTBS", w.bytes(), content.auth.signature).ok()) {
    return make_error("Invalid signature on the message content");
  }
  return ok_status();
}

// ---- PublicMessage ---------------------------------------------------------------

namespace {

// The MAC covers the signed bytes followed by the auth data, so the signature and the confirmation
// tag must be final before this is called. Changing either afterwards makes the tag mismatch at
// the receiver.
Result<Bytes> membership_tag(const crypto::CipherSuite& suite, const FramedContent& content,
                             const FramedContentAuthData& auth, ByteSpan membership_key,
                             ByteSpan group_context) {
  Writer w(320 + group_context.size());
  write_tbs(w, WireFormat::public_message, content, group_context);
  auth.encode(w);
  if (!w.ok()) return make_error("Failed to encode AuthenticatedContentTBM: " + w.error());
  return suite.mac(membership_key, w.bytes());
}

}  // namespace

Result<PublicMessage> protect_public(const crypto::CipherSuite& suite, const AuthenticatedContent& content,
                                     ByteSpan membership_key, ByteSpan group_context) {
  if (content.wire_format != WireFormat::public_message) {
    return make_error("The content was signed for another wire format than PublicMessage");
  }
  if (content.content.content_type() == ContentType::application) {
    return make_error("Application messages must be sent as PrivateMessage");
  }
  // Stops a commit that comes straight from sign_framed_content with its placeholder tag still
  // empty.
  if (content.content.content_type() == ContentType::commit &&
      (!content.auth.confirmation_tag || content.auth.confirmation_tag->empty())) {
    return make_error("The commit carries no confirmation tag");
  }
  MLS_TRY_STATUS(check_context(content.content, group_context));
  PublicMessage pm;
  pm.content = content.content;
  pm.auth = content.auth;
  // Only members hold the membership key. For other senders the tag stays unset and membership_key
  // is not read.
  if (content.content.sender.sender_type == SenderType::member) {
    MLS_TRY_ASSIGN(Bytes tag, membership_tag(suite, pm.content, pm.auth, membership_key, group_context));
    pm.membership_tag = std::move(tag);
  }
  return pm;
}

// Checks the membership tag of a member's message but not the signature or a commit's confirmation
// tag. The caller must still pass the result to verify_framed_content with the sender's key.
Result<AuthenticatedContent> unprotect_public(const crypto::CipherSuite& suite, const PublicMessage& message,
                                              ByteSpan membership_key, ByteSpan group_context) {
  if (message.content.content_type() == ContentType::application) {
    return make_error("Application messages must be sent as PrivateMessage");
  }
  MLS_TRY_STATUS(check_context(message.content, group_context));
  if (message.content.sender.sender_type == SenderType::member) {
    if (!message.membership_tag) return make_error("The member's message carries no membership tag");
    MLS_TRY_ASSIGN(const Bytes expected,
                   membership_tag(suite, message.content, message.auth, membership_key, group_context));
    // Compared in constant time so that the duration does not reveal how many leading bytes of a
    // guessed tag were right.
    if (!constant_time_equal(expected, *message.membership_tag)) {
      return make_error("Membership tag does not match");
    }
  }
  AuthenticatedContent ac;
  ac.wire_format = WireFormat::public_message;
  ac.content = message.content;
  ac.auth = message.auth;
  return ac;
}

// ---- PrivateMessage --------------------------------------------------------------

Result<SenderDataKey> sender_data_key(const crypto::CipherSuite& suite, ByteSpan sender_data_secret,
                                      ByteSpan ciphertext) {
  // Both sides derive the key from the start of the content ciphertext, so it differs from message
  // to message. A ciphertext shorter than the secret size is sampled whole: with a secret size of
  // 32, a 20-byte ciphertext gives a 20-byte sample.
  const ByteSpan sample = ciphertext.first(std::min(ciphertext.size(), suite.secret_size()));
  SenderDataKey k;
  MLS_TRY_ASSIGN(k.key, suite.expand_with_label(sender_data_secret, "key", sample,
                                                static_cast<uint16_t>(suite.key_size())));
  MLS_TRY_ASSIGN(k.nonce, suite.expand_with_label(sender_data_secret, "nonce", sample,
                                                  static_cast<uint16_t>(suite.nonce_size())));
  return k;
}

namespace {

// Wipes a buffer that held plaintext before it is released.
struct WipeOnExit {
  // Held by reference, so the wipe follows the buffer if padding makes it move. Declare the guard
  // after its buffer: locals are destroyed in reverse order, and the bytes must still exist when
  // it runs. It also runs on early error returns.
  Bytes& b;
  ~WipeOnExit() { secure_wipe(b.data(), b.size()); }
};

// Sender and receiver both start from the ratchet's nonce and apply the same XOR to its first four
// bytes, so both reach the same result. The random guard keeps nonces apart if a key is ever used
// twice, such as after restoring old state.
void apply_reuse_guard(SecureBytes& nonce, const uint8_t guard[4]) {
  for (int i = 0; i < 4 && static_cast<std::size_t>(i) < nonce.size(); ++i) nonce[i] ^= guard[i];
}

}  // namespace

Result<MLSMessage> protect_message(const crypto::CipherSuite& suite, const AuthenticatedContent& content,
                                   ByteSpan context, ByteSpan membership_key, SecretTree& tree,
                                   ByteSpan sender_data_secret, uint32_t padding_size, crypto::Rng& rng) {
  // The signed wire format decides, not the policy. membership_key and context matter only on this
  // branch; the tree, sender data secret, padding and rng only on the other.
  if (content.wire_format == WireFormat::public_message) {
    MLS_TRY_ASSIGN(auto pm, protect_public(suite, content, membership_key, context));
    return MLSMessage{kMls10, std::move(pm)};
  }
  MLS_TRY_ASSIGN(auto pm, protect_private(suite, content, tree, sender_data_secret, padding_size, rng));
  return MLSMessage{kMls10, std::move(pm)};
}

Result<PrivateMessage> protect_private(const crypto::CipherSuite& suite, const AuthenticatedContent& content,
                                       SecretTree& tree, ByteSpan sender_data_secret, uint32_t padding_size,
                                       crypto::Rng& rng) {
  const FramedContent& fc = content.content;
  if (content.wire_format != WireFormat::private_message) {
    return make_error("The content was signed for another wire format than PrivateMessage");
  }
  if (fc.sender.sender_type != SenderType::member) {
    return make_error("Only members can send a PrivateMessage");
  }
  const ContentType type = fc.content_type();
  if (type == ContentType::commit &&
      (!content.auth.confirmation_tag || content.auth.confirmation_tag->empty())) {
    return make_error("The commit carries no confirmation tag");
  }

  // Plaintext: content, auth data and zero padding to a multiple of the padding size.
  PrivateMessageContent pmc;
  pmc.content = fc.content;
  pmc.auth = content.auth;
  Writer pw(fc.authenticated_data.size() + 256);
  pmc.encode(pw);
  if (!pw.ok()) return make_error("Failed to encode PrivateMessageContent: " + pw.error());
  Bytes plaintext = pw.take();
  WipeOnExit wipe_plaintext{plaintext};
  // The data is now in the encoded plaintext, so this working copy is wiped. The caller's own
  // content is left untouched.
  if (std::holds_alternative<ApplicationData>(pmc.content)) {
    auto& data = std::get<ApplicationData>(pmc.content).data;
    secure_wipe(data.data(), data.size());
  }
  if (padding_size > 0) {
    // With a padding size of 32, a 70-byte plaintext has rem 6 and grows by 26 to 96, while 64
    // bytes stay as they are. A padding size of 0 turns padding off and also avoids dividing by
    // zero.
    const std::size_t rem = plaintext.size() % padding_size;
    if (rem != 0) plaintext.resize(plaintext.size() + (padding_size - rem), 0);
  }

  // Asked for only after the checks and the encoding have succeeded, so refused content never
  // reaches the ratchet. The content type selects the ratchet, and the receiver makes the same
  // choice from the message's content_type field.
  MLS_TRY_ASSIGN(RatchetKey key, tree.next_sending_key(fc.sender.index, ratchet_type_for(type)));
  SenderData sd;
  sd.leaf_index = fc.sender.index;
  sd.generation = key.generation;
  MLS_TRY_STATUS(rng.fill(std::span<uint8_t>(sd.reuse_guard, 4)));
  apply_reuse_guard(key.nonce, sd.reuse_guard);

  PrivateMessage pm;
  pm.group_id = fc.group_id;
  pm.epoch = fc.epoch;
  pm.content_type = type;
  pm.authenticated_data = fc.authenticated_data;

  // These fields travel unencrypted but are bound to the ciphertext. unprotect_private must build
  // the same bytes from the received message, or opening fails.
  Writer aad(fc.group_id.size() + fc.authenticated_data.size() + 24);
  encode_private_content_aad(aad, fc.group_id, fc.epoch, type, fc.authenticated_data);
  MLS_TRY_ASSIGN(pm.ciphertext, suite.seal(key.key, key.nonce, aad.bytes(), plaintext));

  // Has to follow the content encryption, because the sender data key is derived from a sample of
  // the finished ciphertext.
  MLS_TRY_ASSIGN(const SenderDataKey sdk, sender_data_key(suite, sender_data_secret, pm.ciphertext));
  Writer sd_plain(12);
  sd.encode(sd_plain);
  Writer sd_aad(fc.group_id.size() + 16);
  encode_sender_data_aad(sd_aad, fc.group_id, fc.epoch, type);
  MLS_TRY_ASSIGN(pm.encrypted_sender_data, suite.seal(sdk.key, sdk.nonce, sd_aad.bytes(), sd_plain.bytes()));
  return pm;
}

// Takes no SecretTree, so the sender's leaf index and generation can be read without touching any
// ratchet. The leaf index is what the sender wrote; the content signature is what ties the message
// to that leaf.
Result<SenderData> decrypt_sender_data(const crypto::CipherSuite& suite, const PrivateMessage& message,
                                       ByteSpan sender_data_secret) {
  MLS_TRY_ASSIGN(const SenderDataKey sdk, sender_data_key(suite, sender_data_secret, message.ciphertext));
  Writer sd_aad(message.group_id.size() + 16);
  encode_sender_data_aad(sd_aad, message.group_id, message.epoch, message.content_type);
  auto sd_plain = suite.open(sdk.key, sdk.nonce, sd_aad.bytes(), message.encrypted_sender_data);
  if (!sd_plain.ok()) return make_error("Failed to decrypt the sender data: " + sd_plain.error());
  auto sd = SenderData::from_bytes(*sd_plain);
  if (!sd.ok()) return make_error("Malformed sender data: " + sd.error());
  return std::move(*sd);
}

Result<UnprotectedMessage> unprotect_private(const crypto::CipherSuite& suite, const PrivateMessage& message,
                                             SecretTree& tree, ByteSpan sender_data_secret,
                                             const ContentVerifier& verify) {
  MLS_TRY_ASSIGN(const SenderData sd, decrypt_sender_data(suite, message, sender_data_secret));

  // Content key, without consuming it yet.
  const ContentType type = message.content_type;
  MLS_TRY_ASSIGN(SecretTree::PendingKey pending,
                 tree.prepare_receive(sd.leaf_index, ratchet_type_for(type), sd.generation));
  // The guard is applied to a copy, so that pending still holds the key and nonce as the tree gave
  // them when it is handed to consume.
  SecureBytes nonce = pending.key.nonce;
  apply_reuse_guard(nonce, sd.reuse_guard);
  Writer aad(message.group_id.size() + message.authenticated_data.size() + 24);
  encode_private_content_aad(aad, message.group_id, message.epoch, type, message.authenticated_data);
  auto plaintext = suite.open(pending.key.key, nonce, aad.bytes(), message.ciphertext);
  if (!plaintext.ok()) return make_error("Failed to decrypt the message content: " + plaintext.error());
  auto pmc = PrivateMessageContent::from_bytes(*plaintext, type);
  if (!pmc.ok()) return make_error("Malformed message content: " + pmc.error());

  UnprotectedMessage out;
  out.generation = sd.generation;
  AuthenticatedContent& ac = out.content;
  // The verifier rebuilds the signed bytes from this object, so the wire format and the header
  // fields must be filled in before it is called. The sender is a member by definition, with the
  // leaf taken from the decrypted sender data.
  ac.wire_format = WireFormat::private_message;
  ac.content.group_id = message.group_id;
  ac.content.epoch = message.epoch;
  ac.content.sender = Sender{SenderType::member, sd.leaf_index};
  ac.content.authenticated_data = message.authenticated_data;
  ac.content.content = std::move(pmc->content);
  ac.auth = std::move(pmc->auth);

  // With no verifier set, the content is returned with its signature unchecked and the check falls
  // to the caller.
  if (verify) MLS_TRY_STATUS(verify(ac));
  // Comes last on purpose: a message that fails to decrypt, decode or verify returns earlier and
  // leaves the key in place, so a forgery cannot use up the key of the genuine message of that
  // generation.
  MLS_TRY_STATUS(tree.consume(std::move(pending)));
  return out;
}

// ---- Reading a message without a group ----------------------------------------------

ContentType ProtocolMessage::content_type() const {
  // The body is one of two types, so when it is not public, private_message() can be dereferenced
  // without a test. epoch() and group_id() rely on the same rule.
  if (const auto* pm = public_message()) return pm->content.content_type();
  return private_message()->content_type;
}

uint64_t ProtocolMessage::epoch() const {
  if (const auto* pm = public_message()) return pm->content.epoch;
  return private_message()->epoch;
}

// The reference points into this message and must not outlive it.
const Bytes& ProtocolMessage::group_id() const {
  if (const auto* pm = public_message()) return pm->content.group_id;
  return private_message()->group_id;
}

// Gives nullptr for a PrivateMessage, whose sender is encrypted and is known only after
// decrypt_sender_data.
const Sender* ProtocolMessage::public_sender() const {
  if (const auto* pm = public_message()) return &pm->content.sender;
  return nullptr;
}

Result<ProtocolMessage> parse_protocol_message(ByteSpan bytes, DecodeLimits* limits) {
  Reader r(bytes, limits);
  MLSMessage m;
  // finish() refuses bytes left over after a complete message, so the input must be exactly one
  // message. It is skipped when decoding fails, and r.error() then holds the decoding error.
  if (!m.decode(r) || !r.finish()) return make_error("Failed to deserialize message: " + r.error());
  using Body = std::variant<PublicMessage, PrivateMessage>;
  if (auto* pub = std::get_if<PublicMessage>(&m.body)) {
    return ProtocolMessage{m.version, Body(std::in_place_index<0>, std::move(*pub))};
  }
  if (auto* priv = std::get_if<PrivateMessage>(&m.body)) {
    return ProtocolMessage{m.version, Body(std::in_place_index<1>, std::move(*priv))};
  }
  // Reached by input that decodes correctly but is another kind of MLS message, such as a Welcome
  // or a KeyPackage.
  return make_error("Not a protocol message: expected mls_public_message or mls_private_message, got " +
                    std::string(wire_format_name(m.wire_format())));
}

}  // namespace mls
