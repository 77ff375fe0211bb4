// Group scenarios between members that each keep their own storage. Every
// step loads the group from storage afresh, as the engine does per operation.
#include "mls/group.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace mls {
namespace {

// Seconds, the unit of the time arguments below. Stored epoch stamps are in microseconds, so
// DeletionCriteria multiplies by 1'000'000 before writing them.
constexpr uint64_t kNow = 1'800'000'000;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string str(const SecureBytes& b) { return std::string(b.begin(), b.end()); }

// Sends a message over the wire: encoded, then decoded exactly.
MLSMessage wire(const MLSMessage& m) {
  auto bytes = m.to_bytes();
  EXPECT_TRUE(bytes.ok());
  auto back = MLSMessage::from_bytes(*bytes);
  EXPECT_TRUE(back.ok()) << back.error();
  return *back;
}

// One member with its own key, credential and store. No Group object is kept between calls:
// whatever one step must pass to the next goes through the store, so a change that was not
// persisted shows up as a failure in a later step.
struct Device {
  explicit Device(std::string name) : rng(crypto::Rng::from_os()) {
    auto key = crypto::SignaturePrivateKey::generate(crypto::SignatureScheme::Ed25519, rng);
    EXPECT_TRUE(key.ok());
    signer.emplace(std::move(*key));
    credential = CredentialWithKey{Credential::basic(B(name)), signer->public_bytes()};
  }

  // Building writes to this device's storage and hands back only the public package. The later
  // join must therefore run on the same device, where the matching private part can be found.
  KeyPackage key_package(bool last_resort = false) {
    KeyPackageBuilder b;
    if (last_resort) b.last_resort();
    auto bundle = b.build(0x0001, *signer, credential, storage, rng, kNow);
    EXPECT_TRUE(bundle.ok()) << bundle.error();
    return bundle->key_package;
  }

  // One operation on the stored group.
  template <typename F>
  auto op(const Bytes& group_id, F&& f) {
    // A missing group is an ok result without a value, so both the result and the optional inside
    // it are checked.
    auto g = Group::load(storage, group_id);
    EXPECT_TRUE(g.ok()) << g.error();
    EXPECT_TRUE(g->has_value());
    // Nothing is saved here: the Group methods persist their own changes. The group dies on
    // return, and the auto return type drops references, so callers get a value that outlives it.
    return f(**g);
  }

  // Returns void because the ASSERT macros need it. A failed ASSERT leaves this function but not
  // the calling test.
  void join(const MLSMessage& welcome) {
    // Kept in a named variable because w below refers into its body.
    const MLSMessage received = wire(welcome);
    const auto& w = std::get<Welcome>(received.body);
    MlsGroupJoinConfig config;
    // The tree is expected inside the welcome, which is why no tree is passed to stage. The group
    // must have been created with tree_in_welcome() for this to work.
    config.use_ratchet_tree_extension = true;
    auto staged = StagedWelcome::stage(storage, config, w, std::nullopt, kNow);
    ASSERT_TRUE(staged.ok()) << staged.error();
    auto g = staged->into_group(storage);
    ASSERT_TRUE(g.ok()) << g.error();
  }

  MLSMessage send(const Bytes& gid, const std::string& text) {
    return op(gid, [&](Group& g) {
      auto m = g.create_message(*signer, B(text), {}, rng);
      EXPECT_TRUE(m.ok()) << m.error();
      return *m;
    });
  }

  // Processes one message and, if it carries a commit, merges it in the same operation, so the
  // device is already in the new epoch for its next step. A proposal is left pending. Use this
  // only where success is expected; the tests of refused messages call process_message directly.
  ProcessedMessage receive(const Bytes& gid, const MLSMessage& m) {
    return op(gid, [&](Group& g) {
      auto p = g.process_message(wire(m), kNow);
      EXPECT_TRUE(p.ok()) << p.error();
      if (p.ok() && p->staged) {
        auto merged = g.merge_staged_commit(*p->staged);
        EXPECT_TRUE(merged.ok()) << merged.error();
      }
      // On failure an empty result is returned, so the test goes on with the failure already
      // reported.
      return p.ok() ? std::move(*p) : ProcessedMessage{};
    });
  }

