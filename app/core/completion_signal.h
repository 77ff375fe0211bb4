// One-shot completion signals for chaining asynchronous work on the event
// loop. Waiters are resumed from the event loop, never inline, so a long
// chain of operations does not grow the stack.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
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
