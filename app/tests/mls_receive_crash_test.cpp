// Devices killed at random moments. A child process runs one headless
// client's work and is killed with SIGKILL after a random delay; each new
// child takes up where the last one died, on the same files.
//
// Receive passes over 200 queued messages, twenty kills, then a last child
// to the end: every message sent is in the archive exactly once, the one
// whose decryption the engine had just saved when a kill came included (the
// engine gives its result once more); the queue is empty at the end, nothing
// being left on the server forever.
//
// A kill right after the engine took a message, before the pass stored it:
// the next pass stores it, a commit's included.
//
// Commits: a device killed while it commits a proposal (claim, build, post),
// the others going on past its claim's lease, ends, once it starts again, in
// one group with them, reading what they send.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QSet>
#include <algorithm>
#include <cstdio>
#include <random>

#include "child_process.h"
#include "core/net/application_payload.h"
#include "core/net/envelope_body.h"
#include "mls_proposals.h"
#include "relay_fixtures.h"

using mls_test::Client;
using test_support::run;

namespace {

QString lastText(const Client& client, const QString& conversation) {
  const QStringList texts = client.texts(conversation);
  return texts.isEmpty() ? QString() : texts.back();
}

constexpr int kMessages = 200;
constexpr int kKills = 20;
constexpr const char* kChildFlag = "--receive-child";
constexpr const char* kCommitChildFlag = "--commit-child";
constexpr const char* kKilledAfterFlag = "--killed-after-processing";

// The client of a child process, given by its directory, secure-store
// service, server, certificate, session token, account and device (the
// child's first seven arguments).
struct ChildClient {
  explicit ChildClient(const QStringList& a)
      : api(QUrl(a[2]), trusting(a[3])),
        context(std::make_shared<ClientContext>(a[0])),
        storage(a[1]),
        accountId(a[5]),
        deviceId(a[6]) {
    api.token = a[4];
  }
  static ApiClientOptions trusting(const QString& certificate) {
    ApiClientOptions options;
    options.extraCaCertificates = QSslCertificate::fromPath(certificate);
    return options;
  }
  MlsService mls() const { return MlsService(api, PlatformSecureSessionStore(storage), context); }
  int receive() const {
    return run(mls().receivePending(accountId, deviceId, LocalMessageStore(storage, context)));
  }

  ApiClient api;
  std::shared_ptr<ClientContext> context;
  SecureStorage storage;
  QString accountId, deviceId;
};

// The receive child: passes until it is killed, or with "last" until a pass
// finds nothing more to take. It prints a line before its first pass, and
// another once its work is done.
int childMain(const QStringList& a) {
  const ChildClient client(a);
  const bool last = a[7] == QStringLiteral("last");
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    if (client.receive() > 0) continue;
    if (last) break;
    test_support::spinUntil([] { return false; }, 50);
  }
  run(client.mls().close());
  test_support::reportChildDone();
  return 0;
}

