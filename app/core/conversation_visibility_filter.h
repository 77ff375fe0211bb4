// Visibility of conversations on this device: shown, hidden ("1") or deleted
// here ("2"), kept in the secure store per account and conversation.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "core/json_values.h"
#include "core/secure_store.h"

struct ConversationVisibility {
  static inline const QString kHidden = QStringLiteral("1");
  static inline const QString kDeleted = QStringLiteral("2");

  // A conversation that is shown or already hidden may be hidden.
  static bool canHide(const std::optional<QString>& value) { return !value || *value == kHidden; }
  // Only a hidden conversation comes back.
  static bool canRestore(const std::optional<QString>& value) { return value && *value == kHidden; }
  // Messages for a conversation deleted on this device are dropped.
  static bool discardsIncoming(const std::optional<QString>& value) { return value && *value == kDeleted; }
};

// The visibility operations over the secure store (the session store's
// conversation-visibility methods are these).
namespace conversation_visibility {

// "merrowlantern.hidden." + account id + "." + conversation id.
QString hiddenKey(const QString& accountId, const QString& conversationId);

QCoro::Task<std::optional<QString>> readConversationVisibility(SecureStore& storage, QString accountId,
                                                               QString conversationId);
QCoro::Task<bool> isConversationDeleted(SecureStore& storage, QString accountId, QString conversationId);
// Writes "1"; a conversation deleted on this device fails with the StateError
// "État de discussion protégé : masquage interdit".
QCoro::Task<> hideConversation(SecureStore& storage, QString accountId, QString conversationId);
// Writes "2" whatever the value was.
QCoro::Task<> markConversationDeleted(SecureStore& storage, QString accountId, QString conversationId);
// Removes a "1" and answers true; any other value stays and the answer is false.
QCoro::Task<bool> restoreHiddenConversation(SecureStore& storage, QString accountId, QString conversationId);

}  // namespace conversation_visibility

// The server's conversation objects split into the main and the hidden list,
// each in the server's order.
struct ConversationVisibilityPartition {
  Json visible = Json::array();
  Json hidden = Json::array();
};

using ReadVisibility = std::function<QCoro::Task<std::optional<QString>>(QString conversationId)>;

// Conversations deleted on this device, or with an unknown value, are in
// neither list. A blank account id fails with the StateError
// "Identité du compte non vérifiée".
QCoro::Task<ConversationVisibilityPartition> partitionConversationsByVisibility(QString accountId,
                                                                                ReadVisibility readVisibility,
                                                                                Json conversations);

struct HiddenConversationDelivery {
  // Runs the discard action when the question answers true; answers whether
  // the message was discarded.
  static QCoro::Task<bool> discardIfHidden(std::function<QCoro::Task<>()> discard,
                                           std::function<QCoro::Task<bool>()> isDeleted);
};
