/*
 * Builds the root widget, moves it between the progress, authentication and home screens, and
 * carries the session from restore to sign-out. loading_ and signedIn_ decide the screen:
 * rebuild() reads them, so code that changes either one calls it afterwards. The coroutines can
 * outlive the widget, so they hold a QPointer to it and test that pointer after a wait before they
 * touch members. A background pass publishes its completion signal in backgroundPass_, and
 * sign-out waits for that signal before it closes the session.
 */
#include "main/merrowlantern_app.h"

#include <QEventLoop>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/background/background_delivery_policy.h"
#include "core/background/method_channel.h"
#include "core/background/private_background_sync.h"
#include "core/background/private_notifications.h"
#include "core/background/private_notifications_channel.h"
#include "core/background/remote_push_consent.h"
#include "core/background/unifiedpush_private.h"
#include "core/background/unifiedpush_revocation_journal.h"
#include "core/mls/mls_service.h"
#include "core/net/api_settings.h"
#include "screens/auth_screen.h"
#include "screens/destinations.h"
#include "screens/home_screen.h"
#include "ui/navigator.h"
#include "ui/page.h"

// storage and backgroundSync keep their defaults here; the constructor takes the null
// backgroundSync as a request to build a PrivateBackgroundSync over storage.
AppEnvironment AppEnvironment::fromSettings() {
  const ApiSettings settings = ApiSettings::load();
  AppEnvironment environment;
  environment.baseUri = settings.baseUri;
  environment.options.extraCaCertificates = settings.caCertificates();
  return environment;
}

namespace {

// The page shown while the session is being restored.
QWidget* progressPage() {
  auto* page = new QWidget();
  // The name limits the style sheet below to the page itself, so the bar inside it does not take
  // on the background.
  page->setObjectName(QStringLiteral("progressPage"));
  page->setAttribute(Qt::WA_StyledBackground);
  page->setStyleSheet(QStringLiteral("QWidget#progressPage { background: #F3F7FE; }"));
  auto* l = new QVBoxLayout(page);
  auto* bar = new QProgressBar(page);
  // An empty range makes the bar a busy indicator, as the length of the restore is not known.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedWidth(160);
  l->addStretch(1);
  l->addWidget(bar, 0, Qt::AlignHCenter);
  l->addStretch(1);
  return page;
}

}  // namespace

