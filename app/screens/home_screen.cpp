/*
 * Builds a page of cards, a floating button and a drawer, and runs the actions they start. Clicks
 * end in the same few public methods; three of these make a screen and pass it to pushPage, which
 * gives it to the navigator. Blocking a contact and signing out wait on work that may outlast the
 * page, so they hold what they need in locals before the first co_await.
 */
#include "screens/home_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/base/utf8.h"
#include "dialogs/block_contact_dialog.h"
#include "screens/destinations.h"
#include "ui/failure_text.h"
#include "ui/icons.h"
#include "ui/navigator.h"
#include "ui/snack_bar.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace {

// A card that runs `onClick` when pressed.
class TappableCard : public QFrame {
 public:
  TappableCard(std::function<void()> onClick, QWidget* parent)
      : QFrame(parent), onClick_(std::move(onClick)) {
    setProperty("role", QStringLiteral("card"));
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Qt keeps sending mouse events to the pressed widget until the button is let go, so a release
    // outside the card arrives here too and must do nothing. Calling an empty onClick_ would throw
    // std::bad_function_call.
    if (rect().contains(event->position().toPoint()) && onClick_) onClick_();
  }

 private:
  std::function<void()> onClick_;
};

QFrame* navigationCard(QWidget* parent, ui::Icon icon, const QString& title, const QString& subtitle,
                       bool chevron, std::function<void()> onClick) {
  auto* c = new TappableCard(std::move(onClick), parent);
  c->setObjectName(title);
  auto* row = new QHBoxLayout(c);
  row->setContentsMargins(20, 16, 16, 16);
  row->setSpacing(16);
  row->addWidget(ui::iconLabel(icon, 28, ui::theme::kPrimary, c));
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  texts->addWidget(ui::roleLabel(title, "title", c));
  texts->addWidget(ui::roleLabel(subtitle, "subtitle", c));
  row->addLayout(texts, 1);
  if (chevron) row->addWidget(ui::iconLabel(ui::Icon::ChevronRight, 24, ui::theme::kOnSurfaceVariant, c));
  return c;
}

}  // namespace

