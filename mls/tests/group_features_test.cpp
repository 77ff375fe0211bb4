// Group scenarios beyond adds and removes: context extensions, pre-shared
// keys, custom proposals, SelfRemove, external joins and messages of a past
// epoch. Each member keeps its own storage and every step loads the group
// afresh, as the engine does per operation.
#include <gtest/gtest.h>

#include <string>

#include "hand_made_commits.h"
#include "mls/framing.h"
#include "mls/group.h"
#include "mls/group_psk.h"
#include "mls/inspect.h"
#include "mls/transcript.h"

namespace mls {
namespace {

// The fixed clock of the tests, in seconds. Lifetimes are measured against it, so the results do
// not depend on the day the tests run.
constexpr uint64_t kNow = 1'800'000'000;
// Error texts print these types in decimal: 0xff01 appears as 65281 and the proposal type 0xf0f0
// as 61680 in the tests below.
constexpr ExtensionType kAppExtension = 0xff01;
constexpr ProposalType kAppProposal = 0xf0f0;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string str(const SecureBytes& b) { return std::string(b.begin(), b.end()); }

// Sends a message through its serialized form and back, so that a receiver works on what the bytes
// carry and not on the sender's object in memory.
MLSMessage wire(const MLSMessage& m) {
  auto bytes = m.to_bytes();
  EXPECT_TRUE(bytes.ok());
  auto back = MLSMessage::from_bytes(*bytes);
  EXPECT_TRUE(back.ok()) << back.error();
  return *back;
}

// Capabilities that list the application's extension and proposal types
// (and SelfRemove).
Capabilities app_capabilities() {
  // A member may use an extension or proposal type of the application only if the leaves of the
  // group list it. Devices made without these capabilities serve the refusal tests.
  Capabilities c;
  c.extensions = {kAppExtension};
  c.proposals = {kAppProposal, proposal_type::self_remove};
  return c;
}

MlsGroupJoinConfig plaintext_config() {
  MlsGroupJoinConfig c;
  // Handshake messages go out as PublicMessage, which lets the tests open a commit with
  // std::get<PublicMessage> and look at its proposals and path.
  c.wire_format_policy.outgoing = OutgoingWireFormatPolicy::AlwaysPlaintext;
  c.wire_format_policy.incoming = IncomingWireFormatPolicy::Mixed;
  // With the tree inside the Welcome and the group information, joiners need no separate tree:
  // Device::join passes none.
  c.use_ratchet_tree_extension = true;
  // The size of the ring that ResumptionPskFromTheRing counts on: at epoch 3 it holds exactly the
  // epochs 0, 1, 2 and 3.
  c.number_of_resumption_psks = 4;
  return c;
}

struct Device {
  // The name becomes the basic credential and the key is generated anew, so two devices with one
  // name share a credential but not a signature key.
  explicit Device(std::string name, bool app_caps = true) : rng(crypto::Rng::from_os()), app_caps(app_caps) {
    auto key = crypto::SignaturePrivateKey::generate(crypto::SignatureScheme::Ed25519, rng);
    EXPECT_TRUE(key.ok());
    signer.emplace(std::move(*key));
    credential = CredentialWithKey{Credential::basic(B(name)), signer->public_bytes()};
  }

  KeyPackage key_package() {
    KeyPackageBuilder b;
    // Without application capabilities the leaf leaves those types out, and the group must then
    // refuse to use them.
    if (app_caps) b.leaf_capabilities(app_capabilities());
    // The builder is given this device's storage, where join later looks for the private keys. A
    // Welcome for this key package must therefore be opened by the same device.
    auto bundle = b.build(0x0001, *signer, credential, storage, rng, now);
    EXPECT_TRUE(bundle.ok()) << bundle.error();
    return bundle->key_package;
  }

  // Loads the group from storage, hands it to f and drops it again. What f wants to last must have
  // been written to storage by the group, and f must not return a reference or pointer into the
  // group, which is gone when op returns.
  template <typename F>
  auto op(const Bytes& gid, F&& f) {
    auto g = Group::load(storage, gid);
    EXPECT_TRUE(g.ok()) << g.error();
    EXPECT_TRUE(g->has_value());
    return f(**g);
  }

  void create(const Bytes& gid, const MlsGroupJoinConfig& config) {
    CreateConfig c;
    c.join_config = config;
    // The creator's own leaf needs the capabilities as well, since it is a member like the others
    // when a type is checked against all leaves.
    if (app_caps) c.capabilities = app_capabilities();
    auto g = Group::create(storage, rng, c, *signer, credential, gid, now);
    ASSERT_TRUE(g.ok()) << g.error();
  }

  void join(const MLSMessage& welcome, const MlsGroupJoinConfig& config, bool ignore_leaf_lifetimes = false) {
    // The nullopt stands for the separately delivered tree, so the Welcome has to carry it.
    // Without ignore_leaf_lifetimes, a tree with an expired leaf is refused, as
    // OldLeavesNeverStopTheGroup shows.
    auto staged = StagedWelcome::stage(storage, config, std::get<Welcome>(wire(welcome).body), std::nullopt,
                                       now, ignore_leaf_lifetimes);
    ASSERT_TRUE(staged.ok()) << staged.error();
    ASSERT_TRUE(staged->into_group(storage).ok());
  }

  Result<ProcessedMessage> process(const Bytes& gid, const MLSMessage& m,
                                   const ProcessOptions& options = {}) {
    // Processing a commit only stages it. Merging it here moves the stored group to the next epoch
    // before process returns; if processing or merging fails, the caller gets the error.
    return op(gid, [&](Group& g) -> Result<ProcessedMessage> {
      MLS_TRY_ASSIGN(auto p, g.process_message(wire(m), now, options));
      if (p.staged) MLS_TRY_STATUS(g.merge_staged_commit(*p.staged));
      return p;
    });
  }

  ProcessedMessage receive(const Bytes& gid, const MLSMessage& m) {
    auto p = process(gid, m);
    EXPECT_TRUE(p.ok()) << p.error();
    // On failure the test is marked as failed and gets an empty message, so that it can go on
    // without reading a missing value.
    return p.ok() ? std::move(*p) : ProcessedMessage{};
  }

  Result<CommitOutput> try_commit(const Bytes& gid, const CommitOptions& options) {
    // The committer merges its own pending commit at once and so is an epoch ahead until the
    // others have received the message. The commit returned here is meant for them, not for this
    // device.
    return op(gid, [&](Group& g) -> Result<CommitOutput> {
      MLS_TRY_ASSIGN(auto out, g.commit(*signer, options, rng, now));
      MLS_TRY_STATUS(g.merge_pending_commit());
      return out;
    });
  }

  CommitOutput commit(const Bytes& gid, const CommitOptions& options) {
    auto out = try_commit(gid, options);
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? std::move(*out) : CommitOutput{};
  }

