// Background delivery of envelopes by a native service. This platform has
// none: every answer is fixed and nothing runs in the background. A native
// service would answer through a subclass.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/background/remote_push_consent.h"

// Power state of a native background service; never produced here.
struct AndroidSyncPowerStatus {};

class PrivateBackgroundSync {
 public:
  explicit PrivateBackgroundSync(RemotePushConsent consent = RemotePushConsent())
      : consent(std::move(consent)) {}
  virtual ~PrivateBackgroundSync() = default;

  virtual QCoro::Task<> refreshAllowlist(QString accountId, QString deviceId,
                                         QStringList conversationIds) const;
  virtual QCoro::Task<bool> isRunning(QString accountId, QString deviceId) const;
  virtual QCoro::Task<> suspend() const;
  virtual QCoro::Task<std::optional<QString>> transportStatus(QString accountId, QString deviceId) const;
  virtual QCoro::Task<std::optional<qint64>> lastSuccessfulCheck(QString accountId, QString deviceId) const;
  virtual QCoro::Task<std::optional<AndroidSyncPowerStatus>> powerStatus() const;
  virtual QCoro::Task<bool> isActive(QString accountId, QString deviceId) const;
  virtual QCoro::Task<bool> isConsented(QString accountId, QString deviceId) const;

 protected:
  RemotePushConsent consent;
};
