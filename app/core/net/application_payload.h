// The plaintext of every MLS application message: the UTF-8 JSON text of one
// object (a text, an attachment or a reaction), keys in a fixed order and
// optional keys left out. Also the attachment descriptor and the random ids
// the app gives to messages, reactions and key packages.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <variant>

#include "core/base/json_value.h"

namespace ApplicationPayload {

inline constexpr const char* kText = "text";
inline constexpr const char* kAttachment = "attachment";
inline constexpr const char* kReaction = "reaction";
inline constexpr const char* kReactionEmoji = "👍";
inline constexpr const char* kUnnamedAttachment = "Pièce jointe";

// {v, kind "text", id, text, sent_at, [expires_at], [view_once: true], [reply_to]}.
// The text is trimmed; a blank one is the ArgumentError "Message vide".
Json text(const QString& id, const QString& text, qint64 sentAtMs, std::optional<qint64> expiresAtMs,
          bool viewOnce, const std::optional<QString>& replyTo);

// {v, kind "attachment", id, text, sent_at, attachment, [expires_at]}; the
// text is the descriptor's name, or "Pièce jointe" without one.
Json attachment(const QString& id, const Json& descriptor, qint64 sentAtMs,
                std::optional<qint64> expiresAtMs);

// {v, kind "reaction", id, target_id, emoji "👍", sent_at}.
Json reaction(const QString& id, const QString& targetId, qint64 sentAtMs);

// The UTF-8 bytes that are encrypted.
QByteArray encode(const Json& payload);

// What a receiver takes from a payload.
struct ReceivedReaction {
  QString reactionId;
  QString targetId;
};

struct ReceivedMessage {
  QString id;
  QString text;
  qint64 sentAt = 0;
  std::optional<Json> attachment;
  std::optional<qint64> expiresAt;
  bool viewOnce = false;
  std::optional<QString> replyTo;
};

using Received = std::variant<ReceivedMessage, ReceivedReaction>;

// Reads decrypted application bytes. No value when the payload is not a JSON
// object, or is a reaction whose `id` and `target_id` are not both texts.
// Malformed UTF-8 or JSON is a FormatException; `sent_at` or `expires_at`
// present but not a number is a TypeFailure. A message without `id` takes
// `envelopeId`; one without `sent_at` takes `nowMs`.
std::optional<Received> read(const QByteArray& bytes, const QString& envelopeId, qint64 nowMs);

}  // namespace ApplicationPayload

// The descriptor of an encrypted attachment blob:
// {id, name, size, key (padded base64url), nonce_length 12, mac_length 16}.
Json attachmentDescriptor(const QString& attachmentId, const QString& name, qint64 size,
                          const QByteArray& key);

// 18 random bytes as base64url without "=": 24 characters of A-Z a-z 0-9 - _.
QString randomId();