  Bytes authenticator(const Bytes& gid) {
    // Members have equal authenticators when they derived the same epoch secrets, so comparing
    // them tells more than comparing epoch numbers: two members could both be at epoch 2 with
    // different keys.
    return op(gid, [&](Group& g) { return *g.epoch_authenticator(); });
  }
  uint64_t epoch(const Bytes& gid) {
    return op(gid, [&](Group& g) { return g.epoch(); });
  }

  crypto::Rng rng;
  bool app_caps;
  // The time of the device's operations.
  uint64_t now = kNow;
  // Optional because the key is generated in the constructor's body, after the members have been
  // initialised.
  std::optional<crypto::SignaturePrivateKey> signer;
  CredentialWithKey credential;
  // storage works on this store, so it must be declared first. A test can rewind or replace the
  // whole state of a device by assigning to store.entries().
  MemoryStore store;
  Storage storage{store};
};

// Alice creates the group and adds Bob.
struct Pair : ::testing::Test {
  // Afterwards Alice is at leaf 0, Bob at leaf 1 and both are in epoch 1: creation gives epoch 0
  // and the commit that adds Bob the next. Each test calls it itself, so another config can be
  // passed.
  void start(const MlsGroupJoinConfig& config = plaintext_config()) {
    alice.create(gid, config);
    CommitOptions o;
    o.adds = {bob.key_package()};
    auto out = alice.commit(gid, o);
    ASSERT_TRUE(out.welcome);
    bob.join(*out.welcome, config);
    ASSERT_EQ(alice.authenticator(gid), bob.authenticator(gid));
  }
  Device alice{"alice"}, bob{"bob"};
  const Bytes gid = B("conversation-7");
};

ExtensionList app_extensions(std::string_view data) { return {Extension{kAppExtension, B(data)}}; }

TEST_F(Pair, ContextExtensionsReplacedWholeByCommitAndByProposal) {
  start();
  CommitOptions o;
  o.group_context_extensions = app_extensions("v1");
  // Turns off the path that would be made in any case, so that a path in this commit comes from
  // the proposals it carries.
  o.force_self_update = false;
  auto out = alice.commit(gid, o);
  // Only the extensions proposal requires a path.
  EXPECT_TRUE(std::get<Commit>(std::get<PublicMessage>(out.commit.body).content.content).path);
  bob.receive(gid, out.commit);
  for (Device* d : {&alice, &bob}) {
    EXPECT_EQ(d->op(gid, [](Group& g) { return g.extensions(); }), app_extensions("v1"));
  }
  EXPECT_EQ(alice.authenticator(gid), bob.authenticator(gid));

  // Bob proposes an empty list; Alice commits it from her queue.
  auto proposal =
      bob.op(gid, [&](Group& g) { return g.propose_group_context_extensions(*bob.signer, {}, bob.rng); });
  ASSERT_TRUE(proposal.ok()) << proposal.error();
  EXPECT_EQ(alice.receive(gid, *proposal).kind, ProcessedMessage::Kind::Proposal);
  // Default options commit what waits in the queue. Bob has his own proposal stored from making
  // it, which he needs to follow the commit.
  auto commit = alice.commit(gid, CommitOptions{});
  bob.receive(gid, commit.commit);
  for (Device* d : {&alice, &bob}) EXPECT_TRUE(d->op(gid, [](Group& g) { return g.extensions(); }).empty());
  EXPECT_EQ(alice.authenticator(gid), bob.authenticator(gid));
}

TEST(GroupExtensions, RefusedWhenAMemberLacksTheCapability) {
  Device alice("alice"), bob("bob", /*app_caps=*/false);
  const Bytes gid = B("g");
  alice.create(gid, plaintext_config());
  CommitOptions add;
  add.adds = {bob.key_package()};
  // Bob never joins here. What counts is his leaf in Alice's tree, which lists neither application
  // type.
  alice.commit(gid, add);

  CommitOptions o;
  o.group_context_extensions = app_extensions("x");
  auto refused = alice.try_commit(gid, o);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("does not support the extension type 65281"), std::string::npos)
      << refused.error();

  RequiredCapabilities required;
  // This time the new extension is one that demands a proposal type of the members. Bob's leaf
  // does not list it, so the requirement could not hold for the group.
  required.proposal_types = {kAppProposal};
  o.group_context_extensions = ExtensionList{required.to_extension()};
  refused = alice.try_commit(gid, o);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("lacks the required proposal type"), std::string::npos) << refused.error();
  // The refused commits left no trace: the group is still in the epoch that adding Bob created.
  EXPECT_EQ(alice.epoch(gid), 1u);

  // A duplicate type is refused before anything else.
  o.group_context_extensions = ExtensionList{Extension{kAppExtension, {}}, Extension{kAppExtension, {}}};
  EXPECT_FALSE(alice.try_commit(gid, o).ok());
}

TEST_F(Pair, ExternalPskByProposalAndInTheCommit) {
  start();
  // 24 is the number of bytes in the text.
  const SecureBytes secret(B("shared outside the group").data(), 24);
  for (Device* d : {&alice, &bob}) ASSERT_TRUE(store_external_psk(d->storage, B("psk-1"), secret).ok());

  // A nonce of the wrong length is refused at once.
  auto bad = bob.op(
      gid, [&](Group& g) { return g.propose_external_psk(*bob.signer, B("psk-1"), Bytes(5), bob.rng); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "The PSK nonce must have 32 bytes, not 5");
  // A proposal refused for its nonce must not stay behind in Bob's queue, where a later commit
  // would find it. The length asked for, 32, is that of the suite's hash.
  EXPECT_TRUE(bob.op(gid, [](Group& g) { return *g.pending_proposals(); }).empty());

  auto proposal = bob.op(
      gid, [&](Group& g) { return g.propose_external_psk(*bob.signer, B("psk-1"), Bytes(32, 7), bob.rng); });
  ASSERT_TRUE(proposal.ok()) << proposal.error();
  alice.receive(gid, *proposal);
  CommitOptions o;
  // Without this the commit would carry a path in any case, and the check below could not show
  // that a PSK does not ask for one.
  o.force_self_update = false;
  auto out = alice.commit(gid, o);
  // A PSK alone needs no update path.
  EXPECT_FALSE(std::get<Commit>(std::get<PublicMessage>(wire(out.commit).body).content.content).path);
  bob.receive(gid, out.commit);
  EXPECT_EQ(alice.authenticator(gid), bob.authenticator(gid));

  // Given to the commit directly; a member without the key cannot follow.
  PreSharedKeyID id;
  id.psk_id = B("psk-1");
  id.psk_nonce = Bytes(32, 9);
  CommitOptions direct;
  // Here the PSK is part of the commit itself, with no proposal sent beforehand. Both sides still
  // need the secret in their own storage; the message names it by id and nonce only.
  direct.psks = {id};
  auto second = alice.commit(gid, direct);
  ASSERT_TRUE(remove_external_psk(bob.storage, B("psk-1")).ok());
  // The refusal leaves Bob in his epoch, so the same commit can be processed again once the key is
  // back in his storage.
  auto refused = bob.process(gid, second.commit);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("Missing pre-shared key"), std::string::npos) << refused.error();
  ASSERT_TRUE(store_external_psk(bob.storage, B("psk-1"), secret).ok());
  bob.receive(gid, second.commit);
  EXPECT_EQ(alice.authenticator(gid), bob.authenticator(gid));
}

