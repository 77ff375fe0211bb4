// The blocking dialog of the home screen: one user-name field and the
// choices "Débloquer" and "Bloquer".
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

class QWidget;

struct BlockContactChoice {
  QString action;  // "block" or "unblock"
  QString text;    // the field's text as typed
};

// Nothing when the dialog was cancelled or dismissed.
QCoro::Task<std::optional<BlockContactChoice>> showBlockContactDialog(QWidget* owner);
