/*
 * Keeps one stored visibility state per account and conversation, and sorts conversation lists and
 * incoming deliveries by it. The functions that change a state go through hiddenKey and the
 * SecureStore, while the partition and the delivery check take callbacks instead. A conversation
 * without a stored state counts as visible.
 */
#include "core/conversation_visibility_filter.h"

#include "core/app_errors.h"

namespace conversation_visibility {

// Readers and writers must build the same key, so a change of this format would leave states
// already stored unfound.
QString hiddenKey(const QString& accountId, const QString& conversationId) {
  return QStringLiteral("merrowlantern.hidden.") + accountId + QLatin1Char('.') + conversationId;
}

QCoro::Task<std::optional<QString>> readConversationVisibility(SecureStore& storage, QString accountId,
                                                               QString conversationId) {
  std::optional<QString> value = co_await storage.read(hiddenKey(accountId, conversationId));
  co_return value;
}

QCoro::Task<bool> isConversationDeleted(SecureStore& storage, QString accountId, QString conversationId) {
  std::optional<QString> value = co_await storage.read(hiddenKey(accountId, conversationId));
  co_return ConversationVisibility::discardsIncoming(value);
}

QCoro::Task<> hideConversation(SecureStore& storage, QString accountId, QString conversationId) {
  const QString key = hiddenKey(accountId, conversationId);
  std::optional<QString> value = co_await storage.read(key);
  // Tested before the write, so a state that must not become hidden stays as it was.
  if (!ConversationVisibility::canHide(value))
    throw StateError(QStringLiteral("État de discussion protégé : masquage interdit"));
  co_await storage.write(key, ConversationVisibility::kHidden);
}

QCoro::Task<> markConversationDeleted(SecureStore& storage, QString accountId, QString conversationId) {
  // Written without reading first: it replaces whatever state was there.
  co_await storage.write(hiddenKey(accountId, conversationId), ConversationVisibility::kDeleted);
}

QCoro::Task<bool> restoreHiddenConversation(SecureStore& storage, QString accountId, QString conversationId) {
  const QString key = hiddenKey(accountId, conversationId);
  std::optional<QString> value = co_await storage.read(key);
  if (!ConversationVisibility::canRestore(value)) co_return false;
  // Removes the entry rather than writing another state, because absence is what marks a
  // conversation as visible.
  co_await storage.remove(key);
  co_return true;
}

}  // namespace conversation_visibility

QCoro::Task<ConversationVisibilityPartition> partitionConversationsByVisibility(QString accountId,
                                                                                ReadVisibility readVisibility,
                                                                                Json conversations) {
  if (accountId.trimmed().isEmpty()) throw StateError(QStringLiteral("Identité du compte non vérifiée"));
  ConversationVisibilityPartition partition;
  if (!conversations.is_array()) co_return partition;
  // The list is a by-value parameter kept in the coroutine's frame, so `entry` remains valid
  // across the wait below.
  for (const Json& entry : conversations) {
    if (!entry.is_object()) continue;
    std::optional<QString> id = json_values::optionalText(entry, "id");
    // Used only when "id" gives no text at all; an "id" of blanks is not replaced, and its entry
    // is skipped.
    if (!id) id = json_values::optionalText(entry, "conversation_id");
    if (!id) continue;
    const QString conversationId = id->trimmed();
    if (conversationId.isEmpty()) continue;
    std::optional<QString> value = co_await readVisibility(conversationId);
    if (!value) {
      partition.visible.push_back(entry);
    } else if (*value == ConversationVisibility::kHidden) {
      partition.hidden.push_back(entry);
    }
  }
  co_return partition;
}

// Returns true only after `discard` has finished; a failure in either callback reaches the caller.
QCoro::Task<bool> HiddenConversationDelivery::discardIfHidden(std::function<QCoro::Task<>()> discard,
                                                              std::function<QCoro::Task<bool>()> isDeleted) {
  if (!co_await isDeleted()) co_return false;
  co_await discard();
  co_return true;
}