  // Commits and merges in one operation, so the committer moves to the new epoch before anyone
  // else has seen the commit. The caller must then pass the output's commit to the remaining
  // members and its welcome to the new ones, before they exchange messages in that epoch.
  CommitOutput commit(const Bytes& gid, CommitOptions options) {
    return op(gid, [&](Group& g) {
      auto out = g.commit(*signer, options, rng, kNow);
      EXPECT_TRUE(out.ok()) << out.error();
      EXPECT_TRUE(g.merge_pending_commit().ok());
      return *out;
    });
  }

  // Members who agree on the state of an epoch derive the same authenticator, so comparing two of
  // them checks that the devices are in step without looking at their secrets.
  Bytes authenticator(const Bytes& gid) {
    return op(gid, [&](Group& g) { return *g.epoch_authenticator(); });
  }

  crypto::Rng rng;
  std::optional<crypto::SignaturePrivateKey> signer;
  CredentialWithKey credential;
  // Must stay declared before storage, which is built on it: members are initialised in
  // declaration order. Tests also read and edit it directly to see or change the raw rows.
  MemoryStore store;
  Storage storage{store};
};

CommitOptions adds(std::vector<KeyPackage> kps) {
  CommitOptions o;
  o.adds = std::move(kps);
  return o;
}
// Takes leaf indexes, not positions in a list of names. The creator sits at leaf 0, so the first
// member added is leaf 1.
CommitOptions removes(std::vector<uint32_t> leaves) {
  CommitOptions o;
  o.removes = std::move(leaves);
  return o;
}

// Makes the group's welcomes carry the ratchet tree, so a joiner needs nothing but the welcome.
// With a plain CreateConfig the tree has to be handed to stage separately.
CreateConfig tree_in_welcome() {
  CreateConfig c;
  c.join_config.use_ratchet_tree_extension = true;
  return c;
}

// Epochs run in step with the commits: 0 at creation, 1 Bob added, 2 Carol added, 3 Carol's
// update, 4 Bob's refresh, 5 Bob removed, 6 Bob added again. Each commit must reach the members
// who stay before the next step, or their epochs drift apart.
TEST(GroupScenario, CreateAddMessageUpdateRemoveAndReAdd) {
  Device alice("alice"), bob("bob"), carol("carol");
  const Bytes gid = B("conversation-1");
  auto created =
      Group::create(alice.storage, alice.rng, tree_in_welcome(), *alice.signer, alice.credential, gid, kNow);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(created->epoch(), 0u);

  // Marked last resort because the same package is used again at the end; an ordinary one would be
  // consumed by the first join.
  const KeyPackage bob_kp = bob.key_package(/*last_resort=*/true);
  auto add_bob = alice.commit(gid, adds({bob_kp}));
  ASSERT_TRUE(add_bob.welcome.has_value());
  ASSERT_TRUE(add_bob.group_info.has_value());
  bob.join(*add_bob.welcome);
  EXPECT_EQ(alice.authenticator(gid), bob.authenticator(gid));

  auto hello = bob.receive(gid, alice.send(gid, "hello bob"));
  EXPECT_EQ(hello.kind, ProcessedMessage::Kind::Application);
  EXPECT_EQ(str(hello.application_data), "hello bob");
  EXPECT_EQ(str(alice.receive(gid, bob.send(gid, "hi alice")).application_data), "hi alice");
  // A second message from the same sender, sent and read in fresh loads, shows that the ratchet
  // positions on both sides survive storage.
  EXPECT_EQ(str(alice.receive(gid, bob.send(gid, "twice")).application_data), "twice");

  // Carol joins through Bob's commit; Alice follows it.
  const KeyPackage carol_kp = carol.key_package();
  auto add_carol = bob.commit(gid, adds({carol_kp}));
  EXPECT_EQ(alice.receive(gid, add_carol.commit).kind, ProcessedMessage::Kind::Commit);
  // Carol enters epoch 2 straight from the welcome and must not process the commit that added her.
  carol.join(*add_carol.welcome);
  EXPECT_EQ(alice.authenticator(gid), carol.authenticator(gid));
  EXPECT_EQ(bob.authenticator(gid), carol.authenticator(gid));
  auto members = alice.op(gid, [](Group& g) { return *g.members(); });
  ASSERT_EQ(members.size(), 3u);
  // Alice, Bob and Carol hold leaves 0, 1 and 2 in the order they came in.
  EXPECT_EQ(members[2].credential.identity, B("carol"));

  // Carol proposes an update of her leaf; Alice commits it.
  auto proposal = carol.op(gid, [&](Group& g) { return *g.propose_self_update(*carol.signer, carol.rng); });
  EXPECT_EQ(alice.receive(gid, proposal).kind, ProcessedMessage::Kind::Proposal);
  // Bob needs the proposal as well as Alice: the commit refers to it instead of repeating it, so
  // he could not apply the commit without having stored it.
  EXPECT_EQ(bob.receive(gid, proposal).kind, ProcessedMessage::Kind::Proposal);
  EXPECT_EQ(alice.op(gid, [](Group& g) { return g.pending_proposals()->size(); }), 1u);
  // The options are empty, yet the commit covers Carol's update, because pending proposals are
  // picked up from Alice's storage.
  auto update = alice.commit(gid, CommitOptions{});
  bob.receive(gid, update.commit);
  carol.receive(gid, update.commit);
  EXPECT_EQ(alice.authenticator(gid), carol.authenticator(gid));
  // Carol reads this with the state that follows from her new leaf, so her own update was applied
  // on her side too.
  EXPECT_EQ(str(carol.receive(gid, bob.send(gid, "after update")).application_data), "after update");

  // An empty commit refreshes Bob's path.
  auto refresh = bob.commit(gid, CommitOptions{});
  alice.receive(gid, refresh.commit);
  carol.receive(gid, refresh.commit);
  const uint64_t epoch = alice.op(gid, [](Group& g) { return g.epoch(); });
  // Four commits since creation: two adds, the update and the refresh.
  EXPECT_EQ(epoch, 4u);
  // The exporter depends on the epoch as well as on label, context and length. With those three
  // fixed, equal output means equal epoch secrets.
  auto exported = [&](Device& d) {
    return d.op(gid, [](Group& g) { return g.export_secret("label", B("ctx"), 32)->to_bytes(); });
  };
  EXPECT_EQ(exported(alice), exported(bob));
  EXPECT_EQ(exported(alice), exported(carol));

  // Alice removes Bob; Bob sees the group inactive.
  auto remove = alice.commit(gid, removes({1}));
  carol.receive(gid, remove.commit);
  // The removed member still processes the commit that removes him; merging it is what turns his
  // stored group inactive.
  bob.receive(gid, remove.commit);
  EXPECT_FALSE(bob.op(gid, [](Group& g) { return g.is_active(); }));
  // The inactive group can still be loaded and queried, but it refuses to send.
  EXPECT_FALSE(
      bob.op(gid, [&](Group& g) { return g.create_message(*bob.signer, B("x"), {}, bob.rng).ok(); }));
  EXPECT_EQ(str(carol.receive(gid, alice.send(gid, "bob is gone")).application_data), "bob is gone");

  // Bob's last-resort key package brings him back.
  auto readd = carol.commit(gid, adds({bob_kp}));
  alice.receive(gid, readd.commit);
  // Bob's store still holds the inactive group under this identifier. That does not block the
  // join, whereas an operational group would, as
  // AnOperationalGroupOfTheSameIdentifierIsNotReplaced shows.
  bob.join(*readd.welcome);
  EXPECT_TRUE(bob.op(gid, [](Group& g) { return g.is_active(); }));
  EXPECT_EQ(bob.authenticator(gid), alice.authenticator(gid));
  EXPECT_EQ(str(bob.receive(gid, carol.send(gid, "welcome back")).application_data), "welcome back");
  EXPECT_EQ(str(alice.receive(gid, bob.send(gid, "thanks")).application_data), "thanks");
}

TEST(GroupScenario, LastResortKeyPackageServesTwoGroupsAndOthersAreConsumed) {
  Device alice("alice"), bob("bob");
  const KeyPackage last_resort = bob.key_package(true);
  const KeyPackage single = bob.key_package(false);
  // Both joins run against the same store of Bob's, so the second succeeds only if the first left
  // the private part of the package in place.
  for (const char* name : {"g1", "g2"}) {
    ASSERT_TRUE(Group::create(alice.storage, alice.rng, tree_in_welcome(), *alice.signer, alice.credential,
                              B(name), kNow)
                    .ok());
    auto out = alice.commit(B(name), adds({last_resort}));
    bob.join(*out.welcome);
    EXPECT_EQ(alice.authenticator(B(name)), bob.authenticator(B(name)));
  }
  ASSERT_TRUE(Group::create(alice.storage, alice.rng, tree_in_welcome(), *alice.signer, alice.credential,
                            B("g3"), kNow)
                  .ok());
  auto out = alice.commit(B("g3"), adds({single}));
  bob.join(*out.welcome);
  // The single-use key package is gone: its welcome cannot be joined twice.
  const auto& w = std::get<Welcome>(out.welcome->body);
  // The second attempt works on a copy, so Bob's own store stays as the join left it.
  MemoryStore copy = bob.store;
  Storage copy_storage(copy);
  // Removes the joined group from the copy. What remains to refuse the welcome is then the
  // consumed key package, not a group that already exists.
  ASSERT_TRUE(purge_group_rows(copy_storage, B("g3")).ok());
  auto again = StagedWelcome::stage(copy_storage, MlsGroupJoinConfig{}, w, std::nullopt, kNow);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "No stored key package matches the welcome");
}

