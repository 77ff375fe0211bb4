// The application root, the authentication screen and the home screen with
// real widgets on the offscreen platform, the real secure store, the real
// engine library and a real relay server on loopback.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSslCertificate>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "core/background/method_channel.h"
#include "core/background/private_background_sync.h"
#include "core/background/remote_push_consent.h"
#include "core/base/app_errors.h"
#include "core/base/utf8.h"
#include "core/context/client_context.h"
#include "core/mls/mls_service.h"
#include "core/net/api_client.h"
#include "core/storage/secure_session.h"
#include "main/merrowlantern_app.h"
#include "mls_clients.h"
#include "screens/auth_screen.h"
#include "screens/home_screen.h"
#include "server_process.h"
#include "services_test_support.h"
#include "ui/intervals.h"
#include "ui/navigator.h"
#include "ui/overlay.h"
#include "ui/snack_bar.h"
#include "ui/widgets.h"

using test_support::run;
using test_support::spinUntil;

namespace {

// Shared by the tests of the AppScreens suite: created in SetUpTestSuite, deleted and set back to
// null in TearDownTestSuite. The helpers below dereference it without a check, so they work only
// while that suite runs. The plain TESTs at the end of the file must not use them.
relay_test::ServerProcess* server = nullptr;

// Adds the relay server's own certificate to the CAs the client accepts, read from the path the
// server process reports. A client that is to complete a TLS handshake with the test server needs
// these options; tests that talk to a CountingListener pass empty ones.
ApiClientOptions trustingServer() {
  ApiClientOptions options;
  options.extraCaCertificates = QSslCertificate::fromPath(QString::fromStdString(server->cert_path()));
  return options;
}

QUrl serverUrl() { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(server->port())); }

// Drives the server's test controls, without a session token. Tests use it to hold requests on a
// path (/test/stall), let them go (/test/release) or prepare an answer (/test/canned). Anything
// but a 200 throws, so a mistake in the set-up fails at once with the server's text instead of as
// a timeout later on.
void hook(const std::string& path, const relay_test::Json& body) {
  const relay_test::Response r = server->json("POST", path, std::nullopt, body);
  if (r.status != 200) throw std::runtime_error("hook " + path + " refused: " + r.body);
}

// A loopback listener that counts the connections made to it.
struct CountingListener {
  QTcpServer tcp;
  int connections = 0;
  CountingListener() {
    // Port 0 lets the system pick a free port, which url() reads back. Listening before the
    // connect below loses nothing, because newConnection is emitted from the event loop. The
    // lambda captures this, so the listener has to stay where it was built.
    tcp.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&tcp, &QTcpServer::newConnection, [this] {
      // Empties the queue at each signal, so connections that arrived together are all counted.
      // Closing the socket straight away means that no TLS handshake is ever answered: to the
      // client, the https address from url() is a server that drops it.
      while (QTcpSocket* s = tcp.nextPendingConnection()) {
        ++connections;
        s->close();
      }
    });
  }
  QUrl url() const { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(tcp.serverPort())); }
};

// Finds the first visible button whose text, trimmed text or object name is exactly the given
// string, or null. Hidden buttons are skipped, so a drawer has to be open and a form in the right
// mode before its buttons can be found. Callers that click the result directly depend on that.
QPushButton* buttonLabelled(QWidget* root, const QString& text) {
  for (QPushButton* b : root->findChildren<QPushButton*>())
    if (b->isVisible() && (b->text() == text || b->text().trimmed() == text || b->objectName() == text))
      return b;
  return nullptr;
}

// The app's window with its root, like the launcher's.
struct AppWindow {
  // Owns the whole widget tree: the root below is a Qt child of this window and is deleted with
  // it. Once a test resets the window, app dangles and screen() and waitFor() must not be called
  // any more.
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  MerrowLanternApp* app = nullptr;
  // The same store the root works on, kept so that a test which passed a temporary freshStorage()
  // can still look at what the app saved.
  SecureStorage storage;

  AppWindow(QUrl url, ApiClientOptions options, SecureStorage store,
            std::shared_ptr<const PrivateBackgroundSync> backgroundSync = nullptr)
      : storage(store) {
    window->resize(1280, 720);
    app = new MerrowLanternApp(AppEnvironment{url, options, store, std::move(backgroundSync)}, window.get());
    // Nothing here ties the root's size to the window's, so it is set by hand. A test that changes
    // the width has to resize both, as the form test does.
    app->resize(window->size());
    window->show();
  }
  // A screen's receive pass runs over the root's REST client: it ends before
  // the window and its client go, so that no pass outlives them into the
  // next test.
  ~AppWindow() {
    spinUntil([] { return !ClientContext::process()->receiveLifecycle.isReceiving(); });
    // Does nothing when the test has already reset the window itself.
    window.reset();
  }
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  template <typename Screen>
  Screen* screen() const {
    // Null when the current screen is of another type. Comparing the result with an earlier
    // pointer therefore checks two things at once: the kind of screen, and that it was not
    // replaced by a new one.
    return qobject_cast<Screen*>(app->currentScreen());
  }
  template <typename Screen>
  bool waitFor() const {
    // Both conditions are needed: the restore of the session must be over and the expected screen
    // must be current. Tests assert the result before they use screen(), which may be null after a
    // timeout.
    return spinUntil([&] { return !app->isLoading() && screen<Screen>() != nullptr; });
  }
};

// A fresh store under a service name of its own.
SecureStorage freshStorage() { return SecureStorage(test_support::uniqueId(QStringLiteral("ui-test"))); }

// Reads one key while running the event loop until the answer is there; nullopt means that nothing
// is stored under it.
std::optional<QString> stored(const SecureStorage& storage, const QString& key) {
  return run(storage.read(key));
}

// An account made on the server directly, its session stored on this device.
relay_test::Session storedSession(const SecureStorage& storage) {
  // Lower-cased because the app itself trims and lower-cases user names, so the stored name has
  // the form a real sign-in would have left.
  const std::string name = test_support::uniqueId(QStringLiteral("ui")).toLower().toStdString();
  relay_test::Session session = relay_test::register_and_login(*server, name);
  // Device id, token and user name are all written before the caller builds its AppWindow, since
  // the root reads the store as it starts. The returned session keeps the token, with which tests
  // can ask the server directly whatever the app does to its own copy.
  const PlatformSecureSessionStore store(storage);
  run(store.saveDeviceId(QString::fromStdString(session.device_id)));
  run(store.saveBearer(QString::fromStdString(session.token)));
  run(store.saveUsername(QString::fromStdString(session.username)));
  return session;
}

