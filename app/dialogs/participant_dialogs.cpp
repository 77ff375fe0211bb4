/*
 * Builds the windows for managing who is in a conversation: adding, confirming and listing
 * participants, sharing an invite code, answering join requests, and choosing how long new
 * messages last. They collect or show data and leave every change to the conversation to the
 * caller. Simple questions use ui::Dialog, whose button callbacks produce the answer; the text
 * prompt, the invite code and the duration sheet use an OverlayRoute, which a closer callable ends
 * with a value. In both cases the coroutine suspends in exec until then, so widgets and handlers
 * must be in place before it.
 */
#include "dialogs/participant_dialogs.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/text_length.h"
#include "core/base/utf8.h"
#include "ui/overlay.h"
#include "ui/snack_bar.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace {

// The object name identifies the label within its dialog; it is read as Latin-1, so it should stay
// plain ASCII.
QLabel* dialogLine(const QString& text, const char* name, QWidget* parent = nullptr) {
  QLabel* l = ui::roleLabel(text, "subtitle", parent);
  l->setObjectName(QString::fromLatin1(name));
  return l;
}

class SystemClipboard : public Clipboard {
 public:
  void setText(const QString& text) override {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // showInviteCodeDialog catches this exception type alone and turns it into a message; another
    // type would escape from its button handler.
    if (!clipboard) throw ClipboardException(QStringLiteral("No clipboard"));
    clipboard->setText(text);
  }
};

}  // namespace

// Blank is not allowed here, so "Ajouter" on an empty field does nothing and the dialog stays
// open.
const TextFieldDialog kAddParticipantDialog = {"Ajouter un participant",
                                               "Identifiant du contact",
                                               nullptr,
                                               nullptr,
                                               "Ajouter",
                                               0,
                                               Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase,
                                               false};
// The reservation is optional, so blank is allowed and an empty answer means that no user name was
// given. The 15 minutes and the single use are only announced in this text; nothing in the dialog
// enforces them.
const TextFieldDialog kCreateInviteDialog = {
    "Générer un code d’invitation",
    "Réserver à un identifiant (facultatif)",
    "Identifiant MerrowLantern",
    "Une seule utilisation, valable 15 minutes. L’adhésion nécessite ensuite une validation.",
    "Générer",
    0,
    Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase,
    true};
// Blank is allowed, so the user can clear the name and confirm. The caller then receives an empty
// string, which is not the same as a cancel.
const TextFieldDialog kRenameConversationDialog = {"Nom commun de la discussion",
                                                   "Nom de la discussion",
                                                   nullptr,
                                                   nullptr,
                                                   "Enregistrer",
                                                   80,
                                                   Qt::ImhNone,
                                                   true};

