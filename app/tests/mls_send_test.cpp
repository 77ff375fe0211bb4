// Sending a message when its answer is lost or late: a message whose posts
// all went without an answer waits, kept, and goes again under the same
// request until the server answers, and the sender's history shows it once;
// a message never waits for the own-device sync it starts. Several devices,
// the real relay server (killed and started again on its database), its
// answer cuts and its test clock, through the app services.
#include <gtest/gtest.h>

#include "core/base/json_values.h"
#include "mls_group_fixtures.h"
#include "temporary_folder.h"

using test_support::spinUntil;

namespace {

std::string messagesPath(const QString& conversation) {
  return "/api/v1/conversations/" + conversation.toStdString() + "/messages";
}

// A server of the test's own on a database file, which a test kills (or
// stops) and starts again on the same file.
class MlsSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mls_test::useBuiltEngineLibrary();
    start();
  }
  void TearDown() override {
    clients_.clear();
    mls_test::server = nullptr;
    server_.reset();
  }
  void start() {
    server_ = std::make_unique<relay_test::ServerProcess>(std::vector<std::string>{
        "--test-hooks", "--db", (folder_.path() + QStringLiteral("/relay.db")).toStdString()});
    mls_test::server = server_.get();
  }
  Client& signUp(const char* stem) {
    clients_.push_back(std::make_unique<Client>(*server_));
    clients_.back()->registerAccount(QString::fromLatin1(stem));
    return *clients_.back();
  }
  Client& linkTo(Client& owner) {
    clients_.push_back(std::make_unique<Client>(*server_));
    clients_.back()->linkTo(owner);
    return *clients_.back();
  }
  // The server stopped (or was killed): it starts again on its database, on
  // a new port with a new certificate, and every client is pointed at it,
  // still signed in.
  void restartServer() {
    server_.reset();
    start();
    for (const auto& client : clients_) {
      const std::optional<QString> token = client->api->token;
      client->api = std::make_unique<ApiClient>(mls_test::urlOf(*server_), mls_test::trusting(*server_));
      client->api->token = token;
    }
  }

  test_support::TemporaryFolder folder_;
  std::unique_ptr<relay_test::ServerProcess> server_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// The sender's history as the discussion shows it: the archive, and the
// waiting messages it lacks yet; each message with "(en attente)" while it
// waits.
QStringList historyOf(Client& sender, const QString& conversation) {
  const QList<LocalMessage> archived = sender.messages(conversation);
  const QList<MlsService::WaitingMessage> waiting =
      run(sender.mls().waitingMessages(sender.accountId, conversation));
  QStringList out;
  auto waits = [&](const QString& id) {
    return std::any_of(waiting.begin(), waiting.end(), [&](const auto& w) { return w.message.id == id; });
  };
  for (const LocalMessage& m : archived)
    out << m.text + (waits(m.id) ? QStringLiteral(" (en attente)") : QString());
  for (const MlsService::WaitingMessage& w : waiting)
    if (std::none_of(archived.begin(), archived.end(),
                     [&](const LocalMessage& m) { return m.id == w.message.id; }))
      out << w.message.text + QStringLiteral(" (en attente)");
  return out;
}

}  // namespace

