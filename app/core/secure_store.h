// The operating system's secure key-value store as the services use it: text
// values by text key, read, written and deleted one key at a time.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  // The value under `key`, none when there is no value.
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  // Writes `value` under `key`, replacing any value.
  virtual QCoro::Task<> write(QString key, QString value) = 0;
  // Deletes `key`; a missing key is no error.
  virtual QCoro::Task<> remove(QString key) = 0;
};
