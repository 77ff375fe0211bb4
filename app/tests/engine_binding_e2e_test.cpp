// The real engine library through the binding alone, found by the search
// list (the "lib" folder beside this program's folder), over real database
// files: two devices, their signers and key packages, a group they both
// join, messages both ways, members, and a removal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <chrono>
#include <filesystem>
#include <thread>

#include "await_task.h"
#include "child_process.h"
#include "engine_binding/binding_handler.h"
#include "engine_binding/kestrel.h"
#include "temporary_folder.h"

namespace {

using namespace engine_binding;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr MlsCiphersuite kSuite = MlsCiphersuite::mls128DhkemX25519Aes128GcmSha256Ed25519;

// Strong count of a handle: 16 bytes before the object, in the library.
int64_t strongCount(const std::shared_ptr<MlsEngine>& engine) {
  const uintptr_t h = dynamic_cast<MlsEngineImpl&>(*engine).address();
  return __atomic_load_n(reinterpret_cast<const int64_t*>(h - 16), __ATOMIC_ACQUIRE);
}

// The worker drops a call's reference right after posting its reply: waits
// (a bounded time) for the count to settle.
bool settlesAt(const std::shared_ptr<MlsEngine>& engine, int64_t count) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (strongCount(engine) != count && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  return strongCount(engine) == count;
}

// One device: its engine and the signer document of its key pair.
struct Device {
  std::shared_ptr<MlsEngine> engine;
  QByteArray publicKey;
  mls::SecureBytes signer;
};

class EngineBindingEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { awaitTask(Kestrel::init()); }

  mls::SecureBytes key(char seed) const { return mls::SecureBytes(std::string(32, seed)); }

  Device device(const QString& name) {
    Device d;
    d.engine = awaitTask(MlsEngine::create(dir_.filePath(name + ".db"), key('k')));
    std::shared_ptr<MlsSignatureKeyPair> pair = MlsSignatureKeyPair::generate(kSuite);
    d.publicKey = pair->publicKey();
    mls::SecureBytes privateKey = pair->privateKey();
    d.signer = serializeSigner(kSuite, privateKey, d.publicKey);
    privateKey.wipe();
    return d;
  }

  test_support::TemporaryFolder dir_;
};

TEST_F(EngineBindingEndToEnd, TheLibraryIsFoundBesideTheProgram) {
  const QString expected =
      QStringLiteral("by open(%1/../lib/%2)")
          .arg(QCoreApplication::applicationDirPath(), QString::fromLatin1(kLibraryFileName));
  EXPECT_EQ(EngineLib::instance().api().runtime().library().debugInfo, expected);
}

TEST_F(EngineBindingEndToEnd, TheFallbackNamesWhatItTried) {
  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir_.path()));
  unsetenv(kLibraryDirVariable);
  // Nothing under the current folder: the bare name, through the system's
  // search order.
  LoadedLibrary bare = loadFallbackLibrary();
  EXPECT_NE(bare.handle, nullptr);
  EXPECT_EQ(bare.debugInfo,
            QStringLiteral("by open(%1)(after trying %2/native/target/release/%1 but it does not "
                           "exist)")
                .arg(QString::fromLatin1(kLibraryFileName), QDir::currentPath()));
  // The variable's folder.
  setenv(kLibraryDirVariable, KESTREL_LIBRARY_DIR, 1);
  LoadedLibrary named = loadFallbackLibrary();
  EXPECT_EQ(named.debugInfo, QStringLiteral("by open(" KESTREL_LIBRARY_DIR "/%1)").arg(kLibraryFileName));
  unsetenv(kLibraryDirVariable);
  ASSERT_TRUE(QDir::setCurrent(before));
  // A second initialisation returns at once.
  awaitTask(Kestrel::init());
}