// One server process serves the whole suite, while each test brings its own store and accounts.
// What the tests do share is the process-wide ClientContext, so TearDown has to put its engine
// back to the empty state that the next test expects.
class AppScreens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Tells the engine loader where the library of the build lies. It has to be set before the
    // first engine is opened, hence here and not in a test.
    qputenv("KESTREL_LOAD_EXTERNAL_LIBRARY_NATIVE_LIB_DIR", KESTREL_TEST_LIBRARY_DIR);
    server = new relay_test::ServerProcess();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void TearDown() override {
    // A test that stopped at a failed ASSERT may have left requests held by /test/stall; they are
    // let go here so that they do not hang into the next test.
    hook("/test/release", relay_test::Json::object());
    // Engines of earlier tests go with their sign-out or here.
    ClientContext::process()->engine.reset();
    // The account id goes together with the engine, so that the context never names an account
    // whose engine is gone.
    ClientContext::process()->engineAccountId.clear();
  }
};

}  // namespace

TEST_F(AppScreens, NoTokenShowsTheAuthScreenWithoutAnyRequest) {
  CountingListener listener;
  AppWindow w(listener.url(), {}, freshStorage());
  ASSERT_TRUE(w.waitFor<AuthScreen>());
  AuthScreen* auth = w.screen<AuthScreen>();
  EXPECT_EQ(auth->mode(), AuthMode::login);
  EXPECT_EQ(authModeText(auth->mode()), QStringLiteral("AuthMode.login"));
  EXPECT_FALSE(w.app->isSignedIn());

  // Signing in on a device never registered nor linked: refused on the device.
  auth->usernameField()->setText(QStringLiteral("alice"));
  auth->passwordField()->setText(QStringLiteral("motdepasse"));
  // Return in the password field submits the form, the same as the button does.
  QTest::keyClick(auth->passwordField()->edit(), Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return auth->errorText().has_value(); }));
  // The fresh store holds no device id, and a login needs one, so the form fails before it sends
  // anything.
  EXPECT_EQ(*auth->errorText(), u8("Bad state: Cet appareil doit être lié ou enregistré."));
  EXPECT_FALSE(auth->isBusy());
  // Leaves the event loop time to deliver a late connection; without it the count of 0 could pass
  // merely because nothing had been processed yet.
  QTest::qWait(100);
  EXPECT_EQ(listener.connections, 0);
}

