// The objects behind the interface's three handle types. The engine core
// defines what they hold; until then they are empty objects, so that the
// handles' reference counting and locking are in place for it.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrel {

class MlsEngine {
 public:
  MlsEngine();
  ~MlsEngine();
  MlsEngine(const MlsEngine&) = delete;
  MlsEngine& operator=(const MlsEngine&) = delete;
  // Engines alive in the process (destruction is observable through it).
  static int64_t alive();
};

class MlsSignatureKeyPair {};
class MlsCredential {};

}  // namespace kestrel
