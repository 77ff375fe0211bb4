/*
 * Keeps a registration from starting while a revocation marker is stored for its account and
 * device. registerIfNotRevoking checks the marker and enrols a signal under the key's lock, runs
 * the registration outside it, then withdraws and completes the signal under the lock again. Both
 * maps are static, so all journal objects share them.
 */
#include "core/background/unifiedpush_revocation_journal.h"

#include "core/storage/secure_session.h"

std::map<QString, std::shared_ptr<CompletionSignal>>& UnifiedPushRevocationJournal::_tails() {
  static std::map<QString, std::shared_ptr<CompletionSignal>> tails;
  return tails;
}

std::map<QString, std::set<std::shared_ptr<CompletionSignal>>>&
UnifiedPushRevocationJournal::_registrations() {
  static std::map<QString, std::set<std::shared_ptr<CompletionSignal>>> registrations;
  return registrations;
}

std::size_t UnifiedPushRevocationJournal::runningRegistrations(const QString& key) {
  auto it = _registrations().find(key);
  return it == _registrations().end() ? 0 : it->second.size();
}

QString UnifiedPushRevocationJournal::keyFor(const QString& accountId, const QString& deviceId) {
  return SecureStoreKeys::unifiedPushRevokePending(accountId, deviceId);
}

template <typename T>
QCoro::Task<T> UnifiedPushRevocationJournal::_withKeyLock(QString key,
                                                          std::function<QCoro::Task<T>()> action) {
  return runChained<T>(_tails(), std::move(key), std::move(action));
}

QCoro::Task<bool> UnifiedPushRevocationJournal::registerIfNotRevoking(
    QString accountId, QString deviceId, std::function<QCoro::Task<>()> registration) const {
  const QString key = keyFor(accountId, deviceId);
  auto signal = std::make_shared<CompletionSignal>();

  // The read suspends; the lock keeps other locked actions on this key from running between the
  // read and the insertion.
  std::function<QCoro::Task<bool>()> enter = [this, key, signal]() -> QCoro::Task<bool> {
    std::optional<QString> marker = co_await storage.read(key);
    // The marker's presence decides, whatever its text.
    if (marker) co_return false;
    _registrations()[key].insert(signal);
    co_return true;
  };
  const bool admitted = co_await _withKeyLock<bool>(key, enter);
  if (!admitted) co_return false;

  // Held until the signal is withdrawn: co_await is not allowed inside a catch handler, and
  // rethrowing earlier would leave the signal enrolled.
  std::exception_ptr failure;
  try {
    co_await registration();
  } catch (...) {
    failure = std::current_exception();
  }

  std::function<QCoro::Task<>()> leave = [key, signal]() -> QCoro::Task<> {
    auto& all = _registrations();
    if (auto it = all.find(key); it != all.end()) {
      it->second.erase(signal);
      if (it->second.empty()) all.erase(it);
    }
    // Completed after the removal, so a resumed waiter no longer finds this signal in the set.
    signal->complete();
    co_return;
  };
  co_await _withKeyLock<void>(key, leave);
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

QCoro::Task<> UnifiedPushRevocationJournal::rememberIdentity(QString accountId, QString deviceId) const {
  // Called only for its id check, which throws before anything is written.
  keyFor(accountId, deviceId);
  const QString identity = accountId + QLatin1Char('.') + deviceId;
  co_await storage.write(SecureStoreKeys::unifiedPushLastIdentity(), identity);
}