TEST_F(Pair, ResumptionPskFromTheRing) {
  start();
  bob.receive(gid, alice.commit(gid, CommitOptions{}).commit);  // epoch 2
  bob.receive(gid, alice.commit(gid, CommitOptions{}).commit);  // epoch 3
  auto a1 = alice.op(gid, [](Group& g) { return g.past_resumption_psk(1); });
  auto b1 = bob.op(gid, [](Group& g) { return g.past_resumption_psk(1); });
  // Alice and Bob have to hold the same secret for epoch 1, otherwise a PSK proposal that refers
  // to it would split the group.
  ASSERT_TRUE(a1.ok() && b1.ok());
  ASSERT_TRUE(a1->has_value() && b1->has_value());
  EXPECT_EQ(**a1, **b1);
  // An epoch that is not in the ring gives an empty value, not an error; the outer dereference
  // takes the successful result.
  EXPECT_FALSE(alice.op(gid, [](Group& g) { return *g.past_resumption_psk(99); }).has_value());
  // Alice has gone through epochs 0 to 3, which just fills the ring of 4. The next commit opens
  // epoch 4 and pushes epoch 0 out.
  EXPECT_EQ(*resumption_psk_epochs(alice.storage, gid), (std::vector<uint64_t>{0, 1, 2, 3}));

  // The proposal names epoch 1 and not the secret; each member takes that from its own ring when
  // the commit is made or processed.
  auto proposal = bob.op(gid, [&](Group& g) { return g.propose_resumption_psk(*bob.signer, 1, bob.rng); });
  ASSERT_TRUE(proposal.ok()) << proposal.error();
  alice.receive(gid, *proposal);
  bob.receive(gid, alice.commit(gid, CommitOptions{}).commit);
  EXPECT_EQ(alice.authenticator(gid), bob.authenticator(gid));
  // An epoch the ring no longer holds cannot be proposed.
  EXPECT_FALSE(bob.op(gid, [&](Group& g) { return g.propose_resumption_psk(*bob.signer, 0, bob.rng); }).ok());
}

TEST_F(Pair, CustomProposalQueuedReloadedAndCommitted) {
  start();
  // 0x0003 is the number of Remove in RFC 9420. A standard type cannot be sent as a custom one, as
  // its payload would be read as that proposal.
  auto refused =
      bob.op(gid, [&](Group& g) { return g.propose_custom(*bob.signer, 0x0003, B("x"), bob.rng); });
  EXPECT_FALSE(refused.ok());
  auto proposal = bob.op(
      gid, [&](Group& g) { return g.propose_custom(*bob.signer, kAppProposal, B("payload"), bob.rng); });
  ASSERT_TRUE(proposal.ok()) << proposal.error();
  auto received = alice.receive(gid, *proposal);
  ASSERT_TRUE(received.proposal);
  // The type is one the library does not know, so it reaches the application as number and
  // payload, both unchanged.
  const auto* custom = std::get_if<CustomProposal>(&received.proposal->body);
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->proposal_type, kAppProposal);
  EXPECT_EQ(custom->payload, B("payload"));
  // The queue keeps it across reloads.
  auto queued = alice.op(gid, [](Group& g) { return *g.pending_proposals(); });
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(std::get<CustomProposal>(queued[0].record.proposal.body).payload, B("payload"));

  CommitOptions o;
  // The commit takes two custom proposals at once: Bob's queued one and this one, given inline.
  // Bob must apply both to reach the same epoch secrets.
  o.custom_proposals = {CustomProposal{kAppProposal, B("inline")}};
  bob.receive(gid, alice.commit(gid, o).commit);
  EXPECT_EQ(alice.authenticator(gid), bob.authenticator(gid));
}

TEST(GroupCustom, RefusedWhenAMemberLacksTheProposalType) {
  Device alice("alice"), bob("bob", /*app_caps=*/false);
  const Bytes gid = B("g");
  alice.create(gid, plaintext_config());
  CommitOptions add;
  add.adds = {bob.key_package()};
  alice.commit(gid, add);
  CommitOptions o;
  o.custom_proposals = {CustomProposal{kAppProposal, {}}};
  // The inline proposal is checked against the leaves of all members. Alice's own leaf lists
  // 0xf0f0, but Bob's does not, and the error gives the number as 61680.
  auto refused = alice.try_commit(gid, o);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("does not support the proposal type 61680"), std::string::npos)
      << refused.error();
}

TEST_F(Pair, SelfRemoveUnderThePlaintextPolicy) {
  start();
  // Bob can only propose to leave; it takes another member's commit to put it into effect, since a
  // commit's author stays in the new epoch.
  auto proposal = bob.op(gid, [&](Group& g) { return g.propose_self_remove(*bob.signer, bob.rng); });
  ASSERT_TRUE(proposal.ok()) << proposal.error();
  ASSERT_TRUE(std::holds_alternative<PublicMessage>(proposal->body));
  alice.receive(gid, *proposal);
  auto out = alice.commit(gid, CommitOptions{});
  auto processed = bob.receive(gid, out.commit);
  // The commit that removes Bob still goes through process and merge on his side. His group stays
  // loadable afterwards but is marked inactive, which the next check reads from storage.
  EXPECT_TRUE(processed.staged && processed.staged->self_removed);
  EXPECT_FALSE(bob.op(gid, [](Group& g) { return g.is_active(); }));
  auto members = alice.op(gid, [](Group& g) { return *g.members(); });
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].index, 0u);
}

TEST(GroupSelfRemove, RefusedUnderTheCiphertextPolicy) {
  Device alice("alice");
  const Bytes gid = B("g");
  // The default config has the AlwaysCiphertext policy, whereas the proposal has to go out as a
  // PublicMessage. Hence the refusal, before anything is queued.
  alice.create(gid, MlsGroupJoinConfig{});
  auto refused = alice.op(gid, [&](Group& g) { return g.propose_self_remove(*alice.signer, alice.rng); });
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(alice.op(gid, [](Group& g) { return *g.pending_proposals(); }).empty());
}

