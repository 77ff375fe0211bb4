/*
 * Runs queued tasks on detached worker threads, posts replies to host ports, and defines the C
 * entry points by which the host sets up the process and frees what it received. submit puts a
 * task in the queue, a worker runs it, and post_reply sends a reply through the function held in
 * the post slot, then frees the tree. The slot's mutex and its two counts let the last shutdown
 * callback wait for posts still running. The host's function table is separate state under its own
 * mutex.
 */
#include "runtime.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge_runtime/host_tree.h"
#include "decode.h"
#include "handles.h"
#include "kestrel_bridge/exports.h"
#include "kestrel_bridge/table.h"

namespace kestrel::bridge {

namespace {

// ---- Call handler ----------------------------------------------------------

class Executor {
 public:
  // The threads capture this and are never joined, so the executor must outlive them. They start
  // in the constructor body, when the mutex, condition variable and queue are already built.
  explicit Executor(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) std::thread([this] { work(); }).detach();
  }
  void push(std::unique_ptr<Task> t) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(t));
    }
    // Notified after the lock is dropped, so the woken worker does not run straight into a held
    // mutex. One task needs one worker.
    ready_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::unique_ptr<Task> t;
      {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and a notify sent while no worker was waiting.
        ready_.wait(lock, [this] { return !queue_.empty(); });
        t = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock: other workers can take tasks meanwhile, and a task may submit
      // another, as a strand's turn does, which would deadlock if mutex_ were held here.
      t->run();
      t.reset();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Task>> queue_;
};

// hardware_concurrency may answer 0 when the number is unknown; the maximum with 1 keeps one
// worker, without which queued tasks would never run. Concurrent first calls still build a single
// executor, since the static is initialised once.
Executor& executor() {
  // Made once, on the first call of any entry point, and deliberately never
  // destroyed: workers may still run while the process exits.
  static Executor* e = new Executor(std::max(1u, std::thread::hardware_concurrency()));
  return *e;
}

// ---- Posting ---------------------------------------------------------------

bool discard_post(HostPort, HostObject*) { return true; }

struct PostSlot {
  std::mutex mutex;
  std::condition_variable idle;
  // Null until the host stores a function, and discard_post after the last shutdown; post_reply
  // treats both as not delivered.
  HostPostObjectFn post = nullptr;
  // Replies between reading post and finishing their cleanup; shutdown_callback waits for 0.
  int64_t in_flight = 0;
  int64_t live_contexts = 0;
};

// Never deleted, for the same reason as the executor: a detached worker may still use the slot
// while the process exits.
PostSlot& slot() {
  static PostSlot* s = new PostSlot;
  return *s;
}

// With two live contexts, the first call takes the count from 2 to 1 and returns; the second
// reaches 0 and swaps in discard_post, so later replies are dropped. The wait releases the mutex,
// which lets running posts lower in_flight. The last call must not come from inside a post, as it
// would wait for itself.
void shutdown_callback() {
  PostSlot& s = slot();
  std::unique_lock lock(s.mutex);
  if (--s.live_contexts > 0) return;
  s.live_contexts = 0;
  s.post = &discard_post;
  // The context is about to go: no post may still be running into it.
  s.idle.wait(lock, [&] { return s.in_flight == 0; });
}

// ---- Host runtime table ----------------------------------------------------

struct HostApi {
  HostApiFunction post_object = nullptr;
  HostApiFunction new_persistent_handle = nullptr;
  HostApiFunction delete_persistent_handle = nullptr;
  HostApiFunction new_weak_handle = nullptr;
  HostApiFunction delete_weak_handle = nullptr;
  HostApiFunction current_context = nullptr;
  HostApiFunction enter_context = nullptr;
  HostApiFunction exit_context = nullptr;
  HostApiFunction new_native_port = nullptr;
  HostApiFunction close_native_port = nullptr;
};

std::mutex g_host_api_mutex;
HostApi g_host_api;

// Atomic because one thread sets the hook while workers read it.
std::atomic<AfterPostHook> g_after_post_hook{nullptr};

}  // namespace

void ensure_call_handler() { (void)executor(); }

void submit(std::unique_ptr<Task> task) { executor().push(std::move(task)); }

