/*
 * Lets one message id through at a time, holding it in opening_ while the two actions run and in
 * opened_ once it is consumed.
 */
#include "core/view_once_policy.h"

QCoro::Task<bool> ViewOnceGate::consumeAndReveal(Action consume, QString messageId, Action reveal) {
  if (opened_.contains(messageId) || opening_.contains(messageId)) co_return false;
  opening_.insert(messageId);
  try {
    co_await consume();
    // Marked before reveal: a failed consume can be tried again, a failed reveal cannot.
    opened_.insert(messageId);
    co_await reveal();
  } catch (...) {
    opening_.remove(messageId);
    throw;
  }
  opening_.remove(messageId);
  co_return true;
}

QString ViewOnceGate::replyPreview(const LocalMessage& message) {
  return message.viewOnce ? QStringLiteral("Message à voir une fois") : message.text;
}
