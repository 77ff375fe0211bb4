// The device screen, the privacy screen and the discussion's participant and
// settings operations, with real widgets on the offscreen platform, the real
// secure store, the real engine library and a real relay server on loopback.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSslCertificate>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "core/base/utf8.h"
#include "core/net/envelope_body.h"
#include "core/storage/secure_session.h"
#include "dialogs/participant_dialogs.h"
#include "relay_fixtures.h"
#include "screens/device_link_screen.h"
#include "screens/discussion_options.h"
#include "screens/discussion_screen.h"
#include "screens/privacy_screen.h"
#include "ui/intervals.h"
#include "ui/navigator.h"
#include "ui/overlay.h"
#include "ui/snack_bar.h"
#include "ui/widgets.h"

using mls_test::canned;
using mls_test::Client;
using mls_test::hook;
using mls_test::server;
using test_support::run;
using test_support::spinUntil;

namespace {

// Matches the trimmed text or the object name, exactly, and skips hidden buttons. Returns null
// when nothing fits, so a caller that clicks the result directly relies on the button being there.
QPushButton* buttonLabelled(QWidget* root, const QString& text) {
  for (QPushButton* b : root->findChildren<QPushButton*>())
    if (b->isVisible() && (b->text().trimmed() == text || b->objectName() == text)) return b;
  return nullptr;
}

// The overlays open in the window once there are `count` of them; the newest.
ui::Overlay* openOverlay(QWidget* window, std::size_t count = 1) {
  // Waits for exactly `count` overlays, so a dialog still closing from an earlier step is not
  // mistaken for the new one. Null means the number was not reached in time.
  if (!spinUntil([&] { return ui::Overlay::openIn(window).size() == count; })) return nullptr;
  return ui::Overlay::openIn(window).back();
}
bool noOverlay(QWidget* window) {
  return spinUntil([&] { return ui::Overlay::openIn(window).empty(); });
}

// The title is recognised by the label's "role" property, not by its position. An overlay without
// such a label gives an empty string.
QString overlayTitle(ui::Overlay* overlay) {
  for (QLabel* l : overlay->findChildren<QLabel*>())
    if (l->property("role").toString() == QStringLiteral("dialogTitle")) return l->text();
  return {};
}

// Includes labels that are hidden; a test that cares about visibility has to check the widget
// itself.
QStringList labelTexts(QWidget* root) {
  QStringList out;
  for (QLabel* l : root->findChildren<QLabel*>())
    if (!l->text().isEmpty()) out << l->text();
  return out;
}

// A client's REST client for a session made on the server directly.
std::unique_ptr<ApiClient> apiFor(const relay_test::Session& session) {
  // The session comes from the server fixture, so the token is set by hand instead of logging in
  // through the client.
  auto api = std::make_unique<ApiClient>(mls_test::urlOf(*server), mls_test::trusting(*server));
  api->token = QString::fromStdString(session.token);
  return api;
}

relay_test::Session newAccount(const char* stem) {
  return relay_test::register_and_login(
      *server, test_support::uniqueId(QString::fromLatin1(stem)).toLower().toStdString());
}

// A window like the launcher's: a page stack with `page` at its base.
struct Window {
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  ui::Navigator* navigator = nullptr;

  explicit Window(QWidget* page, int width = 1280) {
    // The layout and the stack are children of the window and are destroyed with it; `navigator`
    // is a plain pointer that is valid only while the window lives.
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* stack = new QStackedWidget(window.get());
    layout->addWidget(stack);
    navigator = new ui::Navigator(stack);
    navigator->setBase(page);
    window->resize(width, 720);
    window->show();
  }
  QString snack() const { return ui::SnackBarHost::of(window.get())->currentText(); }
  // Waits until the current snack bar has exactly this text, so the expected wording must be
  // complete, prefix included.
  bool snackShows(const QString& text) const {
    return spinUntil([&] { return snack() == text; });
  }
};

// `edit` is null for a card without a rename button, which is how the tests recognise a revoked
// device.
struct CardView {
  QString title, subtitle;
  QToolButton* edit = nullptr;
};
std::vector<CardView> cardsOf(const DeviceLinkScreen* screen) {
  std::vector<CardView> out;
  // Reloading may delete the card widgets, which clears these pointers. Cleared ones are skipped,
  // so a list read during a reload can be shorter or empty, and callers check its size before
  // indexing.
  for (const QPointer<QWidget>& c : screen->cards()) {
    if (!c) continue;
    CardView v;
    v.title = c->findChild<QLabel*>(QStringLiteral("deviceTitle"))->text();
    v.subtitle = c->findChild<QLabel*>(QStringLiteral("deviceSubtitle"))->text();
    v.edit = c->findChild<QToolButton*>(QStringLiteral("renameDevice"));
    out.push_back(v);
  }
  return out;
}

class ParticipantsScreens : public mls_test::RelaySuite {
 protected:
  // Lets go of requests held by "/test/stall" even when an assertion ended the test before its own
  // release, so a held request does not carry over into the next test.
  void TearDown() override { hook("/test/release", relay_test::Json::object()); }
};

}  // namespace

TEST(DeviceLinkTexts, CardTextsAndExpiryFormat) {
  struct Case {
    const char* device;
    const char* title;
    const char* subtitle;
    bool revoked;
  };
  // Revocation wins over being the current device. A missing or null name becomes "Appareil", a
  // number is shown as its digits, and `is_current` counts only as a real boolean: the text "true"
  // gives "Appareil associé".
  const Case cases[] = {
      {R"({"id":"a","name":"PC","is_current":true})", "PC", "Cet appareil", false},
      {R"({"id":"a","name":"PC","revoked_at":5,"is_current":true})", "PC", "Révoqué", true},
      {R"({"id":"a","name":null,"revoked_at":null,"is_current":false})", "Appareil", "Appareil associé",
       false},
      {R"({"id":"a","is_current":"true"})", "Appareil", "Appareil associé", false},
      {R"({"id":"a","name":12})", "12", "Appareil associé", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const DeviceCardText t = DeviceCardText::of(Json::parse(c.device));
    EXPECT_EQ(t.title, u8(c.title));
    EXPECT_EQ(t.subtitle, u8(c.subtitle));
    EXPECT_EQ(t.revoked, c.revoked);
  }
  // The expiry is shown in local time with two digits per field and three for the milliseconds, so
  // 9 seconds become "09.000" and 7 milliseconds ".007".
  EXPECT_EQ(deviceLinkExpiryText(QDateTime(QDate(2026, 3, 1), QTime(14, 5, 9), Qt::LocalTime)),
            QStringLiteral("2026-03-01 14:05:09.000"));
  EXPECT_EQ(deviceLinkExpiryText(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 7), Qt::LocalTime)),
            QStringLiteral("2026-12-31 23:59:59.007"));
}

