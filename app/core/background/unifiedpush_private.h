// Registration for push delivery through a standard push distributor, for a
// device whose background delivery is active and consented. On this platform
// background delivery is never active, so nothing is ever registered.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>

#include "core/background/method_channel.h"
#include "core/background/private_background_sync.h"
#include "core/background/unifiedpush_revocation_journal.h"
#include "core/net/api_client.h"
#include "core/storage/secure_storage.h"

class UnifiedPushPrivate {
 public:
  // `backgroundSync` answers for the native background service (the
  // platform's own, inert one when none is given).
  UnifiedPushPrivate(const ApiClient& api, UnifiedPushRevocationJournal journal, SecureStorage storage,
                     std::shared_ptr<const PrivateBackgroundSync> backgroundSync = nullptr);

  // No push distributor on this platform.
  QCoro::Task<bool> available() const;
  QCoro::Task<std::optional<QString>> registrationStatus(QString accountId, QString deviceId) const;
  QCoro::Task<> disable() const;

  // Registers the distributor's pending endpoint with the server when every
  // gate is open; false as soon as one is closed. After the consent gates,
  // every failure answers false.
  QCoro::Task<bool> syncPending(QString accountId, QString deviceId) const;

  // The registration's fence token: the revocation marker's key + ".fence".
  static QString _fenceKey(const QString& accountId, const QString& deviceId);

 private:
  QCoro::Task<bool> _registerPending(QString accountId, QString deviceId) const;

  const ApiClient& api;
  UnifiedPushRevocationJournal journal;
  SecureStorage storage;
  std::shared_ptr<const PrivateBackgroundSync> backgroundSync;
  MethodChannel channel{kPrivateNotificationsChannel};
};