TEST_F(Pair, ExternalJoinProcessedByTwoMembers) {
  start();
  Device carol("carol");
  auto info = alice.op(gid, [&](Group& g) { return g.export_group_info(*alice.signer, alice.rng); });
  ASSERT_TRUE(info.ok()) << info.error();
  Bytes commit_bytes;
  {
    // The joined group lives only in this block. What goes on from here is its state in Carol's
    // storage and the serialized commit, as if the process had restarted in between.
    auto joined = ExternalCommitBuilder()
                      .with_join_config(plaintext_config())
                      .with_authenticated_data(B("aad"))
                      .build(carol.storage, carol.rng, *carol.signer, carol.credential, *info, kNow);
    ASSERT_TRUE(joined.ok()) << joined.error();
    // Building the commit does not make Carol a member yet. The pending state lets her wait for
    // the commit to be accepted before she merges it, or clear it, as
    // ClearedExternalJoinLeavesNoRows does.
    EXPECT_EQ(joined->group.state(), GroupStateRecord::Kind::PendingCommit);
    const auto& pm = std::get<PublicMessage>(joined->commit.body);
    EXPECT_EQ(pm.content.sender.sender_type, SenderType::new_member_commit);
    EXPECT_EQ(pm.content.authenticated_data, B("aad"));
    commit_bytes = *joined->commit.to_bytes();
  }
  // Reloaded, the join is still pending; merging it completes it.
  carol.op(gid, [](Group& g) {
    EXPECT_EQ(g.state(), GroupStateRecord::Kind::PendingCommit);
    EXPECT_TRUE(g.merge_pending_commit().ok());
  });
  const MLSMessage commit = *MLSMessage::from_bytes(commit_bytes);
  for (Device* d : {&alice, &bob}) {
    auto p = d->receive(gid, commit);
    EXPECT_EQ(p.kind, ProcessedMessage::Kind::Commit);
  }
  // The external commit took the group from epoch 1 to 2, and with leaves 0 and 1 taken Carol got
  // leaf 2.
  EXPECT_EQ(carol.epoch(gid), 2u);
  EXPECT_EQ(alice.authenticator(gid), carol.authenticator(gid));
  EXPECT_EQ(bob.authenticator(gid), carol.authenticator(gid));
  EXPECT_EQ(carol.op(gid, [](Group& g) { return g.own_leaf_index(); }), 2u);

  // A message encrypted by Carol and read by Bob shows that the new epoch's secrets work, beyond
  // the equal authenticators.
  auto hello =
      carol.op(gid, [&](Group& g) { return *g.create_message(*carol.signer, B("hi"), {}, carol.rng); });
  EXPECT_EQ(str(bob.receive(gid, hello).application_data), "hi");
}

TEST_F(Pair, ExternalJoinProposalReportedQueuedAndCommitted) {
  start();
  Device carol("carol");
  const KeyPackage kp = carol.key_package();
  const auto suite = *crypto::CipherSuite::from_code(0x0001);
  // The proposal must name the current group and epoch, so Carol's message is built from the
  // context that Alice holds.
  const GroupContext ctx = alice.op(gid, [](Group& g) { return g.context(); });
  FramedContent fc;
  fc.group_id = gid;
  fc.epoch = ctx.epoch;
  // The sender has no leaf yet, so the index 0 carries no meaning. The signer is known from the
  // key package inside the Add.
  fc.sender = Sender{SenderType::new_member_proposal, 0};
  Proposal p;
  p.body = Add{kp};
  fc.content = p;
  auto ac =
      sign_framed_content(suite, WireFormat::public_message, fc, *carol.signer, *ctx.to_bytes(), carol.rng);
  ASSERT_TRUE(ac.ok()) << ac.error();
  // No membership key is given: Carol is outside the group and cannot make a membership tag, so
  // her signature is what vouches for the message.
  auto pm = protect_public(suite, *ac, {}, *ctx.to_bytes());
  ASSERT_TRUE(pm.ok()) << pm.error();
  MLSMessage m;
  m.body = *pm;

  // Signed by another key than the key package's: refused, nothing queued.
  auto forged =
      sign_framed_content(suite, WireFormat::public_message, fc, *bob.signer, *ctx.to_bytes(), bob.rng);
  // Same content, but signed with Bob's key. It must fail because the signature is checked against
  // the key in Carol's key package.
  MLSMessage fm;
  fm.body = *protect_public(suite, *forged, {}, *ctx.to_bytes());
  EXPECT_FALSE(alice.process(gid, fm).ok());
  EXPECT_TRUE(alice.op(gid, [](Group& g) { return *g.pending_proposals(); }).empty());

  // Both members have to receive the proposal before the commit, which refers to a queued proposal
  // instead of repeating it.
  for (Device* d : {&alice, &bob}) {
    EXPECT_EQ(d->receive(gid, m).kind, ProcessedMessage::Kind::ExternalJoinProposal);
  }
  auto out = alice.commit(gid, CommitOptions{});
  ASSERT_TRUE(out.welcome);
  bob.receive(gid, out.commit);
  // This works because the key package was made with Carol's own storage, so the private keys for
  // the Welcome are there.
  carol.join(*out.welcome, plaintext_config());
  EXPECT_EQ(carol.authenticator(gid), alice.authenticator(gid));
  EXPECT_EQ(bob.authenticator(gid), alice.authenticator(gid));
}

TEST_F(Pair, CommitFlagsForGroupInfoTreeAndAuthenticatedData) {
  start();
  // Looks for the tree as an extension of the group information, which is how it travels when no
  // separate tree is sent.
  auto has_tree = [](const GroupInfo& gi) {
    return find_extension(gi.extensions, extension_type::ratchet_tree) != nullptr;
  };
  CommitOptions o;
  o.force_self_update = false;
  o.include_ratchet_tree = false;
  auto plain = alice.commit(gid, o);
  EXPECT_FALSE(plain.group_info);  // an empty commit still carries a path
  EXPECT_TRUE(std::get<Commit>(std::get<PublicMessage>(plain.commit.body).content.content).path);
  bob.receive(gid, plain.commit);

  // The group information comes without the tree, because include_ratchet_tree is still false from
  // above; whoever joins with it must get the tree another way.
  o.create_group_info = true;
  o.authenticated_data = B("note");
  auto with_info = alice.commit(gid, o);
  ASSERT_TRUE(with_info.group_info);
  EXPECT_FALSE(has_tree(*with_info.group_info));
  EXPECT_EQ(std::get<PublicMessage>(with_info.commit.body).content.authenticated_data, B("note"));
  // The authenticated data is readable on the wire and protected against change, and the receiver
  // gets it back with the processed commit.
  EXPECT_EQ(bob.receive(gid, with_info.commit).authenticated_data, B("note"));

  CommitOptions t;
  // Asking for the tree alone is enough to get group information, as the tree needs it as its
  // carrier.
  t.include_ratchet_tree = true;
  auto with_tree = alice.commit(gid, t);
  ASSERT_TRUE(with_tree.group_info);
  EXPECT_TRUE(has_tree(*with_tree.group_info));
  bob.receive(gid, with_tree.commit);
  EXPECT_EQ(alice.authenticator(gid), bob.authenticator(gid));
}

