// Test-only entry points, built into the testing variant of the library only
// (kestrelcore_testing). They run through the same frame, decoders and
// encoders as the real entry points:
// - kestrel_testing_echo_<function>: one per row of the operation table, with
//   the row's exact C signature; the operation answers with an array of its
//   decoded arguments, encoded back (so every row's decoding can be checked
//   before the engine behind it exists);
// - engines over in-memory databases and operations that hold, fault or fail;
// - the engines' clock moved forward (kestrel_testing_advance_clock).
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/lifetime.h"
#include "frame.h"

namespace kestrel::bridge::testing {

template <typename T>
constexpr bool is_handle_object = std::is_same_v<T, MlsEngine> || std::is_same_v<T, MlsSignatureKeyPair> ||
                                  std::is_same_v<T, MlsCredential>;

// The reply of an echo: the tree already built.
struct Echoed {
  HostObject* tree;
};
HostObject* encode(Echoed&& e) { return e.tree; }

struct Echo {
  template <typename... V>
  Echoed operator()(V&&... v) const {
    std::vector<HostObject*> parts;
    (
        [&] {
          if constexpr (!is_handle_object<std::remove_cvref_t<V>>)
            parts.push_back(bridge::encode(std::move(v)));
        }(),
        ...);
    HostObject* a = ::bridge::new_array(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) a->value.as_array.values[i] = parts[i];
    return {a};
  }
};

std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
bool g_gate_open = false;
int g_holding = 0;

Unit hold(MlsEngine&) {
  std::unique_lock lock(g_gate_mutex);
  ++g_holding;
  g_gate_cv.notify_all();
  g_gate_cv.wait(lock, [] { return g_gate_open; });
  --g_holding;
  return {};
}

// The hook that holds one worker right after its post.
std::mutex g_post_mutex;
std::condition_variable g_post_cv;
bool g_post_armed = false;
bool g_post_held = false;
bool g_post_released = false;

void hold_after_post() {
  std::unique_lock lock(g_post_mutex);
  if (!g_post_armed) return;
  g_post_armed = false;
  g_post_held = true;
  g_post_cv.notify_all();
  g_post_cv.wait(lock, [] { return g_post_released; });
  g_post_held = false;
}

// The same as an engine operation: it holds the engine's op_lock while it
// waits, and is queued like every engine operation.
Unit hold_engine(MlsEngine& e) {
  std::unique_lock<std::mutex> op = e.core().lock_engine();
  return hold(e);
}

Unit fault(MlsEngine&, std::string text) { throw Fault(text); }

mls::Result<Unit> fail(MlsEngine&, std::string text) { return mls::make_error(std::move(text)); }

// Sample results of every encoding form.
mls::Result<ProcessedMessageResult> sample_processed(uint64_t epoch) {
  ProcessedMessageResult r;
  r.message_type = ProcessedMessageType::proposal;
  r.sender_leaf_index = 3;
  r.epoch = epoch;
  r.is_proposal = true;
  r.proposal_type = MlsProposalType::custom;
  return r;
}

AddMembersResult sample_add_members() {
  AddMembersResult r;
  r.commit = std::vector<uint8_t>{1, 2, 3};
  r.welcome = Bytes();  // empty
  return r;
}

MlsLeafNodeInfo sample_leaf_node() {
  MlsLeafNodeInfo r;
  r.credential = std::vector<uint8_t>{9};
  r.capabilities.versions = std::vector<uint16_t>{1};
  r.capabilities.ciphersuites = std::vector<uint16_t>{1, 0xF042};
  r.extensions.push_back(MlsExtension{0xFF00, std::vector<uint8_t>{5, 6}});
  return r;
}

// A real engine over an in-memory database.
NewHandle<MlsEngine> new_engine() {
  auto core = engine::MlsEngine::create(":memory:", mls::SecureBytes(mls::Bytes(32, 0x5A)));
  if (!core.ok()) throw Fault(core.error());
  return NewHandle<MlsEngine>::make(std::move(core).value());
}

}  // namespace kestrel::bridge::testing

#define KB_DEFINE_ECHO_ENTRY(mode, module, fn, handle, result, ...)                                         \
  KB_DEFINE_ENTRY_AS(kestrel_testing_echo_##fn, void, ::kestrel::bridge::testing::Echo{}, mode, fn, handle, \
                     __VA_ARGS__)
KESTREL_OPERATIONS(KB_DEFINE_ECHO_ENTRY)

using namespace kestrel::bridge;

