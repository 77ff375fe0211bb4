// One-shot completion signals for chaining asynchronous work on the event
// loop. Waiters are resumed from the event loop, never inline, so a long
// chain of operations does not grow the stack.
#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace completion_detail {

inline void resumeLater(std::coroutine_handle<> h) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
}

}  // namespace completion_detail

// Completes once; any number of coroutines may wait for it, before or after.
class CompletionSignal {
 public:
  bool isCompleted() const noexcept { return done_; }

  void complete() {
    if (done_) return;
    done_ = true;
    auto waiters = std::move(waiters_);
    for (auto h : waiters) completion_detail::resumeLater(h);
  }

  auto operator co_await() noexcept {
    struct Awaiter {
      CompletionSignal* self;
      bool await_ready() const noexcept { return self->done_; }
      void await_suspend(std::coroutine_handle<> h) { self->waiters_.push_back(h); }
      void await_resume() const noexcept {}
    };
    return Awaiter{this};
  }

 private:
  bool done_ = false;
  std::vector<std::coroutine_handle<>> waiters_;
};

// A result (value or failure) that several coroutines wait for.
template <typename T>
class SharedResult {
 public:
  bool isCompleted() const noexcept { return done_; }

  void setValue(T value) {
    value_.emplace(std::move(value));
    finish();
  }
  void setFailure(std::exception_ptr failure) {
    failure_ = std::move(failure);
    finish();
  }

  // Each waiter gets its own copy of the value, or the failure rethrown.
  auto operator co_await() noexcept {
    struct Awaiter {
      SharedResult* self;
      bool await_ready() const noexcept { return self->done_; }
      void await_suspend(std::coroutine_handle<> h) { self->waiters_.push_back(h); }
      T await_resume() const {
        if (self->failure_) std::rethrow_exception(self->failure_);
        return *self->value_;
      }
    };
    return Awaiter{this};
  }

 private:
  void finish() {
    done_ = true;
    auto waiters = std::move(waiters_);
    for (auto h : waiters) completion_detail::resumeLater(h);
  }

  bool done_ = false;
  std::optional<T> value_;
  std::exception_ptr failure_;
  std::vector<std::coroutine_handle<>> waiters_;
};

// Runs `action` after the last action queued on the same key of `tails` has
// ended, whatever its outcome; the key's entry is removed when the last
// queued action ends. Actions on one key thus run one after another, in the
// order they were asked.
//
// Build the action as a named object before any co_await that passes it on:
// GCC 12 destroys the captures of a lambda written inside a co_await
// expression twice.
template <typename T, typename Key, typename Map>
QCoro::Task<T> runChained(Map& tails, Key key, std::function<QCoro::Task<T>()> action) {
  std::shared_ptr<CompletionSignal> previous;
  if (auto it = tails.find(key); it != tails.end()) previous = it->second;
  auto mine = std::make_shared<CompletionSignal>();
  tails[key] = mine;
  if (previous) co_await *previous;

  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await action();
      result.emplace(true);
    } else {
      result.emplace(co_await action());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (auto it = tails.find(key); it != tails.end() && it->second == mine) tails.erase(it);
  mine->complete();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}