TEST_F(AppScreens, AuthFormFollowsModeWidthAndEye) {
  CountingListener listener;
  AppWindow w(listener.url(), {}, freshStorage());
  ASSERT_TRUE(w.waitFor<AuthScreen>());
  AuthScreen* auth = w.screen<AuthScreen>();

  struct Case {
    const char* press;
    AuthMode mode;
    bool credentials, deviceName, linkCode;
    const char* title;
  };
  // The order matters, because each button exists only in the mode the row before leads to: login
  // offers "Créer un compte", registration offers the way back, and login again offers the link
  // form. A new row must start from the mode in which the last one ends.
  const Case cases[] = {
      {"Créer un compte", AuthMode::register_, true, true, false, "Créer mon compte"},
      {"Retour à la connexion", AuthMode::login, true, false, false, "Connexion"},
      {"Lier cet appareil avec un code", AuthMode::link, false, true, true, "Lier cet appareil"},
  };
  // Typed once and checked after all the mode changes: switching hides the field but must not
  // clear it, not even in link mode, where it is not shown.
  auth->usernameField()->setText(QStringLiteral("gardé"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.press);
    QPushButton* b = buttonLabelled(auth, u8(c.press));
    ASSERT_NE(b, nullptr);
    b->click();
    EXPECT_EQ(auth->mode(), c.mode);
    EXPECT_EQ(auth->usernameField()->isVisible(), c.credentials);
    EXPECT_EQ(auth->passwordField()->isVisible(), c.credentials);
    EXPECT_EQ(auth->deviceNameField()->isVisible(), c.deviceName);
    EXPECT_EQ(auth->linkCodeField()->isVisible(), c.linkCode);
    EXPECT_EQ(auth->submitButton()->text(), u8(c.title));
    // Wide: the title is a heading inside a card, no app bar.
    EXPECT_TRUE(auth->showsCard());
    EXPECT_TRUE(auth->title().isEmpty());
    EXPECT_FALSE(auth->titleLabel()->isVisible());
  }
  EXPECT_EQ(auth->usernameField()->text(), QStringLiteral("gardé"));
  EXPECT_EQ(auth->deviceNameField()->text(), QStringLiteral("Mon appareil"));

  // Narrow: no card, the title in the app bar.
  w.window->resize(600, 720);
  w.app->resize(600, 720);
  ASSERT_TRUE(spinUntil([&] { return !auth->showsCard(); }));
  EXPECT_EQ(auth->title(), u8("Lier cet appareil"));
  EXPECT_TRUE(auth->titleLabel()->isVisible());
  w.window->resize(700, 720);
  w.app->resize(700, 720);
  ASSERT_TRUE(spinUntil([&] { return auth->showsCard(); }));

  // The eye shows and hides the password.
  buttonLabelled(auth, u8("Retour à la connexion"))->click();
  QToolButton* eye = auth->passwordField()->trailingButton();
  EXPECT_EQ(eye->toolTip(), u8("Afficher le mot de passe"));
  EXPECT_EQ(auth->passwordField()->edit()->echoMode(), QLineEdit::Password);
  eye->click();
  EXPECT_EQ(eye->toolTip(), u8("Masquer le mot de passe"));
  EXPECT_EQ(auth->passwordField()->edit()->echoMode(), QLineEdit::Normal);
  eye->click();
  EXPECT_EQ(auth->passwordField()->edit()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(listener.connections, 0);
}

TEST_F(AppScreens, RegisterThenSignInReachesHome) {
  AppWindow w(serverUrl(), trustingServer(), freshStorage());
  ASSERT_TRUE(w.waitFor<AuthScreen>());
  AuthScreen* auth = w.screen<AuthScreen>();
  buttonLabelled(auth, u8("Créer un compte"))->click();
  const QString username = test_support::uniqueId(QStringLiteral("ui")).toLower();
  // The spaces around the password are part of it. The two logins further down prove this: the
  // password as typed is accepted, the trimmed one refused.
  const QString password = QStringLiteral("  mot de passe  ");
  auth->usernameField()->setText(QStringLiteral("  ") + username.toUpper() + QStringLiteral(" "));
  auth->passwordField()->setText(password);
  auth->deviceNameField()->setText(QStringLiteral("  PC du salon  "));
  auth->submitButton()->click();
  // Checked with no wait after the click: the submission has to mark the form busy before it first
  // gives control back to the event loop. Otherwise a second click could start a second
  // registration.
  EXPECT_TRUE(auth->isBusy());
  EXPECT_EQ(auth->submitButton()->text(), u8("Veuillez patienter…"));
  EXPECT_FALSE(auth->submitButton()->isEnabled());
  EXPECT_FALSE(buttonLabelled(auth, u8("Retour à la connexion"))->isEnabled());

  // The message after << is evaluated only when the wait fails, that is while the authentication
  // screen is still there to be asked for its error.
  ASSERT_TRUE(w.waitFor<HomeScreen>()) << (auth ? auth->errorText().value_or(QString()).toStdString() : "");
  EXPECT_TRUE(w.app->isSignedIn());
  ASSERT_TRUE(w.app->api().token.has_value());

  // Saved: token, user name trimmed and lower-cased, device id.
  EXPECT_EQ(stored(w.storage, SecureStoreKeys::sessionBearer()), w.app->api().token);
  EXPECT_EQ(stored(w.storage, SecureStoreKeys::accountUsername()), username);
  const std::optional<QString> deviceId = stored(w.storage, SecureStoreKeys::deviceId());
  ASSERT_TRUE(deviceId.has_value());

  // The server knows the device by its trimmed name, and the password as typed.
  const Json devices = run(w.app->api().linkedDevices());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(jsonText(devices[0]["name"]), QStringLiteral("PC du salon"));
  // A second client without a token, so that the answers depend only on the device id, name and
  // password given here and not on the app's session.
  ApiClient other(serverUrl(), trustingServer());
  EXPECT_NO_THROW(run(other.login(*deviceId, password, username)));
  EXPECT_THROW(run(other.login(*deviceId, password.trimmed(), username)), ApiException);

  // Key packages of the device are on the server.
  const relay_test::Session peer = relay_test::register_and_login(
      *server, test_support::uniqueId(QStringLiteral("peer")).toLower().toStdString());
  const relay_test::Response prekey =
      server->request("GET", "/api/v1/prekeys/" + deviceId->toStdString(), peer.token);
  EXPECT_EQ(prekey.status, 200) << prekey.body;
}

TEST_F(AppScreens, RestoreReachesHomeWhenTheServerIsDownOrRefusesTheToken) {
  struct Case {
    const char* name;
    bool serverDown;
  };
  for (const Case c : {Case{"server down", true}, Case{"401", false}}) {
    SCOPED_TRACE(c.name);
    const SecureStorage storage = freshStorage();
    const relay_test::Session session = storedSession(storage);
    QUrl url = serverUrl();
    if (c.serverDown) {
      // Borrows a free port and gives it up at the end of this block. The address then leads to a
      // port where nobody listens, and the connection is refused at once instead of timing out.
      QTcpServer closed;
      closed.listen(QHostAddress::LocalHost, 0);
      url = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closed.serverPort()));
    } else {
      // Replaces only the stored token. The session made on the server stays valid, and its real
      // token is used below to ask about the key packages.
      run(PlatformSecureSessionStore(storage).saveBearer(QStringLiteral("not-a-valid-token")));
    }
    AppWindow w(url, trustingServer(), storage);
    ASSERT_TRUE(w.waitFor<HomeScreen>());
    EXPECT_TRUE(w.app->isSignedIn());
    // Nothing was made ready: no engine opened, no key packages published.
    EXPECT_EQ(ClientContext::process()->engine, nullptr);
    const relay_test::Response prekey =
        server->request("GET", "/api/v1/prekeys/" + session.device_id, session.token);
    EXPECT_EQ(prekey.status, 404) << prekey.body;
    if (!c.serverDown) {
      // Later calls fail with the refusal.
      const ApiException refused = expectThrows<ApiException>(w.app->api().me());
      EXPECT_EQ(refused.statusCode(), 401);
    }
  }
}

TEST_F(AppScreens, AnIncompleteAnswerInAnyModeShowsItsErrorAndSavesNothing) {
  struct Case {
    AuthMode mode;
    const char* path;
    int status;
    const char* body;
    const char* error;
  };
  // Each answer has a success status but lacks something its mode needs, once absent and once null
  // or with other fields missing. Linking needs both token and device_id, so either one alone is
  // refused; registration needs device_id, and login needs token.
  const Case cases[] = {
      {AuthMode::link, "/api/v1/device-links/complete", 201, R"({"token":"abc","account_id":"x"})",
       "Bad state: Réponse de liaison incomplète."},
      {AuthMode::link, "/api/v1/device-links/complete", 201, R"({"device_id":"d1"})",
       "Bad state: Réponse de liaison incomplète."},
      {AuthMode::register_, "/api/v1/auth/register", 201, R"({"account_id":"x","username":"u"})",
       "Bad state: Réponse d’inscription incomplète."},
      {AuthMode::register_, "/api/v1/auth/register", 201, R"({"account_id":"x","device_id":null})",
       "Bad state: Réponse d’inscription incomplète."},
      {AuthMode::login, "/api/v1/auth/login", 200, R"({"account_id":"x","device_id":"d1"})",
       "Bad state: Réponse de connexion incomplète."},
      {AuthMode::login, "/api/v1/auth/login", 200, R"({"token":null})",
       "Bad state: Réponse de connexion incomplète."},
  };
  // A login needs a device id stored beforehand; it stays as it was.
  const QString registered = QStringLiteral("d-stored");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    AppWindow w(serverUrl(), trustingServer(), freshStorage());
    ASSERT_TRUE(w.waitFor<AuthScreen>());
    AuthScreen* auth = w.screen<AuthScreen>();
    // The login form reads the device id when it is submitted, so storing it after the screen is
    // up is early enough. The other modes start without one, which lets the check below show that
    // they saved none.
    if (c.mode == AuthMode::login) run(PlatformSecureSessionStore(w.storage).saveDeviceId(registered));
    auth->setMode(c.mode);
    // All the fields are filled whatever the mode, hidden ones included, so that the same steps
    // serve each row and only the server's answer can cause the error.
    auth->usernameField()->setText(QStringLiteral("quelqu_un"));
    auth->passwordField()->setText(QStringLiteral("mot de passe"));
    auth->linkCodeField()->setText(QStringLiteral(" ABCD-EFGH-IJKL-MNOP "));
    // Puts the row's answer in place of the server's own for this path. It must be set before the
    // click, which sends the request.
    hook("/test/canned", {{"method", "POST"},
                          {"path", c.path},
                          {"status", c.status},
                          {"content_type", "application/json"},
                          {"body", c.body}});
    auth->submitButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !auth->isBusy(); }));
    EXPECT_EQ(auth->errorText(), u8(c.error));
    EXPECT_FALSE(stored(w.storage, SecureStoreKeys::sessionBearer()).has_value());
    // For login, the stored id must survive unchanged: an answer carrying "d1" does not replace
    // "d-stored". For the other modes nothing may be stored at all, even when the answer did hold
    // a device_id.
    EXPECT_EQ(stored(w.storage, SecureStoreKeys::deviceId()),
              c.mode == AuthMode::login ? std::optional<QString>(registered) : std::nullopt);
    EXPECT_FALSE(w.app->api().token.has_value());
    EXPECT_FALSE(w.app->isSignedIn());
    EXPECT_EQ(w.screen<AuthScreen>(), auth);
  }
}

