// Process-wide parts of the interface: the call handler (worker pool), the
// post function slot, and the posting of replies.
#pragma once

#include <memory>

#include "bridge_runtime/host_object.h"

namespace kestrel::bridge {

// One unit of work of an asynchronous call, owned by the executor.
class Task {
 public:
  virtual ~Task() = default;
  virtual void run() noexcept = 0;
};

// Queues a task on the call handler's executor (one worker thread per
// processor), creating the handler on first use. The handler is never torn
// down.
void ensure_call_handler();
void submit(std::unique_ptr<Task> task);

// A reply tree and the handle reference it hands over, if any.
struct Reply {
  HostObject* tree = nullptr;
  uintptr_t handle = 0;
  void (*release)(uintptr_t) noexcept = nullptr;
};

// Posts a reply to a port through the stored post function and frees the
// tree; a reply that is not delivered (refused, no post function, or after
// the last shutdown callback) releases the buffers and the handle it carried.
void post_reply(HostPort port, Reply reply) noexcept;
inline void post_reply(HostPort port, HostObject* tree) noexcept { post_reply(port, Reply{tree}); }

// A hook that an asynchronous call's task runs right after posting its
// reply, when one is set: only the testing library sets one, to hold a
// worker there.
using AfterPostHook = void (*)();
void set_after_post_hook(AfterPostHook hook) noexcept;
void after_post_hook() noexcept;

// Frees a zero-copy buffer's peer (the release functions of byte and number
// lists in replies).
void free_zero_copy_peer(void* peer) noexcept;

}  // namespace kestrel::bridge
