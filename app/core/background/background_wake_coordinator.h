// Coalesces native wake-ups into background receive passes: one request runs
// at a time, a wake-up for the same ids during a run asks for one more run,
// and a request makes at most three runs.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>

#include "core/base/completion_signal.h"

class BackgroundWakeCoordinator {
 public:
  static constexpr int kMaxRuns = 3;
  // One background pass for an account and device; true when it delivered
  // something.
  using WakeOnce = std::function<QCoro::Task<bool>(QString accountId, QString deviceId)>;

  explicit BackgroundWakeCoordinator(WakeOnce wakeOnce) : wakeOnce(std::move(wakeOnce)) {}

  // True when any run of this request delivered something; false at once for
  // empty ids or while a request runs (a request for the same ids then asks
  // for one more run, one for other ids is dropped).
  QCoro::Task<bool> request(QString accountId, QString deviceId);
  // Stops a running request before its next run.
  void cancelPending();

  bool isRunning() const noexcept { return running_; }
  // Completes when the running request ends (null when none runs).
  std::shared_ptr<CompletionSignal> runningRequest() const { return done_; }

 private:
  WakeOnce wakeOnce;
  bool running_ = false;
  bool runAgain_ = false;
  qint64 generation_ = 0;
  QString accountId_;
  QString deviceId_;
  std::shared_ptr<CompletionSignal> done_;
};
