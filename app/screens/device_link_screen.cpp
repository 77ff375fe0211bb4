/*
 * Shows the account's devices as cards and hands out a temporary code that links another one. The
 * coroutines change the state fields (list, link, busy, loading, error) and then call render(),
 * which brings the widgets in line with them; a state change without render() stays invisible. A
 * QPointer taken at the start of each coroutine tells, after a wait, whether the screen still
 * exists before its members are touched. The body must be built before the first render(), which
 * uses the widgets made there.
 */
#include "screens/device_link_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/base/utf8.h"
#include "dialogs/participant_dialogs.h"
#include "ui/failure_text.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace {

// A missing key and a JSON null both count as not set; an empty string counts as set.
bool isSet(const Json& device, const char* key) {
  const auto it = device.find(key);
  return it != device.end() && !it->is_null();
}

QLabel* sectionHeading(const QString& text, QWidget* parent) {
  auto* l = ui::roleLabel(text, "title", parent);
  l->setStyleSheet(QStringLiteral("font-size: 18px;"));
  return l;
}

// The length limit is the class constant, so the dialog and the header cannot disagree.
const TextFieldDialog kRenameDeviceDialog = {
    "Renommer cet appareil",          "Nom de l’appareil", nullptr, nullptr, "Enregistrer",
    DeviceLinkScreen::kMaxNameLength, Qt::ImhNone,         false};

}  // namespace

// Revocation is tested first, so a revoked device reads "Révoqué" even when is_current is true.
// For example, {"name": null, "is_current": true} gives the title "Appareil" and the subtitle "Cet
// appareil".
DeviceCardText DeviceCardText::of(const Json& device) {
  DeviceCardText t;
  t.title = isSet(device, "name") ? jsonText(device["name"]) : u8("Appareil");
  t.revoked = isSet(device, "revoked_at");
  if (t.revoked) {
    t.subtitle = u8("Révoqué");
  } else {
    const auto current = device.find("is_current");
    // Compares with JSON true instead of converting, so null or a string such as "true" falls
    // through to "Appareil associé" without throwing.
    t.subtitle = current != device.end() && *current == true ? u8("Cet appareil") : u8("Appareil associé");
  }
  return t;
}

