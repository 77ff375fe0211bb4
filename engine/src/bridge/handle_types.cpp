/*
 * Keeps a process-wide atomic count of live engine objects, raised by the constructor, lowered by
 * the destructor, read by alive().
 */
#include "handle_types.h"

#include <atomic>

namespace kestrel {

namespace {
std::atomic<int64_t> g_engines_alive{0};
}

MlsEngine::MlsEngine(std::shared_ptr<engine::MlsEngine> core) : core_(std::move(core)) {
  g_engines_alive.fetch_add(1);
}
MlsEngine::~MlsEngine() { g_engines_alive.fetch_sub(1); }
int64_t MlsEngine::alive() { return g_engines_alive.load(); }

}  // namespace kestrel
