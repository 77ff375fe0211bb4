// The receive lifecycle and the per-client context, without an engine.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/base/app_errors.h"
#include "core/context/client_context.h"
#include "core/context/mls_receive_lifecycle.h"
#include "core/storage/local_message_store.h"
#include "services_test_support.h"

using test_support::run;

namespace {

// Takes `name` by value so the coroutine owns it; `log` is a reference and must outlive the task.
// A QCoro task starts when it is called, so the tests hand `closeAfter` a lambda that makes the
// task, not a task already running.
QCoro::Task<void> recordAction(QStringList& log, QString name) {
  log.append(name);
  co_return;
}

}  // namespace

TEST(MlsReceiveLifecycleTest, StatesFollowTheTable) {
  MlsReceiveLifecycle lifecycle;
  // idle: finish fails, a close runs at once.
  try {
    // With no pass begun, `finish` must throw; the `ADD_FAILURE` is reached only if it returns.
    lifecycle.finish();
    ADD_FAILURE() << "finish without a pass";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("No active MLS receive"));
  }
  QStringList log;
  auto first = [&]() { return recordAction(log, QStringLiteral("close")); };
  run(lifecycle.closeAfter(first));
  EXPECT_EQ(log, QStringList{QStringLiteral("close")});

  // receiving: a second pass is refused; a close waits for the pass.
  ASSERT_TRUE(lifecycle.tryBegin());
  EXPECT_FALSE(lifecycle.tryBegin());
  bool closed = false;
  // Named, not called as a temporary: a coroutine lambda's captures live in the lambda object,
  // which must still exist when the coroutine resumes after its wait.
  auto closing = [&]() -> QCoro::Task<void> {
    auto action = [&]() { return recordAction(log, QStringLiteral("after pass")); };
    co_await lifecycle.closeAfter(action);
    closed = true;
  };
  QCoro::Task<void> close = closing();
  // The condition never holds, so this just lets time pass, giving a close that fails to wait the
  // chance to show itself in `closed`.
  test_support::spinUntil([] { return false; }, 30);
  EXPECT_FALSE(closed);
  EXPECT_TRUE(lifecycle.isClosing());
  // closing: passes are refused; a second close waits and runs nothing.
  EXPECT_FALSE(lifecycle.tryBegin());
  bool secondDone = false;
  auto secondClose = [&]() -> QCoro::Task<void> {
    auto action = [&]() { return recordAction(log, QStringLiteral("second")); };
    co_await lifecycle.closeAfter(action);
    secondDone = true;
  };
  QCoro::Task<void> second = secondClose();
  // One `finish` releases both waiting closes, but only the first one's action runs: "second"
  // never reaches the log.
  lifecycle.finish();
  ASSERT_TRUE(test_support::spinUntil([&] { return closed && secondDone; }));
  EXPECT_EQ(log, (QStringList{QStringLiteral("close"), QStringLiteral("after pass")}));
  EXPECT_FALSE(lifecycle.isClosing());
  EXPECT_TRUE(lifecycle.tryBegin());
  lifecycle.finish();
}

TEST(MlsReceiveLifecycleTest, FailingCloseStillEndsTheClose) {
  MlsReceiveLifecycle lifecycle;
  auto failing = []() -> QCoro::Task<void> {
    throw StateError(QStringLiteral("boom"));
    // Never reached, but it makes the lambda a coroutine, so the exception is kept in the task and
    // rethrown to whoever awaits it, not thrown by the call itself.
    co_return;
  };
  EXPECT_THROW(run(lifecycle.closeAfter(failing)), StateError);
  EXPECT_FALSE(lifecycle.isClosing());
  EXPECT_TRUE(lifecycle.tryBegin());
  lifecycle.finish();
}

