// The journal that keeps push registrations and push revocations of one
// account and device apart: a registration runs only while no revocation is
// marked, and a revocation can wait for the registrations still running.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "core/base/completion_signal.h"
#include "core/storage/secure_storage.h"

class UnifiedPushRevocationJournal {
 public:
  explicit UnifiedPushRevocationJournal(SecureStorage storage = SecureStorage())
      : storage(std::move(storage)) {}

  // "merrowlantern.unifiedpush.revoke_pending.v1." + account + "." + device;
  // ids outside "^[A-Za-z0-9_-]{1,128}$" fail with the ArgumentError
  // "Invalid account or device identity".
  static QString keyFor(const QString& accountId, const QString& deviceId);

  // Runs the registration unless a revocation is marked for the ids; true
  // when it ran (its failure goes to the caller), false when it did not.
  QCoro::Task<bool> registerIfNotRevoking(QString accountId, QString deviceId,
                                          std::function<QCoro::Task<>()> registration) const;

  // Records the last identity seen, after checking both ids.
  QCoro::Task<> rememberIdentity(QString accountId, QString deviceId) const;

  // The registrations running for a key (their completion signals).
  static std::size_t runningRegistrations(const QString& key);

 private:
  template <typename T>
  static QCoro::Task<T> _withKeyLock(QString key, std::function<QCoro::Task<T>()> action);

  static std::map<QString, std::shared_ptr<CompletionSignal>>& _tails();
  static std::map<QString, std::set<std::shared_ptr<CompletionSignal>>>& _registrations();

  SecureStorage storage;
};
