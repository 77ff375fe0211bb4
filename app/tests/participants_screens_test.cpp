// The device screen, the privacy screen and the discussion's participant and
// settings operations, with real widgets on the offscreen platform, the real
// secure store, the real engine library and a real relay server on loopback.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSslCertificate>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "core/secure_session.h"
#include "dialogs/participant_dialogs.h"
#include "mls_clients.h"
#include "screens/device_link_screen.h"
#include "screens/privacy_screen.h"
#include "ui/navigator.h"
#include "ui/overlay.h"
#include "ui/snack_bar.h"
#include "ui/widgets.h"

using mls_test::Client;
using test_support::run;
using test_support::spinUntil;

namespace {

relay_test::ServerProcess* server = nullptr;

QString u8(const char* text) { return QString::fromUtf8(text); }

void hook(const std::string& path, const relay_test::Json& body) {
  const relay_test::Response r = server->json("POST", path, std::nullopt, body);
  if (r.status != 200) throw std::runtime_error("hook " + path + " refused: " + r.body);
}

void canned(const std::string& method, const std::string& path, int status, const std::string& body,
            int times = 1) {
  hook("/test/canned", {{"method", method},
                        {"path", path},
                        {"status", status},
                        {"content_type", "application/json"},
                        {"body", body},
                        {"times", times}});
}

QPushButton* buttonLabelled(QWidget* root, const QString& text) {
  for (QPushButton* b : root->findChildren<QPushButton*>())
    if (b->isVisible() && (b->text().trimmed() == text || b->objectName() == text)) return b;
  return nullptr;
}

// The overlays open in the window once there are `count` of them; the newest.
ui::Overlay* openOverlay(QWidget* window, std::size_t count = 1) {
  if (!spinUntil([&] { return ui::Overlay::openIn(window).size() == count; })) return nullptr;
  return ui::Overlay::openIn(window).back();
}
bool noOverlay(QWidget* window) {
  return spinUntil([&] { return ui::Overlay::openIn(window).empty(); });
}

QString overlayTitle(ui::Overlay* overlay) {
  for (QLabel* l : overlay->findChildren<QLabel*>())
    if (l->property("role").toString() == QStringLiteral("dialogTitle")) return l->text();
  return {};
}

QStringList labelTexts(QWidget* root) {
  QStringList out;
  for (QLabel* l : root->findChildren<QLabel*>())
    if (!l->text().isEmpty()) out << l->text();
  return out;
}

// A client's REST client for a session made on the server directly.
std::unique_ptr<ApiClient> apiFor(const relay_test::Session& session) {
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
  bool snackShows(const QString& text, int limitMs = 20000) const {
    return spinUntil([&] { return snack() == text; }, limitMs);
  }
};

struct CardView {
  QString title, subtitle;
  QToolButton* edit = nullptr;
};
std::vector<CardView> cardsOf(const DeviceLinkScreen* screen) {
  std::vector<CardView> out;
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

class ParticipantsScreens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mls_test::useBuiltEngineLibrary();
    server = new relay_test::ServerProcess();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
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
  EXPECT_EQ(deviceLinkExpiryText(QDateTime(QDate(2026, 3, 1), QTime(14, 5, 9), Qt::LocalTime)),
            QStringLiteral("2026-03-01 14:05:09.000"));
  EXPECT_EQ(deviceLinkExpiryText(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 7), Qt::LocalTime)),
            QStringLiteral("2026-12-31 23:59:59.007"));
}

