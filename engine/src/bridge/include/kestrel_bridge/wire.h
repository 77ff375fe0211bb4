/* Argument structures of the engine library's C interface. The engine
 * library allocates every one of them (kestrel_cst_new_...); the caller fills
 * them in place and passes their addresses to an entry point, which owns them
 * again from then on. Offsets, widths and sizes are part of the contract. */
#ifndef KESTREL_BRIDGE_WIRE_H
#define KESTREL_BRIDGE_WIRE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
/* The header compiles as C and as C++: C++ has static_assert as a keyword, while C11 without
   <assert.h> has only _Static_assert. */
#define KESTREL_WIRE_ASSERT(c, m) static_assert(c, m)
#else
#define KESTREL_WIRE_ASSERT(c, m) _Static_assert(c, m)
#endif

/* A list header is an 8-byte pointer, a signed 4-byte length and 4 bytes of tail padding, 16 bytes
   in all. The other list structures repeat this shape with a different element type. */
typedef struct wire_cst_list_prim_u_8_strict {
  uint8_t* ptr;
  int32_t len;
} wire_cst_list_prim_u_8_strict;
/* A typedef names the same type, so the layout check on the strict name covers both, and C++
   overloads cannot tell the two apart. */
typedef wire_cst_list_prim_u_8_strict wire_cst_list_prim_u_8_loose;

typedef struct wire_cst_list_prim_u_16_strict {
  uint16_t* ptr;
  int32_t len;
} wire_cst_list_prim_u_16_strict;

typedef struct wire_cst_list_prim_u_32_strict {
  uint32_t* ptr;
  int32_t len;
} wire_cst_list_prim_u_32_strict;
typedef wire_cst_list_prim_u_32_strict wire_cst_list_prim_u_32_loose;

/* Suites are 32-bit values here and in wire_cst_mls_group_config, but wire_cst_mls_capabilities
   lists them in 16-bit elements, so the two lists cannot be exchanged. */
typedef struct wire_cst_list_mls_ciphersuite {
  int32_t* ptr;
  int32_t len;
} wire_cst_list_mls_ciphersuite;

typedef struct wire_cst_list_list_prim_u_8_strict {
  /* The elements are pointers, 8 bytes apart, and each leads to a header of its own. Reaching a
     byte takes two steps: ptr[i], then that header's ptr. */
  wire_cst_list_prim_u_8_strict** ptr;
  int32_t len;
} wire_cst_list_list_prim_u_8_strict;

/* The 2-byte type is followed by 6 bytes of padding, because the pointer must start at a multiple
   of 8. */
typedef struct wire_cst_mls_extension {
  uint16_t extension_type;
  wire_cst_list_prim_u_8_strict* data;
} wire_cst_mls_extension;

typedef struct wire_cst_list_mls_extension {
  /* The elements lie inline rather than behind pointers: element i starts 16 * i bytes in, so a
     change to the size of wire_cst_mls_extension moves every element after the first. */
  wire_cst_mls_extension* ptr;
  int32_t len;
} wire_cst_list_mls_extension;

/* The index fills 4 bytes and padding another 4, then come two pointers: 4 + 4 + 8 + 8 = 24, which
   is also the stride of the list below. */
typedef struct wire_cst_mls_member_info {
  uint32_t leaf_index;
  wire_cst_list_prim_u_8_strict* credential;
  wire_cst_list_prim_u_8_strict* signature_key;
} wire_cst_mls_member_info;

typedef struct wire_cst_list_mls_member_info {
  wire_cst_mls_member_info* ptr;
  int32_t len;
} wire_cst_list_mls_member_info;

typedef struct wire_cst_mls_pending_proposal_info {
  int32_t proposal_type;
  /* Held by address and not by value, so a null pointer stays distinct from leaf index 0. */
  uint32_t* sender_leaf_index;
} wire_cst_mls_pending_proposal_info;

typedef struct wire_cst_list_mls_pending_proposal_info {
  wire_cst_mls_pending_proposal_info* ptr;
  int32_t len;
} wire_cst_list_mls_pending_proposal_info;

/* Five pointers without padding make 40 bytes. All have the same type, so swapping two of them
   would still compile for every user; the offset checks below are what catches it. */
typedef struct wire_cst_mls_capabilities {
  wire_cst_list_prim_u_16_strict* versions;
  wire_cst_list_prim_u_16_strict* ciphersuites;
  wire_cst_list_prim_u_16_strict* extensions;
  wire_cst_list_prim_u_16_strict* proposals;
  wire_cst_list_prim_u_16_strict* credentials;
} wire_cst_mls_capabilities;

