// Opening a view-once message: it leaves the archive before its content is
// shown, and is shown at most once per gate.
#pragma once

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>

#include "core/storage/local_message_store.h"

class ViewOnceGate {
 public:
  using Action = std::function<QCoro::Task<>()>;

  // Runs `consume` (removal from the archive), then `reveal`; answers false at
  // once when the id is already opened or being opened. A failure of
  // `consume` leaves the id unopened, a failure of `reveal` leaves it opened;
  // either goes to the caller.
  //
  // The running flow shares the gate's state and records its progress there,
  // so it may outlive the gate (and the screen holding it).
  //
  // Build the actions as named objects before the co_await: GCC 12 destroys
  // the captures of a lambda written inside a co_await expression twice.
  QCoro::Task<bool> consumeAndReveal(Action consume, QString messageId, Action reveal);

  // The text shown for a message quoted in a reply.
  static QString replyPreview(const LocalMessage& message);

  bool isOpened(const QString& messageId) const { return state_->opened.contains(messageId); }

 private:
  struct State {
    QSet<QString> opening;
    QSet<QString> opened;
  };
  static QCoro::Task<bool> run(std::shared_ptr<State> state, Action consume, QString messageId,
                               Action reveal);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};
