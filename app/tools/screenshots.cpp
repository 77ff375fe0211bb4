// Writes pictures of the screens into a folder: the three authentication
// modes at 1280 and 600 pixels wide, the home screen with its drawer open
// and its blocking dialog, the device and privacy screens. Usage: app-screenshots OUTPUT_FOLDER
// (scripts/screenshots runs it).
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdio>

#include "core/api_client.h"
#include "screens/auth_screen.h"
#include "screens/device_link_screen.h"
#include "screens/discussion_options.h"
#include "screens/home_screen.h"
#include "screens/privacy_screen.h"
#include "ui/icons.h"
#include "ui/navigator.h"
#include "ui/overlay.h"
#include "ui/theme.h"

namespace {

// A window like the launcher's, holding one screen.
struct Frame {
  QWidget window;
  QStackedWidget* stack;
  ui::Navigator* navigator;
  Frame(int width, int height) {
    auto* l = new QVBoxLayout(&window);
    l->setContentsMargins(0, 0, 0, 0);
    stack = new QStackedWidget(&window);
    l->addWidget(stack);
    navigator = new ui::Navigator(stack);
    window.resize(width, height);
    window.show();
  }
};

void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

bool save(QWidget& window, const QString& path) {
  settle();
  const bool ok = window.grab().save(path);
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
  return ok;
}

// Closes the overlays left open in the window.
void closeOverlays(QWidget& window) {
  for (ui::Overlay* o : ui::Overlay::openIn(&window)) o->close();
  settle();
}

// The window with a popup menu drawn under the right end of `anchor` (the
// offscreen screen is smaller than the window, so the menu's own place may
// be pushed aside).
bool saveWithMenu(QWidget& window, QMenu* menu, QWidget* anchor, const QString& path) {
  settle();
  QPixmap picture = window.grab();
  QPainter painter(&picture);
  const QPoint corner = anchor->mapTo(&window, QPoint(anchor->width(), anchor->height()));
  painter.drawPixmap(QPoint(corner.x() - menu->width(), corner.y()), menu->grab());
  painter.end();
  const bool ok = picture.save(path);
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: app-screenshots OUTPUT_FOLDER\n");
    return 2;
  }
  ui::theme::apply(app);
  const QDir out(QString::fromLocal8Bit(argv[1]));
  QDir().mkpath(out.path());
  ApiClient api(QUrl(QStringLiteral("https://127.0.0.1:9")));
  bool ok = true;

  const std::pair<AuthMode, const char*> modes[] = {
      {AuthMode::login, "login"}, {AuthMode::register_, "register"}, {AuthMode::link, "link"}};
  for (int width : {1280, 600}) {
    for (const auto& [mode, name] : modes) {
      Frame frame(width, 720);
      auto* screen = new AuthScreen(api, PlatformSecureSessionStore(), [] {});
      frame.navigator->setBase(screen);
      screen->setMode(mode);
      ok &= save(frame.window,
                 out.filePath(QStringLiteral("auth-%1-%2.png").arg(QLatin1String(name)).arg(width)));
    }
  }

  {
    Frame frame(1280, 720);
    auto* home = new HomeScreen(api, []() -> QCoro::Task<> { co_return; });
    frame.navigator->setBase(home);
    ok &= save(frame.window, out.filePath(QStringLiteral("home-1280.png")));
    home->openDrawer();
    ok &= save(frame.window, out.filePath(QStringLiteral("home-drawer-1280.png")));
    home->closeDrawer();
    // The blocking dialog (left open: it goes with the window).
    home->blockContact();
    ok &= save(frame.window, out.filePath(QStringLiteral("home-blocking-1280.png")));
  }

