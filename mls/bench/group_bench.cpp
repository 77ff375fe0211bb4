// A group of 1000 members as each operation meets it: loaded from storage,
// one message protected or unprotected, the changed records written back.
#include <benchmark/benchmark.h>

#include <optional>

#include "mls/group.h"

namespace {

using namespace mls;

constexpr uint64_t kNow = 1'800'000'000;

struct Member {
  explicit Member(crypto::Rng& rng, uint32_t n) {
    auto key = crypto::SignaturePrivateKey::generate(crypto::SignatureScheme::Ed25519, rng);
    signer.emplace(std::move(*key));
    credential =
        CredentialWithKey{Credential::basic(Bytes{uint8_t(n), uint8_t(n >> 8), 'm'}), signer->public_bytes()};
  }
  std::optional<crypto::SignaturePrivateKey> signer;
  CredentialWithKey credential;
  MemoryStore store;
  Storage storage{store};
};

// Alice creates a group, adds Bob and 998 others in one commit; Bob joins.
struct BigGroup {
  BigGroup() : rng(crypto::Rng::from_os()), alice(rng, 0), bob(rng, 1) {
    CreateConfig config;
    config.join_config.use_ratchet_tree_extension = true;
    auto g = Group::create(alice.storage, rng, config, *alice.signer, alice.credential, gid, kNow);
    CommitOptions options;
    options.adds.push_back(
        KeyPackageBuilder{}.build(1, *bob.signer, bob.credential, bob.storage, rng, kNow)->key_package);
    for (uint32_t i = 2; i < 1000; ++i) {
      Member other(rng, i);
      options.adds.push_back(KeyPackageBuilder{}
                                 .build(1, *other.signer, other.credential, other.storage, rng, kNow)
                                 ->key_package);
    }
    auto out = g->commit(*alice.signer, options, rng, kNow);
    if (!out.ok() || !g->merge_pending_commit().ok()) std::abort();
    MlsGroupJoinConfig join;
    join.use_ratchet_tree_extension = true;
    auto staged =
        StagedWelcome::stage(bob.storage, join, std::get<Welcome>(out->welcome->body), std::nullopt, kNow);
    if (!staged.ok() || !staged->into_group(bob.storage).ok()) std::abort();
  }
  crypto::Rng rng;
  Member alice, bob;
  const Bytes gid{'b', 'i', 'g'};
};

BigGroup& big() {
  static BigGroup g;
  return g;
}

void BM_LoadAndProtect(benchmark::State& state) {
  auto& g = big();
  const Bytes data(100, 'x');
  for (auto _ : state) {
    auto group = Group::load(g.alice.storage, g.gid);
    auto m = (*group)->create_message(*g.alice.signer, data, {}, g.rng);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_LoadAndProtect)->Unit(benchmark::kMicrosecond);

void BM_LoadAndUnprotect(benchmark::State& state) {
  auto& g = big();
  const Bytes data(100, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    auto sender = Group::load(g.bob.storage, g.gid);
    auto m = (*sender)->create_message(*g.bob.signer, data, {}, g.rng);
    state.ResumeTiming();
    auto group = Group::load(g.alice.storage, g.gid);
    auto p = (*group)->process_message(*m, kNow);
    if (!p.ok()) state.SkipWithError(p.error().c_str());
  }
}
BENCHMARK(BM_LoadAndUnprotect)->Unit(benchmark::kMicrosecond);

// The tree record, the largest record: read, decoded, encoded, written.
void BM_TreeRecordLoadSave(benchmark::State& state) {
  auto& g = big();
  for (auto _ : state) {
    auto json = g.alice.storage.read_group(label::tree, g.gid);
    auto record = TreeRecord::from_json(**json);
    auto tree = Tree::from_bytes(record->tree);
    TreeRecord out{*tree->to_wire().to_bytes(), record->tree_hash};
    benchmark::DoNotOptimize(g.alice.storage.write_group(label::tree, g.gid, out.to_json()));
  }
  state.counters["json_bytes"] =
      static_cast<double>((*g.alice.storage.read_group(label::tree, g.gid))->size());
}
BENCHMARK(BM_TreeRecordLoadSave)->Unit(benchmark::kMicrosecond);

// The parts of loading the tree: JSON to bytes, bytes to the tree.
void BM_TreeRecordJsonDecode(benchmark::State& state) {
  auto& g = big();
  auto json = g.alice.storage.read_group(label::tree, g.gid);
  for (auto _ : state) benchmark::DoNotOptimize(TreeRecord::from_json(**json));
}
BENCHMARK(BM_TreeRecordJsonDecode)->Unit(benchmark::kMicrosecond);

void BM_TreeDecode(benchmark::State& state) {
  auto& g = big();
  auto record = TreeRecord::from_json(**g.alice.storage.read_group(label::tree, g.gid));
  for (auto _ : state) benchmark::DoNotOptimize(Tree::from_bytes(record->tree));
}
BENCHMARK(BM_TreeDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
