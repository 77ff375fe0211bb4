/*
 * Derives a card from each conversation's JSON and keeps the cards below two fixed rows.
 * setConversations() builds the wanted list aside, then edits the current one until both agree,
 * announcing each change so that views can follow the surviving rows. cards_ and keys_ run in
 * parallel: entry i of both belongs to model row i + 2, and insertions, removals and moves are
 * made in both.
 */
#include "models/conversation_list_model.h"

#include <QSet>
#include <QTextBoundaryFinder>

#include "core/base/json_values.h"
#include "core/conversations/conversation_members.h"

namespace {

// The title hash is reduced modulo the number of entries, so adding or removing one changes the
// colours of existing conversations.
constexpr QRgb kAvatarPalette[] = {0xFF2563EB, 0xFF7C3AED, 0xFF0891B2, 0xFF0D9488, 0xFFBE185D, 0xFFB45309};

// The text form of a member of "members": a map's user name, name or display
// name (the first one present), any other value's own text form.
QString memberName(const Json& member) {
  if (!member.is_object()) return jsonText(member);
  for (const char* key : {"username", "name", "display_name"})
    if (std::optional<QString> text = jsonOptionalText(member, key)) return *text;
  return {};
}

}  // namespace

QString conversationIdOf(const Json& conversation) {
  for (const char* key : {"id", "conversation_id"})
    if (std::optional<QString> text = jsonOptionalText(conversation, key)) return *text;
  return {};
}

QString conversationTitle(const Json& conversation, int position) {
  for (const char* key : {"name", "title", "display_name"}) {
    // A blank value counts as missing: a name of two spaces falls through to the title.
    const QString text = jsonOptionalText(conversation, key).value_or(QString()).trimmed();
    if (!text.isEmpty()) return text;
  }
  if (const Json* members = json_values::member(conversation, "members"); members && members->is_array()) {
    QStringList names;
    for (const Json& member : *members) {
      const QString name = memberName(member);
      // Blank names are skipped and do not use up one of the four places.
      if (name.trimmed().isEmpty()) continue;
      names << name;
      if (names.size() == 4) break;
    }
    if (!names.isEmpty()) return names.join(QStringLiteral(", "));
  }
  return QStringLiteral("Discussion %1").arg(position + 1);
}

ConversationAvatar conversationAvatar(const Json& conversation, const QString& title) {
  ConversationAvatar avatar;
  quint64 h = 0;
  // Works on code points, and the modulus keeps h below 2^31 so the product cannot overflow. For
  // "AB", h is 65, then 65 * 31 + 66 = 2081, and 2081 % 6 = 5 picks the last colour.
  for (const char32_t codePoint : title.toUcs4()) h = (h * 31 + codePoint) % (quint64(1) << 31);
  avatar.colour = QColor::fromRgba(kAvatarPalette[h % std::size(kAvatarPalette)]);
  const Json* participants = json_values::member(conversation, "participants");
  // Two participants alone do not make a group; a third one or a true "is_group" does.
  avatar.groupIcon = (participants && participants->is_array() && participants->size() > 2) ||
                     json_values::isTrue(conversation, "is_group");
  if (title.isEmpty()) {
    avatar.initial = QStringLiteral("?");
  } else {
    // Cutting at a grapheme boundary keeps an emoji or accented letter made of several code points
    // whole.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, title);
    const qsizetype end = graphemes.toNextBoundary();
    avatar.initial = title.left(end > 0 ? end : title.size()).toUpper();
  }
  return avatar;
}

QString conversationCountText(int count) {
  // French uses the singular for zero as well: "0 discussion", "1 discussion", "2 discussions".
  return QStringLiteral("%1 discussion%2").arg(count).arg(count >= 2 ? QStringLiteral("s") : QString());
}

ConversationListModel::ConversationListModel(QObject* parent) : QAbstractListModel(parent) {}

int ConversationListModel::rowCount(const QModelIndex& parent) const {
  // The list is flat, so a valid parent has no children.
  return parent.isValid() ? 0 : kFixedRows + cardCount();
}

