/*
 * Uses two signals as locks: active_ stands for the running receive pass, closing_ for the running
 * close, and tryBegin refuses while either is set. finish completes the pass's signal, which wakes
 * a close waiting in closeAfter.
 */
#include "core/context/mls_receive_lifecycle.h"

#include <QCoro/QCoroTimer>

#include "core/base/app_errors.h"

bool MlsReceiveLifecycle::tryBegin() {
  if (active_ || closing_) return false;
  active_ = std::make_shared<CompletionSignal>();
  stopRequested_ = false;
  return true;
}

void MlsReceiveLifecycle::finish() {
  if (!active_) throw StateError(QStringLiteral("No active MLS receive"));
  auto ended = std::move(active_);
  active_.reset();
  ended->complete();
}

QCoro::Task<void> MlsReceiveLifecycle::closeAfter(std::function<QCoro::Task<void>()> action,
                                                  std::optional<std::chrono::milliseconds> patience) {
  if (closing_) {
    auto running = closing_;
    co_await *running;
    co_return;
  }
  auto mine = std::make_shared<CompletionSignal>();
  // Set before the first wait, so no new pass can begin between the end of the old one and the
  // action.
  closing_ = mine;
  std::exception_ptr failure;
  try {
    if (auto pass = active_; pass && !patience) {
      co_await *pass;
    } else if (pass) {
      stopRequested_ = true;
      const auto deadline = std::chrono::steady_clock::now() + *patience;
      while (!pass->isCompleted() && std::chrono::steady_clock::now() < deadline)
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
    co_await action();
  } catch (...) {
    // Held back until closing_ is cleared and the waiters are released; otherwise passes would
    // stay refused after a failed action.
    failure = std::current_exception();
  }
  if (closing_ == mine) closing_.reset();
  mine->complete();
  if (failure) std::rethrow_exception(failure);
}
