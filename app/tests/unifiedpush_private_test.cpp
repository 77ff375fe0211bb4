// Push registration: inert on this platform, and every gate of the path a
// native background service would open, against the real relay server.
#include "core/background/unifiedpush_private.h"

#include <gtest/gtest.h>

#include <QSslCertificate>
#include <QTcpServer>
#include <QVariantMap>

#include "core/storage/secure_session.h"
#include "server_process.h"
#include "services_test_support.h"

using test_support::run;

namespace {

// A native background service that is running and consented.
class ActiveSync : public PrivateBackgroundSync {
 public:
  // Answers yes for whichever account and device is asked about, so a test using this class gets
  // its refusals from the other conditions.
  QCoro::Task<bool> isActive(QString, QString) const override { co_return true; }
  QCoro::Task<bool> isConsented(QString, QString) const override { co_return true; }
};

ApiClient clientOn(int port, const QString& certPath) {
  ApiClientOptions options;
  if (!certPath.isEmpty()) options.extraCaCertificates = QSslCertificate::fromPath(certPath);
  return ApiClient(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port)), options);
}

// The native side of the channel, answering as a push distributor would.
struct Distributor {
  MethodChannel channel{kPrivateNotificationsChannel};
  QStringList calls;
  // Both answers are read when a call arrives, not when the handler is installed, so a test can
  // replace them after construction as long as it does so before starting the sync.
  QVariant refreshAnswer = true;
  QVariant pendingAnswer =
      QVariantMap{{"endpoint", "https://push.example/abc"}, {"p256dh", "BPk"}, {"auth", "c2VjcmV0"}};
  QVariantMap lastRefresh;

  Distributor() {
    // The arguments are taken by value because a coroutine copies such parameters into its own
    // frame, where they outlive the caller's expression.
    channel.setNativeHandler([this](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
      calls << method;
      if (method == "unifiedPushRefresh") {
        lastRefresh = arguments.toMap();
        co_return refreshAnswer;
      }
      // Every method other than the refresh gets this answer; the recorded call names tell a test
      // which one was asked.
      co_return pendingAnswer;
    });
  }
  // The handler captures this object, so it is replaced by an empty one before the members it uses
  // are destroyed.
  ~Distributor() { channel.setNativeHandler({}); }
};

// One relay process serves the whole suite, while each SetUp registers a new account on it and
// writes that account's keys. Tests therefore share the server but not the session, consent or
// fence.
class UnifiedPushPrivateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new relay_test::ServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    session =
        relay_test::register_and_login(*server_, test_support::uniqueId("push").toLower().toStdString());
    api.emplace(clientOn(server_->port(), QString::fromStdString(server_->cert_path())));
    api->token = QString::fromStdString(session.token);
    account = QString::fromStdString(session.account_id);
    device = QString::fromStdString(session.device_id);
    // Consent and a 32-character fence are what the successful registration starts from; the
    // refusal cases then take away or alter one of them, or change an answer.
    keychain.set(SecureStoreKeys::remotePushConsent(account, device), "1");
    keychain.set(UnifiedPushPrivate::_fenceKey(account, device), QString(32, 'f'));
  }
  void TearDown() override {
    keychain.erase(SecureStoreKeys::remotePushConsent(account, device));
    keychain.erase(UnifiedPushPrivate::_fenceKey(account, device));
    // SetUp never writes this mark, but a case can, and the keyring may outlive the process.
    keychain.erase(SecureStoreKeys::unifiedPushRevokePending(account, device));
  }

  // Tells the relay to give a fixed answer for one method and path. The ASSERT inside returns from
  // this helper only: the calling test records the failure and carries on.
  void can(const char* method, const char* path, int status, const std::string& body, int times = 1) {
    relay_test::Json b = {{"method", method}, {"path", path},
                          {"status", status}, {"content_type", "application/json"},
                          {"body", body},     {"times", times}};
    ASSERT_EQ(server_->json("POST", "/test/canned", std::nullopt, b).status, 200);
  }
  // The key is just the letter K repeated, so only its length matters here: 87 is used where
  // registration should succeed, 86 where it should be refused.
  void canConfig(bool enabled, int keyLength) {
    can("GET", "/api/v1/push/unified/config", 200,
        relay_test::Json{{"enabled", enabled}, {"vapid_public_key", std::string(keyLength, 'K')}}.dump());
  }
  UnifiedPushPrivate push(bool active) {
    return UnifiedPushPrivate(*api, UnifiedPushRevocationJournal(keychain.storage), keychain.storage,
                              active ? std::make_shared<const ActiveSync>() : nullptr);
  }

  static inline relay_test::ServerProcess* server_ = nullptr;
  relay_test::Session session;
  std::optional<ApiClient> api;
  QString account, device;
  test_support::TestKeychain keychain;
};

