/*
 * Turns a borrowed host object tree into an owned value and reads it back. adopt() walks the tree
 * once and stores each node in the variant v_, whose active alternative alone tells the kind. Both
 * forms of typed data sit behind shared pointers, so copying a HostValue shares those buffers,
 * while strings and arrays are copied. An accessor used on the wrong kind throws
 * std::bad_variant_access.
 */
#include "bridge_runtime/host_value.h"

#include <cstring>
#include <stdexcept>

namespace bridge {

namespace {

// Turns element counts into byte counts. Byte data and the 8-bit kinds take the default of 1, as
// would an unknown kind.
std::size_t element_size(HostTypedDataKind type) {
  switch (type) {
    case HOST_TYPED_INT16:
    case HOST_TYPED_UINT16:
      return 2;
    case HOST_TYPED_INT32:
    case HOST_TYPED_UINT32:
    case HOST_TYPED_FLOAT32:
      return 4;
    case HOST_TYPED_INT64:
    case HOST_TYPED_UINT64:
    case HOST_TYPED_FLOAT64:
      return 8;
    default:
      return 1;
  }
}

}  // namespace

HostValue::External::~External() {
  // Runs on whichever thread drops the last copy. A buffer without a release function is left
  // alone.
  if (release_ != nullptr) release_(nullptr, peer_);
}

HostValue HostValue::adopt(const HostObject* o) {
  HostValue v;
  // A missing node is an error, unlike a node of kind HOST_OBJECT_NULL. The recursion applies this
  // to array slots as well.
  if (o == nullptr) throw std::invalid_argument("null host object");
  switch (o->kind) {
    case HOST_OBJECT_NULL:
      break;
    case HOST_OBJECT_BOOL:
      v.v_ = o->value.as_bool;
      break;
    case HOST_OBJECT_INT32:
      v.v_ = o->value.as_int32;
      break;
    case HOST_OBJECT_INT64:
      v.v_ = o->value.as_int64;
      break;
    case HOST_OBJECT_DOUBLE:
      v.v_ = o->value.as_double;
      break;
    case HOST_OBJECT_STRING:
      v.v_ = o->value.as_string != nullptr ? std::string(o->value.as_string) : std::string();
      break;
    case HOST_OBJECT_ARRAY: {
      Array a;
      a.reserve(static_cast<std::size_t>(o->value.as_array.length));
      for (intptr_t i = 0; i < o->value.as_array.length; ++i) a.push_back(adopt(o->value.as_array.values[i]));
      v.v_ = std::move(a);
      break;
    }
    case HOST_OBJECT_TYPED_DATA: {
      const auto& t = o->value.as_typed_data;
      auto typed = std::make_shared<Typed>();
      typed->type = t.type;
      typed->length = static_cast<std::size_t>(t.length);
      // Three 32-bit integers give 12 bytes. Empty data may come with a null pointer, so it is not
      // touched when the count is zero.
      const std::size_t n = typed->length * element_size(t.type);
      if (n != 0) typed->bytes.assign(t.values, t.values + n);
      v.v_ = std::shared_ptr<const Typed>(std::move(typed));
      break;
    }
    case HOST_OBJECT_EXTERNAL_TYPED_DATA: {
      const auto& e = o->value.as_external_typed_data;
      // From here on the External object is responsible for the buffer. The shared pointer lets
      // copies of the value release it just once.
      v.v_ =
          std::make_shared<External>(e.type, static_cast<std::size_t>(e.length), e.data, e.peer, e.callback);
      break;
    }
    default:
      throw std::invalid_argument("unknown host object kind " + std::to_string(o->kind));
  }
  return v;
}

HostObjectKind HostValue::kind() const {
  // The indices follow the order of the alternatives in v_, so reordering the variant means
  // changing these cases too. Index 0, the monostate of a default-made value, falls to the default
  // and reads as null.
  switch (v_.index()) {
    case 1:
      return HOST_OBJECT_BOOL;
    case 2:
      return HOST_OBJECT_INT32;
    case 3:
      return HOST_OBJECT_INT64;
    case 4:
      return HOST_OBJECT_DOUBLE;
    case 5:
      return HOST_OBJECT_STRING;
    case 6:
      return HOST_OBJECT_ARRAY;
    case 7:
      return HOST_OBJECT_TYPED_DATA;
    case 8:
      return HOST_OBJECT_EXTERNAL_TYPED_DATA;
    default:
      return HOST_OBJECT_NULL;
  }
}

bool HostValue::is_typed() const {
  return kind() == HOST_OBJECT_TYPED_DATA || kind() == HOST_OBJECT_EXTERNAL_TYPED_DATA;
}

HostTypedDataKind HostValue::typed_kind() const {
  // Tries the copied form first; for a value that is not typed at all, the std::get below throws.
  if (auto* t = std::get_if<std::shared_ptr<const Typed>>(&v_)) return (*t)->type;
  return std::get<std::shared_ptr<External>>(v_)->type();
}

std::size_t HostValue::typed_length() const {
  if (auto* t = std::get_if<std::shared_ptr<const Typed>>(&v_)) return (*t)->length;
  return std::get<std::shared_ptr<External>>(v_)->length();
}

// The span points into storage that this value shares, so it must not outlive the last copy of the
// value.
std::span<const uint8_t> HostValue::typed_bytes() const {
  if (auto* t = std::get_if<std::shared_ptr<const Typed>>(&v_))
    return {(*t)->bytes.data(), (*t)->bytes.size()};
  const auto& e = *std::get<std::shared_ptr<External>>(v_);
  // An external buffer knows only its element count: four 64-bit floats make a span of 32 bytes.
  return {e.data(), e.length() * element_size(e.type())};
}

std::vector<uint8_t> HostValue::bytes() const {
  auto s = typed_bytes();
  return {s.begin(), s.end()};
}

// Nested arrays are described recursively, for example [i32:1, "a"]. Strings are quoted but not
// escaped, and doubles get six decimals, so 1.5 reads 1.500000.
std::string HostValue::describe() const {
  switch (kind()) {
    case HOST_OBJECT_NULL:
      return "null";
    case HOST_OBJECT_BOOL:
      return as_bool() ? "true" : "false";
    case HOST_OBJECT_INT32:
      return "i32:" + std::to_string(as_int32());
    case HOST_OBJECT_INT64:
      return "i64:" + std::to_string(as_int64());
    case HOST_OBJECT_DOUBLE:
      return std::to_string(as_double());
    case HOST_OBJECT_STRING:
      return "\"" + as_string() + "\"";
    case HOST_OBJECT_ARRAY: {
      std::string s = "[";
      for (std::size_t i = 0; i < size(); ++i) s += (i ? ", " : "") + (*this)[i].describe();
      return s + "]";
    }
    default: {
      std::string s = kind() == HOST_OBJECT_TYPED_DATA ? "typed" : "external";
      // The kind appears as its enum number: three copied 32-bit signed integers read typed<6>(3).
      // The contents are not shown.
      s += "<" + std::to_string(typed_kind()) + ">(" + std::to_string(typed_length()) + ")";
      return s;
    }
  }
}

}  // namespace bridge
