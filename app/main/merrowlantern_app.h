// The root of the user interface: owns what lives as long as the app (the
// REST client, the session store, the background message store, the
// navigator, the notification and wake policies), restores the session at
// start, shows the authentication or the home screen, signs out in a fixed
// order and answers the private-notifications channel.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <QWidget>
#include <chrono>
#include <memory>

#include "core/background/background_wake_coordinator.h"
#include "core/background/notification_open_policy.h"
#include "core/background/private_background_sync.h"
#include "core/base/completion_signal.h"
#include "core/net/api_client.h"
#include "core/storage/local_message_store.h"
#include "core/storage/secure_session.h"
#include "ui/lifecycle.h"

class QStackedWidget;
namespace ui {
class Navigator;
}

// Where the root's client goes and which secure store it uses.
struct AppEnvironment {
  QUrl baseUri;
  ApiClientOptions options;
  SecureStorage storage;
  // The native background delivery service (the platform's own, inert one
  // over `storage` when none is given).
  std::shared_ptr<const PrivateBackgroundSync> backgroundSync;

  // The server-address settings (environment, settings file, default) and
  // the user's secure store.
  static AppEnvironment fromSettings();
};

class MerrowLanternApp : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kTitle = "MerrowLantern 0.19.41 (test privé)";

  explicit MerrowLanternApp(AppEnvironment environment, QWidget* parent = nullptr);
  ~MerrowLanternApp() override;

  bool isLoading() const { return loading_; }
  bool isSignedIn() const { return signedIn_; }
  bool isOpeningNotification() const { return opening_; }
  ui::AppLifecycleState lastLifecycleState() const { return lifecycleState_; }
  ApiClient& api() { return api_; }
  const PlatformSecureSessionStore& sessionStore() const { return sessionStore_; }
  ui::Navigator* navigator() const { return navigator_; }
  // The screen shown under any pushed page.
  QWidget* currentScreen() const;

  // The authentication screen's callback.
  void signedIn();
  // The home screen's callback: the sign-out steps in order.
  QCoro::Task<> signOut();

  // One background pass for a native wake-up of the account and device
  // (the wake coordinator's run; the channel's wake-ups go to the coordinator).
  QCoro::Task<bool> _receiveNativeBackgroundWakeOnce(QString accountId, QString deviceId);

  // How long the end of the app waits for the running receive pass.
  static constexpr std::chrono::milliseconds kExitPatience{5000};
  // The end of the app, while the event loop still runs (the entry point
  // calls it as the application is about to quit): the running receive pass
  // stops after the envelope in hand, waited for at most `patience`, and the
  // engine is closed. Returns once that is done.
  static void closeBeforeExit(std::chrono::milliseconds patience = kExitPatience);

 signals:
  // The shown screen changed (progress page, authentication or home).
  void screenChanged();

 private:
  enum class Shown { none, progress, auth, home };

  QCoro::Task<> restore();
  void rebuild();
  void scheduleNotificationOpen();
  QCoro::Task<> openNotifiedConversations();
  BackgroundWakeCoordinator& wakeCoordinator();
  void onLifecycle(ui::AppLifecycleState state);
  // Hooks for a native notification service; none on this platform.
  QCoro::Task<> _consumeNativeNotification();
  QCoro::Task<> _resumeConsentedPrivateSync();
  void afterSignIn();

  bool loading_ = true;
  bool signedIn_ = false;
  bool opening_ = false;
  ui::AppLifecycleState lifecycleState_ = ui::AppLifecycleState::resumed;
  ApiClient api_;
  PlatformSecureSessionStore sessionStore_;
  NotificationOpenPolicy openPolicy_;
  LocalMessageStore messageStore_;
  std::shared_ptr<const PrivateBackgroundSync> backgroundSync_;
  std::unique_ptr<BackgroundWakeCoordinator> _wakeCoordinator;
  std::shared_ptr<CompletionSignal> backgroundPass_;
  QStackedWidget* stack_;
  ui::Navigator* navigator_;
  Shown shown_ = Shown::none;
};
