/*
 * Runs wakeOnce for one request at a time, repeating it when the same ids ask again during a pass.
 */
#include "core/background/background_wake_coordinator.h"

QCoro::Task<bool> BackgroundWakeCoordinator::request(QString accountId, QString deviceId) {
  if (accountId.isEmpty() || deviceId.isEmpty()) co_return false;
  if (running_) {
    if (accountId == accountId_ && deviceId == deviceId_) runAgain_ = true;
    co_return false;
  }
  // cancelPending() changes generation_, so this copy stops matching and the loop ends before its
  // next pass; a pass under way still finishes.
  const qint64 generation = generation_;
  running_ = true;
  accountId_ = accountId;
  deviceId_ = deviceId;
  auto done = std::make_shared<CompletionSignal>();
  done_ = done;

  bool delivered = false;
  int runs = 0;
  for (;;) {
    if (generation_ != generation) break;
    runAgain_ = false;
    ++runs;
    try {
      const bool ran = co_await wakeOnce(accountId, deviceId);
      if (ran) delivered = true;
    } catch (...) {
      // A failed pass is like a pass that delivered nothing.
    }
    if (!runAgain_ || runs >= kMaxRuns) break;
  }

  running_ = false;
  runAgain_ = false;
  accountId_.clear();
  deviceId_.clear();
  // The state is reset before the signal completes, so a waiter finds the coordinator idle.
  done_.reset();
  done->complete();
  co_return delivered;
}

void BackgroundWakeCoordinator::cancelPending() {
  ++generation_;
  runAgain_ = false;
}
