// The frame every entry point runs in. An entry point takes over each raw
// argument at once (so that whatever happens, every argument structure is
// freed exactly once), then, on the caller's thread, decodes them in order,
// handle first. An asynchronous call queues one task that runs the operation
// under the handle's shared lock and posts one reply; a synchronous call runs
// it at once and returns the reply. A fault while decoding or running is
// answered as a panic reply. The call's handle reference and its decoded
// values are dropped before its reply leaves: once the caller has the reply,
// the call holds nothing of the caller's, so that the caller's last release
// of a handle destroys the object (and closes an engine's database) on the
// caller's thread, before that release returns.
//
// Plugging in an operation of the table: define its function in namespace
// kestrel::bridge::impl, taking the handle's object (if the operation has a
// handle) and the decoded arguments, returning the result value or an
// mls::Result of it, then write KESTREL_EXPORT_OPERATION(<function>).
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "decode.h"
#include "encode.h"
#include "handles.h"
#include "kestrel_bridge/exports.h"
#include "mls/result.h"
#include "runtime.h"

namespace kestrel::bridge {

enum class CallMode { Normal = 0, Sync = 1 };

// Built by every entry point before anything else; the debug name is for
// diagnostics only and never travels in a reply.
struct CallInfo {
  int64_t port;
  const char* debug_name;
  CallMode mode;
};

// The text of the fault being handled.
std::string current_fault_text() noexcept;

// One raw argument, owned until it is decoded.
template <typename K>
class Arg {
 public:
  using wire = typename Codec<K>::wire;
  explicit Arg(wire w) noexcept : w_(w) {}
  Arg(Arg&& o) noexcept : w_(o.w_), owned_(std::exchange(o.owned_, false)) {}
  Arg& operator=(Arg&&) = delete;
  ~Arg() {
    if (owned_) Codec<K>::discard(w_);
  }
  value_t<K> decode() {
    owned_ = false;
    return Codec<K>::decode(w_);
  }

 private:
  wire w_;
  bool owned_ = true;
};

// The handle argument, carrying the reference the caller added for the call.
template <typename T>
class HandleArg {
 public:
  explicit HandleArg(uintptr_t h) noexcept : h_(h) {}
  HandleArg(HandleArg&& o) noexcept : h_(std::exchange(o.h_, 0)) {}
  HandleArg& operator=(HandleArg&&) = delete;
  ~HandleArg() {
    if (h_ != 0) release_handle<T>(h_);
  }
  HandleRef<T> decode() {
    if (h_ == 0) throw Fault("assertion failed: raw != 0");
    return HandleRef<T>(std::exchange(h_, 0));
  }

 private:
  uintptr_t h_;
};

struct NoHandle {
  struct Ref {};
  Ref decode() { return {}; }
};

template <typename R>
struct Outcome {
  using value = R;
};
template <typename T>
struct Outcome<mls::Result<T>> {
  using value = T;
};
template <>
struct Outcome<mls::Result<void>> {
  using value = Unit;
};
template <>
struct Outcome<void> {
  using value = Unit;
};

// A success reply; one that hands over a new handle notes it, so that the
// reference is released when the reply is not delivered.
template <typename V>
Reply success_of(V&& v) {
  Reply out;
  if constexpr (IsNewHandle<std::decay_t<V>>::value) {
    out.handle = v.address();
    out.release = &release_handle<typename IsNewHandle<std::decay_t<V>>::type>;
  }
  out.tree = success_reply(encode(std::move(v)));
  return out;
}

// Turns an operation's outcome into a reply message.
template <typename R>
Reply reply_of(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (std::is_same_v<D, mls::Result<void>>) {
    return {r.ok() ? success_reply(::bridge::new_null()) : error_reply(r.error())};
  } else if constexpr (!std::is_same_v<typename Outcome<D>::value, D>) {
    return r.ok() ? success_of(std::move(r).value()) : Reply{error_reply(r.error())};
  } else {
    return success_of(std::move(r));
  }
}

template <typename Impl, typename H, typename Tuple>
struct ResultOf;
template <typename Impl, typename... V>
struct ResultOf<Impl, NoHandle::Ref, std::tuple<V...>> {
  using type = std::invoke_result_t<Impl&, V&&...>;
};
template <typename Impl, typename T, typename... V>
struct ResultOf<Impl, HandleRef<T>, std::tuple<V...>> {
  using type = std::invoke_result_t<Impl&, T&, V&&...>;
};

// Runs the operation with the decoded values; ResultKind (the table's result
// kind, or void to skip the check) must match what the function returns.
template <typename ResultKind, typename Impl, typename H, typename Tuple>
Reply run_operation(Impl& impl, H& handle, Tuple& values) {
  auto call = [&](auto&&... object) {
    return std::apply([&](auto&... v) { return impl(object..., std::move(v)...); }, values);
  };
  using R = typename ResultOf<Impl, H, Tuple>::type;
  if constexpr (!std::is_void_v<ResultKind>) {
    static_assert(std::is_same_v<typename Outcome<R>::value, value_t<ResultKind>>,
                  "the operation's function returns another type than the table's result");
  }
  if constexpr (std::is_same_v<H, NoHandle::Ref>) {
    if constexpr (std::is_void_v<R>) {
      call();
      return {success_reply(::bridge::new_null())};
    } else {
      return reply_of(call());
    }
  } else {
    std::shared_lock lock(handle.lock());
    if constexpr (std::is_void_v<R>) {
      call(handle.object());
      return {success_reply(::bridge::new_null())};
    } else {
      return reply_of(call(handle.object()));
    }
  }
}

// Runs the operation on the call's handle reference and decoded values,
// which it takes over and drops before returning (the values first, then the
// reference, which may be the last one of its object): the reply then goes
// out with nothing of the call left.
template <typename ResultKind, typename Impl, typename H, typename Tuple>
Reply run_and_drop(Impl& impl, H& handle, Tuple& values) noexcept {
  H ref = std::move(handle);
  Tuple taken = std::move(values);
  try {
    return run_operation<ResultKind>(impl, ref, taken);
  } catch (...) {
    return Reply{panic_reply(current_fault_text())};
  }
}

template <typename F>
class TaskOf final : public Task {
 public:
  explicit TaskOf(F&& f) : f_(std::move(f)) {}
  void run() noexcept override { f_(); }