extern "C" {

// A new engine handle over an in-memory database, holding one reference for
// the caller.
// Answers 0 when the engine cannot be made.
KESTREL_API uintptr_t kestrel_testing_new_engine(void) noexcept {
  try {
    return testing::new_engine().release();
  } catch (...) {
    return 0;
  }
}

KESTREL_API int64_t kestrel_testing_engines_alive(void) { return kestrel::MlsEngine::alive(); }

// Moves the clock of every engine of the process (the time lifetimes are
// tested at, and the time past-epoch secrets are kept by) `seconds`
// further; calls add up. Thread-safe.
KESTREL_API void kestrel_testing_advance_clock(int64_t seconds) {
  kestrel::engine::advance_unix_now(seconds);
}

// An asynchronous engine operation that waits until the gate opens.
KESTREL_API void kestrel_testing_hold(int64_t port_, uintptr_t handle_) noexcept {
  call_async<void>(port_, "MlsEngine_testing_hold", &testing::hold, KB_HANDLE_ARG_MlsEngine);
}

KESTREL_API void kestrel_testing_hold_engine(int64_t port_, uintptr_t handle_) noexcept {
  call_async<void, true>(port_, "MlsEngine_testing_hold_engine", &testing::hold_engine,
                         KB_HANDLE_ARG_MlsEngine);
}

// Blocks until `count` hold operations are waiting at the gate.
KESTREL_API void kestrel_testing_wait_holding(int32_t count) {
  std::unique_lock lock(testing::g_gate_mutex);
  testing::g_gate_cv.wait(lock, [&] { return testing::g_holding >= count; });
}

KESTREL_API void kestrel_testing_set_gate(uint8_t open) {
  std::lock_guard lock(testing::g_gate_mutex);
  testing::g_gate_open = open != 0;
  testing::g_gate_cv.notify_all();
}

// Holds the worker of the next asynchronous call that posts its reply, right
// after the post, until released.
KESTREL_API void kestrel_testing_hold_next_post(void) {
  {
    std::lock_guard lock(testing::g_post_mutex);
    testing::g_post_armed = true;
    testing::g_post_held = false;
    testing::g_post_released = false;
  }
  set_after_post_hook(&testing::hold_after_post);
}

// Waits (20 s at most) until that worker holds; answers whether it does.
KESTREL_API uint8_t kestrel_testing_wait_post_held(void) {
  std::unique_lock lock(testing::g_post_mutex);
  return testing::g_post_cv.wait_for(lock, std::chrono::seconds(20), [] { return testing::g_post_held; }) ? 1
                                                                                                          : 0;
}

// Lets it go on and ends its task.
KESTREL_API void kestrel_testing_release_post(void) {
  std::lock_guard lock(testing::g_post_mutex);
  testing::g_post_armed = false;
  testing::g_post_released = true;
  testing::g_post_cv.notify_all();
}

// Operations whose work faults, or fails with an engine error, with `text`.
KESTREL_API void kestrel_testing_fault(int64_t port_, uintptr_t handle_,
                                       wire_cst_list_prim_u_8_strict* arg1) noexcept {
  call_async<void>(port_, "MlsEngine_testing_fault", &testing::fault, KB_HANDLE_ARG_MlsEngine,
                   Arg<kind::text>(arg1));
}
KESTREL_API HostObject* kestrel_testing_fault_sync(uintptr_t handle_,
                                                   wire_cst_list_prim_u_8_strict* arg1) noexcept {
  return call_sync<void>("MlsEngine_testing_fault", &testing::fault, KB_HANDLE_ARG_MlsEngine,
                         Arg<kind::text>(arg1));
}
KESTREL_API void kestrel_testing_fail(int64_t port_, uintptr_t handle_,
                                      wire_cst_list_prim_u_8_strict* arg1) noexcept {
  call_async<void>(port_, "MlsEngine_testing_fail", &testing::fail, KB_HANDLE_ARG_MlsEngine,
                   Arg<kind::text>(arg1));
}

// Sample results: 0 ProcessedMessageResult (epoch given), 1 AddMembersResult,
// 2 MlsLeafNodeInfo, 3 a new engine handle.
KESTREL_API HostObject* kestrel_testing_sample(int32_t which, uint64_t arg1) noexcept {
  switch (which) {
    case 0:
      return call_sync<kind::ProcessedMessageResult>("sample", &testing::sample_processed, NoHandle{},
                                                     Arg<kind::u64>(arg1));
    case 1:
      return call_sync<kind::AddMembersResult>("sample", &testing::sample_add_members, NoHandle{});
    case 2:
      return call_sync<kind::MlsLeafNodeInfo>("sample", &testing::sample_leaf_node, NoHandle{});
    default:
      return call_sync<kind::handle_MlsEngine>("sample", &testing::new_engine, NoHandle{});
  }
}

}  // extern "C"
