/*
 * Exercises the one-message ports against a real Qt event loop: delivery, refusal, and the loss of
 * a context before or after a post. A successful post takes the external buffers, so the sender
 * frees the tree with false; after a refusal the sender still owns them and frees with true.
 * g_released shows which side let go of a buffer.
 */
#include "bridge_runtime/qt_port.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <optional>
#include <thread>

#include "bridge_runtime/host_tree.h"

namespace {

int g_released = 0;
void count_release(void*, void* peer) {
  ++g_released;
  delete[] static_cast<uint8_t*>(peer);
}

HostObject* message_with_buffer() {
  auto* buf = new uint8_t[2]{7, 8};
  HostObject* m = bridge::new_array(2);
  m->value.as_array.values[0] = bridge::new_int32(0);
  m->value.as_array.values[1] =
      bridge::new_external_typed_data(HOST_TYPED_UINT8, buf, 2, buf, &count_release);
  return m;
}

// Runs the event loop until `done` holds (or a generous safety limit passes).
template <typename Pred>
void run_until(Pred done) {
  QEventLoop loop;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  // If nothing arrives, the timer goes inactive after ten seconds and the loop ends, so the
  // caller's expectations fail instead of the test hanging.
  limit.start(10000);
  while (!done() && limit.isActive()) loop.processEvents(QEventLoop::WaitForMoreEvents, 50);
}

TEST(QtPort, DeliversExactlyOneMessageQueuedNeverInline) {
  QObject context;
  int calls = 0;
  std::optional<bridge::HostValue> got;
  const HostPort port = bridge::open_port(&context, [&](bridge::HostValue v) {
    ++calls;
    got = std::move(v);
  });

  g_released = 0;
  HostObject* first = message_with_buffer();
  ASSERT_TRUE(bridge::post_object(port, first));
  bridge::free_tree(first, false);
  EXPECT_EQ(calls, 0) << "a post from the loop's own thread must not be delivered inline";

  HostObject* second = message_with_buffer();
  // The first post removed the port's entry, so this one is refused although the first message is
  // still waiting in the queue.
  EXPECT_FALSE(bridge::post_object(port, second)) << "a port takes one message only";
  bridge::free_tree(second, true);
  EXPECT_EQ(g_released, 1);  // the refused message's buffer, released by its sender

  run_until([&] { return calls > 0; });
  // One more pass gives a wrongly queued second delivery the chance to run before the calls are
  // counted.
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[1].bytes(), (std::vector<uint8_t>{7, 8}));
  // The handler moved the value into got, which now holds the delivered buffer; resetting it takes
  // the count from 1 to 2.
  got.reset();
  EXPECT_EQ(g_released, 2);
}

TEST(QtPort, PostFromWorkerRunsOnContextThread) {
  QObject context;
  QThread* seen = nullptr;
  const HostPort port = bridge::open_port(&context, [&](bridge::HostValue v) {
    seen = QThread::currentThread();
    EXPECT_EQ(v.as_int64(), 42);
  });
  bool accepted = false;
  std::thread worker([&] {
    HostObject* m = bridge::new_int64(42);
    accepted = bridge::post_object(port, m);
    bridge::free_tree(m, false);
  });
  // The join makes accepted safe to read. The handler cannot have run yet, since this thread
  // processes no events before run_until.
  worker.join();
  EXPECT_TRUE(accepted);
  run_until([&] { return seen != nullptr; });
  EXPECT_EQ(seen, QThread::currentThread());
}

TEST(QtPort, ClosedUnknownAndOrphanedPortsRefuseOrDrop) {
  HostObject* m = bridge::new_null();
  // Ports are numbered upwards from 1, so this number was never handed out here. A refusal leaves
  // m with the caller, which lets the same message serve all three refused posts.
  EXPECT_FALSE(bridge::post_object(123456789, m));

  QObject context;
  const HostPort closed = bridge::open_port(&context, [](bridge::HostValue) { ADD_FAILURE(); });
  bridge::close_port(closed);
  EXPECT_FALSE(bridge::post_object(closed, m));

  auto* gone = new QObject;
  const HostPort orphan = bridge::open_port(gone, [](bridge::HostValue) { ADD_FAILURE(); });
  // Destroying the context emits destroyed, and the connection made in open_port then closes the
  // port.
  delete gone;
  EXPECT_FALSE(bridge::post_object(orphan, m));
  bridge::free_tree(m, true);

  // A message queued for a context that goes before delivery is dropped and
  // its buffer released.
  g_released = 0;
  auto* later = new QObject;
  const HostPort queued = bridge::open_port(later, [](bridge::HostValue) { ADD_FAILURE(); });
  HostObject* msg = message_with_buffer();
  ASSERT_TRUE(bridge::post_object(queued, msg));
  bridge::free_tree(msg, false);
  // The call is still queued here because no events have run since the post. Deleting the context
  // discards it together with the value it carries.
  delete later;
  QCoreApplication::processEvents();
  EXPECT_EQ(g_released, 1);
}

TEST(QtPort, HostApiTableNamesThePostFunction) {
  const HostApiTable* t = bridge::host_api_table();
  EXPECT_EQ(t->major, HOST_API_MAJOR_VERSION);
  bool found = false;
  // The table has no length; an entry with a null name ends it.
  for (const HostApiEntry* e = t->functions; e->name != nullptr; ++e)
    if (std::string(e->name) == "post_object")
      found = e->function == reinterpret_cast<HostApiFunction>(&bridge::post_object);
  EXPECT_TRUE(found);
}

}  // namespace

int main(int argc, char** argv) {
  // The application object has to exist before the tests run, as they rely on Qt's event delivery
  // in this thread.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