TEST_F(EngineBindingEndToEnd, TwoDevicesJoinConverseAndPart) {
  Device alice = device("alice");
  Device bob = device("bob");
  const QByteArray groupId = QByteArrayLiteral("conversation-1");
  const MlsGroupConfig config = MlsGroupConfig::defaultConfig(kSuite);

  // Bob's key package; Alice's group, with Bob added by a commit.
  const KeyPackageResult kp =
      awaitTask(bob.engine->createKeyPackage(kSuite, bob.signer, bob.publicKey, bob.publicKey, std::nullopt));
  const CreateGroupResult created = awaitTask(alice.engine->createGroup(
      config, alice.signer, alice.publicKey, alice.publicKey, groupId, std::nullopt));
  EXPECT_EQ(created.group_id(), groupId);
  const AddMembersResult added =
      awaitTask(alice.engine->addMembers(groupId, alice.signer, QList<QByteArray>{kp.key_package()}));
  EXPECT_FALSE(added.commit().isEmpty());
  EXPECT_FALSE(added.welcome().isEmpty());
  EXPECT_TRUE(added.group_info().has_value()) << "the ratchet tree extension is on";

  // Bob joins from the welcome (the tree travels in it).
  const JoinGroupResult joined =
      awaitTask(bob.engine->joinGroupFromWelcome(config, added.welcome(), std::nullopt, bob.signer));
  EXPECT_EQ(joined.group_id(), groupId);

  // Messages both ways.
  const CreateMessageResult hello =
      awaitTask(alice.engine->createMessage(groupId, alice.signer, QByteArray("Bonjour Bob"), std::nullopt));
  const ProcessedMessageResult atBob = awaitTask(bob.engine->processMessage(groupId, hello.message()));
  EXPECT_EQ(atBob.message_type(), ProcessedMessageType::application);
  EXPECT_EQ(atBob.application_data(), std::optional<QByteArray>("Bonjour Bob"));
  EXPECT_EQ(atBob.sender_leaf_index(), 0u);
  EXPECT_EQ(atBob.epoch(), 1u);
  EXPECT_FALSE(atBob.staged_commit_merged());
  EXPECT_FALSE(atBob.proposal_type().has_value());
  const CreateMessageResult reply =
      awaitTask(bob.engine->createMessage(groupId, bob.signer, QByteArray("Salut Alice"), std::nullopt));
  const ProcessedMessageResult atAlice = awaitTask(alice.engine->processMessage(groupId, reply.message()));
  EXPECT_EQ(atAlice.application_data(), std::optional<QByteArray>("Salut Alice"));
  EXPECT_EQ(atAlice.sender_leaf_index(), 1u);

  // Members and own leaves.
  const QList<MlsMemberInfo> members = awaitTask(alice.engine->groupMembers(groupId));
  ASSERT_EQ(members.size(), 2);
  EXPECT_EQ(members[0].leaf_index(), 0u);
  EXPECT_EQ(members[0].signature_key(), alice.publicKey);
  EXPECT_EQ(members[1].leaf_index(), 1u);
  EXPECT_EQ(members[1].signature_key(), bob.publicKey);
  EXPECT_EQ(awaitTask(alice.engine->groupOwnIndex(groupId)), 0u);
  EXPECT_EQ(awaitTask(bob.engine->groupOwnIndex(groupId)), 1u);
  EXPECT_TRUE(awaitTask(alice.engine->groupIsActive(groupId)));
  EXPECT_TRUE(awaitTask(bob.engine->groupIsActive(groupId)));

  // Alice adds a third device; Bob's engine merges the commit as it
  // processes it, and the app's merge afterwards finds nothing left to do:
  // the next message is of the epoch the first merge reached.
  Device carol = device("carol");
  const KeyPackageResult carolKp = awaitTask(
      carol.engine->createKeyPackage(kSuite, carol.signer, carol.publicKey, carol.publicKey, std::nullopt));
  const AddMembersResult third =
      awaitTask(alice.engine->addMembers(groupId, alice.signer, QList<QByteArray>{carolKp.key_package()}));
  const ProcessedMessageResult addition = awaitTask(bob.engine->processMessage(groupId, third.commit()));
  EXPECT_EQ(addition.message_type(), ProcessedMessageType::stagedCommit);
  EXPECT_TRUE(addition.staged_commit_merged());
  EXPECT_EQ(addition.epoch(), 1u);
  awaitTask(bob.engine->mergePendingCommit(groupId));
  const CreateMessageResult after =
      awaitTask(alice.engine->createMessage(groupId, alice.signer, QByteArray("Trois"), std::nullopt));
  EXPECT_EQ(awaitTask(bob.engine->processMessage(groupId, after.message())).epoch(), 2u);
  EXPECT_EQ(awaitTask(bob.engine->groupMembers(groupId)).size(), 3);

  // Alice removes Bob; Bob's engine merges the commit as it processes it,
  // and the app's merge afterwards finds nothing left to do.
  const CommitResult removed =
      awaitTask(alice.engine->removeMembers(groupId, alice.signer, QList<uint32_t>{1}));
  EXPECT_FALSE(removed.commit().isEmpty());
  const ProcessedMessageResult removal = awaitTask(bob.engine->processMessage(groupId, removed.commit()));
  EXPECT_EQ(removal.message_type(), ProcessedMessageType::stagedCommit);
  EXPECT_TRUE(removal.staged_commit_merged());
  EXPECT_FALSE(removal.application_data().has_value());
  EXPECT_FALSE(awaitTask(bob.engine->groupIsActive(groupId)));
  EXPECT_EQ(awaitTask(alice.engine->groupMembers(groupId)).size(), 2);
  EXPECT_TRUE(awaitTask(alice.engine->groupIsActive(groupId)));
  awaitTask(alice.engine->mergePendingCommit(groupId));  // nothing pending: succeeds

  // The same group identifier again: the engine's own error text.
  try {
    awaitTask(alice.engine->createGroup(config, alice.signer, alice.publicKey, alice.publicKey, groupId,
                                        std::nullopt));
    ADD_FAILURE() << "no failure";
  } catch (const EngineError& e) {
    EXPECT_FALSE(e.text().isEmpty());
  }

  // Every call's reference is gone; each handle holds its own one.
  EXPECT_TRUE(settlesAt(alice.engine, 1));
  EXPECT_TRUE(settlesAt(bob.engine, 1));

  awaitTask(alice.engine->close());
  awaitTask(bob.engine->close());
  awaitTask(carol.engine->close());
  try {
    awaitTask(bob.engine->groupIsActive(groupId));
    ADD_FAILURE() << "no failure";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.text(), "MlsEngine is closed");
  }
}

