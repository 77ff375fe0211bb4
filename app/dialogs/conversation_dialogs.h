// The dialogs of the conversations screen: confirming a hide or a local
// deletion, the hidden conversations, and the steps of starting a
// conversation or joining one with a code. Each answers nothing when it was
// dismissed.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

#include "core/base/json_value.h"

class QWidget;

// A question with "Annuler" and `confirm`: true when confirmed.
QCoro::Task<bool> showConfirmDialog(QWidget* owner, QString title, QString text, QString confirm);

// "Discussions masquées": the id of the entry tapped.
QCoro::Task<std::optional<QString>> showHiddenConversationsDialog(QWidget* owner, Json hidden);

// "Nouvelle discussion": "direct", "group" or "join".
QCoro::Task<std::optional<QString>> showNewConversationChoice(QWidget* owner);

// A dialog with one text field that closes only with a text that is not
// blank once trimmed, and answers it trimmed.
struct TextEntryDialog {
  const char* title;
  const char* label;
  const char* hint;
  const char* explanation;  // a line above the field, or null
  const char* confirm;
  int maxLength;  // 0: no limit; otherwise a counter shows under the field
  Qt::InputMethodHints inputHints;
};
// The contact of a new conversation, the name of a new group, an invite code.
const TextEntryDialog& contactDialog(bool group);
extern const TextEntryDialog kGroupNameDialog;
extern const TextEntryDialog kJoinCodeDialog;

QCoro::Task<std::optional<QString>> showTextEntryDialog(QWidget* owner, const TextEntryDialog& spec);
