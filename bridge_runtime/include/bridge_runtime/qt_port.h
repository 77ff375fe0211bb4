// Reply ports on the Qt event loop. A port delivers exactly one message: the
// first post to it is converted at once (its external buffers are taken over)
// and handed to the port's handler by a queued call on the thread of the
// port's context object, never inline, even when the post comes from that
// thread. The port is closed from then on; later posts are refused.
#pragma once

#include <functional>

#include "bridge_runtime/host_object.h"
#include "bridge_runtime/host_value.h"

class QObject;

namespace bridge {

using PortHandler = std::function<void(HostValue message)>;

// Opens a one-shot port whose message is delivered on `context`'s thread.
// A port whose context is destroyed refuses posts; a message still queued
// for a destroyed context is dropped and its buffers released.
HostPort open_port(QObject* context, PortHandler handler);

// Closes a port that has not received its message; later posts are refused.
void close_port(HostPort port);

// The host post function (a HostPostObjectFn) to store in the engine library.
bool post_object(HostPort port, HostObject* message) noexcept;

// The host runtime's table of native functions ("post_object",
// "close_native_port"), for the engine library's host API set-up.
const HostApiTable* host_api_table();

}  // namespace bridge
