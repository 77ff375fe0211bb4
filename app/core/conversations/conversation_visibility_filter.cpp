/*
 * Sorts conversations by asking the supplied reader for each one's stored value, and gates the
 * discarding of a message on a similar question. Storage is reached through these callbacks alone.
 */
#include "core/conversations/conversation_visibility_filter.h"

#include "core/base/app_errors.h"
#include "core/base/json_values.h"
#include "core/storage/secure_session.h"

QCoro::Task<ConversationVisibilityPartition> partitionConversationsByVisibility(QString accountId,
                                                                                ReadVisibility readVisibility,
                                                                                Json conversations) {
  if (accountId.trimmed().isEmpty()) throw StateError(QStringLiteral("Identité du compte non vérifiée"));
  ConversationVisibilityPartition partition;
  if (!conversations.is_array()) co_return partition;
  for (const Json& entry : conversations) {
    if (!entry.is_object()) continue;
    std::optional<QString> id = jsonOptionalText(entry, "id");
    // The second key is consulted only when the first gives no text. An "id" that is blank after
    // trimming skips the entry instead.
    if (!id) id = jsonOptionalText(entry, "conversation_id");
    if (!id) continue;
    const QString conversationId = id->trimmed();
    if (conversationId.isEmpty()) continue;
    // Lookups are awaited one after another, which keeps both lists in input order. The trimmed id
    // is used for the lookup, but the entry is stored unchanged.
    std::optional<QString> value = co_await readVisibility(conversationId);
    if (!value) {
      partition.visible.push_back(entry);
    } else if (*value == QLatin1String(ConversationVisibility::kHidden)) {
      partition.hidden.push_back(entry);
    }
  }
  co_return partition;
}

QCoro::Task<bool> HiddenConversationDelivery::discardIfHidden(std::function<QCoro::Task<>()> discard,
                                                              std::function<QCoro::Task<bool>()> isDeleted) {
  const bool deleted = co_await isDeleted();
  if (!deleted) co_return false;
  co_await discard();
  co_return true;
}