TEST_F(ParticipantsScreens, DeviceScreenListsRevokedAndUnnamedDevicesAndRenames) {
  const relay_test::Session owner = newAccount("devs");
  const relay_test::Session laptop = relay_test::link_device(*server, owner, "Portable");
  // The second device is linked and then revoked on the server before the screen loads, so the
  // first list already holds one usable and one revoked card.
  hook("/test/revoke-device", {{"device_id", laptop.device_id}});
  const auto api = apiFor(owner);
  auto* screen = new DeviceLinkScreen(*api);
  Window w(screen);
  EXPECT_EQ(screen->title(), u8("Appareils"));
  EXPECT_TRUE(screen->isLoading());
  ASSERT_TRUE(spinUntil([&] { return !screen->isLoading(); }));
  EXPECT_FALSE(screen->errorText().has_value()) << screen->errorText()->toStdString();
  std::vector<CardView> cards = cardsOf(screen);
  ASSERT_EQ(cards.size(), 2u);
  const QString ownName = cards[0].title;
  EXPECT_EQ(cards[0].subtitle, u8("Cet appareil"));
  ASSERT_NE(cards[0].edit, nullptr);
  EXPECT_EQ(cards[0].edit->toolTip(), u8("Modifier le nom de l’appareil"));
  EXPECT_EQ(cards[1].title, u8("Portable"));
  EXPECT_EQ(cards[1].subtitle, u8("Révoqué"));
  EXPECT_EQ(cards[1].edit, nullptr);
  for (const char* text : {"Vos appareils", "Retrouvez et gérez les appareils liés à votre compte privé.",
                           "Appareils associés", "Lier un autre appareil"})
    EXPECT_TRUE(labelTexts(screen).contains(u8(text))) << text;
  EXPECT_FALSE(screen->linkTokenLabel()->isVisible());

  // A refresh keeps the list on screen while it runs.
  hook("/test/stall", {{"path", "/api/v1/devices"}});
  QToolButton* refresh = screen->findChild<QToolButton*>(u8("Actualiser"));
  ASSERT_NE(refresh, nullptr);
  refresh->click();
  // The refresh is being held by the server, so the wait gives a wrongly shown spinner or an
  // emptied list time to appear. isLoading() is for the first load only.
  QTest::qWait(50);
  EXPECT_FALSE(screen->isLoading());
  EXPECT_EQ(cardsOf(screen).size(), 2u);
  EXPECT_FALSE(screen->findChild<QWidget*>(QStringLiteral("spinner"))->isVisible());
  hook("/test/release", relay_test::Json::object());
  // Lets the released answer arrive before the next one is prepared, so the two refreshes do not
  // mix.
  QTest::qWait(50);

  // Its answer (an unnamed device, an entry that is not a map, a revoked
  // current device) replaces the list.
  canned("GET", "/api/v1/devices", 200,
         R"({"devices":[{"id":"d1","name":null,"revoked_at":null,"is_current":false},7,)"
         R"({"id":"d2","name":"Tablette","revoked_at":1700000000,"is_current":true}]})");
  refresh->click();
  // The size alone proves nothing, since the old list had two cards as well. The title "Appareil"
  // appears only with the new answer, in which the entry 7 has been left out of the three.
  ASSERT_TRUE(
      spinUntil([&] { return cardsOf(screen).size() == 2 && cardsOf(screen)[0].title == u8("Appareil"); }));
  cards = cardsOf(screen);
  EXPECT_EQ(cards[0].subtitle, u8("Appareil associé"));
  ASSERT_NE(cards[0].edit, nullptr);
  EXPECT_EQ(cards[1].title, u8("Tablette"));
  EXPECT_EQ(cards[1].subtitle, u8("Révoqué"));
  EXPECT_EQ(cards[1].edit, nullptr);

  // The unnamed device's rename dialog opens empty; a blank name cannot be
  // confirmed, by button or by Enter.
  cards[0].edit->click();
  ui::Overlay* dialog = openOverlay(w.window.get());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(overlayTitle(dialog), u8("Renommer cet appareil"));
  auto* field = dialog->findChild<ui::TextField*>();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->label()->text(), u8("Nom de l’appareil"));
  EXPECT_EQ(field->text(), QString());
  // At most 80 characters as shown.
  QString laptops;
  // This character takes two UTF-16 units, so 80 of them have a QString size of 160. A limit
  // counted in units would cut the text at half that length, and the 81st must be dropped whole.
  for (int i = 0; i < 80; ++i) laptops += u8("💻");
  field->setText(laptops + u8("💻"));
  EXPECT_EQ(field->text(), laptops);
  field->setText(QStringLiteral("   "));
  buttonLabelled(dialog, u8("Enregistrer"))->click();
  QTest::keyClick(field->edit(), Qt::Key_Return);
  // Both attempts should do nothing, so there is no event to wait for; after a short pause the
  // dialog must still be open.
  QTest::qWait(50);
  EXPECT_EQ(ui::Overlay::openIn(w.window.get()).size(), 1u);
  buttonLabelled(dialog, u8("Annuler"))->click();
  ASSERT_TRUE(noOverlay(w.window.get()));
  // Cancelling has to clear the busy state too, or the screen's buttons would stay disabled.
  EXPECT_FALSE(screen->isBusy());

  // Back to the server's list; renaming this device (name pre-filled,
  // trimmed on the way) reloads the list.
  refresh->click();
  // The canned answer was used up by the previous refresh, so this one shows the server's real
  // devices again.
  ASSERT_TRUE(spinUntil([&] { return !cardsOf(screen).empty() && cardsOf(screen)[0].title == ownName; }));
  // The cards are read again instead of using the earlier vector, whose button pointers belong to
  // widgets from before the reload.
  cardsOf(screen)[0].edit->click();
  dialog = openOverlay(w.window.get());
  ASSERT_NE(dialog, nullptr);
  field = dialog->findChild<ui::TextField*>();
  EXPECT_EQ(field->text(), ownName);
  field->setText(u8("  Bureau é  "));
  // Enter confirms like the button does. The field holds "  Bureau é  " and the reloaded card must
  // read "Bureau é", so the spaces are removed before the name is sent.
  QTest::keyClick(field->edit(), Qt::Key_Return);
  ASSERT_TRUE(
      spinUntil([&] { return !cardsOf(screen).empty() && cardsOf(screen)[0].title == u8("Bureau é"); }));
  EXPECT_FALSE(screen->isBusy());
  EXPECT_EQ(cardsOf(screen)[1].subtitle, u8("Révoqué"));

  // A failed refresh shows its error line and keeps the list.
  canned("GET", "/api/v1/devices", 500, R"({"error":"storage_error"})");
  refresh->click();
  ASSERT_TRUE(spinUntil([&] { return screen->errorText().has_value(); }));
  // The error line is the exception's text, built from the status and the server's error code. The
  // two cards of the last good list stay below it.
  EXPECT_EQ(*screen->errorText(), QStringLiteral("ApiException(500, storage_error)"));
  EXPECT_TRUE(screen->errorLabel()->isVisible());
  EXPECT_EQ(screen->errorLabel()->text(), *screen->errorText());
  EXPECT_EQ(cardsOf(screen).size(), 2u);
}