TEST_F(AppScreens, SignOutRunsItsStepsInOrderAndReturnsToTheAuthScreen) {
  const SecureStorage storage = freshStorage();
  const relay_test::Session session = storedSession(storage);
  AppWindow w(serverUrl(), trustingServer(), storage);
  ASSERT_TRUE(w.waitFor<HomeScreen>());
  // The restore made the device ready: its engine is open.
  ASSERT_TRUE(spinUntil([] { return ClientContext::process()->engine != nullptr; }));
  HomeScreen* home = w.screen<HomeScreen>();

  // The logout request hangs: nothing after it has happened yet.
  hook("/test/stall", {{"path", "/api/v1/auth/logout"}});
  home->openDrawer();
  ASSERT_TRUE(home->isDrawerOpen());
  buttonLabelled(home->drawer(), u8("Déconnexion"))->click();
  EXPECT_FALSE(home->isDrawerOpen());
  // Nothing signals that a step has not happened, so the test gives the sign-out 300 ms to go too
  // far. The screen, the engine and the stored token must then still be as before, because the
  // logout request comes ahead of their removal.
  QTest::qWait(300);
  EXPECT_EQ(w.screen<HomeScreen>(), home);
  EXPECT_NE(ClientContext::process()->engine, nullptr);
  EXPECT_TRUE(stored(storage, SecureStoreKeys::sessionBearer()).has_value());

  hook("/test/release", relay_test::Json::object());
  ASSERT_TRUE(w.waitFor<AuthScreen>());
  EXPECT_FALSE(w.app->isSignedIn());
  EXPECT_FALSE(w.app->api().token.has_value());
  EXPECT_EQ(ClientContext::process()->engine, nullptr);
  EXPECT_FALSE(stored(storage, SecureStoreKeys::sessionBearer()).has_value());
  EXPECT_FALSE(stored(storage, SecureStoreKeys::accountUsername()).has_value());
  // The device id outlives the sign-out. A login on this device needs it, and without it the user
  // would have to register or link the device again.
  EXPECT_EQ(stored(storage, SecureStoreKeys::deviceId()), QString::fromStdString(session.device_id));
  // The server ended the session.
  EXPECT_EQ(server->request("GET", "/api/v1/me", session.token).status, 401);
}

TEST_F(AppScreens, SignOutWithTheServerUnreachableStillEndsSignedOut) {
  const SecureStorage storage = freshStorage();
  const relay_test::Session session = storedSession(storage);
  CountingListener unreachable;  // drops every connection
  AppWindow w(unreachable.url(), {}, storage);
  // The restore reaches the home screen even though no connection succeeds, which is what makes
  // the sign-out button available here.
  ASSERT_TRUE(w.waitFor<HomeScreen>());
  HomeScreen* home = w.screen<HomeScreen>();
  home->openDrawer();
  buttonLabelled(home->drawer(), u8("Déconnexion"))->click();
  ASSERT_TRUE(w.waitFor<AuthScreen>());
  EXPECT_GT(unreachable.connections, 0);  // the logout was tried
  EXPECT_FALSE(w.app->api().token.has_value());
  EXPECT_FALSE(stored(storage, SecureStoreKeys::sessionBearer()).has_value());
  EXPECT_FALSE(stored(storage, SecureStoreKeys::accountUsername()).has_value());
  // As after a normal sign-out, the account's data is gone and the device id stays.
  EXPECT_EQ(stored(storage, SecureStoreKeys::deviceId()), QString::fromStdString(session.device_id));
}

namespace {

// A native background delivery service that runs until it is suspended.
// With `holdAt`, the question of that number waits until `released`.
struct RunningBackgroundSync : PrivateBackgroundSync {
  using PrivateBackgroundSync::PrivateBackgroundSync;
  // The fields that change are mutable because the overridden methods are const. The test holds
  // the same object through a shared pointer and reads them while the app runs.
  mutable bool suspended = false;
  mutable int runningAsked = 0;
  int holdAt = 0;
  mutable bool held = false;
  bool released = false;

