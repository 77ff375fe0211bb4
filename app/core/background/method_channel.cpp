/*
 * Carries calls between two handlers kept in one table under the channel's name, so MethodChannel
 * objects with the same name share them. invokeMethod calls the native handler and throws when
 * there is none. callApp calls the app's handler and answers an empty QVariant when there is none.
 */
#include "core/background/method_channel.h"

#include <QHash>

namespace {

struct Endpoints {
  MethodChannel::Handler app;
  MethodChannel::Handler native;
};

// Built on first use, so it is ready even for a call made during static initialisation.
QHash<QString, Endpoints>& channels() {
  static QHash<QString, Endpoints> all;
  return all;
}

}  // namespace

MissingPluginException::MissingPluginException(const QString& method, const QString& channel)
    : AppException(QStringLiteral("No implementation found for method ") + method +
                   QStringLiteral(" on channel ") + channel) {}

QString MissingPluginException::text() const {
  return QStringLiteral("MissingPluginException(") + message() + QStringLiteral(")");
}

MethodChannel::MethodChannel(QString name) : name_(std::move(name)) {}

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant arguments) const {
  // A copy: the handler may be replaced while the call runs.
  Handler native = channels().value(name_).native;
  if (!native) throw MissingPluginException(method, name_);
  QVariant answer = co_await native(method, arguments);
  co_return answer;
}

void MethodChannel::setMethodCallHandler(Handler handler) const {
  // The entry is created if needed, and its native handler stays as it was.
  channels()[name_].app = std::move(handler);
}

void MethodChannel::setNativeHandler(Handler handler) const { channels()[name_].native = std::move(handler); }

QCoro::Task<QVariant> MethodChannel::callApp(QString method, QVariant arguments) const {
  Handler app = channels().value(name_).app;
  if (!app) co_return QVariant();
  QVariant answer = co_await app(method, arguments);
  co_return answer;
}