// Creating a code twice must leave the newer one on screen, and that one must work for linking a
// device. A failed third attempt must not take it away.
TEST_F(ParticipantsScreens, SecondLinkCodeReplacesTheFirst) {
  const relay_test::Session owner = newAccount("link");
  const auto api = apiFor(owner);
  auto* screen = new DeviceLinkScreen(*api);
  Window w(screen);
  ASSERT_TRUE(spinUntil([&] { return !screen->isLoading(); }));
  QPushButton* create = screen->createButton();
  EXPECT_EQ(create->text(), u8("Créer le code de liaison"));

  // While the request runs the button is busy.
  hook("/test/stall", {{"path", "/api/v1/device-links"}});
  create->click();
  // Checked right after the click without waiting: the busy state has to be set before the request
  // is answered, or a quick second click could start another one.
  EXPECT_TRUE(screen->isBusy());
  EXPECT_EQ(create->text(), u8("Création…"));
  EXPECT_FALSE(create->isEnabled());
  // One check for two conditions: there are cards, and the first one's rename button is disabled.
  // The `||` also stops an empty list from being indexed.
  EXPECT_FALSE(screen->cards().empty() || cardsOf(screen)[0].edit->isEnabled());
  hook("/test/release", relay_test::Json::object());
  ASSERT_TRUE(spinUntil([&] { return screen->link().has_value() && !screen->isBusy(); }));
  const QString first = screen->link()->linkToken;
  EXPECT_TRUE(screen->linkTokenLabel()->isVisible());
  EXPECT_EQ(screen->linkTokenLabel()->text(), first);
  EXPECT_EQ(
      screen->linkExpiryLabel()->text(),
      u8("Expiration : ") + screen->link()->expiresAt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
  EXPECT_TRUE(create->isEnabled());

  create->click();
  // Until the answer arrives link() still holds the first code, so waiting for a value would
  // succeed too early. The wait is for a different token.
  ASSERT_TRUE(spinUntil([&] { return !screen->isBusy() && screen->link()->linkToken != first; }));
  EXPECT_EQ(screen->linkTokenLabel()->text(), screen->link()->linkToken);
  // The first code is the one the server no longer needs to show: the second links a device.
  EXPECT_EQ(
      run(api->completeDeviceLink(QStringLiteral("Neuf"), QStringLiteral("cGs="), screen->link()->linkToken))
          .count("device_id"),
      1u);

  // A failed creation shows its error line and keeps the code shown.
  canned("POST", "/api/v1/device-links", 429, R"({"error":"rate_limited"})");
  // Remembered before the click, because link() could change if the failed request wrongly
  // replaced the code.
  const QString shown = screen->link()->linkToken;
  create->click();
  ASSERT_TRUE(spinUntil([&] { return screen->errorText().has_value() && !screen->isBusy(); }));
  EXPECT_EQ(*screen->errorText(), QStringLiteral("ApiException(429, rate_limited)"));
  EXPECT_EQ(screen->linkTokenLabel()->text(), shown);
}

TEST_F(ParticipantsScreens, PrivacyScreenRemembersTheIdentityAndShowsFixedTexts) {
  const relay_test::Session owner = newAccount("priv");
  const auto api = apiFor(owner);
  // A store name of its own for each run, so an identity left by an earlier run cannot satisfy the
  // check.
  const SecureStorage storage(test_support::uniqueId(QStringLiteral("privacy")));
  auto* screen = new PrivacyScreen(*api, storage);
  Window w(screen);
  ASSERT_TRUE(spinUntil([&] { return screen->checksDone(); }));
  // Opening the screen is enough to record the identity, as account and device joined by a dot.
  // This is the value later used to know whose push registration was last active on this device.
  EXPECT_EQ(run(storage.read(SecureStoreKeys::unifiedPushLastIdentity())),
            QString::fromStdString(owner.account_id + "." + owner.device_id));
  const QStringList texts = labelTexts(screen);
  EXPECT_EQ(screen->title(), u8("Confidentialité"));
  for (const char* text :
       {"Votre confidentialité", "Vous gardez le contrôle de vos clés, de vos appareils et de vos alertes.",
        "Messages", "Le serveur relaie uniquement des enveloppes chiffrées.", "Clés privées",
        "Elles restent sur vos appareils.", "Appareils",
        "Chaque appareil possède sa propre identité et peut être révoqué.", "Lecture",
        "Après accusé de réception, l’enveloppe peut être supprimée du relais.",
        "Confidentialité et réception des messages"})
    EXPECT_TRUE(texts.contains(u8(text))) << text;

  // Unreachable server: the same content, nothing recorded.
  ApiClient offline(QUrl(QStringLiteral("https://127.0.0.1:9")));
  offline.token = QStringLiteral("t");
  // A second empty store: sharing the first would find the identity already written there and hide
  // whether this screen recorded one.
  const SecureStorage other(test_support::uniqueId(QStringLiteral("privacy")));
  auto* second = new PrivacyScreen(offline, other);
  Window w2(second);
  // checksDone() also becomes true when the server cannot be reached, so the screen never waits
  // forever on a failed check.
  ASSERT_TRUE(spinUntil([&] { return second->checksDone(); }));
  EXPECT_FALSE(run(other.read(SecureStoreKeys::unifiedPushLastIdentity())).has_value());
  EXPECT_EQ(labelTexts(second), texts);
}

// ---- the discussion's participants, invites and settings ------------------

namespace {

// A clipboard that keeps the text, or fails like a platform without one.
struct FakeClipboard : Clipboard {
  QString text;
  bool fail = false;
  // With `fail` set it throws before storing, so `text` keeps the last successful copy.
  void setText(const QString& t) override {
    if (fail) throw ClipboardException(QStringLiteral("no clipboard"));
    text = t;
  }
};

// A discussion page as the options see it: its app bar entries and the
// state they change.
struct Discussion {
  std::unique_ptr<Window> window;
  ui::Page* page = nullptr;
  DiscussionOptions* options = nullptr;
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::optional<QString> name;
  // An empty value means messages do not expire; otherwise this is a number of seconds, starting
  // at one day.
  std::optional<qint64> ttl = 86400;
  int cleared = 0;
  bool interactive = true;

  // Builds the host the options work through. Its callbacks capture `this`, so a Discussion must
  // stay where it was built and must not be copied or moved.
  Discussion(Client& owner, const QString& conversationId, const QString& title) {
    page = new ui::Page();
    page->setTitle(title);
    window = std::make_unique<Window>(page);
    DiscussionOptionsHost host;
    host.api = owner.api.get();
    host.conversationId = conversationId;
    host.title = title;
    host.storage = owner.storage;
    host.context = owner.context;
    // The id is copied out, so the callback stays valid after the client has been dropped.
    const QString accountId = owner.accountId;
    host.accountId = [accountId] { return std::optional<QString>(accountId); };
    host.isInteractive = [this] { return interactive; };
    // When this gives no name, the rename dialog falls back to the host's title.
    host.conversationName = [this] { return name; };
    host.setConversationName = [this](std::optional<QString> n) { name = n; };
    host.setTtlSeconds = [this](std::optional<qint64> t) { ttl = t; };
    host.clearMessages = [this] { ++cleared; };
    host.clipboard = clipboard;
    options = new DiscussionOptions(page, host);
  }
  QWidget* win() const { return window->window.get(); }
  bool snackShows(const QString& text) const { return window->snackShows(text); }
  QString snack() const { return window->snack(); }

  // Picks `label` in the "Plus d’options" menu.
  void choose(const char* label) {
    options->showMenu(page);
    ASSERT_TRUE(spinUntil([&] { return options->menu()->isVisible(); }));
    for (QAction* a : options->menu()->actions())
      if (a->text() == u8(label)) {
        a->trigger();
        // trigger() runs the entry without closing the popup as a real click would, so the menu is
        // hidden by hand. Returning at once also avoids walking the action list after the entry
        // has run.
        options->menu()->hide();
        return;
      }
    ADD_FAILURE() << "no menu entry " << label;
  }
  // The dialog of the flow, once open.
  ui::Overlay* dialog(const char* title) {
    // Requires exactly one open overlay, so the previous dialog has to be closed first. A
    // different title is reported as a failure and gives null, so callers do not type into the
    // wrong dialog.
    ui::Overlay* o = openOverlay(win());
    if (o && overlayTitle(o) != u8(title)) {
      ADD_FAILURE() << "dialog " << overlayTitle(o).toStdString() << " instead of " << title;
      return nullptr;
    }
    return o;
  }
  // Types `text` into the open text dialog `title` and presses `button`.
  void enter(const char* title, const QString& text, const char* button) {
    // The assertions here leave only this helper, not the test that called it; a missing dialog
    // shows up again in the caller's next check.
    ui::Overlay* o = dialog(title);
    ASSERT_NE(o, nullptr);
    o->findChild<ui::TextField*>()->setText(text);
    QPushButton* b = buttonLabelled(o, u8(button));
    ASSERT_NE(b, nullptr);
    b->click();
  }
  void press(const char* button) {
    // Presses a button in whichever dialog is open, without checking its title. Call dialog()
    // first where the title matters.
    ui::Overlay* o = openOverlay(win());
    ASSERT_NE(o, nullptr);
    QPushButton* b = buttonLabelled(o, u8(button));
    ASSERT_NE(b, nullptr) << button;
    b->click();
  }
  void add(const QString& username) {
    // Adding a participant is not among the menu entries, so it is started by its name instead of
    // through choose().
    options->run(QStringLiteral("add"));
    enter("Ajouter un participant", username, "Ajouter");
  }
  // Waits until `text` is on screen and every dialog is gone.
  bool ends(const QString& text) { return snackShows(text) && noOverlay(win()); }
};

QStringList memberNames(Client& viewer, const QString& conversationId) {
  // Asks the server rather than the local state, so it shows what really took effect. A
  // conversation the viewer does not have gives an empty list.
  for (const Json& c : run(viewer.api->conversations()))
    if (jsonText(c["id"]) == conversationId) {
      QStringList out;
      for (const ConversationMember& m : parseConversationMembers(c["members"])) out << m.username;
      return out;
    }
  return {};
}

// Runs receive passes until `text` is in the client's archive (a pass may
// find another one running and do nothing).
bool receivedText(Client& client, const QString& conversationId, const QString& text) {
  // At most 20 passes with 50 ms between them, about a second plus the time the passes take. False
  // means the text did not arrive in that time.
  for (int i = 0; i < 20; ++i) {
    client.receive();
    if (client.texts(conversationId).contains(text)) return true;
    QTest::qWait(50);
  }
  return false;
}

Json conversationOf(Client& viewer, const QString& conversationId) {
  for (const Json& c : run(viewer.api->conversations()))
    if (jsonText(c["id"]) == conversationId) return c;
  // A null value stands for a conversation that is not in the viewer's list.
  return Json();
}

class DiscussionOptionsTest : public ParticipantsScreens {
 protected:
  // Snack bars are cut to 300 ms for as long as the fixture lives, because these tests check
  // several messages in a row.
  const ui::IntervalOverride shortSnackBars{ui::Interval::SnackBar, std::chrono::milliseconds(300)};
  void SetUp() override {
    a = std::make_unique<Client>(*server);
    b = std::make_unique<Client>(*server);
    a->registerAccount(QStringLiteral("alba"));
    b->registerAccount(QStringLiteral("bruno"));
    conversationId = run(a->mls().createDiscussion(a->contact(*b), QStringLiteral("group"), u8("Équipe")));
    // Lets the second member process what the creation sent, so that both sides can exchange
    // messages when a test begins.
    b->receive();
  }
  // Held by pointer so that a test can destroy a client early, as the one about the freed context
  // does.
  std::unique_ptr<Client> a, b;
  QString conversationId;
};

}  // namespace

TEST(ResolvedParticipantRules, VerifiesTheContactAgainstTheTypedName) {
  const char* identity = "Identité du contact non vérifiable";
  const char* devices = "Appareils du contact non vérifiables";
  struct Case {
    const char* contact;
    const char* typed;
    const char* failure;  // null: accepted
  };
  // The typed name is trimmed and compared without case, so " carla " fits "Carla". The contact's
  // own name is not trimmed, so " carla" from the server is refused. An empty or missing device
  // list counts as an identity failure; only a list with a repeated, malformed or non-map entry
  // gives the message about devices.
  const Case cases[] = {
      {R"({"id":"acc_1","username":"Carla","identity_key":"k","devices":[{"id":"d2"},{"id":"d1","revoked_at":3}]})",
       " carla ", nullptr},
      {R"({"id":"acc 1","username":"carla","identity_key":"k","devices":[{"id":"d1"}]})", "carla", identity},
      {R"({"id":7,"username":"carla","identity_key":"k","devices":[{"id":"d1"}]})", "carla", identity},
      {R"({"id":"a","username":" carla","identity_key":"k","devices":[{"id":"d1"}]})", "carla", identity},
      {R"({"id":"a","username":"carlo","identity_key":"k","devices":[{"id":"d1"}]})", "carla", identity},
      {R"({"id":"a","username":"carla","identity_key":"","devices":[{"id":"d1"}]})", "carla", identity},
      {R"({"id":"a","username":"carla","identity_key":"k","devices":[]})", "carla", identity},
      {R"({"id":"a","username":"carla","identity_key":"k"})", "carla", identity},
      {R"(null)", "carla", identity},
      {R"({"id":"a","username":"carla","identity_key":"k","devices":[{"id":"d1"},{"id":"d1"}]})", "carla",
       devices},
      {R"({"id":"a","username":"carla","identity_key":"k","devices":["d1"]})", "carla", devices},
      {R"({"id":"a","username":"carla","identity_key":"k","devices":[{"id":"d/1"}]})", "carla", devices},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contact);
    try {
      const ResolvedParticipant p = ResolvedParticipant::fromContact(Json::parse(c.contact), u8(c.typed));
      // Reached only when the contact was accepted, so a row that expects a failure is reported
      // here.
      EXPECT_EQ(c.failure, nullptr);
      EXPECT_EQ(p.id, QStringLiteral("acc_1"));
      EXPECT_EQ(p.username, QStringLiteral("Carla"));
      // The ids come out sorted, although the contact lists d2 first, and they include the revoked
      // d1. Only d2 counts as active, hence 1.
      EXPECT_EQ(p.deviceIds, (QStringList{QStringLiteral("d1"), QStringLiteral("d2")}));
      EXPECT_EQ(p.activeDevices, 1);
    } catch (const FormatException& e) {
      ASSERT_NE(c.failure, nullptr) << e.text().toStdString();
      EXPECT_EQ(e.text(), QStringLiteral("FormatException: ") + u8(c.failure));
    }
  }
  const Json base =
      Json::parse(R"({"id":"a","username":"carla","identity_key":"k","devices":[{"id":"d1"},{"id":"d2"}]})");
  const ResolvedParticipant p = ResolvedParticipant::fromContact(base, QStringLiteral("carla"));
  Json reordered = base;
  // The same two devices in another order, one of them revoked in the meantime. The comparison
  // looks at the ids and the identity key, so this is still the same participant, although the
  // active count goes from 2 to 1.
  reordered["devices"] = Json::parse(R"([{"id":"d2"},{"id":"d1","revoked_at":9}])");
  EXPECT_TRUE(p.sameIdentityAndDevices(ResolvedParticipant::fromContact(reordered, QStringLiteral("carla"))));
  // A device more, or below a different identity key, makes the participant a different one, and
  // that is what stops an addition after the confirmation.
  Json more = base;
  more["devices"].push_back(Json::parse(R"({"id":"d3"})"));
  EXPECT_FALSE(p.sameIdentityAndDevices(ResolvedParticipant::fromContact(more, QStringLiteral("carla"))));
  Json rekeyed = base;
  rekeyed["identity_key"] = "k2";
  EXPECT_FALSE(p.sameIdentityAndDevices(ResolvedParticipant::fromContact(rekeyed, QStringLiteral("carla"))));
  EXPECT_EQ(inviteClaimDecisionText(InviteClaimDecision::approve),
            QStringLiteral("InviteClaimDecision.approve"));
  EXPECT_EQ(inviteClaimDecisionText(InviteClaimDecision::later), QStringLiteral("InviteClaimDecision.later"));
}