  QCoro::Task<bool> isRunning(QString, QString) const override {
    // The count is raised before it is compared, so questions are numbered from 1 and the default
    // holdAt of 0 never matches. With holdAt = 3 the first two questions are answered at once and
    // the third waits.
    if (++runningAsked == holdAt) {
      held = true;
      while (!released) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
    // Read after the hold, not before: a suspension that arrives while the question waits turns
    // its answer into false.
    co_return !suspended;
  }
  QCoro::Task<> suspend() const override {
    suspended = true;
    co_return;
  }
};

}  // namespace

TEST_F(AppScreens, SignOutWaitsForTheRunningBackgroundPassBeforeItEndsTheSession) {
  const SecureStorage storage = freshStorage();
  const relay_test::Session session = storedSession(storage);
  const QString accountId = QString::fromStdString(session.account_id);
  const QString deviceId = QString::fromStdString(session.device_id);
  // Background delivery needs the user's consent, recorded per account and device. Without this
  // entry the wake-up below would run no pass, and there would be nothing for the sign-out to wait
  // for.
  run(storage.write(RemotePushConsent::keyFor(accountId, deviceId), QStringLiteral("1")));
  auto background = std::make_shared<RunningBackgroundSync>(RemotePushConsent(storage));
  AppWindow w(serverUrl(), trustingServer(), storage, background);
  ASSERT_TRUE(w.waitFor<HomeScreen>());
  ASSERT_TRUE(spinUntil([] { return ClientContext::process()->engine != nullptr; }));
  HomeScreen* home = w.screen<HomeScreen>();

  // A wake-up starts a background pass, which hangs on its session check.
  hook("/test/stall", {{"path", "/api/v1/me"}});
  const MethodChannel channel(kPrivateNotificationsChannel);
  // Plays the part of the native side calling into the app. The task is kept rather than waited
  // for, because its answer comes only when the pass has ended; waiting here would block on the
  // stalled request.
  QCoro::Task<QVariant> wake = channel.callApp(
      QStringLiteral("backgroundEnvelopeIndexChanged"),
      QVariantMap{{QStringLiteral("accountId"), accountId}, {QStringLiteral("deviceId"), deviceId}});
  ASSERT_TRUE(spinUntil([&] { return background->runningAsked > 0; }));

  // The sign-out suspends the background delivery, then waits for the pass:
  // the server session, the stored session and the engine are untouched.
  home->openDrawer();
  buttonLabelled(home->drawer(), u8("Déconnexion"))->click();
  QTest::qWait(300);
  EXPECT_TRUE(spinUntil([&] { return background->suspended; }));
  EXPECT_EQ(w.screen<HomeScreen>(), home);
  EXPECT_NE(ClientContext::process()->engine, nullptr);
  EXPECT_TRUE(stored(storage, SecureStoreKeys::sessionBearer()).has_value());
  // Asks a path other than /api/v1/me, which is held at this point. The 200 shows that the server
  // still accepts the token, so the logout has not been sent yet.
  EXPECT_EQ(server->request("GET", "/api/v1/conversations", session.token).status, 200);

  // Once the pass ends, the sign-out goes on to its end.
  hook("/test/release", relay_test::Json::object());
  ASSERT_TRUE(w.waitFor<AuthScreen>());
  // The wake-up's own answer, which could only arrive once its pass was over. The task is
  // move-only, hence the std::move.
  EXPECT_EQ(run(std::move(wake)), QVariant(false));
  EXPECT_FALSE(w.app->isSignedIn());
  EXPECT_EQ(ClientContext::process()->engine, nullptr);
  EXPECT_FALSE(stored(storage, SecureStoreKeys::sessionBearer()).has_value());
  EXPECT_EQ(server->request("GET", "/api/v1/me", session.token).status, 401);
}

namespace {

// A native background delivery service whose first suspension ends only
// when the test releases it.
struct HeldBackgroundSync : PrivateBackgroundSync {
  using PrivateBackgroundSync::PrivateBackgroundSync;
  // The signal is shared so that a waiting suspend() can hold it by itself: the coroutine copies
  // the pointer before it waits, and the signal then lives on even if this service is destroyed
  // meanwhile. Once completed it stays so, and later suspensions pass straight through.
  std::shared_ptr<CompletionSignal> release = std::make_shared<CompletionSignal>();
  mutable int suspensions = 0;