// There are three outcomes to tell apart: no value after "Annuler" or a dismissal, an empty string
// when a blank field is confirmed and the spec allows it, and otherwise the trimmed text.
QCoro::Task<std::optional<QString>> showTextFieldDialog(QWidget* owner, const TextFieldDialog& spec,
                                                        QString initial) {
  ui::OverlayRoute<QString> route(owner, ui::Overlay::Kind::Dialog);
  QHBoxLayout* buttons = nullptr;
  QVBoxLayout* content = ui::buildDialogFrame(route.overlay()->panel(), u8(spec.title), &buttons);
  if (spec.explanation) content->addWidget(dialogLine(u8(spec.explanation), "dialogText"));
  auto* field = new ui::TextField(u8(spec.label));
  // The hint and the explanation may each be null: the participant prompt has neither, the invite
  // prompt has both.
  if (spec.hint) field->setHint(u8(spec.hint));
  field->edit()->setInputMethodHints(spec.inputHints);
  field->setMinimumWidth(320);
  content->addWidget(field);
  if (spec.maxLength > 0) {
    ui::limitShownCharacters(field->edit(), spec.maxLength);
    auto* counter = ui::roleLabel(QString(), "caption");
    counter->setObjectName(QStringLiteral("counter"));
    counter->setAlignment(Qt::AlignRight);
    content->addWidget(counter);
    const int max = spec.maxLength;
    // Shared by the text change signal and the first call below, so both write the same
    // "count/limit" form.
    auto count = [counter, max](const QString& text) {
      counter->setText(QStringLiteral("%1/%2").arg(shownCharacterCount(text)).arg(max));
    };
    QObject::connect(field->edit(), &QLineEdit::textChanged, counter, count);
    // Setting an empty initial text emits no change signal, so this call is what makes the counter
    // read "0/80" at first.
    count(QString());
  }
  // Set after the counter is connected, so a given name is counted at once: "Rugby" moves it from
  // "0/80" to "5/80".
  field->setText(initial);
  const auto close = route.closer();
  QPointer<ui::TextField> guard = field;
  const bool allowBlank = spec.allowBlank;
  auto submit = [close, guard, allowBlank] {
    const QString text = guard ? guard->text().trimmed() : QString();
    // With allowBlank, a field holding only spaces closes with an empty string; without it, the
    // click has no effect.
    if (allowBlank || !text.isEmpty()) close(text);
  };
  ui::addDialogButton(buttons, QStringLiteral("Annuler"), ui::ButtonRole::Text,
                      [close] { close(std::nullopt); });
  QPushButton* confirm = ui::addDialogButton(buttons, u8(spec.confirm), ui::ButtonRole::Filled, submit);
  confirm->setObjectName(QStringLiteral("confirm"));
  std::optional<QString> text = co_await route.exec();
  co_return text;
}

// Last check before someone is added: it shows the account that was found for the typed name. True
// comes only from the confirm button; "Annuler" and a dismissal both give false.
QCoro::Task<bool> showParticipantConfirmationDialog(QWidget* owner, ResolvedParticipant participant) {
  ui::Dialog<bool> dialog(owner, u8("Confirmer le participant"));
  dialog.content()->addWidget(dialogLine(u8("Compte : ") + participant.username, "account"));
  QLabel* id = dialogLine(u8("Identifiant : ") + participant.id, "accountId");
  // The id can be selected by mouse or keyboard, so it can be copied and compared elsewhere.
  id->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  dialog.content()->addWidget(id);
  dialog.content()->addWidget(
      dialogLine(u8("Appareils actifs : ") + QString::number(participant.activeDevices), "devices"));
  QLabel* warning = dialogLine(u8("Vérifiez que cet identifiant correspond bien à la personne souhaitée. "
                                  "L’ajout donne accès aux futurs "
                                  "messages chiffrés de cette discussion sur ses appareils actifs."),
                               "warning");
  warning->setStyleSheet(QStringLiteral("color: %1;").arg(ui::theme::kError.name()));
  dialog.content()->addWidget(warning);
  dialog.addButton(QStringLiteral("Annuler"), [] { return std::optional<bool>(false); });
  dialog.addButton(
      u8("Confirmer l’ajout"), [] { return std::optional<bool>(true); }, ui::ButtonRole::Filled);
  const std::optional<bool> answer = co_await dialog.exec();
  co_return answer.value_or(false);
}

