// A temporary directory with engine files, and a real signer, for the tests
// of engine operations.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "engine/keys.h"
#include "engine/mls_engine.h"

namespace kestrel::engine::test {

namespace fs = std::filesystem;

inline mls::SecureBytes engine_key(uint8_t seed) {
  mls::SecureBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + 3 * i);
  return key;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A device's signature key pair and its serialized signer.
struct Device {
  std::shared_ptr<const MlsSignatureKeyPair> pair;
  mls::SecureBytes signer() const {
    auto json = serialize_signer(suite, pair->private_key(), pair->public_key());
    EXPECT_TRUE(json.ok());
    return json.ok() ? *json : mls::SecureBytes();
  }
  mls::Bytes public_key() const { return pair->public_key(); }
  MlsCiphersuite suite = MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
};

inline Device make_device(
    MlsCiphersuite suite = MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519) {
  auto pair = MlsSignatureKeyPair::generate(suite);
  EXPECT_TRUE(pair.ok());
  return Device{pair.ok() ? *pair : nullptr, suite};
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrel_engine_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "engine.db";
    engine_ = open();
    ASSERT_TRUE(engine_);
  }
  void TearDown() override {
    engine_.reset();
    fs::remove_all(dir_);
  }

  std::shared_ptr<MlsEngine> open() {
    auto engine = MlsEngine::create(path_.string(), engine_key(1));
    EXPECT_TRUE(engine.ok()) << engine.error();
    return engine.ok() ? *engine : nullptr;
  }
  void reopen() {
    engine_->close();
    engine_ = open();
  }
  std::string file() const { return read_file(path_); }

  fs::path dir_;
  fs::path path_;
  std::shared_ptr<MlsEngine> engine_;
};

}  // namespace kestrel::engine::test