// The function is read and in_flight raised under one lock. Were they separate, a shutdown could
// see 0 in between and return just before this post ran into the departing context.
void post_reply(HostPort port, Reply reply) noexcept {
  PostSlot& s = slot();
  HostPostObjectFn post;
  {
    std::lock_guard lock(s.mutex);
    post = s.post;
    ++s.in_flight;
  }
  // Called without the lock, so posts from several workers can overlap. discard_post also answers
  // true, which is why acceptance alone does not count as delivery.
  const bool accepted = post != nullptr && post(port, reply.tree);
  // A refused or discarded reply still owns its buffers and its handle.
  const bool delivered = accepted && post != &discard_post;
  ::bridge::free_tree(reply.tree, !delivered);
  // On delivery the handle's reference passes to the receiver; otherwise it is given back here, or
  // the object would never be freed.
  if (!delivered && reply.handle != 0 && reply.release != nullptr) reply.release(reply.handle);
  {
    std::lock_guard lock(s.mutex);
    --s.in_flight;
  }
  s.idle.notify_all();
}

void set_after_post_hook(AfterPostHook hook) noexcept { g_after_post_hook.store(hook); }

void after_post_hook() noexcept {
  // Loaded once, so a hook cleared between the test and the call cannot lead to a null call.
  if (AfterPostHook hook = g_after_post_hook.load()) hook();
}

void retain_handle(uintptr_t handle) noexcept {
  // The strong count lies 16 bytes below the address that serves as the handle.
  auto* strong = reinterpret_cast<std::atomic<int64_t>*>(handle - 16);
  const int64_t before = strong->fetch_add(1, std::memory_order_relaxed);
  // Aborts if the object had no reference left, or if the count has passed half its range.
  // Stopping at half leaves room for other threads' increments before the abort takes effect.
  if (before <= 0 || before > std::numeric_limits<int64_t>::max() / 2) std::abort();
}

}  // namespace kestrel::bridge

using namespace kestrel::bridge;

