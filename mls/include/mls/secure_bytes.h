// Byte containers. `Bytes` is for public data; `SecureBytes` holds secrets
// (private keys, signers, database and archive keys, stored values) and
// wipes its whole allocation whenever memory is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mls {

// Overwrites `n` bytes at `p` with zeros in a way the compiler cannot elide.
void secure_wipe(void* p, std::size_t n) noexcept;

// Test hook: when set, `secure_wipe` calls the observer with `wiped` false just
// before it overwrites a buffer and with `wiped` true just after. Only tests set
// it; pass nullptr to remove it. The observer must not wipe or allocate
// zeroizing memory itself.
using WipeObserver = void (*)(const void* p, std::size_t n, bool wiped);
void set_wipe_observer(WipeObserver observer) noexcept;

// Constant-time equality of two byte ranges (lengths are not secret).
bool constant_time_equal(const uint8_t* a, std::size_t a_len, const uint8_t* b, std::size_t b_len) noexcept;

template <typename T>
struct ZeroizingAllocator {
  using value_type = T;
  ZeroizingAllocator() noexcept = default;
  template <typename U>
  ZeroizingAllocator(const ZeroizingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const ZeroizingAllocator<U>&) const noexcept { return true; }
};

using Bytes = std::vector<uint8_t>;

// A vector whose storage is wiped on every deallocation (growth included).
// Clearing it with clear() keeps the capacity; call wipe() to zero and free.
class SecureBytes : public std::vector<uint8_t, ZeroizingAllocator<uint8_t>> {
 public:
  using Base = std::vector<uint8_t, ZeroizingAllocator<uint8_t>>;
  using Base::Base;
  SecureBytes() = default;
  // Copies are block copies: with a non-standard allocator the vector's own
  // range constructors copy one byte at a time.
  explicit SecureBytes(const Bytes& b) { assign_block(b.data(), b.size()); }
  SecureBytes(const uint8_t* p, std::size_t n) { assign_block(p, n); }
  explicit SecureBytes(std::string_view s) {
    assign_block(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  // Declared explicitly: the declared destructor would otherwise turn every
  // move into a copy. A move hands the buffer over; assignment releases (and
  // so wipes) the buffer it replaces.
  SecureBytes(const SecureBytes& o) : Base() { assign_block(o.data(), o.size()); }
  SecureBytes(SecureBytes&&) noexcept = default;
  SecureBytes& operator=(const SecureBytes& o) {
    if (this != &o) assign_block(o.data(), o.size());
    return *this;
  }
  SecureBytes& operator=(SecureBytes&&) noexcept = default;
  ~SecureBytes() = default;

  // Zeros the contents and releases the storage (the allocator zeros the
  // whole buffer as it frees it).
  void wipe() noexcept { Base().swap(*this); }
  // A public copy: only for values that are about to leave as public data.
  Bytes to_bytes() const { return Bytes(begin(), end()); }

 private:
  void assign_block(const uint8_t* p, std::size_t n) {
    Base::resize(n);
    if (n != 0) std::memcpy(Base::data(), p, n);
  }
};

// A std::string whose storage is wiped on release (key texts, JSON of signers).
using SecureString = std::basic_string<char, std::char_traits<char>, ZeroizingAllocator<char>>;

inline bool constant_time_equal(const Bytes& a, const Bytes& b) noexcept {
  return constant_time_equal(a.data(), a.size(), b.data(), b.size());
}
inline bool constant_time_equal(const SecureBytes& a, const SecureBytes& b) noexcept {
  return constant_time_equal(a.data(), a.size(), b.data(), b.size());
}

}  // namespace mls
