// Helpers shared by the service tests: running a task to completion on the
// event loop, the real secure store under a test service name, and the
// test process's directories.
#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QEvent>
#include <QEventLoop>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <optional>

#include "await_task.h"
#include "core/storage/secure_storage.h"

namespace test_support {

// Runs the task on a nested event loop until it ends; rethrows its failure.
template <typename T>
T run(QCoro::Task<T> task) {
  return awaitTask(std::move(task));
}

// How long a wait for an event may last before the test fails: a guard
// against a fault that never lets it come, far beyond what any step takes
// on a busy machine; never a measure of speed.
inline constexpr int kEventGuardMs = 5 * 60 * 1000;

// Runs the event loop until `pred` holds, false once `limitMs` has passed.
// Between events the thread sleeps (a busy loop would take a core from the
// server and the engine it waits for); a short timer wakes it to look again
// at what no event of this thread announces (a file, another process), and
// one more at the limit, so that a wait for no event lasts `limitMs`.
template <typename Pred>
bool spinUntil(Pred pred, int limitMs = kEventGuardMs) {
  QEventLoop loop;
  QTimer look;
  look.start(20);
  QTimer limit;
  limit.setSingleShot(true);
  limit.setTimerType(Qt::PreciseTimer);
  limit.start(limitMs);
  while (!pred()) {
    if (!limit.isActive()) return false;
    loop.processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Delivers what the event queue still holds when the tests are over: the
// continuations of flows released at the end of the last test (a dialog
// closed, a signal completed), the deferred deletions, and what they queue
// in turn, so that those flows finish and free what they hold.
inline void deliverQueuedEvents() {
  for (int round = 0; round < 8; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The user's directories of a test process, in a fresh temporary folder
// removed at the end: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and TMPDIR point
// into it from construction on. Once the application exists and has its name,
// capture() records the support and documents directories it resolves to
// (supportDirectory, documentsDirectory), false when they are not inside
// the folder. The folder is removed only once nothing in it is open (an
// engine database among them): a file still open then ends the program with
// a failure that names it, and the folder stays.
class TestHome {
 public:
  TestHome();
  ~TestHome();
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;
  bool capture();

 private:
  QTemporaryDir dir_;
};

// The Secret Service of the test session, under a service name of the tests.
struct TestKeychain {
  SecureStorage storage{QStringLiteral("merrowlantern-services-test")};

  std::optional<QString> get(const QString& key) const { return run(storage.read(key)); }
  bool has(const QString& key) const { return get(key).has_value(); }
  void set(const QString& key, const QString& value) const { run(storage.write(key, value)); }
  void erase(const QString& key) const { run(storage.remove(key)); }
};

// An id no earlier run of the tests used (the keyring may outlive a run).
QString uniqueId(const QString& prefix);

// The application-support and documents directories of the test process (in
// a fresh temporary directory set up by the test main).
QString supportDirectory();
QString documentsDirectory();

}  // namespace test_support
