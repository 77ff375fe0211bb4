// C++ view of the operation table (operations.def) for both sides of the
// interface: the C form of every argument kind, the entry points' function
// types, the preprocessor helpers that walk a row, and the content hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestrel_bridge/operations.def"
#include "kestrel_bridge/wire.h"

// ---- Preprocessor helpers -------------------------------------------------

#define KB_CAT(a, b) KB_CAT_I(a, b)
#define KB_CAT_I(a, b) a##b
#define KB_NARGS(...) KB_NARGS_I(__VA_ARGS__ __VA_OPT__(, ) 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define KB_NARGS_I(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, N, ...) N
// KB_EACH(M, a, b, ...) expands to M(1, a) M(2, b) ...
#define KB_EACH(M, ...) KB_CAT(KB_EACH_, KB_NARGS(__VA_ARGS__))(M, __VA_ARGS__)
#define KB_EACH_0(M, ...)
#define KB_EACH_1(M, a) M(1, a)
#define KB_EACH_2(M, a, b) KB_EACH_1(M, a) M(2, b)
#define KB_EACH_3(M, a, b, c) KB_EACH_2(M, a, b) M(3, c)
#define KB_EACH_4(M, a, b, c, d) KB_EACH_3(M, a, b, c) M(4, d)
#define KB_EACH_5(M, a, b, c, d, e) KB_EACH_4(M, a, b, c, d) M(5, e)
#define KB_EACH_6(M, a, b, c, d, e, f) KB_EACH_5(M, a, b, c, d, e) M(6, f)
#define KB_EACH_7(M, a, b, c, d, e, f, g) KB_EACH_6(M, a, b, c, d, e, f) M(7, g)
#define KB_EACH_8(M, a, b, c, d, e, f, g, h) KB_EACH_7(M, a, b, c, d, e, f, g) M(8, h)
#define KB_EACH_9(M, a, b, c, d, e, f, g, h, i) KB_EACH_8(M, a, b, c, d, e, f, g, h) M(9, i)
#define KB_EACH_10(M, a, b, c, d, e, f, g, h, i, j) KB_EACH_9(M, a, b, c, d, e, f, g, h, i) M(10, j)
#define KB_EACH_11(M, a, b, c, d, e, f, g, h, i, j, k) KB_EACH_10(M, a, b, c, d, e, f, g, h, i, j) M(11, k)
#define KB_EACH_12(M, a, b, c, d, e, f, g, h, i, j, k, l) \
  KB_EACH_11(M, a, b, c, d, e, f, g, h, i, j, k) M(12, l)
// Drops the leading comma of a list built from ", x" pieces.
#define KB_STRIP(...) KB_STRIP_I(__VA_ARGS__)
#define KB_STRIP_I(first, ...) __VA_ARGS__