TEST_F(DiscussionOptionsTest, AddsAParticipantOnlyWithTheDevicesConfirmed) {
  Client c(*server);
  c.registerAccount(QStringLiteral("carla"));
  Discussion d(*a, conversationId, u8("Équipe"));
  const QString add = u8(DiscussionOptions::kAddFailurePrefix);

  // Oneself, before any dialog; a member already.
  d.add(QStringLiteral(" ") + a->username.toUpper());
  // The own name is typed in capitals with a space in front, so the check has to trim and ignore
  // case. No confirmation dialog may open before this refusal.
  ASSERT_TRUE(d.ends(add + u8("Bad state: Impossible de vous ajouter vous-même.")));
  d.add(b->username);
  ASSERT_TRUE(d.ends(add + u8("Bad state: Ce compte participe déjà à la discussion.")));

  // The contact gains a device while the confirmation is shown: nobody is added.
  d.add(c.username);
  ui::Overlay* confirm = d.dialog("Confirmer le participant");
  ASSERT_NE(confirm, nullptr);
  const QStringList shown = labelTexts(confirm);
  EXPECT_TRUE(shown.contains(u8("Compte : ") + c.username));
  EXPECT_TRUE(shown.contains(u8("Identifiant : ") + c.accountId));
  EXPECT_TRUE(shown.contains(u8("Appareils actifs : 1")));
  EXPECT_TRUE(shown.contains(u8(
      "Vérifiez que cet identifiant correspond bien à la personne souhaitée. L’ajout donne accès aux futurs "
      "messages chiffrés de cette discussion sur ses appareils actifs.")));
  // Linked while the confirmation still shows one active device. The contact is looked up again on
  // confirming, the two device lists differ, and the addition stops before anything is changed.
  Client laptop(*server);
  laptop.linkTo(c);
  d.press("Confirmer l’ajout");
  ASSERT_TRUE(d.ends(add + u8("Bad state: Le compte ou ses appareils ont changé. Recommencez l’ajout.")));
  EXPECT_FALSE(memberNames(*a, conversationId).contains(c.username));
  // Neither device received anything, so the flow stopped before the group was touched and not
  // just before the membership was stored.
  EXPECT_EQ(c.receive(), 0);
  EXPECT_EQ(laptop.receive(), 0);

  // Cancelling ends the flow without a change.
  d.add(c.username);
  d.press("Annuler");
  ASSERT_TRUE(noOverlay(d.win()));
  // Gives an addition that wrongly goes on after the cancel time to reach the server.
  QTest::qWait(100);
  EXPECT_FALSE(memberNames(*a, conversationId).contains(c.username));

  // Confirmed with both devices: added, and both read the conversation.
  d.add(c.username);
  confirm = d.dialog("Confirmer le participant");
  ASSERT_NE(confirm, nullptr);
  // The dialog now counts the laptop as well, so the list confirmed here is the one found again
  // afterwards and the addition goes through.
  EXPECT_TRUE(labelTexts(confirm).contains(u8("Appareils actifs : 2")));
  d.press("Confirmer l’ajout");
  ASSERT_TRUE(d.ends(c.username + u8(" a été ajouté à la discussion.")));
  EXPECT_TRUE(memberNames(*a, conversationId).contains(c.username));
  EXPECT_GE(c.receive(), 1);
  EXPECT_GE(laptop.receive(), 1);
  // The other member takes in the change to the group before the next message is sent.
  b->receive();
  a->send(conversationId, u8("Bienvenue Carla"));
  EXPECT_TRUE(receivedText(c, conversationId, u8("Bienvenue Carla")));
  EXPECT_TRUE(receivedText(laptop, conversationId, u8("Bienvenue Carla")));

  // The participant list: accounts, the own one marked.
  d.choose("Voir les participants");
  // Counts accounts, not devices: the third participant has two devices and appears once.
  ui::Overlay* list = d.dialog("Participants (3)");
  ASSERT_NE(list, nullptr);
  QStringList names;
  for (QLabel* l : list->findChildren<QLabel*>(QStringLiteral("memberName"))) names << l->text();
  EXPECT_EQ(names, (QStringList{a->username, b->username, c.username}));
  // Only the own entry has a subtitle, "Vous".
  EXPECT_EQ(list->findChildren<QLabel*>(QStringLiteral("memberSubtitle")).size(), 1);
  EXPECT_TRUE(labelTexts(list).contains(u8("Vous")));
  d.press("Fermer");
  ASSERT_TRUE(noOverlay(d.win()));
}

