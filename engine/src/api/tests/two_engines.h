// Two devices, each with its own engine over its own database file, and the
// steps of a conversation between them that the tests of joining, messages
// and group state share.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/lifetime.h"
#include "engine/mls_engine.h"
#include "engine_fixture.h"
#include "mls/group.h"

namespace kestrel::engine::test {

// Takes the characters of the string without a terminating zero.
inline mls::Bytes B(const std::string& s) { return mls::Bytes(s.begin(), s.end()); }

// One party of the conversation. path and key_seed must be set before open, which hands both to
// the engine; reopening uses the same pair again, as the file must be opened with the key it was
// created with.
struct Side {
  Device device = make_device();
  std::filesystem::path path;
  std::shared_ptr<MlsEngine> engine;
  uint8_t key_seed = 0;

  void open() {
    auto e = MlsEngine::create(path.string(), engine_key(key_seed));
    // On failure this returns before the assignment, so engine keeps its former value: null at
    // first, the closed engine after a reopen.
    ASSERT_TRUE(e.ok()) << e.error();
    engine = *e;
  }
  void reopen() {
    // The old engine lets go of the file before a new one opens it. A copy of the old pointer held
    // by a test then refers to a closed engine.
    engine->close();
    open();
  }
  std::string file() const { return read_file(path); }
};

// The two sides share a temporary directory but have their own files and key seeds, so they learn
// of each other only through the bytes a test carries across.
class TwoEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kestrel_two_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    a_.path = dir_ / "a.db";
    a_.key_seed = 1;
    b_.path = dir_ / "b.db";
    b_.key_seed = 2;
    a_.open();
    b_.open();
  }
  void TearDown() override {
    // The engines go before the directory that holds their files. The reset frees an engine only
    // if the test kept no other pointer to it.
    a_.engine.reset();
    b_.engine.reset();
    test_folder::remove_closed(dir_);
  }

  static MlsGroupConfig config() { return MlsGroupConfig::default_config(kTestSuite); }

  // A group of `side` alone under `id`.
  static void create_group(Side& side, const mls::Bytes& id, MlsGroupConfig c = config()) {
    auto r = side.engine->create_group(c, side.device.signer(), side.device.public_key(),
                                       side.device.public_key(), id, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
  }

  static mls::Bytes key_package(Side& side, bool last_resort = false) {
    KeyPackageOptions options;
    options.last_resort = last_resort;
    auto r = side.engine->create_key_package_with_options(kTestSuite, side.device.signer(),
                                                          side.device.public_key(), side.device.public_key(),
                                                          options, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->key_package : mls::Bytes();
  }

  // Serialized output of add. welcome stays empty if the commit produced none, as when it only
  // removes members.
  struct Added {
    mls::Bytes commit;
    mls::Bytes welcome;
  };

  // `side` commits the adds in the MLS implementation, on the engine's frame,
  // and merges at once; `merge` false leaves the commit pending (which no
  // engine operation does).
  static Added add(Side& side, const mls::Bytes& id, const std::vector<mls::Bytes>& key_packages,
                   bool merge = true, std::vector<uint32_t> removes = {}) {
    auto r = side.engine->run_persisted<Added>(
        Load::for_group(id), [&](EngineProvider& p) -> mls::Result<Persist<Added>> {
          MLS_TRY_ASSIGN(mls::Group g, MlsEngine::load_group(id, p));
          mls::CommitOptions options;
          for (const mls::Bytes& kp : key_packages) {
            // All key packages are decoded before the commit is made, so a malformed one ends the
            // operation with the group untouched.
            MLS_TRY_ASSIGN(mls::KeyPackage decoded, mls::KeyPackage::from_bytes(kp));
            options.adds.push_back(std::move(decoded));
          }
          // The capture is by reference, so this empties the parameter of add itself; the lambda
          // is good for one run.
          options.removes = std::move(removes);
          MLS_TRY_ASSIGN(auto signer, signer_from_json(side.device.signer()));
          MLS_TRY_ASSIGN(auto key, signer.key());
          MLS_TRY_ASSIGN(mls::CommitOutput out, g.commit(key, options, p.rng(), unix_now()));
          // Merging before the return means the group is stored in its new epoch; otherwise it is
          // stored with the commit still pending.
          if (merge) MLS_TRY_STATUS(g.merge_pending_commit());
          Added added;
          MLS_TRY_ASSIGN(added.commit, out.commit.to_bytes());
          if (out.welcome) {
            MLS_TRY_ASSIGN(added.welcome, out.welcome->to_bytes());
          }
          return Persist<Added>{std::move(added), id};
        });
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : Added{};
  }

  // A with `id`, B joined from A's welcome (both engines reopened between).
  void converse_setup(const mls::Bytes& id) {
    create_group(a_, id);
    const mls::Bytes kp = key_package(b_);
    auto added = a_.engine->add_members(id, a_.device.signer(), {kp});
    ASSERT_TRUE(added.ok()) << added.error();
    welcome_ = added->welcome;
    // After the reopens, A's new epoch and the private keys behind B's key package have to come
    // from the files, so the join also tests that both were stored.
    a_.reopen();
    b_.reopen();
    auto joined = b_.engine->join_group_from_welcome(config(), welcome_, std::nullopt, b_.device.signer());
    ASSERT_TRUE(joined.ok()) << joined.error();
    ASSERT_EQ(joined->group_id, id);
  }

  static mls::Bytes send(Side& side, const mls::Bytes& id, const std::string& text,
                         std::optional<mls::Bytes> aad = std::nullopt) {
    auto r = side.engine->create_message(id, side.device.signer(), B(text), std::move(aad));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->message : mls::Bytes();
  }

  // The functions above can use this before its declaration because member function bodies see the
  // whole class.
  static constexpr MlsCiphersuite kTestSuite = MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;

  std::filesystem::path dir_;
  Side a_;
  Side b_;
  mls::Bytes welcome_;
};

}  // namespace kestrel::engine::test
