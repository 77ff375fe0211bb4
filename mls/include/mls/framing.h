// Message framing (RFC 9420 section 6): signing and verifying framed
// content, PublicMessage with its membership tag, PrivateMessage with
// sender-data encryption, reuse guard, content encryption and padding; the
// group's wire-format policy; and reading an MLSMessage's header without
// any group state.
//
// `group_context` arguments are the TLS encoding of the current epoch's
// GroupContext (encode it once per epoch, not per message).
//
// Sending a private application message:
//   FramedContent fc{group_id, epoch, Sender{SenderType::member, my_leaf}, aad, ApplicationData{data}};
//   auto ac = sign_framed_content(suite, WireFormat::private_message, std::move(fc), signer, ctx, rng);
//   auto pm = protect_private(suite, *ac, tree, sender_data_secret, padding_size, rng);
// Receiving it:
//   auto ac = unprotect_private(suite, pm, tree, sender_data_secret, [&](const AuthenticatedContent& c) {
//     return verify_framed_content(suite, c, signature_key_of(c.content.sender.index), ctx);
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>

#include "mls/codec.h"
#include "mls/crypto/cipher_suite.h"
#include "mls/messages.h"
#include "mls/result.h"
#include "mls/secret_tree.h"

namespace mls {

// ---- Wire-format policy --------------------------------------------------------

enum class OutgoingWireFormatPolicy : uint8_t { AlwaysCiphertext, AlwaysPlaintext };
enum class IncomingWireFormatPolicy : uint8_t { AlwaysCiphertext, AlwaysPlaintext, Mixed };

struct WireFormatPolicy {
  OutgoingWireFormatPolicy outgoing = OutgoingWireFormatPolicy::AlwaysCiphertext;
  IncomingWireFormatPolicy incoming = IncomingWireFormatPolicy::AlwaysCiphertext;

  // The wire format of this member's outgoing handshake messages
  // (application messages are always private).
  WireFormat outgoing_handshake() const {
    return outgoing == OutgoingWireFormatPolicy::AlwaysPlaintext ? WireFormat::public_message
                                                                 : WireFormat::private_message;
  }
  bool operator==(const WireFormatPolicy&) const = default;
};

std::string_view policy_name(OutgoingWireFormatPolicy p);  // "AlwaysCiphertext", ...
std::string_view policy_name(IncomingWireFormatPolicy p);  // "AlwaysCiphertext", ..., "Mixed"

// Whether an incoming message of this wire format, sender and content type
// is acceptable. Application messages must be private whatever the policy.
// The incoming policy binds member senders only: external senders and new
// members (external joins) can only send public messages and are accepted.
Status check_incoming_wire_format(const WireFormatPolicy& policy, WireFormat wire_format,
                                  const Sender& sender, ContentType content_type);

// ---- Content authentication ------------------------------------------------------

// Signs `content` as FramedContentTBS for `wire_format` (the group context is
// covered for member and new-member-commit senders). A commit's confirmation
// tag is left empty for the caller to set.
Result<AuthenticatedContent> sign_framed_content(const crypto::CipherSuite& suite, WireFormat wire_format,
                                                 FramedContent content,
                                                 const crypto::SignaturePrivateKey& key,
                                                 ByteSpan group_context, crypto::Rng& rng);
// Verifies the signature of `content` with the sender's signature key.
Status verify_framed_content(const crypto::CipherSuite& suite, const AuthenticatedContent& content,
                             const crypto::SignaturePublicKey& key, ByteSpan group_context);

// ---- PublicMessage ---------------------------------------------------------------

// Frames signed content as a PublicMessage, with the membership tag for a
// member sender. Application content is refused.
Result<PublicMessage> protect_public(const crypto::CipherSuite& suite, const AuthenticatedContent& content,
                                     ByteSpan membership_key, ByteSpan group_context);
// Checks the membership tag of a member sender's message and gives its
// content (the signature is checked by the caller, who knows the sender's
// key: verify_framed_content). Application content is refused.
Result<AuthenticatedContent> unprotect_public(const crypto::CipherSuite& suite, const PublicMessage& message,
                                              ByteSpan membership_key, ByteSpan group_context);

// ---- PrivateMessage --------------------------------------------------------------

// Encrypts signed content (wire format private_message, member sender) with
// the sender's next ratchet key. With `padding_size` > 0 the plaintext is
// padded with zeros to a multiple of it.
Result<PrivateMessage> protect_private(const crypto::CipherSuite& suite, const AuthenticatedContent& content,
                                       SecretTree& tree, ByteSpan sender_data_secret, uint32_t padding_size,
                                       crypto::Rng& rng);

// Protects signed content in the wire format it was signed for: a
// PublicMessage with its membership tag, or a PrivateMessage.
Result<MLSMessage> protect_message(const crypto::CipherSuite& suite, const AuthenticatedContent& content,
                                   ByteSpan context, ByteSpan membership_key, SecretTree& tree,
                                   ByteSpan sender_data_secret, uint32_t padding_size, crypto::Rng& rng);

// Called with the decrypted content before its key is consumed: checks the
// sender (a non-blank leaf) and the signature. An error refuses the message
// and leaves the secret tree as it was.
using ContentVerifier = std::function<Status(const AuthenticatedContent&)>;

struct UnprotectedMessage {
  AuthenticatedContent content;
  uint32_t generation = 0;
};

// Decrypts the sender data and the content, checks the padding, runs
// `verify` (when given) and only then consumes the ratchet key: a message
// that fails anywhere consumes nothing, and a replayed one finds its key gone.
Result<UnprotectedMessage> unprotect_private(const crypto::CipherSuite& suite, const PrivateMessage& message,
                                             SecretTree& tree, ByteSpan sender_data_secret,
                                             const ContentVerifier& verify);

// Decrypts only the sender data of a PrivateMessage: who sent it and with
// which generation, e.g. to recognise this member's own messages before
// anything else is done with them. Consumes nothing.
Result<SenderData> decrypt_sender_data(const crypto::CipherSuite& suite, const PrivateMessage& message,
                                       ByteSpan sender_data_secret);

// sender_data_key / sender_data_nonce of a ciphertext (RFC 9420 6.3.2).
struct SenderDataKey {
  SecureBytes key;
  SecureBytes nonce;
};
Result<SenderDataKey> sender_data_key(const crypto::CipherSuite& suite, ByteSpan sender_data_secret,
                                      ByteSpan ciphertext);

// ---- Reading a message without a group ----------------------------------------------

// A PublicMessage or PrivateMessage as received, with its header fields.
struct ProtocolMessage {
  ProtocolVersion version = kMls10;
  std::variant<PublicMessage, PrivateMessage> body;

  WireFormat wire_format() const {
    return body.index() == 0 ? WireFormat::public_message : WireFormat::private_message;
  }
  const PublicMessage* public_message() const { return std::get_if<PublicMessage>(&body); }
  const PrivateMessage* private_message() const { return std::get_if<PrivateMessage>(&body); }
  ContentType content_type() const;
  uint64_t epoch() const;
  const Bytes& group_id() const;
  // The sender when the wire format shows it (PublicMessage only).
  const Sender* public_sender() const;
};

// Decodes exactly one MLSMessage and requires a protocol message. Errors:
// "Failed to deserialize message: {decoder text}" and
// "Not a protocol message: {wire format text}". Under `limits` when given.
Result<ProtocolMessage> parse_protocol_message(ByteSpan bytes, DecodeLimits* limits = nullptr);

// "application", "proposal" or "commit".
std::string_view content_type_name(ContentType type);

}  // namespace mls