// The commit child. "send": a receive pass, then a text sent to the
// conversation (which commits the proposals the engine holds first); it
// prints a line first and is killed at some point of that. "settle": passes
// until one takes nothing.
int commitChildMain(const QStringList& a) {
  const ChildClient client(a);
  const QString conversation = a[7], mode = a[8];
  std::printf("ready\n");
  std::fflush(stdout);
  int code = 0;
  try {
    if (mode == QStringLiteral("send")) {
      client.receive();
      run(client.mls().sendText(conversation, QStringLiteral("Avant la coupure")));
    } else {
      while (client.receive() > 0) {
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "commit child: %s\n", e.what());
    code = 1;
  }
  run(MlsService::closeForExit(client.context, std::chrono::seconds(5)));
  if (code == 0) test_support::reportChildDone();
  return code;
}

// The child killed by itself (SIGKILL) right after the engine has answered
// the message it takes in the n-th place of its receive pass (the eighth
// argument), before the pass stores anything of it. It prints a line before
// its pass; when no such message comes it ends after the pass.
int killedAfterMain(const QStringList& a) {
  const ChildClient client(a);
  const int at = a[7].toInt();
  int processed = 0;
  client.context->afterMessageProcessed = [&processed, at] {
    if (++processed == at) ::kill(::getpid(), SIGKILL);
  };
  std::printf("ready\n");
  std::fflush(stdout);
  client.receive();
  run(client.mls().close());
  test_support::reportChildDone();
  return 0;
}

// CRASH_TEST_SEED, to run a failure again, or a new one.
unsigned crashSeed() {
  if (qEnvironmentVariableIsSet("CRASH_TEST_SEED"))
    return unsigned(qEnvironmentVariableIntValue("CRASH_TEST_SEED"));
  return std::random_device()();
}

class MlsReceiveCrash : public mls_test::RelaySuite {};

TEST_F(MlsReceiveCrash, KilledPassesLoseNothingTheyTookFromTheServer) {
  auto alice = std::make_unique<Client>(*mls_test::server);
  auto bob = std::make_unique<Client>(*mls_test::server);
  alice->registerAccount(QStringLiteral("alice"));
  bob->registerAccount(QStringLiteral("bob"));
  const QString conversation =
      run(alice->mls().createDiscussion(alice->contact(*bob), QStringLiteral("direct")));
  ASSERT_EQ(bob->receive(), 1);
  // The children open Bob's engine database: this process lets it go.
  run(bob->mls().close());

  // The messages, each in an envelope of its own, in order.
  QStringList ids;
  {
    auto engine = run(alice->mls()._ensureEngine());
    MlsIdentity identity = run(alice->identityService().ensureIdentity());
    for (int i = 0; i < kMessages; ++i) {
      ids << randomId();
      const Json payload =
          ApplicationPayload::text(ids.last(), QStringLiteral("Message %1").arg(i),
                                   QDateTime::currentMSecsSinceEpoch(), std::nullopt, false, std::nullopt);
      const QByteArray sealed = run(engine->createMessage(conversation.toUtf8(), identity.signer,
                                                          ApplicationPayload::encode(payload), std::nullopt))
                                    .message();
      run(alice->api->sendEnvelope(EnvelopeBody::encode(QStringLiteral("mls"), sealed), conversation,
                                   bob->deviceId, std::nullopt));
    }
    identity.wipe();
  }

  const unsigned seed = crashSeed();
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMs(0, 700);
  auto child = [&](const char* mode) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(QCoreApplication::applicationFilePath());
    process->setArguments({QString::fromLatin1(kChildFlag), bob->directory.path(), bob->storage.service(),
                           mls_test::urlOf(*mls_test::server).toString(),
                           QString::fromStdString(mls_test::server->cert_path()), *bob->api->token,
                           bob->accountId, bob->deviceId, QString::fromLatin1(mode)});
    process->start();
    return process;
  };

  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto process = child("killed");
    ASSERT_TRUE(process->waitForStarted(30000));
    ASSERT_TRUE(test_support::spinUntil([&] { return process->canReadLine(); }));
    test_support::spinUntil([] { return false; }, delayMs(random));
    // It runs passes until it is killed: anything else is a crash of its own.
    ASSERT_EQ(process->state(), QProcess::Running);
    ::kill(pid_t(process->processId()), SIGKILL);
    ASSERT_TRUE(process->waitForFinished(30000));
    test_support::forwardErrors(*process);
  }
  auto last = child("last");
  ASSERT_TRUE(last->waitForFinished(180000));
  ASSERT_TRUE(test_support::endedCleanly(*last)) << "exit code " << last->exitCode();

  QStringList stored;
  for (const LocalMessage& m : bob->messages(conversation)) stored << m.id;
  int lost = 0;
  for (int i = 0; i < kMessages; ++i) {
    const qsizetype copies = stored.count(ids[i]);
    EXPECT_LE(copies, 1) << "message " << i;
    if (copies == 0) ++lost;
  }
  EXPECT_EQ(stored.size(), kMessages - lost) << "only the messages sent are stored";
  EXPECT_EQ(lost, 0) << "not even the message in hand at a kill";
  // What could never be read again was acknowledged and left behind.
  EXPECT_TRUE(bob->queue().empty());
  std::printf("seed %u: %d messages lost\n", seed, lost);
}