/* With no pointer inside, this structure aligns to 4 and not 8. The flag at offset 8 is followed
   by 3 bytes of padding, which puts max_past_epochs at 12 and the end at 32. */
typedef struct wire_cst_mls_group_config {
  int32_t ciphersuite;
  int32_t wire_format_policy;
  /* Flags are uint8_t and not bool, so their width is one byte whatever the compiler makes of
     bool. */
  uint8_t use_ratchet_tree_extension;
  uint32_t max_past_epochs;
  uint32_t padding_size;
  uint32_t sender_ratchet_out_of_order_tolerance;
  uint32_t sender_ratchet_maximum_forward_distance;
  uint32_t number_of_resumption_psks;
} wire_cst_mls_group_config;

typedef struct wire_cst_key_package_options {
  /* As a pointer, the lifetime can be null, which differs from a lifetime of 0 seconds. */
  uint64_t* lifetime_seconds;
  uint8_t last_resort;
  wire_cst_mls_capabilities* capabilities;
  wire_cst_list_mls_extension* leaf_node_extensions;
  wire_cst_list_mls_extension* key_package_extensions;
} wire_cst_key_package_options;

/* Each pair of flags is followed by 6 bytes of padding, at offsets 18 to 23 and 42 to 47. A
   further one-byte flag would fit there without changing the size of 48, so a new field needs its
   own offset check. */
typedef struct wire_cst_flexible_commit_options {
  wire_cst_list_list_prim_u_8_strict* key_packages;
  wire_cst_list_prim_u_32_strict* remove_leaf_indices;
  uint8_t force_self_update;
  uint8_t include_pending_proposals;
  wire_cst_list_mls_extension* group_context_extensions;
  wire_cst_list_prim_u_8_strict* authenticated_data;
  uint8_t create_group_info;
  uint8_t include_ratchet_tree;
} wire_cst_flexible_commit_options;

/* Two pointers take 16 bytes and the flags sit at 16 and 17; two bytes of padding then bring the
   count to its 4-byte boundary at 20. */
typedef struct wire_cst_staged_commit_info {
  wire_cst_list_list_prim_u_8_strict* added_credentials;
  wire_cst_list_prim_u_32_strict* removed_leaf_indices;
  uint8_t has_update_proposals;
  uint8_t self_removed;
  uint32_t psk_proposal_count;
} wire_cst_staged_commit_info;

/* A reply given as a serialized byte buffer (unused by the operations). */
typedef struct WireSyncReplyBytes {
  /* kestrel_free_sync_reply_bytes gives this pointer to free, so it must be null or come from
     malloc, calloc or realloc. */
  uint8_t* ptr;
  int32_t len;
} WireSyncReplyBytes;

/* Layouts: 64-bit, little-endian, natural alignment. */
#ifdef __cplusplus
#define KESTREL_WIRE_ALIGNOF(T) alignof(T)
#else
#define KESTREL_WIRE_ALIGNOF(T) _Alignof(T)
#endif
/* The expansion ends with its own semicolon, so the uses below carry none. #T puts the type's name
   into the message, which tells the failing list apart from the others. */
