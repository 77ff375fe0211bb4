// The discussion screen's message list: what each bubble shows, computed
// from the archive's messages, and the list model that changes only the rows
// that differ when a new list arrives (an archive holds up to 5000 messages).
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>
#include <optional>
#include <vector>

#include "core/storage/local_message_store.h"

// What one bubble shows, from top to bottom.
struct MessageBubble {
  enum class Content { Text, ViewOnceSent, ViewOnceReceived, Attachment };

  QString id;
  bool outgoing = false;
  std::optional<QString> replyLine;  // "↪ " and the quoted message's preview
  Content content = Content::Text;
  QString text;                      // the text, the file name, or the view-once line
  std::optional<QString> reactions;  // "👍 " and the count, when above 0
  std::optional<QString> status;     // where a sent message is, while the server has not confirmed it

  bool operator==(const MessageBubble&) const = default;
};

// The bubble of `message` within `messages` (the reply target is looked up
// in the list), with the line `status` under it when given.
MessageBubble messageBubble(const LocalMessage& message, const QList<LocalMessage>& messages,
                            std::optional<QString> status = std::nullopt);

class MessageListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  explicit MessageListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  // The bubble's text; its status line as the status tip.
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  const MessageBubble& bubble(int row) const { return bubbles_[std::size_t(row)]; }
  const LocalMessage& message(int row) const { return messages_[row]; }
  const QList<LocalMessage>& messages() const { return messages_; }
  int rowOf(const QString& messageId) const;

  // Shows `messages` (oldest first), each with its line of `statuses` (by
  // message id): rows at the start and end whose message stays are kept,
  // and updated only when their bubble changed; the rows between are
  // removed and inserted. Nothing happens for an equal list.
  void setMessages(QList<LocalMessage> messages, QHash<QString, QString> statuses = {});

 private:
  QList<LocalMessage> messages_;
  QHash<QString, QString> statuses_;
  std::vector<MessageBubble> bubbles_;
};
