// Twelve weeks through the binding, over the testing variant of the engine
// library, whose clock the tests move forward: a key package made before is
// refused by an add while a new one is taken, and the leaves that expired in
// the tree stop no member (adds, joins with their switch, messages, a
// resync by external commit taken under the resync policy).
#include "engine_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>

#include "await_task.h"
#include "engine_binding/binding_handler.h"
#include "engine_binding/kestrel.h"
#include "temporary_folder.h"

namespace {

using namespace engine_binding;
using ::testing::StartsWith;

constexpr MlsCiphersuite kSuite = MlsCiphersuite::mls128DhkemX25519Aes128GcmSha256Ed25519;
constexpr int64_t kNinetyDays = 90 * 24 * 3600;
const QByteArray kGroup = QByteArrayLiteral("conversation-12-semaines");

struct Device {
  QString path;
  std::shared_ptr<MlsEngine> engine;
  QByteArray publicKey;
  mls::SecureBytes signer;

  QByteArray keyPackage() const {
    return awaitTask(engine->createKeyPackage(kSuite, signer, publicKey, publicKey, std::nullopt))
        .key_package();
  }
  QByteArray send(const QByteArray& text) const {
    return awaitTask(engine->createMessage(kGroup, signer, text, std::nullopt)).message();
  }
  QByteArray read(const QByteArray& message) const {
    return awaitTask(engine->processMessage(kGroup, message)).application_data().value_or(QByteArray());
  }
  QByteArray file() const {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
};

// A bare GroupInfo as an MLSMessage (version mls10, wire format
// mls_group_info), the form the external joins take.
QByteArray framed(const QByteArray& groupInfo) { return QByteArray("\x00\x01\x00\x04", 4) + groupInfo; }

std::string textOf(const EngineError& e) { return e.text().toStdString(); }

// The engine's text of a synchronous call that must fail.
template <typename F>
std::string syncFailure(F&& call) {
  try {
    call();
  } catch (const EngineError& e) {
    return textOf(e);
  }
  ADD_FAILURE() << "no failure";
  return {};
}

class EngineClock : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mls_test::useTestingEngineLibrary();
    awaitTask(Kestrel::init());
  }

  Device device(const QString& name, std::optional<mls::SecureBytes> signer = std::nullopt,
                QByteArray publicKey = {}) {
    Device d;
    d.path = dir_.filePath(name + ".db");
    d.engine = awaitTask(MlsEngine::create(d.path, mls::SecureBytes(std::string(32, 'k'))));
    if (signer) {
      d.signer = *signer;
      d.publicKey = publicKey;
    } else {
      std::shared_ptr<MlsSignatureKeyPair> pair = MlsSignatureKeyPair::generate(kSuite);
      d.publicKey = pair->publicKey();
      d.signer = serializeSigner(kSuite, pair->privateKey(), d.publicKey);
    }
    return d;
  }

  // Alba's group with Bruno, made now; the add's group information.
  QByteArray startGroup(Device& alba, Device& bruno) {
    awaitTask(
        alba.engine->createGroup(config_, alba.signer, alba.publicKey, alba.publicKey, kGroup, std::nullopt));
    const AddMembersResult added =
        awaitTask(alba.engine->addMembers(kGroup, alba.signer, QList<QByteArray>{bruno.keyPackage()}));
    awaitTask(bruno.engine->joinGroupFromWelcome(config_, added.welcome(), std::nullopt, bruno.signer));
    return added.group_info().value_or(QByteArray());
  }

  const MlsGroupConfig config_ = MlsGroupConfig::defaultConfig(kSuite);
  test_support::TemporaryFolder dir_;
};

