/*
 * Turns stored messages into display bubbles and updates the list by replacing only the stretch
 * between the rows that match at both ends. Rows are paired by id, then kept rows are compared by
 * content to find those that need a dataChanged. messages_ and statuses_ hold the last input, so
 * that an identical update can be dropped early.
 */
#include "models/message_list_model.h"

#include "core/base/utf8.h"
#include "core/conversations/view_once_policy.h"

MessageBubble messageBubble(const LocalMessage& message, const QList<LocalMessage>& messages,
                            std::optional<QString> status) {
  MessageBubble b;
  b.id = message.id;
  b.outgoing = message.outgoing;
  if (message.replyTo) {
    // Stays in place when the message replied to is not in the list.
    QString preview = u8("Message précédent");
    for (const LocalMessage& m : messages) {
      if (m.id == *message.replyTo) {
        preview = ViewOnceGate::replyPreview(m);
        break;
      }
    }
    b.replyLine = u8("↪ ") + preview;
  }
  // View-once is tested before the attachment, so such a message shows a fixed label and its own
  // text is not copied into the bubble.
  if (message.viewOnce && message.outgoing) {
    b.content = MessageBubble::Content::ViewOnceSent;
    b.text = u8("Message à voir une fois envoyé");
  } else if (message.viewOnce) {
    b.content = MessageBubble::Content::ViewOnceReceived;
    b.text = u8("Voir une fois");
  } else if (message.attachment) {
    b.content = MessageBubble::Content::Attachment;
    b.text = message.text;
  } else {
    b.text = message.text;
  }
  if (message.reactionCount > 0) b.reactions = u8("👍 ") + QString::number(message.reactionCount);
  b.status = std::move(status);
  return b;
}

MessageListModel::MessageListModel(QObject* parent) : QAbstractListModel(parent) {}

int MessageListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(bubbles_.size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(bubbles_.size())) return {};
  const MessageBubble& bubble = bubbles_[std::size_t(index.row())];
  if (role == Qt::DisplayRole) return bubble.text;
  // A row without a status answers with an empty variant.
  if (role == Qt::StatusTipRole && bubble.status) return *bubble.status;
  return {};
}

int MessageListModel::rowOf(const QString& messageId) const {
  for (int i = 0; i < int(bubbles_.size()); ++i)
    if (bubbles_[std::size_t(i)].id == messageId) return i;
  return -1;
}

void MessageListModel::setMessages(QList<LocalMessage> messages, QHash<QString, QString> statuses) {
  // An unchanged input emits no signal.
  if (messages == messages_ && statuses == statuses_) return;
  std::vector<MessageBubble> next;
  next.reserve(std::size_t(messages.size()));
  for (const LocalMessage& m : messages) {
    const auto status = statuses.constFind(m.id);
    next.push_back(messageBubble(
        m, messages, status == statuses.constEnd() ? std::nullopt : std::optional<QString>(*status)));
  }

  const int oldCount = int(bubbles_.size());
  const int newCount = int(next.size());
  // From a, b, c, d to a, x, d, prefix and suffix are both 1: rows 1 and 2 are removed and one row
  // is inserted at 1.
  int prefix = 0;
  while (prefix < oldCount && prefix < newCount &&
         bubbles_[std::size_t(prefix)].id == next[std::size_t(prefix)].id)
    ++prefix;
  int suffix = 0;
  // Subtracting prefix keeps the two ends from claiming the same row. From a, a to a, prefix is 1
  // and suffix stays 0.
  while (suffix < oldCount - prefix && suffix < newCount - prefix &&
         bubbles_[std::size_t(oldCount - 1 - suffix)].id == next[std::size_t(newCount - 1 - suffix)].id)
    ++suffix;

  // Kept rows that changed, before the middle is replaced (their rows in the
  // old list).
  std::vector<int> changed;
  for (int i = 0; i < prefix; ++i)
    if (!(bubbles_[std::size_t(i)] == next[std::size_t(i)])) changed.push_back(i);
  for (int k = 0; k < suffix; ++k)
    if (!(bubbles_[std::size_t(oldCount - 1 - k)] == next[std::size_t(newCount - 1 - k)]))
      changed.push_back(newCount - 1 - k);  // row after the middle is replaced

  const int removeEnd = oldCount - suffix;  // exclusive
  if (removeEnd > prefix) {
    beginRemoveRows({}, prefix, removeEnd - 1);
    bubbles_.erase(bubbles_.begin() + prefix, bubbles_.begin() + removeEnd);
    // messages_ follows the same edits as bubbles_, so both have the announced length when each
    // signal ends.
    messages_.remove(prefix, removeEnd - prefix);
    endRemoveRows();
  }
  const int insertEnd = newCount - suffix;  // exclusive
  if (insertEnd > prefix) {
    beginInsertRows({}, prefix, insertEnd - 1);
    bubbles_.insert(bubbles_.begin() + prefix, next.begin() + prefix, next.begin() + insertEnd);
    for (int i = prefix; i < insertEnd; ++i) messages_.insert(i, messages[i]);
    endInsertRows();
  }
  // Every row now holds the new list's content.
  bubbles_ = std::move(next);
  messages_ = std::move(messages);
  statuses_ = std::move(statuses);
  // Sent last, so that views reading the rows in response get the new content.
  for (int row : changed) emit dataChanged(index(row), index(row));
}