TEST_F(Pair, MergedReInitEndsTheGroup) {
  start();
  auto commit = alice.commit(gid, CommitOptions{});
  bob.op(gid, [&](Group& g) {
    // The group is used directly here, since Device::process would merge the commit before the
    // test could change its staged form.
    auto p = g.process_message(wire(commit.commit), kNow);
    ASSERT_TRUE(p.ok() && p->staged) << (p.ok() ? "" : p.error());
    StagedCommit staged = *p->staged;
    // The ReInit is written into a copy of an ordinary staged commit. The test thus covers storing
    // and merging a ReInit, not the proposal that would lead to one.
    staged.reinit = ReInit{B("next-group"), kMls10, 0x0003, {}};
    // The staged form keeps the ReInit.
    Writer w;
    staged.encode(w);
    Bytes bytes = w.take();
    Reader r(bytes);
    StagedCommit back;
    // finish is there to find bytes left over, so encode and decode must agree on the whole length
    // and not just on the first fields.
    ASSERT_TRUE(back.decode(r) && r.finish());
    ASSERT_TRUE(back.reinit);
    EXPECT_EQ(back.reinit->group_id, B("next-group"));
    EXPECT_EQ(back.reinit->cipher_suite, 0x0003);
    // The decoded copy is merged, not the original, so the group ends only if the ReInit survived
    // the serialization.
    ASSERT_TRUE(g.merge_staged_commit(back).ok());
  });
  // A newly loaded group must know that it has ended: the inactive state comes from storage, and
  // it blocks both messages and commits.
  bob.op(gid, [&](Group& g) {
    EXPECT_FALSE(g.is_active());
    EXPECT_FALSE(g.create_message(*bob.signer, B("x"), {}, bob.rng).ok());
    EXPECT_FALSE(g.commit(*bob.signer, CommitOptions{}, bob.rng, kNow).ok());
  });
}

TEST_F(Pair, ClearedExternalJoinLeavesNoRows) {
  start();
  Device carol("carol");
  auto info = alice.op(gid, [&](Group& g) { return *g.export_group_info(*alice.signer, alice.rng); });
  auto joined = Group::join_by_external_commit(carol.storage, carol.rng, *carol.signer, carol.credential,
                                               info, ExternalCommitOptions{}, kNow);
  ASSERT_TRUE(joined.ok()) << joined.error();
  // Carol had no earlier state of this group to fall back on, so clearing the join has to delete
  // the group and not just the pending commit.
  ASSERT_TRUE(joined->group.clear_pending_commit().ok());
  auto loaded = Group::load(carol.storage, gid);
  ASSERT_TRUE(loaded.ok());
  // A group that is not there is an empty value in a successful result; an error would mean that
  // loading failed.
  EXPECT_FALSE(loaded->has_value());
}

// Bob loses his state of the group (a new store, the same signature key and
// credential) and comes back by external commit: the commit removes his
// earlier leaf, which he takes again, and he and Alice are in one epoch. An
// external commit that removes someone else's leaf is refused.
TEST_F(Pair, AMemberWithoutItsStateRejoinsByExternalCommitInItsOwnPlace) {
  start();
  auto info = alice.op(gid, [&](Group& g) { return *g.export_group_info(*alice.signer, alice.rng); });
  // Bob's leaf index is noted beforehand, to show below that he gets his old place back and not a
  // new one at the end.
  const uint32_t before = bob.op(gid, [](Group& g) { return g.own_leaf_index(); });
  MemoryStore fresh_store;
  Storage fresh{fresh_store};
  // The fresh store knows nothing of the group. Bob's old leaf is found in the tree of the group
  // information through his signature key and credential.
  auto joined = Group::join_by_external_commit(fresh, bob.rng, *bob.signer, bob.credential, info,
                                               ExternalCommitOptions{}, kNow);
  ASSERT_TRUE(joined.ok()) << joined.error();
  ASSERT_TRUE(joined->group.merge_pending_commit().ok());
  // Alice accepts the Remove inside this commit because the leaf it removes has the joiner's own
  // credential.
  auto p = alice.process(gid, joined->commit);
  ASSERT_TRUE(p.ok()) << p.error();
  auto rejoined = Group::load(fresh, gid);
  ASSERT_TRUE(rejoined.ok() && rejoined->has_value());
  EXPECT_EQ((*rejoined)->own_leaf_index(), before);
  EXPECT_EQ((*rejoined)->epoch(), alice.epoch(gid));
  EXPECT_EQ(*(*rejoined)->epoch_authenticator(), alice.authenticator(gid));
  // Two members and not three: the old leaf was removed by the same commit that added the new one.
  EXPECT_EQ(alice.op(gid, [](Group& g) { return g.members()->size(); }), 2u);

  // Carol's external commit carrying Bob's removal (as if she held his key):
  // Alice refuses it.
  Device carol("carol");
  // The group information has to be exported again, because Bob's return moved the group on and
  // the earlier one describes a past epoch.
  info = alice.op(gid, [&](Group& g) { return *g.export_group_info(*alice.signer, alice.rng); });
  MemoryStore carol_store;
  Storage carol_storage{carol_store};
  // Carol's credential is combined with Bob's key, and the commit is signed with that key. The
  // joining side takes Bob's leaf for her own and removes it, so the commit can be built.
  CredentialWithKey posing = carol.credential;
  posing.signature_key = bob.credential.signature_key;
  auto forged = Group::join_by_external_commit(carol_storage, carol.rng, *bob.signer, posing, info,
                                               ExternalCommitOptions{}, kNow);
  ASSERT_TRUE(forged.ok()) << forged.error();
  // The key matches Bob's leaf but the credential does not. That is enough for Alice to refuse, so
  // a matching signature key alone does not entitle a joiner to remove a leaf.
  auto refused = alice.process(gid, forged->commit);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("joiner's own earlier leaf"), std::string::npos) << refused.error();
}

// A joiner's external commit made by hand (see hand_made_commits.h), with
// the application's capabilities.
MLSMessage hand_made_external_commit(const GroupInfo& gi, Device& joiner, const CredentialWithKey& credential,
                                     const std::vector<uint32_t>& removes,
                                     const std::vector<Proposal>& extra) {
  // The removes and extra proposals go in as given, which makes commits possible that
  // join_by_external_commit would not build and a receiver must judge.
  auto made = test_support::hand_made_external_commit(gi, *joiner.signer, joiner.rng, credential, removes, extra,
                                                      app_capabilities());
  EXPECT_TRUE(made.ok()) << made.error();
  return made.ok() ? *made : MLSMessage{};
}

