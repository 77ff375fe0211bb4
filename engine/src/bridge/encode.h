// Encoders from engine values to host object trees, and the reply messages.
// Encoders take the value over: byte and number lists move into the reply
// without copying (the receiver frees them through the release function).
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bridge_runtime/host_tree.h"
#include "handles.h"
#include "values.h"

namespace kestrel::bridge {

enum class ReplyAction : int32_t { success = 0, error = 1, close_stream = 2, panic = 3 };

HostObject* reply_message(ReplyAction action, HostObject* payload);
inline HostObject* success_reply(HostObject* payload) { return reply_message(ReplyAction::success, payload); }
HostObject* error_reply(const std::string& text);
HostObject* panic_reply(const std::string& text);

HostObject* encode(Unit);
HostObject* encode(bool v);
HostObject* encode(uint16_t v);
HostObject* encode(uint32_t v);
HostObject* encode(uint64_t v);
HostObject* encode(std::string&& v);
HostObject* encode(List<uint8_t>&& v);
HostObject* encode(List<uint16_t>&& v);
HostObject* encode(List<uint32_t>&& v);

template <typename E>
requires std::is_enum_v<E> HostObject* encode(E v) { return ::bridge::new_int32(static_cast<int32_t>(v)); }

#define KB_RECORD_ENCODE_DECL(Name, ...) HostObject* encode(Name&& r);
KESTREL_RECORDS(KB_RECORD_ENCODE_DECL)
#undef KB_RECORD_ENCODE_DECL

template <typename T>
HostObject* encode(std::optional<T>&& v) {
  if (!v) return ::bridge::new_null();
  return encode(std::move(*v));
}

template <typename T>
HostObject* encode(std::vector<T>&& v) {
  HostObject* a = ::bridge::new_array(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) a->value.as_array.values[i] = encode(std::move(v[i]));
  return a;
}

// A handle payload: the address and the object's size hint; the reference
// moves to the receiver.
template <typename T>
HostObject* encode(NewHandle<T>&& h) {
  HostObject* a = ::bridge::new_array(2);
  a->value.as_array.values[0] = ::bridge::new_int64(static_cast<int64_t>(h.address()));
  a->value.as_array.values[1] = ::bridge::new_int64(size_hint<T>());
  h.release();
  return a;
}

}  // namespace kestrel::bridge
