// The group state machine for groups of 2, 10, 100 and 1000 members.
//
// The group keeps no state between operations: each one loads the group's
// records, works, and writes the records it changes. Two families of
// figures are reported apart:
//
//   BM_Protect ... BM_JoinFromWelcome: one operation on a group already
//       loaded. Group::load (with the lazily read tree and message secrets),
//       the restoring of the store to its state before the operation and the
//       teardown of the previous iteration's group run outside the timing.
//       Messages are serialised by the sender and parsed by the receiver
//       inside it; so are the operation's own record writes (to a
//       MemoryStore), as the API does them. Commits are merged inside the
//       timing too; the counter merge_us gives the merge's share.
//       BM_Protect reads no tree, so none is decoded before it: decoding a
//       large one (300 KB at 1000 members) would only leave the caches cold
//       for a signature that never touches it (about +20 us at 1000).
//   BM_StateLoad, BM_StateSave: reading and decoding every record of the
//       group, and encoding and writing them all back; BM_GroupLoadWithTree
//       is Group::load with the tree read.
//
// Every group size is built once per process (see Fixture).
//
// Each figure is taken with the MLS implementation limited to 1 thread and
// to 4 (the second argument, `threads`), in the same run, and repeated 7
// times, the repetitions of all figures interleaved at random; the medians
// of the repetitions are reported, and a closing table gives, per
// operation and size, the 4-thread median over the 1-thread one (at most 1
// where threads pay or the work runs inline).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mls/group.h"
#include "mls/threads.h"