extern "C" {

KESTREL_API int32_t kestrel_content_hash(void) { return kestrel_wire::kContentHash; }

KESTREL_API void kestrel_store_post_object(HostPostObjectFn post) {
  PostSlot& s = slot();
  std::lock_guard lock(s.mutex);
  s.post = post;
}

// Answers -1 for a null table or another major version and leaves the stored functions as they
// were; 0 means they were replaced.
KESTREL_API intptr_t kestrel_init_host_api(void* table) {
  const auto* t = static_cast<const HostApiTable*>(table);
  if (t == nullptr || t->major != HOST_API_MAJOR_VERSION) return -1;
  HostApi api;
  // The array has no length: an entry with a null name ends it. Unknown names are skipped, names
  // not found stay null, and the last of two equal names wins.
  for (const HostApiEntry* e = t->functions; e != nullptr && e->name != nullptr; ++e) {
    const std::string_view name = e->name;
    if (name == "post_object")
      api.post_object = e->function;
    else if (name == "new_persistent_handle")
      api.new_persistent_handle = e->function;
    else if (name == "delete_persistent_handle")
      api.delete_persistent_handle = e->function;
    else if (name == "new_weak_handle")
      api.new_weak_handle = e->function;
    else if (name == "delete_weak_handle")
      api.delete_weak_handle = e->function;
    else if (name == "current_context")
      api.current_context = e->function;
    else if (name == "enter_context")
      api.enter_context = e->function;
    else if (name == "exit_context")
      api.exit_context = e->function;
    else if (name == "new_native_port")
      api.new_native_port = e->function;
    else if (name == "close_native_port")
      api.close_native_port = e->function;
  }
  // The table is filled locally and copied whole under the lock, so a reader cannot see it half
  // replaced.
  std::lock_guard lock(g_host_api_mutex);
  g_host_api = api;
  return 0;
}

// Each call counts one more context, and the callback must run once for each; the same function is
// returned every time.
KESTREL_API KestrelShutdownCallback kestrel_create_shutdown_callback(void) {
  PostSlot& s = slot();
  std::lock_guard lock(s.mutex);
  ++s.live_contexts;
  return &shutdown_callback;
}

// Passes false, as post_reply does for a delivered reply.
KESTREL_API void kestrel_free_sync_reply_object(HostObject* reply) { ::bridge::free_tree(reply, false); }

KESTREL_API void kestrel_free_sync_reply_bytes(WireSyncReplyBytes reply) { std::free(reply.ptr); }

KESTREL_API void kestrel_free_zero_copy_buffer_u8(void*, void* peer) { free_zero_copy_peer(peer); }
KESTREL_API void kestrel_free_zero_copy_buffer_u16(void*, void* peer) { free_zero_copy_peer(peer); }
KESTREL_API void kestrel_free_zero_copy_buffer_u32(void*, void* peer) { free_zero_copy_peer(peer); }
KESTREL_API void kestrel_free_zero_copy_buffer_u64(void*, void* peer) { free_zero_copy_peer(peer); }
// The signed and floating kinds share the function of their width.
KESTREL_API void kestrel_free_zero_copy_buffer_i8(void*, void*)
    __attribute__((alias("kestrel_free_zero_copy_buffer_u8")));
// An alias needs its target defined in this same source file and names it by its plain C symbol,
// so the unsigned functions must stay here under extern "C".
KESTREL_API void kestrel_free_zero_copy_buffer_i16(void*, void*)
    __attribute__((alias("kestrel_free_zero_copy_buffer_u16")));
KESTREL_API void kestrel_free_zero_copy_buffer_i32(void*, void*)
    __attribute__((alias("kestrel_free_zero_copy_buffer_u32")));
KESTREL_API void kestrel_free_zero_copy_buffer_f32(void*, void*)
    __attribute__((alias("kestrel_free_zero_copy_buffer_u32")));
KESTREL_API void kestrel_free_zero_copy_buffer_i64(void*, void*)
    __attribute__((alias("kestrel_free_zero_copy_buffer_u64")));
KESTREL_API void kestrel_free_zero_copy_buffer_f64(void*, void*)
    __attribute__((alias("kestrel_free_zero_copy_buffer_u64")));

KESTREL_API void kestrel_handle_retain_MlsEngine(uintptr_t handle) { retain_handle(handle); }
// One function under the three names.
KESTREL_API void kestrel_handle_retain_MlsSignatureKeyPair(uintptr_t)
    __attribute__((alias("kestrel_handle_retain_MlsEngine")));
KESTREL_API void kestrel_handle_retain_MlsCredential(uintptr_t)
    __attribute__((alias("kestrel_handle_retain_MlsEngine")));

// Releasing is done per type, while retaining only touches the count and so can share one
// function.
KESTREL_API void kestrel_handle_release_MlsEngine(uintptr_t handle) {
  release_handle<kestrel::MlsEngine>(handle);
}
KESTREL_API void kestrel_handle_release_MlsSignatureKeyPair(uintptr_t handle) {
  release_handle<kestrel::MlsSignatureKeyPair>(handle);
}
KESTREL_API void kestrel_handle_release_MlsCredential(uintptr_t handle) {
  release_handle<kestrel::MlsCredential>(handle);
}

KESTREL_API uint8_t* kestrel_byte_buffer_new(int32_t length) {
  if (length < 0) return nullptr;
  return static_cast<uint8_t*>(wire_alloc_zeroed(static_cast<std::size_t>(length), 1));
}

KESTREL_API uint8_t* kestrel_byte_buffer_resize(uint8_t* buffer, int32_t old_length, int32_t new_length) {
  // Null here means the buffer was not touched and still belongs to the caller.
  if (old_length < 0 || new_length < 0) return nullptr;
  // realloc with size 0 may free the block and return null, which the next line would take for
  // lack of memory; asking for 1 byte avoids that.
  auto* p =
      static_cast<uint8_t*>(std::realloc(buffer, new_length == 0 ? 1 : static_cast<std::size_t>(new_length)));
  if (p == nullptr) std::abort();
  // Only growth needs clearing: from 4 to 10 bytes, offsets 4 to 9 are set to zero.
  if (new_length > old_length)
    std::memset(p + old_length, 0, static_cast<std::size_t>(new_length - old_length));
  return p;
}

KESTREL_API void kestrel_byte_buffer_free(uint8_t* buffer, int32_t) { std::free(buffer); }

// No operation of this interface waits for a host-side function, so a
// delivered output has no taker: its buffer is freed.
KESTREL_API void kestrel_host_callback_deliver_output(int32_t, uint8_t* buffer, int32_t, int32_t) {
  std::free(buffer);
}

// Library-side references to host objects are the host's persistent handles.
KESTREL_API uintptr_t kestrel_host_opaque_encode(void* persistent_handle) {
  return reinterpret_cast<uintptr_t>(persistent_handle);
}
KESTREL_API void* kestrel_host_opaque_decode(uintptr_t encoded) { return reinterpret_cast<void*>(encoded); }
KESTREL_API void kestrel_host_opaque_drop_persistent_handle(void* persistent_handle) {
  // Copied under the lock and called after it, so host code never runs while g_host_api_mutex is
  // held. Before a table is stored the pointer is null and the call does nothing.
  HostApiFunction drop;
  {
    std::lock_guard lock(g_host_api_mutex);
    drop = g_host_api.delete_persistent_handle;
  }
  if (drop != nullptr && persistent_handle != nullptr)
    reinterpret_cast<void (*)(void*)>(drop)(persistent_handle);
}

// No function is registered for dispatch by number: calling either is a
// fatal internal error.
KESTREL_API void kestrel_dispatch_primary(void) { std::abort(); }
KESTREL_API HostObject* kestrel_dispatch_sync(void) { std::abort(); }

}  // extern "C"
