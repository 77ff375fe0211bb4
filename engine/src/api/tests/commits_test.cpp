// Commits, proposals and the pending proposal queue, between engines on their
// own database files (closed and reopened between steps).
#include "engine/commits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "engine/lifetime.h"
#include "engine_fixture.h"
#include "mls/codec.h"
#include "mls/group.h"
#include "mls/group_psk.h"
#include "mls/key_package.h"
#include "mls/key_schedule.h"
#include "mls/records.h"
#include "mls/storage.h"
#include "mls/welcome.h"

namespace kestrel::engine {
namespace {

using test::Device;
using test::make_device;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const MlsCiphersuite kSuite = MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
constexpr uint16_t kCustomType = 0xF0A1;
constexpr uint16_t kCustomExtension = 0xFF00;

mls::Bytes B(const std::string& s) { return mls::Bytes(s.begin(), s.end()); }

// Whether bytes are an MLSMessage, or only the bare structure T.
enum class Form { message, bare, neither };
// The wrapped form is tried first and T is consulted only when that fails. A result of message
// therefore says nothing about which structure is inside: a proposal checked with T = Welcome
// still answers message.
template <typename T>
Form form_of(const mls::Bytes& bytes) {
  if (mls::MLSMessage::from_bytes(bytes).ok()) return Form::message;
  if (T::from_bytes(bytes).ok()) return Form::bare;
  return Form::neither;
}

// The error text of a call, or "ok".
template <typename T>
std::string outcome(const mls::Result<T>& r) {
  return r.ok() ? "ok" : r.error();
}

// One device with its engine on its own file.
struct Party {
  std::string name;
  Device device;
  std::filesystem::path path;
  std::shared_ptr<MlsEngine> engine;

  void open() {
    // The 7 selects the test key of the database; run_sql is given the same number when a test
    // edits the file from outside.
    auto e = MlsEngine::create(path.string(), test::engine_key(7));
    ASSERT_TRUE(e.ok()) << e.error();
    engine = *e;
  }
  void reopen() {
    // Closing first and building a new engine from the file discards whatever lived in memory
    // alone. What a test reads afterwards must have been saved by the preceding operation.
    engine->close();
    open();
  }
  // The raw bytes of the file. Comparing them before and after a call shows that nothing was
  // written, which a query through the engine could not show.
  std::string file() const { return test::read_file(path); }
  mls::Bytes identity() const { return B(name); }
};

// Custom proposals and extensions need every leaf to list their types.
MlsCapabilities capabilities() {
  // Versions, ciphersuites and credentials stay empty and so take their defaults. The group's
  // creator and the fixture's key packages both announce this list.
  MlsCapabilities c;
  c.proposals = {kCustomType, mls::proposal_type::self_remove};
  c.extensions = {kCustomExtension};
  return c;
}

// Gives a test its own folder, its parties and one group id. The helpers act on whatever group
// gid_ names at that moment, and those that return a value report failures through EXPECT, because
// gtest's ASSERT works only in functions returning void. A usual run is party(), create_group(),
// key_package(), an add, then join() with the welcome.
class CommitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/kestrel_commits_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The engines have to go before their folder does: destroying the parties releases the
    // database files first.
    parties_.clear();
    test_folder::remove_closed(dir_);
  }

  Party& party(const std::string& name) {
    // Parties live behind unique_ptr so that the reference returned stays valid when a later call
    // makes the vector grow; tests hold several at once.
    auto p = std::make_unique<Party>();
    p->name = name;
    p->device = make_device();
    p->path = dir_ / (name + ".db");
    p->open();
    parties_.push_back(std::move(p));
    return *parties_.back();
  }

