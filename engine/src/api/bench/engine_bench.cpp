// What the operation frame costs on top of the MLS operation it wraps.
//
// Each group (2, 100 and 1000 members, built once per process) exists twice:
// in an mls::MemoryStore, where the bare operation loads it and writes its
// changes in memory, and in an engine database on /dev/shm (tmpfs, so no
// fsync cost), where the same operation runs in the frame: lock, load of the
// group's rows into a snapshot, the operation, and the write-back
// transaction. The difference of the two timings is the frame's overhead.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "engine/keys.h"
#include "engine/lifetime.h"
#include "engine/mls_engine.h"
#include "mls/group.h"

namespace {

using namespace kestrel::engine;

constexpr uint64_t kNow = 1'800'000'000;

struct Member {
  Member(mls::crypto::Rng& rng, uint32_t n) {
    auto key = mls::crypto::SignaturePrivateKey::generate(mls::crypto::SignatureScheme::Ed25519, rng);
    if (!key.ok()) std::abort();
    signer.emplace(std::move(*key));
    credential = mls::CredentialWithKey{mls::Credential::basic(mls::Bytes{uint8_t(n), uint8_t(n >> 8), 'm'}),
                                        signer->public_bytes()};
  }
  std::optional<mls::crypto::SignaturePrivateKey> signer;
  mls::CredentialWithKey credential;
};

// A group of `members`, seen by its creator, in memory and in an engine.
struct Fixture {
  explicit Fixture(uint32_t members) : rng(mls::crypto::Rng::from_os()), owner(rng, 0) {
    auto group =
        mls::Group::create(storage, rng, mls::CreateConfig{}, *owner.signer, owner.credential, gid, kNow);
    if (!group.ok()) std::abort();
    if (members > 1) {
      mls::CommitOptions options;
      for (uint32_t i = 1; i < members; ++i) {
        Member other(rng, i);
        mls::MemoryStore scratch;
        mls::Storage scratch_storage(scratch);
        // Member 1 keeps its key package's private keys: it joins, to send.
        auto kp = mls::KeyPackageBuilder{}.build(1, *other.signer, other.credential,
                                                 i == 1 ? peer_storage : scratch_storage, rng, kNow);
        if (!kp.ok()) std::abort();
        options.adds.push_back(kp->key_package);
        if (i == 1) peer.emplace(std::move(other));
      }
      auto out = group->commit(*owner.signer, options, rng, kNow);
      if (!out.ok() || !group->merge_pending_commit().ok()) std::abort();
      auto tree = group->export_ratchet_tree();
      if (!tree.ok()) std::abort();
      const auto& welcome = std::get<mls::Welcome>(out->welcome->body);
      auto staged = mls::StagedWelcome::stage(peer_storage, mls::MlsGroupJoinConfig{}, welcome, *tree, kNow);
      if (!staged.ok() || !staged->into_group(peer_storage).ok()) std::abort();
    }

    char tmpl[] = "/dev/shm/kestrel_engine_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    mls::SecureBytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(7 * i + 1);
    auto opened = MlsEngine::create((dir / "engine.db").string(), std::move(key));
    if (!opened.ok()) std::abort();
    engine = *opened;
    // The same rows, written through the storage interface the group uses.
    auto copied = engine->run_persisted<Unit>(Load::for_group(gid),
                                              [&](EngineProvider& p) -> mls::Result<Persist<Unit>> {
                                                for (const auto& [k, v] : store.entries())
                                                  p.storage().store().insert(k, v);
                                                return Persist<Unit>{Unit{}, gid};
                                              });
    if (!copied.ok()) std::abort();
    auto json = serialize_signer(MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519,
                                 owner.signer->bytes(), owner.signer->public_bytes());
    if (!json.ok()) std::abort();
    signer = std::move(*json);
  }
  ~Fixture() {
    engine->close();
    engine.reset();
    std::filesystem::remove_all(dir);
  }

