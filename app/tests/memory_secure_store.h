// A secure store kept in memory, answering from the event loop like the
// platform's store does.
#pragma once

#include <QCoro/QCoroTimer>
#include <QHash>
#include <chrono>

#include "core/secure_store.h"

class MemorySecureStore : public SecureStore {
 public:
  QHash<QString, QString> values;
  int reads = 0;
  int writes = 0;

  QCoro::Task<std::optional<QString>> read(QString key) override {
    ++reads;
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    auto it = values.find(key);
    if (it == values.end()) co_return std::nullopt;
    // A copy: QCoro moves from any lvalue given to co_return.
    std::optional<QString> value = it.value();
    co_return value;
  }
  QCoro::Task<> write(QString key, QString value) override {
    ++writes;
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    values.insert(key, value);
  }
  QCoro::Task<> remove(QString key) override {
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    values.remove(key);
  }
};
