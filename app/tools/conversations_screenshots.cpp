// Pictures of the conversations screen: empty, with direct and group
// conversations (also scrolled to the end of the list), searching, and the dialogs of a new conversation, at
// 1280 and 600 pixels wide. The accounts and conversations live on a relay server started for the run; the
// screen's secure store and files are the run's own.
#include <QDateTime>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include "core/context/client_context.h"
#include "screens/conversation_list_view.h"
#include "screens/conversations_screen.h"
#include "screenshot_support.h"
#include "server_process.h"
#include "ui/intervals.h"
#include "ui/overlay.h"
#include "ui/widgets.h"

namespace screenshots {

namespace {

// Turns the event loop until pred holds, or gives up with false once limitMs has passed. pred is
// tested before any event runs, so a condition that already holds returns at once.
template <typename Pred>
bool spinUntil(Pred pred, int limitMs = 15000) {
  QEventLoop loop;
  const auto start = std::chrono::steady_clock::now();
  while (!pred()) {
    loop.processEvents(QEventLoop::AllEvents, 10);
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(limitMs)) return false;
  }
  return true;
}

// Runs a task to its end on the event loop.
template <typename T>
T finish(QCoro::Task<T> task) {
  std::optional<T> result;
  // The wrapper coroutine puts the awaited value into result, where the loop below can see it. It
  // captures by reference, so runner and result must stay in this scope while it runs.
  auto runner = [&]() -> QCoro::Task<> { result = co_await std::move(task); };
  QCoro::Task<> running = runner();
  spinUntil([&] { return result.has_value(); });
  // The test is on result, not on spinUntil's answer: a value that arrives in the very last pass
  // still counts.
  if (!result) throw std::runtime_error("a request did not finish");
  return std::move(*result);
}

// A registered user: the session gives the token and the account id, and api sends requests with
// that token. Being held by pointer, the client keeps its address when an Account is moved.
struct Account {
  relay_test::Session session;
  std::unique_ptr<ApiClient> api;
};

// Matches the text or the object name and skips hidden buttons; nullptr when no visible button
// fits.
QPushButton* visibleButton(QWidget* root, const QString& name) {
  for (QPushButton* b : root->findChildren<QPushButton*>())
    if (b->isVisible() && (b->text() == name || b->objectName() == name)) return b;
  return nullptr;
}

// Waits for an overlay on top other than `before`. With the choice dialog as `before`, a list of
// [choice] keeps waiting and [choice, contact] gives contact. A null `before` accepts whichever
// overlay is last, and nullptr comes back when the time runs out.
ui::Overlay* newestOverlay(QWidget* window, ui::Overlay* before) {
  ui::Overlay* found = nullptr;
  spinUntil([&] {
    const auto open = ui::Overlay::openIn(window);
    found = open.empty() || open.back() == before ? nullptr : open.back();
    return found != nullptr;
  });
  return found;
}

}  // namespace