ConversationListModel::RowKind ConversationListModel::kindOf(int row) {
  return row == 0 ? RowKind::Welcome : row == 1 ? RowKind::Header : RowKind::Card;
}

const ConversationCardData& ConversationListModel::card(int row) const { return cards_.at(row - kFixedRows); }

QVariant ConversationListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole) return {};
  switch (kindOf(index.row())) {
    case RowKind::Welcome:
      return QString();
    case RowKind::Header:
      return conversationCountText(cardCount());
    case RowKind::Card:
      return card(index.row()).title;
  }
  return {};
}

QString ConversationListModel::keyOf(const ConversationCardData& card, int position) {
  // The prefixes keep the two kinds of key apart: an id "#1" gives "=#1", while a card without an
  // id at position 1 gives "#1".
  return card.id.isEmpty() ? QStringLiteral("#%1").arg(position) : QStringLiteral("=") + card.id;
}

void ConversationListModel::setConversations(const Json& conversations) {
  std::vector<ConversationCardData> target;
  std::vector<QString> targetKeys;
  // Anything but an array is treated as an empty list and removes every card.
  if (conversations.is_array()) {
    for (const Json& conversation : conversations) {
      ConversationCardData c;
      c.id = conversationIdOf(conversation);
      c.title = conversationTitle(conversation, static_cast<int>(target.size()));
      c.subtitle = conversationParticipantSubtitle(conversation);
      c.avatar = conversationAvatar(conversation, c.title);
      targetKeys.push_back(keyOf(c, static_cast<int>(target.size())));
      target.push_back(std::move(c));
    }
  }
  const int before = cardCount();

  // Rows that go: removed first, from the end, so the rest only moves where
  // the order changed.
  const QSet<QString> wanted(targetKeys.begin(), targetKeys.end());
  // Going backwards keeps the indices still to be visited valid after an erase.
  for (int i = cardCount() - 1; i >= 0; --i) {
    if (wanted.contains(keys_[i])) continue;
    beginRemoveRows({}, kFixedRows + i, kFixedRows + i);
    cards_.erase(cards_.begin() + i);
    keys_.erase(keys_.begin() + i);
    endRemoveRows();
  }
  // After step i, cards 0 to i match the target. From A, B, C to C, A: B has already gone, step 0
  // moves C ahead of A, and step 1 finds A in place.
  for (int i = 0; i < static_cast<int>(target.size()); ++i) {
    if (i >= cardCount() || keys_[i] != targetKeys[i]) {
      int found = -1;
      for (int j = i + 1; j < cardCount(); ++j) {
        if (keys_[j] == targetKeys[i]) {
          found = j;
          break;
        }
      }
      if (found >= 0) {
        beginMoveRows({}, kFixedRows + found, kFixedRows + found, {}, kFixedRows + i);
        // Brings the found entry to i and shifts those from i to found - 1 down by one, as
        // announced to the views.
        std::rotate(cards_.begin() + i, cards_.begin() + found, cards_.begin() + found + 1);
        std::rotate(keys_.begin() + i, keys_.begin() + found, keys_.begin() + found + 1);
        endMoveRows();
      } else {
        beginInsertRows({}, kFixedRows + i, kFixedRows + i);
        cards_.insert(cards_.begin() + i, target[i]);
        keys_.insert(keys_.begin() + i, targetKeys[i]);
        endInsertRows();
        // The inserted card is the target's own, so there is nothing left to compare.
        continue;
      }
    }
    // The same key can carry new content, such as a changed title.
    if (!(cards_[i] == target[i])) {
      cards_[i] = target[i];
      const QModelIndex changed = index(kFixedRows + i);
      emit dataChanged(changed, changed);
    }
  }
  // Repeated keys can leave a surplus: going from A, A to a single A, both old rows pass the
  // removal above and the second is cut here.
  if (cardCount() > static_cast<int>(target.size())) {
    beginRemoveRows({}, kFixedRows + static_cast<int>(target.size()), kFixedRows + cardCount() - 1);
    cards_.resize(target.size());
    keys_.resize(target.size());
    endRemoveRows();
  }
  if (cardCount() != before) {
    const QModelIndex header = index(1);
    emit dataChanged(header, header);
  }
}
