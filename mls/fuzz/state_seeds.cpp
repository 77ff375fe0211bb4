// Writes the starting corpus of fuzz_mls_state: real messages and records of
// the known group, each prefixed with the selector byte of the path that
// takes it (6: Bob processes it, 7: Carol stages it, 8: Dave joins from it,
// 9: Alice merges it as her stored pending commit). Bob's messages are
// Alice's private and public ones and Dave's external commit. Each message
// for Bob and each pending commit is checked to take its path to the end
// (processed, merged), so that the corpus reaches those paths in every
// build.
#include <cstdio>
#include <fstream>
#include <string>

#include "known_group.h"

namespace {

using namespace mls;
using mls_fuzz::must;

// Bob processes the message, a commit merged.
void check_at_bob(mls_fuzz::KnownGroup& k, const Bytes& bytes) {
  Group bob = k.load(k.bob, k.bob_base);
  const MLSMessage message = must(MLSMessage::from_bytes(bytes));
  auto processed = bob.process_message(message, mls_fuzz::kNow);
  if (!processed.ok()) {
    std::fprintf(stderr, "a seed for Bob is refused: %s\n", processed.error().c_str());
    std::abort();
  }
  if (processed->staged) must(bob.merge_staged_commit(*processed->staged));
}

// Alice merges the staged commit as her stored pending commit.
void check_at_alice(mls_fuzz::KnownGroup& k, const Bytes& staged) {
  k.alice.store = k.alice_base;
  const GroupStateRecord state{
      GroupStateRecord::Kind::PendingCommit,
      PendingCommitState{PendingCommitKind::Member, SecureBytes(staged.data(), staged.size())}};
  must(k.alice.storage.write_group(label::group_state, k.group_id, state.to_json()));
  auto alice = must(Group::load(k.alice.storage, k.group_id));
  if (!alice) std::abort();
  must(alice->merge_pending_commit());
}

struct SeedWriter {
  std::string dir;
  mls_fuzz::KnownGroup& known;
  int written = 0;
  void operator()(uint8_t selector, const Bytes& bytes) {
    if (selector == 6) check_at_bob(known, bytes);
    if (selector == 9) check_at_alice(known, bytes);
    std::ofstream out(dir + "/state-" + std::to_string(written++), std::ios::binary);
    out.put(char(selector));
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  mls_fuzz::KnownGroup k;
  SeedWriter write{argv[1], k};
  auto rng = mls_fuzz::fixed_rng(3);
  auto alice = [&] { return k.load(k.alice, k.alice_base); };
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  // The staged commit of the pending commit Alice's store holds now.
  auto pending = [&] {
    const auto json = must(k.alice.storage.read_group(label::group_state, k.group_id));
    if (!json) std::abort();
    const GroupStateRecord state = must(GroupStateRecord::from_json(*json));
    if (state.kind != GroupStateRecord::Kind::PendingCommit) std::abort();
    return Bytes(state.pending.staged_commit.begin(), state.pending.staged_commit.end());
  };

  write(6, must(must(alice().create_message(k.alice.signer, hello, Bytes{'a', 'd'}, rng)).to_bytes()));
  write(6, must(must(alice().propose_self_update(k.alice.signer, rng)).to_bytes()));
  write(6,
        must(must(alice().propose_add(k.alice.signer, k.carol_key_package, rng, mls_fuzz::kNow)).to_bytes()));
  write(6, must(must(alice().propose_remove(k.alice.signer, 1, rng)).to_bytes()));
  // Group context extensions of every typed kind the readers know.
  RequiredCapabilities required;
  required.extension_types = {extension_type::external_senders};
  ExternalSenders senders;
  senders.senders.push_back(ExternalSender{k.dave.signer.public_bytes(), k.dave.credential.credential});
  const ExtensionList extensions{required.to_extension(), senders.to_extension(),
                                 ApplicationId{Bytes{'i', 'd'}}.to_extension()};
  write(6, must(must(alice().propose_group_context_extensions(k.alice.signer, extensions, rng)).to_bytes()));
  CommitOptions gce;
  gce.group_context_extensions = extensions;
  write(6, must(must(alice().commit(k.alice.signer, gce, rng, mls_fuzz::kNow)).commit.to_bytes()));
  write(9, pending());
  write(6,
        must(must(alice().commit(k.alice.signer, CommitOptions{}, rng, mls_fuzz::kNow)).commit.to_bytes()));
  write(9, pending());

  CommitOptions add;
  add.adds.push_back(k.carol_key_package);
  add.create_group_info = true;
  auto added = must(alice().commit(k.alice.signer, add, rng, mls_fuzz::kNow));
  write(6, must(added.commit.to_bytes()));
  write(9, pending());
  write(7, must(std::get<Welcome>(added.welcome->body).to_bytes()));
  if (added.group_info) write(8, must(added.group_info->to_bytes()));
  const GroupInfo info = must(alice().export_group_info(k.alice.signer, rng));
  write(8, must(info.to_bytes()));

  // PublicMessages of a member: Alice sends her handshakes in the clear.
  auto public_alice = [&] {
    Group g = alice();
    must(g.set_join_config(mls_fuzz::public_join_config()));
    return g;
  };
  write(6, must(must(public_alice().propose_self_remove(k.alice.signer, rng)).to_bytes()));
  write(6, must(must(public_alice().propose_self_update(k.alice.signer, rng)).to_bytes()));
  write(6, must(must(public_alice().propose_add(k.alice.signer, k.carol_key_package, rng, mls_fuzz::kNow))
                    .to_bytes()));
  write(6, must(must(public_alice().commit(k.alice.signer, CommitOptions{}, rng, mls_fuzz::kNow))
                    .commit.to_bytes()));
  write(6, must(must(public_alice().commit(k.alice.signer, add, rng, mls_fuzz::kNow)).commit.to_bytes()));

  // A newcomer's external commit, from the group info Alice exported.
  auto joined = must(ExternalCommitBuilder{}
                         .with_join_config(mls_fuzz::known_join_config())
                         .build(k.dave.storage, rng, k.dave.signer, k.dave.credential, info, mls_fuzz::kNow));
  write(6, must(joined.commit.to_bytes()));
  std::printf("%d seeds\n", write.written);
  return 0;
}
