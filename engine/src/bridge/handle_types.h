// The objects behind the interface's three handle types: each holds the
// engine core's object. An engine handle is the only owner of its engine, so
// releasing the last reference of a handle never closed releases the
// database with it; key pairs and credentials are immutable and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "engine/credential.h"
#include "engine/keys.h"
#include "engine/mls_engine.h"
#include "strand.h"

namespace kestrel {

class MlsEngine {
 public:
  explicit MlsEngine(std::shared_ptr<engine::MlsEngine> core);
  ~MlsEngine();
  MlsEngine(const MlsEngine&) = delete;
  MlsEngine& operator=(const MlsEngine&) = delete;

  engine::MlsEngine& core() const { return *core_; }
  // The engine's operations run through it, one after another.
  const bridge::Strand& strand() const { return strand_; }
  // Engines alive in the process (destruction is observable through it).
  static int64_t alive();

 private:
  std::shared_ptr<engine::MlsEngine> core_;
  bridge::Strand strand_;
};

// The private key is wiped when the last holder lets the key pair go.
class MlsSignatureKeyPair {
 public:
  explicit MlsSignatureKeyPair(std::shared_ptr<const engine::MlsSignatureKeyPair> core)
      : core_(std::move(core)) {}
  const engine::MlsSignatureKeyPair& core() const { return *core_; }

 private:
  std::shared_ptr<const engine::MlsSignatureKeyPair> core_;
};

class MlsCredential {
 public:
  explicit MlsCredential(std::shared_ptr<const engine::MlsCredential> core) : core_(std::move(core)) {}
  const engine::MlsCredential& core() const { return *core_; }

 private:
  std::shared_ptr<const engine::MlsCredential> core_;
};

}  // namespace kestrel