  // The device screen with this device, a linked one, an unnamed one, a
  // revoked one and a link code; the privacy screen.
  const Json devices = Json::parse(R"([
    {"id":"d1","name":"PC du bureau","revoked_at":null,"is_current":true},
    {"id":"d2","name":"Téléphone d’Élise","revoked_at":null,"is_current":false},
    {"id":"d3","name":null,"revoked_at":null,"is_current":false},
    {"id":"d4","name":"Ancien portable","revoked_at":1760000000,"is_current":false}])");
  const DeviceLink link{QStringLiteral("K7PM-2QXD-9WHT-4RCE"),
                        QDateTime(QDate(2026, 3, 1), QTime(14, 5, 9), Qt::LocalTime)};
  for (int width : {1280, 600}) {
    {
      Frame frame(width, 900);
      auto* screen = new DeviceLinkScreen(api);
      frame.navigator->setBase(screen);
      while (screen->isLoading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
      screen->showDevices(devices, link);
      ok &= save(frame.window, out.filePath(QStringLiteral("devices-%1.png").arg(width)));
    }
    {
      Frame frame(width, 900);
      frame.navigator->setBase(
          new PrivacyScreen(api, SecureStorage(QStringLiteral("merrowlantern-screenshots"))));
      ok &= save(frame.window, out.filePath(QStringLiteral("privacy-%1.png").arg(width)));
    }
  }

  // A discussion's options: the menu and the dialogs of its flows.
  for (int width : {1280, 600}) {
    Frame frame(width, 720);
    auto* page = new ui::Page();
    page->setTitle(QString::fromUtf8("Équipe"));
    auto* more = new QToolButton(page);
    more->setIcon(ui::makeIcon(ui::Icon::MoreVert, ui::theme::kOnSurface));
    more->setIconSize(QSize(24, 24));
    page->addAction(more);
    auto* body = new QWidget();
    body->setObjectName(QStringLiteral("pageBody"));
    page->setBody(body);
    frame.navigator->setBase(page);
    DiscussionOptionsHost host;
    host.api = &api;
    host.conversationId = QStringLiteral("c1");
    host.title = QString::fromUtf8("Équipe");
    host.accountId = [] { return std::optional<QString>(QStringLiteral("acc_alba")); };
    host.isInteractive = [] { return true; };
    auto* options = new DiscussionOptions(page, host);
    settle();
    options->showMenu(more);
    ok &= saveWithMenu(frame.window, options->menu(), more,
                       out.filePath(QStringLiteral("discussion-options-%1.png").arg(width)));
    options->menu()->hide();

    const QString suffix = QStringLiteral("-%1.png").arg(width);
    ResolvedParticipant carla{QStringLiteral("pX3v_9kLmQ2rT7wZ1yB4nA"),
                              QStringLiteral("carla"),
                              QStringLiteral("key"),
                              {QStringLiteral("d1"), QStringLiteral("d2")},
                              2};
    showParticipantConfirmationDialog(page, carla);
    ok &= save(frame.window, out.filePath(QStringLiteral("participant-confirmation") + suffix));
    closeOverlays(frame.window);
    showInviteCodeDialog(page, QStringLiteral("7KQ2-MX9D"), QStringLiteral("Carla"), Clipboard::system());
    ok &= save(frame.window, out.filePath(QStringLiteral("invite-code") + suffix));
    closeOverlays(frame.window);
    showInviteClaimDialog(page, 1, 2, QStringLiteral("carla"));
    ok &= save(frame.window, out.filePath(QStringLiteral("invite-claim") + suffix));
    closeOverlays(frame.window);
    showParticipantsDialog(page,
                           {{QStringLiteral("acc_alba"), QStringLiteral("alba")},
                            {QStringLiteral("acc_bruno"), QStringLiteral("bruno")},
                            {QStringLiteral("acc_carla"), QStringLiteral("carla")}},
                           QStringLiteral("acc_alba"));
    ok &= save(frame.window, out.filePath(QStringLiteral("participants") + suffix));
    closeOverlays(frame.window);
    showTtlSheet(page);
    ok &= save(frame.window, out.filePath(QStringLiteral("discussion-ttl") + suffix));
    closeOverlays(frame.window);
  }
  return ok ? 0 : 1;
}