// A window closed while it added a participant can leave that account a
// member on the server with none of its devices in the group: added again,
// the addition is finished instead of refused.
TEST_F(DiscussionOptionsTest, AMemberWhoseDevicesNeverJoinedIsAddedAgain) {
  Client c(*server);
  c.registerAccount(QStringLiteral("carla"));
  // Calls the server directly and skips the group step, which leaves the account listed as a
  // member while none of its devices can read the conversation.
  run(a->api->addConversationMember(conversationId, c.accountId));  // where the closed window stopped
  Discussion d(*a, conversationId, u8("Équipe"));
  d.add(c.username);
  // If the account were refused as an existing member there would be no dialog, only a snack bar,
  // so its text is added to the failure message.
  ASSERT_NE(d.dialog("Confirmer le participant"), nullptr) << d.snack().toStdString();
  d.press("Confirmer l’ajout");
  ASSERT_TRUE(d.ends(c.username + u8(" a été ajouté à la discussion.")));
  // The membership was already there, so finishing the addition must not create a second one.
  EXPECT_EQ(memberNames(*a, conversationId).count(c.username), 1);
  EXPECT_GE(c.receive(), 1);
  b->receive();
  a->send(conversationId, u8("Te voilà"));
  EXPECT_TRUE(receivedText(c, conversationId, u8("Te voilà")));
}