TEST_F(EngineClock, NinetyDaysOnAnOldKeyPackageIsRefusedAndANewOneTaken) {
  EXPECT_EQ(EngineLib::instance().api().runtime().library().debugInfo,
            QStringLiteral("by open(" KESTREL_TESTING_LIBRARY_DIR "/libkestrelcore.so)"));
  Device alba = device("alba"), bruno = device("bruno"), chloe = device("chloe"), dora = device("dora");
  startGroup(alba, bruno);
  const QByteArray old = chloe.keyPackage();
  const KeyPackageLifetime lifetime = keyPackageLifetime(old);
  EXPECT_EQ(lifetime.not_after() - lifetime.not_before(), uint64_t{84 * 24 * 3600 + 3600});
  // Alba adds Dora while Bruno's device is off; it reads the commit ninety
  // days later.
  const AddMembersResult dayOne =
      awaitTask(alba.engine->addMembers(kGroup, alba.signer, QList<QByteArray>{dora.keyPackage()}));

  mls_test::advanceEngineClock(kNinetyDays);
  EXPECT_TRUE(awaitTask(bruno.engine->processMessage(kGroup, dayOne.commit())).staged_commit_merged());
  EXPECT_THAT(syncFailure([&] { keyPackageLifetime(old); }),
              StartsWith("Failed to validate key package: Lifetime is in the past: not_after="));
  const EngineError refused =
      expectThrows<EngineError>(alba.engine->addMembers(kGroup, alba.signer, QList<QByteArray>{old}));
  EXPECT_THAT(textOf(refused), StartsWith("Failed to validate key package: Lifetime is in the past"));
  EXPECT_EQ(awaitTask(alba.engine->groupEpoch(kGroup)), 2u);

  // A new key package is taken, though Bruno's leaf expired long ago.
  const AddMembersResult added =
      awaitTask(alba.engine->addMembers(kGroup, alba.signer, QList<QByteArray>{chloe.keyPackage()}));
  EXPECT_TRUE(awaitTask(bruno.engine->processMessage(kGroup, added.commit())).staged_commit_merged());

  // Chloé looks into her welcome (nothing written, the key package kept);
  // the plain join refuses the tree's old leaves, the join with the switch
  // takes them.
  const QByteArray before = chloe.file();
  const MlsWelcomeInfo info = awaitTask(chloe.engine->inspectWelcome(config_, added.welcome()));
  EXPECT_EQ(info, MlsWelcomeInfo(kGroup, kSuite, 0, 3));
  EXPECT_EQ(chloe.file(), before);
  EXPECT_THAT(textOf(expectThrows<EngineError>(
                  chloe.engine->joinGroupFromWelcome(config_, added.welcome(), std::nullopt, chloe.signer))),
              StartsWith("Failed to process welcome: "));
  const JoinGroupResult joined = awaitTask(chloe.engine->joinGroupFromWelcomeWithOptions(
      config_, added.welcome(), std::nullopt, chloe.signer, true));
  EXPECT_EQ(joined.group_id(), kGroup);

  const QByteArray late = bruno.send("douze semaines");
  EXPECT_EQ(alba.read(late), "douze semaines");
  EXPECT_EQ(chloe.read(late), "douze semaines");
  EXPECT_EQ(bruno.read(chloe.send("bonjour")), "bonjour");
}

TEST_F(EngineClock, AResyncIsTakenUnderThePolicyAndAStrangersJoinIsNot) {
  Device alba = device("alba"), bruno = device("bruno");
  const QByteArray info = framed(startGroup(alba, bruno));
  mls_test::advanceEngineClock(kNinetyDays);

  const GroupInfoSummary summary = groupInfoSummary(info);
  EXPECT_EQ(summary, GroupInfoSummary(kGroup, 1, alba.publicKey, {alba.publicKey, bruno.publicKey}));
  EXPECT_THAT(syncFailure([&] { groupInfoSummary(info + '\0'); }), StartsWith("Invalid group info: "));

  // Bruno's device without its state of the group, with its own key: its
  // leaf, from a key package of ninety days ago, holds only with the switch.
  Device again = device("bruno-again", bruno.signer, bruno.publicKey);
  auto rejoin = [&](bool ignoreLeafLifetimes) {
    return again.engine->joinGroupExternalCommitV2(config_, info, std::nullopt, again.signer, again.publicKey,
                                                   again.publicKey, QByteArray("retour"), ignoreLeafLifetimes,
                                                   std::nullopt);
  };
  EXPECT_THAT(textOf(expectThrows<EngineError>(rejoin(false))),
              StartsWith("Failed to build external commit group: "));
  const ExternalCommitResult resync = awaitTask(rejoin(true));
  ASSERT_TRUE(resync.group_info().has_value());
  EXPECT_EQ(groupInfoSummary(*resync.group_info()),
            GroupInfoSummary(kGroup, 2, bruno.publicKey, {alba.publicKey, bruno.publicKey}))
      << "the new epoch's group information is an MLSMessage, signed by the joiner";
  const ProcessedMessageResult taken =
      awaitTask(alba.engine->processMessageWithOptions(kGroup, resync.commit(), true, false));
  EXPECT_TRUE(taken.staged_commit_merged());
  awaitTask(again.engine->mergePendingCommit(kGroup));
  EXPECT_EQ(again.read(alba.send("re-bonjour")), "re-bonjour");

  // A device that was never a member removes no one: refused, Alba's group
  // unchanged.
  Device dora = device("dora");
  const ExternalCommitResult stranger = awaitTask(dora.engine->joinGroupExternalCommitV2(
      config_, *resync.group_info(), std::nullopt, dora.signer, dora.publicKey, dora.publicKey, std::nullopt,
      true, std::nullopt));
  EXPECT_EQ(textOf(expectThrows<EngineError>(
                alba.engine->processMessageWithOptions(kGroup, stranger.commit(), true, false))),
            "Failed to process message: An external commit is taken only as a resync: it must remove the "
            "joiner's earlier leaf");
  EXPECT_EQ(awaitTask(alba.engine->groupEpoch(kGroup)), 2u);
  EXPECT_EQ(again.read(alba.send("entre nous")), "entre nous");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