TEST(GroupCreation, RefusesAnExistingGroupAndPurgesInactiveOnes) {
  Device alice("alice");
  const Bytes gid = B("g");
  ASSERT_TRUE(
      Group::create(alice.storage, alice.rng, CreateConfig{}, *alice.signer, alice.credential, gid, kNow)
          .ok());
  // A snapshot of the raw rows, compared below to show that the refused creation wrote nothing at
  // all.
  const auto before = alice.store.entries();
  auto again =
      Group::create(alice.storage, alice.rng, CreateConfig{}, *alice.signer, alice.credential, gid, kNow);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "A group with this identifier already exists");
  EXPECT_EQ(alice.store.entries(), before);

  // A half-deleted group: its state is gone but stale rows remain.
  ASSERT_TRUE(alice.storage.remove_group(label::group_state, gid).ok());
  // With the state row gone the identifier counts as free, so creation has to clear these
  // leftovers itself or the new group would inherit them. The contents are placeholders, and the
  // 77 and 3 only have to match the reads below.
  ASSERT_TRUE(alice.storage.queue_proposal(gid, B("stale-ref"), SecureBytes(std::string_view("{}"))).ok());
  ASSERT_TRUE(alice.storage.write_epoch_key_pairs(gid, 77, 3, SecureBytes(std::string_view("[]"))).ok());
  auto fresh =
      Group::create(alice.storage, alice.rng, CreateConfig{}, *alice.signer, alice.credential, gid, kNow);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_FALSE(alice.storage.read_epoch_key_pairs(gid, 77, 3)->has_value());
  EXPECT_TRUE(alice.storage.queued_proposal_refs(gid)->empty());
  // The list of references and the proposal row are stored separately, so an empty list alone
  // would not prove that the row is gone.
  EXPECT_FALSE(
      alice.storage.read(label::queued_proposal, queued_proposal_key_text(gid, B("stale-ref")))->has_value());

  // Without an identifier a random one is chosen.
  auto random = Group::create(alice.storage, alice.rng, CreateConfig{}, *alice.signer, alice.credential,
                              std::nullopt, kNow);
  ASSERT_TRUE(random.ok());
  EXPECT_EQ(random->group_id().size(), 16u);
  auto loaded = Group::load(alice.storage, random->group_id());
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  auto missing = Group::load(alice.storage, B("nope"));
  // An unknown identifier is not an error: the load succeeds and holds no group.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(GroupMessages, ReplayTamperingAndPendingCommitsAreRefused) {
  Device alice("alice"), bob("bob");
  const Bytes gid = B("g");
  ASSERT_TRUE(
      Group::create(alice.storage, alice.rng, tree_in_welcome(), *alice.signer, alice.credential, gid, kNow)
          .ok());
  // The package is single use, and the temporary commit output lives until join returns. Both
  // members are now in epoch 1.
  bob.join(*alice.commit(gid, adds({bob.key_package()})).welcome);

  const MLSMessage m = alice.send(gid, "once");
  EXPECT_EQ(str(bob.receive(gid, m).application_data), "once");
  bob.op(gid, [&](Group& g) {
    EXPECT_FALSE(g.process_message(m, kNow).ok());  // replay: the key is consumed
    return 0;
  });
  MLSMessage tampered = alice.send(gid, "tamper");
  // One flipped bit is enough, since the authenticated decryption then fails.
  std::get<PrivateMessage>(tampered.body).ciphertext[3] ^= 1;
  bob.op(gid, [&](Group& g) {
    EXPECT_FALSE(g.process_message(tampered, kNow).ok());
    return 0;
  });
  // Alice's own message back to her is recognised and read no further.
  alice.op(gid, [&](Group& g) {
    auto own = g.process_message(m, kNow);
    EXPECT_TRUE(own.ok() && own->kind == ProcessedMessage::Kind::OwnMessage);
    return 0;
  });

  // A staged commit blocks messages until merged or cleared; clearing keeps the epoch.
  alice.op(gid, [&](Group& g) {
    // Calls Group::commit directly, because Device::commit would merge at once and leave nothing
    // pending.
    EXPECT_TRUE(g.commit(*alice.signer, CommitOptions{}, alice.rng, kNow).ok());
    return 0;
  });
  alice.op(gid, [&](Group& g) {
    // This is a separate load, so the pending commit was read back from storage.
    EXPECT_EQ(g.state(), GroupStateRecord::Kind::PendingCommit);
    EXPECT_FALSE(g.create_message(*alice.signer, B("x"), {}, alice.rng).ok());
    EXPECT_TRUE(g.clear_pending_commit().ok());
    return 0;
  });
  EXPECT_EQ(alice.op(gid, [](Group& g) { return g.epoch(); }), 1u);
  // Bob never saw the abandoned commit, and the two still share epoch 1, so messages flow as
  // before.
  EXPECT_EQ(str(bob.receive(gid, alice.send(gid, "still epoch 1")).application_data), "still epoch 1");
}

}  // namespace
}  // namespace mls

