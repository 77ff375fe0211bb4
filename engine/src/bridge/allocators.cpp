// Allocators of the argument structures. Element buffers hold exactly their
// count of elements; a list of zero elements gets a placeholder pointer that
// owns nothing. Every structure, box, header and buffer is released by the
// decoders with the same allocator.
#include "decode.h"
#include "kestrel_bridge/exports.h"

namespace {

using kestrel::bridge::empty_placeholder;
using kestrel::bridge::wire_alloc_zeroed;

// The memory is zeroed, so pointers start as null and numbers as 0 until the caller fills them in.
// T must therefore be a plain structure for which all zero bytes are a valid state.
template <typename T>
T* new_zeroed() {
  return static_cast<T*>(wire_alloc_zeroed(1, sizeof(T)));
}

// H is a header with ptr and len. The element type is taken from ptr, so the size of the buffer
// follows from the header type alone.
template <typename H>
H* new_list(int32_t count) {
  using E = std::remove_pointer_t<decltype(H::ptr)>;
  // Without this check the cast below would turn -1 into the largest size_t.
  if (count < 0) return nullptr;
  // Whoever releases the list must go by len, because with a len of 0 the pointer is not an
  // allocation.
  E* elements = count == 0 ? empty_placeholder<E>()
                           : static_cast<E*>(wire_alloc_zeroed(static_cast<std::size_t>(count), sizeof(E)));
  H* header = new_zeroed<H>();
  header->ptr = elements;
  header->len = count;
  return header;
}

}  // namespace

extern "C" {

// The structure boxes come back zeroed, and the caller writes the fields afterwards.
KESTREL_API wire_cst_flexible_commit_options* kestrel_cst_new_box_autoadd_flexible_commit_options(void) {
  return new_zeroed<wire_cst_flexible_commit_options>();
}
KESTREL_API wire_cst_key_package_options* kestrel_cst_new_box_autoadd_key_package_options(void) {
  return new_zeroed<wire_cst_key_package_options>();
}
KESTREL_API wire_cst_mls_capabilities* kestrel_cst_new_box_autoadd_mls_capabilities(void) {
  return new_zeroed<wire_cst_mls_capabilities>();
}
KESTREL_API wire_cst_mls_group_config* kestrel_cst_new_box_autoadd_mls_group_config(void) {
  return new_zeroed<wire_cst_mls_group_config>();
}
KESTREL_API wire_cst_mls_member_info* kestrel_cst_new_box_autoadd_mls_member_info(void) {
  return new_zeroed<wire_cst_mls_member_info>();
}
KESTREL_API wire_cst_staged_commit_info* kestrel_cst_new_box_autoadd_staged_commit_info(void) {
  return new_zeroed<wire_cst_staged_commit_info>();
}
// Unlike a structure box, a box of a number already holds its value on return.
KESTREL_API uint32_t* kestrel_cst_new_box_autoadd_u_32(uint32_t value) {
  auto* b = new_zeroed<uint32_t>();
  *b = value;
  return b;
}
// A second symbol for the same function, possible because both take and return the same types. The
// alias attribute needs its target defined in this file under its plain name, which extern "C"
// provides.
KESTREL_API uint32_t* kestrel_cst_new_box_autoadd_mls_proposal_type(uint32_t)
    __attribute__((alias("kestrel_cst_new_box_autoadd_u_32")));
KESTREL_API uint64_t* kestrel_cst_new_box_autoadd_u_64(uint64_t value) {
  auto* b = new_zeroed<uint64_t>();
  *b = value;
  return b;
}

KESTREL_API wire_cst_list_prim_u_8_strict* kestrel_cst_new_list_prim_u_8_strict(int32_t count) {
  return new_list<wire_cst_list_prim_u_8_strict>(count);
}
// The strict and loose headers are different types made by one function, so their layouts must
// stay identical; if one changes, the loose list needs a function of its own.
KESTREL_API wire_cst_list_prim_u_8_loose* kestrel_cst_new_list_prim_u_8_loose(int32_t)
    __attribute__((alias("kestrel_cst_new_list_prim_u_8_strict")));
KESTREL_API wire_cst_list_prim_u_16_strict* kestrel_cst_new_list_prim_u_16_strict(int32_t count) {
  return new_list<wire_cst_list_prim_u_16_strict>(count);
}
KESTREL_API wire_cst_list_prim_u_32_strict* kestrel_cst_new_list_prim_u_32_strict(int32_t count) {
  return new_list<wire_cst_list_prim_u_32_strict>(count);
}
// Depends on equal layouts of both headers in the same way as the u_8 pair.
KESTREL_API wire_cst_list_prim_u_32_loose* kestrel_cst_new_list_prim_u_32_loose(int32_t)
    __attribute__((alias("kestrel_cst_new_list_prim_u_32_strict")));
KESTREL_API wire_cst_list_mls_ciphersuite* kestrel_cst_new_list_mls_ciphersuite(int32_t count) {
  return new_list<wire_cst_list_mls_ciphersuite>(count);
}
// Only the outer list is allocated here; each inner list comes from its own call and is then
// stored in an element.
KESTREL_API wire_cst_list_list_prim_u_8_strict* kestrel_cst_new_list_list_prim_u_8_strict(int32_t count) {
  return new_list<wire_cst_list_list_prim_u_8_strict>(count);
}
KESTREL_API wire_cst_list_mls_extension* kestrel_cst_new_list_mls_extension(int32_t count) {
  return new_list<wire_cst_list_mls_extension>(count);
}
KESTREL_API wire_cst_list_mls_member_info* kestrel_cst_new_list_mls_member_info(int32_t count) {
  return new_list<wire_cst_list_mls_member_info>(count);
}
KESTREL_API wire_cst_list_mls_pending_proposal_info* kestrel_cst_new_list_mls_pending_proposal_info(
    int32_t count) {
  return new_list<wire_cst_list_mls_pending_proposal_info>(count);
}

}  // extern "C"