// The order in the body matters: restore() runs inside this constructor up to its first real wait,
// so the stack, the navigator and the first screen have to exist before it is called.
MerrowLanternApp::MerrowLanternApp(AppEnvironment environment, QWidget* parent)
    : QWidget(parent),
      api_(environment.baseUri, environment.options),
      sessionStore_(environment.storage),
      messageStore_(environment.storage),
      backgroundSync_(environment.backgroundSync ? std::move(environment.backgroundSync)
                                                 : std::make_shared<const PrivateBackgroundSync>(
                                                       RemotePushConsent(environment.storage))) {
  setWindowTitle(QString::fromUtf8(kTitle));
  setObjectName(QStringLiteral("merrowLanternApp"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget(this);
  layout->addWidget(stack_);
  navigator_ = new ui::Navigator(stack_);

  // Start: lifecycle observer, channel handler, then the restore (not awaited).
  connect(&ui::LifecycleHub::instance(), &ui::LifecycleHub::stateChanged, this,
          &MerrowLanternApp::onLifecycle);
  // The handler is registered outside this object, so it captures a guarded pointer rather than
  // `this`.
  QPointer<MerrowLanternApp> self = this;
  MethodChannel(kPrivateNotificationsChannel)
      .setMethodCallHandler(privateNotificationsCallHandler(wakeCoordinator(), openPolicy_, [self] {
        if (self) self->scheduleNotificationOpen();
      }));
  // loading_ is still true, so this shows the progress page; restore() replaces it once it has
  // finished.
  rebuild();
  restore();
}

// The handler was built from the wake coordinator and openPolicy_, so it is taken off the channel
// before those members are destroyed.
MerrowLanternApp::~MerrowLanternApp() {
  MethodChannel(kPrivateNotificationsChannel).setMethodCallHandler({});
  // QObject would drop this connection only in its own destructor, after the members of this class
  // are gone.
  disconnect(&ui::LifecycleHub::instance(), nullptr, this, nullptr);
}

QWidget* MerrowLanternApp::currentScreen() const { return navigator_->base(); }

// Creates the coordinator on the first call, which the constructor makes, and hands out the same
// one afterwards, so the channel and sign-out work on the same pending and running requests.
BackgroundWakeCoordinator& MerrowLanternApp::wakeCoordinator() {
  if (!_wakeCoordinator) {
    QPointer<MerrowLanternApp> self = this;
    _wakeCoordinator = std::make_unique<BackgroundWakeCoordinator>(
        [self](QString accountId, QString deviceId) -> QCoro::Task<bool> {
          if (!self) co_return false;
          const bool delivered = co_await self->_receiveNativeBackgroundWakeOnce(accountId, deviceId);
          co_return delivered;
        });
  }
  return *_wakeCoordinator;
}

// Leaves the current screen alone when the state asks for the one already shown, so repeated calls
// do not recreate it. loading_ outranks signedIn_: with both true, the progress page stays.
void MerrowLanternApp::rebuild() {
  const Shown wanted = loading_ ? Shown::progress : signedIn_ ? Shown::home : Shown::auth;
  if (wanted == shown_) return;
  shown_ = wanted;
  QWidget* screen = nullptr;
  switch (wanted) {
    case Shown::progress:
      screen = progressPage();
      break;
    case Shown::home: {
      QPointer<MerrowLanternApp> self = this;
      screen = new HomeScreen(api_, [self]() -> QCoro::Task<> {
        if (self) co_await self->signOut();
      });
      break;
    }
    case Shown::auth: {
      QPointer<MerrowLanternApp> self = this;
      screen = new AuthScreen(api_, sessionStore_, [self] {
        if (self) self->signedIn();
      });
      break;
    }
    // The choice above does not yield none; the case completes the switch.
    case Shown::none:
      return;
  }
  navigator_->setBase(screen);
  emit screenChanged();
}

QCoro::Task<> MerrowLanternApp::restore() {
  QPointer<MerrowLanternApp> self = this;
  ApiClient& api = api_;
  const PlatformSecureSessionStore store = sessionStore_;
  std::optional<QString> token;
  try {
    token = co_await store.readBearer();
  } catch (...) {
    // An unreadable store is like an empty one.
  }
  if (!self) co_return;
  // Without a token signedIn_ stays false and the authentication screen follows.
  if (token) {
    api.token = *token;
    // Signed in whatever the server answers: a refused or failed request
    // still shows the home screen.
    signedIn_ = true;
    bool confirmed = false;
    try {
      co_await api.me();
      confirmed = true;
    } catch (...) {
    }
    // The engine is prepared only once the server has confirmed the session. Offline, me() throws,
    // this step is skipped and the home screen still appears.
    if (confirmed && self) {
      try {
        co_await MlsService(api, store).ensureReady();
      } catch (...) {
      }
    }
  }
  if (!self) co_return;
  // Must come before rebuild(), which would otherwise keep the progress page.
  loading_ = false;
  rebuild();
  afterSignIn();
}

// The authentication screen is shown only once loading_ is false, so rebuild() goes straight to
// the home screen.
void MerrowLanternApp::signedIn() {
  signedIn_ = true;
  rebuild();
  afterSignIn();
}

void MerrowLanternApp::afterSignIn() {
  _consumeNativeNotification();
  scheduleNotificationOpen();
  _resumeConsentedPrivateSync();
}

// The steps after the first wait may run once the root and its client are
// gone (the window closed meanwhile): they go through a copy of the client
// made here, and touch the root only after checking that it still exists.
QCoro::Task<> MerrowLanternApp::signOut() {
  QPointer<MerrowLanternApp> self = this;
  const ApiClient api = api_;
  const PlatformSecureSessionStore store = sessionStore_;
  const SecureStorage storage = store.storage;
  const std::shared_ptr<const PrivateBackgroundSync> backgroundSync = backgroundSync_;

  // Both calls run before the first wait, so no other event gets a turn ahead of them.
  openPolicy_.clear();
  wakeCoordinator().cancelPending();
  try {
    co_await UnifiedPushPrivate(api, UnifiedPushRevocationJournal(storage), storage, backgroundSync)
        .disable();
  } catch (...) {
  }
  co_await backgroundSync->suspend();
  if (self) {
    // Work already under way is waited for, here and below, before the engine is closed and the
    // stored session cleared.
    if (std::shared_ptr<CompletionSignal> request = wakeCoordinator().runningRequest()) co_await *request;
  }
  if (self) {
    // The local pointer keeps the signal alive during the wait, although the pass resets
    // backgroundPass_ before completing it.
    if (std::shared_ptr<CompletionSignal> pass = backgroundPass_) co_await *pass;
  }
  try {
    co_await api.logout();
  } catch (...) {
    // An offline sign-out goes on.
  }
  try {
    // Closing comes first: if it throws, clearSession() is skipped, and the early return leaves
    // signedIn_ and the token as they were.
    co_await MlsService(api, store).close();
    co_await store.clearSession();
  } catch (...) {
    // The session stays signed in on screen.
    co_return;
  }
  co_await backgroundSync->suspend();
  if (!self) co_return;
  api_.token.reset();
  signedIn_ = false;
  rebuild();
}

// Answers false at once, without queueing, when there is no usable session or a pass is already
// running. No wait separates this test from setting backgroundPass_, so two passes cannot both get
// through.
QCoro::Task<bool> MerrowLanternApp::_receiveNativeBackgroundWakeOnce(QString accountId, QString deviceId) {
  if (!signedIn_ || loading_ || !api_.token || backgroundPass_) co_return false;
  QPointer<MerrowLanternApp> self = this;
  auto pass = std::make_shared<CompletionSignal>();
  backgroundPass_ = pass;
  // Stands for the session the pass began with; later checks compare against it to notice a
  // sign-out or a changed token.
  const QString token = *api_.token;
  ApiClient& api = api_;
  const PlatformSecureSessionStore store = sessionStore_;
  const SecureStorage storage = store.storage;
  LocalMessageStore messages = messageStore_;
  bool delivered = false;
  try {
    const std::shared_ptr<const PrivateBackgroundSync> backgroundSync = backgroundSync_;
    const bool consent = co_await RemotePushConsent(storage).hasConsent(accountId, deviceId);
    bool running = false;
    // Each check runs only if the one before it held, so without consent neither the service nor
    // the server is asked.
    if (consent) running = co_await backgroundSync->isRunning(accountId, deviceId);
    bool sessionMatches = false;
    if (running && self) {
      const Json me = co_await api.me();
      const QString sessionAccount =
          jsonOptionalText(me.value("account", Json::object()), "id").value_or(QString());
      const QString sessionDevice = jsonOptionalText(me, "current_device_id").value_or(QString());
      // The wake's account and device must be those the server reports for this session. `self` is
      // tested again because the root may have gone during me().
      sessionMatches =
          BackgroundDeliveryPolicy::matchesSession(accountId, deviceId, sessionAccount, sessionDevice) &&
          self && self->api_.token == token && self->signedIn_;
    }
    if (sessionMatches) {
      // Generic notice of a new message, while the session is unchanged and
      // the background delivery still runs, for conversations not hidden.
      MlsService::NewMessageCallback onNewMessage = [self, token, accountId, deviceId, store, backgroundSync](
                                                        QString conversationId) -> QCoro::Task<void> {
        if (!self || self->api_.token != token || !self->signedIn_) co_return;
        const bool stillRunning = co_await backgroundSync->isRunning(accountId, deviceId);
        if (!stillRunning) co_return;
        const std::optional<QString> visibility =
            co_await store.readConversationVisibility(accountId, conversationId);
        // Any stored visibility value suppresses the notice; only its absence lets it through.
        if (!visibility) co_await PrivateNotifications(store.storage).onMessageReceived(accountId);
      };
      const int handled =
          co_await MlsService(api, store).receivePending(accountId, deviceId, messages, onNewMessage);
      // A pass that handled nothing counts as not delivered.
      delivered = handled > 0;
    }
  } catch (...) {
    delivered = false;
  }
  // Reset before complete(), so that code woken by the signal no longer finds this pass
  // registered. The catch above swallows every exception, so a failed pass still gets here and
  // does not leave sign-out waiting.
  if (self && self->backgroundPass_ == pass) self->backgroundPass_.reset();
  pass->complete();
  co_return delivered;
}

// Blocks its caller in a nested event loop until the coroutine is done. It works on the
// process-wide context, so it needs no root widget.
void MerrowLanternApp::closeBeforeExit(std::chrono::milliseconds patience) {
  QEventLoop loop;
  bool done = false;
  auto close = [&]() -> QCoro::Task<void> {
    try {
      co_await MlsService::closeForExit(ClientContext::process(), patience);
    } catch (...) {
      // An engine that fails to close is left to the end of the process.
    }
    done = true;
    loop.quit();
  };
  QCoro::Task<void> closing = close();
  // The coroutine may finish without suspending. Its quit() then came before exec() and had no
  // effect, so entering the loop would never end.
  if (!done) loop.exec();
}

void MerrowLanternApp::scheduleNotificationOpen() {
  // After the next frame.
  QPointer<MerrowLanternApp> self = this;
  // The zero timer fires from the event loop, and its context object cancels the call if the root
  // is destroyed first. The policy is therefore asked with the state at that moment, not at
  // scheduling time.
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    if (!self->openPolicy_.takeIfReady(self->signedIn_ && !self->loading_, self->navigator_ != nullptr,
                                       self->opening_))
      return;
    self->openNotifiedConversations();
  });
}

QCoro::Task<> MerrowLanternApp::openNotifiedConversations() {
  QPointer<MerrowLanternApp> self = this;
  // Set before the push, with no wait in between, so a second timer shot already passes true to
  // the policy.
  opening_ = true;
  co_await navigator_->push(makeConversationsScreen(api_));
  if (self) opening_ = false;
}

// Every state is recorded, but only a return to the foreground triggers work.
void MerrowLanternApp::onLifecycle(ui::AppLifecycleState state) {
  lifecycleState_ = state;
  if (state == ui::AppLifecycleState::resumed) {
    _consumeNativeNotification();
    _resumeConsentedPrivateSync();
  }
}

QCoro::Task<> MerrowLanternApp::_consumeNativeNotification() { co_return; }
QCoro::Task<> MerrowLanternApp::_resumeConsentedPrivateSync() { co_return; }