  mls::Bytes create_group(Party& p, MlsGroupConfig config = MlsGroupConfig::default_config(kSuite)) {
    // The creator is the sole member, at leaf 0 and epoch 0. The capabilities are passed so that
    // its leaf lists the custom types too.
    auto r = p.engine->create_group_with_builder(config, p.device.signer(), p.identity(),
                                                 p.device.public_key(), gid_, std::nullopt, std::nullopt,
                                                 std::nullopt, capabilities(), std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error();
    return gid_;
  }

  mls::Bytes key_package(Party& p) { return key_package(p, p.device); }
  // A key package of another device, made in the party's engine.
  mls::Bytes key_package(Party& p, const Device& device) {
    // The identity is still the party's; only the signing key is the other device's. One party can
    // thus supply several future members whose signature keys differ, as MLS requires within a
    // group.
    KeyPackageOptions options;
    options.capabilities = capabilities();
    auto r = p.engine->create_key_package_with_options(kSuite, device.signer(), p.identity(),
                                                       device.public_key(), options, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->key_package : mls::Bytes();
  }

  // The new member joins from the welcome (an MLSMessage) in its engine.
  void join(Party& p, const mls::Bytes& welcome,
            MlsGroupConfig config = MlsGroupConfig::default_config(kSuite)) {
    // The welcome can be opened where the private part of the key package is stored, which is the
    // engine key_package() ran in. Another party's engine holds no key for it.
    auto joined = p.engine->join_group_from_welcome(config, welcome, std::nullopt, p.device.signer());
    ASSERT_TRUE(joined.ok()) << p.name << ": " << joined.error();
    EXPECT_EQ(joined->group_id, gid_);
    p.reopen();
  }

  // Processes one message in the member's engine, which merges a commit at once.
  mls::Result<ProcessedMessageType> process(Party& p, const mls::Bytes& message) {
    auto r = p.engine->process_message(gid_, message);
    // Reopened whether or not processing succeeded, so later reads see the member's state as
    // stored. A caller must not keep a reference to the old engine across this call.
    p.reopen();
    if (!r.ok()) return std::move(r).take_error();
    return r->message_type;
  }

  template <typename T, typename F>
  mls::Result<T> read(Party& p, F f) {
    // Loads a fresh copy of the group for this one call and hands it to `f`. The copy ends with
    // the callback, so `f` must return values and no pointers into the group.
    return p.engine->run_read_only<T>(Load::for_group(gid_), [&](EngineProvider& provider) -> mls::Result<T> {
      MLS_TRY_ASSIGN(mls::Group group, MlsEngine::load_group(gid_, provider));
      return f(group);
    });
  }
  uint64_t epoch(Party& p) {
    auto e = p.engine->group_epoch(gid_);
    EXPECT_TRUE(e.ok()) << e.error();
    return e.ok() ? *e : UINT64_MAX;
  }
  // Derived from the epoch's secrets, hence equal in two members only if they reached the same
  // state by the same commits. The tests use it as the proof of agreement, since equal epoch
  // numbers alone would not be one.
  mls::Bytes authenticator(Party& p) {
    auto a = p.engine->group_epoch_authenticator(gid_);
    EXPECT_TRUE(a.ok()) << a.error();
    return a.ok() ? *a : mls::Bytes();
  }
  bool active(Party& p) {
    auto a = p.engine->group_is_active(gid_);
    return a.ok() && *a;
  }
  std::size_t members(Party& p) {
    auto m = p.engine->group_members(gid_);
    return m.ok() ? m->size() : 0;
  }
  // The queue's references in their TLS encoding, in queue order.
  std::vector<mls::Bytes> queued_refs(Party& p) {
    auto refs = read<std::vector<mls::Bytes>>(p, [](mls::Group& g) -> mls::Result<std::vector<mls::Bytes>> {
      MLS_TRY_ASSIGN(auto pending, g.pending_proposals());
      std::vector<mls::Bytes> out;
      for (auto& q : pending) {
        mls::Writer w;
        // Written with its length in front, the form remove_pending_proposal takes: a 32-byte
        // reference becomes 33 bytes.
        w.opaque(q.reference);
        out.push_back(w.take());
      }
      return out;
    });
    EXPECT_TRUE(refs.ok()) << refs.error();
    return refs.ok() ? *refs : std::vector<mls::Bytes>{};
  }
  // An application message signed with `signer`, made in the member's engine.
  mls::Bytes message(Party& p, mls::SecureBytes signer, const std::string& text) {
    auto m = p.engine->create_message(gid_, std::move(signer), B(text), std::nullopt);
    EXPECT_TRUE(m.ok()) << m.error();
    return m.ok() ? m->message : mls::Bytes();
  }

  // Leaf `index` of the tree as the member holds it.
  mls::LeafNode leaf(Party& p, uint32_t index) {
    auto l = read<mls::LeafNode>(p, [&](mls::Group& g) -> mls::Result<mls::LeafNode> {
      // The tree is taken from the member's own group and rebuilt from its wire form, so what is
      // compared is this member's view and not the committer's.
      MLS_TRY_ASSIGN(mls::RatchetTree wire, g.export_ratchet_tree());
      MLS_TRY_ASSIGN(const mls::Tree tree, mls::Tree::from_wire(std::move(wire)));
      // A blank leaf is a null pointer and becomes an error; an occupied one is copied out,
      // because the tree is local to the callback.
      if (tree.leaf(index) == nullptr) return mls::make_error("blank leaf");
      return *tree.leaf(index);
    });
    EXPECT_TRUE(l.ok()) << p.name << ": " << l.error();
    return l.ok() ? *l : mls::LeafNode{};
  }
  // Every party is at `epoch` with the first one's epoch authenticator and
  // holds the same leaf at `index`, with this credential and signature key.
  void expect_one_view(const std::vector<Party*>& parties, uint64_t epoch_number, uint32_t index,
                       const mls::Credential& credential, const mls::Bytes& signature_key) {
    const mls::LeafNode first = leaf(*parties[0], index);
    EXPECT_EQ(first.credential, credential);
    EXPECT_EQ(first.signature_key, signature_key);
    for (Party* p : parties) {
      SCOPED_TRACE(p->name);
      EXPECT_EQ(epoch(*p), epoch_number);
      EXPECT_EQ(authenticator(*p), authenticator(*parties[0]));
      EXPECT_EQ(leaf(*p, index), first);
      auto member = p->engine->group_member_at(gid_, index);
      ASSERT_TRUE(member.ok() && member->has_value());
      EXPECT_EQ((*member)->signature_key, signature_key);
      EXPECT_EQ((*member)->credential, *credential.to_bytes());
    }
  }
  // `sender`'s message signed with `signer` is read by every one of `readers`.
  void expect_read_by(Party& sender, mls::SecureBytes signer, const std::vector<Party*>& readers) {
    // One message goes to all readers. Each has to accept a signature made with `signer`, which it
    // can do only if its tree holds the matching public key for the sender.
    const mls::Bytes sent = message(sender, std::move(signer), "signé après");
    for (Party* p : readers) {
      auto kind = process(*p, sent);
      ASSERT_TRUE(kind.ok()) << p->name << ": " << kind.error();
      EXPECT_EQ(*kind, ProcessedMessageType::application) << p->name;
    }
  }

  // A with B as a second member (B has joined).
  std::pair<Party*, Party*> pair_group() {
    Party& a = party("alice");
    Party& b = party("bob");
    create_group(a);
    // Leaves a group at epoch 1 with alice at leaf 0 and bob at leaf 1. Tests below rely on these
    // numbers, for example when they swap out {1}.
    auto added = a.engine->add_members(gid_, a.device.signer(), {key_package(b)});
    EXPECT_TRUE(added.ok()) << added.error();
    if (added.ok()) join(b, added->welcome);
    return {&a, &b};
  }

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<Party>> parties_;
  // Not const: a test that makes several groups in the same engines assigns a new id before each
  // one.
  mls::Bytes gid_ = B("conversation-1");
};

// add_members commits and merges in one call: epoch 0 becomes 1 in the adder before the new member
// has seen anything, and the welcome then takes the new member straight to epoch 1.
TEST_F(CommitsTest, AddedMemberJoinsFromTheWelcomeAndBothAgree) {
  Party& a = party("alice");
  Party& b = party("bob");
  create_group(a);
  const mls::Bytes kp = key_package(b);
  a.reopen();

  auto added = a.engine->add_members(gid_, a.device.signer(), {kp});
  ASSERT_TRUE(added.ok()) << added.error();
  // The two by-products differ in form: the welcome is ready to send as an MLSMessage, the group
  // information is the structure by itself.
  EXPECT_EQ(form_of<mls::Welcome>(added->welcome), Form::message);
  ASSERT_TRUE(added->group_info);
  EXPECT_EQ(form_of<mls::GroupInfo>(*added->group_info), Form::bare);
  auto commit = mls::MLSMessage::from_bytes(added->commit);
  ASSERT_TRUE(commit.ok());
  EXPECT_EQ(commit->wire_format(), mls::WireFormat::private_message);
  a.reopen();
  EXPECT_EQ(epoch(a), 1u);
  EXPECT_EQ(members(a), 2u);

  // The app merges after its processing: nothing pending, nothing written.
  const std::string before = a.file();
  ASSERT_TRUE(a.engine->merge_pending_commit(gid_).ok());
  EXPECT_TRUE(a.file() == before);
  EXPECT_EQ(epoch(a), 1u);

  join(b, added->welcome);
  EXPECT_EQ(epoch(b), 1u);
  EXPECT_EQ(authenticator(a), authenticator(b));
  EXPECT_EQ(members(b), 2u);
}

// One group carried through five epochs: the add gives 1, the commit of two proposals 2, the
// removal 3, the new signer 4 and the extension update 5. The order matters, since C's removal is
// what leaves two members for the last steps.
TEST_F(CommitsTest, ThreeEnginesThroughProposalsRemovalNewSignerAndExtensions) {
  Party& a = party("alice");
  Party& b = party("bob");
  Party& c = party("carol");
  create_group(a);
  // The key packages take the free leaves in the order given: B gets leaf 1, C leaf 2. The sender
  // numbers and the removal of {2} below build on that.
  auto added = a.engine->add_members(gid_, a.device.signer(), {key_package(b), key_package(c)});
  ASSERT_TRUE(added.ok()) << added.error();
  a.reopen();
  join(b, added->welcome);
  join(c, added->welcome);

  // B proposes an update, C a custom proposal; A commits both.
  auto update = b.engine->propose_self_update(gid_, b.device.signer(), std::nullopt, std::nullopt);
  ASSERT_TRUE(update.ok()) << update.error();
  b.reopen();
  auto custom = c.engine->propose_custom_proposal(gid_, c.device.signer(), kCustomType, B("payload"));
  ASSERT_TRUE(custom.ok()) << custom.error();
  c.reopen();
  // A commit names queued proposals by reference, so a receiver needs them in its own queue first.
  // The proposer is left out of the loop: its own proposal is queued already.
  for (Party* p : {&a, &c}) ASSERT_TRUE(process(*p, update->message).ok()) << p->name;
  for (Party* p : {&a, &b}) ASSERT_TRUE(process(*p, custom->message).ok()) << p->name;
  auto listed = a.engine->group_pending_proposals(gid_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<MlsPendingProposalInfo>{{MlsProposalType::update, 1u},
                                                          {MlsProposalType::custom, 2u}}));

  auto committed = a.engine->commit_to_pending_proposals(gid_, a.device.signer());
  ASSERT_TRUE(committed.ok()) << committed.error();
  EXPECT_FALSE(committed->welcome);
  ASSERT_TRUE(committed->group_info);
  EXPECT_EQ(form_of<mls::GroupInfo>(*committed->group_info), Form::bare);
  a.reopen();
  for (Party* p : {&b, &c}) {
    auto kind = process(*p, committed->commit);
    ASSERT_TRUE(kind.ok()) << p->name << ": " << kind.error();
    EXPECT_EQ(*kind, ProcessedMessageType::staged_commit);
  }
  EXPECT_EQ(epoch(a), 2u);
  for (Party* p : {&b, &c}) {
    EXPECT_EQ(epoch(*p), 2u);
    EXPECT_EQ(authenticator(*p), authenticator(a));
  }
  auto empty = a.engine->group_has_pending_proposals(gid_);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(*empty);

  // A removes C: C's group becomes inactive, and merging there fails.
  auto removed = a.engine->remove_members(gid_, a.device.signer(), {2});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(removed->welcome);
  a.reopen();
  ASSERT_TRUE(process(b, removed->commit).ok());
  // C can still process the commit that removes it. The result is an inactive group and not an
  // error.
  ASSERT_TRUE(process(c, removed->commit).ok());
  EXPECT_FALSE(active(c));
  const std::string c_before = c.file();
  auto merge = c.engine->merge_pending_commit(gid_);
  ASSERT_FALSE(merge.ok());
  EXPECT_THAT(merge.error(), StartsWith("Failed to merge pending commit: "));
  EXPECT_TRUE(c.file() == c_before);
  ASSERT_TRUE(c.engine->clear_pending_commit(gid_).ok());
  EXPECT_TRUE(c.file() == c_before);
  // Nothing is built on a group this member was removed from.
  EXPECT_THAT(outcome(c.engine->add_members(gid_, c.device.signer(), {key_package(b, make_device())})),
              StartsWith("Failed to add members: "));
  EXPECT_THAT(outcome(c.engine->self_update(gid_, c.device.signer())), StartsWith("Failed to self-update: "));
  EXPECT_THAT(outcome(c.engine->propose_remove(gid_, c.device.signer(), 0)),
              StartsWith("Failed to propose remove: "));
  // Still the copy from before the merge: the key package for the refused add was made in B's
  // engine, and the three refusals wrote nothing either.
  EXPECT_TRUE(c.file() == c_before);

  // B moves to a new signer; a message signed with the new key is accepted.
  const Device fresh = make_device();
  // Takes both signers: the current one, whose key the others know from the tree, and the new one
  // that the leaf moves to. The identity changes along with the key.
  auto renewed = b.engine->self_update_with_new_signer(gid_, b.device.signer(), fresh.signer(), B("bob-2"),
                                                       fresh.public_key(), std::nullopt);
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  b.reopen();
  EXPECT_EQ(form_of<mls::GroupInfo>(*renewed->group_info), Form::bare);
  auto stored =
      b.engine->run_read_only<bool>(Load::global(), [&](EngineProvider& provider) -> mls::Result<bool> {
        // The row's key is built from a label, the public key and the signature scheme, so the
        // lookup tells whether this very pair is stored.
        const mls::Bytes key =
            mls::storage_key(mls::label::signature_key_pair,
                             mls::signature_key_text(fresh.public_key(), fresh.pair->signature_scheme()));
        return provider.snapshot().snapshot_get(key).has_value();
      });
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(*stored) << "the new key pair is stored";
  stored = b.engine->run_read_only<bool>(Load::global(), [&](EngineProvider& provider) -> mls::Result<bool> {
    const mls::Bytes key =
        mls::storage_key(mls::label::signature_key_pair,
                         mls::signature_key_text(b.device.public_key(), b.device.pair->signature_scheme()));
    return provider.snapshot().snapshot_get(key).has_value();
  });
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(*stored) << "the old key pair stays";
  ASSERT_TRUE(process(a, renewed->commit).ok());
  EXPECT_EQ(authenticator(a), authenticator(b));
  // A accepts this only because its copy of B's leaf now names the new key.
  auto text = process(a, message(b, fresh.signer(), "bonjour"));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, ProcessedMessageType::application);

