// A test host for the engine library: loads it with dlopen, registers the Qt
// reply ports' post function (through a counting wrapper) and turns replies
// into values.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_runtime/host_value.h"
#include "bridge_runtime/qt_port.h"
#include "kestrel_bridge/exports.h"
#include "kestrel_bridge/table.h"

namespace host {

class Library {
 public:
  explicit Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
  }
  void* find(const std::string& name) const { return dlsym(handle_, name.c_str()); }
  template <typename F>
  F fn(const std::string& name) const {
    void* p = find(name);
    if (p == nullptr) throw std::runtime_error("missing symbol " + name);
    return reinterpret_cast<F>(p);
  }
  // The entry point of a table row, looked up with its exact C type.
  template <typename E>
  typename E::type entry() const {
    return fn<typename E::type>(std::string(E::name));
  }
  // The testing library's echo entry point of a table row (same C type).
  template <typename E>
  typename E::type echo() const {
    return fn<typename E::type>("kestrel_testing_echo_" + std::string(E::debug_name));
  }

  // Argument structures, allocated through the library.
  wire_cst_list_prim_u_8_strict* bytes(std::string_view s) const {
    auto* l = fn<decltype(&kestrel_cst_new_list_prim_u_8_strict)>("kestrel_cst_new_list_prim_u_8_strict")(
        static_cast<int32_t>(s.size()));
    for (std::size_t i = 0; i < s.size(); ++i) l->ptr[i] = static_cast<uint8_t>(s[i]);
    return l;
  }
  wire_cst_list_list_prim_u_8_strict* byte_strings(const std::vector<std::string>& v) const {
    auto* l = fn<decltype(&kestrel_cst_new_list_list_prim_u_8_strict)>(
        "kestrel_cst_new_list_list_prim_u_8_strict")(static_cast<int32_t>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) l->ptr[i] = bytes(v[i]);
    return l;
  }
  wire_cst_list_prim_u_32_strict* u32s(const std::vector<uint32_t>& v) const {
    auto* l = fn<decltype(&kestrel_cst_new_list_prim_u_32_strict)>("kestrel_cst_new_list_prim_u_32_strict")(
        static_cast<int32_t>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) l->ptr[i] = v[i];
    return l;
  }
  wire_cst_list_prim_u_16_strict* u16s(const std::vector<uint16_t>& v) const {
    auto* l = fn<decltype(&kestrel_cst_new_list_prim_u_16_strict)>("kestrel_cst_new_list_prim_u_16_strict")(
        static_cast<int32_t>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) l->ptr[i] = v[i];
    return l;
  }
  wire_cst_mls_group_config* config(int32_t suite, int32_t policy) const {
    auto* c = fn<decltype(&kestrel_cst_new_box_autoadd_mls_group_config)>(
        "kestrel_cst_new_box_autoadd_mls_group_config")();
    c->ciphersuite = suite;
    c->wire_format_policy = policy;
    c->use_ratchet_tree_extension = 1;
    c->max_past_epochs = 2;
    c->padding_size = 16;
    c->sender_ratchet_out_of_order_tolerance = 5;
    c->sender_ratchet_maximum_forward_distance = 1000;
    c->number_of_resumption_psks = 1;
    return c;
  }
  uint32_t* box_u32(uint32_t v) const {
    return fn<decltype(&kestrel_cst_new_box_autoadd_u_32)>("kestrel_cst_new_box_autoadd_u_32")(v);
  }
  uint64_t* box_u64(uint64_t v) const {
    return fn<decltype(&kestrel_cst_new_box_autoadd_u_64)>("kestrel_cst_new_box_autoadd_u_64")(v);
  }

  void retain(uintptr_t h) const { fn<void (*)(uintptr_t)>("kestrel_handle_retain_MlsEngine")(h); }
  void release(uintptr_t h) const { fn<void (*)(uintptr_t)>("kestrel_handle_release_MlsEngine")(h); }
  void release_key_pair(uintptr_t h) const {
    fn<void (*)(uintptr_t)>("kestrel_handle_release_MlsSignatureKeyPair")(h);
  }
  void release_credential(uintptr_t h) const {
    fn<void (*)(uintptr_t)>("kestrel_handle_release_MlsCredential")(h);
  }

  // A synchronous reply, converted and freed as the app does.
  bridge::HostValue take_sync(HostObject* reply) const {
    auto v = bridge::HostValue::adopt(reply);
    fn<decltype(&kestrel_free_sync_reply_object)>("kestrel_free_sync_reply_object")(reply);
    return v;
  }

 private:
  void* handle_;
};

// Strong count of a handle (16 bytes before the object).
inline int64_t strong_count(uintptr_t h) {
  return __atomic_load_n(reinterpret_cast<const int64_t*>(h - 16), __ATOMIC_ACQUIRE);
}

// Posts seen per port, counted by the post function registered with the library.
class Posts {
 public:
  static Posts& instance() {
    static Posts* p = new Posts;
    return *p;
  }
  static bool post(HostPort port, HostObject* message) {
    {
      std::lock_guard lock(instance().mutex_);
      ++instance().counts_[port];
    }
    return bridge::post_object(port, message);
  }
  int count(HostPort port) {
    std::lock_guard lock(mutex_);
    return counts_[port];
  }

 private:
  std::mutex mutex_;
  std::map<HostPort, int> counts_;
};

template <typename Pred>
bool run_until(Pred done) {
  QEventLoop loop;
  QTimer limit;
  limit.setSingleShot(true);
  limit.start(20000);
  while (!done() && limit.isActive()) loop.processEvents(QEventLoop::WaitForMoreEvents, 20);
  return done();
}

// A reply port for one call.
class Reply {
 public:
  Reply() {
    port_ = bridge::open_port(&context_, [this](bridge::HostValue v) { value_ = std::move(v); });
  }
  HostPort port() const { return port_; }
  // Waits for the reply; fails the test when none comes.
  const bridge::HostValue& get() {
    if (!run_until([&] { return value_.has_value(); })) throw std::runtime_error("no reply");
    return *value_;
  }
  bool arrived() const { return value_.has_value(); }
  int posts() const { return Posts::instance().count(port_); }

 private:
  QObject context_;
  HostPort port_;
  std::optional<bridge::HostValue> value_;
};

// The real library and its testing variant, loaded once per process.
inline const Library& real() {
  static Library* l = new Library(KESTRELCORE_PATH);
  return *l;
}
inline const Library& lib() {
  static Library* l = new Library(KESTRELCORE_TESTING_PATH);
  return *l;
}

// Registers the counting post function and the host table, as the app does.
inline void register_host(const Library& l) {
  l.fn<decltype(&kestrel_store_post_object)>("kestrel_store_post_object")(&Posts::post);
  EXPECT_EQ(l.fn<decltype(&kestrel_init_host_api)>("kestrel_init_host_api")(
                const_cast<HostApiTable*>(bridge::host_api_table())),
            0);
}

// A reply message [action, payload] with that action.
inline void expect_action(const bridge::HostValue& reply, int32_t action) {
  ASSERT_EQ(reply.kind(), HOST_OBJECT_ARRAY) << reply.describe();
  ASSERT_EQ(reply.size(), 2u) << reply.describe();
  EXPECT_EQ(reply[0].as_int32(), action) << reply.describe();
}

inline void expect_panic(const bridge::HostValue& reply, const std::string& text) {
  expect_action(reply, 3);
  EXPECT_EQ(reply[1].as_string(), text);
}

inline std::vector<uint8_t> v8(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace host