// An expiry of 12:00 UTC reads 14:00:00.000 on a machine two hours ahead; an invalid date gives an
// empty text.
QString deviceLinkExpiryText(const QDateTime& expiresAt) {
  return expiresAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

DeviceLinkScreen::DeviceLinkScreen(ApiClient& api, QWidget* parent) : ui::Page(parent), api_(api) {
  setObjectName(QStringLiteral("deviceLinkScreen"));
  setTitle(u8("Appareils"));
  QToolButton* refresh = ui::iconButton(ui::Icon::Refresh, u8("Actualiser"), this);
  // The returned task is not awaited: the coroutine reports its own failures through error_.
  // loading_ is not set again, so the present cards stay visible during a refresh.
  connect(refresh, &QToolButton::clicked, this, [this] { loadDevices(); });
  addAction(refresh);
  setBody(buildBody());
  // Rendering before the load shows the spinner at once, since loading_ starts as true.
  render();
  loadDevices();
}

// Lays out the fixed parts once. cardsLayout_ starts empty and is filled by render(), which also
// shows or hides the spinner, the empty notice, the code box and the error line.
QWidget* DeviceLinkScreen::buildBody() {
  const auto [scroll, canvas, outer] = ui::scrollingBody(32);

  outer->addWidget(ui::banner(ui::Icon::Devices, u8("Vos appareils"),
                              u8("Retrouvez et gérez les appareils liés à votre compte privé."), canvas));

  outer->addSpacing(4);
  outer->addWidget(sectionHeading(u8("Appareils associés"), canvas));
  auto* progress = new QProgressBar(canvas);
  progress->setObjectName(QStringLiteral("spinner"));
  // An equal minimum and maximum of 0 puts a Qt progress bar in its busy mode, with no percentage.
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  spinner_ = progress;
  outer->addWidget(spinner_);
  empty_ = ui::roleLabel(u8("Aucun appareil trouvé."), "subtitle", canvas);
  outer->addWidget(empty_);
  cardsLayout_ = new QVBoxLayout();
  cardsLayout_->setSpacing(8);
  outer->addLayout(cardsLayout_);

  outer->addSpacing(12);
  outer->addWidget(sectionHeading(u8("Lier un autre appareil"), canvas));
  outer->addWidget(ui::roleLabel(
      u8("Sur le nouvel appareil, utilisez « Lier cet appareil avec un code » depuis son écran de connexion. "
         "Le code expire après 5 minutes et ne peut être utilisé qu’une fois."),
      "subtitle", canvas));
  createButton_ = ui::filledButton(u8("Créer le code de liaison"), canvas);
  createButton_->setObjectName(QStringLiteral("createLink"));
  connect(createButton_, &QPushButton::clicked, this, [this] { createLink(); });
  outer->addWidget(createButton_, 0, Qt::AlignLeft);

  linkBox_ = ui::card(canvas);
  auto* l = new QVBoxLayout(linkBox_);
  l->setContentsMargins(24, 20, 24, 20);
  l->setSpacing(6);
  linkToken_ = new QLabel(linkBox_);
  linkToken_->setObjectName(QStringLiteral("linkToken"));
  linkToken_->setAlignment(Qt::AlignCenter);
  // Lets the code be selected and copied without making the label editable.
  linkToken_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  linkToken_->setStyleSheet(QStringLiteral("font-size: 30px; font-weight: 700; letter-spacing: 2px;"));
  linkExpiry_ = ui::roleLabel(QString(), "subtitle", linkBox_);
  linkExpiry_->setObjectName(QStringLiteral("linkExpiry"));
  linkExpiry_->setAlignment(Qt::AlignCenter);
  l->addWidget(linkToken_);
  l->addWidget(linkExpiry_);
  outer->addWidget(linkBox_);

  errorLabel_ = ui::roleLabel(QString(), "error", canvas);
  errorLabel_->setObjectName(QStringLiteral("errorLine"));
  outer->addWidget(errorLabel_);
  outer->addStretch(1);
  return scroll;
}

// The card is made without a parent; the caller must put it in cardsLayout_, which gives it one.
QWidget* DeviceLinkScreen::makeCard(const Json& device) {
  const DeviceCardText text = DeviceCardText::of(device);
  QFrame* c = ui::card();
  c->setObjectName(QStringLiteral("deviceCard"));
  auto* row = new QHBoxLayout(c);
  row->setContentsMargins(20, 14, 12, 14);
  row->setSpacing(16);
  row->addWidget(ui::iconLabel(text.revoked ? ui::Icon::DevicesOff : ui::Icon::Devices, 28,
                               text.revoked ? ui::theme::kOnSurfaceVariant : ui::theme::kPrimary, c));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* title = ui::roleLabel(text.title, "title", c);
  title->setObjectName(QStringLiteral("deviceTitle"));
  auto* subtitle = ui::roleLabel(text.subtitle, "subtitle", c);
  subtitle->setObjectName(QStringLiteral("deviceSubtitle"));
  texts->addWidget(title);
  texts->addWidget(subtitle);
  row->addLayout(texts, 1);
  // A revoked device gets no rename button; renameDevice() refuses one as well.
  if (!text.revoked) {
    auto* edit = new QToolButton(c);
    edit->setObjectName(QStringLiteral("renameDevice"));
    edit->setIcon(ui::makeIcon(ui::Icon::Edit, ui::theme::kOnSurfaceVariant));
    edit->setIconSize(QSize(22, 22));
    edit->setToolTip(u8("Modifier le nom de l’appareil"));
    edit->setAccessibleName(u8("Modifier le nom de l’appareil"));
    edit->setCursor(Qt::PointingHandCursor);
    // The click can come long after render()'s local list is gone, so the lambda owns its copy of
    // the map.
    const Json copy = device;
    connect(edit, &QToolButton::clicked, this, [this, copy] { renameDevice(copy); });
    row->addWidget(edit);
  }
  return c;
}

void DeviceLinkScreen::render() {
  // Cards: the ones whose device map is unchanged stay; the others are rebuilt.
  std::vector<Json> wanted;
  // Entries that are not objects are skipped, so a card's index follows this filtered list and not
  // devices_.
  for (const Json& device : devices_)
    if (device.is_object()) wanted.push_back(device);
  // Cards are matched by position, not by id. Going from [A, B, C] to [A, C] keeps A, replaces B's
  // card with one for C, then drops the third card below. cards_ and shown_ must keep the same
  // length and order for this to work.
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // The pointer test rebuilds a card whose widget has been deleted elsewhere, even if its data
    // is the same.
    if (i < shown_.size() && shown_[i] == wanted[i] && cards_[i]) continue;
    QWidget* card = makeCard(wanted[i]);
    if (i < cards_.size()) {
      if (cards_[i]) {
        delete cardsLayout_->replaceWidget(cards_[i], card);  // the old card's layout item is ours
        // Deletion waits for the event loop, so a signal handler still running in the old card
        // does not lose its sender.
        cards_[i]->deleteLater();
      } else {
        cardsLayout_->insertWidget(static_cast<int>(i), card);
      }
      cards_[i] = card;
      shown_[i] = wanted[i];
    } else {
      cardsLayout_->addWidget(card);
      cards_.emplace_back(card);
      shown_.push_back(wanted[i]);
    }
  }
  while (cards_.size() > wanted.size()) {
    if (cards_.back()) {
      cardsLayout_->removeWidget(cards_.back());
      cards_.back()->deleteLater();
    }
    cards_.pop_back();
    shown_.pop_back();
  }
  // Runs after the rebuild so that kept and new cards alike follow busy_.
  for (const QPointer<QWidget>& card : cards_)
    if (card)
      for (QToolButton* edit : card->findChildren<QToolButton*>()) edit->setEnabled(!busy_);

  spinner_->setVisible(loading_);
  empty_->setVisible(!loading_ && devices_.empty());
  createButton_->setText(busy_ ? u8("Création…") : u8("Créer le code de liaison"));
  createButton_->setEnabled(!busy_);
  linkBox_->setVisible(link_.has_value());
  if (link_) {
    linkToken_->setText(link_->linkToken);
    linkExpiry_->setText(u8("Expiration : ") + deviceLinkExpiryText(link_->expiresAt));
  }
  errorLabel_->setVisible(error_.has_value());
  errorLabel_->setText(error_.value_or(QString()));
}