TEST_F(DiscussionOptionsTest, InviteCodesAreApprovedRejectedOrFinalisedOnce) {
  Discussion d(*a, conversationId, u8("Équipe"));
  Client c(*server), e(*server), r(*server);
  c.registerAccount(QStringLiteral("carla"));
  e.registerAccount(QStringLiteral("eliott"));
  r.registerAccount(QStringLiteral("romy"));

  d.choose("Demandes de participation");
  // Without claims the review ends with a message and opens no dialog.
  ASSERT_TRUE(d.snackShows(u8("Aucune demande en attente.")));

  // A code reserved for C, shown with the name as typed; copying it.
  d.choose("Créer un code d’invitation");
  // The spaces around the name are removed, but the capitals stay, as the label "Réservé à" shows
  // below.
  d.enter("Générer un code d’invitation", QStringLiteral("  ") + c.username.toUpper() + QStringLiteral(" "),
          "Générer");
  ui::Overlay* shown = d.dialog("Code d’invitation unique");
  ASSERT_NE(shown, nullptr);
  const QString code = shown->findChild<QLabel*>(QStringLiteral("inviteCode"))->text();
  EXPECT_FALSE(code.isEmpty());
  EXPECT_TRUE(labelTexts(shown).contains(u8("Réservé à : ") + c.username.toUpper()));
  EXPECT_TRUE(labelTexts(shown).contains(u8("Expire après 15 minutes · une seule utilisation.")));
  d.press("Copier le code");
  ASSERT_TRUE(d.snackShows(u8("Code copié dans le presse-papiers.")));
  EXPECT_EQ(d.clipboard->text, code);
  d.clipboard->fail = true;
  // Copying does not close the dialog, so the button can be pressed again. A failing clipboard
  // gives a message and leaves the code visible for copying by hand.
  d.press("Copier le code");
  ASSERT_TRUE(d.snackShows(u8("Copie indisponible sur cet appareil.")));
  d.press("Fermer");
  ASSERT_TRUE(noOverlay(d.win()));
  run(c.api->joinConversationInvite(code));

  // "Plus tard" leaves the claim pending; a second review while one runs does nothing.
  d.choose("Demandes de participation");
  d.choose("Demandes de participation");
  // The title gives the position among the pending claims and their number, here one of one.
  ui::Overlay* claim = d.dialog("Demande 1 sur 1");
  ASSERT_NE(claim, nullptr);
  EXPECT_TRUE(d.options->isReviewingClaims());
  EXPECT_TRUE(labelTexts(claim).contains(
      c.username +
      u8(" souhaite rejoindre cette discussion. Accepter autorise les prochains échanges. Refuser "
         "invalide définitivement ce code d’invitation.")));
  QTest::qWait(100);
  // After the pause there is still a single dialog, so the second choice of the menu entry did not
  // start another review behind the first.
  EXPECT_EQ(ui::Overlay::openIn(d.win()).size(), 1u);
  d.press("Plus tard");
  ASSERT_TRUE(spinUntil([&] { return !d.options->isReviewingClaims(); }));
  // Postponing changes nothing on the server: the claim can be reviewed again, as the next step
  // does.
  EXPECT_EQ(run(a->api->conversationInviteClaims(conversationId)).size(), 1u);

  // Approved: C joins and reads the conversation.
  d.choose("Demandes de participation");
  d.dialog("Demande 1 sur 1");
  d.press("Accepter");
  ASSERT_TRUE(d.ends(c.username + u8(" a rejoint la discussion.")));
  EXPECT_TRUE(memberNames(*a, conversationId).contains(c.username));
  EXPECT_GE(c.receive(), 1);
  b->receive();
  a->send(conversationId, u8("Salut Carla"));
  EXPECT_TRUE(receivedText(c, conversationId, u8("Salut Carla")));

  // Rejected: the code is invalidated and nobody is added.
  auto invite = [&](Client& claimant) {
    // An empty name makes a code that is not reserved for anyone, so the same helper serves both
    // claimants.
    const Json created = run(a->api->createConversationInvite(conversationId, QString()));
    run(claimant.api->joinConversationInvite(jsonText(created["invite_code"])));
  };
  invite(r);
  d.choose("Demandes de participation");
  d.dialog("Demande 1 sur 1");
  d.press("Refuser");
  ASSERT_TRUE(d.ends(u8("Demande de ") + r.username + u8(" refusée. Code invalidé.")));
  EXPECT_FALSE(memberNames(*a, conversationId).contains(r.username));
  // Refusing removes the claim for good, unlike "Plus tard", and the refused account has nothing
  // to receive.
  EXPECT_TRUE(run(a->api->conversationInviteClaims(conversationId)).empty());
  EXPECT_EQ(r.receive(), 0);

  // The finalisation fails once: the claim stays; approving it again only
  // finalises, and E is in the group once.
  invite(e);
  canned("POST", "/api/v1/group-invites/finalize", 500, R"({"error":"storage_error"})");
  // The approval adds the member and the device first and finalises last, so this failure leaves a
  // claim for someone who is already in the group.
  d.choose("Demandes de participation");
  d.dialog("Demande 1 sur 1");
  d.press("Accepter");
  ASSERT_TRUE(d.ends(u8("Traitement impossible : ApiException(500, storage_error)")));
  EXPECT_FALSE(d.options->isReviewingClaims());
  EXPECT_EQ(run(a->api->conversationInviteClaims(conversationId)).size(), 1u);
  d.choose("Demandes de participation");
  d.dialog("Demande 1 sur 1");
  d.press("Accepter");
  ASSERT_TRUE(d.ends(e.username + u8(" a rejoint la discussion.")));
  EXPECT_EQ(memberNames(*a, conversationId).count(e.username), 1);
  EXPECT_TRUE(run(a->api->conversationInviteClaims(conversationId)).empty());
  // Read before receive() processes the envelopes. Two approvals must have produced one welcome: a
  // second would mean that the device was added to the group twice.
  const Json queued = e.queue();
  int welcomes = 0;
  for (const Json& envelope : queued)
    if (const auto body = EnvelopeBody::read(jsonText(envelope["ciphertext"]));
        body && body->type == QLatin1String(EnvelopeBody::kWelcome))
      ++welcomes;
  EXPECT_EQ(welcomes, 1);
  // The new member joins and the others catch up with the commits before the message is sent, so
  // that everyone is at the same state of the group.
  e.receive();
  b->receive();
  c.receive();
  a->send(conversationId, u8("Salut Eliott"));
  EXPECT_TRUE(receivedText(e, conversationId, u8("Salut Eliott")));
}

