#include "bridge_runtime/qt_port.h"

#include <QMetaObject>
#include <QObject>
#include <atomic>
#include <mutex>
#include <unordered_map>

#if defined(__SANITIZE_THREAD__)
#define BRIDGE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRIDGE_THREAD_SANITIZER 1
#endif
#endif

#if defined(BRIDGE_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#define BRIDGE_HANDED_OVER(p) __tsan_release(p)
#define BRIDGE_TAKEN_OVER(p) __tsan_acquire(p)
#else
#define BRIDGE_HANDED_OVER(p) ((void)(p))
#define BRIDGE_TAKEN_OVER(p) ((void)(p))
#endif

#if defined(BRIDGE_THREAD_SANITIZER)
// Qt's event queue synchronises with futex-based locks that the thread
// sanitizer cannot see: it would report Qt's own hand-over of posted events
// (allocated on the posting thread, freed on the receiving one) as races.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libQt6Core.so.6\n"; }
#endif

namespace bridge {

namespace {

// An open port. Its context is valid while the entry exists: the context's
// destruction closes the port (under the registry's lock) before the object
// goes, and a post hands its message to Qt under that same lock.
struct OpenPort {
  QObject* context;
  PortHandler handler;
  QMetaObject::Connection on_destroyed;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<HostPort, OpenPort> ports;
  std::atomic<HostPort> next{1};
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void close_native_port(HostPort port) { close_port(port); }

// The queued call that delivers a message. Qt moves it into its own storage
// and hands it to the receiving thread through locks of its own, which the
// thread sanitizer cannot see; the annotations describe that hand-over.
class Delivery {
 public:
  Delivery(PortHandler handler, HostValue value) : handler_(std::move(handler)), value_(std::move(value)) {}
  Delivery(Delivery&& o) noexcept : handler_(std::move(o.handler_)), value_(std::move(o.value_)) {
    BRIDGE_HANDED_OVER(this);
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery() { BRIDGE_TAKEN_OVER(this); }
  void operator()() {
    BRIDGE_TAKEN_OVER(this);
    handler_(std::move(value_));
    BRIDGE_HANDED_OVER(this);  // Qt may destroy the call on the posting thread
  }

 private:
  PortHandler handler_;
  HostValue value_;
};

}  // namespace

HostPort open_port(QObject* context, PortHandler handler) {
  auto& r = registry();
  const HostPort id = r.next.fetch_add(1);
  std::lock_guard lock(r.mutex);
  auto connection = QObject::connect(context, &QObject::destroyed, [id] { close_port(id); });
  r.ports.emplace(id, OpenPort{context, std::move(handler), connection});
  return id;
}

void close_port(HostPort port) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.ports.find(port);
  if (it == r.ports.end()) return;
  QObject::disconnect(it->second.on_destroyed);
  r.ports.erase(it);
}

bool post_object(HostPort port, HostObject* message) noexcept {
  if (message == nullptr) return false;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.ports.find(port);
  if (it == r.ports.end()) return false;
  OpenPort target = std::move(it->second);
  r.ports.erase(it);
  QObject::disconnect(target.on_destroyed);
  // Queued even when posted from the context's own thread. Should the
  // context go before the call runs, Qt drops the call and with it the value.
  QMetaObject::invokeMethod(target.context, Delivery(std::move(target.handler), HostValue::adopt(message)),
                            Qt::QueuedConnection);
  return true;
}

const HostApiTable* host_api_table() {
  static const HostApiEntry entries[] = {
      {"post_object", reinterpret_cast<HostApiFunction>(&post_object)},
      {"close_native_port", reinterpret_cast<HostApiFunction>(&close_native_port)},
      {nullptr, nullptr},
  };
  static const HostApiTable table{HOST_API_MAJOR_VERSION, 0, entries};
  return &table;
}

}  // namespace bridge