// Alice, Bob and Carol in a group; Carol uses another client. In each round
// Carol proposes a renewal of her leaf, which Alice and Bob both hold; a child
// runs Alice's next message (her commit of the proposal first) and is killed
// after a random delay: before her claim, after it, while the engine builds
// or merges her commit, before or after its post, or not at all. The clock
// moves past her claim's lease, and Bob sends. A child for Alice starts
// again and takes her queue in: the three end in one epoch, and Alice reads
// what Bob sent unless her commit was overtaken, which her archive then
// says. At the end each one reads what each other one sends.
TEST_F(MlsReceiveCrash, ADeviceKilledWhileItCommitsEndsInOneGroupWithTheOthers) {
  using mls_test::Proposal;
  auto alice = std::make_unique<Client>(*mls_test::server);
  auto bob = std::make_unique<Client>(*mls_test::server);
  auto carol = std::make_unique<Client>(*mls_test::server);
  alice->registerAccount(QStringLiteral("alice"));
  bob->registerAccount(QStringLiteral("bob"));
  carol->registerAccount(QStringLiteral("carol"));
  const QString conversation = run(
      alice->mls().createDiscussion(alice->contact(*bob), QStringLiteral("group"), QStringLiteral("Trio")));
  ASSERT_EQ(bob->receive(), 1);
  run(alice->mls().addParticipant(conversation, alice->contact(*carol)));
  ASSERT_EQ(bob->receive(), 1);
  ASSERT_EQ(carol->receive(), 1);
  // The children open Alice's engine database: this process lets it go.
  alice->restart();

  const unsigned seed = crashSeed();
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMs(0, 180);  // a send takes about 130 ms here
  auto child = [&](const char* mode) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(QCoreApplication::applicationFilePath());
    process->setArguments({QString::fromLatin1(kCommitChildFlag), alice->directory.path(),
                           alice->storage.service(), mls_test::urlOf(*mls_test::server).toString(),
                           QString::fromStdString(mls_test::server->cert_path()), *alice->api->token,
                           alice->accountId, alice->deviceId, conversation, QString::fromLatin1(mode)});
    process->start();
    return process;
  };
  auto settle = [&] {
    auto process = child("settle");
    EXPECT_TRUE(process->waitForFinished(120000) || process->state() == QProcess::NotRunning);
    EXPECT_TRUE(test_support::endedCleanly(*process)) << "exit code " << process->exitCode();
    while (bob->receive() + carol->receive() > 0) {
    }
  };
  auto epochOfAlice = [&] {
    const uint64_t epoch = mls_test::epochOf(*alice, conversation);
    alice->restart();
    return epoch;
  };
  const QString notice = QString::fromUtf8(MlsService::kRejoinedNotice);

  constexpr int kRounds = 12;
  int rejoins = 0, unkilled = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    mls_test::propose(*carol, conversation, Proposal::selfUpdate, {alice.get(), bob.get()});
    ASSERT_EQ(bob->receive(), 1);
    auto process = child("send");
    ASSERT_TRUE(process->waitForStarted(30000));
    ASSERT_TRUE(test_support::spinUntil([&] { return process->canReadLine(); }));
    test_support::spinUntil([] { return false; }, delayMs(random));
    if (process->state() != QProcess::NotRunning) {
      ::kill(pid_t(process->processId()), SIGKILL);
      ASSERT_TRUE(process->waitForFinished(30000));
      test_support::forwardErrors(*process);
    } else {
      // Done before the kill: it ended as it should.
      ++unkilled;
      EXPECT_TRUE(test_support::endedCleanly(*process)) << "exit code " << process->exitCode();
    }

    mls_test::hook("/test/advance-clock", {{"seconds", 36}});
    const QString fromBob = QStringLiteral("Bob, tour %1").arg(round);
    bob->send(conversation, fromBob);
    settle();
    const qsizetype notices = alice->texts(conversation).count(notice);
    const bool rejoined = notices > rejoins;
    rejoins = int(notices);
    EXPECT_EQ(alice->texts(conversation).contains(fromBob), !rejoined) << "rejoined: " << rejoined;
    EXPECT_EQ(lastText(*carol, conversation), fromBob);
    const uint64_t epoch = mls_test::epochOf(*bob, conversation);
    EXPECT_EQ(mls_test::epochOf(*carol, conversation), epoch);
    EXPECT_EQ(epochOfAlice(), epoch);
  }
  for (Client* from : {alice.get(), bob.get(), carol.get()}) {
    const QString text = QStringLiteral("Enfin ") + from->username;
    from->send(conversation, text);
    for (Client* to : {alice.get(), bob.get(), carol.get()}) {
      if (to == from) continue;
      to->receive();
      EXPECT_EQ(lastText(*to, conversation), text) << to->username.toStdString();
    }
  }
  std::printf("seed %u: %d rounds, %d done before the kill, %d rejoins\n", seed, kRounds, unkilled, rejoins);
}

