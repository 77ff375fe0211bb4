/*
 * Answers each query about a native background service with a fixed value: false, no value, or
 * immediate completion. No method reads the stored consent or its arguments, so a caller that
 * gates on isActive or isConsented stops there unless a subclass overrides these virtual methods.
 */
#include "core/background/private_background_sync.h"

QCoro::Task<> PrivateBackgroundSync::refreshAllowlist(QString, QString, QStringList) const { co_return; }

QCoro::Task<bool> PrivateBackgroundSync::isRunning(QString, QString) const { co_return false; }

QCoro::Task<> PrivateBackgroundSync::suspend() const { co_return; }

QCoro::Task<std::optional<QString>> PrivateBackgroundSync::transportStatus(QString, QString) const {
  co_return std::nullopt;
}

QCoro::Task<std::optional<qint64>> PrivateBackgroundSync::lastSuccessfulCheck(QString, QString) const {
  co_return std::nullopt;
}

QCoro::Task<std::optional<AndroidSyncPowerStatus>> PrivateBackgroundSync::powerStatus() const {
  co_return std::nullopt;
}

QCoro::Task<bool> PrivateBackgroundSync::isActive(QString, QString) const { co_return false; }

QCoro::Task<bool> PrivateBackgroundSync::isConsented(QString, QString) const { co_return false; }
