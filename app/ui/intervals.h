// The UI's timed intervals, in one table, replaceable by tests.
#pragma once

#include <QTimer>
#include <chrono>
#include <functional>

namespace ui {

enum class Interval {
  SnackBar,           // how long one snack bar stays on screen
  ConversationsPoll,  // receive pass of the conversations screen
  DiscussionPoll,     // receive pass of an open discussion
};

std::chrono::milliseconds interval(Interval which);

// Replaces one interval while it lives (tests).
class IntervalOverride {
 public:
  IntervalOverride(Interval which, std::chrono::milliseconds value);
  ~IntervalOverride();
  IntervalOverride(const IntervalOverride&) = delete;
  IntervalOverride& operator=(const IntervalOverride&) = delete;

 private:
  Interval which_;
  std::chrono::milliseconds previous_;
};

// A timer owned by `owner` that calls `tick` every `which` (read when started).
QTimer* startRepeating(QObject* owner, Interval which, std::function<void()> tick);
// Calls `action` once after `which`, unless `owner` is gone by then.
void singleShot(QObject* owner, Interval which, std::function<void()> action);

}  // namespace ui
