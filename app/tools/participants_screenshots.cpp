// The pictures of the device and privacy screens and of a discussion's
// options with the dialogs of their flows, at 1280 and 600 pixels wide (no
// server: the device list is shown as a load would).
#include <QDateTime>
#include <QMenu>
#include <QPainter>
#include <QToolButton>

#include "core/net/api_client.h"
#include "screens/device_link_screen.h"
#include "screens/discussion_options.h"
#include "screens/privacy_screen.h"
#include "screenshot_support.h"
#include "ui/icons.h"
#include "ui/overlay.h"
#include "ui/page.h"
#include "ui/theme.h"

namespace screenshots {

namespace {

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

bool participantsScreenshots(const QDir& out) {
  ApiClient api(QUrl(QStringLiteral("https://127.0.0.1:9")));
  bool ok = true;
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
  return ok;
}

}  // namespace screenshots