namespace mls {
namespace {

// A received message's sender key is read from the stored tree only as far
// as the sender's leaf: senders early, in the middle and last of a tree
// larger than the first part read are each verified with their own key.
TEST(GroupMessages, SenderKeysOfALargeTree) {
  Device alice("alice");
  const Bytes gid = B("large");
  ASSERT_TRUE(
      Group::create(alice.storage, alice.rng, tree_in_welcome(), *alice.signer, alice.credential, gid, kNow)
          .ok());
  // Held by pointer so that growing the vector never moves a Device, whose storage is tied to the
  // store inside the same object.
  std::vector<std::unique_ptr<Device>> others;
  std::vector<KeyPackage> kps;
  // Counting starts at 1 to match the leaves: Alice has leaf 0 and others[i - 1] gets leaf i.
  for (int i = 1; i <= 48; ++i) {
    others.push_back(std::make_unique<Device>("member-" + std::to_string(i)));
    kps.push_back(others.back()->key_package());
  }
  // One commit adds all 48, so a single welcome serves whichever of them joins.
  auto out = alice.commit(gid, adds(kps));
  const Bytes tree = alice.op(gid, [](Group& g) { return *g.export_ratchet_tree()->to_bytes(); });
  ASSERT_GT(tree.size(), 4096u) << "the tree must not fit in the first part read";
  // Positions 0, 23 and 47 are leaves 1, 24 and 48. The rest never join; their key packages are
  // there to make the tree large.
  for (std::size_t i : {std::size_t{0}, std::size_t{23}, std::size_t{47}}) {
    Device& d = *others[i];
    d.join(*out.welcome);
    const MLSMessage m = d.send(gid, "from " + std::to_string(i + 1));
    auto got = alice.receive(gid, m);
    EXPECT_EQ(got.sender.index, i + 1);
    EXPECT_EQ(str(got.application_data), "from " + std::to_string(i + 1));
  }

  // A record in another form than the one written is read whole.
  const Bytes key = storage_key(label::tree, group_key_text(gid));
  SecureBytes record = *alice.store.get(key);
  // The untouched bytes are kept so that the damage test below starts from the written form and
  // not from the spaced one.
  const SecureBytes compact = record;
  // The space changes the bytes of the record but not its meaning, so it no longer has the written
  // form.
  record.insert(record.begin() + 1, ' ');
  alice.store.insert(key, record);
  // The sender holds the last leaf, 48, so its key is found only if the altered record is read to
  // the end.
  auto got = alice.receive(gid, others[47]->send(gid, "spaced"));
  EXPECT_EQ(str(got.application_data), "spaced");

  // A damaged tree before the sender's leaf fails the message.
  record = compact;
  // Only Alice's stored tree is damaged. The sender at leaf 24 uses its own store, so sending
  // still works and the failure comes from Alice's lookup.
  record[200] = '!';
  alice.store.insert(key, record);
  auto failed =
      alice.op(gid, [&](Group& g) { return g.process_message(wire(others[23]->send(gid, "x")), kNow); });
  EXPECT_FALSE(failed.ok());
}

TEST(GroupJoin, RefusalsLeaveNothingBehind) {
  Device alice("alice"), bob("bob");
  const Bytes gid = B("g");
  ASSERT_TRUE(
      Group::create(alice.storage, alice.rng, CreateConfig{}, *alice.signer, alice.credential, gid, kNow)
          .ok());
  const KeyPackage kp = bob.key_package();
  auto out = alice.commit(gid, adds({kp}));
  const Welcome welcome = std::get<Welcome>(out.welcome->body);
  // Left at its defaults, and Alice's group was created with defaults as well, so the tree has to
  // come from the caller.
  MlsGroupJoinConfig config;

  // Without the tree extension the tree must be given.
  auto no_tree = StagedWelcome::stage(bob.storage, config, welcome, std::nullopt, kNow);
  ASSERT_FALSE(no_tree.ok());
  EXPECT_EQ(no_tree.error(), "No ratchet tree: the welcome does not carry one and none was given");
  // Exported after the commit, so it already contains Bob's leaf and fits the epoch the welcome
  // leads to.
  const RatchetTree tree = alice.op(gid, [](Group& g) { return *g.export_ratchet_tree(); });

  Welcome bad_info = welcome;
  bad_info.encrypted_group_info.back() ^= 1;
  auto tampered = StagedWelcome::stage(bob.storage, config, bad_info, tree, kNow);
  EXPECT_FALSE(tampered.ok());

  RatchetTree other_tree = tree;
  // Node 0 of the array is leaf 0, which is Alice. Altering her leaf's signature must make the
  // whole tree unacceptable.
  std::get<LeafNode>(other_tree.nodes[0]->value).signature[0] ^= 1;
  EXPECT_FALSE(StagedWelcome::stage(bob.storage, config, welcome, other_tree, kNow).ok());

  // Expired leaves are refused unless lifetimes are ignored.
  EXPECT_FALSE(StagedWelcome::stage(bob.storage, config, welcome, tree, kNow + 8'000'000).ok());

  // None of the refusals consumed the key package: the join still works.
  auto staged = StagedWelcome::stage(bob.storage, config, welcome, tree, kNow);
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(staged->group_id(), gid);
  ASSERT_TRUE(staged->into_group(bob.storage).ok());
  EXPECT_EQ(bob.authenticator(gid), alice.authenticator(gid));

  // The same welcome again: the key package is gone.
  auto again = StagedWelcome::stage(bob.storage, config, welcome, tree, kNow);
  // Bob now also has an operational group with this identifier, yet the error names the key
  // package: that check comes first.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "No stored key package matches the welcome");
}

TEST(GroupJoin, AnOperationalGroupOfTheSameIdentifierIsNotReplaced) {
  Device alice("alice"), bob("bob");
  const Bytes gid = B("shared-id");
  ASSERT_TRUE(
      Group::create(bob.storage, bob.rng, CreateConfig{}, *bob.signer, bob.credential, gid, kNow).ok());
  ASSERT_TRUE(
      Group::create(alice.storage, alice.rng, tree_in_welcome(), *alice.signer, alice.credential, gid, kNow)
          .ok());
  auto out = alice.commit(gid, adds({bob.key_package(true)}));
  auto staged = StagedWelcome::stage(bob.storage, MlsGroupJoinConfig{}, std::get<Welcome>(out.welcome->body),
                                     std::nullopt, kNow);
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error(), "A group with this identifier already exists");
  // One member means Bob's own group is still there; Alice's group would show two.
  EXPECT_EQ(bob.op(gid, [](Group& g) { return g.members()->size(); }), 1u);
}

}  // namespace
}  // namespace mls