  // A group context extension update is seen by both remaining members.
  const mls::Bytes data = {1, 2, 3};
  auto ext = a.engine->update_group_context_extensions(gid_, a.device.signer(), {MlsExtension{0xFF00, data}});
  ASSERT_TRUE(ext.ok()) << ext.error();
  a.reopen();
  ASSERT_TRUE(process(b, ext->commit).ok());
  for (Party* p : {&a, &b}) {
    auto list = read<mls::ExtensionList>(
        *p, [](mls::Group& g) -> mls::Result<mls::ExtensionList> { return g.extensions(); });
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(*list, (mls::ExtensionList{mls::Extension{0xFF00, data}})) << p->name;
  }
  EXPECT_EQ(authenticator(a), authenticator(b));
}

// Makes a complete encoding followed by one byte too many: the decoders are expected to consume
// their input to the end and refuse the rest.
mls::Bytes with_extra_byte(mls::Bytes b) {
  b.push_back(0);
  return b;
}

// A key package whose last signature byte is flipped.
mls::Bytes forged(mls::Bytes b) {
  // The signature is the last field of a key package, so the bytes still decode and the refusal
  // comes from validation, not from deserialization.
  b.back() ^= 1;
  return b;
}

mls::Bytes encoded_ref(const mls::Bytes& ref) {
  mls::Writer w;
  w.opaque(ref);
  return w.take();
}

// Drives one long-lived group through refused calls and compares the whole file around each of
// them. Three kinds of failure follow one another: bad arguments, a queued proposal that cannot be
// carried out, and a storage error while saving.
TEST_F(CommitsTest, AFailureAtAnyStepLeavesTheDatabaseByteIdentical) {
  auto [a, b] = pair_group();
  Party& c = party("carol");
  const mls::Bytes kp = key_package(c);
  const std::vector<MlsExtension> twice = {{0xFF00, {1}}, {0xFF00, {2}}};
  // One queued proposal, so that the queue operations have something to refuse.
  ASSERT_TRUE(a->engine->propose_remove(gid_, a->device.signer(), 1).ok());
  a->reopen();
  const mls::Bytes unknown_group = B("no-such-group");
  // The lambdas need a variable they can capture, and `a` is a structured binding.
  Party& alice = *a;
  auto signer = [&] { return alice.device.signer(); };

  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string expected;  // a prefix of the error text
  };
  // As long as the suite's hash output, the length MLS asks of a pre-shared key nonce. It is used
  // after the table.
  const mls::Bytes nonce(32, 5);
  const std::vector<Case> cases = {
      {"add: empty list", [&] { return outcome(alice.engine->add_members(gid_, signer(), {})); },
       "Failed to add members: "},
      {"add: trailing byte",
       [&] { return outcome(alice.engine->add_members(gid_, signer(), {with_extra_byte(kp)})); },
       "Failed to deserialize key package: "},
      {"add: second key package forged",
       [&] {
         // The first key package is good. The whole call has to fail on the second, with no member
         // added from the first.
         return outcome(alice.engine->add_members(gid_, signer(), {kp, forged(kp)}));
       },
       "Failed to validate key package: "},
      {"add without update: empty list",
       [&] { return outcome(alice.engine->add_members_without_update(gid_, signer(), {})); },
       "Failed to add members without update: "},
      {"swap: two members, one key package",
       [&] {
         return outcome(alice.engine->swap_members(gid_, signer(), {1, 1}, {kp}));
       },
       "Failed to swap members: "},
      {"swap: no members", [&] { return outcome(alice.engine->swap_members(gid_, signer(), {}, {kp})); },
       "Failed to swap members: "},
      {"remove: empty list", [&] { return outcome(alice.engine->remove_members(gid_, signer(), {})); },
       "Failed to remove members: "},
      {"remove: unoccupied leaf", [&] { return outcome(alice.engine->remove_members(gid_, signer(), {5})); },
       "Failed to remove members: "},
      {"add: no stored group",
       [&] { return outcome(alice.engine->add_members(unknown_group, signer(), {kp})); },
       "No group found in storage"},
      {"propose add: no stored group before the key package",
       [&] { return outcome(alice.engine->propose_add(unknown_group, signer(), with_extra_byte(kp))); },
       "No group found in storage"},
      {"update extensions: duplicate type",
       [&] { return outcome(alice.engine->update_group_context_extensions(gid_, signer(), twice)); },
       "Failed to create extensions: "},
      {"propose extensions: duplicate type",
       [&] { return outcome(alice.engine->propose_group_context_extensions(gid_, signer(), twice)); },
       "Failed to create extensions: "},
      {"flexible: duplicate type",
       [&] {
         FlexibleCommitOptions o;
         o.group_context_extensions = twice;
         return outcome(alice.engine->flexible_commit(gid_, signer(), o));
       },
       "Failed to create group context extensions: "},
      {"flexible: an extension a member does not support",
       [&] {
         FlexibleCommitOptions o;
         // No leaf lists 0xFF01, since capabilities() names 0xFF00 alone.
         o.group_context_extensions = std::vector<MlsExtension>{{0xFF01, {}}};
         return outcome(alice.engine->flexible_commit(gid_, signer(), o));
       },
       "Failed to propose group context extensions: "},
      {"flexible: key packages looked at first",
       [&] {
         FlexibleCommitOptions o;
         // Two faults in one call. The error expected is the key package's, which fixes the order
         // in which the options are looked at.
         o.key_packages = {with_extra_byte(kp)};
         o.group_context_extensions = twice;
         return outcome(alice.engine->flexible_commit(gid_, signer(), o));
       },
       "Failed to deserialize key package: "},
      {"propose self-update: duplicate leaf extension",
       [&] { return outcome(alice.engine->propose_self_update(gid_, signer(), std::nullopt, twice)); },
       "Failed to create leaf node extensions: "},
      {"self-update with new signer: credential that does not decode",
       [&] {
         const Device d = make_device();
         // One byte is too short for the 16-bit type that starts a credential, so decoding fails
         // at once.
         return outcome(alice.engine->self_update_with_new_signer(gid_, signer(), d.signer(), B("x"),
                                                                  d.public_key(), mls::Bytes{0xFF}));
       },
       "Failed to deserialize credential: "},
      {"propose self-update with new signer: credential that does not decode",
       [&] {
         const Device d = make_device();
         return outcome(alice.engine->propose_self_update_with_new_signer(gid_, signer(), d.signer(), B("x"),
                                                                          d.public_key(), mls::Bytes{0xFF},
                                                                          std::nullopt, std::nullopt));
       },
       "Failed to deserialize credential: "},
      {"self-update with new signer: another key than the new signer's",
       [&] {
         // Two calls of make_device give two unrelated devices: the signer comes from one and the
         // public key from the other.
         return outcome(alice.engine->self_update_with_new_signer(
             gid_, signer(), make_device().signer(), B("x"), make_device().public_key(), std::nullopt));
       },
       "Failed to self-update with new signer: the signature key is not the new signer's public key"},
      {"propose self-update with new signer: another key than the new signer's",
       [&] {
         return outcome(alice.engine->propose_self_update_with_new_signer(
             gid_, signer(), make_device().signer(), B("x"), make_device().public_key(), std::nullopt,
             std::nullopt, std::nullopt));
       },
       "Failed to propose self-update with new signer: the signature key is not the new signer's public key"},
      {"propose remove: unoccupied leaf",
       [&] { return outcome(alice.engine->propose_remove(gid_, signer(), 7)); },
       "Failed to propose remove: "},
      {"propose remove by credential: nobody holds it",
       [&] {
         // A well-formed credential that no member bears, so decoding succeeds and the search is
         // what fails.
         auto cred = mls::Credential::basic(B("nobody")).to_bytes();
         return outcome(alice.engine->propose_remove_member_by_credential(gid_, signer(), *cred));
       },
       "Failed to propose remove by credential: "},
      {"propose remove by credential: trailing byte",
       [&] {
         // Bob is a member, so without the extra byte this would find him; the row isolates the
         // decoding step.
         auto cred = mls::Credential::basic(B("bob")).to_bytes();
         return outcome(
             alice.engine->propose_remove_member_by_credential(gid_, signer(), with_extra_byte(*cred)));
       },
       "Failed to deserialize credential: "},
      {"propose add: forged key package",
       [&] { return outcome(alice.engine->propose_add(gid_, signer(), forged(kp))); },
       "Failed to validate key package: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = alice.file();
    const std::string got = c.call();
    EXPECT_THAT(got, StartsWith(c.expected));
    EXPECT_TRUE(alice.file() == before);
    // The file was compared before this, so that the comparison covers the call alone; the next
    // row then starts from the stored state.
    alice.reopen();
  }
  EXPECT_EQ(epoch(alice), 1u);

  // A queued pre-shared key this member does not hold: Bob holds it and
  // proposes it, Alice queues the proposal.
  auto stored =
      b->engine->run_persisted<Unit>(Load::global(), [&](EngineProvider& p) -> mls::Result<Persist<Unit>> {
        // Written straight into bob's storage, so alice's engine has no way to know the secret.
        // Load::global and the empty group id go with data that belongs to no group.
        MLS_TRY_STATUS(mls::store_external_psk(p.storage(), B("bobs-psk"), mls::SecureBytes(32, 1)));
        return Persist<Unit>{Unit{}, std::nullopt};
      });
  ASSERT_TRUE(stored.ok()) << stored.error();
  auto psk = b->engine->propose_external_psk(gid_, b->device.signer(), B("bobs-psk"), nonce);
  ASSERT_TRUE(psk.ok()) << psk.error();
  // Alice can queue the proposal, because it names the key without containing it. The lack shows
  // when a commit has to use it.
  ASSERT_TRUE(alice.engine->process_message(gid_, psk->message).ok());
  {
    const std::string before = alice.file();
    // The default options take up the queue. The pre-shared key must be loaded to derive the new
    // epoch, and that load fails before anything is saved.
    auto r = alice.engine->flexible_commit(gid_, signer(), FlexibleCommitOptions{});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("Failed to load PSKs: "));
    EXPECT_TRUE(alice.file() == before);
    FlexibleCommitOptions without_queue;
    without_queue.include_pending_proposals = false;
    ASSERT_TRUE(alice.engine->flexible_commit(gid_, signer(), without_queue).ok());
  }
  EXPECT_EQ(epoch(alice), 2u);

  // A storage failure while saving: the journal cannot be created (the
  // engine is reopened first, which removes the journal its writes left).
  alice.reopen();
  const std::filesystem::path journal = alice.path.string() + "-journal";
  // SQLite writes its rollback journal to this path before it changes the database. A directory of
  // that name cannot be opened as a file, so the save fails at its first step.
  std::filesystem::create_directory(journal);
  const std::string before = alice.file();
  auto blocked = alice.engine->add_members(gid_, signer(), {kp});
  ASSERT_FALSE(blocked.ok());
  EXPECT_THAT(blocked.error(), StartsWith("Failed to "));
  EXPECT_TRUE(alice.file() == before);
  std::filesystem::remove(journal);
  // After the obstacle is gone a new engine must find epoch 2, and the same key package can still
  // be added: the failed attempt left neither a half-saved commit nor a used-up key package.
  alice.reopen();
  EXPECT_EQ(epoch(alice), 2u);
  auto added = alice.engine->add_members(gid_, signer(), {kp});
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(epoch(alice), 3u);
}

