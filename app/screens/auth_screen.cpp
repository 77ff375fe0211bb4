/*
 * Builds one form whose parts are shown or hidden by mode, and runs the requests that sign in,
 * register or link the device. Handlers change a state member and then call refresh(), which
 * derives the look from the mode, the busy flag, the error and the width. submit() copies the
 * inputs into a Form and awaits a static step function that works on those copies, the API client
 * and a copy of the session store. Each of these paths sets and saves the token and awaits
 * MlsService::ensureReady() before the signed-in callback runs.
 */
#include "screens/auth_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "core/base/app_errors.h"
#include "core/base/json_value.h"
#include "core/base/utf8.h"
#include "core/mls/mls_identity.h"
#include "core/mls/mls_service.h"
#include "ui/failure_text.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace {

// What each mode shows.
struct ModeRow {
  AuthMode mode;
  const char* name;
  const char* title;
  bool credentials;  // user name and password
  bool deviceName;
  bool linkCode;
};

constexpr ModeRow kModes[] = {
    {AuthMode::login, "login", "Connexion", true, false, false},
    {AuthMode::register_, "register", "Créer mon compte", true, true, false},
    {AuthMode::link, "link", "Lier cet appareil", false, true, true},
};

// The enum's number is the index: AuthMode::link is 2 and picks the third row. The rows of kModes
// must therefore keep the order of AuthMode, and a new mode needs its row at the matching place.
const ModeRow& row(AuthMode mode) { return kModes[static_cast<int>(mode)]; }

const char kUnregisteredDevice[] = "Cet appareil doit être lié ou enregistré.";

// Each request's incomplete answer: nothing of it is saved.
const char kIncompleteLink[] = "Réponse de liaison incomplète.";
const char kIncompleteRegister[] = "Réponse d’inscription incomplète.";
const char kIncompleteLogin[] = "Réponse de connexion incomplète.";

// The text form of a member the answer must hold.
QString required(const Json& answer, const char* name, const char* incomplete) {
  const std::optional<QString> text = jsonOptionalText(answer, name);
  if (!text) throw StateError(u8(incomplete));
  return *text;
}

}  // namespace

QString authModeText(AuthMode mode) { return QStringLiteral("AuthMode.") + u8(row(mode).name); }

