// The sign-in screen shown while no session is signed in: signing in with a
// user name and password, creating an account, or linking this device with
// a temporary code.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "core/net/api_client.h"
#include "core/storage/secure_session.h"
#include "ui/page.h"

class QLabel;
class QPushButton;
class QFrame;
class QVBoxLayout;

namespace ui {
class TextField;
}

enum class AuthMode { login = 0, register_ = 1, link = 2 };
// "AuthMode." followed by the value's name.
QString authModeText(AuthMode mode);

class AuthScreen : public ui::Page {
  Q_OBJECT
 public:
  static constexpr int kCardMinWidth = 700;
  static constexpr int kFormMaxWidth = 520;

  AuthScreen(ApiClient& api, PlatformSecureSessionStore sessionStore, std::function<void()> onSignedIn,
             QWidget* parent = nullptr);

  AuthMode mode() const { return mode_; }
  void setMode(AuthMode mode);
  bool isBusy() const { return busy_; }
  const std::optional<QString>& errorText() const { return error_; }
  bool showsCard() const { return wide_; }

  // The form's parts, for tests and screenshots.
  ui::TextField* usernameField() const { return username_; }
  ui::TextField* passwordField() const { return password_; }
  ui::TextField* deviceNameField() const { return deviceName_; }
  ui::TextField* linkCodeField() const { return linkCode_; }
  QPushButton* submitButton() const { return submit_; }

  // Runs the current mode's steps; does nothing while busy.
  QCoro::Task<> submit();

 signals:
  void busyChanged(bool busy);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The field values a submission works with, read when it starts.
  struct Form {
    QString linkCode;    // trimmed
    QString deviceName;  // trimmed
    QString username;    // trimmed, lower-cased
    QString password;    // as typed
  };
  // The steps of each mode. They touch nothing of the screen, which may go
  // away while they run.
  static QCoro::Task<QString> devicePublicKey(PlatformSecureSessionStore store);
  static QCoro::Task<> runLink(ApiClient& api, PlatformSecureSessionStore store, Form form);
  static QCoro::Task<> runRegister(ApiClient& api, PlatformSecureSessionStore store, Form form);
  static QCoro::Task<> runLogin(ApiClient& api, PlatformSecureSessionStore store, Form form);
  void refresh();
  void applyWidth();

  ApiClient& api_;
  PlatformSecureSessionStore sessionStore_;
  std::function<void()> onSignedIn_;

  AuthMode mode_ = AuthMode::login;
  bool busy_ = false;
  bool showPassword_ = false;
  std::optional<QString> error_;
  bool wide_ = false;
  bool styled_ = false;

  QFrame* form_;
  QLabel* heading_;
  ui::TextField* username_;
  ui::TextField* password_;
  ui::TextField* deviceName_;
  ui::TextField* linkCode_;
  QLabel* linkNote_;
  QPushButton* submit_;
  QPushButton* backToLogin_;
  QPushButton* toRegister_;
  QPushButton* toLink_;
  QLabel* errorLabel_;
};