TEST_F(CommitsTest, TheQueueListsWithdrawsAndClears) {
  auto [a, b] = pair_group();
  Party& c = party("carol");
  auto none = a->engine->group_pending_proposals(gid_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  const std::string empty_file = a->file();
  ASSERT_TRUE(a->engine->clear_pending_proposals(gid_).ok());
  EXPECT_TRUE(a->file() == empty_file);
  // This reference is well formed and matches nothing, so the error is that of a failed search;
  // the malformed ones further down fail earlier, in decoding.
  auto missing = a->engine->remove_pending_proposal(gid_, encoded_ref(mls::Bytes(32, 7)));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "Failed to remove pending proposal: Couldn't find the proposal for the given `ProposalRef`");

  ASSERT_TRUE(a->engine->propose_add(gid_, a->device.signer(), key_package(c)).ok());
  ASSERT_TRUE(
      a->engine->propose_self_update(gid_, a->device.signer(), MlsCapabilities{}, std::vector<MlsExtension>{})
          .ok());
  ASSERT_TRUE(a->engine->propose_remove(gid_, a->device.signer(), 1).ok());
  a->reopen();
  auto listed = a->engine->group_pending_proposals(gid_);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(*listed,
            (std::vector<MlsPendingProposalInfo>{
                {MlsProposalType::add, 0u}, {MlsProposalType::update, 0u}, {MlsProposalType::remove, 0u}}));
  EXPECT_EQ(epoch(*a), 1u);

  const std::vector<mls::Bytes> refs = queued_refs(*a);
  ASSERT_EQ(refs.size(), 3u);
  // Three malformed encodings: nothing at all, a length that promises one byte more than follows,
  // and a complete reference with a byte left over.
  for (const mls::Bytes& bad :
       {mls::Bytes{}, mls::Bytes(refs[1].begin(), refs[1].end() - 1), with_extra_byte(refs[1])}) {
    const std::string before = a->file();
    auto r = a->engine->remove_pending_proposal(gid_, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("Failed to deserialize proposal ref: "));
    EXPECT_TRUE(a->file() == before);
  }
  // Taking out the middle entry shows that the right one goes and the other two keep their order.
  ASSERT_TRUE(a->engine->remove_pending_proposal(gid_, refs[1]).ok());
  a->reopen();
  EXPECT_EQ(queued_refs(*a), (std::vector<mls::Bytes>{refs[0], refs[2]}));
  auto has = a->engine->group_has_pending_proposals(gid_);
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);

  ASSERT_TRUE(a->engine->clear_pending_proposals(gid_).ok());
  a->reopen();
  has = a->engine->group_has_pending_proposals(gid_);
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
  EXPECT_TRUE(queued_refs(*a).empty());

  // Every queue operation on a closed engine, and on a group not stored.
  for (const mls::Bytes& id : {B("no-such-group"), gid_}) {
    // The unknown group is tried first, with the engine open. Once closed, the engine answers with
    // its own error whatever the id, so the order of the two ids matters.
    if (id == gid_) a->engine->close();
    const std::string expected = id == gid_ ? "MlsEngine is closed" : "No group found in storage";
    EXPECT_EQ(outcome(a->engine->group_pending_proposals(id)), expected);
    EXPECT_EQ(outcome(a->engine->group_has_pending_proposals(id)), expected);
    EXPECT_EQ(a->engine->remove_pending_proposal(id, refs[0]).error(), expected);
    EXPECT_EQ(a->engine->clear_pending_proposals(id).error(), expected);
    EXPECT_EQ(a->engine->merge_pending_commit(id).error(), expected);
    EXPECT_EQ(a->engine->clear_pending_commit(id).error(), expected);
  }
}

bool carries_ratchet_tree(const mls::Bytes& group_info) {
  auto m = mls::MLSMessage::from_bytes(group_info);
  const mls::GroupInfo info =
      m.ok() ? std::get<mls::GroupInfo>(m->body) : *mls::GroupInfo::from_bytes(group_info);
  for (const mls::Extension& e : info.extensions)
    if (e.extension_type == mls::extension_type::ratchet_tree) return true;
  return false;
}