  QCoro::Task<> suspend() const override {
    ++suspensions;
    const std::shared_ptr<CompletionSignal> held = release;
    co_await *held;
  }
};

}  // namespace

// The window closes while the sign-out waits for the background delivery:
// the sign-out goes on to its end without the root and its client
// (AddressSanitizer checks).
TEST_F(AppScreens, SignOutOutlivesItsRootWhenTheWindowClosesMidWay) {
  const SecureStorage storage = freshStorage();
  const relay_test::Session session = storedSession(storage);
  auto background = std::make_shared<HeldBackgroundSync>(RemotePushConsent(storage));
  AppWindow w(serverUrl(), trustingServer(), storage, background);
  ASSERT_TRUE(w.waitFor<HomeScreen>());
  ASSERT_TRUE(spinUntil([] { return ClientContext::process()->engine != nullptr; }));
  HomeScreen* home = w.screen<HomeScreen>();
  home->openDrawer();
  buttonLabelled(home->drawer(), u8("Déconnexion"))->click();
  // A count of one means that the sign-out has begun and is now stuck in suspend(), the moment at
  // which the window is to close.
  ASSERT_TRUE(spinUntil([&] { return background->suspensions == 1; }));

  // Destroys the root, its screens and its REST client while the sign-out is suspended. From here
  // on only the process context, the store and the server may be looked at.
  w.window.reset();
  background->release->complete();
  // The sign-out asks for a second suspension further along. Reaching two shows that it resumed
  // after the first and went on without the root; the checks that follow are made without further
  // waiting.
  EXPECT_TRUE(spinUntil([&] { return background->suspensions == 2; }));
  EXPECT_EQ(server->request("GET", "/api/v1/me", session.token).status, 401);
  EXPECT_EQ(ClientContext::process()->engine, nullptr);
  EXPECT_FALSE(stored(storage, SecureStoreKeys::sessionBearer()).has_value());
  EXPECT_EQ(stored(storage, SecureStoreKeys::deviceId()), QString::fromStdString(session.device_id));
}

// The window closed while a receive pass runs: the app's end stops the pass
// between two envelopes and closes the engine before the window program
// returns. What the pass took from the server is in the archive; the rest
// is still there for the next pass.
TEST_F(AppScreens, ClosingTheWindowDuringAReceivePassLosesNoMessage) {
  const SecureStorage storage = freshStorage();
  const relay_test::Session session = storedSession(storage);
  const QString accountId = QString::fromStdString(session.account_id);
  const QString deviceId = QString::fromStdString(session.device_id);
  run(storage.write(RemotePushConsent::keyFor(accountId, deviceId), QStringLiteral("1")));
  auto background = std::make_shared<RunningBackgroundSync>(RemotePushConsent(storage));
  auto w = std::make_unique<AppWindow>(serverUrl(), trustingServer(), storage, background);
  ASSERT_TRUE(w->waitFor<HomeScreen>());
  ASSERT_TRUE(spinUntil([] { return ClientContext::process()->engine != nullptr; }));

  // A peer opens a conversation with this account and sends twenty texts.
  mls_test::Client peer(*server);
  peer.registerAccount(QStringLiteral("peer"));
  const Json contact = run(peer.api->resolveContact(QString::fromStdString(session.username)))["contact"];
  const QString conversation = run(peer.mls().createDiscussion(contact, QStringLiteral("direct")));
  LocalMessageStore archive(storage);
  // Takes in the one envelope that opened the conversation, so that the queue is empty before the
  // twenty texts are sent. After that, each envelope in the queue stands for one text, and the
  // counts below can be compared directly.
  EXPECT_EQ(run(MlsService(w->app->api(), PlatformSecureSessionStore(storage))
                    .receivePending(accountId, deviceId, archive)),
            1);
  QStringList sent;
  // Keeps the texts in the order sent, the reference for both the order and the completeness of
  // the archive.
  for (int i = 0; i < 20; ++i) sent << peer.send(conversation, QStringLiteral("Message %1").arg(i)).text;

  // A wake-up starts a background pass; its notice of the second new
  // message waits, with envelopes still to do.
  background->holdAt = 3;  // the pass's own check, then one per new message
  const MethodChannel channel(kPrivateNotificationsChannel);
  QCoro::Task<QVariant> wake = channel.callApp(
      QStringLiteral("backgroundEnvelopeIndexChanged"),
      QVariantMap{{QStringLiteral("accountId"), accountId}, {QStringLiteral("deviceId"), deviceId}});
  ASSERT_TRUE(spinUntil([&] { return background->held; }));

  // The window closes; the pass goes on a moment after the close began.
  QTimer::singleShot(200, [&] { background->released = true; });
  MerrowLanternApp::closeBeforeExit();
  EXPECT_FALSE(ClientContext::process()->receiveLifecycle.isReceiving());
  EXPECT_EQ(ClientContext::process()->engine, nullptr);
  // The pass did receive messages before it was stopped, so the wake-up still answers true.
  EXPECT_EQ(run(std::move(wake)), QVariant(true));
  w.reset();

  const relay_test::Response queue =
      server->request("GET", "/api/v1/envelopes/" + session.device_id, session.token);
  ASSERT_EQ(queue.status, 200);
  const int left = int(relay_test::Json::parse(queue.body)["envelopes"].size());
  EXPECT_GT(left, 0);
  // Hides the helper function of the same name for the rest of this test.
  QStringList stored;
  for (const LocalMessage& m : run(archive.load(accountId, conversation))) stored << m.text;
  // The archive must hold exactly the texts missing from the queue, oldest first. If 18 envelopes
  // are left, it holds the first 20 - 18 = 2 texts. A text in neither place would be lost, and one
  // in both would be received twice.
  EXPECT_EQ(stored, sent.mid(0, sent.size() - left));

  // The root's client went with the window, so the next pass gets one of its own. The token still
  // works because closing the window is not a sign-out.
  ApiClient api(serverUrl(), trustingServer());
  api.token = QString::fromStdString(session.token);
  EXPECT_EQ(
      run(MlsService(api, PlatformSecureSessionStore(storage)).receivePending(accountId, deviceId, archive)),
      left);
  stored.clear();
  for (const LocalMessage& m : run(archive.load(accountId, conversation))) stored << m.text;
  // All twenty, in order and with none repeated, although two separate passes fetched them.
  EXPECT_EQ(stored, sent);
  // The second pass opened an engine again; it is closed here while its client still exists.
  run(MlsService(api, PlatformSecureSessionStore(storage)).close());
}

TEST_F(AppScreens, BlockingTrimsAndLowerCasesTheNameAndShowsTheSnackBar) {
  const SecureStorage storage = freshStorage();
  const relay_test::Session me = storedSession(storage);
  const relay_test::Session target = relay_test::register_and_login(
      *server, test_support::uniqueId(QStringLiteral("cible")).toLower().toStdString());
  const QString targetName = QString::fromStdString(target.username);
  AppWindow w(serverUrl(), trustingServer(), storage);
  ASSERT_TRUE(w.waitFor<HomeScreen>());
  HomeScreen* home = w.screen<HomeScreen>();
  // Looks this account up as the target, which shows the block from the other side: 200 while the
  // target may find us, 404 while it is blocked.
  auto resolvesMe = [&] {
    return server->json("POST", "/api/v1/contacts/resolve", target.token, {{"username", me.username}}).status;
  };
  ASSERT_EQ(resolvesMe(), 200);

  struct Case {
    const char* button;
    QString typed;
    std::optional<QString> snack;
    int resolveStatus;  // what the target then gets when it looks us up
  };
  // The rows build on one another, since the block lives on the server. A blank name does nothing
  // (200), the block takes hold (404), a cancelled dialog leaves it in place (404), unblocking
  // lifts it (200), and an unknown name only brings an error. Reordering them changes the expected
  // statuses.
  const Case cases[] = {
      {"Bloquer", QStringLiteral("   "), std::nullopt, 200},
      {"Bloquer", QStringLiteral("  ") + targetName.toUpper() + QStringLiteral(" "),
       targetName + u8(" est maintenant bloqué."), 404},
      {"Annuler", targetName, std::nullopt, 404},
      {"Débloquer", QStringLiteral(" ") + targetName, targetName + u8(" est maintenant débloqué."), 200},
      {"Bloquer", QStringLiteral("personne-inconnue-xyz"),
       u8("Opération impossible : ApiException(404, contact_not_found)"), 200},
  };
  // Shortens the display time for this test, because each row with a message waits until it has
  // disappeared.
  const ui::IntervalOverride shortSnackBars(ui::Interval::SnackBar, std::chrono::milliseconds(300));
  ui::SnackBarHost* snacks = ui::SnackBarHost::of(w.window.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    home->openDrawer();
    buttonLabelled(home->drawer(), u8("Blocage et anti-spam"))->click();
    // Exactly one overlay: the dialog of the row before must be gone, or the search below could
    // find the wrong field.
    ASSERT_TRUE(spinUntil([&] { return ui::Overlay::openIn(w.window.get()).size() == 1; }));
    ui::Overlay* dialog = ui::Overlay::openIn(w.window.get())[0];
    auto* field = dialog->findChild<ui::TextField*>();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->label()->text(), QStringLiteral("Identifiant MerrowLantern"));
    EXPECT_EQ(field->edit()->placeholderText(), QStringLiteral("contact"));
    field->setText(c.typed);
    buttonLabelled(dialog, u8(c.button))->click();
    if (c.snack) {
      ASSERT_TRUE(spinUntil([&] { return snacks->currentText() == *c.snack; }))
          << snacks->currentText().toStdString();
      // Waits until the bar is empty again, so that the next row cannot mistake this message for
      // its own.
      ASSERT_TRUE(spinUntil([&] { return snacks->currentText().isEmpty(); }));
    } else {
      // No message is expected and nothing announces its absence, so the test waits a moment
      // before it looks.
      QTest::qWait(200);
      EXPECT_TRUE(snacks->currentText().isEmpty());
    }
    EXPECT_EQ(resolvesMe(), c.resolveStatus);
  }
}