AuthScreen::AuthScreen(ApiClient& api, PlatformSecureSessionStore sessionStore,
                       std::function<void()> onSignedIn, QWidget* parent)
    : ui::Page(parent),
      api_(api),
      sessionStore_(std::move(sessionStore)),
      onSignedIn_(std::move(onSignedIn)) {
  setObjectName(QStringLiteral("page"));
  auto* scroll = new QScrollArea();
  scroll->setObjectName(QStringLiteral("pageScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* canvas = new QWidget();
  auto* centre = new QHBoxLayout(canvas);
  centre->setContentsMargins(16, 16, 16, 16);
  auto* column = new QWidget(canvas);
  column->setMaximumWidth(kFormMaxWidth);
  centre->addStretch(1);
  // With a stretch of 100 against 1 on each side, the column takes nearly all the width until it
  // reaches kFormMaxWidth; what is left then goes to the two side stretches equally, which centres
  // it.
  centre->addWidget(column, 100);
  centre->addStretch(1);
  auto* stack = new QVBoxLayout(column);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(16);

  // The banner.
  auto* banner = new QFrame(column);
  banner->setProperty("role", QStringLiteral("banner"));
  auto* bannerLayout = new QVBoxLayout(banner);
  bannerLayout->setContentsMargins(24, 20, 24, 20);
  bannerLayout->setSpacing(8);
  auto* badge = new QLabel(banner);
  badge->setFixedSize(56, 56);
  badge->setAlignment(Qt::AlignCenter);
  badge->setStyleSheet(QStringLiteral("background: rgba(255,255,255,0.22); border-radius: 28px;"));
  badge->setPixmap(ui::iconPixmap(ui::Icon::Chat, 30, Qt::white));
  auto* product = new QLabel(QStringLiteral("MerrowLantern"), banner);
  product->setStyleSheet(QStringLiteral("font-size: 30px; font-weight: 700;"));
  auto* tagline = new QLabel(u8("Vos échanges. Votre confidentialité."), banner);
  tagline->setStyleSheet(QStringLiteral("font-size: 16px;"));
  tagline->setWordWrap(true);
  bannerLayout->addWidget(badge);
  bannerLayout->addWidget(product);
  bannerLayout->addWidget(tagline);
  stack->addWidget(banner);

  // The form (in a card when the window is wide).
  form_ = new QFrame(column);
  auto* formLayout = new QVBoxLayout(form_);
  formLayout->setSpacing(12);
  heading_ = ui::roleLabel(QString(), "heading", form_);
  heading_->setAlignment(Qt::AlignCenter);
  formLayout->addWidget(heading_);

  username_ = new ui::TextField(u8("Identifiant MerrowLantern"), form_);
  password_ = new ui::TextField(u8("Mot de passe"), form_);
  deviceName_ = new ui::TextField(u8("Nom de cet appareil"), form_);
  deviceName_->setText(u8("Mon appareil"));
  linkCode_ = new ui::TextField(u8("Code temporaire de liaison"), form_);
  // Asks input methods not to predict, capitalise or store what is typed here. The device name is
  // ordinary text and keeps the default behaviour.
  for (ui::TextField* f : {username_, password_, linkCode_})
    f->edit()->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData);
  QToolButton* eye = password_->addTrailingButton();
  connect(eye, &QToolButton::clicked, this, [this] {
    showPassword_ = !showPassword_;
    refresh();
  });
  connect(password_->edit(), &QLineEdit::returnPressed, this, [this] {
    if (!busy_) submit();
  });
  linkNote_ = ui::roleLabel(
      u8("Le code est créé depuis un appareil déjà connecté et expire après 5 minutes."), "caption", form_);
  formLayout->addWidget(username_);
  formLayout->addWidget(password_);
  formLayout->addWidget(deviceName_);
  formLayout->addWidget(linkCode_);
  formLayout->addWidget(linkNote_);

  submit_ = ui::filledButton(QString(), form_);
  submit_->setMinimumHeight(48);
  // The returned task is dropped: a QCoro task starts at once and runs on without its handle.
  // submit() catches what its steps throw and shows it through error_, so no caller has to.
  connect(submit_, &QPushButton::clicked, this, [this] { submit(); });
  formLayout->addSpacing(4);
  formLayout->addWidget(submit_);

  backToLogin_ = ui::textButton(u8("Retour à la connexion"), form_);
  toRegister_ = ui::textButton(u8("Créer un compte"), form_);
  toLink_ = ui::textButton(u8("Lier cet appareil avec un code"), form_);
  connect(backToLogin_, &QPushButton::clicked, this, [this] { setMode(AuthMode::login); });
  connect(toRegister_, &QPushButton::clicked, this, [this] { setMode(AuthMode::register_); });
  connect(toLink_, &QPushButton::clicked, this, [this] { setMode(AuthMode::link); });
  auto* switches = new QHBoxLayout();
  switches->setSpacing(4);
  switches->addStretch(1);
  switches->addWidget(backToLogin_);
  switches->addWidget(toRegister_);
  switches->addWidget(toLink_);
  switches->addStretch(1);
  formLayout->addLayout(switches);

  errorLabel_ = ui::roleLabel(QString(), "error", form_);
  errorLabel_->setAlignment(Qt::AlignCenter);
  errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  formLayout->addWidget(errorLabel_);
  auto* closing = ui::roleLabel(
      u8("Les clés cryptographiques sont créées sur cet appareil et ne sont jamais envoyées au serveur."),
      "caption", form_);
  closing->setAlignment(Qt::AlignCenter);
  formLayout->addWidget(closing);

  stack->addWidget(form_);
  stack->addStretch(1);
  scroll->setWidget(canvas);
  setBody(scroll);
  // Must come after the widgets are made, because it styles form_ and ends in refresh(), which
  // uses the other pointers. styled_ is still false here, so the role and margins are set even if
  // the screen starts narrow and wide_ does not change.
  applyWidth();
  refresh();
}

// Refused while a submission runs, so the form on screen keeps matching the request under way.
// Typed values survive a switch, since refresh() only hides the fields.
void AuthScreen::setMode(AuthMode mode) {
  if (busy_) return;
  mode_ = mode;
  refresh();
}

void AuthScreen::resizeEvent(QResizeEvent* event) {
  ui::Page::resizeEvent(event);
  applyWidth();
}

// Restyles the form only when the width crosses kCardMinWidth, or on the first call: going from
// 699 to 700 turns the card on, going from 700 to 900 changes nothing.
void AuthScreen::applyWidth() {
  const bool wide = width() >= kCardMinWidth;
  if (wide != wide_ || !styled_) {
    wide_ = wide;
    styled_ = true;
    form_->setProperty("role", wide ? QStringLiteral("card") : QString());
    const int h = wide ? 28 : 0, v = wide ? 24 : 0;
    form_->layout()->setContentsMargins(h, v, h, v);
    // Qt does not re-evaluate style sheet rules that select on a dynamic property when that
    // property changes. Unpolishing and polishing again makes the new "role" take effect.
    style()->unpolish(form_);
    style()->polish(form_);
  }
  refresh();
}

// Sets each part outright from the current state and toggles nothing, so it can be called any
// number of times with the same result. Call it after changing any member it reads.
void AuthScreen::refresh() {
  const ModeRow& r = row(mode_);
  const QString title = u8(r.title);
  heading_->setText(title);
  heading_->setVisible(wide_);
  // Wide, the title is the form's heading and the page has no app bar.
  setTitle(wide_ ? QString() : title);
  setAppBarVisible(!wide_);

  username_->setVisible(r.credentials);
  password_->setVisible(r.credentials);
  deviceName_->setVisible(r.deviceName);
  linkCode_->setVisible(r.linkCode);
  linkNote_->setVisible(r.linkCode);

  password_->edit()->setEchoMode(showPassword_ ? QLineEdit::Normal : QLineEdit::Password);
  QToolButton* eye = password_->trailingButton();
  eye->setIcon(ui::makeIcon(showPassword_ ? ui::Icon::EyeOff : ui::Icon::Eye, ui::theme::kOnSurfaceVariant));
  eye->setToolTip(showPassword_ ? u8("Masquer le mot de passe") : u8("Afficher le mot de passe"));

  submit_->setText(busy_ ? u8("Veuillez patienter…") : title);
  submit_->setEnabled(!busy_);
  const bool login = mode_ == AuthMode::login;
  backToLogin_->setVisible(!login);
  toRegister_->setVisible(login);
  toLink_->setVisible(login);
  for (QPushButton* b : {backToLogin_, toRegister_, toLink_}) b->setEnabled(!busy_);

  errorLabel_->setVisible(error_.has_value());
  errorLabel_->setText(error_.value_or(QString()));
}

QCoro::Task<> AuthScreen::submit() {
  if (busy_) co_return;
  // The screen can be deleted while a step is awaited. This pointer lives in the coroutine's
  // frame, not in the screen, so it can still be tested afterwards; it then reads as null.
  QPointer<AuthScreen> self = this;
  // Set before the first suspension, so a second click or Return that arrives while a request is
  // pending finds busy_ true and leaves at once.
  busy_ = true;
  error_.reset();
  refresh();
  emit busyChanged(true);
  // Everything the steps need is read now: the fields are not touched again.
  Form form{linkCode_->text().trimmed(), deviceName_->text().trimmed(), username_->text().trimmed().toLower(),
            password_->text()};
  // Carries a failure out of the catch block, so that success and failure both pass the check of
  // `self` before any member is touched again.
  std::exception_ptr failure;
  try {
    switch (mode_) {
      case AuthMode::link:
        co_await runLink(api_, sessionStore_, form);
        break;
      case AuthMode::register_:
        co_await runRegister(api_, sessionStore_, form);
        break;
      case AuthMode::login:
        co_await runLogin(api_, sessionStore_, form);
        break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;  // the screen is gone: the outcome is dropped
  if (failure) {
    error_ = ui::failureText(failure);
  } else if (onSignedIn_) {
    // The callback may destroy the screen and, with it, onSignedIn_. Calling a local copy keeps
    // the running function alive, and busy_ is cleared beforehand because no member may be used
    // afterwards. For the same reason busyChanged(false) is not emitted on this path. Without a
    // callback, success goes on to the common ending below.
    std::function<void()> signedIn = onSignedIn_;
    busy_ = false;
    signedIn();  // may replace (and delete later) this screen
    co_return;
  }
  busy_ = false;
  refresh();
  emit busyChanged(false);
}

QCoro::Task<QString> AuthScreen::devicePublicKey(PlatformSecureSessionStore store) {
  MlsIdentity identity = co_await MlsIdentityService(store.storage).ensureIdentity();
  // Only the public key is handed on. It is copied out before wipe(), so the result does not
  // depend on the identity afterwards.
  QString publicKey = identity.publicKeyB64;
  identity.wipe();
  co_return publicKey;
}

QCoro::Task<> AuthScreen::runLink(ApiClient& api, PlatformSecureSessionStore store, Form form) {
  const QString publicKey = co_await devicePublicKey(store);
  const Json answer = co_await api.completeDeviceLink(form.deviceName, publicKey, form.linkCode);
  // Both members are demanded before anything is stored: an answer with a token but no "device_id"
  // throws here and leaves the client's token and the store as they were. This answer brings the
  // token itself, so linking needs no login request.
  const QString token = required(answer, "token", kIncompleteLink);
  const QString deviceId = required(answer, "device_id", kIncompleteLink);
  api.token = token;
  co_await store.saveBearer(token);
  co_await store.saveDeviceId(deviceId);
  co_await MlsService(api, store).ensureReady();
}

QCoro::Task<> AuthScreen::runRegister(ApiClient& api, PlatformSecureSessionStore store, Form form) {
  const QString publicKey = co_await devicePublicKey(store);
  const Json answer =
      co_await api.registerAccount(form.deviceName, publicKey, publicKey, form.password, form.username);
  const QString deviceId = required(answer, "device_id", kIncompleteRegister);
  // Must be saved before runLogin(), which reads the device id back from the store and gets the
  // token with the same user name and password. If that login fails, the id stays stored, and a
  // later attempt in login mode can use it.
  co_await store.saveDeviceId(deviceId);
  co_await runLogin(api, store, form);
}

QCoro::Task<> AuthScreen::runLogin(ApiClient& api, PlatformSecureSessionStore store, Form form) {
  const std::optional<QString> deviceId = co_await store.readDeviceId();
  // An account is signed in on a known device only. Without a stored id, which registering or
  // linking saves, this stops before any request is sent.
  if (!deviceId) throw StateError(u8(kUnregisteredDevice));
  const Json answer = co_await api.login(*deviceId, form.password, form.username);
  const QString token = required(answer, "token", kIncompleteLogin);
  api.token = token;
  co_await store.saveBearer(token);
  // This is the trimmed, lower-cased name from the form, not one read from the answer.
  co_await store.saveUsername(form.username);
  co_await MlsService(api, store).ensureReady();
}
