// Calling the engine library: the operation table's rows as C++ types, the
// argument encoders, the one-shot reply port, reply decoding by action, and
// the asynchronous and synchronous call paths (internal to the binding).
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <array>
#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "bridge_runtime/host_value.h"
#include "engine_binding/api_types.h"
#include "engine_binding/engine_errors.h"
#include "engine_binding/engine_lib.h"
#include "kestrel_bridge/exports.h"
#include "kestrel_bridge/table.h"
#include "mls/secure_bytes.h"

class QObject;

namespace engine_binding {

namespace kind = ::kestrel_wire::kind;

// ---- The table's rows as types --------------------------------------------

template <typename... T>
struct KindList {};
template <typename First, typename... Rest>
struct DropFirst {
  using type = KindList<Rest...>;
};

namespace handle_tag {
struct none {};
struct MlsEngine {};
struct MlsSignatureKeyPair {};
struct MlsCredential {};
}  // namespace handle_tag

// Row<entry::fn>: position in the table, handle type, argument kinds in
// parameter order, result kind as the table spells it.
template <typename Entry>
struct Row;

namespace row_index {
#define KB_ROW_INDEX(mode, module, fn, ...) fn,
enum : int { KESTREL_OPERATIONS(KB_ROW_INDEX) };
#undef KB_ROW_INDEX
}  // namespace row_index

#define KB_KIND_TYPE(i, k) , ::kestrel_wire::kind::k
#define KB_ROW_TRAITS(mode, module, fn, handle, result, ...)                         \
  template <>                                                                        \
  struct Row<::kestrel_wire::entry::fn> {                                            \
    static constexpr int index = row_index::fn;                                      \
    using Handle = handle_tag::handle;                                               \
    using Kinds = typename DropFirst<void KB_EACH(KB_KIND_TYPE, __VA_ARGS__)>::type; \
    static constexpr std::string_view result_kind = #result;                         \
  };
KESTREL_OPERATIONS(KB_ROW_TRAITS)
#undef KB_ROW_TRAITS
#undef KB_KIND_TYPE

// Field counts of the records that cross the interface.
namespace field_count {
#define KB_RECORD_FIELDS(name, ...) inline constexpr std::size_t name = KB_NARGS(__VA_ARGS__);
KESTREL_RECORDS(KB_RECORD_FIELDS)
#undef KB_RECORD_FIELDS
}  // namespace field_count

// ---- Library exports ---------------------------------------------------------

// The operation entry points, allocators and handle counts, each looked up on
// first use.
class EngineLibWire {
 public:
  explicit EngineLibWire(RuntimeBinding& runtime) : runtime_(runtime) {}

  template <typename Entry>
  typename Entry::type entry() {
    static constexpr std::string_view name = Entry::name;
    static const std::string text(name);
    return runtime_.symbol<typename Entry::type>(entries_[Row<Entry>::index], text.c_str());
  }

  decltype(&kestrel_cst_new_list_prim_u_8_strict) newListU8() {
    return runtime_.symbol<decltype(&kestrel_cst_new_list_prim_u_8_strict)>(
        newListU8_, "kestrel_cst_new_list_prim_u_8_strict");
  }
  decltype(&kestrel_cst_new_list_list_prim_u_8_strict) newListListU8() {
    return runtime_.symbol<decltype(&kestrel_cst_new_list_list_prim_u_8_strict)>(
        newListListU8_, "kestrel_cst_new_list_list_prim_u_8_strict");
  }
  decltype(&kestrel_cst_new_list_prim_u_32_loose) newListU32() {
    return runtime_.symbol<decltype(&kestrel_cst_new_list_prim_u_32_loose)>(
        newListU32_, "kestrel_cst_new_list_prim_u_32_loose");
  }
  decltype(&kestrel_cst_new_box_autoadd_mls_group_config) newGroupConfig() {
    return runtime_.symbol<decltype(&kestrel_cst_new_box_autoadd_mls_group_config)>(
        newGroupConfig_, "kestrel_cst_new_box_autoadd_mls_group_config");
  }