TEST_F(AppScreens, NotificationOpenWaitsForTheSessionAndDropsASecondRequest) {
  const SecureStorage storage = freshStorage();
  storedSession(storage);
  AppWindow w(serverUrl(), trustingServer(), storage);
  const MethodChannel channel(kPrivateNotificationsChannel);
  // Holds because the constructor does not wait for the restore, so the request below arrives
  // before there is a session. It is answered at once with no value, kept, and carried out when
  // the home screen is up.
  ASSERT_TRUE(w.app->isLoading());
  EXPECT_FALSE(run(channel.callApp(QStringLiteral("openDiscussions"))).isValid());
  // Other methods answer none; a malformed wake-up answers false.
  EXPECT_FALSE(run(channel.callApp(QStringLiteral("somethingElse"))).isValid());
  EXPECT_EQ(run(channel.callApp(QStringLiteral("backgroundEnvelopeIndexChanged"), QVariant(3))),
            QVariant(false));

  ASSERT_TRUE(w.waitFor<HomeScreen>());
  ui::Navigator* navigator = w.app->navigator();
  // Depth 2 is the home screen with the conversations on top. No one pressed anything, so the page
  // can only come from the early request.
  ASSERT_TRUE(spinUntil([&] { return navigator->depth() == 2; }));
  EXPECT_EQ(navigator->top()->objectName(), QStringLiteral("conversationsScreen"));
  EXPECT_TRUE(w.app->isOpeningNotification());
  // The root records the application's lifecycle states.
  ui::LifecycleHub::instance().setState(ui::AppLifecycleState::paused);
  EXPECT_EQ(w.app->lastLifecycleState(), ui::AppLifecycleState::paused);
  // The hub is shared by the whole process; going back to resumed also keeps later tests from
  // starting in a paused application.
  ui::LifecycleHub::instance().setState(ui::AppLifecycleState::resumed);
  EXPECT_EQ(w.app->lastLifecycleState(), ui::AppLifecycleState::resumed);

  // While the first opening is in progress, a further request is dropped rather than queued, so
  // the depth stays at 2.
  run(channel.callApp(QStringLiteral("openDiscussions")));
  QTest::qWait(100);
  EXPECT_EQ(navigator->depth(), 2);

  // Closing the page ends the opening flow, and only then does the flag fall and a new request
  // count again.
  navigator->pop();
  ASSERT_TRUE(spinUntil([&] { return !w.app->isOpeningNotification(); }));
  EXPECT_EQ(navigator->depth(), 1);

  // A wake-up for this session without the user's consent to background
  // delivery runs no pass.
  const QVariantMap ids{{QStringLiteral("accountId"), QStringLiteral("someaccount")},
                        {QStringLiteral("deviceId"), QStringLiteral("somedevice")}};
  EXPECT_EQ(run(channel.callApp(QStringLiteral("backgroundEnvelopeIndexChanged"), ids)), QVariant(false));
}

TEST_F(AppScreens, ARegistrationWhoseLoginFailsKeepsTheDeviceAndALaterLoginGoesStraightOn) {
  AppWindow w(serverUrl(), trustingServer(), freshStorage());
  ASSERT_TRUE(w.waitFor<AuthScreen>());
  AuthScreen* auth = w.screen<AuthScreen>();
  buttonLabelled(auth, u8("Créer un compte"))->click();
  auth->usernameField()->setText(test_support::uniqueId(QStringLiteral("ui")));
  auth->passwordField()->setText(QStringLiteral("mot de passe"));
  // Only the login is answered with 503. The registration before it reaches the real server, which
  // is why a device id exists and is saved when the second step fails.
  hook("/test/canned", {{"method", "POST"},
                        {"path", "/api/v1/auth/login"},
                        {"status", 503},
                        {"content_type", "application/json"},
                        {"body", R"({"error":"unavailable"})"}});
  auth->submitButton()->click();
  ASSERT_TRUE(spinUntil([&] { return !auth->isBusy(); }));
  EXPECT_EQ(auth->errorText(), QStringLiteral("ApiException(503, unavailable)"));
  EXPECT_TRUE(stored(w.storage, SecureStoreKeys::deviceId()).has_value());
  EXPECT_FALSE(stored(w.storage, SecureStoreKeys::sessionBearer()).has_value());

  // The error stays when the mode changes; the login then signs in.
  buttonLabelled(auth, u8("Retour à la connexion"))->click();
  EXPECT_EQ(auth->errorText(), QStringLiteral("ApiException(503, unavailable)"));
  // The form still holds the name and password typed for the registration. This time the login is
  // answered by the server itself, and the device id saved earlier is what lets it through without
  // registering again.
  auth->submitButton()->click();
  ASSERT_TRUE(w.waitFor<HomeScreen>());
  EXPECT_TRUE(stored(w.storage, SecureStoreKeys::sessionBearer()).has_value());
}

