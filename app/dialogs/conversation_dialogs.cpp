/*
 * Builds the modal dialogs for hiding, restoring and starting conversations, and only reports what
 * the user picked; acting on it is left to the caller. The plain question uses ui::Dialog, whose
 * button callbacks produce the answer. The others build their own content in an OverlayRoute: the
 * frame comes first, because it supplies the button row, then tiles or a field are wired to the
 * route's closer, and the coroutine suspends in exec until a value or an empty optional arrives.
 */
#include "dialogs/conversation_dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/text_length.h"
#include "core/base/utf8.h"
#include "models/conversation_list_model.h"
#include "ui/overlay.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace {

// A list entry of a dialog: icon, title and a line under it.
QPushButton* dialogTile(ui::Icon icon, const QString& title, const QString& line, QWidget* parent = nullptr) {
  // The button has no text of its own, so the title is also set as its object name, accessible
  // name and tooltip.
  auto* tile = new QPushButton(parent);
  tile->setProperty("role", QStringLiteral("listTile"));
  tile->setObjectName(title);
  tile->setAccessibleName(title);
  auto* row = new QHBoxLayout(tile);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(16);
  row->addWidget(ui::iconLabel(icon, 24, ui::theme::kPrimary, tile));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(0);
  // One line each, cut with an ellipsis: a wrapping label would make the
  // dialog guess its height.
  auto* t = new ui::ElidedLabel(title, tile);
  t->setProperty("role", QStringLiteral("title"));
  t->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 500;"));
  texts->addWidget(t);
  auto* l = new ui::ElidedLabel(line, tile);
  l->setProperty("role", QStringLiteral("subtitle"));
  texts->addWidget(l);
  row->addLayout(texts, 1);
  tile->setToolTip(title);
  // The labels cover most of the button; without this they could take the mouse events meant for
  // it.
  for (QLabel* label : tile->findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
  // A push button takes its size hint from its own text and icon, not from the labels laid out
  // inside it, so the height for two lines is set by hand.
  tile->setMinimumHeight(64);
  return tile;
}

// Differs from the group entry in its title only. A limit of 0 means that no counter is built, and
// the input hints keep on-screen keyboards from completing or capitalising a user name.
const TextEntryDialog kDirectContactDialog = {"Discussion individuelle",
                                              "Identifiant du contact",
                                              "Ex. tobrin",
                                              nullptr,
                                              "Créer",
                                              0,
                                              Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase};
const TextEntryDialog kGroupContactDialog = {"Premier participant du groupe",
                                             "Identifiant du contact",
                                             "Ex. tobrin",
                                             nullptr,
                                             "Créer",
                                             0,
                                             Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase};

}  // namespace

// The limit of 80 makes showTextEntryDialog add a counter that starts at "0/80".
const TextEntryDialog kGroupNameDialog = {"Nom commun du groupe",
                                          "Nom visible par tous les participants",
                                          "Ex. Équipe de rugby",
                                          nullptr,
                                          "Créer le groupe",
                                          80,
                                          Qt::ImhNone};
// The uppercase hint only steers on-screen keyboards. The text is not converted here, so
// "ab12-cd34" is answered in lower case.
const TextEntryDialog kJoinCodeDialog = {"Rejoindre avec un code",
                                         "Code reçu",
                                         "AB12-CD34",
                                         "Demandez ce code à un participant de la discussion.",
                                         "Rejoindre",
                                         0,
                                         Qt::ImhNoPredictiveText | Qt::ImhPreferUppercase};

// Both entries have static storage, so the reference stays valid for as long as the program runs.
const TextEntryDialog& contactDialog(bool group) {
  return group ? kGroupContactDialog : kDirectContactDialog;
}

QCoro::Task<bool> showConfirmDialog(QWidget* owner, QString title, QString text, QString confirm) {
  ui::Dialog<bool> dialog(owner, title);
  auto* body = ui::roleLabel(text, "subtitle");
  body->setObjectName(QStringLiteral("dialogText"));
  dialog.content()->addWidget(body);
  dialog.addButton(QStringLiteral("Annuler"), nullptr);
  dialog.addButton(
      confirm, [] { return std::optional<bool>(true); }, ui::ButtonRole::Filled);
  const std::optional<bool> answer = co_await dialog.exec();
  // Only the confirm button produces true; "Annuler" and a dismissal both end as false.
  co_return answer.value_or(false);
}