// Pins which results are wrapped in an MLSMessage and which are bare, operation by operation, on
// one group that gains an epoch with every commit. Callers decode by these forms, so a change in
// one would break them.
TEST_F(CommitsTest, EachOperationAnswersItsOwnByteForms) {
  Party* a = pair_group().first;  // a plain variable: the lambdas below capture it
  Party& pool = party("pool");
  // A plain reference to the engine object. It holds because this test does not reopen alice;
  // reopen() would replace the engine and leave the reference dangling.
  MlsEngine& alice = *a->engine;
  auto signer = [&] { return a->device.signer(); };
  auto propose_add = [&] {
    // A new device each time: several of these end up in the same group, and their signature keys
    // must differ.
    auto p = alice.propose_add(gid_, signer(), key_package(pool, make_device()));
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(form_of<mls::Welcome>(p->message), Form::message);
  };
  uint64_t expected_epoch = 1;
  // Increments before comparing, so the first call expects 2. It has to follow every successful
  // commit of the test exactly once; the last one expects 14.
  auto next_epoch = [&] { EXPECT_EQ(epoch(*a), ++expected_epoch); };

  // Self-update taking up a queued add: bare welcome, bare group information.
  propose_add();
  auto updated = alice.self_update(gid_, signer());
  ASSERT_TRUE(updated.ok()) << updated.error();
  ASSERT_TRUE(updated->welcome && updated->group_info);
  EXPECT_EQ(form_of<mls::Welcome>(*updated->welcome), Form::bare);
  EXPECT_EQ(form_of<mls::GroupInfo>(*updated->group_info), Form::bare);
  next_epoch();
  // Nothing queued: no welcome.
  updated = alice.self_update(gid_, signer());
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_FALSE(updated->welcome);
  next_epoch();

  // Committing the queue: the welcome is a message, the group information bare.
  propose_add();
  auto committed = alice.commit_to_pending_proposals(gid_, signer());
  ASSERT_TRUE(committed.ok()) << committed.error();
  ASSERT_TRUE(committed->welcome && committed->group_info);
  EXPECT_EQ(form_of<mls::Welcome>(*committed->welcome), Form::message);
  EXPECT_EQ(form_of<mls::GroupInfo>(*committed->group_info), Form::bare);
  next_epoch();
  // An empty queue still commits (with an update path).
  committed = alice.commit_to_pending_proposals(gid_, signer());
  ASSERT_TRUE(committed.ok()) << committed.error();
  EXPECT_FALSE(committed->welcome);
  next_epoch();

  // Flexible commits: everything is a message; group information only on request.
  struct Flexible {
    const char* name;
    FlexibleCommitOptions options;
    bool queue_add;
    bool welcome;
    std::optional<bool> group_info_with_tree;  // absent: no group information
  };
  FlexibleCommitOptions off;
  off.include_pending_proposals = false;
  FlexibleCommitOptions tree_only = off;
  // Asking for the tree is enough to get group information, although create_group_info was not set
  // in this set of options.
  tree_only.include_ratchet_tree = true;
  FlexibleCommitOptions info_only = off;
  info_only.create_group_info = true;
  FlexibleCommitOptions pending = off;
  pending.include_pending_proposals = true;
  FlexibleCommitOptions adding = off;
  adding.key_packages = {key_package(pool, make_device())};
  // This data is authenticated but not encrypted in a private message, so the loop below can read
  // it back without a key.
  adding.authenticated_data = B("aad");
  adding.force_self_update = true;
  const std::vector<Flexible> flexible = {
      {"all off", off, false, false, std::nullopt},
      {"ratchet tree alone", tree_only, false, false, true},
      {"group information without tree", info_only, false, false, false},
      {"queued add dropped", off, true, false, std::nullopt},
      {"queued add taken up", pending, true, true, std::nullopt},
      {"add with authenticated data", adding, false, true, std::nullopt},
  };
  for (const Flexible& f : flexible) {
    SCOPED_TRACE(f.name);
    // In the row "queued add dropped" the proposal is there and must have no effect: no welcome
    // follows, and the queue is empty afterwards.
    if (f.queue_add) propose_add();
    auto r = alice.flexible_commit(gid_, signer(), f.options);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->welcome.has_value(), f.welcome);
    if (r->welcome) {
      EXPECT_EQ(form_of<mls::Welcome>(*r->welcome), Form::message);
    }
    ASSERT_EQ(r->group_info.has_value(), f.group_info_with_tree.has_value());
    if (r->group_info) {
      EXPECT_EQ(form_of<mls::GroupInfo>(*r->group_info), Form::message);
      EXPECT_EQ(carries_ratchet_tree(*r->group_info), *f.group_info_with_tree);
    }
    auto commit = mls::MLSMessage::from_bytes(r->commit);
    ASSERT_TRUE(commit.ok());
    EXPECT_EQ(std::get<mls::PrivateMessage>(commit->body).authenticated_data,
              f.options.authenticated_data.value_or(mls::Bytes{}));
    next_epoch();
    auto left = alice.group_has_pending_proposals(gid_);
    ASSERT_TRUE(left.ok());
    // Holds for the dropped add too, since a proposal is bound to the epoch it was made in and the
    // commit has ended that one.
    EXPECT_FALSE(*left);
  }

  // Swap: the group information is a message; B's leaf goes to the new member.
  auto swapped = alice.swap_members(gid_, signer(), {1}, {key_package(pool, make_device())});
  ASSERT_TRUE(swapped.ok()) << swapped.error();
  EXPECT_EQ(form_of<mls::Welcome>(swapped->welcome), Form::message);
  ASSERT_TRUE(swapped->group_info);
  EXPECT_EQ(form_of<mls::GroupInfo>(*swapped->group_info), Form::message);
  next_epoch();

  // Group context extensions: the list replaces the old one as a whole; a
  // proposal changes nothing before its commit.
  auto extensions = [&] {
    auto list = read<mls::ExtensionList>(
        *a, [](mls::Group& g) -> mls::Result<mls::ExtensionList> { return g.extensions(); });
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : mls::ExtensionList{};
  };
  const mls::ExtensionList one = {mls::Extension{kCustomExtension, {9}}};
  ASSERT_TRUE(alice.update_group_context_extensions(gid_, signer(), {{kCustomExtension, {9}}}).ok());
  EXPECT_EQ(extensions(), one);
  next_epoch();
  // An empty list is a proposal to remove the extensions. Until its commit the old list stays in
  // force, as the second reading shows.
  ASSERT_TRUE(alice.propose_group_context_extensions(gid_, signer(), {}).ok());
  EXPECT_EQ(extensions(), one);
  auto listed = alice.group_pending_proposals(gid_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<MlsPendingProposalInfo>{{MlsProposalType::group_context_extensions, 0u}}));
  // A second extensions proposal in one commit is refused, and nothing is written.
  const std::string before = a->file();
  // This call would add its own extensions proposal to the commit beside the queued one, and MLS
  // allows one of that type per commit.
  auto second = alice.update_group_context_extensions(gid_, signer(), {});
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error(), StartsWith("Failed to update group context extensions: "));
  EXPECT_TRUE(a->file() == before);
  ASSERT_TRUE(alice.commit_to_pending_proposals(gid_, signer()).ok());
  EXPECT_TRUE(extensions().empty());
  next_epoch();
}

TEST_F(CommitsTest, WithoutTheRatchetTreeExtensionTheFixedCommitsGiveNoGroupInformation) {
  Party& a = party("alice");
  Party& b = party("bob");
  MlsGroupConfig config = MlsGroupConfig::default_config(kSuite);
  config.use_ratchet_tree_extension = false;
  config.wire_format_policy = MlsWireFormatPolicy::plaintext;
  create_group(a, config);
  auto added = a.engine->add_members_without_update(gid_, a.device.signer(), {key_package(b)});
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_FALSE(added->group_info);
  auto commit = mls::MLSMessage::from_bytes(added->commit);
  ASSERT_TRUE(commit.ok());
  EXPECT_EQ(commit->wire_format(), mls::WireFormat::public_message);
  auto updated = a.engine->self_update(gid_, a.device.signer());
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_FALSE(updated->group_info);
  // Bob never joined from the welcome, and that does not matter: his leaf exists from the moment
  // alice's commit is merged, so it can be removed.
  auto removed = a.engine->remove_members(gid_, a.device.signer(), {1});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(removed->group_info);
  EXPECT_EQ(epoch(a), 3u);
}

// The engine is closed before the calls are made, and that makes the order visible: a call that
// got as far as the lock would report the closed engine, so a signer error shows that the signer
// was read earlier.
TEST_F(CommitsTest, SignersAreReadBeforeTheLock) {
  Party& a = party("alice");
  create_group(a);
  const Device d = make_device();
  // The signer text is JSON, and an opening brace alone does not parse.
  const mls::SecureBytes malformed(std::string_view("{"));
  // Each operation that signs, with the signer given.
  using Call = std::function<std::string(const mls::SecureBytes&)>;
  const std::vector<std::pair<const char*, Call>> calls = {
      {"add", [&](const mls::SecureBytes& s) { return outcome(a.engine->add_members(gid_, s, {})); }},
      {"remove", [&](const mls::SecureBytes& s) { return outcome(a.engine->remove_members(gid_, s, {1})); }},
      {"self-update", [&](const mls::SecureBytes& s) { return outcome(a.engine->self_update(gid_, s)); }},
      {"new signer, malformed",
       [&](const mls::SecureBytes& s) {
         // The first signer is the variable one; the second is malformed throughout, so this row
         // fails on a signer in both rounds.
         return outcome(a.engine->self_update_with_new_signer(gid_, s, malformed, {}, {}, std::nullopt));
       }},
      {"flexible",
       [&](const mls::SecureBytes& s) { return outcome(a.engine->flexible_commit(gid_, s, {})); }},
      {"propose remove",
       [&](const mls::SecureBytes& s) { return outcome(a.engine->propose_remove(gid_, s, 1)); }},
      {"propose update, new signer malformed",
       [&](const mls::SecureBytes& s) {
         return outcome(a.engine->propose_self_update_with_new_signer(
             gid_, s, malformed, {}, {}, std::nullopt, std::nullopt, std::nullopt));
       }},
  };
  a.engine->close();
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_THAT(call(malformed), StartsWith("Failed to deserialize signer: "));
    // The name decides what is expected: rows whose name says malformed carry a bad second signer,
    // so a good first one does not get them to the closed engine. Renaming a row can change its
    // expectation.
    const bool second_malformed = std::string_view(name).find("malformed") != std::string_view::npos;
    EXPECT_THAT(call(a.device.signer()), second_malformed ? StartsWith("Failed to deserialize signer: ")
                                                          : StartsWith("MlsEngine is closed"));
  }
}

// The joiner commits itself into the group, and this commit stays pending until
// merge_pending_commit, unlike the members' own operations, which merge at once.
TEST_F(CommitsTest, AnExternalJoinersPendingCommitIsMergedAndProcessedByTheMembers) {
  auto [a, b] = pair_group();
  Party& d = party("dave");
  auto info = a->engine->export_group_info(gid_, a->device.signer());
  ASSERT_TRUE(info.ok()) << info.error();
  auto joined = d.engine->join_group_external_commit(MlsGroupConfig::default_config(kSuite), *info,
                                                     std::nullopt, d.device.signer(), d.identity(),
                                                     d.device.public_key(), std::nullopt);
  ASSERT_TRUE(joined.ok()) << joined.error();
  const mls::Bytes* commit = &joined->commit;
  // The pending commit has to outlive the engine: the merge below works from what was stored.
  d.reopen();

  // Clearing leaves a join by external commit pending; merging completes it.
  const std::string pending = d.file();
  // Clearing reports success and leaves the file as it is, since without the pending commit the
  // joiner would have no group state to go back to.
  ASSERT_TRUE(d.engine->clear_pending_commit(gid_).ok());
  EXPECT_TRUE(d.file() == pending);
  ASSERT_TRUE(d.engine->merge_pending_commit(gid_).ok());
  EXPECT_TRUE(d.file() != pending);
  d.reopen();
  for (Party* p : {a, b}) {
    auto kind = process(*p, *commit);
    ASSERT_TRUE(kind.ok()) << p->name << ": " << kind.error();
    EXPECT_EQ(epoch(*p), 2u);
    EXPECT_EQ(authenticator(*p), authenticator(d));
  }
  EXPECT_EQ(members(d), 3u);
}