TEST(HomeScreenPages, EachWayOpensItsPageAndTheDrawerTakes82PercentOfTheWidth) {
  // The screen needs a client to be built, but nothing in this test is meant to use the network,
  // so no server stands behind the address.
  ApiClient api(QUrl(QStringLiteral("https://127.0.0.1:9")));
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* stack = new QStackedWidget(&window);
  layout->addWidget(stack);
  auto* navigator = new ui::Navigator(stack);
  bool signedOut = false;
  // Stands in for the root's sign-out. The flag shows that the drawer entry calls the function
  // handed to the screen.
  auto* home = new HomeScreen(api, [&]() -> QCoro::Task<> {
    signedOut = true;
    co_return;
  });
  navigator->setBase(home);
  window.resize(1000, 700);
  window.show();
  EXPECT_EQ(home->title(), QStringLiteral("MerrowLantern"));

  struct Case {
    const char* way;  // a card, the floating button or a drawer entry
    bool inDrawer;
    const char* page;
  };
  // Entries outside the drawer are found by object name, since cards are not buttons; drawer
  // entries are found by their label. Names match exactly, so "Discussion" and "Discussions" are
  // two different ways to the same page.
  const Case cases[] = {
      {"Discussions", false, "conversationsScreen"},  {"Appareils", false, "deviceLinkScreen"},
      {"Discussion", false, "conversationsScreen"},   {"Nouvelle conversation", true, "conversationsScreen"},
      {"Lier un appareil", true, "deviceLinkScreen"}, {"Confidentialité et sécurité", true, "privacyScreen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    QWidget* target = nullptr;
    if (c.inDrawer) {
      home->openDrawer();
      // The window is 1000 wide and the layout has no margins, so a home screen that fills it
      // gives a drawer of 820 pixels. The drawer has to be open before its buttons can be found.
      EXPECT_EQ(home->drawer()->width(), qRound(home->width() * 0.82));
      target = buttonLabelled(home->drawer(), u8(c.way));
    } else {
      target = home->findChild<QWidget*>(u8(c.way));
    }
    ASSERT_NE(target, nullptr);
    QTest::mouseClick(target, Qt::LeftButton);
    EXPECT_FALSE(home->isDrawerOpen());
    ASSERT_EQ(navigator->depth(), 2);
    EXPECT_EQ(navigator->top()->objectName(), QString::fromLatin1(c.page));
    navigator->pop();
    EXPECT_EQ(navigator->depth(), 1);
    QCoreApplication::processEvents();  // the opening flow ends
  }
  home->openDrawer();
  buttonLabelled(home->drawer(), u8("Déconnexion"))->click();
  EXPECT_TRUE(spinUntil([&] { return signedOut; }));

  // The blocking dialog is open when the home screen goes: the dialog goes
  // with it and its flow ends without touching the screen or sending anything.
  bool flowEnded = false;
  // The lambda is kept in a variable because the coroutine reaches home and flowEnded through it.
  // It must live until the flow has ended, so it cannot be a temporary called in place.
  auto flow = [&]() -> QCoro::Task<> {
    co_await home->blockContact();
    flowEnded = true;
  };
  // The task starts at once and runs up to the open dialog, which is why the next line finds the
  // dialog without waiting.
  QCoro::Task<> running = flow();
  ASSERT_EQ(ui::Overlay::openIn(&window).size(), 1u);
  ui::Overlay::openIn(&window)[0]->findChild<ui::TextField*>()->setText(QStringLiteral("quelqu'un"));
  // The navigator gets another base first, so that it does not point to the home screen when that
  // is deleted on the next line.
  navigator->setBase(new QWidget());
  delete home;
  EXPECT_TRUE(spinUntil([&] { return flowEnded; }));
  EXPECT_TRUE(ui::Overlay::openIn(&window).empty());
  EXPECT_TRUE(ui::SnackBarHost::of(&window)->currentText().isEmpty());
}

namespace {
// Every text the widgets below `root` show (labels, buttons, field labels).
QStringList shownTexts(QWidget* root) {
  QStringList texts;
  for (QLabel* l : root->findChildren<QLabel*>())
    if (l->isVisibleTo(root)) texts << l->text();
  for (QPushButton* b : root->findChildren<QPushButton*>())
    if (b->isVisibleTo(root)) texts << b->text();
  return texts;
}
}  // namespace

TEST(ScreenTexts, HomeAndAuthShowTheirTextsExactly) {
  ApiClient api(QUrl(QStringLiteral("https://127.0.0.1:9")));
  HomeScreen home(api, []() -> QCoro::Task<> { co_return; });
  home.resize(1000, 700);
  home.show();
  // Opened first because its entries would otherwise count as hidden and be missing from the list.
  home.openDrawer();
  const QStringList homeTexts = shownTexts(&home);
  for (const char* expected :
       {"MerrowLantern", "🔒 E2EE", "Vos messages vous appartiennent",
        "Les clés privées restent sur vos appareils. Le serveur relaie uniquement des "
        "données chiffrées.",
        "Discussions", "Messages privés et conversations à plusieurs", "Appareils",
        "Gérez et révoquez les appareils liés", "Discussion", "MerrowLantern 0.19.41 (test privé)",
        "Privé par conception", "Nouvelle conversation", "Lier un appareil", "Blocage et anti-spam",
        "Bloquer ou débloquer un contact", "Confidentialité et sécurité", "Déconnexion"})
    EXPECT_TRUE(homeTexts.contains(u8(expected))) << expected;

  // Never submitted here, so the default store and the empty callback are not put to use; the
  // screen only has to show its texts.
  AuthScreen auth(api, PlatformSecureSessionStore(), [] {});
  auth.resize(1000, 700);
  auth.show();
  struct Mode {
    AuthMode mode;
    std::vector<const char*> texts;
  };
  const Mode modes[] = {
      {AuthMode::login,
       {"Connexion", "Identifiant MerrowLantern", "Mot de passe", "Créer un compte",
        "Lier cet appareil avec un code"}},
      {AuthMode::register_,
       {"Créer mon compte", "Identifiant MerrowLantern", "Mot de passe", "Nom de cet appareil",
        "Retour à la connexion"}},
      {AuthMode::link,
       {"Lier cet appareil", "Nom de cet appareil", "Code temporaire de liaison",
        "Le code est créé depuis un appareil déjà connecté et expire après 5 minutes.",
        "Retour à la connexion"}},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(authModeText(m.mode).toStdString());
    auth.setMode(m.mode);
    const QStringList texts = shownTexts(&auth);
    // These three lines belong to the screen itself and must appear in all modes, while the row's
    // own texts are checked after them. Only presence is tested: a text too many does not fail.
    for (const char* expected :
         {"MerrowLantern", "Vos échanges. Votre confidentialité.",
          "Les clés cryptographiques sont créées sur cet appareil et ne sont jamais envoyées au serveur."})
      EXPECT_TRUE(texts.contains(u8(expected))) << expected;
    for (const char* expected : m.texts) EXPECT_TRUE(texts.contains(u8(expected))) << expected;
  }
  // The enumerator ends in an underscore because register is a C++ keyword; the text form leaves
  // it out.
  EXPECT_EQ(authModeText(AuthMode::register_), QStringLiteral("AuthMode.register"));
  EXPECT_EQ(authModeText(AuthMode::link), QStringLiteral("AuthMode.link"));
}
