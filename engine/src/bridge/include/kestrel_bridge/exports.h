/* The engine library's exports other than the operations' entry points
 * (those come from operations.def): allocators of argument structures, handle
 * counts and the runtime functions. */
#ifndef KESTREL_BRIDGE_EXPORTS_H
#define KESTREL_BRIDGE_EXPORTS_H

#include <stdint.h>

#include "bridge_runtime/host_object.h"
#include "kestrel_bridge/wire.h"

#ifdef KESTREL_BUILDING_LIBRARY
/* Keeps these names exported when the library is compiled with hidden symbol visibility. */
#define KESTREL_API __attribute__((visibility("default")))
#else
#define KESTREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Allocators; every field zero or null, every list element zero or null. A
 * negative count is refused with a null result. */
KESTREL_API wire_cst_flexible_commit_options* kestrel_cst_new_box_autoadd_flexible_commit_options(void);
KESTREL_API wire_cst_key_package_options* kestrel_cst_new_box_autoadd_key_package_options(void);
KESTREL_API wire_cst_mls_capabilities* kestrel_cst_new_box_autoadd_mls_capabilities(void);
KESTREL_API wire_cst_mls_group_config* kestrel_cst_new_box_autoadd_mls_group_config(void);
KESTREL_API wire_cst_mls_member_info* kestrel_cst_new_box_autoadd_mls_member_info(void);
KESTREL_API wire_cst_staged_commit_info* kestrel_cst_new_box_autoadd_staged_commit_info(void);
/* The value is set at once, unlike the boxes above. An opt_u32 argument travels as such a pointer,
   so a present 0 stays distinct from null. */
KESTREL_API uint32_t* kestrel_cst_new_box_autoadd_u_32(uint32_t value);
KESTREL_API uint32_t* kestrel_cst_new_box_autoadd_mls_proposal_type(uint32_t value);
KESTREL_API uint64_t* kestrel_cst_new_box_autoadd_u_64(uint64_t value);
/* text, bytes, secret and opt_bytes arguments all take this form; check for null before filling
   it. */
KESTREL_API wire_cst_list_prim_u_8_strict* kestrel_cst_new_list_prim_u_8_strict(int32_t count);
KESTREL_API wire_cst_list_prim_u_8_loose* kestrel_cst_new_list_prim_u_8_loose(int32_t count);
KESTREL_API wire_cst_list_prim_u_16_strict* kestrel_cst_new_list_prim_u_16_strict(int32_t count);
KESTREL_API wire_cst_list_prim_u_32_strict* kestrel_cst_new_list_prim_u_32_strict(int32_t count);
KESTREL_API wire_cst_list_prim_u_32_loose* kestrel_cst_new_list_prim_u_32_loose(int32_t count);
KESTREL_API wire_cst_list_mls_ciphersuite* kestrel_cst_new_list_mls_ciphersuite(int32_t count);
KESTREL_API wire_cst_list_list_prim_u_8_strict* kestrel_cst_new_list_list_prim_u_8_strict(int32_t count);
KESTREL_API wire_cst_list_mls_extension* kestrel_cst_new_list_mls_extension(int32_t count);
KESTREL_API wire_cst_list_mls_member_info* kestrel_cst_new_list_mls_member_info(int32_t count);
KESTREL_API wire_cst_list_mls_pending_proposal_info* kestrel_cst_new_list_mls_pending_proposal_info(
    int32_t count);

/* Handle counts (the three retain names are one function). */
KESTREL_API void kestrel_handle_retain_MlsEngine(uintptr_t handle);
/* One function can serve the three types because the strong count sits 16 bytes before the handle
   address whatever the object is. */
KESTREL_API void kestrel_handle_retain_MlsSignatureKeyPair(uintptr_t handle);
KESTREL_API void kestrel_handle_retain_MlsCredential(uintptr_t handle);
/* Release needs the type, since the last reference runs that type's destructor before the block is
   freed. With a strong count of 2, the first call leaves 1 and the second destroys the engine. */
KESTREL_API void kestrel_handle_release_MlsEngine(uintptr_t handle);
KESTREL_API void kestrel_handle_release_MlsSignatureKeyPair(uintptr_t handle);
KESTREL_API void kestrel_handle_release_MlsCredential(uintptr_t handle);

/* Runtime. */
typedef void (*KestrelShutdownCallback)(void);
/* The hash is FNV-1a over the interface table's text, cast to signed, so a negative result is
   ordinary: an unsigned 4294967295 would come back as -1. */
KESTREL_API int32_t kestrel_content_hash(void);
/* Async entry points return void and take a port, so their results have no return path but a post;
   store the function before starting one. */
KESTREL_API void kestrel_store_post_object(HostPostObjectFn post);
KESTREL_API intptr_t kestrel_init_host_api(void* table);
KESTREL_API KestrelShutdownCallback kestrel_create_shutdown_callback(void);
KESTREL_API void kestrel_free_sync_reply_object(HostObject* reply);
KESTREL_API void kestrel_free_sync_reply_bytes(WireSyncReplyBytes reply);
/* One function per element type, as peer is an untyped pointer; the name must match the type the
   buffer was made with. */
KESTREL_API void kestrel_free_zero_copy_buffer_u8(void* unused, void* peer);
KESTREL_API void kestrel_free_zero_copy_buffer_i8(void* unused, void* peer);
KESTREL_API void kestrel_free_zero_copy_buffer_u16(void* unused, void* peer);
KESTREL_API void kestrel_free_zero_copy_buffer_i16(void* unused, void* peer);
KESTREL_API void kestrel_free_zero_copy_buffer_u32(void* unused, void* peer);
KESTREL_API void kestrel_free_zero_copy_buffer_i32(void* unused, void* peer);
KESTREL_API void kestrel_free_zero_copy_buffer_f32(void* unused, void* peer);
KESTREL_API void kestrel_free_zero_copy_buffer_u64(void* unused, void* peer);
KESTREL_API void kestrel_free_zero_copy_buffer_i64(void* unused, void* peer);
KESTREL_API void kestrel_free_zero_copy_buffer_f64(void* unused, void* peer);
KESTREL_API uint8_t* kestrel_byte_buffer_new(int32_t length);
/* Go on with the returned pointer, as resizing may move the buffer, and keep the new length: after
   16 to 64, the next resize or free takes 64. */
KESTREL_API uint8_t* kestrel_byte_buffer_resize(uint8_t* buffer, int32_t old_length, int32_t new_length);
KESTREL_API void kestrel_byte_buffer_free(uint8_t* buffer, int32_t length);
KESTREL_API void kestrel_host_callback_deliver_output(int32_t call_id, uint8_t* buffer, int32_t capacity,
                                                      int32_t length);
KESTREL_API uintptr_t kestrel_host_opaque_encode(void* persistent_handle);
KESTREL_API void* kestrel_host_opaque_decode(uintptr_t encoded);
KESTREL_API void kestrel_host_opaque_drop_persistent_handle(void* persistent_handle);
KESTREL_API void kestrel_dispatch_primary(void);
/* Returns a reply object as sync entry points do, where the primary dispatcher returns nothing,
   like async ones. */
KESTREL_API HostObject* kestrel_dispatch_sync(void);

#ifdef __cplusplus
}
#endif

#endif
