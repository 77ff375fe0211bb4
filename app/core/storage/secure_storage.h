// The operating system's secure key-value store for the user (the Secret
// Service on Linux): text values by text key under one service name.
#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>

class SecureStorage {
 public:
  static constexpr const char* kDefaultService = "merrowlantern";

  explicit SecureStorage(QString service = QString::fromLatin1(kDefaultService));

  const QString& service() const { return service_; }

  // The value, or no value when the key is missing.
  QCoro::Task<std::optional<QString>> read(QString key) const;
  // Writes or replaces the value.
  QCoro::Task<void> write(QString key, QString value) const;
  // Deletes the key; a missing key is no error.
  QCoro::Task<void> remove(QString key) const;

 private:
  QString service_;
};
