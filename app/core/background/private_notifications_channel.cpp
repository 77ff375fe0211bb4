/*
 * Turns native calls on the channel into wake requests or a recorded wish to open the
 * conversations, and answers unusable arguments without throwing.
 */
#include "core/background/private_notifications_channel.h"

#include <QVariantMap>

MethodChannel::Handler privateNotificationsCallHandler(BackgroundWakeCoordinator& coordinator,
                                                       NotificationOpenPolicy& openPolicy,
                                                       std::function<void()> scheduleOpen) {
  // The coordinator and the policy are captured by reference and must outlive the handler;
  // scheduleOpen is copied.
  return
      [&coordinator, &openPolicy, scheduleOpen](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
        if (method == QStringLiteral("backgroundEnvelopeIndexChanged")) {
          if (arguments.typeId() != QMetaType::QVariantMap) co_return QVariant(false);
          const QVariantMap map = arguments.toMap();
          const QVariant account = map.value(QStringLiteral("accountId"));
          const QVariant device = map.value(QStringLiteral("deviceId"));
          // A missing key yields an invalid QVariant, which fails this check just as a number
          // does.
          if (account.typeId() != QMetaType::QString || device.typeId() != QMetaType::QString)
            co_return QVariant(false);
          const QString accountId = account.toString();
          const QString deviceId = device.toString();
          const bool delivered = co_await coordinator.request(accountId, deviceId);
          co_return QVariant(delivered);
        }
        if (method == QStringLiteral("openDiscussions")) {
          // Recorded before the callback, so that a callback acting at once finds the request
          // pending.
          openPolicy.request();
          if (scheduleOpen) scheduleOpen();
          co_return QVariant();
        }
        co_return QVariant();
      };
}
