// Blocks on a task in a nested event loop and hands back its value or its
// failure (QCoro::waitFor would never return from a task that throws).
#pragma once

#include <gtest/gtest.h>

#include <QCoroTask>
#include <QEventLoop>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

template <typename T>
T awaitTask(QCoro::Task<T> task) {
  QEventLoop loop;
  bool done = false;
  std::exception_ptr failure;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  auto runner = [&]() -> QCoro::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
      } else {
        result = co_await std::move(task);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  QCoro::Task<void> running = runner();
  if (!done) loop.exec();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Awaits a task that must fail with `Exception`, and hands back the failure;
// any other outcome fails the test.
template <typename Exception, typename T>
Exception expectThrows(QCoro::Task<T> task) {
  try {
    awaitTask(std::move(task));
  } catch (const Exception& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected failure: " << e.what();
    throw;
  }
  ADD_FAILURE() << "no failure";
  throw std::logic_error("no failure");
}