TEST_F(DiscussionOptionsTest, AnApprovalThatStoppedBeforeItsWelcomeIsFinishedByTheNextOne) {
  Discussion d(*a, conversationId, u8("Équipe"));
  Client e(*server);
  e.registerAccount(QStringLiteral("eliott"));
  const Json created = run(a->api->createConversationInvite(conversationId, QString()));
  run(e.api->joinConversationInvite(jsonText(created["invite_code"])));

  // The membership went through; the commit that adds the claimant's device
  // (with its welcome) did not reach the server.
  canned("POST", "/api/v1/conversations/" + conversationId.toStdString() + "/commits", 500,
         R"({"error":"storage_error"})", 3);
  // The canned answer is set for three requests, so a commit repeated within this approval is
  // refused too and the approval really stops halfway.
  d.choose("Demandes de participation");
  d.dialog("Demande 1 sur 1");
  d.press("Accepter");
  ASSERT_TRUE(d.ends(u8("Traitement impossible : ApiException(500, storage_error)")));
  // The state left by the failure: a member on the server, but no envelope waiting for the device,
  // so it cannot read anything yet.
  EXPECT_TRUE(memberNames(*a, conversationId).contains(e.username));
  EXPECT_TRUE(e.queue().empty());

  // Approved again: the addition is finished (the same commit, sent again)
  // before the claim is finalised.
  d.choose("Demandes de participation");
  d.dialog("Demande 1 sur 1");
  d.press("Accepter");
  ASSERT_TRUE(d.ends(e.username + u8(" a rejoint la discussion.")));
  // The claim disappears only now, after the device has been added. Finalising first would leave a
  // member without access and no claim to try again.
  EXPECT_TRUE(run(a->api->conversationInviteClaims(conversationId)).empty());
  int welcomes = 0;
  for (const Json& envelope : e.queue())
    if (const auto body = EnvelopeBody::read(jsonText(envelope["ciphertext"]));
        body && body->type == QLatin1String(EnvelopeBody::kWelcome))
      ++welcomes;
  EXPECT_EQ(welcomes, 1);
  // The server's list of the devices in the group must contain the claimant's, which the member
  // list alone does not show.
  bool activated = false;
  for (const Json& device : run(a->api->conversationMlsDevices(conversationId)))
    activated = activated || jsonText(device["device_id"]) == e.deviceId;
  EXPECT_TRUE(activated);
  // Both the claimant and the member who followed every commit read what comes next.
  e.receive();
  b->receive();
  a->send(conversationId, u8("Salut Eliott"));
  EXPECT_TRUE(receivedText(e, conversationId, u8("Salut Eliott")));
  EXPECT_TRUE(receivedText(*b, conversationId, u8("Salut Eliott")));
}

TEST_F(DiscussionOptionsTest, RenameTimeToLiveAndClearingReachWhereTheyShould) {
  Discussion d(*a, conversationId, u8("Titre local"));
  // Differs from the title above, so the pre-filled text shows which of the two the dialog uses.
  d.name = u8("Équipe");

  // Renaming: pre-filled with the server's name; the other member sees it.
  d.choose("Nom commun de la discussion");
  ui::Overlay* rename = d.dialog("Nom commun de la discussion");
  ASSERT_NE(rename, nullptr);
  EXPECT_EQ(rename->findChild<ui::TextField*>()->text(), u8("Équipe"));
  // At most 80 characters as shown, counted as such.
  QString eighty;
  // A flag is one character on screen but two code points and four UTF-16 units. The 80 flags have
  // a QString size of 320, yet the counter must read 80/80 and the 81st must be dropped without
  // leaving half a flag.
  for (int i = 0; i < 80; ++i) eighty += u8("🇫🇷");
  rename->findChild<ui::TextField*>()->setText(eighty + u8("🇫🇷"));
  EXPECT_EQ(rename->findChild<ui::TextField*>()->text(), eighty);
  EXPECT_EQ(rename->findChild<QLabel*>(QStringLiteral("counter"))->text(), QStringLiteral("80/80"));
  rename->findChild<ui::TextField*>()->setText(u8("  Rugby 🏉  "));
  buttonLabelled(rename, u8("Enregistrer"))->click();
  // The spaces around the name are removed while the emoji and the space inside it stay.
  ASSERT_TRUE(spinUntil([&] { return d.name == u8("Rugby 🏉"); }));
  EXPECT_EQ(jsonText(conversationOf(*b, conversationId)["name"]), u8("Rugby 🏉"));
  // An empty name is sent; the screen falls back to its title.
  d.choose("Nom commun de la discussion");
  d.enter("Nom commun de la discussion", QStringLiteral("   "), "Enregistrer");
  // A blank name is trimmed to nothing and clears the common name, and the host is told so with an
  // empty optional instead of an empty text.
  ASSERT_TRUE(spinUntil([&] { return !d.name.has_value(); }));
  EXPECT_TRUE(jsonOptionalText(conversationOf(*b, conversationId), "name").value_or(QString()).isEmpty());
  d.choose("Nom commun de la discussion");
  ui::Overlay* again = d.dialog("Nom commun de la discussion");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->findChild<ui::TextField*>()->text(), u8("Titre local"));
  canned("PATCH", "/api/v1/conversations/" + conversationId.toStdString() + "/name", 500,
         R"({"error":"storage_error"})");
  again->findChild<ui::TextField*>()->setText(QStringLiteral("Autre"));
  buttonLabelled(again, u8("Enregistrer"))->click();
  ASSERT_TRUE(d.ends(u8("Renommage impossible : ApiException(500, storage_error)")));
  // The host's name changes only after the server has accepted it, so the refused "Autre" leaves
  // it unset.
  EXPECT_FALSE(d.name.has_value());

  // Time to live: each choice sends its seconds, "Sans expiration" null.
  for (const TtlChoice& choice : ttlChoices()) {
    SCOPED_TRACE(choice.label);
    d.choose("Messages éphémères");
    ui::Overlay* sheet = openOverlay(d.win());
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(labelTexts(sheet).contains(u8("Durée des nouveaux messages")));
    EXPECT_TRUE(
        labelTexts(sheet).contains(u8("Ce réglage s’applique uniquement aux nouveaux messages. Il ne "
                                      "supprime pas les messages déjà reçus sur les appareils.")));
    // A value that none of the choices has. Any answer, including "no value" for messages that do
    // not expire, then shows up as a change, even if it equals the setting before.
    d.ttl = -1;
    buttonLabelled(sheet, u8(choice.label))->click();
    ASSERT_TRUE(spinUntil([&] { return d.ttl != std::optional<qint64>(-1); }));
    EXPECT_EQ(d.ttl, choice.seconds);
    // Read through the other member, so the setting must have reached the server and not just this
    // screen.
    const Json seen = conversationOf(*b, conversationId)["ttl_seconds"];
    if (choice.seconds) {
      EXPECT_EQ(seen, Json(*choice.seconds));
    } else {
      EXPECT_TRUE(seen.is_null());
    }
  }
  // Dismissed: nothing changes; refused: the prefix and no change.
  d.choose("Messages éphémères");
  ui::Overlay* sheet = openOverlay(d.win());
  ASSERT_NE(sheet, nullptr);
  // Closing the sheet with Escape makes no choice, and the flow has to end without a request.
  QTest::keyClick(sheet, Qt::Key_Escape);
  ASSERT_TRUE(noOverlay(d.win()));
  canned("PATCH", "/api/v1/conversations/" + conversationId.toStdString() + "/ttl", 403,
         R"({"error":"forbidden"})");
  d.choose("Messages éphémères");
  buttonLabelled(openOverlay(d.win()), u8("7 jours"))->click();
  ASSERT_TRUE(d.ends(u8("Durée non modifiée : ApiException(403, forbidden)")));
  // Still the last value set by the loop above, 2592000 seconds or 30 days: neither the dismissed
  // sheet nor the refused "7 jours" changed it.
  EXPECT_EQ(d.ttl, std::optional<qint64>(2592000));

  // Clearing the local history: only this device's archive; new messages come back.
  b->send(conversationId, u8("Avant"));
  ASSERT_TRUE(receivedText(*a, conversationId, u8("Avant")));
  // The archive holds exactly this message, so the empty list after clearing is a real change.
  ASSERT_EQ(a->texts(conversationId), QStringList{u8("Avant")});
  d.choose("Effacer l’historique local");
  ui::Overlay* ask = d.dialog("Effacer l’historique local ?");
  ASSERT_NE(ask, nullptr);
  EXPECT_TRUE(
      labelTexts(ask).contains(u8("Les messages de cette discussion seront supprimés de cet appareil. Les "
                                  "autres participants et les clés "
                                  "de chiffrement ne seront pas affectés.")));
  d.press("Effacer");
  ASSERT_TRUE(spinUntil([&] { return d.cleared == 1; }));
  EXPECT_TRUE(a->texts(conversationId).isEmpty());
  b->send(conversationId, u8("Après"));
  ASSERT_TRUE(receivedText(*a, conversationId, u8("Après")));
  // Only the new message is there: the cleared one does not come back, and the keys still work
  // because clearing leaves them alone.
  EXPECT_EQ(a->texts(conversationId), QStringList{u8("Après")});

  // The other failures with their prefixes.
  canned("GET", "/api/v1/conversations", 500, R"({"error":"storage_error"})");
  d.choose("Voir les participants");
  ASSERT_TRUE(d.ends(u8("Participants indisponibles : ApiException(500, storage_error)")));
  canned("POST", "/api/v1/conversations/" + conversationId.toStdString() + "/invites", 201,
         R"({"invite_code":" "})");
  d.choose("Créer un code d’invitation");
  // The request succeeds with status 201 but the code is a single space. A blank code is treated
  // as missing, so the user gets an error instead of an empty code to pass on.
  d.enter("Générer un code d’invitation", QString(), "Générer");
  ASSERT_TRUE(
      d.ends(u8("Invitation impossible : Bad state: Le serveur n’a pas fourni de code d’invitation.")));

  // Nothing runs while the discussion is not interactive.
  d.interactive = false;
  // The menu still opens and the entry is triggered, but the flow must stop before it shows
  // anything.
  d.choose("Voir les participants");
  QTest::qWait(100);
  EXPECT_TRUE(ui::Overlay::openIn(d.win()).empty());
}

