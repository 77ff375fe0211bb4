// Writes pictures of the screens into a folder: the three authentication
// modes at 1280 and 600 pixels wide, and the home screen with its drawer
// open and its blocking dialog, and a discussion with its mode and action
// sheets at both widths. Usage: app-screenshots OUTPUT_FOLDER (scripts/screenshots runs it).
#include <QApplication>
#include <QDir>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

#include "core/api_client.h"
#include "screens/auth_screen.h"
#include "screens/discussion_screen.h"
#include "screens/home_screen.h"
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

// A conversation with a text, a reply, a reaction, a picture, a voice note
// and a view-once message.
QList<LocalMessage> sampleConversation() {
  auto message = [](const char* id, const char* text, bool outgoing) {
    LocalMessage m;
    m.id = QString::fromLatin1(id);
    m.text = QString::fromUtf8(text);
    m.outgoing = outgoing;
    m.sentAt = 1765890000000;
    return m;
  };
  LocalMessage question = message("m1", "Salut ! Tu as reçu les photos de samedi ?", false);
  LocalMessage answer =
      message("m2", "Oui, merci ! Je t’envoie la mienne, celle du coucher de soleil.", true);
  answer.replyTo = QStringLiteral("m1");
  answer.reactionCount = 2;
  LocalMessage photo = message("m3", "plage-samedi.jpg", true);
  photo.attachment = Json::object({{"id", "a1"}, {"name", "plage-samedi.jpg"}});
  LocalMessage voice = message("m4", "vocal-1765890123456.m4a", false);
  voice.attachment = Json::object({{"id", "a2"}, {"name", "vocal-1765890123456.m4a"}});
  voice.reactionCount = 1;
  LocalMessage once = message("m5", "Le code du portail", false);
  once.viewOnce = true;
  LocalMessage link = message(
      "m7", "L’album : https://exemple.fr/albums/2025/plage-samedi-coucher-de-soleil-photos-originales",
      false);
  LocalMessage late = message("m6", "Parfait, à dimanche 👋\nJe prends le pain.", true);
  late.replyTo = QStringLiteral("expired");
  return {question, answer, photo, voice, once, link, late};
}

void closeOverlays(QWidget& window) {
  for (ui::Overlay* o : ui::Overlay::openIn(&window)) o->close();
  settle();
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

  for (int width : {1280, 600}) {
    Frame frame(width, 720);
    DiscussionScreenServices services;
    services.autoStart = false;
    auto* screen = new DiscussionScreen(api, QStringLiteral("c1"), QStringLiteral("Camille"), services);
    frame.navigator->setBase(screen);
    screen->showPreview(QStringLiteral("account"), QStringLiteral("device"), sampleConversation());
    const QString w = QString::number(width);
    ok &= save(frame.window, out.filePath(QStringLiteral("discussion-%1.png").arg(w)));
    screen->_chooseMessageMode();
    ok &= save(frame.window, out.filePath(QStringLiteral("discussion-modes-%1.png").arg(w)));
    closeOverlays(frame.window);
    screen->_messageActions(screen->messages().first());
    ok &= save(frame.window, out.filePath(QStringLiteral("discussion-actions-%1.png").arg(w)));
    closeOverlays(frame.window);
  }
  return ok ? 0 : 1;
}
