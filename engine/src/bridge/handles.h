// Handle objects: one reference-counted allocation per object, the strong
// count at -16 and the weak count at -8 from the handle address, the object
// inside its reader-writer lock at the address itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "handle_types.h"

namespace kestrel::bridge {

template <typename T>
struct Locked {
  std::shared_mutex lock;
  T object;
  template <typename... A>
  explicit Locked(A&&... a) : object(std::forward<A>(a)...) {}
};

template <typename T>
struct HandleBlock {
  std::atomic<int64_t> strong{1};
  std::atomic<int64_t> weak{1};  // held jointly by the strong references
  Locked<T> value;
  template <typename... A>
  explicit HandleBlock(A&&... a) : value(std::forward<A>(a)...) {}
};

template <typename T>
constexpr int64_t size_hint();
template <>
constexpr int64_t size_hint<MlsEngine>() {
  return 128;
}
template <>
constexpr int64_t size_hint<MlsSignatureKeyPair>() {
  return 112;
}
template <>
constexpr int64_t size_hint<MlsCredential>() {
  return 88;
}

template <typename T>
HandleBlock<T>* block_of(uintptr_t handle) {
  static_assert(offsetof(HandleBlock<T>, value) == 16, "the object sits 16 bytes after the counts");
  return reinterpret_cast<HandleBlock<T>*>(handle - offsetof(HandleBlock<T>, value));
}

// Adds a strong reference; ends the process when the count before it is not
// positive or so large that it can only come from a runaway count.
void retain_handle(uintptr_t handle) noexcept;

template <typename T>
void release_handle(uintptr_t handle) noexcept {
  HandleBlock<T>* b = block_of<T>(handle);
  if (b->strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  b->value.~Locked<T>();
  if (b->weak.fetch_sub(1, std::memory_order_acq_rel) == 1) ::operator delete(b);
}

// The reference a call holds on its handle argument; dropped with it.
template <typename T>
class HandleRef {
 public:
  explicit HandleRef(uintptr_t handle) : handle_(handle) {}
  HandleRef(HandleRef&& o) noexcept : handle_(std::exchange(o.handle_, 0)) {}
  HandleRef& operator=(HandleRef&&) = delete;
  ~HandleRef() {
    if (handle_ != 0) release_handle<T>(handle_);
  }
  std::shared_mutex& lock() { return block_of<T>(handle_)->value.lock; }
  T& object() { return block_of<T>(handle_)->value.object; }
  uintptr_t address() const { return handle_; }

 private:
  uintptr_t handle_;
};

// A newly made object whose one reference goes to the reply's receiver.
template <typename T>
class NewHandle {
 public:
  NewHandle() = default;
  template <typename... A>
  static NewHandle make(A&&... a) {
    void* mem = ::operator new(sizeof(HandleBlock<T>));
    NewHandle h;
    try {
      auto* b = new (mem) HandleBlock<T>(std::forward<A>(a)...);
      h.handle_ = reinterpret_cast<uintptr_t>(&b->value);
    } catch (...) {
      ::operator delete(mem);
      throw;
    }
    return h;
  }
  NewHandle(NewHandle&& o) noexcept : handle_(std::exchange(o.handle_, 0)) {}
  NewHandle& operator=(NewHandle&& o) noexcept {
    std::swap(handle_, o.handle_);
    return *this;
  }
  ~NewHandle() {
    if (handle_ != 0) release_handle<T>(handle_);
  }
  // Gives the reference away (to a reply).
  uintptr_t release() { return std::exchange(handle_, 0); }
  uintptr_t address() const { return handle_; }

 private:
  uintptr_t handle_ = 0;
};

template <typename V>
struct IsNewHandle : std::false_type {};
template <typename T>
struct IsNewHandle<NewHandle<T>> : std::true_type {
  using type = T;
};

}  // namespace kestrel::bridge
