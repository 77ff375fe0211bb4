// The real engine library through the binding alone, found by the search
// list (the "lib" folder beside this program's folder), over real database
// files: two devices, their signers and key packages, a group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <thread>

#include "await_task.h"
#include "engine_binding/binding_handler.h"
#include "engine_binding/kestrel.h"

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

  QTemporaryDir dir_;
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

TEST_F(EngineBindingEndToEnd, TwoDevicesKeyPackagesAndAGroup) {
  Device alice = device("alice");
  Device bob = device("bob");
  const QByteArray groupId = QByteArrayLiteral("conversation-1");
  const MlsGroupConfig config = MlsGroupConfig::defaultConfig(kSuite);

  const KeyPackageResult kp =
      awaitTask(bob.engine->createKeyPackage(kSuite, bob.signer, bob.publicKey, bob.publicKey, std::nullopt));
  EXPECT_GT(kp.key_package().size(), 100);
  const CreateGroupResult created = awaitTask(alice.engine->createGroup(
      config, alice.signer, alice.publicKey, alice.publicKey, groupId, std::nullopt));
  EXPECT_EQ(created.group_id(), groupId);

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
  try {
    awaitTask(bob.engine->createKeyPackage(kSuite, bob.signer, bob.publicKey, bob.publicKey, std::nullopt));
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

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