// Signing out takes the screens away: a flow waiting on one of their dialogs
// then ends, and nothing keeps the client's context once its owner drops it.
TEST_F(DiscussionOptionsTest, AFlowWaitingOnItsDialogEndsWithThePageAndLeavesTheContextFree) {
  // A weak pointer observes the context without keeping it alive.
  const std::weak_ptr<ClientContext> context = a->context;
  {
    // The inner scope destroys the page while the flow is still waiting for an answer from its
    // dialog.
    Discussion d(*a, conversationId, u8("Équipe"));
    d.options->run(QStringLiteral("add"));
    ASSERT_NE(d.dialog("Ajouter un participant"), nullptr);
  }
  a.reset();
  // The context can expire only when the waiting flow has ended and released its share. That may
  // take a turn of the event loop, hence the wait.
  EXPECT_TRUE(spinUntil([&] { return context.expired(); }));
}

TEST_F(DiscussionOptionsTest, TheDiscussionScreenCarriesTheOptions) {
  // Shortens the polling for this test, which relies on the screen's own polls to pick up new
  // messages.
  const ui::IntervalOverride fastPolls(ui::Interval::DiscussionPoll, std::chrono::milliseconds(300));
  b->send(conversationId, u8("Bonjour"));
  DiscussionScreenServices services;
  services.storage = a->storage;
  services.context = a->context;
  auto* screen = new DiscussionScreen(*a->api, conversationId, QStringLiteral("Titre"), services);
  Window w(screen);
  // The options do nothing while the discussion is not interactive, so the menu is used only after
  // that point.
  ASSERT_TRUE(spinUntil([&] { return !screen->isLoading() && screen->isInteractive(); }));
  ASSERT_TRUE(
      spinUntil([&] { return screen->conversationName() == u8("Équipe") && !screen->messages().isEmpty(); }));

  // The menu under "Plus d’options", its six entries in order.
  auto* more = screen->findChild<QToolButton*>(u8("Plus d’options"));
  ASSERT_NE(more, nullptr);
  more->click();
  auto* options = screen->findChild<DiscussionOptions*>();
  ASSERT_NE(options, nullptr);
  ASSERT_TRUE(spinUntil([&] { return options->menu()->isVisible(); }));
  QStringList labels;
  for (QAction* action : options->menu()->actions()) labels << action->text();
  EXPECT_EQ(labels, (QStringList{u8("Messages éphémères"), u8("Nom commun de la discussion"),
                                 u8("Créer un code d’invitation"), u8("Voir les participants"),
                                 u8("Demandes de participation"), u8("Effacer l’historique local")}));
  // Opens the menu only if it is not already showing, since the first pick follows the click
  // above. An unknown label is not reported here; the missing dialog fails the next step.
  auto pick = [&](const char* label) {
    if (!options->menu()->isVisible()) more->click();
    for (QAction* action : options->menu()->actions())
      if (action->text() == u8(label)) action->trigger();
    options->menu()->hide();
  };

  // Renaming shows the new name in the app bar.
  pick("Nom commun de la discussion");
  ui::Overlay* rename = openOverlay(w.window.get());
  ASSERT_NE(rename, nullptr);
  EXPECT_EQ(rename->findChild<ui::TextField*>()->text(), u8("Équipe"));
  rename->findChild<ui::TextField*>()->setText(u8("Rugby"));
  buttonLabelled(rename, u8("Enregistrer"))->click();
  // Read from the label in the app bar, so the new name must go from the options through the host
  // to the screen.
  ASSERT_TRUE(spinUntil([&] { return screen->nameLabel()->text() == u8("Rugby"); }));

  // The time to live becomes the screen's.
  pick("Messages éphémères");
  buttonLabelled(openOverlay(w.window.get()), u8("1 heure"))->click();
  ASSERT_TRUE(spinUntil([&] { return screen->ttlSeconds() == std::optional<qint64>(3600); }));

  // Clearing empties the list; a message received later shows up again.
  pick("Effacer l’historique local");
  buttonLabelled(openOverlay(w.window.get()), u8("Effacer"))->click();
  // The screen's list and the archive are cleared separately: one is what the user sees, the other
  // what would be loaded again.
  ASSERT_TRUE(spinUntil([&] { return screen->messages().isEmpty(); }));
  EXPECT_TRUE(a->texts(conversationId).isEmpty());
  b->send(conversationId, u8("Encore là"));
  // Nothing calls receive() here, so the message has to come in through the screen's own polling.
  // The limit is raised to 20 seconds for that.
  ASSERT_TRUE(spinUntil(
      [&] { return screen->messages().size() == 1 && screen->messages()[0].text == u8("Encore là"); },
      20000));

  // "Ajouter un participant" opens the addition.
  auto* add = screen->findChild<QToolButton*>(u8("Ajouter un participant"));
  ASSERT_NE(add, nullptr);
  // The app bar button starts the same flow that the other tests start by name.
  add->click();
  ui::Overlay* dialog = openOverlay(w.window.get());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(overlayTitle(dialog), u8("Ajouter un participant"));
  EXPECT_EQ(dialog->findChild<ui::TextField*>()->label()->text(), u8("Identifiant du contact"));
  buttonLabelled(dialog, u8("Annuler"))->click();
  ASSERT_TRUE(noOverlay(w.window.get()));
}
