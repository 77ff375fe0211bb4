#include "bridge_runtime/qt_port.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace bridge {

namespace {

struct OpenPort {
  QPointer<QObject> context;
  PortHandler handler;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<HostPort, OpenPort> ports;
  std::atomic<HostPort> next{1};
};

// Never destroyed: engine workers may post while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void close_native_port(HostPort port) { close_port(port); }

}  // namespace

HostPort open_port(QObject* context, PortHandler handler) {
  auto& r = registry();
  const HostPort id = r.next.fetch_add(1);
  std::lock_guard lock(r.mutex);
  r.ports.emplace(id, OpenPort{QPointer<QObject>(context), std::move(handler)});
  return id;
}

void close_port(HostPort port) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.ports.erase(port);
}

bool post_object(HostPort port, HostObject* message) {
  if (message == nullptr) return false;
  auto& r = registry();
  OpenPort target;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.ports.find(port);
    if (it == r.ports.end()) return false;
    target = std::move(it->second);
    r.ports.erase(it);
  }
  QObject* context = target.context.data();
  if (context == nullptr) return false;
  HostValue value = HostValue::adopt(message);
  QMetaObject::invokeMethod(
      context,
      [handler = std::move(target.handler), value = std::move(value)]() mutable {
        handler(std::move(value));
      },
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