TEST_F(CommitsTest, AnOwnPendingCommitIsClearedOrMerged) {
  Party* a = pair_group().first;  // a plain variable: the lambdas below capture it
  // A commit staged and saved without its merge, as a crash between the two would leave it.
  auto stage = [&] {
    auto staged = a->engine->run_persisted<Unit>(
        Load::for_group(gid_), [&](EngineProvider& provider) -> mls::Result<Persist<Unit>> {
          MLS_TRY_ASSIGN(mls::Group group, MlsEngine::load_group(gid_, provider));
          // Builds the commit on the group object directly, below the engine operations, because
          // those merge before they return and so cannot leave a commit pending.
          MLS_TRY_ASSIGN(const Signer s, signer_from_json(a->device.signer()));
          MLS_TRY_ASSIGN(auto key, s.key());
          MLS_TRY_STATUS(group.commit(key, mls::CommitOptions{}, provider.rng(), unix_now()));
          return Persist<Unit>{Unit{}, gid_};
        });
    ASSERT_TRUE(staged.ok()) << staged.error();
  };
  stage();
  const std::string pending = a->file();
  // The three calls run while this list is built, before the first comparison, so the file check
  // after the loop covers them together. The add has an empty list of key packages, yet the
  // pending commit is what it reports.
  for (auto [name, r] :
       {std::pair{"add", outcome(a->engine->add_members(gid_, a->device.signer(), {}))},
        std::pair{"propose", outcome(a->engine->propose_remove(gid_, a->device.signer(), 1))},
        std::pair{"commit", outcome(a->engine->commit_to_pending_proposals(gid_, a->device.signer()))}}) {
    EXPECT_THAT(r, HasSubstr("pending commit")) << name;
  }
  EXPECT_TRUE(a->file() == pending);
  // Dropping the commit returns to the state before stage(): still epoch 1, and operations are
  // possible again, as the self-update shows.
  ASSERT_TRUE(a->engine->clear_pending_commit(gid_).ok());
  EXPECT_EQ(epoch(*a), 1u);
  ASSERT_TRUE(a->engine->self_update(gid_, a->device.signer()).ok());
  EXPECT_EQ(epoch(*a), 2u);
  stage();
  ASSERT_TRUE(a->engine->merge_pending_commit(gid_).ok());
  EXPECT_EQ(epoch(*a), 3u);
}

// Bob proposes to replace his own signature key and alice commits it. The proposal alone must
// already store the new private key, because bob needs it to sign as soon as alice's commit
// arrives.
TEST_F(CommitsTest, AnUpdateProposalWithANewSignerIsCommittedByAnotherMember) {
  auto [a, b] = pair_group();
  auto key_row = [&](Party& p, const Device& d) {
    auto seen =
        p.engine->run_read_only<bool>(Load::global(), [&](EngineProvider& provider) -> mls::Result<bool> {
          const mls::Bytes key =
              mls::storage_key(mls::label::signature_key_pair,
                               mls::signature_key_text(d.public_key(), d.pair->signature_scheme()));
          return provider.snapshot().snapshot_get(key).has_value();
        });
    return seen.ok() && *seen;
  };

  // A proposal withdrawn keeps the key pair it stored.
  const Device first = make_device();
  auto withdrawn = b->engine->propose_self_update_with_new_signer(gid_, b->device.signer(), first.signer(),
                                                                  B("bob-1"), first.public_key(),
                                                                  std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(withdrawn.ok()) << withdrawn.error();
  auto listed = b->engine->group_pending_proposals(gid_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<MlsPendingProposalInfo>{{MlsProposalType::update, 1u}}));
  ASSERT_TRUE(b->engine->remove_pending_proposal(gid_, queued_refs(*b).at(0)).ok());
  EXPECT_TRUE(queued_refs(*b).empty());
  // Withdrawing affects the queue alone; the key pair was saved by the call that made the
  // proposal.
  EXPECT_TRUE(key_row(*b, first));

  // A second one, with a credential given, is committed by A.
  const Device fresh = make_device();
  auto credential = mls::Credential::basic(B("bob-2")).to_bytes();
  auto proposed = b->engine->propose_self_update_with_new_signer(gid_, b->device.signer(), fresh.signer(), {},
                                                                 fresh.public_key(), *credential,
                                                                 std::nullopt, std::vector<MlsExtension>{});
  ASSERT_TRUE(proposed.ok()) << proposed.error();
  b->reopen();
  ASSERT_TRUE(process(*a, proposed->message).ok());
  auto committed = a->engine->commit_to_pending_proposals(gid_, a->device.signer());
  ASSERT_TRUE(committed.ok()) << committed.error();
  a->reopen();
  // Bob did not commit, yet this commit changes his own leaf: he has to recognise his update among
  // the queued proposals and take up its keys.
  auto kind = process(*b, committed->commit);
  ASSERT_TRUE(kind.ok()) << kind.error();
  EXPECT_EQ(authenticator(*a), authenticator(*b));
  auto member = a->engine->group_member_at(gid_, 1);
  ASSERT_TRUE(member.ok() && member->has_value());
  EXPECT_EQ((*member)->signature_key, fresh.public_key());

  // Bob now signs with the new key; his messages are accepted.
  auto text = process(*a, message(*b, fresh.signer(), "salut"));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, ProcessedMessageType::application);
  EXPECT_TRUE(key_row(*b, fresh));
  EXPECT_TRUE(key_row(*b, b->device));
}

// Bare welcome and group information structures inside MLSMessages, the
// form the joins take.
template <typename T>
mls::Bytes as_message(const mls::Bytes& bare) {
  // self_update and its new-signer variant return bare structures, while the joins expect them
  // wrapped. Decoding and encoding again adds the wrapper and leaves the content as it was.
  auto structure = T::from_bytes(bare);
  EXPECT_TRUE(structure.ok()) << structure.error();
  mls::MLSMessage message;
  if (structure.ok()) message.body = std::move(*structure);
  auto bytes = message.to_bytes();
  return bytes.ok() ? *bytes : mls::Bytes();
}

// Runs from epoch 1 to 3: alice's commit with the new signer and carol's add gives 2, dave's
// external commit 3. Both ways in start from what alice's one commit returned.
TEST_F(CommitsTest, ANewSignersCommitWithAnAddIsJoinedFromItsWelcomeAndByExternalCommit) {
  auto [a, b] = pair_group();
  Party& c = party("carol");
  Party& d = party("dave");
  // A queues C's addition, then moves to a new signer by a commit that takes it up.
  auto proposed = a->engine->propose_add(gid_, a->device.signer(), key_package(c));
  ASSERT_TRUE(proposed.ok()) << proposed.error();
  // Bob needs the add in his queue, since alice's commit refers to it without repeating it.
  ASSERT_TRUE(process(*b, proposed->message).ok());
  const Device fresh = make_device();
  auto renewed = a->engine->self_update_with_new_signer(gid_, a->device.signer(), fresh.signer(),
                                                        B("alice-2"), fresh.public_key(), std::nullopt);
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  ASSERT_TRUE(renewed->welcome && renewed->group_info);
  a->reopen();
  auto kind = process(*b, renewed->commit);
  ASSERT_TRUE(kind.ok()) << kind.error();
  join(c, as_message<mls::Welcome>(*renewed->welcome));
  auto external = d.engine->join_group_external_commit(
      MlsGroupConfig::default_config(kSuite), as_message<mls::GroupInfo>(*renewed->group_info), std::nullopt,
      d.device.signer(), d.identity(), d.device.public_key(), std::nullopt);
  ASSERT_TRUE(external.ok()) << external.error();
  ASSERT_TRUE(d.engine->merge_pending_commit(gid_).ok());
  d.reopen();
  for (Party* p : {a, b, &c}) {
    kind = process(*p, external->commit);
    ASSERT_TRUE(kind.ok()) << p->name << ": " << kind.error();
  }
  expect_one_view({a, b, &c, &d}, 3, 0, mls::Credential::basic(B("alice-2")), fresh.public_key());
  EXPECT_EQ(members(d), 4u);
  expect_read_by(*a, fresh.signer(), {b, &c, &d});
}

// A member's own queued update is not dropped by its own commit: the
// commit's path carries its leaf content, signed with the key it names.
TEST_F(CommitsTest, AnOwnQueuedUpdateIsCarriedByTheCommittersPath) {
  Party& a = party("alice");
  Party& b = party("bob");
  Party& c = party("carol");
  const mls::Bytes data = {7, 7};
  struct Case {
    const char* name;
    bool new_signer;
    bool by_self_update;  // else commit_to_pending_proposals
  };
  for (const Case& k :
       {Case{"new signer, queue committed", true, false}, Case{"new signer, self-update", true, true},
        Case{"new extensions, queue committed", false, false}}) {
    SCOPED_TRACE(k.name);
    // A new group id per case lets the three engines be used again; the helpers pick it up through
    // gid_.
    gid_ = B(std::string("own-update-") + k.name);
    create_group(a);
    auto added = a.engine->add_members(gid_, a.device.signer(), {key_package(b), key_package(c)});
    ASSERT_TRUE(added.ok()) << added.error();
    join(b, added->welcome);
    join(c, added->welcome);

    const Device fresh = make_device();
    const Device& next = k.new_signer ? fresh : b.device;
    const std::vector<MlsExtension> extensions = {{kCustomExtension, data}};
    auto proposed =
        k.new_signer ? b.engine->propose_self_update_with_new_signer(gid_, b.device.signer(), fresh.signer(),
                                                                     B("bob-2"), fresh.public_key(),
                                                                     std::nullopt, capabilities(), extensions)
                     : b.engine->propose_self_update(gid_, b.device.signer(), std::nullopt, extensions);
    ASSERT_TRUE(proposed.ok()) << proposed.error();
    for (Party* p : {&a, &c}) ASSERT_TRUE(process(*p, proposed->message).ok()) << p->name;
    // Signed with the old key in every case: the leaf still names it when the call is made.
    auto committed = k.by_self_update ? b.engine->self_update(gid_, b.device.signer())
                                      : b.engine->commit_to_pending_proposals(gid_, b.device.signer());
    ASSERT_TRUE(committed.ok()) << committed.error();
    b.reopen();
    for (Party* p : {&a, &c}) {
      auto kind = process(*p, committed->commit);
      ASSERT_TRUE(kind.ok()) << p->name << ": " << kind.error();
    }
    // Epoch 2, leaf 1. In the case without a new signer the credential must stay bob, so a
    // proposal of new extensions leaves identity and key alone.
    expect_one_view({&b, &a, &c}, 2, 1, mls::Credential::basic(B(k.new_signer ? "bob-2" : "bob")),
                    next.public_key());
    // The extension is in the proposal and not in any argument of the commit, so finding it in
    // alice's tree shows that the leaf content was carried over.
    EXPECT_EQ(leaf(a, 1).extensions, (mls::ExtensionList{mls::Extension{kCustomExtension, data}}));
    expect_read_by(b, next.signer(), {&a, &c});
  }
}

