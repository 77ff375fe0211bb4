// Keeps receive passes and engine closes apart: one receive pass at a time,
// and no close while a pass runs.
#pragma once

#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/completion_signal.h"

class MlsReceiveLifecycle {
 public:
  // Whether a receive pass may start now; when it may, it is the active pass
  // until `finish`.
  bool tryBegin();
  // Ends the active pass; without one, the StateError "No active MLS receive".
  void finish();
  // Runs `action` once no pass is active. While it waits and runs, passes are
  // refused. A close asked for during another close waits for that one and
  // does not run its own action.
  //
  // With a patience, the close does not wait for the pass's end: the active
  // pass is asked to stop after the envelope in hand, and `action` runs once
  // it has stopped or the patience has run out, whichever comes first.
  QCoro::Task<void> closeAfter(std::function<QCoro::Task<void>()> action,
                               std::optional<std::chrono::milliseconds> patience = std::nullopt);

  bool isReceiving() const { return active_ != nullptr; }
  bool isClosing() const { return closing_ != nullptr; }
  // Whether the active pass is to stop before its next envelope.
  bool stopRequested() const { return stopRequested_; }

 private:
  std::shared_ptr<CompletionSignal> active_;
  std::shared_ptr<CompletionSignal> closing_;
  bool stopRequested_ = false;
};
