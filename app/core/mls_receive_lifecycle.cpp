/*
 * Allows one receive pass at a time, between tryBegin and finish, and lets closeAfter run an
 * action once no pass is active, refusing new ones meanwhile.
 */
#include "core/mls_receive_lifecycle.h"

#include "core/app_errors.h"

bool MlsReceiveLifecycle::tryBegin() {
  if (active_ || closing_) return false;
  active_ = std::make_shared<CompletionSignal>();
  return true;
}

void MlsReceiveLifecycle::finish() {
  if (!active_) throw StateError(QStringLiteral("No active MLS receive"));
  auto ended = std::move(active_);
  active_.reset();
  ended->complete();
}

QCoro::Task<void> MlsReceiveLifecycle::closeAfter(std::function<QCoro::Task<void>()> action) {
  // A second caller waits for the first closing and returns without running its own action.
  if (closing_) {
    auto running = closing_;
    co_await *running;
    co_return;
  }
  auto mine = std::make_shared<CompletionSignal>();
  // Set before the wait, so no new pass starts in between.
  closing_ = mine;
  std::exception_ptr failure;
  try {
    if (auto pass = active_) co_await *pass;
    co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  if (closing_ == mine) closing_.reset();
  mine->complete();
  if (failure) std::rethrow_exception(failure);
}