namespace {

using namespace mls;

constexpr uint64_t kNow = 1'800'000'000;

struct Person {
  Person(crypto::Rng& rng, uint32_t n) {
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

template <typename T>
T must(Result<T> r) {
  if (!r.ok()) std::abort();
  return std::move(*r);
}

void must(const Status& s) {
  if (!s.ok()) std::abort();
}

MlsGroupJoinConfig join_config() {
  MlsGroupJoinConfig join;
  join.use_ratchet_tree_extension = true;
  return join;
}

// Alice creates the group and adds Bob and everyone else in one commit;
// Bob joins from the welcome. That alone leaves every node off Alice's path
// blank, so that a commit would encrypt to every leaf: the members at leaves
// 2, 4, 8, ... (one in each subtree beside Alice's path) also join and make
// one empty commit each, as in a group in use, and everyone holding state
// processes them. Carol holds a key package for the add benchmarks; Alice's
// add commit of Carol and an empty commit of Alice are built once (on copies
// of Alice's store) for the receivers.
struct Fixture {
  explicit Fixture(uint32_t size)
      : rng(crypto::Rng::from_os()), alice(rng, 0), bob(rng, 1), carol(rng, 5000) {
    CreateConfig config;
    config.join_config = join_config();
    auto g = must(Group::create(alice.storage, rng, config, *alice.signer, alice.credential, gid, kNow));
    CommitOptions options;
    options.adds.push_back(
        must(KeyPackageBuilder{}.build(1, *bob.signer, bob.credential, bob.storage, rng, kNow)).key_package);
    std::vector<std::unique_ptr<Person>> committers;
    for (uint32_t i = 2; i < size; ++i) {
      auto other = std::make_unique<Person>(rng, i);
      options.adds.push_back(
          must(KeyPackageBuilder{}.build(1, *other->signer, other->credential, other->storage, rng, kNow))
              .key_package);
      if ((i & (i - 1)) == 0) committers.push_back(std::move(other));
    }
    auto out = must(g.commit(*alice.signer, options, rng, kNow));
    must(g.merge_pending_commit());
    const auto& welcome_in = std::get<Welcome>(out.welcome->body);
    must(must(StagedWelcome::stage(bob.storage, join_config(), welcome_in, std::nullopt, kNow))
             .into_group(bob.storage));
    for (auto& c : committers)
      must(must(StagedWelcome::stage(c->storage, join_config(), welcome_in, std::nullopt, kNow))
               .into_group(c->storage));

    std::vector<Person*> everyone{&alice, &bob};
    for (auto& c : committers) everyone.push_back(c.get());
    for (auto& c : committers) {
      auto commit = must(must(Group::load(c->storage, gid))->commit(*c->signer, CommitOptions{}, rng, kNow));
      must(must(Group::load(c->storage, gid))->merge_pending_commit());
      for (Person* p : everyone) {
        if (p == c.get()) continue;
        auto group = must(Group::load(p->storage, gid));
        auto processed = must(group->process_message(commit.commit, kNow));
        must(group->merge_staged_commit(*processed.staged));
      }
    }

    carol_key_package =
        must(KeyPackageBuilder{}.build(1, *carol.signer, carol.credential, carol.storage, rng, kNow))
            .key_package;
    alice_base = alice.store;
    bob_base = bob.store;
    carol_base = carol.store;

    // The messages the receivers process, each made on a copy of Alice.
    update_commit = make_commit(CommitOptions{}, nullptr);
    CommitOptions add;
    add.adds.push_back(carol_key_package);
    add_commit = make_commit(add, &welcome);
    auto m = must(must(Group::load(bob.storage, gid))->create_message(*bob.signer, message, {}, rng));
    application = must(m.to_bytes());
    bob.store = bob_base;
  }

  Bytes make_commit(const CommitOptions& options, Bytes* welcome_out) {
    auto group = must(Group::load(alice.storage, gid));
    auto out = must(group->commit(*alice.signer, options, rng, kNow));
    if (welcome_out) *welcome_out = must(out.welcome->to_bytes());
    auto bytes = must(out.commit.to_bytes());
    alice.store = alice_base;
    return bytes;
  }

  crypto::Rng rng;
  Person alice, bob, carol;
  const Bytes gid{'b', 'e', 'n', 'c', 'h'};
  const Bytes message = Bytes(100, 'x');
  KeyPackage carol_key_package;
  MemoryStore alice_base, bob_base, carol_base;
  Bytes update_commit, add_commit, welcome, application;
};

Fixture& fixture(int64_t size);

// The fixture of the benchmark's size, with the thread limit of its second
// argument in force.
Fixture& fixture_for(benchmark::State& state) {
  set_max_threads(static_cast<std::size_t>(state.range(1)));
  return fixture(state.range(0));
}

Fixture& fixture(int64_t size) {
  static std::map<int64_t, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[size];
  if (!f) f = std::make_unique<Fixture>(static_cast<uint32_t>(size));
  return *f;
}

// Drops the previous iteration's group, puts `store` back to `base` and
// loads the group, its tree included when `with_tree`, all outside the
// timing.
Group& load_untimed(benchmark::State& state, std::optional<Group>& slot, MemoryStore& store,
                    const MemoryStore& base, Storage& storage, ByteSpan gid, bool with_tree = true) {
  state.PauseTiming();
  slot.reset();
  store = base;
  slot.emplace(std::move(*must(Group::load(storage, gid))));
  // The records the group reads lazily: the tree and the message secrets.
  if (with_tree) must(slot->members());
  must(slot->past_epochs());
  state.ResumeTiming();
  return *slot;
}

void fail(benchmark::State& state, const std::string& e) { state.SkipWithError(e.c_str()); }

// ---- (a) operations on a loaded group --------------------------------------------

void BM_Protect(benchmark::State& state) {
  auto& f = fixture_for(state);
  std::optional<Group> slot;
  for (auto _ : state) {
    auto& group = load_untimed(state, slot, f.alice.store, f.alice_base, f.alice.storage, f.gid, false);
    auto m = group.create_message(*f.alice.signer, f.message, {}, f.rng);
    if (!m.ok()) return fail(state, m.error());
    benchmark::DoNotOptimize(m->to_bytes());
  }
}

void BM_Unprotect(benchmark::State& state) {
  auto& f = fixture_for(state);
  std::optional<Group> slot;
  for (auto _ : state) {
    auto& group = load_untimed(state, slot, f.alice.store, f.alice_base, f.alice.storage, f.gid);
    auto m = MLSMessage::from_bytes(f.application);
    auto p = group.process_message(*m, kNow);
    if (!p.ok()) return fail(state, p.error());
    if (p->application_data.size() != f.message.size()) return state.SkipWithError("wrong message");
  }
}

using Clock = std::chrono::steady_clock;

// The share of the merge (writing the new epoch) in each figure.
void report_merge(benchmark::State& state, Clock::duration merge) {
  if (state.iterations() == 0) return;
  state.counters["merge_us"] =
      std::chrono::duration<double, std::micro>(merge).count() / static_cast<double>(state.iterations());
}

// Commit built and serialised, then merged (the new epoch written).
void commit_created(benchmark::State& state, bool with_add) {
  auto& f = fixture_for(state);
  CommitOptions options;
  if (with_add) options.adds.push_back(f.carol_key_package);
  std::optional<Group> slot;
  Clock::duration merge{};
  for (auto _ : state) {
    auto& group = load_untimed(state, slot, f.alice.store, f.alice_base, f.alice.storage, f.gid);
    auto out = group.commit(*f.alice.signer, options, f.rng, kNow);
    if (!out.ok()) return fail(state, out.error());
    benchmark::DoNotOptimize(out->commit.to_bytes());
    if (with_add) benchmark::DoNotOptimize(out->welcome->to_bytes());
    const auto t0 = Clock::now();
    if (auto s = group.merge_pending_commit(); !s.ok()) return fail(state, s.error());
    merge += Clock::now() - t0;
  }
  report_merge(state, merge);
}

// Commit parsed, verified, staged and merged by another member.
void commit_processed(benchmark::State& state, bool with_add) {
  auto& f = fixture_for(state);
  const Bytes& bytes = with_add ? f.add_commit : f.update_commit;
  std::optional<Group> slot;
  Clock::duration merge{};
  for (auto _ : state) {
    auto& group = load_untimed(state, slot, f.bob.store, f.bob_base, f.bob.storage, f.gid);
    auto m = MLSMessage::from_bytes(bytes);
    auto p = group.process_message(*m, kNow);
    if (!p.ok()) return fail(state, p.error());
    const auto t0 = Clock::now();
    if (auto s = group.merge_staged_commit(*p->staged); !s.ok()) return fail(state, s.error());
    merge += Clock::now() - t0;
  }
  report_merge(state, merge);
}

void BM_UpdateCommitCreate(benchmark::State& state) { commit_created(state, false); }
void BM_UpdateCommitProcess(benchmark::State& state) { commit_processed(state, false); }
void BM_AddCommitCreate(benchmark::State& state) { commit_created(state, true); }
void BM_AddCommitProcess(benchmark::State& state) { commit_processed(state, true); }

// Carol joins from the welcome carrying the tree: parsed, staged, written.
void BM_JoinFromWelcome(benchmark::State& state) {
  auto& f = fixture_for(state);
  std::optional<StagedWelcome> staged;
  std::optional<Group> joined;
  for (auto _ : state) {
    state.PauseTiming();
    joined.reset();
    staged.reset();
    f.carol.store = f.carol_base;
    state.ResumeTiming();
    auto m = MLSMessage::from_bytes(f.welcome);
    auto s =
        StagedWelcome::stage(f.carol.storage, join_config(), std::get<Welcome>(m->body), std::nullopt, kNow);
    if (!s.ok()) return fail(state, s.error());
    staged.emplace(std::move(*s));
    auto group = staged->into_group(f.carol.storage);
    if (!group.ok()) return fail(state, group.error());
    joined.emplace(std::move(*group));
  }
}

// ---- (b) the group's records -------------------------------------------------------

// Every record of the group, decoded.
struct State {
  MlsGroupJoinConfig config;
  GroupStateRecord group_state;
  GroupContext context;
  uint32_t own_leaf = 0;
  std::vector<LeafNode> own_leaf_nodes;
  TreeRecord tree_record;
  std::optional<Tree> tree;
  MessageSecretsState secrets;
  Bytes confirmation_tag;
  EpochSecretsRecord epoch_secrets;
  std::optional<ResumptionPskStore> psks;
  Bytes interim_transcript_hash;
  std::vector<EncryptionKeyPairRecord> key_pairs;
};

Result<SecureBytes> read(const Storage& s, std::string_view label, ByteSpan gid) {
  auto r = s.read_group(label, gid);
  if (!r.ok()) return std::move(r).take_error();
  if (!*r) return make_error("missing record");
  return std::move(**r);
}

State load_state(const Storage& s, ByteSpan gid) {
  static const crypto::CipherSuite suite(crypto::SuiteId::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519);
  State st;
  st.config = must(MlsGroupJoinConfig::from_json(must(read(s, label::join_config, gid))));
  st.group_state = must(GroupStateRecord::from_json(must(read(s, label::group_state, gid))));
  st.context = must(group_context_from_json(must(read(s, label::group_context, gid))));
  st.own_leaf = must(leaf_index_from_json(must(read(s, label::own_leaf_node_index, gid))));
  for (const auto& item : must(s.read_list(label::own_leaf_nodes, gid)))
    st.own_leaf_nodes.push_back(must(leaf_node_item_from_json(item)));
  st.tree_record = must(TreeRecord::from_json(must(read(s, label::tree, gid))));
  st.tree.emplace(must(Tree::from_bytes(st.tree_record.tree)));
  st.secrets = must(message_secrets_from_json(must(read(s, label::message_secrets, gid)), suite,
                                              st.config.sender_ratchet_configuration));
  st.confirmation_tag = must(confirmation_tag_from_json(must(read(s, label::confirmation_tag, gid))));
  st.epoch_secrets = must(EpochSecretsRecord::from_json(must(read(s, label::epoch_secrets, gid))));
  if (auto psks = must(s.read_group(label::resumption_psk, gid)))
    st.psks.emplace(must(resumption_psk_store_from_json(*psks)));
  if (auto hash = must(s.read_group(label::interim_transcript_hash, gid)))
    st.interim_transcript_hash = must(byte_string_from_json(*hash));
  if (auto pairs = must(s.read_epoch_key_pairs(gid, st.context.epoch, st.own_leaf)))
    st.key_pairs = must(key_pairs_from_json(*pairs));
  return st;
}

void save_state(Storage& s, ByteSpan gid, const State& st) {
  must(s.write_group(label::join_config, gid, st.config.to_json()));
  must(s.write_group(label::group_state, gid, st.group_state.to_json()));
  must(s.write_group(label::group_context, gid, group_context_to_json(st.context)));
  must(s.write_group(label::own_leaf_node_index, gid, leaf_index_to_json(st.own_leaf)));
  must(s.remove_group(label::own_leaf_nodes, gid));
  for (const auto& leaf : st.own_leaf_nodes)
    must(s.append(label::own_leaf_nodes, gid, leaf_node_item_to_json(leaf)));
  TreeRecord tree{must(st.tree->to_wire().to_bytes()), st.tree_record.tree_hash};
  must(s.write_group(label::tree, gid, tree.to_json()));
  must(s.write_group(label::message_secrets, gid,
                     message_secrets_to_json(*st.secrets.current, st.secrets.past)));
  must(s.write_group(label::confirmation_tag, gid, confirmation_tag_to_json(st.confirmation_tag)));
  must(s.write_group(label::epoch_secrets, gid, st.epoch_secrets.to_json()));
  if (st.psks) must(s.write_group(label::resumption_psk, gid, resumption_psk_store_to_json(*st.psks)));
  must(s.write_group(label::interim_transcript_hash, gid, byte_string_to_json(st.interim_transcript_hash)));
  if (!st.key_pairs.empty())
    must(s.write_epoch_key_pairs(gid, st.context.epoch, st.own_leaf, key_pairs_to_json(st.key_pairs)));
}

void BM_StateLoad(benchmark::State& state) {
  auto& f = fixture_for(state);
  for (auto _ : state) benchmark::DoNotOptimize(load_state(f.alice.storage, f.gid));
  std::size_t bytes = 0;
  for (const auto& [key, value] : f.alice.store.entries()) bytes += key.size() + value.size();
  state.counters["store_bytes"] = static_cast<double>(bytes);
}

void BM_StateSave(benchmark::State& state) {
  auto& f = fixture_for(state);
  f.alice.store = f.alice_base;
  const State st = load_state(f.alice.storage, f.gid);
  for (auto _ : state) save_state(f.alice.storage, f.gid, st);
  f.alice.store = f.alice_base;
}

// Group::load (lazy) with the tree read by asking for the members.
void BM_GroupLoadWithTree(benchmark::State& state) {
  auto& f = fixture_for(state);
  for (auto _ : state) {
    auto group = Group::load(f.alice.storage, f.gid);
    benchmark::DoNotOptimize((*group)->members());
  }
}

#define SIZES                                 \
  ->ArgsProduct({{2, 10, 100, 1000}, {1, 4}}) \
      ->ArgNames({"members", "threads"})      \
      ->Repetitions(7)                        \
      ->ReportAggregatesOnly(true)            \
      ->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Protect) SIZES->Iterations(300);
BENCHMARK(BM_Unprotect) SIZES->Iterations(300);
BENCHMARK(BM_UpdateCommitCreate) SIZES->Iterations(50);
BENCHMARK(BM_UpdateCommitProcess) SIZES->Iterations(50);
BENCHMARK(BM_AddCommitCreate) SIZES->Iterations(50);
BENCHMARK(BM_AddCommitProcess) SIZES->Iterations(50);
BENCHMARK(BM_JoinFromWelcome) SIZES->Iterations(10);
BENCHMARK(BM_StateLoad) SIZES->Iterations(50);
BENCHMARK(BM_StateSave) SIZES->Iterations(50);
BENCHMARK(BM_GroupLoadWithTree) SIZES->Iterations(50);

// Prints what the console reporter prints, then the table of 4-thread
// medians over 1-thread medians.
class ThreadsReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.aggregate_name != "median" || run.error_occurred) continue;
      // args: "members:N/threads:T"
      const std::string& args = run.run_name.args;
      const std::size_t slash = args.find("/threads:");
      if (slash == std::string::npos) continue;
      const std::string key = run.run_name.function_name + "/" + args.substr(0, slash);
      const int threads = std::stoi(args.substr(slash + 9));
      medians_[key][threads] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-44s %12s %12s %10s\n", "median (us)", "1 thread", "4 threads", "4 / 1");
    for (const auto& [key, by_threads] : medians_) {
      auto one = by_threads.find(1), four = by_threads.find(4);
      if (one == by_threads.end() || four == by_threads.end()) continue;
      std::printf("%-44s %12.1f %12.1f %10.3f\n", key.c_str(), one->second, four->second,
                  one->second > 0 ? four->second / one->second : 0.0);
    }
  }

 private:
  std::map<std::string, std::map<int, double>> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of every figure are interleaved at random with those of the
  // others, so that a busy spell of a shared machine spreads over all of
  // them instead of deciding one (a flag given on the command line wins).
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ThreadsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
