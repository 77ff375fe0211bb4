/*
 * Registers a device's push endpoint with the server through a chain of gates. syncPending asks
 * the background service and the stored consent; _registerPending then reads the fence token,
 * fetches the server's key, has native code refresh and hand over the endpoint, and posts it
 * through the journal, which refuses while a revocation is marked. With the default background
 * service the first gate answers false, so nothing after it runs.
 */
#include "core/background/unifiedpush_private.h"

#include <QVariantMap>

#include "core/background/remote_push_consent.h"
#include "core/base/app_errors.h"
#include "core/base/json_values.h"
#include "core/storage/secure_session.h"

namespace {

constexpr qsizetype kMinFenceLength = 32;
constexpr qsizetype kVapidKeyLength = 87;

bool isText(const QVariant& v) { return v.typeId() == QMetaType::QString; }

}  // namespace

// `api` is kept by reference and must outlive this object. `storage` is copied rather than moved
// because the fallback service below builds its consent from the same parameter.
UnifiedPushPrivate::UnifiedPushPrivate(const ApiClient& api, UnifiedPushRevocationJournal journal,
                                       SecureStorage storage,
                                       std::shared_ptr<const PrivateBackgroundSync> backgroundSync)
    : api(api),
      journal(std::move(journal)),
      storage(storage),
      backgroundSync(backgroundSync
                         ? std::move(backgroundSync)
                         : std::make_shared<const PrivateBackgroundSync>(RemotePushConsent(storage))) {}

QString UnifiedPushPrivate::_fenceKey(const QString& accountId, const QString& deviceId) {
  return SecureStoreKeys::unifiedPushFence(accountId, deviceId);
}

QCoro::Task<bool> UnifiedPushPrivate::available() const { co_return false; }

QCoro::Task<std::optional<QString>> UnifiedPushPrivate::registrationStatus(QString, QString) const {
  co_return std::nullopt;
}

QCoro::Task<> UnifiedPushPrivate::disable() const { co_return; }

QCoro::Task<bool> UnifiedPushPrivate::syncPending(QString accountId, QString deviceId) const {
  const bool active = co_await backgroundSync->isActive(accountId, deviceId);
  if (!active) co_return false;
  const bool consented = co_await backgroundSync->isConsented(accountId, deviceId);
  if (!consented) co_return false;
  const bool pushConsent = co_await RemotePushConsent(storage).hasConsent(accountId, deviceId);
  if (!pushConsent) co_return false;
  // Asked a second time because the store read above suspends, and consent may have been withdrawn
  // meanwhile.
  const bool stillConsented = co_await backgroundSync->isConsented(accountId, deviceId);
  if (!stillConsented) co_return false;
  // Only failures from here on become false; one from the gates above, such as the ArgumentError
  // for a malformed id, reaches the caller.
  try {
    const bool registered = co_await _registerPending(accountId, deviceId);
    co_return registered;
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<bool> UnifiedPushPrivate::_registerPending(QString accountId, QString deviceId) const {
  const QString fenceKey = _fenceKey(accountId, deviceId);
  const std::optional<QString> fence = co_await storage.read(fenceKey);
  // A fence of 31 characters stops here, before any network call; 32 is enough.
  if (!fence || fence->size() < kMinFenceLength) co_return false;

  const QByteArray get = QByteArrayLiteral("GET");
  const QString configPath = QStringLiteral("/api/v1/push/unified/config");
  const Json config = co_await api.request(get, configPath);
  const Json* enabled = json_values::member(config, "enabled");
  const Json* vapid = json_values::member(config, "vapid_public_key");
  // The type is checked first because get<bool> throws on another type; the text "true" therefore
  // counts as not enabled.
  if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) co_return false;
  if (!vapid || !vapid->is_string()) co_return false;
  const QString vapidKey = fromUtf8(vapid->get_ref<const std::string&>());
  if (vapidKey.size() != kVapidKeyLength) co_return false;

  const QString refreshMethod = QStringLiteral("unifiedPushRefresh");
  const QVariant refreshArguments = QVariantMap{
      {QStringLiteral("accountId"), accountId},
      {QStringLiteral("deviceId"), deviceId},
      {QStringLiteral("vapidPublicKey"), vapidKey},
  };
  const QVariant refreshed = co_await channel.invokeMethod(refreshMethod, refreshArguments);
  // toBool would also accept a text such as "true", so the type must be a boolean as well.
  if (refreshed.typeId() != QMetaType::Bool || !refreshed.toBool()) co_return false;

  const QString pendingMethod = QStringLiteral("unifiedPushPending");
  const QVariant pendingArguments =
      QVariantMap{{QStringLiteral("accountId"), accountId}, {QStringLiteral("deviceId"), deviceId}};
  const QVariant pending = co_await channel.invokeMethod(pendingMethod, pendingArguments);
  if (pending.typeId() != QMetaType::QVariantMap) co_return false;
  const QVariantMap endpoint = pending.toMap();
  const QVariant url = endpoint.value(QStringLiteral("endpoint"));
  const QVariant p256dh = endpoint.value(QStringLiteral("p256dh"));
  const QVariant auth = endpoint.value(QStringLiteral("auth"));
  // A key absent from the map gives an invalid QVariant, so it is refused here too.
  if (!isText(url) || !isText(p256dh) || !isText(auth)) co_return false;

  Json body = Json::object();
  body["endpoint"] = utf8(url.toString());
  body["p256dh"] = utf8(p256dh.toString());
  body["auth"] = utf8(auth.toString());
  body["consent"] = true;
  body["fence_token"] = utf8(*fence);
  // The closure holds a pointer to the client and its own copy of the body, so it does not depend
  // on `this`.
  const ApiClient* client = &api;
  std::function<QCoro::Task<>()> registration = [client, body]() -> QCoro::Task<> {
    const QByteArray post = QByteArrayLiteral("POST");
    const QString path = QStringLiteral("/api/v1/push/unified/register");
    std::optional<Json> payload = body;
    const Json answer = co_await client->request(post, path, std::move(payload));
    const Json* registered = json_values::member(answer, "registered");
    // The journal reports true for a registration that returns normally, so an unconfirmed answer
    // has to throw; the journal rethrows it and syncPending turns it into false.
    if (!registered || !registered->is_boolean() || !registered->get<bool>())
      throw StateError(QStringLiteral("unifiedpush_register_unconfirmed"));
  };
  // The marker is checked only now, so a revocation marked during the calls above still prevents
  // the POST.
  const bool ran = co_await journal.registerIfNotRevoking(accountId, deviceId, registration);
  co_return ran;
}