// A queued update to a new key obliges the committer to sign with that key. The test takes the
// private key away in two ways and expects a refusal that names the cause and writes nothing.
TEST_F(CommitsTest, ACommitFailsWhenTheKeyOfAnOwnQueuedUpdateIsNotAtHand) {
  auto [a, b] = pair_group();
  const Device fresh = make_device();
  auto proposed = b->engine->propose_self_update_with_new_signer(gid_, b->device.signer(), fresh.signer(),
                                                                 B("bob-2"), fresh.public_key(), std::nullopt,
                                                                 std::nullopt, std::nullopt);
  ASSERT_TRUE(proposed.ok()) << proposed.error();
  const mls::Bytes key_row =
      mls::storage_key(mls::label::signature_key_pair,
                       mls::signature_key_text(fresh.public_key(), fresh.pair->signature_scheme()));
  struct Case {
    const char* name;
    std::string sql;
    std::string expected;
  };
  const std::string missing =
      "This member's queued update proposal moves its leaf to a signature key whose private key is not "
      "stored; the commit cannot carry that update (remove the proposal from the queue first)";
  // The order counts. The first case spoils the row and the second deletes it, so both work on the
  // row left by the step before.
  for (const Case& k :
       {Case{"unreadable key pair", test::unreadable_rows(key_row), std::string(test::kUnreadableRow)},
        Case{"no key pair", "DELETE FROM mls_storage WHERE key = X'" + test::hex(key_row) + "';",
             "Failed to commit to pending proposals: " + missing}}) {
    SCOPED_TRACE(k.name);
    b->engine->close();
    test::run_sql(b->path, 7, k.sql);
    b->open();
    const std::string before = b->file();
    // Compared in full: an unreadable row is reported with its own text, without the operation's
    // prefix, and so stays distinct from a missing key.
    EXPECT_EQ(outcome(b->engine->commit_to_pending_proposals(gid_, b->device.signer())), k.expected);
    EXPECT_TRUE(b->file() == before);
  }
  EXPECT_EQ(outcome(b->engine->self_update(gid_, b->device.signer())), "Failed to self-update: " + missing);
  // Withdrawn, the update no longer holds the commit back.
  ASSERT_TRUE(b->engine->remove_pending_proposal(gid_, queued_refs(*b).at(0)).ok());
  auto committed = b->engine->self_update(gid_, b->device.signer());
  ASSERT_TRUE(committed.ok()) << committed.error();
  // Alice never received the withdrawn proposal, and this commit does not refer to it.
  ASSERT_TRUE(process(*a, committed->commit).ok());
  expect_one_view({a, b}, 2, 1, mls::Credential::basic(B("bob")), b->device.public_key());
}

// ---- Extensions of types this implementation does not know ------------------

constexpr uint16_t kGrease = 0x3A3A;  // a GREASE value (RFC 9420 section 13.5)

// A signer's imported key, for re-signing structures in the tests.
mls::crypto::SignaturePrivateKey key_of(const Device& d) {
  auto signer = signer_from_json(d.signer());
  EXPECT_TRUE(signer.ok());
  auto key = signer->key();
  EXPECT_TRUE(key.ok());
  return *key;
}

mls::crypto::CipherSuite suite_of(uint16_t code) {
  auto suite = mls::crypto::CipherSuite::from_code(code);
  EXPECT_TRUE(suite.ok());
  return *suite;
}

// The party's key package with an extension of an unknown type that its leaf's
// capabilities do not list, as a client that GREASEs makes them: in the key
// package's own extensions, or (`in_leaf`) in its leaf node's. Re-signed, and
// stored in the party's engine in place of the original.
mls::Bytes greased_key_package(Party& p, mls::KeyPackage kp, bool in_leaf = false) {
  // Plays a client that makes its own key package: change, sign, and store under the new
  // reference. It runs as a persisted operation because the later join must find the private keys
  // again.
  auto r = p.engine->run_persisted<mls::Bytes>(
      Load::global(), [&](EngineProvider& provider) -> mls::Result<Persist<mls::Bytes>> {
        // Taken before the change, since the reference is a hash over the key package and names
        // the stored record.
        MLS_TRY_ASSIGN(const mls::Bytes old_ref, mls::key_package_ref(kp));
        MLS_TRY_ASSIGN(auto record, mls::read_key_package(provider.storage(), old_ref));
        if (!record) return mls::make_error("the key package is not stored");
        const mls::crypto::CipherSuite suite = suite_of(kp.cipher_suite);
        const mls::crypto::SignaturePrivateKey key = key_of(p.device);
        const mls::Extension grease{kGrease, {0x3A}};
        if (in_leaf) {
          kp.leaf_node.extensions.push_back(grease);
          // The leaf is signed before the key package, whose signature covers the leaf together
          // with the leaf's own signature. A leaf in a key package belongs to no group yet, hence
          // the empty group id and index 0.
          MLS_TRY_ASSIGN(kp.leaf_node.signature,
                         suite.sign_with_label(key, "LeafNodeTBS", kp.leaf_node.tbs({}, 0), provider.rng()));
        } else {
          kp.extensions.push_back(grease);
        }
        MLS_TRY_ASSIGN(kp.signature, suite.sign_with_label(key, "KeyPackageTBS", kp.tbs(), provider.rng()));
        record->key_package = kp;
        MLS_TRY_STATUS(mls::delete_key_package(provider.storage(), old_ref));
        MLS_TRY_ASSIGN(const mls::Bytes ref, mls::key_package_ref(kp));
        // Stored under the new reference, by which a welcome will address the joiner.
        MLS_TRY_STATUS(provider.storage().write_group(mls::label::key_package, ref, record->to_json()));
        MLS_TRY_ASSIGN(mls::Bytes bytes, kp.to_bytes());
        return Persist<mls::Bytes>{std::move(bytes), std::nullopt};
      });
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : mls::Bytes();
}

TEST_F(CommitsTest, AKeyPackageWithAnUnknownExtensionTypeIsAddedAndEveryMemberAgrees) {
  auto [a, b] = pair_group();
  Party& c = party("carol");
  auto kp = mls::KeyPackage::from_bytes(key_package(c));
  ASSERT_TRUE(kp.ok());
  const auto& listed = kp->leaf_node.capabilities.extensions;
  // Guards the premise: if the leaf listed the type, the test would prove nothing about unlisted
  // ones.
  ASSERT_EQ(std::find(listed.begin(), listed.end(), kGrease), listed.end());
  const mls::Bytes greased = greased_key_package(c, *kp);

  // A adds it; B, processing A's commit, validates the same key package.
  auto added = a->engine->add_members(gid_, a->device.signer(), {greased});
  ASSERT_TRUE(added.ok()) << added.error();
  a->reopen();
  auto kind = process(*b, added->commit);
  ASSERT_TRUE(kind.ok()) << kind.error();
  join(c, added->welcome);
  for (Party* p : {a, b, &c}) {
    EXPECT_EQ(epoch(*p), 2u) << p->name;
    EXPECT_EQ(authenticator(*p), authenticator(*a)) << p->name;
    EXPECT_EQ(members(*p), 3u) << p->name;
  }

  // A leaf node carrying an extension its capabilities do not list is still refused.
  Party& d = party("dave");
  auto dkp = mls::KeyPackage::from_bytes(key_package(d));
  ASSERT_TRUE(dkp.ok());
  const mls::Bytes bad_leaf = greased_key_package(d, *dkp, /*in_leaf=*/true);
  // 14906 is 0x3A3A, the type added to the leaf.
  const std::string refused =
      "Failed to validate key package: The leaf node extension type 14906 is not listed in the leaf "
      "capabilities";
  const std::string before = a->file();
  EXPECT_EQ(outcome(a->engine->add_members(gid_, a->device.signer(), {bad_leaf})), refused);
  EXPECT_EQ(outcome(a->engine->propose_add(gid_, a->device.signer(), bad_leaf)), refused);
  EXPECT_TRUE(a->file() == before);
}