  using HandleFn = void (*)(uintptr_t);
  HandleFn retain(handle_tag::MlsEngine) {
    return runtime_.symbol<HandleFn>(retainEngine_, "kestrel_handle_retain_MlsEngine");
  }
  HandleFn release(handle_tag::MlsEngine) {
    return runtime_.symbol<HandleFn>(releaseEngine_, "kestrel_handle_release_MlsEngine");
  }
  HandleFn retain(handle_tag::MlsSignatureKeyPair) {
    return runtime_.symbol<HandleFn>(retainKeyPair_, "kestrel_handle_retain_MlsSignatureKeyPair");
  }
  HandleFn release(handle_tag::MlsSignatureKeyPair) {
    return runtime_.symbol<HandleFn>(releaseKeyPair_, "kestrel_handle_release_MlsSignatureKeyPair");
  }

  RuntimeBinding& runtime() { return runtime_; }

 private:
  RuntimeBinding& runtime_;
  std::array<std::atomic<void*>, ::kestrel_wire::kOperationCount> entries_{};
  std::atomic<void*> newListU8_{nullptr};
  std::atomic<void*> newListListU8_{nullptr};
  std::atomic<void*> newListU32_{nullptr};
  std::atomic<void*> newGroupConfig_{nullptr};
  std::atomic<void*> retainEngine_{nullptr};
  std::atomic<void*> releaseEngine_{nullptr};
  std::atomic<void*> retainKeyPair_{nullptr};
  std::atomic<void*> releaseKeyPair_{nullptr};
};

// ---- Argument encoders ----------------------------------------------------

// Each kind the app passes: a lookup of the allocators it needs (done before
// anything is allocated, so that a missing symbol leaks nothing) and the
// encoding of the app's value into a structure the library allocated. Every
// structure belongs to the library once the entry point is called.
template <typename Kind>
struct Encoder;

wire_cst_list_prim_u_8_strict* encodeBytes(EngineLibWire& wire, const uint8_t* data, qsizetype length);

template <>
struct Encoder<kind::bytes> {
  static void prepare(EngineLibWire& wire) { wire.newListU8(); }
  static kind::bytes::wire encode(EngineLibWire& wire, const QByteArray& value) {
    return encodeBytes(wire, reinterpret_cast<const uint8_t*>(value.constData()), value.size());
  }
};
template <>
struct Encoder<kind::secret> {
  static void prepare(EngineLibWire& wire) { wire.newListU8(); }
  static kind::secret::wire encode(EngineLibWire& wire, const mls::SecureBytes& value) {
    return encodeBytes(wire, value.data(), static_cast<qsizetype>(value.size()));
  }
};
template <>
struct Encoder<kind::text> {
  static void prepare(EngineLibWire& wire) { wire.newListU8(); }
  static kind::text::wire encode(EngineLibWire& wire, const QString& value);
};
template <>
struct Encoder<kind::opt_bytes> {
  static void prepare(EngineLibWire& wire) { wire.newListU8(); }
  static kind::opt_bytes::wire encode(EngineLibWire& wire, const std::optional<QByteArray>& value) {
    return value ? Encoder<kind::bytes>::encode(wire, *value) : nullptr;
  }
};
template <>
struct Encoder<kind::byte_strings> {
  static void prepare(EngineLibWire& wire) {
    wire.newListU8();
    wire.newListListU8();
  }
  static kind::byte_strings::wire encode(EngineLibWire& wire, const QList<QByteArray>& value);
};
template <>
struct Encoder<kind::u32_list> {
  static void prepare(EngineLibWire& wire) { wire.newListU32(); }
  static kind::u32_list::wire encode(EngineLibWire& wire, const QList<uint32_t>& value);
};
template <>
struct Encoder<kind::config> {
  static void prepare(EngineLibWire& wire) { wire.newGroupConfig(); }
  static kind::config::wire encode(EngineLibWire& wire, const MlsGroupConfig& value);
};
template <>
struct Encoder<kind::flag> {
  static void prepare(EngineLibWire&) {}
  static kind::flag::wire encode(EngineLibWire&, bool value) { return value ? 1 : 0; }
};
template <>
struct Encoder<kind::ciphersuite> {
  static void prepare(EngineLibWire&) {}
  static kind::ciphersuite::wire encode(EngineLibWire&, MlsCiphersuite value) {
    return static_cast<int32_t>(value);
  }
};

// The length check of the u32 list encoder, on its own for tests.
void requireAligned(const void* p, std::size_t elementSize);

// ---- Replies -----------------------------------------------------------------

// How a reply is read: the success decoder and whether the operation has the
// text error decoder. Decoders are function objects whose `kind` names the
// table's result kind they read.
template <typename Decoder>
struct ReplyCodec {
  Decoder success;
  bool hasErrorDecoder = true;
  using Result = std::invoke_result_t<const Decoder&, const bridge::HostValue&>;
};

// Reads the action of a reply message [action, payload] and answers the
// payload of a success; every other action is thrown: 1 as `EngineError`
// (or the generic failure without error decoder), 2 as
// `CloseStreamException`, 3 as `EnginePanicException`, any other as
// "Unsupported message (action=N)".
const bridge::HostValue& successPayload(const bridge::HostValue& message, bool hasErrorDecoder);

template <typename Decoder>
typename ReplyCodec<Decoder>::Result decodeReply(const ReplyCodec<Decoder>& codec,
                                                 const bridge::HostValue& message) {
  return codec.success(successPayload(message, codec.hasErrorDecoder));
}

// A synchronous reply object turned into an app value: its external buffers
// are taken over (and released once the value goes), the object is freed with
// the library's function, whatever happens. A kind the app does not read
// fails with "Can't read invalid data type K".
bridge::HostValue takeSyncReply(RuntimeBinding& runtime, HostObject* reply);

// A one-shot reply port whose message resumes the awaiting coroutine from
// the Qt event loop of the thread that opened it, never inline. A port
// abandoned before its message came drops the message.
class ReplyPort {
 public:
  ReplyPort();
  ~ReplyPort();
  ReplyPort(const ReplyPort&) = delete;
  ReplyPort& operator=(const ReplyPort&) = delete;