 private:
  F f_;
};

template <typename ResultKind, bool kSerial = false, typename Impl, typename H, typename... A>
void call_async(int64_t port, const char* debug_name, Impl impl, H handle, A... args) noexcept {
  ensure_call_handler();
  const CallInfo info{port, debug_name, CallMode::Normal};
  try {
    auto ref = handle.decode();
    // An engine operation runs through the engine's strand, anything else
    // straight on the pool.
    std::optional<Strand> strand;
    if constexpr (kSerial && std::is_same_v<decltype(ref), HandleRef<::kestrel::MlsEngine>>) {
      strand = ref.object().strand();
    }
    std::tuple<decltype(args.decode())...> values{args.decode()...};
    auto body = [info, impl, ref = std::move(ref), values = std::move(values)]() mutable noexcept {
      const Reply reply = run_and_drop<ResultKind>(impl, ref, values);
      post_reply(info.port, reply);
      after_post_hook();
    };
    auto task = std::make_unique<TaskOf<decltype(body)>>(std::move(body));
    if (strand) {
      strand->submit(std::move(task));
    } else {
      submit(std::move(task));
    }
  } catch (...) {
    post_reply(port, panic_reply(current_fault_text()));
  }
}

template <typename ResultKind, typename Impl, typename H, typename... A>
HostObject* call_sync(const char* debug_name, Impl impl, H handle, A... args) noexcept {
  ensure_call_handler();
  const CallInfo info{0, debug_name, CallMode::Sync};
  (void)info;
  try {
    auto ref = handle.decode();
    std::tuple<decltype(args.decode())...> values{args.decode()...};
    return run_and_drop<ResultKind>(impl, ref, values).tree;
  } catch (...) {
    return panic_reply(current_fault_text());
  }
}

}  // namespace kestrel::bridge

#define KB_HANDLE_ARG_none \
  ::kestrel::bridge::NoHandle {}
#define KB_HANDLE_ARG_MlsEngine ::kestrel::bridge::HandleArg<::kestrel::MlsEngine>(handle_)
#define KB_HANDLE_ARG_MlsSignatureKeyPair \
  ::kestrel::bridge::HandleArg<::kestrel::MlsSignatureKeyPair>(handle_)
#define KB_HANDLE_ARG_MlsCredential ::kestrel::bridge::HandleArg<::kestrel::MlsCredential>(handle_)
#define KB_ARG_VALUE(i, k) , ::kestrel::bridge::Arg<::kestrel::bridge::kind::k>(arg##i)
// Every asynchronous row runs through its handle's strand when it has one.
#define KB_BODY_async(RK, name, impl, handle, ...)           \
  ::kestrel::bridge::call_async<RK, true>(port_, name, impl, \
                                          KB_HANDLE_ARG_##handle KB_EACH(KB_ARG_VALUE, __VA_ARGS__));
#define KB_BODY_sync(RK, name, impl, handle, ...)     \
  return ::kestrel::bridge::call_sync<RK>(name, impl, \
                                          KB_HANDLE_ARG_##handle KB_EACH(KB_ARG_VALUE, __VA_ARGS__));

// Defines an entry point `entry` for one row of the table, running `impl`.
#define KB_DEFINE_ENTRY_AS(entry, RK, impl, mode, fn, handle, ...)                               \
  extern "C" KESTREL_API KB_RETURN_##mode entry(KB_PARAMS(mode, handle, __VA_ARGS__)) noexcept { \
    KB_BODY_##mode(RK, #fn, impl, handle, __VA_ARGS__)                                           \
  }
#define KB_DEFINE_ENTRY(mode, module, fn, handle, result, ...)                      \
  KB_DEFINE_ENTRY_AS(kestrel_wire_##module##_##fn, ::kestrel::bridge::kind::result, \
                     ::kestrel::bridge::impl::fn, mode, fn, handle, __VA_ARGS__)

// Exports the entry point of the table's operation `fn`, implemented by
// kestrel::bridge::impl::fn.
#define KESTREL_EXPORT_OPERATION(fn) KESTREL_OP_##fn(KB_DEFINE_ENTRY)