TEST_F(UnifiedPushPrivateTest, OnThisPlatformNothingIsAskedOrSent) {
  // A listener that records any connection the client would open.
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  int connections = 0;
  QObject::connect(&listener, &QTcpServer::newConnection, [&] { ++connections; });
  // The client speaks https to a plain TCP listener. No handshake could complete, but an attempt
  // would still be counted, since the connection is accepted first.
  const ApiClient silent = clientOn(listener.serverPort(), {});
  Distributor distributor;
  // No background service is passed here, unlike in push(true), so the default applies.
  UnifiedPushPrivate inert(silent, UnifiedPushRevocationJournal(keychain.storage), keychain.storage);
  EXPECT_FALSE(run(inert.syncPending(account, device)));
  EXPECT_FALSE(run(inert.available()));
  EXPECT_FALSE(run(inert.registrationStatus(account, device)).has_value());
  run(inert.disable());
  // The predicate never holds, so this simply runs the event loop for 50 ms, giving a late
  // connection time to be reported before the count is checked.
  test_support::spinUntil([] { return false; }, 50);
  EXPECT_EQ(connections, 0);
  EXPECT_TRUE(distributor.calls.isEmpty());
}

TEST_F(UnifiedPushPrivateTest, WithAnActiveServiceThePendingEndpointIsRegistered) {
  Distributor distributor;
  canConfig(true, 87);
  can("POST", "/api/v1/push/unified/register", 200, R"({"registered":true})");
  // The temporary returned by push() lives until the end of the full expression, and run()
  // finishes the task within it, so the coroutine never outlasts its object.
  EXPECT_TRUE(run(push(true).syncPending(account, device)));
  // Comparing the whole list fixes the order, refresh before pending, and also fails on a repeated
  // or additional call.
  EXPECT_EQ(distributor.calls, QStringList({"unifiedPushRefresh", "unifiedPushPending"}));
  EXPECT_EQ(distributor.lastRefresh.value("accountId"), account);
  EXPECT_EQ(distributor.lastRefresh.value("deviceId"), device);
  EXPECT_EQ(distributor.lastRefresh.value("vapidPublicKey"), QString(87, 'K'));
}

TEST_F(UnifiedPushPrivateTest, EveryClosedGateAnswersFalse) {
  struct Case {
    const char* name;
    std::function<void(Distributor&)> arrange;
  };
  // The lambdas capture the fixture, not copies of its fields, so account and device are read when
  // a case runs and name the account its own SetUp has just created.
  const Case cases[] = {
      {"no consent",
       [&](Distributor&) { keychain.erase(SecureStoreKeys::remotePushConsent(account, device)); }},
      {"short fence",
       [&](Distributor&) { keychain.set(UnifiedPushPrivate::_fenceKey(account, device), QString(31, 'f')); }},
      {"push disabled by the server", [&](Distributor&) {}},  // the relay's own answer
      {"key of 86 characters", [&](Distributor&) { canConfig(true, 86); }},
      {"refresh refused",
       [&](Distributor& d) {
         canConfig(true, 87);
         d.refreshAnswer = false;
       }},
      {"nothing pending",
       [&](Distributor& d) {
         canConfig(true, 87);
         // An invalid QVariant stands for a native side that has no endpoint to hand over.
         d.pendingAnswer = QVariant();
       }},
      {"pending without auth",
       [&](Distributor& d) {
         canConfig(true, 87);
         // The auth entry is present but holds the number 5 instead of text, so having all three
         // keys is not enough.
         d.pendingAnswer = QVariantMap{{"endpoint", "e"}, {"p256dh", "p"}, {"auth", 5}};
       }},
      {"registration unconfirmed",
       [&](Distributor&) {
         canConfig(true, 87);
         // The status is 200 and only the body says no, so a successful HTTP exchange must not be
         // taken for a registration.
         can("POST", "/api/v1/push/unified/register", 200, R"({"registered":false})");
       }},
      {"registration refused", [&](Distributor&) { canConfig(true, 87); }},  // the relay answers 409
      {"revocation running",
       [&](Distributor&) {
         // With a usable configuration in place, the revocation mark is what sets this case apart
         // from "registration refused".
         canConfig(true, 87);
         keychain.set(SecureStoreKeys::unifiedPushRevokePending(account, device), "1");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand on top of the framework's own call, so that each case starts with a new
    // account and keys, whatever the previous one erased or shortened.
    SetUp();
    Distributor distributor;
    // Runs after the distributor exists, because some cases change its answers, and before the
    // sync reads them.
    c.arrange(distributor);
    EXPECT_FALSE(run(push(true).syncPending(account, device)));
    TearDown();
  }
  // No native side at all.
  canConfig(true, 87);
  EXPECT_FALSE(run(push(true).syncPending(account, device)));
}

}  // namespace