// Two clients of one account in one process keep separate archives.
TEST(ClientContextTest, ArchivesOfTwoContextsStayApart) {
  QTemporaryDir first, second;
  ASSERT_TRUE(first.isValid() && second.isValid());
  auto a = std::make_shared<ClientContext>(first.path());
  auto b = std::make_shared<ClientContext>(second.path());
  test_support::TestKeychain keychain;
  // Both stores share the keychain, and below the account and conversation too, so only the
  // context's directory can keep the archives apart.
  LocalMessageStore storeA(keychain.storage, a), storeB(keychain.storage, b);
  const QString account = test_support::uniqueId(QStringLiteral("account"));
  LocalMessage m;
  m.id = QStringLiteral("m1");
  m.text = QStringLiteral("bonjour");
  m.sentAt = 1;
  EXPECT_TRUE(run(storeA.append(account, QStringLiteral("c"), m)));
  EXPECT_EQ(run(storeA.load(account, QStringLiteral("c"))).size(), 1);
  EXPECT_TRUE(run(storeB.load(account, QStringLiteral("c"))).isEmpty());
  // Counts files one level down, in the subdirectories of `messages`; a missing directory gives an
  // empty list, not an error.
  auto archives = [](const QString& root) {
    QStringList files;
    for (const QString& dir :
         QDir(root + QStringLiteral("/messages")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
      files += QDir(root + QStringLiteral("/messages/") + dir).entryList(QDir::Files);
    return files;
  };
  EXPECT_EQ(archives(first.path()).size(), 1);
  EXPECT_TRUE(archives(second.path()).isEmpty());
  EXPECT_EQ(ClientContext::process()->supportDirectory(), test_support::supportDirectory());
}

// A close with a patience asks the running pass to stop and runs its action
// once the pass has ended, or once the patience has run out; the next pass
// is not asked to stop.
TEST(MlsReceiveLifecycleTest, CloseWithAPatienceStopsThePassOrStopsWaiting) {
  struct Case {
    const char* name;
    bool passEnds;  // the pass ends when it is asked to stop
  };
  for (const Case c : {Case{"the pass ends", true}, Case{"the pass does not end", false}}) {
    SCOPED_TRACE(c.name);
    MlsReceiveLifecycle lifecycle;
    ASSERT_TRUE(lifecycle.tryBegin());
    EXPECT_FALSE(lifecycle.stopRequested());
    bool receiving = true;
    QStringList log;
    // Plays a receive pass that checks every 5 ms. When `passEnds` is false it ignores the stop
    // request and leaves only through `receiving`, without calling `finish`.
    auto pass = [&]() -> QCoro::Task<void> {
      while (!(c.passEnds && lifecycle.stopRequested())) {
        if (!receiving) co_return;
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
      }
      log.append(QStringLiteral("pass ended"));
      lifecycle.finish();
    };
    QCoro::Task<void> running = pass();
    auto action = [&]() { return recordAction(log, QStringLiteral("close")); };
    // 20000 ms is far more than the pass needs, so its end is what releases the close; 200 ms runs
    // out while the stubborn pass still loops.
    run(lifecycle.closeAfter(action, std::chrono::milliseconds(c.passEnds ? 20000 : 200)));
    if (c.passEnds) {
      EXPECT_EQ(log, (QStringList{QStringLiteral("pass ended"), QStringLiteral("close")}));
      EXPECT_FALSE(lifecycle.isReceiving());
      // A new pass clears the stop request, and gives the `finish` at the end of the loop body a
      // pass to end.
      ASSERT_TRUE(lifecycle.tryBegin());
      EXPECT_FALSE(lifecycle.stopRequested());
    } else {
      EXPECT_EQ(log, QStringList{QStringLiteral("close")});
      EXPECT_TRUE(lifecycle.isReceiving());
      EXPECT_TRUE(lifecycle.stopRequested());
      // The coroutine refers to locals of this iteration, so it has to complete before they are
      // destroyed.
      receiving = false;
      run(std::move(running));
    }
    // Ends the pass begun anew in the first case, or the one the coroutine left open in the
    // second.
    lifecycle.finish();
  }
}
