// The binding before and during its initialisation, in a process of its own:
// nothing reaches the library before `Kestrel::init`, a failed search leaves
// no state, and the next attempt succeeds once the library is in place. The
// program lives where the folder beside its own has no library, so only the
// candidates under the current folder and the fallback can find it.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "await_task.h"
#include "engine_binding/binding_handler.h"
#include "engine_binding/kestrel.h"

namespace {

using namespace engine_binding;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr MlsCiphersuite kSuite = MlsCiphersuite::mls128DhkemX25519Aes128GcmSha256Ed25519;

void expectNotInitialized(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no failure";
  } catch (const StateError& e) {
    EXPECT_THAT(e.message().toStdString(), HasSubstr("not initialized"));
    EXPECT_THAT(e.message().toStdString(), HasSubstr("Kestrel::init()"));
  }
}

TEST(EngineBindingLoad, NothingBeforeInitThenAFailedAttemptThenOneInitialisation) {
  ASSERT_EQ(dlopen(KESTRELCORE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);

  // Every way in fails before the library is even looked for.
  const mls::SecureBytes key(std::string_view("0123456789abcdef0123456789abcdef"));
  expectNotInitialized([&] { awaitTask(MlsEngine::create(QStringLiteral("/tmp/never.db"), key)); });
  expectNotInitialized([] { MlsGroupConfig::defaultConfig(kSuite); });
  expectNotInitialized([] { MlsSignatureKeyPair::generate(kSuite); });
  expectNotInitialized([&] { serializeSigner(kSuite, key, QByteArray("pk")); });
  expectNotInitialized([] { MlsEngineImpl::kStaticData(); });
  expectNotInitialized([] { MlsSignatureKeyPairImpl::kStaticData(); });
  EXPECT_EQ(dlopen(KESTRELCORE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "nothing was loaded";

  // An empty folder, no variable: the bare name is not on the search path
  // of this program either, so the attempt fails with the system's text.
  QTemporaryDir dir;
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  unsetenv(kLibraryDirVariable);
  try {
    awaitTask(Kestrel::init());
    ADD_FAILURE() << "no failure";
  } catch (const ArgumentError& e) {
    EXPECT_THAT(e.message().toStdString(), HasSubstr(kLibraryFileName));
  }
  EXPECT_FALSE(Kestrel::isInitialized());
  EXPECT_FALSE(EngineLib::instance().isInitialized());
  expectNotInitialized([] { MlsGroupConfig::defaultConfig(kSuite); });

  // The library in place: two overlapping first calls share one attempt and
  // the binding is initialised once.
  const fs::path placed = fs::path(dir.path().toStdString()) / "build/native_assets/linux" / kLibraryFileName;
  fs::create_directories(placed.parent_path());
  fs::create_symlink(KESTRELCORE_PATH, placed);
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      try {
        awaitTask(Kestrel::init());
        ++succeeded;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), 2);
  EXPECT_TRUE(Kestrel::isInitialized());
  EXPECT_EQ(EngineLib::instance().api().runtime().library().debugInfo,
            QStringLiteral("by open(%1)").arg(QString::fromStdString(placed.string())));

  // Later calls return at once, even with the library gone from the folder.
  fs::remove(placed);
  awaitTask(Kestrel::init());
  EXPECT_EQ(MlsGroupConfig::defaultConfig(kSuite).sender_ratchet_maximum_forward_distance(), 1000u);
}

// A call that overlaps a failed attempt gets that failure and starts no
// attempt of its own, even when the failed caller tries again at once.
TEST(EngineBindingLoad, CallsOverlappingAFailedAttemptShareItsFailure) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    SingleInitialisation once;
    std::atomic<int> attempts{0};
    std::mutex mutex;
    std::condition_variable wake;
    bool fail = false;
    auto failing = [&] {
      ++attempts;
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return fail; });
      throw ArgumentError(QStringLiteral("libkestrelcore.so: introuvable"));
    };
    auto succeeding = [&] { ++attempts; };
    std::string first, second;
    std::thread a([&] {
      try {
        once.run(failing);
      } catch (const ArgumentError&) {
        first = "failed";
      }
      once.run(succeeding);
      first += ", then done";
    });
    auto spin = [](const std::function<bool()>& until) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!until() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return until();
    };
    ASSERT_TRUE(spin([&] { return attempts == 1; }));
    std::thread b([&] {
      try {
        once.run(succeeding);
        second = "done";
      } catch (const ArgumentError&) {
        second = "failed";
      }
    });
    ASSERT_TRUE(spin([&] { return once.waiting() == 1; }));
    {
      std::lock_guard lock(mutex);
      fail = true;
    }
    wake.notify_all();
    a.join();
    b.join();
    EXPECT_EQ(first, "failed, then done");
    EXPECT_EQ(second, "failed");
    EXPECT_EQ(attempts, 2);
    EXPECT_TRUE(once.isDone());
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
