// A receive pass killed at random moments loses nothing it took from the
// server. A child process runs a headless client's receive passes over 200
// queued messages and is killed with SIGKILL after a random delay, twenty
// times, each new child taking up where the last one died; a last child runs
// to the end. Then every message sent is in the archive exactly once, and no
// envelope was deleted from the server whose message is not in the archive.
//
// The one message whose decryption the engine has just saved when the kill
// comes cannot be read again and is not stored: at most one such message per
// kill, and its envelope is still on the server.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QProcess>
#include <QSet>
#include <cstdio>
#include <random>

#include "core/net/application_payload.h"
#include "core/net/envelope_body.h"
#include "relay_fixtures.h"

using mls_test::Client;
using test_support::run;

namespace {

constexpr int kMessages = 200;
constexpr int kKills = 20;
constexpr const char* kChildFlag = "--receive-child";

// The child: one client given by its directory, secure-store service,
// server and session, running passes until it is killed, or with "last"
// until a pass finds nothing more to take. It prints a line before its
// first pass.
int childMain(const QStringList& a) {
  const QString directory = a[0], service = a[1], certificate = a[3], token = a[4], accountId = a[5],
                deviceId = a[6];
  const bool last = a[7] == QStringLiteral("last");
  ApiClientOptions options;
  options.extraCaCertificates = QSslCertificate::fromPath(certificate);
  ApiClient api(QUrl(a[2]), options);
  api.token = token;
  auto context = std::make_shared<ClientContext>(directory);
  const SecureStorage storage(service);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    MlsService pass(api, PlatformSecureSessionStore(storage), context);
    const int taken = run(pass.receivePending(accountId, deviceId, LocalMessageStore(storage, context)));
    if (taken > 0) continue;
    if (last) break;
    test_support::spinUntil([] { return false; }, 50);
  }
  run(MlsService(api, PlatformSecureSessionStore(storage), context).close());
  return 0;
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
  QStringList ids, envelopeIds;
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
      const Json sent = run(alice->api->sendEnvelope(EnvelopeBody::encode(QStringLiteral("mls"), sealed),
                                                     conversation, bob->deviceId, std::nullopt));
      envelopeIds << jsonText(sent["id"]);
    }
    identity.wipe();
  }

  std::random_device device;
  const unsigned seed = qEnvironmentVariableIsSet("CRASH_TEST_SEED")
                            ? unsigned(qEnvironmentVariableIntValue("CRASH_TEST_SEED"))
                            : device();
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
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start();
    return process;
  };

  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto process = child("killed");
    ASSERT_TRUE(process->waitForStarted(30000));
    ASSERT_TRUE(test_support::spinUntil([&] { return process->canReadLine(); }, 60000));
    test_support::spinUntil([] { return false; }, delayMs(random));
    // It runs passes until it is killed: anything else is a crash of its own.
    ASSERT_EQ(process->state(), QProcess::Running);
    ::kill(pid_t(process->processId()), SIGKILL);
    ASSERT_TRUE(process->waitForFinished(30000));
  }
  auto last = child("last");
  ASSERT_TRUE(last->waitForFinished(180000));
  ASSERT_EQ(last->exitStatus(), QProcess::NormalExit);
  ASSERT_EQ(last->exitCode(), 0);

  QStringList stored;
  for (const LocalMessage& m : bob->messages(conversation)) stored << m.id;
  QSet<QString> left;
  for (const Json& envelope : bob->queue()) left.insert(jsonText(envelope["id"]));
  int lost = 0;
  for (int i = 0; i < kMessages; ++i) {
    const qsizetype copies = stored.count(ids[i]);
    EXPECT_LE(copies, 1) << "message " << i;
    if (copies == 1) continue;
    ++lost;
    EXPECT_TRUE(left.contains(envelopeIds[i])) << "message " << i << " is lost and its envelope deleted";
  }
  EXPECT_EQ(stored.size(), kMessages - lost) << "only the messages sent are stored";
  EXPECT_LE(lost, kKills) << "at most the message in hand at each kill";
  std::printf("seed %u: %d messages lost, %lld envelopes left\n", seed, lost,
              static_cast<long long>(left.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && qstrcmp(argv[1], kChildFlag) == 0) {
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(2);
    if (arguments.size() != 8) return 2;
    return childMain(arguments);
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
