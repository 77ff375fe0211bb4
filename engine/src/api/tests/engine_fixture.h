// A temporary directory with engine files, and a real signer, for the tests
// of engine operations.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "engine/keys.h"
#include "engine/mls_engine.h"
#include "test_folder.h"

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

template <typename Bytes>
std::string hex(const Bytes& bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Runs `sql` on a closed engine file over a plain SQLCipher connection keyed
// as engine_key(key_seed) keys it: for planting the faults that an engine
// must meet in its own file.
inline void run_sql(const fs::path& path, uint8_t key_seed, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const std::string script = "PRAGMA key = \"x'" + hex(engine_key(key_seed)) + "'\"; " + sql;
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// The SQL that turns the value of every row whose key starts with `prefix`
// into text, which the engine's row reader refuses with kUnreadableRow.
inline std::string unreadable_rows(const mls::Bytes& prefix) {
  return "UPDATE mls_storage SET value = 'unreadable' WHERE substr(key, 1, " + std::to_string(prefix.size()) +
         ") = X'" + hex(prefix) + "';";
}
inline constexpr std::string_view kUnreadableRow =
    "Row error: Invalid column type Text at index: 1, name: value";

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
    test_folder::remove_closed(dir_);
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