#define KESTREL_WIRE_LIST_ASSERTS(T)                                                                     \
  KESTREL_WIRE_ASSERT(                                                                                   \
      sizeof(T) == 16 && KESTREL_WIRE_ALIGNOF(T) == 8 && offsetof(T, ptr) == 0 && offsetof(T, len) == 8, \
      #T " header");
KESTREL_WIRE_LIST_ASSERTS(wire_cst_list_prim_u_8_strict)
KESTREL_WIRE_LIST_ASSERTS(wire_cst_list_prim_u_16_strict)
KESTREL_WIRE_LIST_ASSERTS(wire_cst_list_prim_u_32_strict)
KESTREL_WIRE_LIST_ASSERTS(wire_cst_list_mls_ciphersuite)
KESTREL_WIRE_LIST_ASSERTS(wire_cst_list_list_prim_u_8_strict)
KESTREL_WIRE_LIST_ASSERTS(wire_cst_list_mls_extension)
KESTREL_WIRE_LIST_ASSERTS(wire_cst_list_mls_member_info)
KESTREL_WIRE_LIST_ASSERTS(wire_cst_list_mls_pending_proposal_info)
KESTREL_WIRE_ASSERT(sizeof(wire_cst_mls_extension) == 16, "extension");
/* Swapping the two fields would leave the size at 16, so the offset has to be checked as well. */
KESTREL_WIRE_ASSERT(offsetof(wire_cst_mls_extension, data) == 8, "extension data");
KESTREL_WIRE_ASSERT(sizeof(wire_cst_mls_member_info) == 24, "member info");
KESTREL_WIRE_ASSERT(offsetof(wire_cst_mls_member_info, credential) == 8 &&
                        offsetof(wire_cst_mls_member_info, signature_key) == 16,
                    "member info fields");
KESTREL_WIRE_ASSERT(sizeof(wire_cst_mls_pending_proposal_info) == 16 &&
                        offsetof(wire_cst_mls_pending_proposal_info, sender_leaf_index) == 8,
                    "pending proposal info");
KESTREL_WIRE_ASSERT(sizeof(wire_cst_mls_capabilities) == 40 &&
                        offsetof(wire_cst_mls_capabilities, ciphersuites) == 8 &&
                        offsetof(wire_cst_mls_capabilities, extensions) == 16 &&
                        offsetof(wire_cst_mls_capabilities, proposals) == 24 &&
                        offsetof(wire_cst_mls_capabilities, credentials) == 32,
                    "capabilities");
/* The alignment is checked too: an 8-byte field would raise it to 8 and could shift this structure
   inside any other that holds it. */
KESTREL_WIRE_ASSERT(sizeof(wire_cst_mls_group_config) == 32 &&
                        KESTREL_WIRE_ALIGNOF(wire_cst_mls_group_config) == 4 &&
                        offsetof(wire_cst_mls_group_config, wire_format_policy) == 4 &&
                        offsetof(wire_cst_mls_group_config, use_ratchet_tree_extension) == 8 &&
                        offsetof(wire_cst_mls_group_config, max_past_epochs) == 12 &&
                        offsetof(wire_cst_mls_group_config, padding_size) == 16 &&
                        offsetof(wire_cst_mls_group_config, sender_ratchet_out_of_order_tolerance) == 20 &&
                        offsetof(wire_cst_mls_group_config, sender_ratchet_maximum_forward_distance) == 24 &&
                        offsetof(wire_cst_mls_group_config, number_of_resumption_psks) == 28,
                    "group config");
KESTREL_WIRE_ASSERT(sizeof(wire_cst_key_package_options) == 40 &&
                        offsetof(wire_cst_key_package_options, last_resort) == 8 &&
                        offsetof(wire_cst_key_package_options, capabilities) == 16 &&
                        offsetof(wire_cst_key_package_options, leaf_node_extensions) == 24 &&
                        offsetof(wire_cst_key_package_options, key_package_extensions) == 32,
                    "key package options");
KESTREL_WIRE_ASSERT(sizeof(wire_cst_flexible_commit_options) == 48 &&
                        offsetof(wire_cst_flexible_commit_options, remove_leaf_indices) == 8 &&
                        offsetof(wire_cst_flexible_commit_options, force_self_update) == 16 &&
                        offsetof(wire_cst_flexible_commit_options, include_pending_proposals) == 17 &&
                        offsetof(wire_cst_flexible_commit_options, group_context_extensions) == 24 &&
                        offsetof(wire_cst_flexible_commit_options, authenticated_data) == 32 &&
                        offsetof(wire_cst_flexible_commit_options, create_group_info) == 40 &&
                        offsetof(wire_cst_flexible_commit_options, include_ratchet_tree) == 41,
                    "flexible commit options");
KESTREL_WIRE_ASSERT(sizeof(wire_cst_staged_commit_info) == 24 &&
                        offsetof(wire_cst_staged_commit_info, removed_leaf_indices) == 8 &&
                        offsetof(wire_cst_staged_commit_info, has_update_proposals) == 16 &&
                        offsetof(wire_cst_staged_commit_info, self_removed) == 17 &&
                        offsetof(wire_cst_staged_commit_info, psk_proposal_count) == 20,
                    "staged commit info");
/* This structure is passed by value, so a change of size could alter how the call itself passes
   it, not just a layout in memory. */
KESTREL_WIRE_ASSERT(sizeof(WireSyncReplyBytes) == 16, "sync reply bytes");

#ifdef __cplusplus
}
#endif

#endif