// Alice, Bob and Bob's second device (the same credential, its own key).
// Alice takes an external commit only as its joiner's resync when she asks
// for it: one Remove, of the leaf of the key the commit is signed with, and
// no other proposal. Without the option she takes what RFC 9420 allows.
TEST(GroupExternalResync, TakenOnlyAsTheJoinersOwnResyncWhenAsked) {
  // The laptop has Bob's name and thus his credential, but a key of its own. The adds below put
  // Alice at leaf 0, Bob at 1 and the laptop at 2.
  Device alice("alice"), bob("bob"), laptop("bob"), carol("carol"), mallory("mallory");
  const Bytes gid = B("g");
  alice.create(gid, plaintext_config());
  CommitOptions add;
  add.adds = {bob.key_package(), laptop.key_package()};
  alice.commit(gid, add);
  // One group information serves all cases, because Alice's store is put back to this epoch before
  // each commit she processes.
  const GroupInfo info =
      alice.op(gid, [&](Group& g) { return *g.export_group_info(*alice.signer, alice.rng); });
  // Bob's credential with Mallory's key. By default the credential decides whose leaf may be
  // removed, so this passes; with the option the key decides, and it is refused.
  const CredentialWithKey posing{bob.credential.credential, mallory.credential.signature_key};
  const std::string resync = "An external commit is taken only as a resync: ";
  // The joiner signs with its own key, while the credential may claim somebody else. Each case is
  // processed twice, without the option and with it, so it has an expectation for both.
  struct Case {
    const char* what;
    Device* joiner;
    CredentialWithKey credential;
    std::vector<uint32_t> removes;
    std::vector<Proposal> extra;
    bool taken_by_default;
    std::string refusal;  // with the option; empty: taken
  };
  // Bob's leaf is 1 and the laptop's 2, so removing {1, 2} stays within one credential and passes
  // by default. The types in the refusals are the RFC 9420 numbers: 1 is Add, 2 Update, 7
  // GroupContextExtensions.
  const Case cases[] = {
      {"resync", &bob, bob.credential, {1}, {}, true, ""},
      {"join without Remove",
       &carol,
       carol.credential,
       {},
       {},
       true,
       resync + "it must remove the joiner's earlier leaf"},
      {"another key in Bob's place",
       &mallory,
       posing,
       {1},
       {},
       true,
       resync + "it may remove only the leaf of the signature key it is signed with"},
      {"two Removes", &bob, bob.credential, {1, 2}, {}, true, resync + "it may remove one leaf only"},
      {"an Add",
       &bob,
       bob.credential,
       {1},
       {Proposal{Add{carol.key_package()}}},
       false,
       resync + "it may carry no proposal of type 1"},
      {"an Update",
       &bob,
       bob.credential,
       {1},
       {Proposal{Update{LeafNode{}}}},
       false,
       resync + "it may carry no proposal of type 2"},
      {"a GroupContextExtensions",
       &bob,
       bob.credential,
       {1},
       {Proposal{GroupContextExtensions{}}},
       false,
       resync + "it may carry no proposal of type 7"},
  };
  // A commit that is taken is merged and changes Alice's store. Putting these entries back lets
  // the next run start from the same epoch.
  const auto before = alice.store.entries();
  ProcessOptions resync_only;
  resync_only.external_commits_resync_only = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MLSMessage commit = hand_made_external_commit(info, *c.joiner, c.credential, c.removes, c.extra);
    alice.store.entries() = before;
    auto taken = alice.process(gid, commit);
    EXPECT_EQ(taken.ok(), c.taken_by_default) << (taken.ok() ? "" : taken.error());
    alice.store.entries() = before;
    auto checked = alice.process(gid, commit, resync_only);
    if (c.refusal.empty()) {
      ASSERT_TRUE(checked.ok()) << checked.error();
      // The resync was merged by process, which moved Alice from epoch 1 to 2.
      EXPECT_EQ(alice.epoch(gid), 2u);
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), c.refusal);
      // A refused commit must not have written anything: the store still equals the snapshot put
      // back just before.
      EXPECT_EQ(alice.store.entries(), before);
    }
  }

  // Bob's own resync from a store without the group, made by the
  // implementation: he takes his place again, in Alice's epoch.
  alice.store.entries() = before;
  MemoryStore fresh_store;
  Storage fresh{fresh_store};
  auto joined = Group::join_by_external_commit(fresh, bob.rng, *bob.signer, bob.credential, info,
                                               ExternalCommitOptions{}, kNow);
  ASSERT_TRUE(joined.ok()) << joined.error();
  ASSERT_TRUE(joined->group.merge_pending_commit().ok());
  // The implementation's own resync has to satisfy the strict option too: one Remove, of the leaf
  // with the key that signs the commit.
  auto p = alice.process(gid, joined->commit, resync_only);
  ASSERT_TRUE(p.ok()) << p.error();
  auto rejoined = Group::load(fresh, gid);
  ASSERT_TRUE(rejoined.ok() && rejoined->has_value());
  EXPECT_EQ((*rejoined)->own_leaf_index(), 1u);
  EXPECT_EQ(*(*rejoined)->epoch_authenticator(), alice.authenticator(gid));
}