void DeviceLinkScreen::showDevices(Json devices, std::optional<DeviceLink> link) {
  // Anything but an array is taken as an empty list.
  devices_ = devices.is_array() ? std::move(devices) : Json::array();
  link_ = std::move(link);
  loading_ = false;
  error_.reset();
  render();
}

// A failure keeps the devices already listed and only sets the error text, which the next
// successful load clears.
QCoro::Task<> DeviceLinkScreen::loadDevices() {
  QPointer<DeviceLinkScreen> self = this;
  const ApiClient& api = api_;
  try {
    Json list = co_await api.linkedDevices();
    if (!self) co_return;
    devices_ = std::move(list);
    loading_ = false;
    error_.reset();
  } catch (...) {
    // The failure too can arrive after the screen is gone.
    if (!self) co_return;
    loading_ = false;
    error_ = ui::failureText(std::current_exception());
  }
  render();
}

// While busy_ is set, render() disables the create button and the rename buttons, which prevents a
// second request from a double click. A failure leaves an earlier code on display.
QCoro::Task<> DeviceLinkScreen::createLink() {
  QPointer<DeviceLinkScreen> self = this;
  const ApiClient& api = api_;
  busy_ = true;
  error_.reset();
  render();
  try {
    const Json answer = co_await api.createDeviceLink();
    // Parsed into a local inside the try, so an answer that makes it throw leaves link_ as it was.
    DeviceLink link = DeviceLink::fromJson(answer);
    if (self) link_ = std::move(link);
  } catch (...) {
    if (self) error_ = ui::failureText(std::current_exception());
  }
  if (!self) co_return;
  busy_ = false;
  render();
}

// The device is taken by value because the coroutine outlives the caller's argument. A device
// without an id, or a revoked one, is ignored silently.
QCoro::Task<> DeviceLinkScreen::renameDevice(Json device) {
  QPointer<DeviceLinkScreen> self = this;
  const auto id = device.find("id");
  if (id == device.end() || id->is_null() || DeviceCardText::of(device).revoked) co_return;
  const QString deviceId = jsonText(*id);
  const QString current = jsonOptionalText(device, "name").value_or(QString());
  const std::optional<QString> name = co_await showTextFieldDialog(this, kRenameDeviceDialog, current);
  if (!self) co_return;
  if (!name) {
    busy_ = false;
    render();
    co_return;
  }
  busy_ = true;
  error_.reset();
  render();
  const ApiClient& api = api_;
  try {
    co_await api.renameDevice(deviceId, *name);
    // loadDevices() catches its own failures, so the catch below does not see them and the error
    // it stored stays. Its render() still runs with busy_ set; the buttons come back with the last
    // one here.
    if (self) co_await self->loadDevices();
  } catch (...) {
    if (self) error_ = ui::failureText(std::current_exception());
  }
  if (!self) co_return;
  busy_ = false;
  render();
}