// The C parameter list of an entry point: port (async), handle, arguments.
#define KB_PORT_PARAM_async , int64_t port_
#define KB_PORT_PARAM_sync
#define KB_HANDLE_PARAM_none
#define KB_HANDLE_PARAM_MlsEngine , uintptr_t handle_
#define KB_HANDLE_PARAM_MlsSignatureKeyPair , uintptr_t handle_
#define KB_HANDLE_PARAM_MlsCredential , uintptr_t handle_
#define KB_ARG_PARAM(i, k) , ::kestrel_wire::kind::k::wire arg##i
#define KB_PARAMS(mode, handle, ...) \
  KB_STRIP(KB_PORT_PARAM_##mode KB_HANDLE_PARAM_##handle KB_EACH(KB_ARG_PARAM, __VA_ARGS__))
#define KB_RETURN_async void
#define KB_RETURN_sync HostObject*
#define KB_ARG_TYPE(i, k) , ::kestrel_wire::kind::k::wire

// The function pointer type of an entry point (for the binding's look-ups).
#define KB_ENTRY_TYPE(mode, handle, ...) \
  KB_RETURN_##mode (*)(                  \
      KB_STRIP(KB_PORT_TYPE_##mode KB_HANDLE_TYPE_##handle KB_EACH(KB_ARG_TYPE, __VA_ARGS__)))
#define KB_PORT_TYPE_async , int64_t
#define KB_PORT_TYPE_sync
#define KB_HANDLE_TYPE_none
#define KB_HANDLE_TYPE_MlsEngine , uintptr_t
#define KB_HANDLE_TYPE_MlsSignatureKeyPair , uintptr_t
#define KB_HANDLE_TYPE_MlsCredential , uintptr_t

struct HostObject;

namespace kestrel_wire {

// The C form of every argument kind.
namespace kind {
struct text {
  using wire = wire_cst_list_prim_u_8_strict*;
};
struct bytes {
  using wire = wire_cst_list_prim_u_8_strict*;
};
struct secret {
  using wire = wire_cst_list_prim_u_8_strict*;
};
struct opt_bytes {
  using wire = wire_cst_list_prim_u_8_strict*;
};
struct byte_strings {
  using wire = wire_cst_list_list_prim_u_8_strict*;
};
struct u32_list {
  using wire = wire_cst_list_prim_u_32_strict*;
};
struct extensions {
  using wire = wire_cst_list_mls_extension*;
};
struct opt_extensions {
  using wire = wire_cst_list_mls_extension*;
};
struct opt_capabilities {
  using wire = wire_cst_mls_capabilities*;
};
struct config {
  using wire = wire_cst_mls_group_config*;
};
struct kp_options {
  using wire = wire_cst_key_package_options*;
};
struct fc_options {
  using wire = wire_cst_flexible_commit_options*;
};
struct ciphersuite {
  using wire = int32_t;
};
struct u16 {
  using wire = uint16_t;
};
struct u32 {
  using wire = uint32_t;
};
struct u64 {
  using wire = uint64_t;
};
struct flag {
  using wire = uint8_t;
};
struct opt_u32 {
  using wire = uint32_t*;
};
struct opt_u64 {
  using wire = uint64_t*;
};
}  // namespace kind

// Per operation: its entry point's name, debug name and function type.
namespace entry {
#define KB_ENTRY_INFO(mode, module, fn, handle, result, ...)                  \
  struct fn {                                                                 \
    static constexpr std::string_view name = "kestrel_wire_" #module "_" #fn; \
    static constexpr std::string_view debug_name = #fn;                       \
    static constexpr bool is_async = std::string_view(#mode) == "async";      \
    using type = KB_ENTRY_TYPE(mode, handle __VA_OPT__(, ) __VA_ARGS__);      \
  };
KESTREL_OPERATIONS(KB_ENTRY_INFO)
#undef KB_ENTRY_INFO
}  // namespace entry

#define KB_COUNT_ONE(...) +1
#define KB_COUNT_ASYNC(mode, ...) +(std::string_view(#mode) == "async" ? 1 : 0)
inline constexpr int kOperationCount = 0 KESTREL_OPERATIONS(KB_COUNT_ONE);
inline constexpr int kAsyncOperationCount = 0 KESTREL_OPERATIONS(KB_COUNT_ASYNC);
static_assert(kOperationCount == 100 && kAsyncOperationCount == 72, "the interface has 72 + 28 operations");

// The text the content hash is computed from: every row of the table, as the
// preprocessor spells it (layout and comments of the file do not count).
#define KB_ROW_TEXT(...) "op(" #__VA_ARGS__ ")\n"
#define KB_RECORD_TEXT(...) "record(" #__VA_ARGS__ ")\n"
#define KESTREL_INTERFACE_TEXT(OPERATIONS, RECORDS) OPERATIONS(KB_ROW_TEXT) RECORDS(KB_RECORD_TEXT)

// FNV-1a over the text, folded to a signed 32-bit value.
constexpr int32_t content_hash_of(std::string_view text) {
  uint32_t h = 2166136261u;
  for (char c : text) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return static_cast<int32_t>(h);
}

inline constexpr std::string_view kInterfaceText =
    KESTREL_INTERFACE_TEXT(KESTREL_OPERATIONS, KESTREL_RECORDS);
inline constexpr int32_t kContentHash = content_hash_of(kInterfaceText);

}  // namespace kestrel_wire
