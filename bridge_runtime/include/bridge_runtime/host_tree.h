// Building and freeing host object trees on the sending side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge_runtime/host_object.h"

namespace bridge {

HostObject* new_null();
HostObject* new_bool(bool v);
HostObject* new_int32(int32_t v);
HostObject* new_int64(int64_t v);
HostObject* new_double(double v);
HostObject* new_string(std::string_view text);
// An array of `length` slots, all null pointers until the caller fills them.
HostObject* new_array(std::size_t length);
// Typed data of length 0 without data pointer: the form of an empty list.
HostObject* new_empty_typed_data(HostTypedDataKind type);
// Typed data whose bytes the receiver copies; the tree owns a copy of them.
HostObject* new_typed_data(HostTypedDataKind type, const void* data, std::size_t length,
                           std::size_t element_size);
// A buffer handed over without copying: `release(nullptr, peer)` frees it.
HostObject* new_external_typed_data(HostTypedDataKind type, void* data, std::size_t length, void* peer,
                                    HostReleaseFn release);

// Frees the tree (strings, arrays, copied typed data). External buffers are
// released as well only when `release_external` is set: a tree refused by
// the receiver still owns them, an accepted or synchronous one does not.
void free_tree(HostObject* object, bool release_external) noexcept;

}  // namespace bridge