// The welcome with an extension of an unknown type added to its GroupInfo,
// re-signed with `signer` and sealed again for `joiner`'s key package.
mls::Bytes greased_welcome(const mls::Bytes& welcome, Party& joiner, const Device& signer) {
  // Runs in the joiner's engine, where the private key that opens the welcome is stored. It reads
  // that key and writes nothing; the changed welcome is the result.
  auto r = joiner.engine->run_read_only<mls::Bytes>(
      Load::global(), [&](EngineProvider& provider) -> mls::Result<mls::Bytes> {
        MLS_TRY_ASSIGN(mls::MLSMessage message, mls::MLSMessage::from_bytes(welcome));
        mls::Welcome& w = std::get<mls::Welcome>(message.body);
        const mls::crypto::CipherSuite suite = suite_of(w.cipher_suite);
        // Sealing again is done for one entry, so a welcome with more joiners would leave the
        // others with secrets that no longer fit.
        if (w.secrets.size() != 1) return mls::make_error("one joiner expected");
        mls::EncryptedGroupSecrets& entry = w.secrets[0];
        MLS_TRY_ASSIGN(auto record, mls::read_key_package(provider.storage(), entry.new_member));
        if (!record) return mls::make_error("the key package is not stored");
        MLS_TRY_ASSIGN(const mls::GroupSecrets secrets,
                       mls::decrypt_group_secrets(suite, w, entry.new_member, record->private_init_key));
        // The empty last argument stands for no pre-shared key, which fits the plain add this
        // welcome comes from.
        MLS_TRY_ASSIGN(const mls::SecureBytes welcome_secret,
                       mls::derive_welcome_secret(suite, secrets.joiner_secret, {}));
        MLS_TRY_ASSIGN(mls::GroupInfo info,
                       mls::decrypt_group_info(suite, w.encrypted_group_info, welcome_secret));
        info.extensions.push_back(mls::Extension{kGrease, {0x3A}});
        // The signature covers the extensions, so it has to be made after the new one is added and
        // with the key of the member who signed before.
        MLS_TRY_STATUS(mls::sign_group_info(suite, info, key_of(signer), provider.rng()));
        // Group information first, then the secrets: the encrypted group information is an input
        // to sealing the secrets, so the other order would bind them to the old bytes.
        MLS_TRY_ASSIGN(w.encrypted_group_info, mls::encrypt_group_info(suite, info, welcome_secret));
        MLS_TRY_ASSIGN(entry.encrypted_group_secrets,
                       mls::encrypt_group_secrets(suite, record->key_package.init_key, w.encrypted_group_info,
                                                  secrets, provider.rng()));
        return message.to_bytes();
      });
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : mls::Bytes();
}

TEST_F(CommitsTest, GroupInformationWithAnUnknownExtensionTypeIsJoinedFromAWelcomeAndByExternalCommit) {
  Party& a = party("alice");
  Party& b = party("bob");
  Party& d = party("dave");
  create_group(a);
  auto added = a.engine->add_members(gid_, a.device.signer(), {key_package(b)});
  ASSERT_TRUE(added.ok()) << added.error();
  join(b, greased_welcome(added->welcome, b, a.device));

  auto exported = a.engine->export_group_info(gid_, a.device.signer());
  ASSERT_TRUE(exported.ok()) << exported.error();
  auto message = mls::MLSMessage::from_bytes(*exported);
  ASSERT_TRUE(message.ok());
  // A reference into the message, so the changes below are contained when it is serialized again.
  mls::GroupInfo& info = std::get<mls::GroupInfo>(message->body);
  info.extensions.push_back(mls::Extension{kGrease, {0x3A}});
  mls::crypto::Rng rng = mls::crypto::Rng::from_os();
  ASSERT_TRUE(
      mls::sign_group_info(suite_of(info.group_context.cipher_suite), info, key_of(a.device), rng).ok());
  auto external = d.engine->join_group_external_commit(MlsGroupConfig::default_config(kSuite),
                                                       *message->to_bytes(), std::nullopt, d.device.signer(),
                                                       d.identity(), d.device.public_key(), std::nullopt);
  ASSERT_TRUE(external.ok()) << external.error();
  ASSERT_TRUE(d.engine->merge_pending_commit(gid_).ok());
  for (Party* p : {&a, &b}) ASSERT_TRUE(process(*p, external->commit).ok()) << p->name;
  for (Party* p : {&a, &b, &d}) {
    EXPECT_EQ(epoch(*p), 2u) << p->name;
    EXPECT_EQ(authenticator(*p), authenticator(a)) << p->name;
  }
}

TEST_F(CommitsTest, CallsOnOneEngineRunOneAfterTheOther) {
  Party& a = party("alice");
  create_group(a);
  // Four commits from four threads: each sees the epoch the one before saved.
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each writes an element of its own and the vector does
  // not move.
  std::vector<std::string> outcomes(4);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // `i` is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      outcomes[i] = i % 2 == 0 ? outcome(a.engine->self_update(gid_, a.device.signer()))
                               : outcome(a.engine->commit_to_pending_proposals(gid_, a.device.signer()));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(4, "ok"));
  a.reopen();
  // Four commits from epoch 0. Had two of them started from the same epoch, one would have been
  // lost and the count would be lower.
  EXPECT_EQ(epoch(a), 4u);
}

TEST_F(CommitsTest, AReceivedProposalIsListedWithItsSenderAndASelfRemoveAsCustom) {
  Party& a = party("alice");
  Party& b = party("bob");
  MlsGroupConfig config = MlsGroupConfig::default_config(kSuite);
  // Both engines get this configuration, as the policy governs what a member accepts as well as
  // what it sends.
  config.wire_format_policy = MlsWireFormatPolicy::plaintext;
  create_group(a, config);
  auto added = a.engine->add_members(gid_, a.device.signer(), {key_package(b)});
  ASSERT_TRUE(added.ok()) << added.error();
  join(b, added->welcome, config);
  auto leaving = b.engine->leave_group_via_self_remove(gid_, b.device.signer());
  ASSERT_TRUE(leaving.ok()) << leaving.error();
  ASSERT_TRUE(process(a, leaving->message).ok());
  auto listed = a.engine->group_pending_proposals(gid_);
  ASSERT_TRUE(listed.ok()) << listed.error();
  // The listing has no kind of its own for a self-remove; the sender, leaf 1, tells who is
  // leaving.
  EXPECT_EQ(*listed, (std::vector<MlsPendingProposalInfo>{{MlsProposalType::custom, 1u}}));
  auto committed = a.engine->commit_to_pending_proposals(gid_, a.device.signer());
  ASSERT_TRUE(committed.ok()) << committed.error();
  // A member cannot commit its own departure, so alice does it from her queue and is left alone in
  // the group.
  EXPECT_EQ(members(a), 1u);
}

// Bob proposes adding Carol with a key package that lasts a minute. Taken
// in while it is valid, it has expired two minutes later: Alice's commit of
// the queue leaves it out (an empty commit, no welcome) and Bob merges it
// with nothing left queued. An Add proposal that has expired as it arrives
// is queued, with the switch too: its lifetime is its committer's to test.
TEST_F(CommitsTest, AQueuedAddWhoseKeyPackageExpiredIsLeftOutOfTheCommit) {
  auto [a, b] = pair_group();
  Party& c = party("carol");
  KeyPackageOptions brief;
  // One minute. The clock is later moved by two, well past the end even if some seconds pass in
  // between.
  brief.lifetime = 60;
  brief.capabilities = capabilities();
  auto package = c.engine->create_key_package_with_options(kSuite, c.device.signer(), c.identity(),
                                                           c.device.public_key(), brief, std::nullopt);
  ASSERT_TRUE(package.ok()) << package.error();
  auto proposal = b->engine->propose_add(gid_, b->device.signer(), package->key_package);
  ASSERT_TRUE(proposal.ok()) << proposal.error();
  auto taken = a->engine->process_message_with_options(gid_, proposal->message, true, true);
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_TRUE(taken->proposal_stored);
  advance_unix_now(120);

  const uint64_t before = epoch(*a);
  auto committed = a->engine->commit_to_pending_proposals(gid_, a->device.signer());
  ASSERT_TRUE(committed.ok()) << committed.error();
  // No welcome shows that the add was left out, and the next line that the commit was made
  // nonetheless.
  EXPECT_FALSE(committed->welcome);
  EXPECT_EQ(epoch(*a), before + 1);
  // Bob has the expired add in his queue as its proposer. The commit does not refer to it, and the
  // new epoch clears it.
  ASSERT_TRUE(process(*b, committed->commit).ok());
  EXPECT_FALSE(*b->engine->group_has_pending_proposals(gid_));
  EXPECT_EQ(authenticator(*a), authenticator(*b));
  EXPECT_EQ(members(*b), 2u);

  // A second key package is needed, made after the clock was moved and thus valid at the moment
  // bob proposes it.
  auto again = c.engine->create_key_package_with_options(kSuite, c.device.signer(), c.identity(),
                                                         c.device.public_key(), brief, std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error();
  auto late = b->engine->propose_add(gid_, b->device.signer(), again->key_package);
  ASSERT_TRUE(late.ok()) << late.error();
  // Carol's key package runs out while the proposal is on its way: checked
  // as it arrives, it is queued all the same (its committer leaves it out).
  advance_unix_now(120);
  auto queued = a->engine->process_message_with_options(gid_, late->message, true, true);
  ASSERT_TRUE(queued.ok()) << queued.error();
  EXPECT_TRUE(*a->engine->group_has_pending_proposals(gid_));
}

}  // namespace
}  // namespace kestrel::engine
