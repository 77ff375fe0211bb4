/*
 * Tracks view-once messages by id through two sets, one for openings in progress and one for those
 * already consumed.
 */
#include "core/conversations/view_once_policy.h"

QCoro::Task<bool> ViewOnceGate::consumeAndReveal(Action consume, QString messageId, Action reveal) {
  return run(state_, std::move(consume), std::move(messageId), std::move(reveal));
}

// A static coroutine: after each wait it touches only the shared state it
// holds, never the gate.
QCoro::Task<bool> ViewOnceGate::run(std::shared_ptr<State> state, Action consume, QString messageId,
                                    Action reveal) {
  if (state->opened.contains(messageId) || state->opening.contains(messageId)) co_return false;
  // Must precede the first wait: a second call arriving while consume is suspended then finds the
  // id and is refused.
  state->opening.insert(messageId);
  try {
    co_await consume();
    state->opened.insert(messageId);
    co_await reveal();
  } catch (...) {
    state->opening.remove(messageId);
    throw;
  }
  state->opening.remove(messageId);
  co_return true;
}

QString ViewOnceGate::replyPreview(const LocalMessage& message) {
  return message.viewOnce ? QStringLiteral("Message à voir une fois") : message.text;
}