bool conversationsScreenshots(const QDir& out) {
  relay_test::ServerProcess server;
  ApiClientOptions options;
  options.extraCaCertificates = QSslCertificate::fromPath(QString::fromStdString(server.cert_path()));
  const QUrl url(QStringLiteral("https://127.0.0.1:%1").arg(server.port()));
  auto account = [&](const char* name) {
    Account a{relay_test::register_and_login(server, name), std::make_unique<ApiClient>(url, options)};
    a.api->token = QString::fromStdString(a.session.token);
    return a;
  };
  Account alba = account("alba");
  const Account bruno = account("bruno");
  const Account chloe = account("chloe");
  const Account david = account("david");
  Account emma = account("emma");

  // Alba's conversations, the newest first on the screen.
  auto conversation = [&](const char* kind, std::optional<QString> name, std::vector<const Account*> members,
                          std::optional<qint64> ttl = std::nullopt) {
    const Json created = finish(alba.api->createConversation(QString::fromLatin1(kind), name));
    const QString id = jsonText(created["id"]);
    for (const Account* m : members)
      finish([&]() -> QCoro::Task<bool> {
        co_await alba.api->addConversationMember(id, QString::fromStdString(m->session.account_id));
        // finish needs a value to store, so the lambda returns true once the member is added.
        co_return true;
      }());
    if (ttl) finish(alba.api->setConversationTtl(id, ttl));
  };
  conversation("direct", std::nullopt, {&david});
  conversation("group", QString::fromUtf8("Cœur d’écolier"), {&bruno, &chloe}, 86400);
  conversation("direct", std::nullopt, {&chloe}, 604800);
  conversation("group", QString::fromUtf8("Équipe de rugby"), {&bruno, &chloe, &david});
  conversation("direct", std::nullopt, {&bruno});

  // Declared before the services that use its path, so the folder is removed only after they are
  // gone.
  QTemporaryDir files;
  // The time in the storage name keeps the entries of one run apart from those of another.
  const ConversationsScreenServices services{
      SecureStorage(QStringLiteral("merrowlantern-screenshots-%1").arg(QDateTime::currentMSecsSinceEpoch())),
      std::make_shared<ClientContext>(files.path())};
  // No timed pass during the pictures.
  const ui::IntervalOverride noPolls(ui::Interval::ConversationsPoll, std::chrono::hours(1));

  bool ok = true;
  for (int width : {1280, 600}) {
    auto shot = [&](Frame& frame, const char* name) {
      // &= still runs save after an earlier failure, so one bad picture does not stop the others.
      // "list" at 600 gives conversations-list-600.png.
      ok &= save(frame.window,
                 out.filePath(QStringLiteral("conversations-%1-%2.png").arg(QLatin1String(name)).arg(width)));
    };
    auto open = [&](Frame& frame, Account& who) {
      auto* screen = new ConversationsScreen(*who.api, services);
      frame.navigator->setBase(screen);
      // Waits for the sync as well as the load, so that the picture does not catch the screen
      // halfway.
      ok &= spinUntil([&] { return !screen->isLoading() && !screen->isSyncing(); });
      return screen;
    };
    {
      // Emma has no conversations. The block ends her window before Alba's is opened.
      Frame frame(width, 720);
      open(frame, emma);
      shot(frame, "empty");
    }
    Frame frame(width, 720);
    ConversationsScreen* screen = open(frame, alba);
    shot(frame, "list");
    // Scrolled to its end: the last card clear of the floating button.
    QScrollBar* bar = screen->listView()->verticalScrollBar();
    bar->setValue(bar->maximum());
    shot(frame, "list-end");
    bar->setValue(0);

    screen->toggleSearch();
    // Typed without the accent, while the group is called "Équipe de rugby".
    screen->appBarSearchField()->setText(QString::fromUtf8("equipe"));
    shot(frame, "search");
    screen->toggleSearch();

    // The new-conversation steps: the choice, the contact, the group name.
    screen->_newConversation();
    ui::Overlay* choice = newestOverlay(&frame.window, nullptr);
    ok &= choice != nullptr;
    // Gives up on this width only; ok is already false and the next width still runs.
    if (!choice) continue;
    shot(frame, "new");
    visibleButton(choice, QString::fromUtf8("Discussion de groupe"))->click();
    ui::Overlay* contact = newestOverlay(&frame.window, choice);
    ok &= contact != nullptr;
    if (!contact) continue;
    contact->findChild<ui::TextField*>()->setText(QStringLiteral("bruno"));
    shot(frame, "new-contact");
    visibleButton(contact, QString::fromUtf8("Créer"))->click();
    ui::Overlay* naming = newestOverlay(&frame.window, contact);
    ok &= naming != nullptr;
    if (!naming) continue;
    naming->findChild<ui::TextField*>()->setText(QString::fromUtf8("Randonnée du dimanche"));
    shot(frame, "new-group-name");
    naming->close();

    screen->_joinWithCode();
    // naming was just closed but may still be listed, so it is passed as the overlay to ignore.
    ui::Overlay* join = newestOverlay(&frame.window, naming);
    ok &= join != nullptr;
    if (!join) continue;
    shot(frame, "join");
    join->close();
    settle();
  }
  return ok;
}

}  // namespace screenshots
