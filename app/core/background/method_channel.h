// Named method channels between the app and native code, with the standard
// method codec's values (null, booleans, numbers, texts, lists and maps of
// texts to values). Each name is one process-wide channel: the app installs
// its handler for calls from native code, a native service installs its own
// for the app's calls. This platform has no native service.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>
#include <functional>

#include "core/base/app_errors.h"

// The app called a method that no native code answers.
class MissingPluginException : public AppException {
 public:
  MissingPluginException(const QString& method, const QString& channel);
  QString text() const override;
};

class MethodChannel {
 public:
  using Handler = std::function<QCoro::Task<QVariant>(QString method, QVariant arguments)>;

  explicit MethodChannel(QString name);
  const QString& name() const noexcept { return name_; }

  // App to native: the native side's answer; MissingPluginException when no
  // native side is installed.
  QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = QVariant()) const;
  // The app's handler of calls from native code (an empty handler removes it).
  void setMethodCallHandler(Handler handler) const;

  // Native side: its handler of the app's calls, and its calls into the app
  // (answered with none while the app has no handler).
  void setNativeHandler(Handler handler) const;
  QCoro::Task<QVariant> callApp(QString method, QVariant arguments = QVariant()) const;

 private:
  QString name_;
};

// The channel of private notifications and background delivery.
inline const QString kPrivateNotificationsChannel = QStringLiteral("merrowlantern/private_notifications");