// Bob's device is killed right after its engine took a message of the
// queue, its ratchet step saved, before the pass stored what it carried or
// acknowledged it: a text among others, or a commit adding Carol followed by
// a text. The app starts again and takes its queue in: every text is in
// Bob's archive once, Bob is in the group's epoch without a rejoin, and
// nothing is left on the server.
TEST_F(MlsReceiveCrash, AKillRightAfterTheEngineTookAMessageLosesNothing) {
  struct Case {
    const char* name;
    bool commitFirst;  // Alice adds Carol before her texts
    int texts;
    int killAt;  // the message of Bob's pass after which he is killed
  };
  const Case cases[] = {
      {"the first of three texts", false, 3, 1},
      {"the last of three texts", false, 3, 3},
      {"a commit adding a member", true, 1, 1},
  };
  const QString notice = QString::fromUtf8(MlsService::kRejoinedNotice);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto alice = std::make_unique<Client>(*mls_test::server);
    auto bob = std::make_unique<Client>(*mls_test::server);
    auto carol = std::make_unique<Client>(*mls_test::server);
    alice->registerAccount(QStringLiteral("alice"));
    bob->registerAccount(QStringLiteral("bob"));
    carol->registerAccount(QStringLiteral("carol"));
    const QString conversation = run(
        alice->mls().createDiscussion(alice->contact(*bob), QStringLiteral("group"), QStringLiteral("Trio")));
    ASSERT_EQ(bob->receive(), 1);
    if (c.commitFirst) {
      run(alice->mls().addParticipant(conversation, alice->contact(*carol)));
      ASSERT_EQ(carol->receive(), 1);
    }
    QStringList ids;
    for (int i = 0; i < c.texts; ++i) ids << alice->send(conversation, QStringLiteral("Texte %1").arg(i)).id;
    // The child opens Bob's engine database: this process lets it go.
    bob->restart();

    QProcess process;
    process.setProgram(QCoreApplication::applicationFilePath());
    process.setArguments({QString::fromLatin1(kKilledAfterFlag), bob->directory.path(),
                          bob->storage.service(), mls_test::urlOf(*mls_test::server).toString(),
                          QString::fromStdString(mls_test::server->cert_path()), *bob->api->token,
                          bob->accountId, bob->deviceId, QString::number(c.killAt)});
    process.start();
    ASSERT_TRUE(process.waitForFinished(120000));
    test_support::forwardErrors(process);
    ASSERT_EQ(process.exitStatus(), QProcess::CrashExit) << "the child was not killed where it should be";

    // The app starts again on Bob's device.
    bob->restart();
    while (bob->receive() > 0) {
    }
    const QList<LocalMessage> stored = bob->messages(conversation);
    for (const QString& id : ids)
      EXPECT_EQ(
          std::count_if(stored.begin(), stored.end(), [&](const LocalMessage& m) { return m.id == id; }), 1)
          << "text " << ids.indexOf(id);
    EXPECT_FALSE(bob->texts(conversation).contains(notice));
    EXPECT_TRUE(bob->queue().empty());
    EXPECT_EQ(mls_test::epochOf(*bob, conversation), mls_test::epochOf(*alice, conversation));
    // And the group goes on: Bob reads what Alice sends next.
    alice->send(conversation, QStringLiteral("Et ensuite"));
    bob->receive();
    EXPECT_EQ(lastText(*bob, conversation), QStringLiteral("Et ensuite"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && qstrcmp(argv[1], kChildFlag) == 0) {
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(2);
    if (arguments.size() != 8) return 2;
    return childMain(arguments);
  }
  if (argc > 1 && qstrcmp(argv[1], kKilledAfterFlag) == 0) {
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(2);
    if (arguments.size() != 8) return 2;
    return killedAfterMain(arguments);
  }
  if (argc > 1 && qstrcmp(argv[1], kCommitChildFlag) == 0) {
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(2);
    if (arguments.size() != 9) return 2;
    return commitChildMain(arguments);
  }
  test_support::TestHome home;
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("merrowlantern-test"));
  if (!home.capture()) return 3;
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  test_support::deliverQueuedEvents();
  return code;
}
