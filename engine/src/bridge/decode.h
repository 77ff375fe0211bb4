// Decoders of the argument structures. Each decoder takes over everything
// the structure owns: element buffers become the decoded values without
// copying, and headers, boxes and fixed structures are freed. A decoder frees
// the whole structure whether it succeeds or faults; discard() frees one that
// is never decoded. Faults are thrown as Fault with the text the reply carries.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrel_bridge/wire.h"
#include "values.h"

namespace kestrel::bridge {

struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Allocation for argument structures; a failed allocation ends the process.
void* wire_alloc_zeroed(std::size_t count, std::size_t size) noexcept;
// A non-null pointer that owns nothing, for lists of zero elements.
template <typename T>
T* empty_placeholder() {
  return reinterpret_cast<T*>(alignof(T));
}

Bytes decode_bytes(wire_cst_list_prim_u_8_strict* p);
SecretBytes decode_secret(wire_cst_list_prim_u_8_strict* p);
std::string decode_text(wire_cst_list_prim_u_8_strict* p);
std::optional<Bytes> decode_opt_bytes(wire_cst_list_prim_u_8_strict* p);
std::vector<Bytes> decode_byte_strings(wire_cst_list_list_prim_u_8_strict* p);
List<uint16_t> decode_u16_list(wire_cst_list_prim_u_16_strict* p);
List<uint32_t> decode_u32_list(wire_cst_list_prim_u_32_strict* p);
std::vector<MlsExtension> decode_extensions(wire_cst_list_mls_extension* p);
std::optional<std::vector<MlsExtension>> decode_opt_extensions(wire_cst_list_mls_extension* p);
MlsCapabilities decode_capabilities(wire_cst_mls_capabilities* p);
std::optional<MlsCapabilities> decode_opt_capabilities(wire_cst_mls_capabilities* p);
MlsGroupConfig decode_config(wire_cst_mls_group_config* p);
KeyPackageOptions decode_kp_options(wire_cst_key_package_options* p);
FlexibleCommitOptions decode_fc_options(wire_cst_flexible_commit_options* p);
std::optional<uint32_t> decode_opt_u32(uint32_t* p);
std::optional<uint64_t> decode_opt_u64(uint64_t* p);
MlsCiphersuite decode_ciphersuite(int32_t index);
MlsWireFormatPolicy decode_wire_format_policy(int32_t index);

// Frees a structure that no decoder reached (null is allowed).
void discard(wire_cst_list_prim_u_8_strict* p, bool secret = false) noexcept;
void discard(wire_cst_list_list_prim_u_8_strict* p) noexcept;
void discard(wire_cst_list_prim_u_16_strict* p) noexcept;
void discard(wire_cst_list_prim_u_32_strict* p) noexcept;
void discard(wire_cst_list_mls_extension* p) noexcept;
void discard(wire_cst_mls_capabilities* p) noexcept;
void discard(wire_cst_mls_group_config* p) noexcept;
void discard(wire_cst_key_package_options* p) noexcept;
void discard(wire_cst_flexible_commit_options* p) noexcept;
inline void discard(uint32_t* p) noexcept { std::free(p); }
inline void discard(uint64_t* p) noexcept { std::free(p); }

// The position of the first invalid UTF-8 sequence, or nullopt when valid.
std::optional<std::size_t> first_invalid_utf8(const uint8_t* p, std::size_t n);

// How each argument kind of the table is decoded and discarded.
template <typename K>
struct Codec;
#define KB_CODEC(k, decode_fn, discard_expr)                        \
  template <>                                                       \
  struct Codec<kind::k> {                                           \
    using wire = kind::k::wire;                                     \
    static value_t<kind::k> decode(wire w) { return decode_fn(w); } \
    static void discard(wire w) noexcept { discard_expr; }          \
  };
KB_CODEC(text, decode_text, bridge::discard(w))
KB_CODEC(bytes, decode_bytes, bridge::discard(w))
KB_CODEC(secret, decode_secret, bridge::discard(w, true))
KB_CODEC(opt_bytes, decode_opt_bytes, bridge::discard(w))
KB_CODEC(byte_strings, decode_byte_strings, bridge::discard(w))
KB_CODEC(u32_list, decode_u32_list, bridge::discard(w))
KB_CODEC(extensions, decode_extensions, bridge::discard(w))
KB_CODEC(opt_extensions, decode_opt_extensions, bridge::discard(w))
KB_CODEC(opt_capabilities, decode_opt_capabilities, bridge::discard(w))
KB_CODEC(config, decode_config, bridge::discard(w))
KB_CODEC(kp_options, decode_kp_options, bridge::discard(w))
KB_CODEC(fc_options, decode_fc_options, bridge::discard(w))
KB_CODEC(ciphersuite, decode_ciphersuite, (void)w)
KB_CODEC(u16, , (void)w)
KB_CODEC(u32, , (void)w)
KB_CODEC(u64, , (void)w)
KB_CODEC(flag, 0 !=, (void)w)
KB_CODEC(opt_u32, decode_opt_u32, bridge::discard(w))
KB_CODEC(opt_u64, decode_opt_u64, bridge::discard(w))
#undef KB_CODEC

}  // namespace kestrel::bridge
