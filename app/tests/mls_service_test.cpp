// The MLS client services end to end: headless clients, each with its own
// engine database, archive and secure store, against the real relay server
// on loopback and the real engine library.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>

#include "core/application_payload.h"
#include "core/envelope_body.h"
#include "mls_clients.h"

using mls_test::Client;
using test_support::run;

namespace {

class MlsServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mls_test::useBuiltEngineLibrary();
    databaseDir_ = new QTemporaryDir();
    server_ = new relay_test::ServerProcess(
        {"--test-hooks", "--db", (databaseDir_->path() + QStringLiteral("/relay.db")).toStdString()});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete databaseDir_;
    databaseDir_ = nullptr;
  }

  std::unique_ptr<Client> signUp(const char* stem) {
    auto client = std::make_unique<Client>(*server_);
    client->registerAccount(QString::fromLatin1(stem));
    return client;
  }
  std::unique_ptr<Client> linkTo(Client& owner) {
    auto client = std::make_unique<Client>(*server_);
    client->linkTo(owner);
    return client;
  }

  // A direct conversation from `a` to `b`, joined by `b`.
  QString direct(Client& a, Client& b) {
    const QString id = run(a.mls().createDiscussion(a.contact(b), QStringLiteral("direct")));
    EXPECT_EQ(b.receive(), 1);
    return id;
  }

  static void hook(const std::string& path, const relay_test::Json& body) {
    const relay_test::Response r = server_->json("POST", path, std::nullopt, body);
    if (r.status != 200) throw std::runtime_error("hook " + path + " refused: " + r.body);
  }
  static void canned(const std::string& method, const std::string& path, int status, const std::string& body,
                     int times = 1) {
    hook("/test/canned", {{"method", method},
                          {"path", path},
                          {"status", status},
                          {"content_type", "application/json"},
                          {"body", body},
                          {"times", times}});
  }

  // The server's database files, as they are on disk.
  static QByteArray serverFiles() {
    QByteArray all;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      QFile file(databaseDir_->path() + QStringLiteral("/relay.db") + QString::fromLatin1(suffix));
      if (file.open(QIODevice::ReadOnly)) all += file.readAll();
    }
    return all;
  }

  static inline QTemporaryDir* databaseDir_ = nullptr;
  static inline relay_test::ServerProcess* server_ = nullptr;
};

}  // namespace

TEST_F(MlsServiceTest, TextsGoBothWaysAndArriveInOrder) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  const QString conversation = direct(*alice, *bob);
  EXPECT_TRUE(run(bob->mls().hasLocalGroup(conversation)));
  EXPECT_TRUE(run(alice->mls().hasLocalGroup(conversation)));

  const QStringList sent{QStringLiteral("Bonjour Bob"), QStringLiteral("Tu es là ?"),
                         QStringLiteral("À bientôt")};
  for (const QString& text : sent) alice->send(conversation, text);
  QStringList notified;
  auto onNew = [&](QString id) -> QCoro::Task<void> {
    notified << id;
    co_return;
  };
  EXPECT_EQ(bob->receive(onNew), 3);
  EXPECT_EQ(bob->texts(conversation), sent);
  EXPECT_EQ(notified, QStringList(3, conversation));
  for (const LocalMessage& m : bob->messages(conversation)) {
    EXPECT_FALSE(m.outgoing);
    EXPECT_EQ(m.id.size(), 24);
  }
  EXPECT_EQ(bob->receive(), 0);

  bob->send(conversation, QStringLiteral("Oui, je suis là"));
  EXPECT_EQ(alice->receive(), 1);
  EXPECT_EQ(alice->texts(conversation), QStringList{QStringLiteral("Oui, je suis là")});
}