HomeScreen::HomeScreen(ApiClient& api, std::function<QCoro::Task<>()> onSignOut, QWidget* parent)
    : ui::Page(parent), api_(api), onSignOut_(std::move(onSignOut)) {
  setObjectName(QStringLiteral("page"));
  setTitle(QStringLiteral("MerrowLantern"));
  auto* e2ee = new QLabel(u8("🔒 E2EE"));
  e2ee->setProperty("role", QStringLiteral("appBarAction"));
  addAction(e2ee);
  setBody(buildBody());

  // The wide floating button: a plus icon and its label.
  auto* fab = new QPushButton();
  fab->setObjectName(QStringLiteral("Discussion"));
  auto* fabRow = new QHBoxLayout(fab);
  fabRow->setContentsMargins(16, 0, 20, 0);
  fabRow->setSpacing(12);
  fabRow->addWidget(ui::iconLabel(ui::Icon::Plus, 24, ui::theme::kOnPrimaryContainer, fab));
  auto* fabText = new QLabel(u8("Discussion"), fab);
  fabText->setStyleSheet(QStringLiteral("font-weight: 600; background: transparent; color: #00174C;"));
  fabRow->addWidget(fabText);
  // The labels lie over the button and would take the mouse events themselves; made transparent,
  // they let the press through to it. This has to follow the creation of both labels, as
  // findChildren finds just those that exist.
  for (QLabel* label : fab->findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The returned task is dropped without being cancelled: a QCoro task starts at once and runs on
  // without its handle.
  connect(fab, &QPushButton::clicked, this, [this] { openConversations(); });
  setFloatingButton(fab);
  setDrawer(buildDrawer(), kDrawerWidthFraction);
}

QWidget* HomeScreen::buildBody() {
  const auto [scroll, canvas, outer] = ui::scrollingBody(kFloatingButtonRoom);

  outer->addWidget(ui::banner(
      ui::Icon::Lock, u8("Vos messages vous appartiennent"),
      u8("Les clés privées restent sur vos appareils. Le serveur relaie uniquement des données chiffrées."),
      canvas));

  outer->addWidget(navigationCard(canvas, ui::Icon::Chat, u8("Discussions"),
                                  u8("Messages privés et conversations à plusieurs"), true,
                                  [this] { openConversations(); }));
  outer->addWidget(navigationCard(canvas, ui::Icon::Devices, u8("Appareils"),
                                  u8("Gérez et révoquez les appareils liés"), false,
                                  [this] { openDevices(); }));
  outer->addStretch(1);
  return scroll;
}

QWidget* HomeScreen::buildDrawer() {
  auto* content = new QWidget();
  auto* l = new QVBoxLayout(content);
  l->setContentsMargins(12, 12, 12, 12);
  l->setSpacing(2);

  auto* header = new QFrame(content);
  header->setProperty("role", QStringLiteral("banner"));
  auto* h = new QVBoxLayout(header);
  h->setContentsMargins(20, 28, 20, 20);
  h->setSpacing(6);
  auto* name = new QLabel(u8("MerrowLantern 0.19.41 (test privé)"), header);
  name->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 700;"));
  name->setWordWrap(true);
  h->addWidget(name);
  h->addWidget(new QLabel(u8("Privé par conception"), header));
  l->addWidget(header);
  l->addSpacing(8);

  // Each entry first closes the drawer.
  struct Entry {
    ui::Icon icon;
    const char* title;
    const char* subtitle;
    QCoro::Task<> (HomeScreen::*action)();
  };
  const Entry entries[] = {
      {ui::Icon::Chat, "Nouvelle conversation", nullptr, &HomeScreen::openConversations},
      {ui::Icon::Link, "Lier un appareil", nullptr, &HomeScreen::openDevices},
      {ui::Icon::Block, "Blocage et anti-spam", "Bloquer ou débloquer un contact", &HomeScreen::blockContact},
      {ui::Icon::Shield, "Confidentialité et sécurité", nullptr, &HomeScreen::openPrivacy},
      {ui::Icon::Logout, "Déconnexion", nullptr, &HomeScreen::signOut},
  };
  for (const Entry& e : entries) {
    // Sign-out is recognised by its action, so its divider follows it if the entries are
    // reordered.
    if (e.action == &HomeScreen::signOut) {
      l->addSpacing(6);
      l->addWidget(ui::divider(content));
      l->addSpacing(6);
    }
    auto* tile = new QPushButton(content);
    tile->setProperty("role", QStringLiteral("listTile"));
    tile->setObjectName(u8(e.title));
    auto* row = new QHBoxLayout(tile);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(16);
    row->addWidget(ui::iconLabel(e.icon, 24, ui::theme::kOnSurfaceVariant, tile));
    auto* texts = new QVBoxLayout();
    texts->setSpacing(0);
    auto* title = ui::roleLabel(u8(e.title), "title", tile);
    title->setStyleSheet(QStringLiteral("font-weight: 500; font-size: 15px;"));
    texts->addWidget(title);
    if (e.subtitle) texts->addWidget(ui::roleLabel(u8(e.subtitle), "subtitle", tile));
    row->addLayout(texts, 1);
    for (QLabel* label : tile->findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The button has no text or icon of its own to size itself by: the entry with a subtitle gets
    // 68 pixels, the others 56.
    tile->setMinimumHeight(e.subtitle ? 68 : 56);
    // Copied because e refers into entries, a local array that is gone once buildDrawer returns,
    // before a click can come.
    const auto action = e.action;
    connect(tile, &QPushButton::clicked, this, [this, action] {
      closeDrawer();
      (this->*action)();
    });
    l->addWidget(tile);
  }
  l->addStretch(1);
  return content;
}

// The caller gives page up: with no navigator above this screen it is deleted here, otherwise it
// is handed to push. The task ends when push does.
QCoro::Task<> HomeScreen::pushPage(QWidget* page) {
  ui::Navigator* navigator = ui::Navigator::of(this);
  if (!navigator) {
    delete page;
    co_return;
  }
  co_await navigator->push(page);
}

QCoro::Task<> HomeScreen::openConversations() { return pushPage(makeConversationsScreen(api_)); }
QCoro::Task<> HomeScreen::openDevices() { return pushPage(makeDeviceLinkScreen(api_)); }
QCoro::Task<> HomeScreen::openPrivacy() { return pushPage(makePrivacyScreen(api_)); }

QCoro::Task<> HomeScreen::blockContact() {
  // The screen may be destroyed during a co_await; self then turns null, and from there on no
  // member may be touched.
  QPointer<HomeScreen> self = this;
  // Bound before the first wait, since reading api_ later would go through a this that may be
  // gone. The ApiClient itself must outlive the request.
  ApiClient& api = api_;
  const std::optional<BlockContactChoice> choice = co_await showBlockContactDialog(this);
  if (!choice) co_return;
  // Typed as " Alice ", the name becomes "alice" in both the request and the message. Blank input
  // ends below without a request.
  const QString username = choice->text.trimmed().toLower();
  if (username.isEmpty() || !self) co_return;
  // Any action other than "block" is sent as an unblock.
  const bool block = choice->action == QStringLiteral("block");
  QString message;
  try {
    if (block) {
      co_await api.blockContact(username);
    } else {
      co_await api.unblockContact(username);
    }
    message = username + (block ? u8(" est maintenant bloqué.") : u8(" est maintenant débloqué."));
  } catch (...) {
    message = u8("Opération impossible : ") + ui::failureText(std::current_exception());
  }
  // A request under way when the screen closes still runs to its end; just the message is dropped.
  if (self) ui::SnackBarHost::show(self, message);
}

QCoro::Task<> HomeScreen::signOut() {
  // Run from a copy in the coroutine's frame: if signing out destroys this screen, onSignOut_ goes
  // with it, while the callable may still be in use.
  std::function<QCoro::Task<>()> onSignOut = onSignOut_;
  if (onSignOut) co_await onSignOut();
}
