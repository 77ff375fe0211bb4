// The receiving side's copy of a posted message: an owned value tree. Copied
// typed data is copied into it; external buffers are taken over and released
// (through their release function) when the last copy of the value goes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "bridge_runtime/host_object.h"

namespace bridge {

class HostValue {
 public:
  struct Typed {
    HostTypedDataKind type = HOST_TYPED_UINT8;
    std::size_t length = 0;  // in elements
    std::vector<uint8_t> bytes;
  };
  // An external buffer, released when the last HostValue sharing it goes.
  class External {
   public:
    External(HostTypedDataKind type, std::size_t length, uint8_t* data, void* peer, HostReleaseFn release)
        : type_(type), length_(length), data_(data), peer_(peer), release_(release) {}
    ~External();
    External(const External&) = delete;
    External& operator=(const External&) = delete;
    HostTypedDataKind type() const { return type_; }
    std::size_t length() const { return length_; }
    const uint8_t* data() const { return data_; }

   private:
    HostTypedDataKind type_;
    std::size_t length_;
    uint8_t* data_;
    void* peer_;
    HostReleaseFn release_;
  };
  using Array = std::vector<HostValue>;

  HostValue() = default;

  // Converts a tree, taking over its external buffers (the tree's nodes stay
  // the caller's to free).
  static HostValue adopt(const HostObject* object);

  HostObjectKind kind() const;
  bool is_null() const { return kind() == HOST_OBJECT_NULL; }
  bool as_bool() const { return std::get<bool>(v_); }
  int32_t as_int32() const { return std::get<int32_t>(v_); }
  int64_t as_int64() const { return std::get<int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  std::size_t size() const { return as_array().size(); }
  const HostValue& operator[](std::size_t i) const { return as_array().at(i); }

  // Typed data of either form: element kind, element count and raw bytes.
  bool is_typed() const;
  HostTypedDataKind typed_kind() const;
  std::size_t typed_length() const;
  std::span<const uint8_t> typed_bytes() const;
  std::vector<uint8_t> bytes() const;  // copy of the raw bytes

  // A short description for diagnostics and test failures.
  std::string describe() const;

 private:
  std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, Array,
               std::shared_ptr<const Typed>, std::shared_ptr<External>>
      v_;
};

}  // namespace bridge
