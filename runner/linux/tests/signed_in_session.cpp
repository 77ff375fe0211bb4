// Makes the app's next start a signed-in one, as the authentication screen
// leaves it after "Créer un compte": registers a new account on the server
// with this device's identity, signs it in, and keeps the device id, the
// bearer token and the user name in the app's secure store.
//   signed_in_session SERVER_URL CA_CERTIFICATE
#include <QCoreApplication>
#include <QDateTime>
#include <QSslCertificate>
#include <cstdio>

#include "core/mls/mls_identity.h"
#include "core/net/api_client.h"
#include "core/storage/secure_session.h"

namespace {

QCoro::Task<void> signIn(const ApiClient& api, QString username, bool& done) {
  const PlatformSecureSessionStore store;
  const QString password = QStringLiteral("mot de passe");
  MlsIdentity identity = co_await MlsIdentityService(store.storage).ensureIdentity();
  const QString publicKey = identity.publicKeyB64;
  identity.wipe();
  const Json registered =
      co_await api.registerAccount(QStringLiteral("PC de test"), publicKey, publicKey, password, username);
  const QString deviceId = jsonText(registered.value("device_id", Json()));
  co_await store.saveDeviceId(deviceId);
  const Json login = co_await api.login(deviceId, password, username);
  co_await store.saveBearer(jsonText(login.value("token", Json())));
  co_await store.saveUsername(username);
  done = true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: signed_in_session SERVER_URL CA_CERTIFICATE\n");
    return 2;
  }
  ApiClientOptions options;
  options.extraCaCertificates = QSslCertificate::fromPath(QString::fromLocal8Bit(argv[2]));
  const ApiClient api(QUrl(QString::fromLocal8Bit(argv[1])), options);
  const QString username = QStringLiteral("fenetre%1").arg(QDateTime::currentMSecsSinceEpoch());
  bool done = false;
  auto run = [&]() -> QCoro::Task<void> {
    try {
      co_await signIn(api, username, done);
    } catch (const AppException& e) {
      std::fprintf(stderr, "signed_in_session: %s\n", e.text().toUtf8().constData());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "signed_in_session: %s\n", e.what());
    }
    QCoreApplication::exit(done ? 0 : 1);
  };
  QCoro::Task<void> running = run();
  const int code = app.exec();
  if (code == 0) std::printf("signed_in_session: %s signed in\n", username.toUtf8().constData());
  return code;
}
