// The conversations screen's list: how a conversation is named and drawn
// (id, title and avatar rules), and the list model of the screen: a welcome
// row, a header row with the count, then one card per conversation. Setting
// a new list changes only the rows that differ.
#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QString>
#include <vector>

#include "core/base/json_value.h"

// The value of "id", else of "conversation_id", in text form; empty when
// both are absent.
QString conversationIdOf(const Json& conversation);

// The title of the conversation shown at `position` (from 0) of its list:
// its name, title or display name; else up to four of its members' names;
// else "Discussion " and its position counted from 1.
QString conversationTitle(const Json& conversation, int position);

// The avatar of a card: a colour of the palette picked by the title's hash,
// and either the group icon or the title's first character in upper case.
struct ConversationAvatar {
  static constexpr int kSize = 54;
  QColor colour;
  bool groupIcon = false;
  QString initial;  // "?" for an empty title; unused with the group icon

  bool operator==(const ConversationAvatar&) const = default;
};
ConversationAvatar conversationAvatar(const Json& conversation, const QString& title);

// "1 discussion", "2 discussions".
QString conversationCountText(int count);

// What one card shows.
struct ConversationCardData {
  QString id;
  QString title;
  QString subtitle;
  ConversationAvatar avatar;

  bool operator==(const ConversationCardData&) const = default;
};

class ConversationListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum class RowKind { Welcome, Header, Card };
  static constexpr int kFixedRows = 2;  // welcome and header

  explicit ConversationListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  static RowKind kindOf(int row);
  // The card of a row from kFixedRows on.
  const ConversationCardData& card(int row) const;
  int cardCount() const { return static_cast<int>(cards_.size()); }

  // Shows `conversations` (the filtered list, in order): rows of
  // conversations that stay are kept (moved or updated where needed), the
  // others are removed or inserted; the header changes with the count.
  void setConversations(const Json& conversations);

 private:
  // Identifies a card across lists: its id, or its position when it has none.
  static QString keyOf(const ConversationCardData& card, int position);

  std::vector<ConversationCardData> cards_;
  std::vector<QString> keys_;
};