// Ninety days on, every leaf that came from a key package made at the start
// (84 days of lifetime) has expired. None of it stops the members: a commit
// of the first day read now, messages, adds, removes, update paths and an
// external resync all go through; joins take the tree with their switch;
// only what a member adds is held to its lifetime.
TEST_F(Pair, OldLeavesNeverStopTheGroup) {
  start();
  // 90 days is past the 84 days that a key package made at kNow lasts by default, so those leaves
  // have been expired for 6 days.
  constexpr uint64_t kLater = kNow + 90 * 24 * 3600;
  Device carol("carol"), dave("dave");
  CommitOptions add_carol;
  add_carol.adds = {carol.key_package()};
  // Without a path Alice's leaf is not renewed by this commit, so the old leaves stay in the tree
  // for the rest of the test.
  add_carol.force_self_update = false;
  const CommitOutput first_day = alice.commit(gid, add_carol);
  // The clocks move on after Alice has committed and before Bob has read it, so he processes a
  // first-day commit 90 days late.
  for (Device* d : {&alice, &bob, &carol, &dave}) d->now = kLater;
  bob.receive(gid, first_day.commit);
  // Without the switch the same Welcome is refused, because the tree holds leaves that are out of
  // date. The failed staging leaves the key package usable: the join after it succeeds.
  auto strict = StagedWelcome::stage(carol.storage, plaintext_config(),
                                     std::get<Welcome>(wire(*first_day.welcome).body), std::nullopt, kLater);
  ASSERT_FALSE(strict.ok());
  EXPECT_NE(strict.error().find("outside its lifetime"), std::string::npos) << strict.error();
  carol.join(*first_day.welcome, plaintext_config(), /*ignore_leaf_lifetimes=*/true);

  // Messages between the old leaves.
  for (Device* from : {&bob, &carol}) {
    auto sent =
        from->op(gid, [&](Group& g) { return *g.create_message(*from->signer, B("tard"), {}, from->rng); });
    for (Device* to : {&alice, &bob, &carol}) {
      if (to == from) continue;
      EXPECT_EQ(str(to->receive(gid, sent).application_data), "tard");
    }
  }

  // Carol comes back by external commit, Bob's leaf still old.
  const GroupInfo info =
      alice.op(gid, [&](Group& g) { return *g.export_group_info(*alice.signer, alice.rng); });
  MemoryStore fresh_store;
  Storage fresh{fresh_store};
  // An external join checks the lifetimes in the tree as well. The builder below does the same
  // join with that check switched off.
  EXPECT_FALSE(Group::join_by_external_commit(fresh, carol.rng, *carol.signer, carol.credential, info,
                                              ExternalCommitOptions{}, kLater)
                   .ok());
  auto resync = ExternalCommitBuilder()
                    .with_join_config(plaintext_config())
                    .skip_lifetime_validation(true)
                    .build(fresh, carol.rng, *carol.signer, carol.credential, info, kLater);
  ASSERT_TRUE(resync.ok()) << resync.error();
  ASSERT_TRUE(resync->group.merge_pending_commit().ok());
  ProcessOptions resync_only;
  resync_only.external_commits_resync_only = true;
  for (Device* d : {&alice, &bob}) {
    // Alice and Bob need no switch: an expired leaf of another member does not keep them from
    // processing a commit. The resync option is satisfied, as Carol replaces her own leaf.
    auto p = d->process(gid, resync->commit, resync_only);
    EXPECT_TRUE(p.ok()) << p.error();
  }
  // Carol goes on with the state of her resync. Her earlier entries belong to the leaf that has
  // just been removed.
  carol.store.entries() = fresh_store.entries();

  // An add (an expired key package is refused), a remove, an update path.
  CommitOptions stale;
  // A new Device starts with its clock at kNow, so this key package is 90 days old at Alice's time
  // and fails the check for what a member adds.
  stale.adds = {Device("eve").key_package()};  // made on the first day
  auto refused = alice.try_commit(gid, stale);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("Lifetime is in the past"), std::string::npos) << refused.error();
  CommitOptions add_dave;
  // Dave's clock was moved, so his key package is made now and is valid. He still needs the switch
  // to join, because the tree holds Bob's expired leaf.
  add_dave.adds = {dave.key_package()};
  const CommitOutput added = carol.commit(gid, add_dave);
  for (Device* d : {&alice, &bob}) d->receive(gid, added.commit);
  dave.join(*added.welcome, plaintext_config(), /*ignore_leaf_lifetimes=*/true);
  CommitOptions remove_dave;
  remove_dave.removes = {dave.op(gid, [](Group& g) { return g.own_leaf_index(); })};
  const CommitOutput removed = alice.commit(gid, remove_dave);
  for (Device* d : {&bob, &carol}) d->receive(gid, removed.commit);
  // Bob's commit carries an update path, so the oldest leaf can still renew itself. All who remain
  // must then agree on the new epoch.
  const CommitOutput updated = bob.commit(gid, CommitOptions{});
  for (Device* d : {&alice, &carol}) d->receive(gid, updated.commit);
  for (Device* d : {&bob, &carol}) EXPECT_EQ(d->authenticator(gid), alice.authenticator(gid));
}

// Bob proposes adding Carol with a key package that lasts a minute, and
// adding Dave with one that lasts; Alice commits two minutes later. Her
// commit takes Dave and leaves Carol out, Bob merges it and holds nothing
// any more. A queued Add of a key already in the group is left out the same
// way (the commit is then an empty one, with its path). An Add given to the
// commit itself still fails it, and a receiver that checks proposals as
// they arrive still queues one whose key package expired on its way.
TEST_F(Pair, AQueuedAddThatCanNoLongerBeCommittedIsLeftOut) {
  start();
  Device carol("carol"), dave("dave");
  KeyPackageBuilder brief;
  // 60 seconds of lifetime: valid at kNow, when Bob proposes it, and expired at kNow + 120, when
  // Alice commits.
  brief.lifetime(60).leaf_capabilities(app_capabilities());
  auto short_lived = brief.build(0x0001, *carol.signer, carol.credential, carol.storage, carol.rng, kNow);
  ASSERT_TRUE(short_lived.ok()) << short_lived.error();
  auto propose = [&](const KeyPackage& kp) {
    // The proposal is made at Bob's own time. This is used at the end, where his clock is turned
    // back so that he can propose the short-lived key package once more.
    return bob.op(gid, [&](Group& g) { return *g.propose_add(*bob.signer, kp, bob.rng, bob.now); });
  };
  auto queued = [&](Device& d) { return d.op(gid, [](Group& g) { return g.pending_proposals()->size(); }); };
  for (const MLSMessage& proposal : {propose(short_lived->key_package), propose(dave.key_package())})
    EXPECT_EQ(alice.receive(gid, proposal).kind, ProcessedMessage::Kind::Proposal);
  for (Device* d : {&alice, &bob, &carol, &dave}) d->now = kNow + 120;

  CommitOptions pending;
  pending.force_self_update = false;
  const CommitOutput taken = alice.commit(gid, pending);
  const Commit& commit = std::get<Commit>(std::get<PublicMessage>(taken.commit.body).content.content);
  // Two Adds were queued and one is left, Dave's. The Welcome agrees with it: it holds the secrets
  // for a single new member.
  EXPECT_EQ(commit.proposals.size(), 1u);
  ASSERT_TRUE(taken.welcome);
  EXPECT_EQ(std::get<Welcome>(taken.welcome->body).secrets.size(), 1u);
  bob.receive(gid, taken.commit);
  // Bob's queue held both proposals. The one left out goes as well, because proposals belong to
  // their epoch and the merge ended it.
  EXPECT_EQ(queued(bob), 0u);
  dave.join(*taken.welcome, plaintext_config());
  EXPECT_EQ(alice.authenticator(gid), bob.authenticator(gid));
  EXPECT_EQ(alice.authenticator(gid), dave.authenticator(gid));
  EXPECT_EQ(alice.op(gid, [](Group& g) { return g.members()->size(); }), 3u);

  // A key package of Alice's, whose key is hers already.
  const uint64_t before = alice.epoch(gid);
  // The signature key of this key package is already in Alice's leaf, and a group may not hold the
  // same key twice. The proposal is queued all the same, since this is judged at the commit.
  EXPECT_EQ(alice.receive(gid, propose(alice.key_package())).kind, ProcessedMessage::Kind::Proposal);
  const CommitOutput empty = alice.commit(gid, pending);
  EXPECT_TRUE(std::get<Commit>(std::get<PublicMessage>(empty.commit.body).content.content).proposals.empty());
  // With its only Add left out the commit has no proposals, and RFC 9420 requires a path for such
  // a commit, even though force_self_update is off.
  EXPECT_TRUE(std::get<Commit>(std::get<PublicMessage>(empty.commit.body).content.content).path);
  EXPECT_FALSE(empty.welcome);
  for (Device* d : {&bob, &dave}) d->receive(gid, empty.commit);
  EXPECT_EQ(alice.epoch(gid), before + 1);
  EXPECT_EQ(alice.authenticator(gid), bob.authenticator(gid));

  CommitOptions given;
  // A queued Add may come from anyone and is dropped quietly; one that the caller names is an
  // explicit request, so the caller gets the error.
  given.adds = {short_lived->key_package};
  auto refused = alice.try_commit(gid, given);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("Lifetime is in the past"), std::string::npos) << refused.error();

  // Checked as it arrives, a key package is not held to its lifetime: one
  // proposed while it was valid may reach a device that was away after it,
  // followed by the commit that took it in time; a committer leaves it out.
  bob.now = kNow;
  ProcessOptions checked;
  checked.check_proposed_key_packages = true;
  // At Alice's time, kNow + 120, the key package has expired, yet the proposal is accepted and
  // becomes the single entry in her queue.
  auto late = alice.process(gid, propose(short_lived->key_package), checked);
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_EQ(late->kind, ProcessedMessage::Kind::Proposal);
  EXPECT_EQ(queued(alice), 1u);
}

