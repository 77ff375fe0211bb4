// Helpers shared by the service tests: running a task to completion on the
// event loop, and a secure store kept in memory.
#pragma once

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QEventLoop>
#include <QHash>
#include <QString>
#include <chrono>
#include <exception>
#include <optional>

#include "core/secure_store.h"

namespace test_support {

// Runs the task on a nested event loop until it ends; rethrows its failure.
template <typename T>
T run(QCoro::Task<T> task) {
  std::exception_ptr failure;
  std::optional<T> result;
  bool done = false;
  QEventLoop loop;
  auto wrapper = [&]() -> QCoro::Task<> {
    try {
      result.emplace(co_await std::move(task));
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  auto running = wrapper();
  if (!done) loop.exec();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run(QCoro::Task<> task) {
  auto wrapped = [](QCoro::Task<> t) -> QCoro::Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  run(wrapped(std::move(task)));
}

// Runs the event loop until `pred` holds (or the time limit passes).
template <typename Pred>
bool spinUntil(Pred pred, int limitMs = 5000) {
  QEventLoop loop;
  auto start = std::chrono::steady_clock::now();
  while (!pred()) {
    loop.processEvents(QEventLoop::AllEvents, 10);
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(limitMs)) return false;
  }
  return true;
}

// The application-support directory of the test process (a fresh temporary
// directory set up by the test main).
QString supportDirectory();
QString documentsDirectory();

}  // namespace test_support
