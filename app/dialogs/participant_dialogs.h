// The dialogs of a conversation's participants and settings: text entries,
// confirming a participant, the participant list, an invite code and its
// copy, a join request, the time to live of new messages. Each answers
// nothing when it was dismissed.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include "core/base/app_errors.h"
#include "core/conversations/conversation_members.h"
#include "models/resolved_participant.h"

class QWidget;

// A dialog with one text field: it closes with the field trimmed, or with
// nothing on "Annuler". Unless `allowBlank`, a blank text does not close it.
struct TextFieldDialog {
  const char* title;
  const char* label;
  const char* hint;         // or null
  const char* explanation;  // a line above the field, or null
  const char* confirm;
  int maxLength;  // 0: no limit; otherwise a counter shows under the field
  Qt::InputMethodHints inputHints;
  bool allowBlank;
};
QCoro::Task<std::optional<QString>> showTextFieldDialog(QWidget* owner, const TextFieldDialog& spec,
                                                        QString initial = QString());

extern const TextFieldDialog kAddParticipantDialog;
extern const TextFieldDialog kCreateInviteDialog;
extern const TextFieldDialog kRenameConversationDialog;

// "Confirmer le participant": true on "Confirmer l’ajout".
QCoro::Task<bool> showParticipantConfirmationDialog(QWidget* owner, ResolvedParticipant participant);

// "Participants (n)"; the member with `ownAccountId` is marked "Vous".
QCoro::Task<> showParticipantsDialog(QWidget* owner, QList<ConversationMember> members, QString ownAccountId);

// The platform's clipboard failed.
class ClipboardException : public AppException {
 public:
  using AppException::AppException;
};

// Where a copied text goes; fails with ClipboardException.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void setText(const QString& text) = 0;
  // The system clipboard.
  static std::shared_ptr<Clipboard> system();
};

// "Code d’invitation unique" with "Copier le code" and "Fermer".
QCoro::Task<> showInviteCodeDialog(QWidget* owner, QString code, QString reservedUsername,
                                   std::shared_ptr<Clipboard> clipboard);

enum class InviteClaimDecision { approve, reject, later };
// "InviteClaimDecision." + the value's name.
QString inviteClaimDecisionText(InviteClaimDecision decision);

// "Demande n sur m" for the claim of `username`.
QCoro::Task<std::optional<InviteClaimDecision>> showInviteClaimDialog(QWidget* owner, int position, int count,
                                                                      QString username);

// "Durée des nouveaux messages": the chosen seconds, none for "Sans
// expiration"; nothing when dismissed.
struct TtlChoice {
  const char* label;
  std::optional<qint64> seconds;
};
const std::vector<TtlChoice>& ttlChoices();
QCoro::Task<std::optional<std::optional<qint64>>> showTtlSheet(QWidget* owner);