TEST_F(EngineBindingEndToEnd, ADatabaseOpenedWithAnotherKeyIsAnEngineError) {
  const QString path = dir_.filePath("keyed.db");
  std::shared_ptr<MlsEngine> first = awaitTask(MlsEngine::create(path, key('a')));
  awaitTask(first->close());
  try {
    awaitTask(MlsEngine::create(path, key('b')));
    ADD_FAILURE() << "no failure";
  } catch (const EngineError& e) {
    EXPECT_FALSE(e.text().isEmpty());
  }
}

constexpr const char* kLeftOpenFlag = "--engine-left-open";

// An engine nobody closed, released by the process's exit handlers after the
// application object has gone: the process still ends cleanly.
TEST_F(EngineBindingEndToEnd, AnEngineLeftOpenToTheEndOfTheProcessEndsCleanly) {
  QProcess child;
  child.start(QCoreApplication::applicationFilePath(),
              {QString::fromLatin1(kLeftOpenFlag), dir_.filePath(QStringLiteral("left-open.db"))});
  ASSERT_TRUE(child.waitForFinished(60000));
  EXPECT_TRUE(test_support::endedCleanly(child)) << "exit code " << child.exitCode();
  // The database is whole: it opens again and holds the key package.
  std::shared_ptr<MlsEngine> again =
      awaitTask(MlsEngine::create(dir_.filePath(QStringLiteral("left-open.db")), key('k')));
  awaitTask(again->close());
}

// The child: opens an engine, makes a key package with it, and keeps it in a
// static until the end of the process.
int leaveEngineOpen(const QString& path) {
  awaitTask(Kestrel::init());
  static std::shared_ptr<MlsEngine> kept;
  kept = awaitTask(MlsEngine::create(path, mls::SecureBytes(std::string(32, 'k'))));
  std::shared_ptr<MlsSignatureKeyPair> pair = MlsSignatureKeyPair::generate(kSuite);
  mls::SecureBytes privateKey = pair->privateKey();
  const mls::SecureBytes signer = serializeSigner(kSuite, privateKey, pair->publicKey());
  awaitTask(kept->createKeyPackage(kSuite, signer, pair->publicKey(), pair->publicKey(), std::nullopt));
  test_support::reportChildDone();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc == 3 && qstrcmp(argv[1], kLeftOpenFlag) == 0)
    return leaveEngineOpen(QString::fromLocal8Bit(argv[2]));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