// Purely informative: one row per member in the order given, with no sorting and no removal of
// duplicates. The number in the title is the size of the same list, so it matches the rows.
QCoro::Task<> showParticipantsDialog(QWidget* owner, QList<ConversationMember> members,
                                     QString ownAccountId) {
  ui::Dialog<bool> dialog(owner, u8("Participants (") + QString::number(members.size()) + u8(")"));
  dialog.content()->addWidget(dialogLine(
      u8("Le nombre de participants correspond aux comptes, pas aux appareils. Un même compte sur Android et "
         "Windows compte pour une seule personne."),
      "dialogText"));
  if (members.isEmpty()) {
    dialog.content()->addWidget(dialogLine(u8("Aucun participant enregistré."), "noMembers"));
  }
  for (const ConversationMember& m : members) {
    // Compared by account id, not by user name. The matching row gets the filled icon and the
    // "Vous" line; if no id matches, no row is marked.
    const bool self = m.id == ownAccountId;
    auto* row = new QWidget();
    row->setObjectName(QStringLiteral("member"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(4, 4, 4, 4);
    h->setSpacing(16);
    h->addWidget(
        ui::iconLabel(self ? ui::Icon::PersonFilled : ui::Icon::Person, 24, ui::theme::kPrimary, row));
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    auto* name = new ui::ElidedLabel(m.username, row);
    name->setProperty("role", QStringLiteral("title"));
    // The label may cut a long name with an ellipsis, so the tooltip keeps the full one within
    // reach.
    name->setToolTip(m.username);
    name->setObjectName(QStringLiteral("memberName"));
    texts->addWidget(name);
    if (self) texts->addWidget(dialogLine(u8("Vous"), "memberSubtitle", row));
    // The stretch gives the texts all the width left beside the icon.
    h->addLayout(texts, 1);
    dialog.content()->addWidget(row);
  }
  dialog.addButton(QStringLiteral("Fermer"), nullptr);
  // The answer is dropped, because closing is all this dialog can do.
  co_await dialog.exec();
}

// The object holds no state, so a new one for each call behaves the same as a shared one.
std::shared_ptr<Clipboard> Clipboard::system() { return std::make_shared<SystemClipboard>(); }

// The clipboard is passed in, so a caller can supply another implementation than the system one.
// It must not be null, since the copy button calls it without a check.
QCoro::Task<> showInviteCodeDialog(QWidget* owner, QString code, QString reservedUsername,
                                   std::shared_ptr<Clipboard> clipboard) {
  ui::OverlayRoute<bool> route(owner, ui::Overlay::Kind::Dialog);
  QHBoxLayout* buttons = nullptr;
  QVBoxLayout* content =
      ui::buildDialogFrame(route.overlay()->panel(), u8("Code d’invitation unique"), &buttons);
  auto* codeLabel = new QLabel(code);
  codeLabel->setObjectName(QStringLiteral("inviteCode"));
  codeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  codeLabel->setStyleSheet(QStringLiteral("font-size: 30px; font-weight: 700; letter-spacing: 2px;"));
  content->addWidget(codeLabel);
  content->addWidget(dialogLine(u8("Expire après 15 minutes · une seule utilisation."), "expiry"));
  // Without a reservation the line is left out, rather than shown with an empty name.
  if (!reservedUsername.isEmpty())
    content->addWidget(dialogLine(u8("Réservé à : ") + reservedUsername, "reserved"));
  QLabel* warning = dialogLine(u8("Le presse-papiers peut être accessible à d’autres applications. Effacez "
                                  "le code après utilisation."),
                               "warning");
  content->addWidget(warning);
  // The copy button leaves the dialog open and reports through a snack bar on this overlay. The
  // pointer turns null when the overlay is destroyed, and the handler checks that before showing
  // anything.
  QPointer<ui::Overlay> overlay = route.overlay();
  const auto close = route.closer();
  // The handler holds its own share of the clipboard and a copy of the code, so both last as long
  // as the button can be pressed.
  ui::addDialogButton(buttons, u8("Copier le code"), ui::ButtonRole::Text, [overlay, clipboard, code] {
    QString message;
    try {
      // The success message is set only once this call has returned; if it throws, the catch sets
      // the other message, so exactly one of them is shown.
      clipboard->setText(code);
      message = u8("Code copié dans le presse-papiers.");
    } catch (const ClipboardException&) {
      message = u8("Copie indisponible sur cet appareil.");
    }
    // For the snack-bar interval (4 seconds).
    if (overlay && !overlay->isFinished()) ui::SnackBarHost::show(overlay, message);
  });
  ui::addDialogButton(buttons, QStringLiteral("Fermer"), ui::ButtonRole::Filled, [close] { close(true); });
  co_await route.exec();
}

// Gives the decision as text, for example "InviteClaimDecision.reject". The strings are written
// out by hand, so renaming an enumerator does not change them.
QString inviteClaimDecisionText(InviteClaimDecision decision) {
  switch (decision) {
    case InviteClaimDecision::approve:
      return QStringLiteral("InviteClaimDecision.approve");
    case InviteClaimDecision::reject:
      return QStringLiteral("InviteClaimDecision.reject");
    // Leaves the switch for the return below, which also covers a value outside the enumeration.
    case InviteClaimDecision::later:
      break;
  }
  return QStringLiteral("InviteClaimDecision.later");
}

// The position is printed as given, so callers should count from 1: 2 and 5 give "Demande 2 sur
// 5". A dismissal answers no value, which stays distinct from "Plus tard", and the caller decides
// whether to treat them alike.
QCoro::Task<std::optional<InviteClaimDecision>> showInviteClaimDialog(QWidget* owner, int position, int count,
                                                                      QString username) {
  ui::Dialog<InviteClaimDecision> dialog(
      owner, u8("Demande ") + QString::number(position) + u8(" sur ") + QString::number(count));
  dialog.content()->addWidget(dialogLine(
      username + u8(" souhaite rejoindre cette discussion. Accepter autorise les prochains échanges. Refuser "
                    "invalide définitivement ce code d’invitation."),
      "dialogText"));
  // Takes a decision and returns a button callback that holds its own copy of it, so the three
  // buttons share one definition.
  auto answer = [](InviteClaimDecision d) { return [d] { return std::optional<InviteClaimDecision>(d); }; };
  dialog.addButton(u8("Plus tard"), answer(InviteClaimDecision::later));
  dialog.addButton(u8("Refuser"), answer(InviteClaimDecision::reject));
  dialog.addButton(u8("Accepter"), answer(InviteClaimDecision::approve), ui::ButtonRole::Filled);
  std::optional<InviteClaimDecision> decision = co_await dialog.exec();
  co_return decision;
}

// Durations are in seconds: 24 × 3600 = 86400, 7 × 86400 = 604800 and 30 × 86400 = 2592000. No
// value stands for messages that do not expire. The list is built on the first call, and the
// reference stays valid afterwards.
const std::vector<TtlChoice>& ttlChoices() {
  static const std::vector<TtlChoice> choices = {
      {"Sans expiration", std::nullopt},
      {"1 heure", 3600},
      {"24 heures", 86400},
      {"7 jours", 604800},
      {"30 jours", 2592000},
  };
  return choices;
}

// The two optionals mean different things. An empty outer one says the sheet was dismissed and the
// setting should stay; a filled outer one with an empty inner one is the choice "Sans expiration";
// "1 heure" gives 3600 in both layers. Callers have to test the outer one first.
QCoro::Task<std::optional<std::optional<qint64>>> showTtlSheet(QWidget* owner) {
  using Choice = std::optional<qint64>;
  ui::OverlayRoute<Choice> route(owner, ui::Overlay::Kind::BottomSheet);
  QFrame* panel = route.overlay()->panel();
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(12, 20, 12, 20);
  layout->setSpacing(0);
  auto* heading = ui::roleLabel(u8("Durée des nouveaux messages"), "title", panel);
  heading->setContentsMargins(16, 0, 16, 4);
  layout->addWidget(heading);
  auto* line = dialogLine(u8("Ce réglage s’applique uniquement aux nouveaux messages. Il ne supprime pas les "
                             "messages déjà reçus sur les appareils."),
                          "dialogText", panel);
  line->setContentsMargins(16, 0, 16, 8);
  layout->addWidget(line);
  const auto close = route.closer();
  for (const TtlChoice& choice : ttlChoices()) {
    const Choice seconds = choice.seconds;
    // The outer optional is written out so that an empty duration is passed on as a choice made,
    // not as a dismissal.
    ui::addSheetEntry(panel, ui::Icon::Timer, u8(choice.label),
                      [close, seconds] { close(std::optional<Choice>(seconds)); });
  }
  std::optional<Choice> chosen = co_await route.exec();
  co_return chosen;
}
