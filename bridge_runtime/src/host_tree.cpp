/*
 * Builds host object trees on the C++ heap and takes them down again. Each constructor returns one
 * node that the caller owns, and putting it in an array slot hands it to that array's tree.
 * Strings and plain typed data are copied into the tree, while external data is only pointed to.
 * As nodes come from new and buffers from new[], a tree has to go back through free_tree().
 */
#include "bridge_runtime/host_tree.h"

#include <cstring>

namespace bridge {

namespace {
HostObject* node(HostObjectKind kind) {
  auto* o = new HostObject{};
  o->kind = kind;
  return o;
}
}  // namespace

HostObject* new_null() { return node(HOST_OBJECT_NULL); }

HostObject* new_bool(bool v) {
  auto* o = node(HOST_OBJECT_BOOL);
  o->value.as_bool = v;
  return o;
}

HostObject* new_int32(int32_t v) {
  auto* o = node(HOST_OBJECT_INT32);
  o->value.as_int32 = v;
  return o;
}

HostObject* new_int64(int64_t v) {
  auto* o = node(HOST_OBJECT_INT64);
  o->value.as_int64 = v;
  return o;
}

HostObject* new_double(double v) {
  auto* o = node(HOST_OBJECT_DOUBLE);
  o->value.as_double = v;
  return o;
}

HostObject* new_string(std::string_view text) {
  // A view need not end in NUL, so one is added: "ab" takes three bytes. An embedded NUL ends the
  // text for a reader such as HostValue::adopt.
  char* s = new char[text.size() + 1];
  if (!text.empty()) std::memcpy(s, text.data(), text.size());
  s[text.size()] = '\0';
  auto* o = node(HOST_OBJECT_STRING);
  o->value.as_string = s;
  return o;
}

HostObject* new_array(std::size_t length) {
  // The trailing parentheses zero the slots, so free_tree() can walk a partly filled array.
  // HostValue::adopt, however, throws on a slot left null.
  HostObject** values = length == 0 ? nullptr : new HostObject*[length]();
  auto* o = node(HOST_OBJECT_ARRAY);
  o->value.as_array.length = static_cast<intptr_t>(length);
  o->value.as_array.values = values;
  return o;
}

HostObject* new_empty_typed_data(HostTypedDataKind type) {
  auto* o = node(HOST_OBJECT_TYPED_DATA);
  o->value.as_typed_data.type = type;
  o->value.as_typed_data.length = 0;
  o->value.as_typed_data.values = nullptr;
  return o;
}

HostObject* new_typed_data(HostTypedDataKind type, const void* data, std::size_t length,
                           std::size_t element_size) {
  if (length == 0) return new_empty_typed_data(type);
  // `length` counts elements: three of size 4 copy 12 bytes, yet the node records 3.
  auto* copy = new uint8_t[length * element_size];
  std::memcpy(copy, data, length * element_size);
  auto* o = node(HOST_OBJECT_TYPED_DATA);
  o->value.as_typed_data.type = type;
  o->value.as_typed_data.length = static_cast<intptr_t>(length);
  o->value.as_typed_data.values = copy;
  return o;
}

HostObject* new_external_typed_data(HostTypedDataKind type, void* data, std::size_t length, void* peer,
                                    HostReleaseFn release) {
  // `data` is what the receiver reads and `peer` what the release function gets; the two may
  // differ.
  auto* o = node(HOST_OBJECT_EXTERNAL_TYPED_DATA);
  o->value.as_external_typed_data.type = type;
  o->value.as_external_typed_data.length = static_cast<intptr_t>(length);
  o->value.as_external_typed_data.data = static_cast<uint8_t*>(data);
  o->value.as_external_typed_data.peer = peer;
  o->value.as_external_typed_data.callback = release;
  return o;
}

void free_tree(HostObject* o, bool release_external) noexcept {
  if (o == nullptr) return;
  switch (o->kind) {
    case HOST_OBJECT_STRING:
      delete[] o->value.as_string;
      break;
    case HOST_OBJECT_ARRAY:
      // Children go before the slot array that points to them, and the flag is passed down to
      // nested external buffers.
      for (intptr_t i = 0; i < o->value.as_array.length; ++i)
        free_tree(o->value.as_array.values[i], release_external);
      delete[] o->value.as_array.values;
      break;
    case HOST_OBJECT_TYPED_DATA:
      delete[] o->value.as_typed_data.values;
      break;
    case HOST_OBJECT_EXTERNAL_TYPED_DATA:
      if (release_external && o->value.as_external_typed_data.callback != nullptr)
        o->value.as_external_typed_data.callback(nullptr, o->value.as_external_typed_data.peer);
      break;
    default:
      break;
  }
  delete o;
}

}  // namespace bridge