// What a party without any state of the group can tell of a commit and of
// group information: the header as the commit carries it, and a group
// information checked in itself. One that was changed after its signing, or
// that names another member as its signer, does not pass.
TEST_F(Pair, GroupInformationAndHeadersAreCheckedWithoutTheGroup) {
  start();
  auto commit = alice.commit(gid, CommitOptions{});
  auto bytes = commit.commit.to_bytes();
  ASSERT_TRUE(bytes.ok());
  auto header = inspect_message_header(*bytes);
  ASSERT_TRUE(header.ok()) << header.error();
  EXPECT_EQ(header->content_type, ContentType::commit);
  EXPECT_EQ(header->group_id, gid);
  // Alice has merged the commit and is an epoch ahead; the header names the epoch in which the
  // commit was made, one less.
  EXPECT_EQ(header->epoch, alice.epoch(gid) - 1);
  EXPECT_EQ(*inspect_wire_format(*bytes), header->wire_format);

  const GroupInfo info =
      alice.op(gid, [&](Group& g) { return *g.export_group_info(*alice.signer, alice.rng); });
  // Checks the signature with the key found at the signer's leaf in the enclosed tree, so the
  // result depends on nothing but the group information itself.
  auto summary = inspect_group_info(info);
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary->group_id, gid);
  EXPECT_EQ(summary->epoch, alice.epoch(gid));
  EXPECT_EQ(summary->signer_signature_key, alice.credential.signature_key);
  // The keys come in the order of the leaves: Alice at 0, then Bob at 1.
  EXPECT_EQ(summary->member_signature_keys,
            (std::vector<Bytes>{alice.credential.signature_key, bob.credential.signature_key}));
  MLSMessage framed;
  framed.body = info;
  // The framed form is a whole MLSMessage, the bare one just the GroupInfo structure. The flag
  // tells which is expected; bare bytes read as a framed message must fail.
  auto framed_bytes = framed.to_bytes();
  auto bare_bytes = info.to_bytes();
  ASSERT_TRUE(framed_bytes.ok() && bare_bytes.ok());
  EXPECT_TRUE(inspect_group_info_bytes(*framed_bytes, true).ok());
  EXPECT_TRUE(inspect_group_info_bytes(*bare_bytes, false).ok());
  EXPECT_FALSE(inspect_group_info_bytes(*bare_bytes, true).ok());
  EXPECT_FALSE(inspect_group_info_bytes(*bytes, true).ok());  // a commit, not group information

  GroupInfo later = info;
  // The epoch is part of what was signed, so the signature no longer fits.
  later.group_context.epoch += 1;
  EXPECT_FALSE(inspect_group_info(later).ok());
  GroupInfo other_signer = info;
  // Alice exported it from leaf 0, so 1 - 0 names Bob at leaf 1. His key does not verify her
  // signature.
  other_signer.signer = 1 - info.signer;
  EXPECT_FALSE(inspect_group_info(other_signer).ok());
  GroupInfo without_tree = info;
  // The tree is where the signer's key comes from and is itself among the signed extensions, so
  // the check cannot pass without it.
  std::erase_if(without_tree.extensions,
                [](const Extension& e) { return e.extension_type == extension_type::ratchet_tree; });
  EXPECT_FALSE(inspect_group_info(without_tree).ok());
}

TEST(GroupExternal, GroupInfoWithoutTreeNeedsOne) {
  Device alice("alice"), carol("carol");
  const Bytes gid = B("g");
  MlsGroupJoinConfig config = plaintext_config();
  // The exported group information then has no tree, and the joiner has no other source for the
  // members' keys.
  config.use_ratchet_tree_extension = false;
  alice.create(gid, config);
  auto info = alice.op(gid, [&](Group& g) { return *g.export_group_info(*alice.signer, alice.rng); });
  auto refused = Group::join_by_external_commit(carol.storage, carol.rng, *carol.signer, carol.credential,
                                                info, ExternalCommitOptions{}, kNow);
  ASSERT_FALSE(refused.ok());
  ExternalCommitOptions with_tree;
  // The same group information is enough once the tree is handed over separately. The refused
  // attempt before it does not get in the way, although it used the same storage.
  with_tree.ratchet_tree = alice.op(gid, [](Group& g) { return *g.export_ratchet_tree(); });
  EXPECT_TRUE(Group::join_by_external_commit(carol.storage, carol.rng, *carol.signer, carol.credential, info,
                                             with_tree, kNow)
                  .ok());
}

TEST(GroupPastEpoch, MessageOfThePreviousEpochKeptOrNot) {
  // One run in which the secrets of one past epoch are kept and one in which none are; the rest of
  // the scenario is the same.
  for (uint64_t kept : {1u, 0u}) {
    SCOPED_TRACE(kept);
    Device alice("alice"), bob("bob");
    const Bytes gid = B("g");
    MlsGroupJoinConfig config = plaintext_config();
    config.past_epoch_deletion_policy = PastEpochDeletionPolicy::MaxEpochs(kept);
    alice.create(gid, config);
    CommitOptions add;
    add.adds = {bob.key_package()};
    bob.join(*alice.commit(gid, add).welcome, config);
    // The message must be created before the next commit, so that it is encrypted in epoch 1 and
    // reaches Alice when she is already in epoch 2.
    auto late = bob.op(gid, [&](Group& g) { return *g.create_message(*bob.signer, B("late"), {}, bob.rng); });
    bob.receive(gid, alice.commit(gid, CommitOptions{}).commit);
    auto p = alice.process(gid, late);
    if (kept == 1) {
      ASSERT_TRUE(p.ok()) << p.error();
      EXPECT_EQ(str(p->application_data), "late");
      // The result names the epoch the message was sent in, 1, not Alice's current one.
      EXPECT_EQ(p->epoch, 1u);
    } else {
      // With no past epochs kept, the secrets of epoch 1 went when Alice moved to epoch 2, so
      // nothing is left to decrypt the message with.
      EXPECT_FALSE(p.ok());
    }
  }
}

}  // namespace
}  // namespace mls
