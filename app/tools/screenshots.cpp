// Writes pictures of the screens into a folder: the three authentication
// modes at 1280 and 600 pixels wide, the home screen with its drawer open
// and its blocking dialog, the conversations screen with its dialogs, a
// discussion with its mode and action sheets, its marker of new messages
// and its texts waiting, the device and privacy
// screens and a discussion's options with their dialogs. Usage: app-screenshots
// OUTPUT_FOLDER (scripts/screenshots runs it).
#include <QApplication>
#include <QDir>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

#include "core/net/api_client.h"
#include "screens/auth_screen.h"
#include "screens/home_screen.h"
#include "screenshot_support.h"
#include "ui/navigator.h"
#include "ui/theme.h"

using screenshots::Frame;
using screenshots::save;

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
  ok &= screenshots::conversationsScreenshots(out);
  ok &= screenshots::discussionScreenshots(out);
  ok &= screenshots::participantsScreenshots(out);
  return ok ? 0 : 1;
}
