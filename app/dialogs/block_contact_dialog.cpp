/*
 * Asks for a contact's user name and answers it together with the action of the button pressed.
 */
#include "dialogs/block_contact_dialog.h"

#include <QPointer>
#include <QVBoxLayout>

#include "ui/overlay.h"
#include "ui/widgets.h"

QCoro::Task<std::optional<BlockContactChoice>> showBlockContactDialog(QWidget* owner) {
  ui::Dialog<BlockContactChoice> dialog(owner, QStringLiteral("Blocage et anti-spam"));
  auto* field = new ui::TextField(QStringLiteral("Identifiant MerrowLantern"));
  field->setHint(QStringLiteral("contact"));
  field->edit()->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  field->setMinimumWidth(320);
  dialog.content()->addWidget(field);
  // Becomes null if the field is destroyed first; the callbacks then answer an empty text.
  QPointer<ui::TextField> guard = field;
  // Makes the callback for one action. The field is read when the button is pressed, and its text
  // goes out untrimmed and possibly blank, so the caller has to check it.
  auto choice = [guard](const char* action) {
    return [guard, action]() -> std::optional<BlockContactChoice> {
      return BlockContactChoice{QString::fromLatin1(action), guard ? guard->text() : QString()};
    };
  };
  dialog.addButton(QStringLiteral("Annuler"), nullptr);
  dialog.addButton(QString::fromUtf8("Débloquer"), choice("unblock"));
  dialog.addButton(QStringLiteral("Bloquer"), choice("block"), ui::ButtonRole::Filled);
  field->edit()->setFocus();
  std::optional<BlockContactChoice> result = co_await dialog.exec();
  co_return result;
}
