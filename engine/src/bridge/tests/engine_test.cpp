// The engine operations as the app reaches them: the real library loaded
// with dlopen, engines over real database files in a temporary directory,
// replies through Qt reply ports. The testing variant is loaded only where a
// task must be held (handle lifetime).
#include <gmock/gmock.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "host.h"
#include "test_folder.h"

namespace {

namespace fs = std::filesystem;
namespace entry = kestrel_wire::entry;
using bridge::HostValue;
using host::expect_action;
using host::expect_panic;
using host::lib;
using host::real;
using host::Reply;
using host::v8;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Prefix of the fault texts for enum codes outside their range. A test appends the rest, for
// example "Invalid variant for MlsCiphersuite: 13", and expect_panic compares the joined text.
const std::string kUnreachable = "internal error: entered unreachable code: ";
constexpr int32_t kEd25519Suite = 0;  // MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519
// The signature scheme code belonging to the suite above. In decimal it is 2055, the number
// SignatureKeyPairs finds in the serialized JSON.
constexpr int64_t kEd25519 = 0x0807;

// Unsigned 64-bit results cross the bridge as signed integers. The cast restores the upper half of
// the range: the largest epoch arrives as -1 and becomes 18446744073709551615 again.
uint64_t u64(const HostValue& v) { return static_cast<uint64_t>(v.as_int64()); }

// Builds a key of exactly the 32 bytes the engine demands. The same seed opens a database again;
// another seed gives a well-formed but wrong key.
std::string key32(char seed) { return std::string(32, seed); }

// Copies by range, not as a C string, so zero bytes survive. The comparisons with serialized MLS
// data, which often starts with a zero byte, depend on that.
std::string str(const HostValue& v) {
  auto b = v.bytes();
  return {b.begin(), b.end()};
}

// The handle of a reply payload [address, size hint], checking the hint.
uintptr_t handle_of(const HostValue& payload, int64_t size_hint) {
  // These are EXPECT checks because gtest's ASSERT macros return without a value and cannot stand
  // in a function that returns one. The hint tells the types apart: 128 for an engine, 112 for a
  // key pair, 88 for a credential. The caller owns the one reference behind the address and must
  // release it with the function for that type.
  EXPECT_EQ(payload.size(), 2u) << payload.describe();
  EXPECT_EQ(payload[1].as_int64(), size_hint);
  return static_cast<uintptr_t>(payload[0].as_int64());
}

// Fixture that gives each test its own directory and the helpers for calling the library. The rule
// behind the helpers is that a call on a handle uses up one strong reference, so each of them
// retains first and the test's own reference stays. A test that starts a call by hand must do the
// same, or the engine could be destroyed while the test still uses it.
class Engine : public ::testing::Test {
 protected:
  // Both library variants are registered with the host before a test makes its first call, since a
  // test may use either or both.
  void SetUp() override {
    host::register_host(real());
    host::register_host(lib());
    // A writable array and not a pointer to a literal: mkdtemp replaces the six X characters in
    // place with the name it made.
    char tmpl[] = "/tmp/kestrel_bridge_XXXXXX";
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty dir_.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { test_folder::remove_closed(dir_); }

  // One asynchronous call, started on a fresh port; answers its one reply.
  static HostValue call(const std::function<void(HostPort)>& start) {
    // `start` runs to its end before get() waits for the reply, so the lambdas passed in may
    // capture locals by reference. The port belongs to `r`, which therefore has to outlive the
    // reply.
    Reply r;
    start(r.port());
    HostValue v = r.get();
    // Nothing else may arrive on the port afterwards.
    QCoreApplication::processEvents();
    EXPECT_EQ(r.posts(), 1);
    return v;
  }

  // Answers the raw reply, for tests that expect a failure as well. Replies have the form [action,
  // payload]: action 0 carries the result, 1 an engine error text and 3 the text of a fault. The
  // path and key are built by the same library that receives them, since two variants can be
  // loaded at once.
  static HostValue create(const host::Library& l, const std::string& path, const std::string& key) {
    return call([&](HostPort p) { l.entry<entry::MlsEngine_create>()(p, l.bytes(path), l.bytes(key)); });
  }

  // A new engine over `name` in the temporary directory.
  uintptr_t open(const std::string& name, const host::Library& l = real()) {
    // The fixed seed means that opening the same name again within a test uses the right key.
    HostValue v = create(l, (dir_ / name).string(), key32('k'));
    expect_action(v, 0);
    // Zero stands for a failed open. expect_action has reported the failure already, so callers
    // only need to stop with ASSERT_NE before they use the handle.
    if (v[0].as_int32() != 0) return 0;
    const uintptr_t h = handle_of(v[1], 128);
    // A count of 1 shows that the creating task kept no reference of its own. The caller must give
    // this one back through the library it passed in.
    EXPECT_EQ(host::strong_count(h), 1);
    return h;
  }

  // Calls a synchronous entry point on `handle` with the call's reference.
  template <typename F, typename... A>
  static HostValue sync_on(uintptr_t handle, F f, A... args) {
    // The entry point consumes a reference, even for a plain getter. Without the retain a count of
    // 1 would fall to 0 and the object would be gone after the first question. This goes through
    // real(), so it is meant for handles of that library; the same retain serves engines, key
    // pairs and credentials.
    real().retain(handle);
    HostValue v = real().take_sync(f(handle, args...));
    return v;
  }

  // Works on a closed engine too, because closing ends the database work but leaves the handle
  // valid until its last release.
  static bool is_closed(uintptr_t engine) {
    HostValue v = sync_on(engine, real().entry<entry::MlsEngine_is_closed>());
    expect_action(v, 0);
    return v[1].as_bool();
  }

  // A fresh Ed25519 key pair: its signer document and public key.
  struct Device {
    // The JSON document of private key, public key and scheme that the engine's signing operations
    // take as their signer argument.
    std::string signer;
    std::string public_key;
  };
  // Goes the way the app does: generate a pair, read both halves through the handle, then have the
  // library combine them into the signer document. Nothing is tied to an engine, so one device can
  // be used with any engine in a test, also across the two library variants, because only bytes
  // are passed on.
  static Device device() {
    HostValue pair = real().take_sync(real().entry<entry::MlsSignatureKeyPair_generate>()(kEd25519Suite));
    expect_action(pair, 0);
    const uintptr_t h = handle_of(pair[1], 112);
    Device d;
    d.public_key = str(sync_on(h, real().entry<entry::MlsSignatureKeyPair_public_key>())[1]);
    const std::string priv = str(sync_on(h, real().entry<entry::MlsSignatureKeyPair_private_key>())[1]);
    // The handle can go here because str has copied both keys into strings of their own.
    real().release_key_pair(h);
    HostValue signer = real().take_sync(real().entry<entry::serialize_signer>()(
        kEd25519Suite, real().bytes(priv), real().bytes(d.public_key)));
    expect_action(signer, 0);
    d.signer = str(signer[1]);
    return d;
  }

  // Uses the identity "alice" whichever device is passed. Tests with several members therefore
  // hold members with equal credentials and different signature keys, which the leaf index query
  // in the joining test relies on.
  static HostValue create_key_package(uintptr_t engine, const Device& d, int32_t suite = kEd25519Suite) {
    // This reference belongs to the call, which drops it also when it answers an error, as on a
    // closed engine.
    real().retain(engine);
    return call([&](HostPort p) {
      real().entry<entry::MlsEngine_create_key_package>()(p, engine, suite, real().bytes(d.signer),
                                                          real().bytes("alice"), real().bytes(d.public_key),
                                                          nullptr);
    });
  }

  // One asynchronous call on engine `e`, which gets the call's reference.
  template <typename Start>
  static HostValue on(uintptr_t e, Start&& start) {
    // The general form of create_key_package's pattern: one reference for the call, then one reply
    // on a port of its own. The handle is passed on to `start` so that lambdas need not capture
    // it.
    real().retain(e);
    return call([&](HostPort p) { start(p, e); });
  }

  // `owner` creates `group` on engine `a` and adds `joiner`'s fresh key
  // package, made on engine `b`: the add's answer.
  static HostValue group_with_member(uintptr_t a, const Device& owner, uintptr_t b, const Device& joiner,
                                     const std::string& group) {
    // The group is created with wire format policy 1, the one under which GroupsCreateLeaveDelete
    // sees a self-remove refused because handshake messages are not public. The answer holds the
    // commit, the welcome and the group information, in that order.
    expect_action(on(a,
                     [&](HostPort p, uintptr_t e) {
                       real().entry<entry::MlsEngine_create_group>()(
                           p, e, real().config(kEd25519Suite, 1), real().bytes(owner.signer),
                           real().bytes("alice"), real().bytes(owner.public_key), real().bytes(group),
                           nullptr);
                     }),
                  0);
    // The package is made on the joiner's engine because the private keys that belong to it stay
    // in that engine's database. Only there can the welcome be opened later.
    HostValue kp = create_key_package(b, joiner);
    expect_action(kp, 0);
    HostValue added = on(a, [&](HostPort p, uintptr_t e) {
      // A list of one package. The joiner takes leaf 1, as the creator holds leaf 0, and the tests
      // use those two numbers afterwards.
      real().entry<entry::MlsEngine_add_members>()(p, e, real().bytes(group), real().bytes(owner.signer),
                                                   real().byte_strings({str(kp[1][0])}));
    });
    expect_action(added, 0);
    return added;
  }

  // Set by SetUp for each test. The databases lie directly in it.
  fs::path dir_;
};

// ---- The engine's life ------------------------------------------------------

TEST_F(Engine, CreateUseCloseOnARealFile) {
  // Follows one engine from creation through use and close to release, and then opens its file
  // again. Each step leaves the count at 1, the test's own reference.
  const uintptr_t engine = open("a.db");
  ASSERT_NE(engine, 0u);
  EXPECT_TRUE(fs::exists(dir_ / "a.db"));
  EXPECT_FALSE(is_closed(engine));
  EXPECT_EQ(host::strong_count(engine), 1) << "the synchronous call's reference is gone on return";

  const Device d = device();
  HostValue kp = create_key_package(engine, d);
  expect_action(kp, 0);
  // The result is a record with one field, so the package is payload[0] and not the payload
  // itself.
  ASSERT_EQ(kp[1].size(), 1u);
  const std::string key_package = str(kp[1][0]);
  // A loose lower bound: the size depends on the encoding, and the test only needs to know that a
  // real package came back.
  EXPECT_GT(key_package.size(), 100u);

  // The key package validates, with a lifetime around now.
  HostValue life = real().take_sync(real().entry<entry::key_package_lifetime>()(real().bytes(key_package)));
  expect_action(life, 0);
  // The clock is read after the package was made, so its start of validity cannot lie later than
  // this unless the clock steps back.
  const auto now = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_LE(u64(life[1][0]), now);
  EXPECT_GT(u64(life[1][1]), now);

  // Deleting a reference without a record is no error.
  real().retain(engine);
  HostValue del = call([&](HostPort p) {
    // A well-formed reference: a length of 2 and two bytes. The explicit size 3 is the habit here
    // for binary literals, since a zero byte would otherwise end them.
    real().entry<entry::MlsEngine_delete_key_package>()(p, engine,
                                                        real().bytes(std::string("\x02\x01\x02", 3)));
  });
  expect_action(del, 0);
  EXPECT_TRUE(del[1].is_null());

  // Closing takes a reference like any other operation. It does not take the test's own one, which
  // still has to be released at the end.
  real().retain(engine);
  HostValue closed = call([&](HostPort p) { real().entry<entry::MlsEngine_close>()(p, engine); });
  expect_action(closed, 0);
  EXPECT_TRUE(closed[1].is_null());
  EXPECT_TRUE(is_closed(engine));
  // The schema version needs no open database: it still answers 1 after the close.
  EXPECT_EQ(sync_on(engine, real().entry<entry::MlsEngine_schema_version>())[1].as_int64(), 1);

  // Every operation of a closed engine answers the closed error; closing
  // again does nothing.
  HostValue after = create_key_package(engine, d);
  expect_action(after, 1);
  EXPECT_EQ(after[1].as_string(), "MlsEngine is closed");
  real().retain(engine);
  after = call(
      [&](HostPort p) { real().entry<entry::MlsEngine_delete_key_package>()(p, engine, real().bytes("")); });
  expect_action(after, 1);
  EXPECT_EQ(after[1].as_string(), "MlsEngine is closed");
  real().retain(engine);
  expect_action(call([&](HostPort p) { real().entry<entry::MlsEngine_close>()(p, engine); }), 0);

  // Read without waiting, because a call has dropped its reference by the time its reply can be
  // seen.
  EXPECT_EQ(host::strong_count(engine), 1) << "each call's reference goes before its reply";
  real().release(engine);
  // The file is free again, under the same key.
  const uintptr_t again = open("a.db");
  ASSERT_NE(again, 0u);
  real().release(again);
}

TEST_F(Engine, CreateErrorsAndFaults) {
  // Five characters, hence the 5 in the text. The failed attempt must leave nothing behind that
  // hinders the open of the same path below.
  HostValue v = create(real(), (dir_ / "b.db").string(), "short");
  expect_action(v, 1);
  EXPECT_EQ(v[1].as_string(), "encryption_key must be 32 bytes, got 5");

  // Creates the database under the seed 'k' and lets it go again, so that the next attempt meets
  // an existing, unlocked file and can fail for its key only.
  const uintptr_t engine = open("b.db");
  ASSERT_NE(engine, 0u);
  real().release(engine);
  v = create(real(), (dir_ / "b.db").string(), key32('x'));
  expect_action(v, 1);
  EXPECT_THAT(v[1].as_string(), StartsWith("Encryption key verification failed (wrong key?): "));

  // The byte 0xFF occurs nowhere in valid UTF-8, while a Linux file name may hold it.
  v = create(real(), (dir_ / "c\xff.db").string(), key32('k'));
  // Action 3 and not 1: the text argument is refused while it is decoded, before the engine's own
  // code sees it. That is also why no file appears.
  expect_action(v, 3);
  EXPECT_THAT(v[1].as_string(), StartsWith("text argument is not valid UTF-8: invalid sequence at index "));
  EXPECT_FALSE(fs::exists(dir_ / "c\xff.db"));
}

// Released while three calls run: the engine stays until the last call's
// task has ended, then its database goes with it.
TEST_F(Engine, ThreeCallsThenReleaseDestroyAfterTheLastTask) {
  // The count covers the whole process, so the test compares with the value at its start and does
  // not expect absolute numbers.
  auto alive = lib().fn<int64_t (*)()>("kestrel_testing_engines_alive");
  auto set_gate = lib().fn<void (*)(uint8_t)>("kestrel_testing_set_gate");
  auto hold = lib().fn<void (*)(int64_t, uintptr_t)>("kestrel_testing_hold");
  auto wait_holding = lib().fn<void (*)(int32_t)>("kestrel_testing_wait_holding");
  const int64_t before = alive();
  // With the gate shut, tasks started through the hold function stop inside and keep their
  // references until set_gate(1).
  set_gate(0);
  const uintptr_t engine = open("held.db", lib());
  ASSERT_NE(engine, 0u);
  EXPECT_EQ(alive(), before + 1);
  Reply r1, r2, r3;
  // A reference and a port for each call. Together with the test's own reference that makes the
  // count of 4 checked below.
  for (Reply* r : {&r1, &r2, &r3}) {
    lib().retain(engine);
    hold(r->port(), engine);
  }
  // Waits until all three tasks have really started and stand at the gate. Without it the release
  // could happen before a task ran, and the test would show less than it claims.
  wait_holding(3);
  EXPECT_EQ(host::strong_count(engine), 4);
  // The count falls from 4 to 3, so the engine must survive this release. From here on the test
  // may only name the handle through the calls that still hold it.
  lib().release(engine);
  EXPECT_EQ(alive(), before + 1) << "destroyed while its calls still run";
  set_gate(1);
  for (Reply* r : {&r1, &r2, &r3}) expect_action(r->get(), 0);
  // Waits instead of reading once, so the check does not depend on which thread drops the last
  // reference or when.
  EXPECT_TRUE(host::run_until([&] { return alive() == before; }));
  // Counted after run_until, which gave late posts time to arrive: a call must not reply a second
  // time when the engine goes.
  for (Reply* r : {&r1, &r2, &r3}) EXPECT_EQ(r->posts(), 1);
  // Destroyed without close: the file is free.
  const uintptr_t again = open("held.db", lib());
  ASSERT_NE(again, 0u);
  lib().release(again);
}

// Calls piled up on one engine wait for it without taking worker threads:
// another engine's calls and the creation of an engine answer meanwhile.
TEST_F(Engine, CallsQueuedOnOneEngineLeaveOthersFree) {
  auto set_gate = lib().fn<void (*)(uint8_t)>("kestrel_testing_set_gate");
  // This hook occupies the engine itself and not just a worker, so further calls of this kind on
  // the same engine have to queue behind the first.
  auto hold = lib().fn<void (*)(int64_t, uintptr_t)>("kestrel_testing_hold_engine");
  auto wait_holding = lib().fn<void (*)(int32_t)>("kestrel_testing_wait_holding");
  set_gate(0);
  const uintptr_t busy = open("busy.db", lib());
  const uintptr_t other = open("other.db", lib());
  ASSERT_NE(busy, 0u);
  ASSERT_NE(other, 0u);
  // More calls than the machine has workers.
  const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency()) + 2;
  // With 8 hardware threads n is 18. hardware_concurrency may answer 0, which max turns into 1,
  // giving 4. The unique_ptr keeps each Reply at a fixed address while the vector grows, since its
  // port is already in use by then.
  std::vector<std::unique_ptr<Reply>> held;
  for (unsigned i = 0; i < n; ++i) {
    held.push_back(std::make_unique<Reply>());
    lib().retain(busy);
    hold(held.back()->port(), busy);
  }
  // Only one call can hold at a time on this engine. Waiting for a second one here would never end
  // while the gate is shut.
  wait_holding(1);
  // Made by the real library. Its keys are plain bytes, so the testing variant can use them.
  const Device d = device();
  lib().retain(other);
  // This call and the creation below must answer while the gate is still shut. If the queued calls
  // took up worker threads, neither would get one and the waits for their replies would not be
  // met.
  HostValue kp = call([&](HostPort p) {
    lib().entry<entry::MlsEngine_create_key_package>()(p, other, kEd25519Suite, lib().bytes(d.signer),
                                                       lib().bytes("bob"), lib().bytes(d.public_key),
                                                       nullptr);
  });
  expect_action(kp, 0);
  HostValue third = create(lib(), (dir_ / "third.db").string(), key32('k'));
  expect_action(third, 0);
  // Checked before the gate opens. It shows that the two calls above were answered while the
  // others were waiting, not after them.
  for (const auto& r : held) EXPECT_FALSE(r->arrived()) << "the held calls run one at a time";
  set_gate(1);
  // Once the gate is open the queued calls follow one after another, and each must still answer
  // with success.
  for (const auto& r : held) expect_action(r->get(), 0);
  lib().release(handle_of(third[1], 128));
  lib().release(other);
  lib().release(busy);
}

// A post function that turns down every message. The result false tells the library that the host
// did not take the object.
bool refuse_post(HostPort, HostObject*) { return false; }

// A create reply that cannot be delivered (refused, no post function, after
// the last shutdown callback) releases the engine it carried: none is left
// alive and the same database opens again in this process.
TEST_F(Engine, UndeliverableCreateReplyLeavesNoEngine) {
  auto alive = lib().fn<int64_t (*)()>("kestrel_testing_engines_alive");
  auto set_gate = lib().fn<void (*)(uint8_t)>("kestrel_testing_set_gate");
  auto hold = lib().fn<void (*)(int64_t, uintptr_t)>("kestrel_testing_hold");
  auto wait_holding = lib().fn<void (*)(int32_t)>("kestrel_testing_wait_holding");
  auto store = lib().fn<decltype(&kestrel_store_post_object)>("kestrel_store_post_object");
  auto shutdown_callback =
      lib().fn<decltype(&kestrel_create_shutdown_callback)>("kestrel_create_shutdown_callback");
  // The test assumes one pool worker for each hardware thread and at least one. The reasoning
  // below depends on this number: with fewer holding tasks than workers, the create could still be
  // running when the count is read.
  const int32_t workers = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  // An engine on which the holding calls are made. It is there before `before` is read, so it
  // counts on both sides of the comparisons and does not disturb them.
  const uintptr_t holder = lib().fn<uintptr_t (*)()>("kestrel_testing_new_engine")();
  ASSERT_NE(holder, 0u);
  // The same database in all three modes, so an engine left over from one mode would also make the
  // next one fail.
  const std::string path = (dir_ / "undelivered.db").string();
  const struct {
    const char* name;
    std::function<void()> make_undeliverable;
  } modes[] = {
      {"refused", [&] { store(&refuse_post); }},
      {"no post function", [&] { store(nullptr); }},
      {"after the last shutdown callback", [&] { shutdown_callback()(); }},
  };
  for (const auto& mode : modes) {
    const int64_t before = alive();
    // The gate does not stop the create, which is no holding task. It only stops the tasks started
    // after it.
    set_gate(0);
    // Has to come before the create starts, or its reply could still be delivered in the normal
    // way.
    mode.make_undeliverable();
    // Nobody waits on this port with get(), because no reply is expected. The object exists to
    // give the create a port and to show at the end that nothing came.
    Reply created;
    lib().entry<entry::MlsEngine_create>()(created.port(), lib().bytes(path), lib().bytes(key32('k')));
    // Once every worker holds at the gate, the create's task has ended.
    std::vector<std::unique_ptr<Reply>> held;
    // One holding task for each worker. They are queued behind the create, so when all of them
    // stand at the gate no worker can still be busy with it.
    for (int32_t w = 0; w < workers; ++w) {
      held.push_back(std::make_unique<Reply>());
      lib().retain(holder);
      hold(held.back()->port(), holder);
    }
    wait_holding(workers);
    // Read with the gate shut. The engine must have been given up by the task whose reply failed,
    // with no help from later work.
    EXPECT_EQ(alive(), before) << mode.name << ": the undelivered engine is still alive";
    // Delivery is restored before the gate opens, because the held calls need it for their
    // replies. It also ends the state after the shutdown, so the next mode starts from a working
    // host.
    store(&host::Posts::post);
    set_gate(1);
    for (auto& r : held) expect_action(r->get(), 0);
    EXPECT_FALSE(created.arrived()) << mode.name;
    const uintptr_t again = open("undelivered.db", lib());
    EXPECT_NE(again, 0u) << mode.name << ": the database is still locked";
    // The check above does not stop the loop, so a failed open can reach this line with 0, and
    // zero is no handle to release.
    if (again != 0) lib().release(again);
    // Brings the count back to its start before the next mode reads it.
    EXPECT_TRUE(host::run_until([&] { return alive() == before; })) << mode.name;
  }
  lib().release(holder);
}

// The same with real operations: the app's reference goes right after the
// calls are made, and each call still gets its key package.
TEST_F(Engine, ReleaseRightAfterRealCalls) {
  const uintptr_t engine = open("calls.db");
  ASSERT_NE(engine, 0u);
  const Device d = device();
  Reply r1, r2, r3;
  // Unlike the test with the gate, nothing decides how far the calls have come at the release:
  // some may be finished, others not yet started. The outcome must be the same.
  for (Reply* r : {&r1, &r2, &r3}) {
    real().retain(engine);
    real().entry<entry::MlsEngine_create_key_package>()(r->port(), engine, kEd25519Suite,
                                                        real().bytes(d.signer), real().bytes("alice"),
                                                        real().bytes(d.public_key), nullptr);
  }
  // The test's reference goes, but each call still holds one, so the count cannot reach 0 before
  // the last call is done.
  real().release(engine);
  for (Reply* r : {&r1, &r2, &r3}) {
    expect_action(r->get(), 0);
    EXPECT_EQ(r->posts(), 1);
  }
  // The engine's end is seen from outside here: the file can be opened again only after the old
  // engine let go of it. An attempt that comes too early answers an error and is repeated, and the
  // one that succeeds has to release the engine it made.
  EXPECT_TRUE(host::run_until([&] {
    HostValue v = create(real(), (dir_ / "calls.db").string(), key32('k'));
    if (v[0].as_int32() != 0) return false;
    real().release(handle_of(v[1], 128));
    return true;
  }));
}

// Once the host has a call's reply, the call holds nothing of the host's:
// with the worker held right after it posted the reply, the host's last
// release destroys the engine before it returns, on the host's thread, and
// the database file is closed by then. On the engine's strand and on the
// pool; a success, an engine error and a fault.
TEST_F(Engine, TheHostsLastReleaseAfterTheReplyClosesTheEngine) {
  auto alive = lib().fn<int64_t (*)()>("kestrel_testing_engines_alive");
  // The hook stops a worker just after it has posted, which is the moment a reply can be seen
  // while the task has not ended. The calls must come in this order: hold_next_post, the call,
  // wait_post_held, the checks, release_post.
  auto hold_next_post = lib().fn<void (*)()>("kestrel_testing_hold_next_post");
  auto wait_post_held = lib().fn<uint8_t (*)()>("kestrel_testing_wait_post_held");
  auto release_post = lib().fn<void (*)()>("kestrel_testing_release_post");
  using TextCall = void (*)(int64_t, uintptr_t, wire_cst_list_prim_u_8_strict*);
  const Device d = device();
  // The expected action of each case differs, as success, error and fault leave the task on
  // different paths. Each path has to drop the reference before it posts.
  const struct {
    const char* name;
    int32_t action;
    std::function<void(HostPort, uintptr_t)> start;
  } cases[] = {
      {"a key package, on the engine's strand", 0,
       [&](HostPort p, uintptr_t e) {
         lib().entry<entry::MlsEngine_create_key_package>()(p, e, kEd25519Suite, lib().bytes(d.signer),
                                                            lib().bytes("alice"), lib().bytes(d.public_key),
                                                            nullptr);
       }},
      {"an engine error, on the pool", 1,
       [&](HostPort p, uintptr_t e) { lib().fn<TextCall>("kestrel_testing_fail")(p, e, lib().bytes("no")); }},
      {"a fault, on the pool", 3,
       [&](HostPort p, uintptr_t e) {
         lib().fn<TextCall>("kestrel_testing_fault")(p, e, lib().bytes("no"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is the same in each case, so the open also proves that the previous case closed its
    // file.
    const uintptr_t engine = open("released.db", lib());
    ASSERT_NE(engine, 0u);
    // Taken with the engine alive, so the expected value after the release is one less.
    const int64_t with_it = alive();
    // Set after the open and before the call. Any earlier, and the reply of the creation would be
    // the post that is held.
    hold_next_post();
    lib().retain(engine);
    expect_action(call([&](HostPort p) { c.start(p, engine); }), c.action);
    // The worker now stands behind its post. The checks that follow mean nothing without this,
    // since the task might otherwise just have ended in time.
    const bool held = wait_post_held() != 0;
    EXPECT_TRUE(held) << "no worker holds after its post";
    lib().release(engine);
    // Read directly, without run_until: the release must have destroyed the engine before it
    // returned, and waiting would hide a destruction that comes later on another thread.
    EXPECT_EQ(alive(), with_it - 1) << "the call still holds the engine after its reply";
    EXPECT_TRUE(test_folder::nothing_open_under(dir_)) << "the database is still open after the release";
    // The worker is let go also when a check above failed, since those do not end the test.
    release_post();
    ASSERT_TRUE(host::run_until([&] { return alive() == with_it - 1; }));
  }
}

TEST_F(Engine, KeyPackageOperationsAnswerTheEnginesErrorsAndFaults) {
  const uintptr_t engine = open("kp.db");
  ASSERT_NE(engine, 0u);
  const Device d = device();

  // Engine errors: one error reply with the engine's text.
  real().retain(engine);
  HostValue v = call([&](HostPort p) {
    // "{}" is valid JSON without the fields of a signer. It passes the decoding of the arguments
    // and fails in the engine, so the answer is action 1 and no fault.
    real().entry<entry::MlsEngine_create_key_package>()(p, engine, kEd25519Suite, real().bytes("{}"),
                                                        real().bytes("alice"), real().bytes(d.public_key),
                                                        nullptr);
  });
  expect_action(v, 1);
  EXPECT_THAT(v[1].as_string(), StartsWith("Failed to deserialize signer: "));

  // With options: a lifetime of one hour, and the default of everything else.
  real().retain(engine);
  v = call([&](HostPort p) {
    // Option records are made by the library's own constructor functions and only then filled in.
    // Fields left alone keep what the constructor gave them, which the engine reads as no choice
    // made.
    auto* o = real().fn<decltype(&kestrel_cst_new_box_autoadd_key_package_options)>(
        "kestrel_cst_new_box_autoadd_key_package_options")();
    o->lifetime_seconds = real().box_u64(3600);
    real().entry<entry::MlsEngine_create_key_package_with_options>()(
        p, engine, kEd25519Suite, real().bytes(d.signer), real().bytes("alice"), real().bytes(d.public_key),
        o, nullptr);
  });
  expect_action(v, 0);
  HostValue life = real().take_sync(real().entry<entry::key_package_lifetime>()(real().bytes(str(v[1][0]))));
  expect_action(life, 0);
  // The validity spans 7200 seconds for the 3600 asked for: the engine adds an hour of its own.
  // Comparing the difference of the two ends keeps the check free of the current time.
  EXPECT_EQ(u64(life[1][1]) - u64(life[1][0]), 3600u + 3600u);

  // Capabilities and extensions reach the engine: an unknown ciphersuite
  // code is refused, and an extension's data lands in the key package.
  auto options = [&](uint16_t suite_code) {
    // Builds a new record for each call, because the record is handed over with the call and must
    // not be used for a second one.
    auto* o = real().fn<decltype(&kestrel_cst_new_box_autoadd_key_package_options)>(
        "kestrel_cst_new_box_autoadd_key_package_options")();
    auto* caps = real().fn<decltype(&kestrel_cst_new_box_autoadd_mls_capabilities)>(
        "kestrel_cst_new_box_autoadd_mls_capabilities")();
    caps->versions = real().u16s({});
    caps->ciphersuites = real().u16s({suite_code});
    // The same code as the extension below, so the capabilities announce what the key package
    // carries. The lists that do not matter here are passed empty and not as null pointers.
    caps->extensions = real().u16s({0xFF01});
    caps->proposals = real().u16s({});
    caps->credentials = real().u16s({});
    o->capabilities = caps;
    auto* exts =
        real().fn<decltype(&kestrel_cst_new_list_mls_extension)>("kestrel_cst_new_list_mls_extension")(1);
    // The constructor was asked for one element, so index 0 is the only valid one and has to be
    // filled before the call.
    exts->ptr[0] = {0xFF01, real().bytes("extension-marker")};
    o->key_package_extensions = exts;
    return o;
  };
  // 0x0001 is a ciphersuite code the engine knows and 0xBEEF is not. In decimal the latter is
  // 48879, the number in the expected error text.
  for (uint16_t code : {uint16_t{0x0001}, uint16_t{0xBEEF}}) {
    real().retain(engine);
    v = call([&](HostPort p) {
      real().entry<entry::MlsEngine_create_key_package_with_options>()(
          p, engine, kEd25519Suite, real().bytes(d.signer), real().bytes("alice"), real().bytes(d.public_key),
          options(code), nullptr);
    });
    if (code == 0x0001) {
      expect_action(v, 0);
      // The marker is found as plain text because a key package is not encrypted.
      EXPECT_THAT(str(v[1][0]), HasSubstr("extension-marker"));
    } else {
      expect_action(v, 1);
      EXPECT_THAT(v[1].as_string(), StartsWith("Invalid ciphersuite 48879: "));
    }
  }

  // Faults before any work: the call's reference is dropped, one reply each.
  struct Case {
    const char* name;
    std::function<void(HostPort)> start;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"null engine",
       [&](HostPort p) {
         // The only engine argument here is 0, so there is nothing to retain. Suite 0 is valid,
         // which leaves the handle as the one fault.
         real().entry<entry::MlsEngine_create_key_package>()(p, 0, 0, real().bytes("s"), real().bytes("i"),
                                                             real().bytes("k"), nullptr);
       },
       "assertion failed: raw != 0"},
      {"ciphersuite 13",
       [&](HostPort p) {
         // 13 is the first code past the end: the valid ones run from 0 to 12, as the loop in
         // SignatureKeyPairs shows. The engine is valid and retained, so the fault must give that
         // reference back.
         real().retain(engine);
         real().entry<entry::MlsEngine_create_key_package>()(p, engine, 13, real().bytes(d.signer),
                                                             real().bytes("i"), real().bytes("k"), nullptr);
       },
       kUnreachable + "Invalid variant for MlsCiphersuite: 13"},
      {"ciphersuite -1 with options",
       [&](HostPort p) {
         real().retain(engine);
         // The record is made inside the lambda, so it exists only if the case is really started.
         auto* o = real().fn<decltype(&kestrel_cst_new_box_autoadd_key_package_options)>(
             "kestrel_cst_new_box_autoadd_key_package_options")();
         real().entry<entry::MlsEngine_create_key_package_with_options>()(
             p, engine, -1, real().bytes(d.signer), real().bytes("i"), real().bytes("k"), o, nullptr);
       },
       kUnreachable + "Invalid variant for MlsCiphersuite: -1"},
      {"null reference",
       [&](HostPort p) {
         real().retain(engine);
         // A null pointer is a different thing from an empty list: null is a fault of the caller,
         // while empty bytes reach the engine.
         real().entry<entry::MlsEngine_delete_key_package>()(p, engine, nullptr);
       },
       "invalid argument: a required pointer is null"},
      {"null engine to close", [&](HostPort p) { real().entry<entry::MlsEngine_close>()(p, 0); },
       "assertion failed: raw != 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through call, so the number of replies is checked too: a fault still has to answer
    // exactly once, or the app would wait forever.
    expect_panic(call(c.start), c.text);
    // The count must return to 1 after a fault as after a success. A reference lost here would
    // keep the engine and its file open for the rest of the process.
    EXPECT_TRUE(host::run_until([&] { return host::strong_count(engine) == 1; }));
  }
  // Faults belong to one call and do not close the engine.
  EXPECT_FALSE(is_closed(engine));
  real().release(engine);
}

TEST_F(Engine, GroupsCreateLeaveDelete) {
  const uintptr_t engine = open("groups.db");
  ASSERT_NE(engine, 0u);
  const Device d = device();
  // Suite and policy are plain numbers, so the same lambda can send codes outside the range. A
  // null id is passed on as a null pointer and means that the caller leaves the choice to the
  // engine.
  auto create_group = [&](const char* id, int32_t suite, int32_t policy) {
    real().retain(engine);
    return call([&](HostPort p) {
      real().entry<entry::MlsEngine_create_group>()(
          p, engine, real().config(suite, policy), real().bytes(d.signer), real().bytes("alice"),
          real().bytes(d.public_key), id != nullptr ? real().bytes(id) : nullptr, nullptr);
    });
  };
  auto leave = [&](const std::string& id) {
    real().retain(engine);
    return call([&](HostPort p) {
      real().entry<entry::MlsEngine_leave_group>()(p, engine, real().bytes(id), real().bytes(d.signer));
    });
  };
  auto remove = [&](const std::string& id) {
    real().retain(engine);
    return call(
        [&](HostPort p) { real().entry<entry::MlsEngine_delete_group>()(p, engine, real().bytes(id)); });
  };

  HostValue v = create_group("conversation-1", kEd25519Suite, 1);
  expect_action(v, 0);
  ASSERT_EQ(v[1].size(), 1u);
  EXPECT_EQ(str(v[1][0]), "conversation-1");
  // The identifier is taken, and the other policy makes no difference. Just some text is required,
  // as its wording is not fixed here.
  v = create_group("conversation-1", kEd25519Suite, 0);
  expect_action(v, 1);
  EXPECT_FALSE(v[1].as_string().empty());

  // Without an identifier the engine chooses one.
  v = create_group(nullptr, kEd25519Suite, 0);
  expect_action(v, 0);
  EXPECT_FALSE(v[1][0].bytes().empty());

  // Leaving answers the own removal proposal, a message of that group.
  v = leave("conversation-1");
  expect_action(v, 0);
  const std::string proposal = str(v[1][0]);
  // The inspection functions take only the message and no engine: the content type and the group
  // identifier can be read without the group's keys.
  HostValue type = real().take_sync(real().entry<entry::mls_message_content_type>()(real().bytes(proposal)));
  expect_action(type, 0);
  EXPECT_EQ(type[1].as_string(), "proposal");
  HostValue id =
      real().take_sync(real().entry<entry::mls_message_extract_group_id>()(real().bytes(proposal)));
  EXPECT_EQ(str(id[1]), "conversation-1");

  // Via a self-remove proposal: only where handshake messages are public.
  for (int32_t policy : {0, 1}) {
    // One group for each policy, so the second creation does not meet the identifier of the first.
    // Policy 0 must answer a proposal and policy 1 an error.
    const std::string group = "self-remove-" + std::to_string(policy);
    expect_action(create_group(group.c_str(), kEd25519Suite, policy), 0);
    real().retain(engine);
    v = call([&](HostPort p) {
      real().entry<entry::MlsEngine_leave_group_via_self_remove>()(p, engine, real().bytes(group),
                                                                   real().bytes(d.signer));
    });
    if (policy == 0) {
      expect_action(v, 0);
      HostValue t =
          real().take_sync(real().entry<entry::mls_message_content_type>()(real().bytes(str(v[1][0]))));
      EXPECT_EQ(t[1].as_string(), "proposal");
    } else {
      expect_action(v, 1);
      EXPECT_THAT(v[1].as_string(), StartsWith("Failed to leave group via self-remove: "));
    }
  }

  // The group is still there after leave, which only produced a proposal. Deleting is what removes
  // it from storage, and the next leave then finds nothing.
  v = remove("conversation-1");
  expect_action(v, 0);
  EXPECT_TRUE(v[1].is_null());
  v = leave("conversation-1");
  expect_action(v, 1);
  EXPECT_THAT(v[1].as_string(), HasSubstr("No group found in storage"));

  // The builder form: lifetime, extensions, capabilities.
  real().retain(engine);
  v = call([&](HostPort p) {
    // The capability lists are all empty, yet the creation succeeds: an empty list is a valid
    // value.
    auto* caps = real().fn<decltype(&kestrel_cst_new_box_autoadd_mls_capabilities)>(
        "kestrel_cst_new_box_autoadd_mls_capabilities")();
    caps->versions = real().u16s({});
    caps->ciphersuites = real().u16s({});
    caps->extensions = real().u16s({});
    caps->proposals = real().u16s({});
    caps->credentials = real().u16s({});
    real().entry<entry::MlsEngine_create_group_with_builder>()(
        p, engine, real().config(kEd25519Suite, 1), real().bytes(d.signer), real().bytes("alice"),
        real().bytes(d.public_key), real().bytes("conversation-2"), real().box_u64(86400), nullptr, nullptr,
        caps, nullptr);
  });
  expect_action(v, 0);
  EXPECT_EQ(str(v[1][0]), "conversation-2");

  // Faults before any work, and the closed engine.
  expect_panic(create_group("x", kEd25519Suite, 2),
               kUnreachable + "Invalid variant for MlsWireFormatPolicy: 2");
  expect_panic(create_group("x", 13, 0), kUnreachable + "Invalid variant for MlsCiphersuite: 13");
  expect_panic(
      call([&](HostPort p) { real().entry<entry::MlsEngine_delete_group>()(p, 0, real().bytes("x")); }),
      "assertion failed: raw != 0");
  real().retain(engine);
  expect_action(call([&](HostPort p) { real().entry<entry::MlsEngine_close>()(p, engine); }), 0);
  // The braces make all three calls in order, before the loop looks at the first answer. The group
  // "conversation-2" does exist in the file, so the closed error shows that the engine checks its
  // own state before it looks for the group.
  for (HostValue closed : {create_group("conversation-3", kEd25519Suite, 1), leave("conversation-2"),
                           remove("conversation-2")}) {
    expect_action(closed, 1);
    EXPECT_EQ(closed[1].as_string(), "MlsEngine is closed");
  }
  // Covers the faults above as well: none of them may have kept a reference.
  EXPECT_TRUE(host::run_until([&] { return host::strong_count(engine) == 1; }));
  real().release(engine);
}

TEST_F(Engine, PastEpochRetention) {
  const uintptr_t engine = open("retention.db");
  ASSERT_NE(engine, 0u);
  const Device d = device();
  real().retain(engine);
  // The group stays at its first epoch for the whole test, so there are no past secrets. The
  // deletions below must succeed all the same.
  expect_action(call([&](HostPort p) {
                  real().entry<entry::MlsEngine_create_group>()(
                      p, engine, real().config(kEd25519Suite, 1), real().bytes(d.signer),
                      real().bytes("alice"), real().bytes(d.public_key), real().bytes("ret"), nullptr);
                }),
                0);
  // Each operation on group `g`, started with the call's reference.
  using Op = std::function<void(HostPort, const std::string&)>;
  // Retains once for each operation started. The operations capture the engine and take the group
  // as an argument, so one of them can also be sent to a group that does not exist.
  auto run = [&](const Op& op, const std::string& g = "ret") {
    real().retain(engine);
    return call([&](HostPort p) { op(p, g); });
  };
  const Op policy = [&](HostPort p, const std::string& g) {
    real().entry<entry::MlsEngine_past_epoch_deletion_policy>()(p, engine, real().bytes(g));
  };
  auto max_epochs = [&](uint32_t n) {
    // `n` is captured by value: it is a parameter of the outer lambda and gone by the time the
    // operation runs. A reference to it would dangle.
    return Op([&, n](HostPort p, const std::string& g) {
      real().entry<entry::MlsEngine_set_past_epoch_deletion_policy_max_epochs>()(p, engine, real().bytes(g),
                                                                                 n);
    });
  };
  const Op keep_all = [&](HostPort p, const std::string& g) {
    real().entry<entry::MlsEngine_set_past_epoch_deletion_policy_keep_all>()(p, engine, real().bytes(g));
  };
  const Op delete_all = [&](HostPort p, const std::string& g) {
    real().entry<entry::MlsEngine_delete_all_past_epoch_secrets>()(p, engine, real().bytes(g));
  };
  auto before = [&](uint64_t at) {
    // `at` is copied for the same reason as `n` above, while `engine` may be captured by reference
    // because it outlives the operations.
    return Op([&, at](HostPort p, const std::string& g) {
      real().entry<entry::MlsEngine_delete_past_epoch_secrets_before>()(p, engine, real().bytes(g), at,
                                                                        real().box_u32(1));
    });
  };
  const Op older_than = [&](HostPort p, const std::string& g) {
    real().entry<entry::MlsEngine_delete_past_epoch_secrets_older_than>()(p, engine, real().bytes(g), 60,
                                                                          nullptr);
  };
  const Op without_timestamps = [&](HostPort p, const std::string& g) {
    real().entry<entry::MlsEngine_delete_past_epoch_secrets_without_timestamps>()(p, engine, real().bytes(g),
                                                                                  real().box_u32(0));
  };

  HostValue v = run(max_epochs(7));
  expect_action(v, 0);
  EXPECT_TRUE(v[1].is_null());
  // The policy is a pair: whether everything is kept, and otherwise the maximum. After setting 7
  // it reads [false, 7], and after keep_all [true, 0].
  EXPECT_EQ(run(policy)[1].describe(), "[false, i64:7]");
  expect_action(run(keep_all), 0);
  EXPECT_EQ(run(policy)[1].describe(), "[true, i64:0]");
  // The largest 32-bit number is refused, so 4294967294 is the highest maximum allowed.
  v = run(max_epochs(4294967295U));
  expect_action(v, 1);
  EXPECT_THAT(v[1].as_string(), StartsWith("maxEpochs must be below 4294967295, got 4294967295"));
  EXPECT_EQ(run(policy)[1].describe(), "[true, i64:0]") << "a refused maximum changes nothing";

  const auto now = static_cast<uint64_t>(std::time(nullptr));
  // The operations answer null on success and do not say how much they deleted.
  for (const Op& op : {delete_all, before(now), older_than, without_timestamps}) {
    v = run(op);
    expect_action(v, 0);
    EXPECT_TRUE(v[1].is_null());
  }
  // LifetimeChecks pins the same limit from both sides: this instant is refused, and the one a
  // second earlier is accepted.
  v = run(before(253402300800ull));
  expect_action(v, 1);
  EXPECT_THAT(v[1].as_string(), StartsWith("Not a representable instant: 253402300800"));

  // No such group.
  v = run(policy, "missing");
  expect_action(v, 1);
  EXPECT_FALSE(v[1].as_string().empty());

  // A closed engine answers the closed error to all seven.
  real().retain(engine);
  expect_action(call([&](HostPort p) { real().entry<entry::MlsEngine_close>()(p, engine); }), 0);
  // The valid and the invalid state share the operations: the same objects that succeeded above
  // must now all fail in the same way.
  for (const Op& op :
       {policy, max_epochs(3), keep_all, delete_all, before(now), older_than, without_timestamps}) {
    v = run(op);
    expect_action(v, 1);
    EXPECT_EQ(v[1].as_string(), "MlsEngine is closed");
  }
  expect_panic(call([&](HostPort p) {
                 // There is no engine behind 0, so nothing is retained, and the count checked next
                 // must not change.
                 real().entry<entry::MlsEngine_delete_past_epoch_secrets_without_timestamps>()(
                     p, 0, real().bytes("ret"), nullptr);
               }),
               "assertion failed: raw != 0");
  EXPECT_TRUE(host::run_until([&] { return host::strong_count(engine) == 1; }));
  real().release(engine);
}

// ---- Synchronous operations ---------------------------------------------

TEST_F(Engine, SignatureKeyPairs) {
  auto generate = real().entry<entry::MlsSignatureKeyPair_generate>();
  // Runs over the whole range of suite codes, 0 to 12. The call after the loop shows that 13 is
  // outside.
  for (int32_t suite = 0; suite < 13; ++suite) {
    SCOPED_TRACE(suite);
    HostValue v = real().take_sync(generate(suite));
    expect_action(v, 0);
    const uintptr_t h = handle_of(v[1], 112);
    EXPECT_EQ(host::strong_count(h), 1);
    EXPECT_FALSE(sync_on(h, real().entry<entry::MlsSignatureKeyPair_public_key>())[1].bytes().empty());
    EXPECT_FALSE(sync_on(h, real().entry<entry::MlsSignatureKeyPair_private_key>())[1].bytes().empty());
    // The two reads above each used the reference sync_on added, so only the creator's is left.
    EXPECT_EQ(host::strong_count(h), 1);
    real().release_key_pair(h);
  }
  expect_panic(real().take_sync(generate(13)), kUnreachable + "Invalid variant for MlsCiphersuite: 13");

  // Raw keys are kept as given; the public part serializes and reads back.
  HostValue raw = real().take_sync(real().entry<entry::MlsSignatureKeyPair_from_raw>()(
      kEd25519Suite, real().bytes("priv"), real().bytes(std::string("\x01\xff", 2))));
  expect_action(raw, 0);
  const uintptr_t pair = handle_of(raw[1], 112);
  EXPECT_EQ(str(sync_on(pair, real().entry<entry::MlsSignatureKeyPair_private_key>())[1]), "priv");
  EXPECT_EQ(sync_on(pair, real().entry<entry::MlsSignatureKeyPair_signature_scheme>())[1].as_int32(),
            kEd25519);
  HostValue json = sync_on(pair, real().entry<entry::MlsSignatureKeyPair_serialize>());
  expect_action(json, 0);
  // The scheme 2055 is 0x0807 and the key bytes appear as decimal numbers, 0xFF as 255. The
  // private half does not appear in this document.
  EXPECT_EQ(str(json[1]), R"({"public":[1,255],"scheme":2055})");
  real().release_key_pair(pair);

  HostValue pub = real().take_sync(
      real().entry<entry::MlsSignatureKeyPair_deserialize_public>()(real().bytes(str(json[1]))));
  expect_action(pub, 0);
  const uintptr_t public_only = handle_of(pub[1], 112);
  EXPECT_EQ(sync_on(public_only, real().entry<entry::MlsSignatureKeyPair_public_key>())[1].bytes(),
            (std::vector<uint8_t>{1, 255}));
  // A pair read back from its public part answers an empty private key, not an error, so callers
  // have to look at the length.
  EXPECT_TRUE(
      sync_on(public_only, real().entry<entry::MlsSignatureKeyPair_private_key>())[1].bytes().empty());
  real().release_key_pair(public_only);

  struct Bad {
    std::string json;
    std::string prefix;
  };
  // The three inputs fail at different points: a field is absent, the scheme has no known meaning,
  // or the text is not JSON at all. They are engine errors and not faults, also for the last one
  // with its non-ASCII bytes.
  for (const Bad& b : {Bad{R"({"public":[1]})", "Failed to deserialize key pair: "},
                       Bad{R"({"public":[1],"scheme":1})", "Invalid signature scheme: 1"},
                       Bad{"caf\xc3\xa9", "Failed to deserialize key pair: "}}) {
    HostValue v =
        real().take_sync(real().entry<entry::MlsSignatureKeyPair_deserialize_public>()(real().bytes(b.json)));
    expect_action(v, 1);
    EXPECT_THAT(v[1].as_string(), StartsWith(b.prefix)) << b.json;
  }

  // The signer document of two raw keys, under the suite's scheme.
  HostValue signer = real().take_sync(
      real().entry<entry::serialize_signer>()(2, real().bytes(std::string("\x07", 1)), real().bytes("")));
  expect_action(signer, 0);
  EXPECT_EQ(str(signer[1]), R"({"private":[7],"public":[],"scheme":1027})");
  expect_panic(
      real().take_sync(real().entry<entry::serialize_signer>()(-1, real().bytes("a"), real().bytes("b"))),
      kUnreachable + "Invalid variant for MlsCiphersuite: -1");

  // Called directly with 0 instead of through sync_on, which would try to retain a handle that is
  // none.
  for (auto* f : {real().entry<entry::MlsSignatureKeyPair_public_key>(),
                  real().entry<entry::MlsSignatureKeyPair_private_key>(),
                  real().entry<entry::MlsSignatureKeyPair_serialize>()})
    expect_panic(real().take_sync(f(0)), "assertion failed: raw != 0");
}

TEST_F(Engine, Credentials) {
  HostValue v = real().take_sync(real().entry<entry::MlsCredential_basic>()(real().bytes("alice")));
  expect_action(v, 0);
  const uintptr_t basic = handle_of(v[1], 88);
  // The literal is split from "alice" because a hex escape takes all hex digits that follow, and
  // 'a' is one. The bytes are the type 1 in two bytes, the length 5 and the identity.
  const std::string basic_bytes = std::string("\x00\x01\x05", 3) + "alice";
  EXPECT_EQ(str(sync_on(basic, real().entry<entry::MlsCredential_serialize>())[1]), basic_bytes);
  EXPECT_EQ(str(sync_on(basic, real().entry<entry::MlsCredential_identity>())[1]), "alice");
  // For a basic credential the content is the identity itself, without the type and the length.
  EXPECT_EQ(str(sync_on(basic, real().entry<entry::MlsCredential_serialized_content>())[1]), "alice");
  EXPECT_EQ(sync_on(basic, real().entry<entry::MlsCredential_credential_type>())[1].as_int32(), 1);
  v = sync_on(basic, real().entry<entry::MlsCredential_certificates>());
  expect_action(v, 1);
  EXPECT_EQ(v[1].as_string(), "Not an X.509 credential");
  real().release_credential(basic);

  // The entries are not real certificates, and the one in the middle is empty. Creation keeps them
  // as they are, with their order and number, and the check below counts three.
  v = real().take_sync(real().entry<entry::MlsCredential_x509>()(real().byte_strings({"der1", "", "der3"})));
  expect_action(v, 0);
  const uintptr_t x509 = handle_of(v[1], 88);
  EXPECT_EQ(sync_on(x509, real().entry<entry::MlsCredential_credential_type>())[1].as_int32(), 2);
  v = sync_on(x509, real().entry<entry::MlsCredential_certificates>());
  expect_action(v, 0);
  ASSERT_EQ(v[1].size(), 3u);
  EXPECT_EQ(str(v[1][0]), "der1");
  EXPECT_TRUE(v[1][1].bytes().empty());
  EXPECT_EQ(str(v[1][2]), "der3");
  // Creation took the entries unread, so the failure only shows when an identity is asked for.
  v = sync_on(x509, real().entry<entry::MlsCredential_identity>());
  expect_action(v, 1);
  EXPECT_THAT(v[1].as_string(), StartsWith("Failed to extract identity: "));
  const std::string x509_bytes = str(sync_on(x509, real().entry<entry::MlsCredential_serialize>())[1]);
  real().release_credential(x509);

  // Deserialized credentials: both known types, and a type the interface
  // reports as 0.
  struct Read {
    std::string bytes;
    int64_t type;
  };
  // The third input has the type 0xABCD, a length of 1 and the content "z". It is read as type 0
  // but serializes to the same bytes, so an unknown credential passes through unchanged.
  for (const Read& r :
       {Read{basic_bytes, 1}, Read{x509_bytes, 2}, Read{std::string("\xab\xcd\x01z", 4), 0}}) {
    v = real().take_sync(real().entry<entry::MlsCredential_deserialize>()(real().bytes(r.bytes)));
    expect_action(v, 0);
    const uintptr_t c = handle_of(v[1], 88);
    EXPECT_EQ(sync_on(c, real().entry<entry::MlsCredential_credential_type>())[1].as_int32(), r.type);
    EXPECT_EQ(str(sync_on(c, real().entry<entry::MlsCredential_serialize>())[1]), r.bytes);
    // Retained through the engine's name: one function for the three types.
    real().retain(c);
    EXPECT_EQ(host::strong_count(c), 2);
    // Two releases: one for the retain above and one for the reference that came with the
    // creation.
    real().release_credential(c);
    real().release_credential(c);
  }
  // The first input ends within the two-byte type. The second is a complete credential with one
  // byte left over, which must be refused and not ignored.
  for (const std::string& bad : {std::string("\x00", 1), basic_bytes + "!"}) {
    v = real().take_sync(real().entry<entry::MlsCredential_deserialize>()(real().bytes(bad)));
    expect_action(v, 1);
    EXPECT_THAT(v[1].as_string(), StartsWith("Failed to deserialize credential: "));
  }
  for (auto* f :
       {real().entry<entry::MlsCredential_serialize>(), real().entry<entry::MlsCredential_identity>(),
        real().entry<entry::MlsCredential_serialized_content>()})
    expect_panic(real().take_sync(f(0)), "assertion failed: raw != 0");
  expect_panic(real().take_sync(real().entry<entry::MlsCredential_credential_type>()(0)),
               "assertion failed: raw != 0");
}

TEST_F(Engine, LifetimeChecks) {
  auto check = real().entry<entry::check_lifetime_at>();
  // The arguments are the start, the end and the instant to check. 15 lies between 10 and 20, so
  // the check passes and there is no reason to report.
  HostValue v = real().take_sync(check(10, 20, 15));
  expect_action(v, 0);
  EXPECT_EQ(v[1].describe(), "[true, null]");
  // 9 lies before the start and 25 after the end. 20 is the end itself and fails too, so the end
  // is exclusive.
  for (uint64_t at : {uint64_t{9}, uint64_t{20}, uint64_t{25}}) {
    v = real().take_sync(check(10, 20, at));
    // A failed check is still a successful call: the answer is in the first field, and action 1 is
    // kept for instants that cannot be represented.
    expect_action(v, 0);
    EXPECT_FALSE(v[1][0].as_bool()) << at;
    EXPECT_FALSE(v[1][1].as_string().empty()) << "a failed check says why";
  }
  // The range is the widest possible, so the instant alone can be the cause of the error. The next
  // call, one second earlier, passes with the same range.
  v = real().take_sync(check(0, ~uint64_t{0}, 253402300800ull));
  expect_action(v, 1);
  EXPECT_EQ(v[1].as_string(), "Not a representable instant: 253402300800");
  v = real().take_sync(check(0, ~uint64_t{0}, 253402300799ull));
  expect_action(v, 0);
  EXPECT_TRUE(v[1][0].as_bool());

  // No bytes at all, and a package that ends after two bytes. Both are errors and not faults.
  for (const std::string& bad : {std::string(""), std::string("\x00\x01", 2)}) {
    v = real().take_sync(real().entry<entry::key_package_lifetime>()(real().bytes(bad)));
    expect_action(v, 1);
    EXPECT_THAT(v[1].as_string(), StartsWith("Failed to deserialize key package: "));
  }
}

// MLS messages built by hand: a private application message and a public
// proposal (a Remove from member 0); nothing in them is checked but their
// framing.
std::string private_application() {
  // The version and the wire format 2, a private message. The size is given explicitly because the
  // first byte is zero and would end the literal.
  std::string m("\x00\x01\x00\x02", 4);
  // Fields of variable length start with their length: 3 for "gid" here, 0x0c for 12 bytes and
  // 0x28 for 40 bytes further down. A change to one of them needs its length changed too.
  m += std::string("\x03gid", 4);
  m += std::string("\x00\x00\x00\x00\x00\x00\x00\x2a", 8);  // epoch 42
  m += std::string("\x01\x00", 2);                          // application, no authenticated data
  m += '\x0c' + std::string(12, '\xee');
  m += '\x28' + std::string(40, '\xcc');
  return m;
}

std::string public_proposal() {
  // Wire format 1, a public message. It differs from the private one in this byte and in carrying
  // its content in the clear.
  std::string m("\x00\x01\x00\x01", 4);
  m += std::string("\x01g", 2);
  // Chosen to have the highest bit set, so that the test notices a bridge which loses the upper
  // half of the range.
  m += std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8);  // the largest epoch
  m += std::string("\x01\x00\x00\x00\x00", 5);              // member 0
  m += std::string("\x00\x02", 2);                          // no authenticated data, proposal
  m += std::string("\x00\x03\x00\x00\x00\x01", 6);          // Remove leaf 1
  m += '\x20' + std::string(32, '\x22');                    // signature
  m += '\x20' + std::string(32, '\x33');                    // membership tag
  return m;
}

TEST_F(Engine, MessageInspection) {
  auto type = real().entry<entry::mls_message_content_type>();
  auto epoch = real().entry<entry::mls_message_extract_epoch>();
  auto group = real().entry<entry::mls_message_extract_group_id>();
  struct Case {
    std::string message;
    std::string type;
    uint64_t epoch;
    std::string group_id;
  };
  // The expected values are those written by the two builders above. The epochs 42 and
  // 18446744073709551615 are compared through u64, as the second one arrives negative.
  for (const Case& c : {Case{private_application(), "application", 42, "gid"},
                        Case{public_proposal(), "proposal", ~uint64_t{0}, "g"}}) {
    SCOPED_TRACE(c.type);
    HostValue v = real().take_sync(type(real().bytes(c.message)));
    expect_action(v, 0);
    EXPECT_EQ(v[1].as_string(), c.type);
    v = real().take_sync(epoch(real().bytes(c.message)));
    expect_action(v, 0);
    EXPECT_EQ(u64(v[1]), c.epoch);
    v = real().take_sync(group(real().bytes(c.message)));
    expect_action(v, 0);
    EXPECT_EQ(str(v[1]), c.group_id);
  }

  // A trailing byte, a truncation and a message that is no protocol message.
  const std::string not_protocol = std::string("\x00\x01\x00\x05", 4) + "kp";
  struct Bad {
    std::string message;
    std::string prefix;
  };
  for (const Bad& b : {Bad{private_application() + "!", "Failed to deserialize message: "},
                       Bad{private_application().substr(0, 10), "Failed to deserialize message: "}}) {
    for (auto* f : {type, group}) {
      HostValue v = real().take_sync(f(real().bytes(b.message)));
      expect_action(v, 1);
      EXPECT_THAT(v[1].as_string(), StartsWith(b.prefix));
    }
    HostValue v = real().take_sync(epoch(real().bytes(b.message)));
    expect_action(v, 1);
    EXPECT_THAT(v[1].as_string(), StartsWith(b.prefix));
  }
  HostValue v = real().take_sync(type(real().bytes(not_protocol)));
  expect_action(v, 1);
  EXPECT_THAT(v[1].as_string(), HasSubstr("message"));
  // A whole key package in an MLSMessage is no protocol message.
  const uintptr_t engine = open("kp.db");
  const Device d = device();
  HostValue kp = create_key_package(engine, d);
  expect_action(kp, 0);
  // The engine returns a bare key package. The four bytes in front, version and wire format 5,
  // make it a whole MLSMessage, so it parses and is then refused for its kind.
  const std::string kp_message = std::string("\x00\x01\x00\x05", 4) + str(kp[1][0]);
  for (auto* f : {type, group}) {
    v = real().take_sync(f(real().bytes(kp_message)));
    expect_action(v, 1);
    EXPECT_EQ(
        v[1].as_string(),
        "Not a protocol message: expected mls_public_message or mls_private_message, got mls_key_package");
  }
  real().release(engine);
  // These functions have no handle, but a null pointer for the message is a fault as it is with
  // the engine's operations.
  expect_panic(real().take_sync(type(nullptr)), "invalid argument: a required pointer is null");
}

TEST_F(Engine, IsClosedOfANullHandleFaults) {
  expect_panic(real().take_sync(real().entry<entry::MlsEngine_is_closed>()(0)), "assertion failed: raw != 0");
}

// ---- Commits, proposals and the queue ----------------------------------------

TEST_F(Engine, CommitsProposalsAndTheQueueThroughTheInterface) {
  // Two engines over two databases play the two devices. They share nothing but the bytes the test
  // carries from one to the other.
  const uintptr_t a = open("a.db");
  const uintptr_t b = open("b.db");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  const Device alice = device();
  const Device bob = device();
  const std::string group = "conversation-1";
  // Adding: commit, welcome and bare group information, all three present.
  HostValue added = group_with_member(a, alice, b, bob, group);
  ASSERT_EQ(added[1].size(), 3u);
  EXPECT_EQ(str(added[1][1]).substr(0, 4), std::string("\x00\x01\x00\x03", 4)) << "an MLSMessage welcome";
  // A bare GroupInfo starts with the version and the ciphersuite code 1, where a message would
  // have its wire format. The flexible commit below gives the wrapped form, which starts with 4 in
  // that place.
  EXPECT_EQ(str(added[1][2]).substr(0, 4), std::string("\x00\x01\x00\x01", 4)) << "a bare GroupInfo";
  HostValue type =
      real().take_sync(real().entry<entry::mls_message_content_type>()(real().bytes(str(added[1][0]))));
  EXPECT_EQ(type[1].as_string(), "commit");
  HostValue merged = on(a, [&](HostPort p, uintptr_t e) {
    real().entry<entry::MlsEngine_merge_pending_commit>()(p, e, real().bytes(group));
  });
  expect_action(merged, 0);
  EXPECT_TRUE(merged[1].is_null());

  // B joins from the welcome and agrees with A on the epoch authenticator.
  HostValue joined = on(b, [&](HostPort p, uintptr_t e) {
    real().entry<entry::MlsEngine_join_group_from_welcome>()(p, e, real().config(kEd25519Suite, 1),
                                                             real().bytes(str(added[1][1])), nullptr,
                                                             real().bytes(bob.signer));
  });
  expect_action(joined, 0);
  EXPECT_EQ(str(joined[1][0]), group);
  // Both members derive this value from the secrets of the epoch, so equal values show that they
  // hold the same group state.
  auto authenticator = [&](uintptr_t engine) {
    HostValue v = on(engine, [&](HostPort p, uintptr_t e) {
      real().entry<entry::MlsEngine_group_epoch_authenticator>()(p, e, real().bytes(group));
    });
    expect_action(v, 0);
    return str(v[1]);
  };
  EXPECT_EQ(authenticator(a), authenticator(b));

  // A proposal, then the queue seen, cleared and refusing a malformed reference.
  HostValue proposed = on(a, [&](HostPort p, uintptr_t e) {
    // The 1 is the leaf to be removed, which is bob's.
    real().entry<entry::MlsEngine_propose_remove>()(p, e, real().bytes(group), real().bytes(alice.signer), 1);
  });
  expect_action(proposed, 0);
  ASSERT_EQ(proposed[1].size(), 1u);
  type = real().take_sync(real().entry<entry::mls_message_content_type>()(real().bytes(str(proposed[1][0]))));
  EXPECT_EQ(type[1].as_string(), "proposal");
  HostValue listed = on(a, [&](HostPort p, uintptr_t e) {
    real().entry<entry::MlsEngine_group_pending_proposals>()(p, e, real().bytes(group));
  });
  expect_action(listed, 0);
  ASSERT_EQ(listed[1].size(), 1u);
  EXPECT_EQ(listed[1][0][0].as_int32(), 1) << "remove";
  EXPECT_EQ(listed[1][0][1].as_int64(), 0);
  auto has_pending = [&] {
    HostValue v = on(a, [&](HostPort p, uintptr_t e) {
      real().entry<entry::MlsEngine_group_has_pending_proposals>()(p, e, real().bytes(group));
    });
    expect_action(v, 0);
    return v[1].as_bool();
  };
  EXPECT_TRUE(has_pending());
  HostValue refused = on(a, [&](HostPort p, uintptr_t e) {
    // A reference starts with its length, so not even an empty input is well formed. The error
    // comes from reading it and not from a search in the queue.
    real().entry<entry::MlsEngine_remove_pending_proposal>()(p, e, real().bytes(group), real().bytes(""));
  });
  expect_action(refused, 1);
  EXPECT_THAT(refused[1].as_string(), StartsWith("Failed to deserialize proposal ref: "));
  // The queue has to be empty before the commits that follow, as a commit may take up waiting
  // proposals. Bob's removal would then happen here and the explicit one below would not find him.
  expect_action(on(a,
                   [&](HostPort p, uintptr_t e) {
                     real().entry<entry::MlsEngine_clear_pending_proposals>()(p, e, real().bytes(group));
                   }),
                0);
  EXPECT_FALSE(has_pending());

  // A flexible commit with only the ratchet tree asked for: group information as a message.
  HostValue flexible = on(a, [&](HostPort p, uintptr_t e) {
    auto* o = real().fn<decltype(&kestrel_cst_new_box_autoadd_flexible_commit_options)>(
        "kestrel_cst_new_box_autoadd_flexible_commit_options")();
    // No packages and no leaves: the commit changes no members. The lists are passed empty, not
    // left out.
    o->key_packages = real().byte_strings({});
    o->remove_leaf_indices = real().u32s({});
    o->include_ratchet_tree = 1;
    o->authenticated_data = real().bytes("aad");
    real().entry<entry::MlsEngine_flexible_commit>()(p, e, real().bytes(group), real().bytes(alice.signer),
                                                     o);
  });
  expect_action(flexible, 0);
  ASSERT_EQ(flexible[1].size(), 3u);
  // Nobody was added, so there is no welcome, but the record keeps its three fields with null in
  // that place.
  EXPECT_TRUE(flexible[1][1].is_null());
  EXPECT_EQ(str(flexible[1][2]).substr(0, 4), std::string("\x00\x01\x00\x04", 4))
      << "an MLSMessage GroupInfo";

  // Removing: no welcome; the removed leaf refuses a second removal.
  HostValue removed = on(a, [&](HostPort p, uintptr_t e) {
    real().entry<entry::MlsEngine_remove_members>()(p, e, real().bytes(group), real().bytes(alice.signer),
                                                    real().u32s({1}));
  });
  expect_action(removed, 0);
  ASSERT_EQ(removed[1].size(), 3u);
  EXPECT_TRUE(removed[1][1].is_null());
  // The same call again, with no merge in between. It fails, so the first removal was already in
  // force when it answered.
  removed = on(a, [&](HostPort p, uintptr_t e) {
    real().entry<entry::MlsEngine_remove_members>()(p, e, real().bytes(group), real().bytes(alice.signer),
                                                    real().u32s({1}));
  });
  expect_action(removed, 1);
  EXPECT_THAT(removed[1].as_string(), StartsWith("Failed to remove members: "));
  // Holds the answer of a self-update, despite its name. The group and the engine are valid, so
  // the broken signer text is the cause of the error.
  HostValue epoch = on(a, [&](HostPort p, uintptr_t e) {
    real().entry<entry::MlsEngine_self_update>()(p, e, real().bytes(group), real().bytes("{"));
  });
  expect_action(epoch, 1);
  EXPECT_THAT(epoch[1].as_string(), StartsWith("Failed to deserialize signer: "));
  real().release(a);
  real().release(b);
}

// Joining, messages and group state through the real library: the result
// records field by field as the receiver sees them.
TEST_F(Engine, JoiningMessagesAndGroupStateThroughTheInterface) {
  const uintptr_t a = open("ja.db");
  const uintptr_t b = open("jb.db");
  const uintptr_t c = open("jc.db");
  ASSERT_TRUE(a != 0 && b != 0 && c != 0);
  const Device alice = device();
  const Device bob = device();
  const Device carol = device();
  const std::string group = "conversation-j";
  // For entry points that take nothing beyond the port, the engine and the group. `auto` lets one
  // lambda serve them all, whatever their exact type.
  auto by_group = [&](uintptr_t e, auto entry_point) {
    return on(e, [&](HostPort p, uintptr_t h) { entry_point(p, h, real().bytes(group)); });
  };
  // No merge call follows here, and still alice's next message can be read by bob in the epoch he
  // joins. Her engine is in that epoch once the add has answered.
  HostValue added = group_with_member(a, alice, b, bob, group);
  const std::string welcome = str(added[1][1]);

  // The welcome inspected, its secret exported, then joined.
  HostValue info = on(b, [&](HostPort p, uintptr_t e) {
    // The welcome is used three times: inspected, exported from and joined. The first two must
    // leave the key package's private keys in place, or the join would have nothing to open it
    // with.
    real().entry<entry::MlsEngine_inspect_welcome>()(p, e, real().config(kEd25519Suite, 1),
                                                     real().bytes(welcome));
  });
  expect_action(info, 0);
  ASSERT_EQ(info[1].size(), 4u);
  EXPECT_EQ(str(info[1][0]), group);
  EXPECT_EQ(info[1][1].as_int32(), kEd25519Suite);
  EXPECT_EQ(info[1][2].as_int64(), 0);
  EXPECT_EQ(info[1][3].as_int64(), 1);
  HostValue welcome_secret = on(b, [&](HostPort p, uintptr_t e) {
    real().entry<entry::MlsEngine_export_welcome_secret>()(p, e, real().config(kEd25519Suite, 1),
                                                           real().bytes(welcome), real().bytes("l"),
                                                           real().bytes("c"), 32);
  });
  expect_action(welcome_secret, 0);
  EXPECT_EQ(welcome_secret[1].bytes().size(), 32u);
  HostValue joined = on(b, [&](HostPort p, uintptr_t e) {
    real().entry<entry::MlsEngine_join_group_from_welcome>()(
        p, e, real().config(kEd25519Suite, 1), real().bytes(welcome), nullptr, real().bytes(bob.signer));
  });
  expect_action(joined, 0);
  ASSERT_EQ(joined[1].size(), 1u);
  EXPECT_EQ(str(joined[1][0]), group);
  HostValue exported = on(b, [&](HostPort p, uintptr_t e) {
    real().entry<entry::MlsEngine_export_secret>()(p, e, real().bytes(group), real().bytes("l"),
                                                   real().bytes("c"), 32);
  });
  expect_action(exported, 0);
  // The same label, context and length give the same secret before and after the join, as both are
  // derived from the epoch the welcome leads to.
  EXPECT_EQ(exported[1].bytes(), welcome_secret[1].bytes());

  // A message with authenticated data, and its record at the receiver.
  HostValue sent = on(a, [&](HostPort p, uintptr_t e) {
    real().entry<entry::MlsEngine_create_message>()(p, e, real().bytes(group), real().bytes(alice.signer),
                                                    real().bytes("bonjour"), real().bytes("aad"));
  });
  expect_action(sent, 0);
  ASSERT_EQ(sent[1].size(), 1u);
  const std::string message = str(sent[1][0]);
  HostValue got = on(b, [&](HostPort p, uintptr_t e) {
    real().entry<entry::MlsEngine_process_message>()(p, e, real().bytes(group), real().bytes(message));
  });
  expect_action(got, 0);
  ASSERT_EQ(got[1].size(), 7u);
  // The text of field 3 is spliced in from the reply itself, so this line checks the other six
  // fields and the next one the message.
  EXPECT_EQ(got[1].describe(), "[i32:0, i64:0, i64:1, " + got[1][3].describe() + ", false, false, null]");
  EXPECT_EQ(str(got[1][3]), "bonjour");
  // The same bytes once more. The key of a message is used up when it is read, so a second attempt
  // has to fail.
  HostValue replay = on(b, [&](HostPort p, uintptr_t e) {
    real().entry<entry::MlsEngine_process_message>()(p, e, real().bytes(group), real().bytes(message));
  });
  expect_action(replay, 1);
  EXPECT_THAT(replay[1].as_string(), StartsWith("Failed to process message: "));
  // A message whose result the engine keeps: the same bytes get the same
  // reply once more through the keeping entry, and the plain one refuses
  // them as ever.
  HostValue second = on(a, [&](HostPort p, uintptr_t e) {
    real().entry<entry::MlsEngine_create_message>()(p, e, real().bytes(group), real().bytes(alice.signer),
                                                    real().bytes("encore"), nullptr);
  });
  expect_action(second, 0);
  const std::string again = str(second[1][0]);
  std::vector<std::string> kept;
  // The first round reads the message and keeps the result, the second must answer from what was
  // kept, because the key is gone by then.
  for (int i = 0; i < 2; ++i) {
    HostValue reply = on(b, [&](HostPort p, uintptr_t e) {
      real().entry<entry::MlsEngine_process_message_keeping_result>()(p, e, real().bytes(group),
                                                                      real().bytes(again), true, false);
    });
    expect_action(reply, 0);
    ASSERT_EQ(reply[1].size(), 7u);
    EXPECT_EQ(str(reply[1][3]), "encore");
    // The full description is stored, so the comparison below covers all seven fields and not just
    // the text.
    kept.push_back(reply[1].describe());
  }
  EXPECT_EQ(kept[0], kept[1]);
  HostValue plain = on(b, [&](HostPort p, uintptr_t e) {
    real().entry<entry::MlsEngine_process_message>()(p, e, real().bytes(group), real().bytes(again));
  });
  expect_action(plain, 1);
  EXPECT_THAT(plain[1].as_string(), StartsWith("Failed to process message: "));
  // Released once the caller stored it: the keeping entry refuses the bytes
  // too.
  HostValue released = on(b, [&](HostPort p, uintptr_t e) {
    real().entry<entry::MlsEngine_release_kept_result>()(p, e, real().bytes(group), real().bytes(again));
  });
  expect_action(released, 0);
  // After the release there is neither a kept result nor a key, so the keeping entry has no more
  // to offer than the plain one.
  HostValue gone = on(b, [&](HostPort p, uintptr_t e) {
    real().entry<entry::MlsEngine_process_message_keeping_result>()(p, e, real().bytes(group),
                                                                    real().bytes(again), true, false);
  });
  expect_action(gone, 1);
  EXPECT_THAT(gone[1].as_string(), StartsWith("Failed to process message: "));
  HostValue not_protocol = on(b, [&](HostPort p, uintptr_t e) {
    // A valid MLS message of the wrong kind. It gets its own error text, unlike a message that
    // cannot be read.
    real().entry<entry::MlsEngine_process_message>()(p, e, real().bytes(group), real().bytes(welcome));
  });
  expect_action(not_protocol, 1);
  EXPECT_EQ(not_protocol[1].as_string(),
            "Not a protocol message: expected mls_public_message or mls_private_message, got mls_welcome");

  // A commit adding carol, as B's inspection reports it before the merge.
  HostValue carol_kp = create_key_package(c, carol);
  HostValue add_carol = on(a, [&](HostPort p, uintptr_t e) {
    real().entry<entry::MlsEngine_add_members>()(p, e, real().bytes(group), real().bytes(alice.signer),
                                                 real().byte_strings({str(carol_kp[1][0])}));
  });
  expect_action(add_carol, 0);
  HostValue inspected = on(b, [&](HostPort p, uintptr_t e) {
    // The call applies the commit as well as describing it: with no merge call on bob's engine,
    // the queries below find three members and epoch 2.
    real().entry<entry::MlsEngine_process_message_with_inspect>()(p, e, real().bytes(group),
                                                                  real().bytes(str(add_carol[1][0])));
  });
  expect_action(inspected, 0);
  ASSERT_EQ(inspected[1].size(), 6u);
  // The kind of the result is 2 for a commit, where the application message above had 0.
  EXPECT_EQ(inspected[1][0].as_int32(), 2);
  EXPECT_EQ(inspected[1][2].as_int64(), 1);
  EXPECT_TRUE(inspected[1][3].is_null());
  ASSERT_EQ(inspected[1][4].size(), 5u);
  ASSERT_EQ(inspected[1][4][0].size(), 1u);
  EXPECT_EQ(str(inspected[1][4][0][0]).substr(0, 2), std::string("\x00\x01", 2)) << "a basic credential";
  EXPECT_EQ(inspected[1][4][1].typed_length(), 0u);
  // Compares the last 20 characters, which is the length of the expected text, so the longer
  // fields in front need not be spelled out.
  EXPECT_EQ(inspected[1][4].describe().substr(inspected[1][4].describe().size() - 20),
            "false, false, i64:0]");
  EXPECT_TRUE(inspected[1][5].is_null());

  // The queries.
  HostValue members = by_group(b, real().entry<entry::MlsEngine_group_members>());
  expect_action(members, 0);
  ASSERT_EQ(members[1].size(), 3u);
  EXPECT_EQ(members[1][1][0].as_int64(), 1);
  EXPECT_EQ(str(members[1][1][2]), bob.public_key);
  HostValue leaf_index = on(b, [&](HostPort p, uintptr_t e) {
    // Carol's credential is passed, taken from the third member. The search compares credentials,
    // and leaf 0 is the first one that matches.
    real().entry<entry::MlsEngine_group_member_leaf_index>()(p, e, real().bytes(group),
                                                             real().bytes(str(members[1][2][1])));
  });
  expect_action(leaf_index, 0);
  EXPECT_EQ(leaf_index[1].as_int64(), 0) << "all three are called alice: the lowest leaf holds it";
  HostValue none = on(b, [&](HostPort p, uintptr_t e) {
    // The highest 32-bit number is far outside the tree. A leaf without a member answers null and
    // is no error.
    real().entry<entry::MlsEngine_group_member_at>()(p, e, real().bytes(group), 4294967295u);
  });
  expect_action(none, 0);
  EXPECT_TRUE(none[1].is_null());
  EXPECT_EQ(by_group(b, real().entry<entry::MlsEngine_group_own_index>())[1].as_int64(), 1);
  // The group starts at epoch 0, and adding bob and then carol brings it to 2.
  EXPECT_EQ(by_group(b, real().entry<entry::MlsEngine_group_epoch>())[1].as_int64(), 2);
  EXPECT_TRUE(by_group(b, real().entry<entry::MlsEngine_group_is_active>())[1].as_bool());
  EXPECT_EQ(str(by_group(b, real().entry<entry::MlsEngine_group_id>())[1]), group);
  EXPECT_EQ(by_group(b, real().entry<entry::MlsEngine_group_ciphersuite>())[1].as_int32(), kEd25519Suite);
  EXPECT_EQ(str(by_group(b, real().entry<entry::MlsEngine_group_credential>())[1]),
            std::string("\x00\x01\x05", 3) + "alice");
  // A single zero byte is the length of an empty list, so a group without extensions does not
  // answer empty bytes.
  EXPECT_EQ(str(by_group(b, real().entry<entry::MlsEngine_group_extensions>())[1]), std::string(1, '\0'));
  // One byte for the length and 32 for the tag. The encryption key of the leaf below has the same
  // form, while the signature key is compared without a length in front.
  EXPECT_EQ(by_group(b, real().entry<entry::MlsEngine_group_confirmation_tag>())[1].bytes().size(), 33u);
  EXPECT_EQ(by_group(b, real().entry<entry::MlsEngine_group_epoch_authenticator>())[1].bytes(),
            by_group(a, real().entry<entry::MlsEngine_group_epoch_authenticator>())[1].bytes());
  HostValue leaf = by_group(b, real().entry<entry::MlsEngine_group_own_leaf_node>());
  expect_action(leaf, 0);
  ASSERT_EQ(leaf[1].size(), 5u);
  EXPECT_EQ(str(leaf[1][1]), bob.public_key);
  EXPECT_EQ(leaf[1][2].bytes().size(), 33u);
  ASSERT_EQ(leaf[1][3].size(), 5u);
  EXPECT_EQ(leaf[1][3][0].typed_kind(), HOST_TYPED_UINT16);
  EXPECT_EQ(leaf[1][4].size(), 0u);
  HostValue context = by_group(b, real().entry<entry::MlsEngine_export_group_context>());
  expect_action(context, 0);
  ASSERT_EQ(context[1].size(), 6u);
  EXPECT_EQ(context[1][1].as_int64(), 2);
  HostValue configuration = by_group(b, real().entry<entry::MlsEngine_group_configuration>());
  expect_action(configuration, 0);
  EXPECT_EQ(configuration[1].describe(), "[i32:0, i32:1, i64:16, i64:5, i64:1000]");
  HostValue psk = on(b, [&](HostPort p, uintptr_t e) {
    // The group has only reached epoch 2, so it holds nothing for 99. That is null and not an
    // error.
    real().entry<entry::MlsEngine_get_past_resumption_psk>()(p, e, real().bytes(group), 99);
  });
  expect_action(psk, 0);
  EXPECT_TRUE(psk[1].is_null());
  HostValue set = on(b, [&](HostPort p, uintptr_t e) {
    auto* cfg = real().config(kEd25519Suite, 0);
    // One more than the highest value allowed. The other fields are valid, so the error can only
    // concern the padding.
    cfg->padding_size = 65536;
    real().entry<entry::MlsEngine_set_configuration>()(p, e, real().bytes(group), cfg);
  });
  expect_action(set, 1);
  EXPECT_EQ(set[1].as_string(), "Padding size must be at most 65535, got 65536");

  // Two more devices join by external commit, one in each form.
  HostValue group_info = on(a, [&](HostPort p, uintptr_t e) {
    // Taken while alice is at epoch 2. The commits of the two joiners are never delivered to her,
    // so the same group information serves both.
    real().entry<entry::MlsEngine_export_group_info>()(p, e, real().bytes(group), real().bytes(alice.signer));
  });
  expect_action(group_info, 0);
  HostValue tree = by_group(a, real().entry<entry::MlsEngine_export_ratchet_tree>());
  expect_action(tree, 0);
  for (bool v2 : {false, true}) {
    // Each round uses its own database, as the second device must know nothing of the first.
    const uintptr_t d = open(v2 ? "jd2.db" : "jd1.db");
    const Device joiner = device();
    HostValue ext = on(d, [&](HostPort p, uintptr_t e) {
      if (v2) {
        // This form is given the ratchet tree. The other passes null in that place, so it has to
        // find the tree in the group information.
        real().entry<entry::MlsEngine_join_group_external_commit_v2>()(
            p, e, real().config(kEd25519Suite, 1), real().bytes(str(group_info[1])),
            real().bytes(str(tree[1])), real().bytes(joiner.signer), real().bytes("dave"),
            real().bytes(joiner.public_key), nullptr, 1, real().bytes("aad"));
      } else {
        real().entry<entry::MlsEngine_join_group_external_commit>()(
            p, e, real().config(kEd25519Suite, 1), real().bytes(str(group_info[1])), nullptr,
            real().bytes(joiner.signer), real().bytes("erin"), real().bytes(joiner.public_key), nullptr);
      }
    });
    expect_action(ext, 0);
    ASSERT_EQ(ext[1].size(), 3u);
    EXPECT_EQ(str(ext[1][0]), group);
    HostValue ctype =
        real().take_sync(real().entry<entry::mls_message_content_type>()(real().bytes(str(ext[1][1]))));
    EXPECT_EQ(ctype[1].as_string(), "commit");
    // Releases the device inside the loop, since its handle is gone with the end of the round.
    real().release(d);
  }
  real().release(a);
  real().release(b);
  real().release(c);
}

}  // namespace

int main(int argc, char** argv) {
  // The application object must exist before a test runs, since the reply ports and processEvents
  // depend on Qt's event handling, and it has to last until the last test has ended.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
