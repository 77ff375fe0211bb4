/*
 * Keeps the UI's durations in one mutable table that is read at the moment a timer starts, so an
 * override reaches only timers started while it lives.
 */
#include "ui/intervals.h"

#include <map>

namespace ui {

namespace {

using namespace std::chrono_literals;

std::map<Interval, std::chrono::milliseconds>& table() {
  static std::map<Interval, std::chrono::milliseconds> values = {
      {Interval::SnackBar, 4000ms},
      {Interval::ConversationsPoll, 10000ms},
      {Interval::DiscussionPoll, 5000ms},
  };
  return values;
}

}  // namespace

std::chrono::milliseconds interval(Interval which) { return table().at(which); }

IntervalOverride::IntervalOverride(Interval which, std::chrono::milliseconds value)
    : which_(which), previous_(interval(which)) {
  table()[which] = value;
}

// Writes back the value seen at construction, so nested overrides of one interval must end in
// reverse order; otherwise the value of an ended override stays in the table.
IntervalOverride::~IntervalOverride() { table()[which_] = previous_; }

QTimer* startRepeating(QObject* owner, Interval which, std::function<void()> tick) {
  auto* timer = new QTimer(owner);
  timer->setInterval(interval(which));
  QObject::connect(timer, &QTimer::timeout, owner, std::move(tick));
  timer->start();
  return timer;
}

void singleShot(QObject* owner, Interval which, std::function<void()> action) {
  QTimer::singleShot(interval(which), owner, std::move(action));
}

}  // namespace ui