  HostPort id() const { return id_; }

 private:
  struct State {
    std::optional<bridge::HostValue> message;
    std::coroutine_handle<> waiting;
    bool abandoned = false;
  };

 public:
  // Awaiting the port answers its message.
  struct Awaiter {
    State* state;
    bool await_ready() const noexcept;
    void await_suspend(std::coroutine_handle<> waiting) noexcept;
    bridge::HostValue await_resume();
  };
  Awaiter operator co_await() { return Awaiter{state_.get()}; }

 private:
  std::shared_ptr<State> state_;
  HostPort id_;
};

// ---- The call paths ------------------------------------------------------

class EngineLibApiImpl {
 public:
  explicit EngineLibApiImpl(LoadedLibrary library) : runtime_(std::move(library)), wire_(runtime_) {}

  RuntimeBinding& runtime() { return runtime_; }
  EngineLibWire& wire() { return wire_; }

  // An asynchronous call: `call` starts the export with the port's
  // identifier; the reply is decoded when it comes.
  template <typename Decoder>
  QCoro::Task<typename ReplyCodec<Decoder>::Result> executeAsync(ReplyCodec<Decoder> codec,
                                                                 std::function<void(HostPort)> call) {
    ReplyPort port;
    call(port.id());
    bridge::HostValue message = co_await port;
    if constexpr (std::is_void_v<typename ReplyCodec<Decoder>::Result>) {
      decodeReply(codec, message);
    } else {
      typename ReplyCodec<Decoder>::Result result = decodeReply(codec, message);
      co_return result;
    }
  }

  // A synchronous call: `call` runs the export and answers its reply object.
  template <typename Decoder>
  typename ReplyCodec<Decoder>::Result executeSync(const ReplyCodec<Decoder>& codec,
                                                   const std::function<HostObject*()>& call) {
    bridge::HostValue message = takeSyncReply(runtime_, runSync(call));
    return decodeReply(codec, message);
  }