QCoro::Task<std::optional<QString>> showHiddenConversationsDialog(QWidget* owner, Json hidden) {
  ui::OverlayRoute<QString> route(owner, ui::Overlay::Kind::Dialog);
  // Filled in by buildDialogFrame through the pointer, so the frame has to be built before any
  // button is added.
  QHBoxLayout* buttons = nullptr;
  QVBoxLayout* content = ui::buildDialogFrame(route.overlay()->panel(), u8("Discussions masquées"), &buttons);
  const auto close = route.closer();
  // Counts every entry from 0, including those whose tile ends up disabled.
  int position = 0;
  for (const Json& conversation : hidden) {
    const QString id = conversationIdOf(conversation);
    QPushButton* tile = dialogTile(ui::Icon::Eye, conversationTitle(conversation, position++),
                                   u8("Afficher de nouveau sur cet appareil"));
    // An entry without an id is still listed, but it cannot be chosen, as there would be nothing
    // to answer.
    tile->setEnabled(!id.isEmpty());
    // The id is copied into the handler because the loop variable is gone by the time of a click.
    // With the tile as context, the connection ends when the tile is destroyed.
    QObject::connect(tile, &QPushButton::clicked, tile, [close, id] { close(id); });
    content->addWidget(tile);
  }
  ui::addDialogButton(buttons, QStringLiteral("Fermer"), ui::ButtonRole::Text,
                      [close] { close(std::nullopt); });
  std::optional<QString> chosen = co_await route.exec();
  co_return chosen;
}

QCoro::Task<std::optional<QString>> showNewConversationChoice(QWidget* owner) {
  // The title and subtitle are shown to the user, while value is the answer the caller compares: a
  // click on "Discussion de groupe" answers "group". Changing a value therefore means changing the
  // callers too.
  struct Option {
    ui::Icon icon;
    const char* title;
    const char* subtitle;
    const char* value;
  };
  static const Option options[] = {
      {ui::Icon::Person, "Discussion individuelle", "Avec un identifiant MerrowLantern", "direct"},
      {ui::Icon::Group, "Discussion de groupe", "Commencer avec un participant, puis en ajouter", "group"},
      {ui::Icon::Key, "Rejoindre avec un code", "Code unique reçu d’un participant", "join"},
  };
  ui::OverlayRoute<QString> route(owner, ui::Overlay::Kind::Dialog);
  QHBoxLayout* buttons = nullptr;
  QVBoxLayout* content = ui::buildDialogFrame(route.overlay()->panel(), u8("Nouvelle discussion"), &buttons);
  const auto close = route.closer();
  for (const Option& o : options) {
    QPushButton* tile = dialogTile(o.icon, u8(o.title), u8(o.subtitle));
    const QString value = QString::fromLatin1(o.value);
    QObject::connect(tile, &QPushButton::clicked, tile, [close, value] { close(value); });
    content->addWidget(tile);
  }
  std::optional<QString> chosen = co_await route.exec();
  co_return chosen;
}

// The spec is read only while the dialog is being built. The handlers that run later hold copies
// of what they need, so they do not depend on the reference.
QCoro::Task<std::optional<QString>> showTextEntryDialog(QWidget* owner, const TextEntryDialog& spec) {
  ui::OverlayRoute<QString> route(owner, ui::Overlay::Kind::Dialog);
  QHBoxLayout* buttons = nullptr;
  QVBoxLayout* content = ui::buildDialogFrame(route.overlay()->panel(), u8(spec.title), &buttons);
  if (spec.explanation) content->addWidget(ui::roleLabel(u8(spec.explanation), "subtitle"));
  auto* field = new ui::TextField(u8(spec.label));
  field->setHint(u8(spec.hint));
  field->edit()->setInputMethodHints(spec.inputHints);
  content->addWidget(field);
  // The field opens empty, so the counter can start at a fixed 0; after that each text change
  // rewrites it.
  if (spec.maxLength > 0) {
    ui::limitShownCharacters(field->edit(), spec.maxLength);
    auto* counter = ui::roleLabel(QStringLiteral("0/%1").arg(spec.maxLength), "caption");
    counter->setObjectName(QStringLiteral("counter"));
    counter->setAlignment(Qt::AlignRight);
    content->addWidget(counter);
    // Copied so that the handler does not reach back into spec.
    const int max = spec.maxLength;
    QObject::connect(field->edit(), &QLineEdit::textChanged, counter, [counter, max](const QString& text) {
      counter->setText(QStringLiteral("%1/%2").arg(shownCharacterCount(text)).arg(max));
    });
  }
  const auto close = route.closer();
  QPointer<ui::TextField> guard = field;
  // Closes only with a text that is not blank; otherwise the dialog stays.
  auto submit = [close, guard] {
    // "  tobrin " closes the dialog with "tobrin", while three spaces trim to nothing and leave it
    // open. A field that is already destroyed counts as blank.
    const QString text = guard ? guard->text().trimmed() : QString();
    if (!text.isEmpty()) close(text);
  };
  ui::addDialogButton(buttons, QStringLiteral("Annuler"), ui::ButtonRole::Text,
                      [close] { close(std::nullopt); });
  ui::addDialogButton(buttons, u8(spec.confirm), ui::ButtonRole::Filled, submit);
  std::optional<QString> text = co_await route.exec();
  co_return text;
}