namespace mls {
namespace {

TEST(PastEpochs, TheMaximumBoundsTheKeptEpochs) {
  for (uint64_t keep : {0u, 2u}) {
    SCOPED_TRACE(keep);
    Device alice("alice"), bob("bob");
    const Bytes gid = B("g");
    CreateConfig config = tree_in_welcome();
    config.join_config.past_epoch_deletion_policy = PastEpochDeletionPolicy::MaxEpochs(keep);
    ASSERT_TRUE(
        Group::create(alice.storage, alice.rng, config, *alice.signer, alice.credential, gid, kNow).ok());
    bob.join(*alice.commit(gid, adds({bob.key_package()})).welcome);

    const MLSMessage late = bob.send(gid, "late");                   // epoch 1
    // Bob is not told of these commits, and his message is delivered only after them.
    for (int i = 0; i < 3; ++i) alice.commit(gid, CommitOptions{});  // epochs 2, 3, 4
    // At epoch 4 Alice has left epochs 0 to 3 behind. A maximum of 2 keeps the newest two, 2 and
    // 3, and a maximum of 0 keeps none.
    EXPECT_EQ(alice.op(gid, [](Group& g) { return *g.past_epochs(); }),
              (keep == 0 ? std::vector<uint64_t>{} : std::vector<uint64_t>{2, 3}));
    alice.op(gid, [&](Group& g) {
      auto p = g.process_message(late, kNow);
      EXPECT_FALSE(p.ok());  // epoch 1 is no longer kept in either case
      return 0;
    });
  }
}

TEST(PastEpochs, MessageOfTheEpochJustLeftIsDecrypted) {
  Device alice("alice"), bob("bob");
  const Bytes gid = B("g");
  CreateConfig config = tree_in_welcome();
  config.join_config.past_epoch_deletion_policy = PastEpochDeletionPolicy::KeepAll();
  ASSERT_TRUE(
      Group::create(alice.storage, alice.rng, config, *alice.signer, alice.credential, gid, kNow).ok());
  bob.join(*alice.commit(gid, adds({bob.key_package()})).welcome);
  const MLSMessage late = bob.send(gid, "from epoch 1");
  alice.commit(gid, CommitOptions{});
  auto p = alice.receive(gid, late);
  // The reported epoch is that of the message, although Alice's group is already in epoch 2.
  EXPECT_EQ(p.epoch, 1u);
  EXPECT_EQ(str(p.application_data), "from epoch 1");
  alice.op(gid, [&](Group& g) {
    EXPECT_FALSE(g.process_message(late, kNow).ok());  // its key is consumed
    return 0;
  });
}

TEST(PastEpochs, DeletionCriteria) {
  Device alice("alice");
  const Bytes gid = B("g");
  ASSERT_TRUE(
      Group::create(alice.storage, alice.rng, CreateConfig{}, *alice.signer, alice.credential, gid, kNow)
          .ok());
  // A list of three past epochs: no timestamp, old, recent; the current epoch is recent.
  auto set_list = [&] {
    auto suite = crypto::CipherSuite::from_code(1);
    auto stored = alice.storage.read_group(label::message_secrets, gid);
    auto state = message_secrets_from_json(**stored, *suite, {});
    ASSERT_TRUE(state.ok()) << state.error();
    // The current epoch gets a known stamp too, because the criteria can take it into account, as
    // the zero-second case below shows.
    state->current->added_at = kNow * 1'000'000;
    // Built without a maximum, so adding the three entries drops none of them.
    PastEpochSecrets past(std::nullopt);
    // Indexed by e - 1: epoch 1 has no stamp, epoch 2 is 1000 seconds old and epoch 3 is 10
    // seconds old.
    const std::optional<uint64_t> stamps[] = {std::nullopt, (kNow - 1000) * 1'000'000,
                                              (kNow - 10) * 1'000'000};
    for (uint64_t e = 1; e <= 3; ++e) {
      auto tree = SecretTree::create(*suite, Bytes(32, 1), 1);
      // The secrets are filler; the criteria are tested on epoch numbers and stamps alone.
      past.add(PastEpoch{
          EpochMessageSecrets{e, stamps[e - 1], {}, SecureBytes(32, 1), SecureBytes(32, 2), std::move(*tree)},
          {}});
    }
    ASSERT_TRUE(
        alice.storage.write_group(label::message_secrets, gid, message_secrets_to_json(*state->current, past))
            .ok());
  };
  using K = PastEpochDeletionCriterion::Kind;
  struct Case {
    const char* name;
    // The second value is an age in seconds for OlderThan and a point in time for Before. The
    // third, if given, caps how many epochs stay.
    PastEpochDeletionCriterion c;
    std::vector<uint64_t> left;
  };
  // Take 100 seconds: epoch 2, aged 1000, goes and epoch 3, aged 10, stays. Epoch 1 has no stamp
  // but goes along with the later epoch that qualifies. With a day nothing qualifies, so epoch 1
  // stays too. A cap applies in addition: before 0 deletes nothing by time, and cap 1 then leaves
  // only the newest, 3.
  const Case cases[] = {
      {"all", {K::All, 0, std::nullopt}, {}},
      {"older than 100 s", {K::OlderThan, 100, std::nullopt}, {3}},
      {"older than 0 s: the current epoch qualifies", {K::OlderThan, 0, std::nullopt}, {}},
      {"older than a day", {K::OlderThan, 86400, std::nullopt}, {1, 2, 3}},
      {"before now - 100", {K::Before, kNow - 100, std::nullopt}, {3}},
      {"before 0", {K::Before, 0, std::nullopt}, {1, 2, 3}},
      {"before 0 with cap 1", {K::Before, 0, 1}, {3}},
      {"without timestamp", {K::WithoutTimestamp, 0, std::nullopt}, {2, 3}},
      {"cap 0", {K::WithoutTimestamp, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deletions are persisted, so the list is written anew for each case.
    set_list();
    alice.op(gid, [&](Group& g) {
      auto d = g.delete_past_epoch_secrets(c.c, kNow);
      EXPECT_TRUE(d.ok()) << d.error();
      return 0;
    });
    // Read in a new operation, so this checks what was stored and not just the object that did the
    // deleting.
    EXPECT_EQ(alice.op(gid, [](Group& g) { return *g.past_epochs(); }), c.left);
  }

  // Lowering the maximum keeps the newest entries; raising it restores nothing.
  set_list();
  alice.op(gid, [](Group& g) {
    return g.set_past_epoch_deletion_policy(PastEpochDeletionPolicy::MaxEpochs(2)).ok();
  });
  EXPECT_EQ(alice.op(gid, [](Group& g) { return *g.past_epochs(); }), (std::vector<uint64_t>{2, 3}));
  alice.op(gid, [](Group& g) {
    return g.set_past_epoch_deletion_policy(PastEpochDeletionPolicy::KeepAll()).ok();
  });
  EXPECT_EQ(alice.op(gid, [](Group& g) { return *g.past_epochs(); }), (std::vector<uint64_t>{2, 3}));
  // The policy itself must survive a reload, not only its effect on the list.
  EXPECT_TRUE(alice.op(gid, [](Group& g) { return g.join_config().past_epoch_deletion_policy.keep_all; }));
}

}  // namespace
}  // namespace mls

namespace mls {
namespace {

// The keys whose values differ between two states of a store.
std::vector<std::string> changed_labels(const std::map<Bytes, SecureBytes>& before,
                                        const std::map<Bytes, SecureBytes>& after) {
  std::vector<std::string> out;
  for (const auto& [k, v] : after) {
    auto it = before.find(k);
    // New rows count as changed. Keys begin with their label, and the cut at 14 characters is
    // exactly the length of "MessageSecrets", which drops the group part of the key.
    if (it == before.end() || it->second != v)
      out.emplace_back(k.begin(), k.begin() + static_cast<long>(k.size() > 14 ? 14 : k.size()));
  }
  for (const auto& [k, v] : before) {
    // Deleted rows get a leading minus and a shorter prefix, so they cannot be mistaken for a
    // rewritten row.
    if (!after.count(k)) out.emplace_back("-" + std::string(k.begin(), k.begin() + 4));
  }
  return out;
}

TEST(GroupWrites, MessagesRewriteOnlyTheMessageSecrets) {
  Device alice("alice"), bob("bob");
  const Bytes gid = B("g");
  ASSERT_TRUE(
      Group::create(alice.storage, alice.rng, tree_in_welcome(), *alice.signer, alice.credential, gid, kNow)
          .ok());
  bob.join(*alice.commit(gid, adds({bob.key_package()})).welcome);

  auto before = alice.store.entries();
  const MLSMessage m = alice.send(gid, "x");
  // Comparing with a one-element list also rules out added and deleted rows, so sending touches a
  // single row. The receiver below is held to the same.
  EXPECT_EQ(changed_labels(before, alice.store.entries()), std::vector<std::string>{"MessageSecrets"});
  before = bob.store.entries();
  bob.receive(gid, m);
  EXPECT_EQ(changed_labels(before, bob.store.entries()), std::vector<std::string>{"MessageSecrets"});
  // A read-only query writes nothing.
  before = bob.store.entries();
  bob.op(gid, [](Group& g) { return g.members()->size(); });
  EXPECT_TRUE(changed_labels(before, bob.store.entries()).empty());
}

}  // namespace
}  // namespace mls