  // Starts row `Entry` of the table: looks up the entry point and the
  // allocators, encodes the arguments in parameter order, adds the call's
  // handle reference, and calls the export (after the port for an
  // asynchronous row). Answers the reply object of a synchronous row.
  template <typename Entry, typename... A>
  auto invoke(HostPort port, uintptr_t handle, const A&... args) {
    return invokeWith<Entry>(wire_.entry<Entry>(), port, handle, args...);
  }
  // The same through another function of the row's C type (the testing
  // library's echo of the row).
  template <typename Entry, typename... A>
  auto invokeWith(typename Entry::type fn, HostPort port, uintptr_t handle, const A&... args) {
    using R = Row<Entry>;
    prepareAll(typename R::Kinds{});
    auto encoded = encodeAll(typename R::Kinds{}, args...);
    return std::apply(
        [&](auto... w) {
          if constexpr (std::is_same_v<typename R::Handle, handle_tag::none>) {
            (void)handle;
            if constexpr (Entry::is_async)
              fn(port, w...);
            else
              return fn(w...);
          } else {
            wire_.retain(typename R::Handle{})(handle);
            if constexpr (Entry::is_async)
              fn(port, handle, w...);
            else
              return fn(handle, w...);
          }
        },
        encoded);
  }

 private:
  // Runs a synchronous call function; a failure of the binding's own passes
  // unchanged, any other becomes "EXECUTE_SYNC_ABORT " and its text.
  static HostObject* runSync(const std::function<HostObject*()>& call);

  template <typename... K>
  void prepareAll(KindList<K...>) {
    (Encoder<K>::prepare(wire_), ...);
  }
  template <typename... K, typename... A>
  std::tuple<typename K::wire...> encodeAll(KindList<K...>, const A&... args) {
    static_assert(sizeof...(K) == sizeof...(A), "one argument per kind of the row");
    // Braced initialisation: encoded in parameter order.
    return std::tuple<typename K::wire...>{Encoder<K>::encode(wire_, args)...};
  }

  RuntimeBinding runtime_;
  EngineLibWire wire_;
};

// The API object of the initialised binding (a `StateError` before).
inline EngineLibApiImpl& api() { return EngineLib::instance().api(); }

// Row `Entry` called asynchronously through the initialised binding, its
// reply read by `decoder`. Everything up to the call of the export happens
// before the task first suspends, so the arguments are only read while the
// caller's expression is still being evaluated.
template <typename Entry, typename Decoder, typename... A>
QCoro::Task<typename ReplyCodec<Decoder>::Result> callAsync(Decoder decoder, uintptr_t handle,
                                                            const A&... args) {
  static_assert(Entry::is_async, "an asynchronous row");
  static_assert(Row<Entry>::result_kind == Decoder::kind, "the decoder reads the row's result kind");
  EngineLibApiImpl& impl = api();
  ReplyPort port;
  impl.invoke<Entry>(port.id(), handle, args...);
  bridge::HostValue message = co_await port;
  const ReplyCodec<Decoder> codec{decoder, true};
  if constexpr (std::is_void_v<typename ReplyCodec<Decoder>::Result>) {
    decodeReply(codec, message);
  } else {
    typename ReplyCodec<Decoder>::Result result = decodeReply(codec, message);
    co_return result;
  }
}

// Row `Entry` called synchronously through the initialised binding.
template <typename Entry, typename Decoder, typename... A>
typename ReplyCodec<Decoder>::Result callSync(Decoder decoder, bool hasErrorDecoder, uintptr_t handle,
                                              const A&... args) {
  static_assert(!Entry::is_async, "a synchronous row");
  static_assert(Row<Entry>::result_kind == Decoder::kind, "the decoder reads the row's result kind");
  EngineLibApiImpl& impl = api();
  return impl.executeSync(ReplyCodec<Decoder>{decoder, hasErrorDecoder},
                          [&]() -> HostObject* { return impl.invoke<Entry>(0, handle, args...); });
}

}  // namespace engine_binding
