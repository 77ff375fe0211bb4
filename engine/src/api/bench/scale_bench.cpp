// An operation's cost against the size of the database around it.
//
// Two engines on /dev/shm (tmpfs, so no fsync cost) hold the same 10-member
// group, seen by its creator: one in a fresh database, one in a database
// that also holds 1,000 other groups and 5,000 key packages (the app
// publishes key packages at every start and never prunes them). Each
// iteration runs the operation on both engines, one right after the other,
// and the figures are the medians of those timings: `fresh_us`, `filled_us`
// and `filled_over_fresh`, which should stay at most 1.25. The iteration time
// reported is the filled database's.
//   BM_CreateMessage: create_message (the sending ratchet moves on and is
//       written back).
//   BM_AddOneMember: add_members of one fresh key package (validation,
//       commit, merge, welcome, write-back); the member is removed again
//       outside the timing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/keys.h"
#include "engine/lifetime.h"
#include "engine/mls_engine.h"
#include "mls/group.h"

namespace {

using namespace kestrel::engine;
using Clock = std::chrono::steady_clock;

constexpr MlsCiphersuite kSuite = MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
constexpr uint32_t kMembers = 10;
constexpr int kOtherGroups = 1000;
constexpr int kKeyPackages = 5000;

template <typename T>
T must(mls::Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    std::abort();
  }
  return std::move(*r);
}

// A device: its signature key and the signer document the engine takes.
struct Device {
  explicit Device(mls::crypto::Rng& rng)
      : key(must(mls::crypto::SignaturePrivateKey::generate(mls::crypto::SignatureScheme::Ed25519, rng))),
        signer(must(serialize_signer(kSuite, key.bytes(), key.public_bytes()))) {}
  mls::crypto::SignaturePrivateKey key;
  mls::SecureBytes signer;
};

// A key package of a new device, valid now, in its wire encoding.
mls::Bytes fresh_key_package(mls::crypto::Rng& rng, uint32_t n) {
  Device d(rng);
  mls::CredentialWithKey credential{mls::Credential::basic(mls::Bytes{'m', uint8_t(n), uint8_t(n >> 8)}),
                                    d.key.public_bytes()};
  mls::MemoryStore scratch;
  mls::Storage storage(scratch);
  auto kp = must(mls::KeyPackageBuilder{}.build(1, d.key, credential, storage, rng, unix_now()));
  return must(kp.key_package.to_bytes());
}

struct Database {
  Database(const std::filesystem::path& dir, const std::string& name, Device& owner, int other_groups,
           int key_packages, mls::crypto::Rng& rng) {
    mls::SecureBytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(5 * i + 3);
    engine = must(MlsEngine::create((dir / name).string(), std::move(key)));
    const mls::Bytes identity{'o', 'w', 'n', 'e', 'r'};
    for (int g = 0; g < other_groups; ++g) {
      const std::string id = "other-" + std::to_string(g);
      (void)must(engine->create_group(MlsGroupConfig::default_config(kSuite), mls::SecureBytes(owner.signer),
                                      identity, owner.key.public_bytes(), mls::Bytes(id.begin(), id.end()),
                                      std::nullopt));
    }
    for (int k = 0; k < key_packages; ++k) {
      (void)must(engine->create_key_package(kSuite, mls::SecureBytes(owner.signer), identity,
                                            owner.key.public_bytes(), std::nullopt));
    }
    (void)must(engine->create_group(MlsGroupConfig::default_config(kSuite), mls::SecureBytes(owner.signer),
                                    identity, owner.key.public_bytes(), gid, std::nullopt));
    std::vector<mls::Bytes> members;
    for (uint32_t i = 1; i < kMembers; ++i) members.push_back(fresh_key_package(rng, i));
    (void)must(engine->add_members(gid, mls::SecureBytes(owner.signer), members));
  }
  std::shared_ptr<MlsEngine> engine;
  const mls::Bytes gid{'s', 'c', 'a', 'l', 'e'};
};

struct Fixture {
  Fixture() : rng(mls::crypto::Rng::from_os()), owner(rng) {
    char tmpl[] = "/dev/shm/kestrel_scale_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    fresh.emplace(dir, "fresh.db", owner, 0, 0, rng);
    filled.emplace(dir, "filled.db", owner, kOtherGroups, kKeyPackages, rng);
  }
  ~Fixture() {
    fresh->engine->close();
    filled->engine->close();
    fresh.reset();
    filled.reset();
    std::filesystem::remove_all(dir);
  }
  mls::crypto::Rng rng;
  Device owner;
  std::filesystem::path dir;
  std::optional<Database> fresh, filled;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void report(benchmark::State& state, const std::vector<double>& fresh, const std::vector<double>& filled) {
  const double f = median(fresh), g = median(filled);
  state.counters["fresh_us"] = f * 1e6;
  state.counters["filled_us"] = g * 1e6;
  state.counters["filled_over_fresh"] = f > 0 ? g / f : 0;
}

void BM_CreateMessage(benchmark::State& state) {
  Fixture& f = fixture();
  const mls::Bytes data(100, 'x');
  std::vector<double> fresh, filled;
  for (auto _ : state) {
    double t[2];
    Database* dbs[2] = {&*f.fresh, &*f.filled};
    for (int i = 0; i < 2; ++i) {
      const auto t0 = Clock::now();
      auto m =
          dbs[i]->engine->create_message(dbs[i]->gid, mls::SecureBytes(f.owner.signer), data, std::nullopt);
      t[i] = seconds(Clock::now() - t0);
      if (!m.ok()) return state.SkipWithError(m.error().c_str());
    }
    fresh.push_back(t[0]);
    filled.push_back(t[1]);
    state.SetIterationTime(t[1]);
  }
  report(state, fresh, filled);
}

void BM_AddOneMember(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> fresh, filled;
  uint32_t next = 100;
  for (auto _ : state) {
    double t[2];
    Database* dbs[2] = {&*f.fresh, &*f.filled};
    for (int i = 0; i < 2; ++i) {
      const mls::Bytes kp = fresh_key_package(f.rng, next++);
      const auto t0 = Clock::now();
      auto added = dbs[i]->engine->add_members(dbs[i]->gid, mls::SecureBytes(f.owner.signer), {kp});
      t[i] = seconds(Clock::now() - t0);
      if (!added.ok()) return state.SkipWithError(added.error().c_str());
      auto removed =
          dbs[i]->engine->remove_members(dbs[i]->gid, mls::SecureBytes(f.owner.signer), {kMembers});
      if (!removed.ok()) return state.SkipWithError(removed.error().c_str());
    }
    fresh.push_back(t[0]);
    filled.push_back(t[1]);
    state.SetIterationTime(t[1]);
  }
  report(state, fresh, filled);
}

BENCHMARK(BM_CreateMessage)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddOneMember)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