  mls::crypto::Rng rng;
  Member owner;
  mls::MemoryStore store;
  mls::Storage storage{store};
  // Member 1, in memory of its own: the sender of the received messages.
  std::optional<Member> peer;
  mls::MemoryStore peer_store;
  mls::Storage peer_storage{peer_store};
  const mls::Bytes gid{'b', 'e', 'n', 'c', 'h'};
  std::filesystem::path dir;
  std::shared_ptr<MlsEngine> engine;
  // The owner's SerializableSigner, as the engine operations take it.
  mls::SecureBytes signer;
  uint32_t next_member = 1'000'000;
};

// Emptied at the end of main, while the crypto library is still set up.
std::map<int64_t, std::unique_ptr<Fixture>>& fixtures() {
  static std::map<int64_t, std::unique_ptr<Fixture>> built;
  return built;
}

Fixture& fixture(int64_t members) {
  auto& slot = fixtures()[members];
  if (!slot) slot = std::make_unique<Fixture>(static_cast<uint32_t>(members));
  return *slot;
}

const mls::Bytes kData(100, 'x');

// Persisted: an application message (the sender's ratchet moves on and is
// written back).
void BM_BareMessage(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  for (auto _ : state) {
    auto group = mls::Group::load(f.storage, f.gid);
    if (!group.ok() || !group->has_value()) {
      state.SkipWithError("load failed");
      break;
    }
    auto m = (*group)->create_message(*f.owner.signer, kData, {}, f.rng);
    if (!m.ok()) {
      state.SkipWithError(m.error().c_str());
      break;
    }
    // Serialised as the engine operation does.
    auto bytes = m->to_bytes();
    if (!bytes.ok()) {
      state.SkipWithError(bytes.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_EngineMessage(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  for (auto _ : state) {
    auto m = f.engine->run_persisted<mls::Bytes>(
        Load::for_group(f.gid), [&](EngineProvider& p) -> mls::Result<Persist<mls::Bytes>> {
          MLS_TRY_ASSIGN(mls::Group group, MlsEngine::load_group(f.gid, p));
          MLS_TRY_ASSIGN(mls::MLSMessage message, group.create_message(*f.owner.signer, kData, {}, p.rng()));
          MLS_TRY_ASSIGN(mls::Bytes bytes, message.to_bytes());
          return Persist<mls::Bytes>{std::move(bytes), f.gid};
        });
    if (!m.ok()) {
      state.SkipWithError(m.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(m);
  }
}

// Read-only: the group's past-epoch deletion policy.
void BM_BarePolicy(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  for (auto _ : state) {
    auto group = mls::Group::load(f.storage, f.gid);
    if (!group.ok() || !group->has_value()) {
      state.SkipWithError("load failed");
      break;
    }
    const auto& policy = (*group)->join_config().past_epoch_deletion_policy;
    benchmark::DoNotOptimize(MlsPastEpochDeletionPolicyInfo::from_policy(policy.keep_all, policy.max_epochs));
  }
}

void BM_EnginePolicy(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  for (auto _ : state) {
    auto info = f.engine->past_epoch_deletion_policy(f.gid);
    if (!info.ok()) {
      state.SkipWithError(info.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(info);
  }
}

// The frame alone: lock, the group's rows read into a snapshot, dropped.
void BM_FrameLoadOnly(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  std::size_t stored = 0;
  for (const auto& [k, v] : f.store.entries()) stored += k.size() + v.size();
  for (auto _ : state) {
    auto done = f.engine->run_read_only<Unit>(Load::for_group(f.gid),
                                              [&](EngineProvider&) -> mls::Result<Unit> { return Unit{}; });
    if (!done.ok()) {
      state.SkipWithError(done.error().c_str());
      break;
    }
  }
  state.counters["stored_bytes"] = static_cast<double>(stored);
}

// ---- Sending and receiving through the engine's operations -----------------
//
// create_message and process_message as the C interface calls them (signer
// parsing, lock, the group's rows, the MLS operation, encoding, write-back),
// beside the bare MLS protect / unprotect on memory, and beside one write
// transaction of a row of the size a send writes back.

// The size of the group's MessageSecrets record: what a send writes back.
std::size_t message_secrets_size(const Fixture& f) {
  std::size_t size = 0;
  for (const auto& [k, v] : f.store.entries()) {
    const std::string key(k.begin(), k.end());
    if (key.rfind("MessageSecrets", 0) == 0) size = v.size();
  }
  return size;
}

// One write transaction of one row of `size` bytes, without a group load.
mls::Status write_transaction(Fixture& f, std::size_t size, uint8_t fill) {
  static const mls::Bytes key = {'B', 'e', 'n', 'c', 'h'};
  auto done =
      f.engine->run_persisted<Unit>(Load::global(), [&](EngineProvider& p) -> mls::Result<Persist<Unit>> {
        p.snapshot().snapshot_insert(key, mls::SecureBytes(size, fill));
        return Persist<Unit>{Unit{}, std::nullopt};
      });
  if (!done.ok()) return std::move(done).take_error();
  return mls::ok_status();
}

// One iteration: the bare protect in memory (load, create_message,
// encoding), one write transaction of a row the size of the message secrets,
// then MlsEngine::create_message. The iteration time is the engine's;
// `bare_us` and `txn_us` are the other two, and `over_target` the engine's
// time divided by their sum (the send's whole frame against one write-back).
void BM_SendEngine(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  using Clock = std::chrono::steady_clock;
  const std::size_t size = message_secrets_size(f);
  double bare_total = 0;
  double txn_total = 0;
  double engine_total = 0;
  uint8_t fill = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto group = mls::Group::load(f.storage, f.gid);
    if (!group.ok() || !group->has_value()) std::abort();
    auto bare = (*group)->create_message(*f.owner.signer, kData, {}, f.rng);
    if (!bare.ok()) std::abort();
    auto bare_bytes = bare->to_bytes();
    benchmark::DoNotOptimize(bare_bytes);
    auto t1 = Clock::now();
    mls::Status txn = write_transaction(f, size, ++fill);
    auto t2 = Clock::now();
    auto m = f.engine->create_message(f.gid, f.signer, kData, std::nullopt);
    auto t3 = Clock::now();
    if (!txn.ok() || !m.ok()) {
      state.SkipWithError((txn.ok() ? m.error() : txn.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(m);
    bare_total += std::chrono::duration<double>(t1 - t0).count();
    txn_total += std::chrono::duration<double>(t2 - t1).count();
    const double engine_s = std::chrono::duration<double>(t3 - t2).count();
    engine_total += engine_s;
    state.SetIterationTime(engine_s);
  }
  if (state.iterations() > 0 && bare_total + txn_total > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["bare_us"] = bare_total * 1e6 / n;
    state.counters["txn_us"] = txn_total * 1e6 / n;
    state.counters["over_target"] = engine_total / (bare_total + txn_total);
  }
}

// One iteration: member 1 sends (untimed), then the owner receives the same
// message in memory and in the engine; the iteration time is the engine's,
// `bare_us` the bare load and unprotect, `frame_over_bare` the ratio of the
// difference.
void BM_Receive(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  if (!f.peer) {
    state.SkipWithError("needs two members");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double bare_total = 0;
  double engine_total = 0;
  for (auto _ : state) {
    auto sender = mls::Group::load(f.peer_storage, f.gid);
    if (!sender.ok() || !sender->has_value()) std::abort();
    auto message = (*sender)->create_message(*f.peer->signer, kData, {}, f.rng);
    if (!message.ok()) std::abort();
    auto bytes = message->to_bytes();
    if (!bytes.ok()) std::abort();

    auto t0 = Clock::now();
    auto group = mls::Group::load(f.storage, f.gid);
    auto decoded = mls::MLSMessage::from_bytes(*bytes);
    if (!group.ok() || !group->has_value() || !decoded.ok()) std::abort();
    auto bare = (*group)->process_message(*decoded, kNow);
    auto t1 = Clock::now();
    auto engine = f.engine->process_message(f.gid, *bytes);
    auto t2 = Clock::now();
    if (!bare.ok() || !engine.ok()) {
      state.SkipWithError((bare.ok() ? engine.error() : bare.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(engine);
    bare_total += std::chrono::duration<double>(t1 - t0).count();
    const double engine_s = std::chrono::duration<double>(t2 - t1).count();
    engine_total += engine_s;
    state.SetIterationTime(engine_s);
  }
  if (state.iterations() > 0 && bare_total > 0) {
    state.counters["bare_us"] = bare_total * 1e6 / static_cast<double>(state.iterations());
    state.counters["frame_over_bare"] = (engine_total - bare_total) / bare_total;
  }
}

// One write transaction of one row as large as the group's message secrets
// (what a send writes back), without loading the group.
void BM_WriteTransaction(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  const std::size_t size = message_secrets_size(f);
  uint8_t fill = 0;
  for (auto _ : state) {
    if (mls::Status done = write_transaction(f, size, ++fill); !done.ok()) {
      state.SkipWithError(done.error().c_str());
      break;
    }
  }
  state.counters["row_bytes"] = static_cast<double>(size);
}

// ---- Adding and removing one member ------------------------------------------
//
// The bare operation: load the group from memory, the commit, its merge and
// the encoding of commit, welcome and group information. The engine's:
// add_members / remove_members (key package decoding and validation, the
// frame's load and write-back included). Each iteration starts from the same
// membership: the member added is removed again, or the member removed was
// added just before, outside the timing.

mls::Bytes fresh_key_package(Fixture& f) {
  Member other(f.rng, f.next_member++);
  mls::MemoryStore scratch;
  mls::Storage scratch_storage(scratch);
  // Valid now: the engine checks key packages against the clock.
  auto kp =
      mls::KeyPackageBuilder{}.build(1, *other.signer, other.credential, scratch_storage, f.rng, unix_now());
  if (!kp.ok()) std::abort();
  auto bytes = kp->key_package.to_bytes();
  if (!bytes.ok()) std::abort();
  return *bytes;
}

mls::Status bare_commit(Fixture& f, const mls::CommitOptions& options) {
  MLS_TRY_ASSIGN(auto loaded, mls::Group::load(f.storage, f.gid));
  if (!loaded) return mls::make_error("no group");
  mls::Group& group = *loaded;
  MLS_TRY_ASSIGN(mls::CommitOutput out, group.commit(*f.owner.signer, options, f.rng, unix_now()));
  MLS_TRY_STATUS(group.merge_pending_commit());
  MLS_TRY_ASSIGN(mls::Bytes commit, out.commit.to_bytes());
  benchmark::DoNotOptimize(commit);
  if (out.welcome) {
    MLS_TRY_ASSIGN(mls::Bytes welcome, out.welcome->to_bytes());
    benchmark::DoNotOptimize(welcome);
  }
  if (out.group_info) {
    MLS_TRY_ASSIGN(mls::Bytes info, out.group_info->to_bytes());
    benchmark::DoNotOptimize(info);
  }
  return mls::ok_status();
}

mls::Status bare_add(Fixture& f, const mls::Bytes& key_package) {
  mls::CommitOptions options;
  MLS_TRY_ASSIGN(mls::KeyPackage kp, mls::KeyPackage::from_bytes(key_package));
  options.adds.push_back(std::move(kp));
  return bare_commit(f, options);
}

mls::Status bare_remove(Fixture& f, uint32_t leaf) {
  mls::CommitOptions options;
  options.removes = {leaf};
  options.force_self_update = false;
  return bare_commit(f, options);
}

mls::Status engine_add(Fixture& f, const mls::Bytes& key_package) {
  auto r = f.engine->add_members(f.gid, f.signer, {key_package});
  if (!r.ok()) return std::move(r).take_error();
  benchmark::DoNotOptimize(r);
  return mls::ok_status();
}

mls::Status engine_remove(Fixture& f, uint32_t leaf) {
  auto r = f.engine->remove_members(f.gid, f.signer, {leaf});
  if (!r.ok()) return std::move(r).take_error();
  benchmark::DoNotOptimize(r);
  return mls::ok_status();
}

// One iteration adds a member and removes it again, in memory and in the
// engine; `timed_add` chooses which of the two steps is measured. The
// iteration time is the engine's; the counters give the bare operation's
// time and the frame's cost relative to it ((engine - bare) / bare).
void add_remove(benchmark::State& state, bool timed_add) {
  Fixture& f = fixture(state.range(0));
  const uint32_t leaf = static_cast<uint32_t>(state.range(0));
  using Clock = std::chrono::steady_clock;
  double bare_total = 0;
  double engine_total = 0;
  for (auto _ : state) {
    const mls::Bytes kp = fresh_key_package(f);
    auto t0 = Clock::now();
    mls::Status bare = bare_add(f, kp);
    auto t1 = Clock::now();
    if (bare.ok()) bare = bare_remove(f, leaf);
    auto t2 = Clock::now();
    mls::Status engine = engine_add(f, kp);
    auto t3 = Clock::now();
    if (engine.ok()) engine = engine_remove(f, leaf);
    auto t4 = Clock::now();
    if (!bare.ok() || !engine.ok()) {
      state.SkipWithError((bare.ok() ? engine : bare).error().c_str());
      break;
    }
    const double bare_s = std::chrono::duration<double>(timed_add ? t1 - t0 : t2 - t1).count();
    const double engine_s = std::chrono::duration<double>(timed_add ? t3 - t2 : t4 - t3).count();
    bare_total += bare_s;
    engine_total += engine_s;
    state.SetIterationTime(engine_s);
  }
  if (state.iterations() > 0 && bare_total > 0) {
    state.counters["bare_us"] = bare_total * 1e6 / static_cast<double>(state.iterations());
    state.counters["frame_over_bare"] = (engine_total - bare_total) / bare_total;
  }
}

void BM_AddMember(benchmark::State& state) { add_remove(state, true); }
void BM_RemoveMember(benchmark::State& state) { add_remove(state, false); }

// The message benchmarks first: the member adds and removes move the
// owner past the epoch in which the sending member joined.
BENCHMARK(BM_SendEngine)->Arg(2)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Receive)->Arg(2)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteTransaction)->Arg(2)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddMember)->Arg(2)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RemoveMember)->Arg(2)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_BareMessage)->Arg(2)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineMessage)->Arg(2)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BarePolicy)->Arg(2)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnginePolicy)->Arg(2)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameLoadOnly)->Arg(2)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixtures().clear();
  return 0;
}
