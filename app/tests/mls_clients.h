// Headless clients for the MLS service tests: each simulated device has its
// own context (directory, engine, receive lifecycle, chains), its own secure
// store service, archive and REST client, against one real relay server.
#pragma once

#include <QSslCertificate>
#include <chrono>
#include <memory>

#include "core/context/client_context.h"
#include "core/mls/mls_identity.h"
#include "core/mls/mls_service.h"
#include "core/net/api_client.h"
#include "core/storage/local_message_store.h"
#include "core/storage/secure_session.h"
#include "server_process.h"
#include "services_test_support.h"
#include "temporary_folder.h"

namespace mls_test {

inline ApiClientOptions trusting(const relay_test::ServerProcess& server) {
  ApiClientOptions options;
  options.extraCaCertificates = QSslCertificate::fromPath(QString::fromStdString(server.cert_path()));
  return options;
}

inline QUrl urlOf(const relay_test::ServerProcess& server) {
  return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(server.port()));
}

// Points the binding at the engine library of this build.
inline void useBuiltEngineLibrary() {
  qputenv("KESTREL_LOAD_EXTERNAL_LIBRARY_NATIVE_LIB_DIR", KESTREL_TEST_LIBRARY_DIR);
}

inline const QString kPassword = QStringLiteral("mot de passe");

struct Client {
  explicit Client(const relay_test::ServerProcess& server)
      : context(std::make_shared<ClientContext>(directory.path())),
        storage(test_support::uniqueId(QStringLiteral("mls-client"))),
        session(storage),
        api(std::make_unique<ApiClient>(urlOf(server), trusting(server))) {}
  // The engine is closed before the client's folder goes, as the app closes
  // its engine before it exits: a screen or a flow that still holds the
  // context lets go of a closed engine later.
  ~Client() {
    try {
      test_support::run(MlsService::closeForExit(context, std::chrono::seconds(5)));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "closing the client's engine: " << e.what();
    }
  }

  test_support::TemporaryFolder directory;
  std::shared_ptr<ClientContext> context;
  SecureStorage storage;
  PlatformSecureSessionStore session;
  std::unique_ptr<ApiClient> api;
  QString username, accountId, deviceId, publicKeyB64;

  // The app ended (or was killed) and starts again on this device: what it
  // held in memory (engine, chains, the receive lifecycle) is gone, what is
  // on disk and in the secure store stays.
  // The machine's clock, as a test moved it, stays moved.
  void restart() {
    test_support::run(MlsService::closeForExit(context, std::chrono::seconds(5)));
    const qint64 clockOffset = context->clockOffsetMs;
    context = std::make_shared<ClientContext>(directory.path());
    context->clockOffsetMs = clockOffset;
  }

  MlsService mls() const { return MlsService(*api, session, context); }
  LocalMessageStore archive() const { return LocalMessageStore(storage, context); }
  MlsIdentityService identityService() const { return MlsIdentityService(storage, context); }

  QString identityKey() {
    MlsIdentity identity = test_support::run(identityService().ensureIdentity());
    identity.wipe();
    return identity.publicKeyB64;
  }

  // Registers a new account with this device's identity, signs in and gets
  // ready (engine open, key packages published).
  void registerAccount(const QString& stem) {
    username = test_support::uniqueId(stem).toLower();
    publicKeyB64 = identityKey();
    const Json registered = test_support::run(
        api->registerAccount(QStringLiteral("PC de test"), publicKeyB64, publicKeyB64, kPassword, username));
    deviceId = jsonText(registered["device_id"]);
    const Json login = test_support::run(api->login(deviceId, kPassword, username));
    api->token = jsonText(login["token"]);
    accountId = jsonText(login["account_id"]);
    test_support::run(mls().ensureReady());
  }

  // Links this device to the account of `owner` and gets ready.
  void linkTo(Client& owner) {
    const Json link = test_support::run(owner.api->createDeviceLink());
    publicKeyB64 = identityKey();
    const Json linked = test_support::run(
        api->completeDeviceLink(QStringLiteral("Portable"), publicKeyB64, jsonText(link["link_token"])));
    api->token = jsonText(linked["token"]);
    deviceId = jsonText(linked["device_id"]);
    accountId = owner.accountId;
    username = owner.username;
    test_support::run(mls().ensureReady());
  }

  // The contact map of another account, as the server resolves it.
  Json contact(const Client& other) const {
    return test_support::run(api->resolveContact(other.username))["contact"];
  }

  int receive(MlsService::NewMessageCallback onNew = {}) {
    return test_support::run(mls().receivePending(accountId, deviceId, archive(), std::move(onNew)));
  }

  QList<LocalMessage> messages(const QString& conversationId) const {
    return test_support::run(archive().load(accountId, conversationId));
  }

  QStringList texts(const QString& conversationId) const {
    QStringList out;
    for (const LocalMessage& m : messages(conversationId)) out << m.text;
    return out;
  }

  LocalMessage send(const QString& conversationId, const QString& text) {
    return test_support::run(mls().sendText(conversationId, text));
  }

  // The envelopes waiting for this device, without taking them.
  Json queue() const { return test_support::run(api->envelopes(deviceId)); }
};

}  // namespace mls_test