TEST_F(ParticipantsScreens, DeviceScreenListsRevokedAndUnnamedDevicesAndRenames) {
  const relay_test::Session owner = newAccount("devs");
  const relay_test::Session laptop = relay_test::link_device(*server, owner, "Portable");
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
  QTest::qWait(50);
  EXPECT_FALSE(screen->isLoading());
  EXPECT_EQ(cardsOf(screen).size(), 2u);
  EXPECT_FALSE(screen->findChild<QWidget*>(QStringLiteral("spinner"))->isVisible());
  hook("/test/release", relay_test::Json::object());
  QTest::qWait(50);

  // Its answer (an unnamed device, an entry that is not a map, a revoked
  // current device) replaces the list.
  canned("GET", "/api/v1/devices", 200,
         R"({"devices":[{"id":"d1","name":null,"revoked_at":null,"is_current":false},7,)"
         R"({"id":"d2","name":"Tablette","revoked_at":1700000000,"is_current":true}]})");
  refresh->click();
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
  EXPECT_EQ(field->edit()->maxLength(), 80);
  field->setText(QStringLiteral("   "));
  buttonLabelled(dialog, u8("Enregistrer"))->click();
  QTest::keyClick(field->edit(), Qt::Key_Return);
  QTest::qWait(50);
  EXPECT_EQ(ui::Overlay::openIn(w.window.get()).size(), 1u);
  buttonLabelled(dialog, u8("Annuler"))->click();
  ASSERT_TRUE(noOverlay(w.window.get()));
  EXPECT_FALSE(screen->isBusy());

  // Back to the server's list; renaming this device (name pre-filled,
  // trimmed on the way) reloads the list.
  refresh->click();
  ASSERT_TRUE(spinUntil([&] { return !cardsOf(screen).empty() && cardsOf(screen)[0].title == ownName; }));
  cardsOf(screen)[0].edit->click();
  dialog = openOverlay(w.window.get());
  ASSERT_NE(dialog, nullptr);
  field = dialog->findChild<ui::TextField*>();
  EXPECT_EQ(field->text(), ownName);
  field->setText(u8("  Bureau é  "));
  QTest::keyClick(field->edit(), Qt::Key_Return);
  ASSERT_TRUE(
      spinUntil([&] { return !cardsOf(screen).empty() && cardsOf(screen)[0].title == u8("Bureau é"); }));
  EXPECT_FALSE(screen->isBusy());
  EXPECT_EQ(cardsOf(screen)[1].subtitle, u8("Révoqué"));

  // A failed refresh shows its error line and keeps the list.
  canned("GET", "/api/v1/devices", 500, R"({"error":"storage_error"})");
  refresh->click();
  ASSERT_TRUE(spinUntil([&] { return screen->errorText().has_value(); }));
  EXPECT_EQ(*screen->errorText(), QStringLiteral("ApiException(500, storage_error)"));
  EXPECT_TRUE(screen->errorLabel()->isVisible());
  EXPECT_EQ(screen->errorLabel()->text(), *screen->errorText());
  EXPECT_EQ(cardsOf(screen).size(), 2u);
}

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
  EXPECT_TRUE(screen->isBusy());
  EXPECT_EQ(create->text(), u8("Création…"));
  EXPECT_FALSE(create->isEnabled());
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
  ASSERT_TRUE(spinUntil([&] { return !screen->isBusy() && screen->link()->linkToken != first; }));
  EXPECT_EQ(screen->linkTokenLabel()->text(), screen->link()->linkToken);
  // The first code is the one the server no longer needs to show: the second links a device.
  EXPECT_EQ(
      run(api->completeDeviceLink(QStringLiteral("Neuf"), QStringLiteral("cGs="), screen->link()->linkToken))
          .count("device_id"),
      1u);

  // A failed creation shows its error line and keeps the code shown.
  canned("POST", "/api/v1/device-links", 429, R"({"error":"rate_limited"})");
  const QString shown = screen->link()->linkToken;
  create->click();
  ASSERT_TRUE(spinUntil([&] { return screen->errorText().has_value() && !screen->isBusy(); }));
  EXPECT_EQ(*screen->errorText(), QStringLiteral("ApiException(429, rate_limited)"));
  EXPECT_EQ(screen->linkTokenLabel()->text(), shown);
}

TEST_F(ParticipantsScreens, PrivacyScreenRemembersTheIdentityAndShowsFixedTexts) {
  const relay_test::Session owner = newAccount("priv");
  const auto api = apiFor(owner);
  const SecureStorage storage(test_support::uniqueId(QStringLiteral("privacy")));
  auto* screen = new PrivacyScreen(*api, storage);
  Window w(screen);
  ASSERT_TRUE(spinUntil([&] { return screen->checksDone(); }, 20000));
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
  const SecureStorage other(test_support::uniqueId(QStringLiteral("privacy")));
  auto* second = new PrivacyScreen(offline, other);
  Window w2(second);
  ASSERT_TRUE(spinUntil([&] { return second->checksDone(); }, 20000));
  EXPECT_FALSE(run(other.read(SecureStoreKeys::unifiedPushLastIdentity())).has_value());
  EXPECT_EQ(labelTexts(second), texts);
}