// Bob writes to a group of four devices (Alice's two, Carol, his own) and
// none of his posts gets an answer: the server stored the message for
// every device and the answers were lost (then the server stopped), or the
// server was killed inside its transaction (nobody has it). The send is no
// failure: Bob's history shows the message once, waiting; and once the
// server answers again, the same request goes again (the screen's retry,
// Bob's next message, or the same message sent again), after another
// member's commit moved the epoch or after Bob's app stopped and started
// again: every device has the message once, and Bob's history shows it
// once, sent.
TEST_F(MlsSendTest, AMessageWithoutAnswerWaitsThenReachesEveryDeviceOnce) {
  Client& alice = signUp("alice");
  Client& bob = signUp("bob");
  Client& carol = signUp("carol");
  const QString conversation = run(
      alice.mls().createDiscussion(alice.contact(bob), QStringLiteral("group"), QStringLiteral("Quatre")));
  ASSERT_EQ(bob.receive(), 1);
  run(alice.mls().addParticipant(conversation, alice.contact(carol)));
  Client& alice2 = linkTo(alice);
  run(alice.mls().syncOwnDevices(conversation));
  for (Client* device : {&bob, &carol, &alice2}) device->receive();
  const std::vector<Client*> readers{&alice, &alice2, &carol};

  enum class Loss { answersLost, killedInside };
  enum class Then { resend, nextMessage, sameMessage };
  struct Case {
    const char* name;
    Loss loss;
    bool serverRestarts;  // before the message goes again
    bool epochMoves;      // another member commits before it goes again
    bool appRestarts;     // Bob's app stops before it keeps the message, and starts again
    Then then;
  };
  const Case cases[] = {
      {"answers lost, the server stops, retried", Loss::answersLost, true, false, false, Then::resend},
      {"killed inside, the next message", Loss::killedInside, true, false, false, Then::nextMessage},
      {"answers lost, the epoch moves, sent again", Loss::answersLost, false, true, false, Then::sameMessage},
      {"killed inside, the epoch moves, retried", Loss::killedInside, true, true, false, Then::resend},
      {"answers lost, the app restarts, the next message", Loss::answersLost, false, false, true,
       Then::nextMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString text = QString::fromLatin1(c.name);
    const QString next = text + QStringLiteral(" (suite)");
    if (c.loss == Loss::answersLost)
      hook("/test/lose-answer", {{"method", "POST"}, {"path", messagesPath(conversation)}, {"times", 3}});
    else
      hook("/test/crash-inside-message", {{"after_rows", 0}});
    std::optional<LocalMessage> sent;
    std::optional<QString> failure;
    try {
      sent = run(bob.mls().sendText(conversation, text));
    } catch (const AppException& e) {
      failure = e.text();
    }
    ASSERT_FALSE(failure) << failure->toStdString();
    // As the discussion does, unless the app stops first.
    if (!c.appRestarts) run(bob.archive().append(bob.accountId, conversation, *sent));
    EXPECT_EQ(historyOf(bob, conversation).count(text + QStringLiteral(" (en attente)")), 1);
    if (c.serverRestarts) restartServer();
    const int stored = c.loss == Loss::answersLost ? 1 : 0;
    for (Client* reader : readers) {
      reader->receive();
      EXPECT_EQ(reader->texts(conversation).count(text), stored) << reader->deviceId.toStdString();
    }
    if (c.epochMoves) {
      const uint64_t before = epochOf(alice, conversation);
      propose(carol, conversation, Proposal::selfUpdate, {&alice, &alice2, &bob});
      ASSERT_EQ(alice.receive(), 1);
      alice.send(conversation, QStringLiteral("Alice valide la proposition"));
      ASSERT_EQ(epochOf(alice, conversation), before + 1);
      for (Client* device : {&alice2, &carol}) device->receive();
    }
    if (c.appRestarts) bob.restart();
    EXPECT_EQ(historyOf(bob, conversation).count(text + QStringLiteral(" (en attente)")), 1);

    switch (c.then) {
      case Then::resend:
        run(bob.mls().resendWaiting(conversation));
        break;
      case Then::nextMessage:
        run(bob.archive().append(bob.accountId, conversation, bob.send(conversation, next)));
        break;
      case Then::sameMessage:
        run(bob.mls().sendText(conversation, text, std::nullopt, std::nullopt, false, sent->id));
        break;
    }
    EXPECT_TRUE(run(bob.mls().waitingMessages(bob.accountId, conversation)).isEmpty());
    EXPECT_EQ(historyOf(bob, conversation).count(text), 1);
    EXPECT_EQ(historyOf(bob, conversation).filter(QStringLiteral("(en attente)")), QStringList());
    for (Client* reader : readers) {
      reader->receive();
      const QStringList texts = reader->texts(conversation);
      EXPECT_EQ(texts.count(text), 1) << reader->deviceId.toStdString();
      if (c.then == Then::nextMessage) {
        EXPECT_EQ(texts.count(next), 1) << reader->deviceId.toStdString();
        EXPECT_LT(texts.indexOf(text), texts.indexOf(next)) << reader->deviceId.toStdString();
      }
    }
    bob.receive();
  }
}

// Alice's account has a new device that is not in the group yet, and Bob
// holds the epoch's claim. Alice's text goes at once: Bob takes it in while
// his claim is still his (his commit with it is accepted after), and her
// new device joins the group after it.
TEST_F(MlsSendTest, ATextGoesAtOnceWhileTheOwnDeviceSyncItStartsWaitsForAClaim) {
  Client& alice = signUp("alice");
  Client& bob = signUp("bob");
  const QString conversation =
      run(alice.mls().createDiscussion(alice.contact(bob), QStringLiteral("direct")));
  ASSERT_EQ(bob.receive(), 1);
  Client& alice2 = linkTo(alice);
  const uint64_t epoch = epochOf(bob, conversation);
  run(bob.api->claimCommit(conversation, epoch));

  const QString text = QStringLiteral("Sans attendre");
  bool done = false;
  std::optional<QString> failure;
  auto sending = [&]() -> QCoro::Task<void> {
    try {
      co_await alice.mls().sendText(conversation, text);
    } catch (const AppException& e) {
      failure = e.text();
    }
    done = true;
  };
  QCoro::Task<void> send = sending();
  // The text reaches Bob (the guard is far beyond the claim's lease)...
  ASSERT_TRUE(spinUntil([&] {
    bob.receive();
    return lastText(bob, conversation) == text;
  }));
  // ... while his claim is still his: the commit he posts with it is
  // accepted, which it would not be had another device claimed the epoch
  // since.
  const CommitResult commit = commitHeld(bob, conversation.toUtf8());
  run(bob.api->postCommit(conversation, epoch,
                          EnvelopeBody::encode(QStringLiteral("commit"), commit.commit()),
                          base64UrlEncode(commit.group_info().value_or(QByteArray())), {}));
  ASSERT_TRUE(spinUntil([&] { return done; }));
  run(std::move(send));
  EXPECT_FALSE(failure) << failure->toStdString();

  // The sync went on beside the text: once Bob's commit is in, Alice's new
  // device joins the group.
  ASSERT_TRUE(spinUntil([&] {
    alice2.receive();
    return run(alice2.mls().hasLocalGroup(conversation));
  }));
  ASSERT_TRUE(spinUntil([&] { return alice.context->groupChanges.count(conversation) == 0; }));
  settle({&alice, &bob, &alice2});
  expectOneGroup({&alice, &alice2, &bob}, conversation, epoch + 2);
  EXPECT_FALSE(alice2.texts(conversation).contains(text));  // sent before it joined
}
