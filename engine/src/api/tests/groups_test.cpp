/*
 * Exercises creating, leaving and deleting groups on a real engine file in a temporary directory.
 * Tests change state through the engine's public operations, or plant it with run_persisted, then
 * read it back with run_read_only, often after a reopen so that the answer comes from the file.
 * Refusals are checked in two ways: the start of the error text, and a byte comparison of the
 * whole file before and after. That comparison relies on a refused operation not touching the file
 * at all, so a baseline must be taken again after each intended write.
 */
#include "engine/groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/message.h"
#include "engine_fixture.h"
#include "mls/group.h"
#include "mls/storage.h"

namespace kestrel::engine {
namespace {

using test::Device;
using test::make_device;
using ::testing::StartsWith;

// The same suite make_device uses by default, so the generated signers fit the groups created
// here.
const MlsCiphersuite kSuite = MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;

// Copies the characters without a terminating zero, so B("g") is one byte long.
mls::Bytes B(const std::string& s) { return mls::Bytes(s.begin(), s.end()); }

class GroupsTest : public test::EngineFixture {
 protected:
  // Uses the public key as the identity too, since most callers do not care about the identity. An
  // absent id leaves the choice of identifier to the engine.
  mls::Result<CreateGroupResult> create(const Device& d, std::optional<mls::Bytes> id,
                                        MlsGroupConfig config = MlsGroupConfig::default_config(kSuite)) {
    return engine_->create_group(config, d.signer(), d.public_key(), d.public_key(), std::move(id),
                                 std::nullopt);
  }

  // Reads the stored group with `read` (a read-only operation).
  template <typename T, typename F>
  mls::Result<T> with_group(const mls::Bytes& id, F read) {
    // The group is loaded inside the operation because it needs the provider, and a load failure
    // is returned in place of the result of `read`. Whatever `read` changes in the group object is
    // not meant to last.
    return engine_->run_read_only<T>(Load::for_group(id), [&](EngineProvider& p) -> mls::Result<T> {
      MLS_TRY_ASSIGN(mls::Group group, MlsEngine::load_group(id, p));
      return read(group);
    });
  }

  // Whether a key is stored, seen by a global load or by a load of `group`.
  bool has_row(const mls::Bytes& key, const std::optional<mls::Bytes>& group = std::nullopt) {
    // The scope matters: a global load does not show a group's rows, so looking up a group key
    // without naming its group yields false even when the row exists.
    auto seen = engine_->run_read_only<bool>(
        group ? Load::for_group(*group) : Load::global(),
        [&](EngineProvider& p) -> mls::Result<bool> { return p.snapshot().snapshot_get(key).has_value(); });
    // A failed read also returns false, so it is reported here; otherwise a check that expects a
    // missing row would pass for the wrong reason.
    EXPECT_TRUE(seen.ok()) << seen.error();
    return seen.ok() && *seen;
  }

  // Rebuilds the storage key under which a signer is kept, from its public key and signature
  // scheme. It must follow the engine's own key layout, or the checks for an absent row would
  // prove nothing.
  static mls::Bytes signer_key(const Device& d) {
    return mls::storage_key(mls::label::signature_key_pair,
                            mls::signature_key_text(d.public_key(), d.pair->signature_scheme()));
  }
  // Rebuilds the storage key of one kind of group row, chosen by `label`, for the group `id`.
  static mls::Bytes group_key(std::string_view label, const mls::Bytes& id) {
    return mls::storage_key(label, mls::group_key_text(id));
  }
};

TEST_F(GroupsTest, CreatedUnderTheGivenIdentifier) {
  const Device d = make_device();
  const mls::Bytes id = B("conversation-1");
  auto r = create(d, id);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->group_id, id);
  // Closes the engine and opens the file anew, so the reads below see what was stored and not what
  // was held in memory.
  reopen();

  auto epoch = with_group<uint64_t>(id, [](mls::Group& g) -> mls::Result<uint64_t> { return g.epoch(); });
  ASSERT_TRUE(epoch.ok()) << epoch.error();
  // A new group starts at epoch 0 with its creator as the one member.
  EXPECT_EQ(*epoch, 0u);
  auto members = with_group<std::size_t>(id, [](mls::Group& g) -> mls::Result<std::size_t> {
    MLS_TRY_ASSIGN(auto m, g.members());
    return m.size();
  });
  ASSERT_TRUE(members.ok());
  EXPECT_EQ(*members, 1u);

  // The signer is a global row; the group's rows carry its identifier.
  EXPECT_TRUE(has_row(signer_key(d)));
  EXPECT_FALSE(has_row(group_key(mls::label::group_state, id)));
  EXPECT_TRUE(has_row(group_key(mls::label::group_state, id), id));
}

TEST_F(GroupsTest, CreatedUnderAChosenIdentifierWithTheConfiguration) {
  const Device d = make_device();
  MlsGroupConfig config = MlsGroupConfig::default_config(kSuite);
  // These settings are given explicitly so that the comparison below covers a stored configuration
  // and not just the defaults.
  config.wire_format_policy = MlsWireFormatPolicy::plaintext;
  config.padding_size = 32;
  config.max_past_epochs = 3;
  config.number_of_resumption_psks = 4;
  config.use_ratchet_tree_extension = false;
  config.sender_ratchet_out_of_order_tolerance = 7;
  config.sender_ratchet_maximum_forward_distance = 99;
  auto r = create(d, std::nullopt, config);
  ASSERT_TRUE(r.ok()) << r.error();
  // With no identifier given, the engine makes one of 16 bytes.
  EXPECT_EQ(r->group_id.size(), 16u);
  auto join = with_group<mls::MlsGroupJoinConfig>(
      r->group_id, [](mls::Group& g) -> mls::Result<mls::MlsGroupJoinConfig> { return g.join_config(); });
  ASSERT_TRUE(join.ok()) << join.error();
  // Compares the whole join configuration read from storage with the one derived from the input,
  // so a setting lost on the way fails here.
  EXPECT_EQ(*join, config.to_join_config());
  // Plain creation keeps the requested count, unlike the builder, which BuilderOptions shows
  // storing 0.
  EXPECT_EQ(join->number_of_resumption_psks, 4u);
}

TEST_F(GroupsTest, AnIdentifierInUseIsRefusedAndTheGroupKept) {
  const Device d = make_device();
  const mls::Bytes id = B("taken");
  ASSERT_TRUE(create(d, id).ok());
  const std::string before = file();
  // A second device is used so that its signer would be a new row. The unchanged file then shows
  // that neither the signer nor the group was written.
  auto again = create(make_device(), id);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error(), StartsWith("Failed to create group: "));
  EXPECT_EQ(file(), before);
}

TEST_F(GroupsTest, FailedCreationWritesNothingNotEvenTheSigner) {
  const Device d = make_device();
  const Device other = make_device();
  const std::string before = file();
  // The signer belongs to `d` but the public key to `other`, and creation refuses a pair that does
  // not match.
  auto mismatched = engine_->create_group(MlsGroupConfig::default_config(kSuite), d.signer(), {},
                                          other.public_key(), B("g"), std::nullopt);
  ASSERT_FALSE(mismatched.ok());
  EXPECT_THAT(mismatched.error(), StartsWith("Failed to create group: "));
  EXPECT_EQ(file(), before);

  // A leaf lifetime whose end is past the range of u64 is refused.
  auto too_long = engine_->create_group_with_builder(MlsGroupConfig::default_config(kSuite), d.signer(), {},
                                                     d.public_key(), B("g"), UINT64_MAX, std::nullopt,
                                                     std::nullopt, std::nullopt, std::nullopt);
  // The end of the lifetime is the current time plus the given seconds, so UINT64_MAX overflows
  // for any time after zero.
  ASSERT_FALSE(too_long.ok());
  EXPECT_THAT(too_long.error(), StartsWith("Failed to create group: "));
  EXPECT_EQ(file(), before);
  // Both attempts used the signer of `d`. Its row must be missing, which shows that the signer is
  // stored together with the group or not at all.
  EXPECT_FALSE(has_row(signer_key(d)));
}

TEST_F(GroupsTest, StatelessChecksAnswerOnAClosedEngine) {
  const Device d = make_device();
  engine_->close();
  // The arguments are well formed here, so the closed engine is what stops the call.
  auto bad = create(Device{d.pair, kSuite}, B("g"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "MlsEngine is closed");
  auto malformed =
      engine_->create_group(MlsGroupConfig::default_config(kSuite), mls::SecureBytes(std::string_view("[")),
                            {}, {}, std::nullopt, std::nullopt);
  // A signer that cannot be parsed is reported even though the engine is closed, so parsing comes
  // before the check for an open engine. Swapping the two would change the error callers see.
  ASSERT_FALSE(malformed.ok());
  EXPECT_THAT(malformed.error(), StartsWith("Failed to deserialize signer: "));
  auto leave = engine_->leave_group(B("g"), mls::SecureBytes(std::string_view("[")));
  ASSERT_FALSE(leave.ok());
  EXPECT_THAT(leave.error(), StartsWith("Failed to deserialize signer: "));
  // Deletion takes no signer, so there is nothing to check before the closed state is noticed.
  auto del = engine_->delete_group(B("g"));
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error(), "MlsEngine is closed");
}

TEST_F(GroupsTest, CredentialReplacesIdentity) {
  const Device d = make_device();
  // A serialized basic credential: type 1, length 3, then the identity "bob".
  const mls::Bytes credential = {0x00, 0x01, 0x03, 'b', 'o', 'b'};
  auto r = engine_->create_group(MlsGroupConfig::default_config(kSuite), d.signer(), B("ignored"),
                                 d.public_key(), B("g"), credential);
  ASSERT_TRUE(r.ok()) << r.error();
  // Reads the identity from the group's own leaf, where "bob" must stand and the identity argument
  // "ignored" must have left no trace.
  auto identity = with_group<mls::Bytes>(B("g"), [](mls::Group& g) -> mls::Result<mls::Bytes> {
    MLS_TRY_ASSIGN(auto leaf, g.own_leaf_node());
    return leaf.credential.identity;
  });
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(*identity, B("bob"));
}

TEST_F(GroupsTest, BuilderOptions) {
  const Device d = make_device();
  MlsGroupConfig config = MlsGroupConfig::default_config(kSuite);
  // Set to 5 so that the last check can tell that the builder does not take it over: the stored
  // value is 0.
  config.number_of_resumption_psks = 5;
  // Taken before the call, so the creation time, and with it the end of a zero lifetime, cannot be
  // earlier.
  const uint64_t before = unix_now();
  // The leaf extension 0xFF02 is also listed in the capabilities, which the builder demands. The
  // context extension 0xFF01 is not listed, and creation still succeeds.
  auto r = engine_->create_group_with_builder(config, d.signer(), {}, d.public_key(), B("built"), uint64_t{0},
                                              std::vector<MlsExtension>{{0xFF01, {1, 2, 3}}},
                                              std::vector<MlsExtension>{{0xFF02, {4}}},
                                              MlsCapabilities{{}, {}, {0xFF02}, {}, {}}, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->group_id, B("built"));
  // Gathers everything to be checked, so that one load of the group is enough.
  struct Seen {
    mls::Lifetime lifetime;
    mls::ExtensionList context_extensions, leaf_extensions;
    uint64_t resumption_psks;
  };
  auto seen = with_group<Seen>(B("built"), [](mls::Group& g) -> mls::Result<Seen> {
    MLS_TRY_ASSIGN(auto leaf, g.own_leaf_node());
    return Seen{leaf.lifetime, g.extensions(), leaf.extensions, g.join_config().number_of_resumption_psks};
  });
  ASSERT_TRUE(seen.ok()) << seen.error();
  // Lifetime 0: valid from an hour before creation until creation.
  EXPECT_EQ(seen->lifetime.not_after - seen->lifetime.not_before, 3600u);
  EXPECT_GE(seen->lifetime.not_after, before);
  EXPECT_EQ(seen->context_extensions, (mls::ExtensionList{{0xFF01, {1, 2, 3}}}));
  EXPECT_EQ(seen->leaf_extensions, (mls::ExtensionList{{0xFF02, {4}}}));
  // The builder keeps the default number of resumption secrets.
  EXPECT_EQ(seen->resumption_psks, 0u);
}

TEST_F(GroupsTest, BuilderRefusals) {
  const Device d = make_device();
  ASSERT_TRUE(create(d, B("other")).ok());
  // Taken after another group has been created, so the refusals below are compared with a file
  // that already holds a group and this signer.
  const std::string before = file();
  // One refused combination of builder options and the start of its error. An option left as
  // nullopt is not passed, which keeps each case to a single fault.
  struct Case {
    std::optional<std::vector<MlsExtension>> context, leaf;
    std::optional<MlsCapabilities> capabilities;
    std::string prefix;
  };
  // The cases cover a type repeated in one list, a leaf extension missing from the capabilities,
  // and an unknown ciphersuite, where 0x1234 is printed as 4660. The repeated leaf type is listed
  // in its capabilities, so that the repetition alone is at fault. In the last case 0xFF02 is
  // listed and 0x0001 is not, and one unlisted type is enough to refuse the whole list.
  const Case cases[] = {
      {std::vector<MlsExtension>{{0xFF01, {}}, {0xFF01, {1}}}, std::nullopt, std::nullopt,
       "Failed to create group context extensions: "},
      {std::nullopt, std::vector<MlsExtension>{{0xFF02, {}}, {0xFF02, {}}},
       MlsCapabilities{{}, {}, {0xFF02}, {}, {}}, "Failed to create leaf node extensions: "},
      {std::nullopt, std::vector<MlsExtension>{{0xFF02, {}}}, std::nullopt,
       "Failed to set leaf node extensions: "},
      {std::nullopt, std::vector<MlsExtension>{{0xFF02, {}}}, MlsCapabilities{{}, {}, {0xFF03}, {}, {}},
       "Failed to set leaf node extensions: "},
      {std::nullopt, std::nullopt, MlsCapabilities{{}, {0x1234}, {}, {}, {}}, "Invalid ciphersuite 4660: "},
      // The types a leaf may leave unlisted by the protocol must be listed here too.
      {std::nullopt, std::vector<MlsExtension>{{0x0001, {}}}, std::nullopt,
       "Failed to set leaf node extensions: "},
      {std::nullopt, std::vector<MlsExtension>{{0x0001, {}}, {0xFF02, {}}},
       MlsCapabilities{{}, {}, {0xFF02}, {}, {}}, "Failed to set leaf node extensions: "},
  };
  for (const Case& c : cases) {
    // The identifier "g" serves every case, which works because no refused creation leaves a group
    // behind.
    auto r = engine_->create_group_with_builder(MlsGroupConfig::default_config(kSuite), d.signer(), {},
                                                d.public_key(), B("g"), std::nullopt, c.context, c.leaf,
                                                c.capabilities, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.prefix;
    EXPECT_THAT(r.error(), StartsWith(c.prefix));
    EXPECT_EQ(file(), before) << c.prefix;
  }
}

TEST_F(GroupsTest, BuilderTakesListedDefaultTypes) {
  const Device d = make_device();
  // The counterpart of the refusals above: the same type 0x0001 is accepted once the capabilities
  // list it.
  auto r = engine_->create_group_with_builder(MlsGroupConfig::default_config(kSuite), d.signer(), {},
                                              d.public_key(), B("g"), std::nullopt, std::nullopt,
                                              std::vector<MlsExtension>{{0x0001, B("app")}},
                                              MlsCapabilities{{}, {}, {0x0001}, {}, {}}, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
}

TEST_F(GroupsTest, LeavingQueuesTheOwnRemoval) {
  const Device d = make_device();
  for (auto policy : {MlsWireFormatPolicy::ciphertext, MlsWireFormatPolicy::plaintext}) {
    MlsGroupConfig config = MlsGroupConfig::default_config(kSuite);
    config.wire_format_policy = policy;
    // Each policy gets its own identifier, since both groups live in the same file and a used
    // identifier is refused.
    const mls::Bytes id = B(policy == MlsWireFormatPolicy::plaintext ? "plain" : "cipher");
    ASSERT_TRUE(create(d, id, config).ok());
    auto left = engine_->leave_group(id, d.signer());
    ASSERT_TRUE(left.ok()) << left.error();
    auto parsed = parse_mls_message(left->message);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // The group's wire format policy decides how the proposal is framed: plaintext gives a public
    // message, ciphertext a private one. In both, the content type and group identifier can be
    // read without the group's keys.
    EXPECT_EQ(parsed->wire_format(), policy == MlsWireFormatPolicy::plaintext
                                         ? mls::WireFormat::public_message
                                         : mls::WireFormat::private_message);
    EXPECT_EQ(parsed->content_type(), mls::ContentType::proposal);
    EXPECT_EQ(parsed->group_id(), id);

    // The queued proposal must survive a restart, because it is needed later than the call that
    // made it.
    reopen();
    auto removed =
        with_group<std::vector<uint32_t>>(id, [](mls::Group& g) -> mls::Result<std::vector<uint32_t>> {
          MLS_TRY_ASSIGN(auto pending, g.pending_proposals());
          std::vector<uint32_t> out;
          for (const auto& p : pending) {
            // Proposals of other kinds are skipped, so the list holds the removed leaf indexes
            // alone.
            if (const auto* r = std::get_if<mls::Remove>(&p.record.proposal.body)) out.push_back(r->removed);
          }
          return out;
        });
    ASSERT_TRUE(removed.ok()) << removed.error();
    // The creator sits at leaf 0, so its own removal names index 0, and it is queued once.
    EXPECT_EQ(*removed, (std::vector<uint32_t>{0}));
  }
}

TEST_F(GroupsTest, LeavingRefusalsWriteNothing) {
  const Device d = make_device();
  ASSERT_TRUE(create(d, B("g")).ok());
  const std::string before = file();
  // The group is looked up before anything is written, so an unknown identifier leaves the file as
  // it was.
  auto unknown = engine_->leave_group(B("nope"), d.signer());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "No group found in storage");
  EXPECT_EQ(file(), before);

  // A pending commit of its own blocks the proposal.
  auto staged = engine_->run_persisted<Unit>(
      Load::for_group(B("g")), [&](EngineProvider& p) -> mls::Result<Persist<Unit>> {
        MLS_TRY_ASSIGN(mls::Group group, MlsEngine::load_group(B("g"), p));
        auto signer = signer_from_json(d.signer());
        MLS_TRY_ASSIGN(auto key, signer->key());
        // The commit is made but not merged, so the group is stored with its own commit still
        // pending. That is the state in which a new proposal is refused.
        MLS_TRY_STATUS(group.commit(key, mls::CommitOptions{}, p.rng(), unix_now()));
        return Persist<Unit>{Unit{}, B("g")};
      });
  ASSERT_TRUE(staged.ok()) << staged.error();
  // Staging the commit changed the file, so the earlier baseline no longer applies.
  const std::string pending = file();
  auto blocked = engine_->leave_group(B("g"), d.signer());
  ASSERT_FALSE(blocked.ok());
  EXPECT_THAT(blocked.error(), StartsWith("Failed to leave group: "));
  EXPECT_EQ(file(), pending);
}

TEST_F(GroupsTest, LeavingViaSelfRemoveFollowsThePolicy) {
  const Device d = make_device();
  // Says for each wire format policy whether a self-remove proposal can be made. It goes out as a
  // public message, so the ciphertext policy rules it out.
  struct Case {
    MlsWireFormatPolicy policy;
    const char* id;
    bool accepted;
  };
  const Case cases[] = {
      {MlsWireFormatPolicy::plaintext, "plain", true},
      {MlsWireFormatPolicy::ciphertext, "cipher", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    MlsGroupConfig config = MlsGroupConfig::default_config(kSuite);
    config.wire_format_policy = c.policy;
    const mls::Bytes id = B(c.id);
    ASSERT_TRUE(create(d, id, config).ok());
    // Taken after creation and before leaving, so it isolates what the leave call itself writes.
    const std::string before = file();
    auto left = engine_->leave_group_via_self_remove(id, d.signer());
    if (!c.accepted) {
      ASSERT_FALSE(left.ok());
      EXPECT_THAT(left.error(), StartsWith("Failed to leave group via self-remove: "));
      EXPECT_EQ(file(), before);
      // There is no message and no queued proposal to look at after a refusal.
      continue;
    }
    ASSERT_TRUE(left.ok()) << left.error();
    auto parsed = parse_mls_message(left->message);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->wire_format(), mls::WireFormat::public_message);
    EXPECT_EQ(parsed->content_type(), mls::ContentType::proposal);
    EXPECT_EQ(parsed->group_id(), id);

    reopen();
    // Yields one flag for each queued proposal, so a result of exactly {true} means a single
    // proposal that is a SelfRemove and not a Remove.
    auto pending = with_group<std::vector<bool>>(id, [](mls::Group& g) -> mls::Result<std::vector<bool>> {
      MLS_TRY_ASSIGN(auto queued, g.pending_proposals());
      std::vector<bool> out;
      for (const auto& p : queued)
        out.push_back(std::holds_alternative<mls::SelfRemove>(p.record.proposal.body));
      return out;
    });
    ASSERT_TRUE(pending.ok()) << pending.error();
    EXPECT_EQ(*pending, (std::vector<bool>{true}));
    // The member is still in the group, at the same epoch.
    auto epoch = with_group<uint64_t>(id, [](mls::Group& g) -> mls::Result<uint64_t> { return g.epoch(); });
    ASSERT_TRUE(epoch.ok()) << epoch.error();
    // Leaving only proposes the removal; the epoch moves when a commit is applied, and none has
    // been.
    EXPECT_EQ(*epoch, 0u);
  }
}

TEST_F(GroupsTest, BothLeavingFormsRefuseAndWriteNothing) {
  using Leave = mls::Result<LeaveGroupResult> (MlsEngine::*)(mls::Bytes, mls::SecureBytes);
  // Pairs a leave method, held as a member pointer, with its own error prefix, so that both forms
  // go through the same checks.
  struct Form {
    Leave leave;
    std::string failure;
  };
  const Form forms[] = {
      {&MlsEngine::leave_group, "Failed to leave group: "},
      {&MlsEngine::leave_group_via_self_remove, "Failed to leave group via self-remove: "},
  };
  const Device d = make_device();
  MlsGroupConfig config = MlsGroupConfig::default_config(kSuite);
  // The self-remove form needs this policy. Under ciphertext it would be refused for its wire
  // format, and the pending commit would not be what is tested.
  config.wire_format_policy = MlsWireFormatPolicy::plaintext;
  ASSERT_TRUE(create(d, B("g"), config).ok());
  auto staged = engine_->run_persisted<Unit>(
      Load::for_group(B("g")), [&](EngineProvider& p) -> mls::Result<Persist<Unit>> {
        MLS_TRY_ASSIGN(mls::Group group, MlsEngine::load_group(B("g"), p));
        auto signer = signer_from_json(d.signer());
        MLS_TRY_ASSIGN(auto key, signer->key());
        MLS_TRY_STATUS(group.commit(key, mls::CommitOptions{}, p.rng(), unix_now()));
        return Persist<Unit>{Unit{}, B("g")};
      });
  ASSERT_TRUE(staged.ok()) << staged.error();
  // Taken once the commit is staged; none of the four refused calls below may change the file.
  const std::string before = file();

  for (const Form& f : forms) {
    SCOPED_TRACE(f.failure);
    auto unknown = ((*engine_).*f.leave)(B("nope"), d.signer());
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "No group found in storage");
    // A pending commit of its own blocks the proposal.
    auto blocked = ((*engine_).*f.leave)(B("g"), d.signer());
    ASSERT_FALSE(blocked.ok());
    EXPECT_THAT(blocked.error(), StartsWith(f.failure));
    EXPECT_EQ(file(), before);
  }

  // Closing comes last because the checks above need an open engine.
  engine_->close();
  for (const Form& f : forms) {
    SCOPED_TRACE(f.failure);
    // As with creation, a malformed signer is reported first, and a well-formed one gets as far as
    // the closed engine.
    auto malformed = ((*engine_).*f.leave)(B("g"), mls::SecureBytes(std::string_view("[")));
    ASSERT_FALSE(malformed.ok());
    EXPECT_THAT(malformed.error(), StartsWith("Failed to deserialize signer: "));
    auto closed = ((*engine_).*f.leave)(B("g"), d.signer());
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), "MlsEngine is closed");
  }
}

TEST_F(GroupsTest, DeletingRemovesTheGroupAndKeepsTheRest) {
  const Device d = make_device();
  ASSERT_TRUE(create(d, B("a")).ok());
  ASSERT_TRUE(create(d, B("b")).ok());
  // A row under the group's identifier that the MLS implementation does not know.
  const mls::Bytes stray = B("Stray{a}");
  // Plants the row while group "a" is loaded and persists it with that group, so that it belongs
  // to "a" although its key has a label of its own.
  ASSERT_TRUE(engine_
                  ->run_persisted<Unit>(Load::for_group(B("a")),
                                        [&](EngineProvider& p) -> mls::Result<Persist<Unit>> {
                                          p.snapshot().snapshot_insert(
                                              stray, mls::SecureBytes(std::string_view("x")));
                                          return Persist<Unit>{Unit{}, B("a")};
                                        })
                  .ok());
  // Makes sure the row was really stored; otherwise its absence after deletion would mean nothing.
  ASSERT_TRUE(has_row(stray, B("a")));

  ASSERT_TRUE(engine_->delete_group(B("a")).ok());
  reopen();
  // Deletion has to cover whatever is stored under the group's identifier. Removing a fixed list
  // of known labels would leave this row behind.
  EXPECT_FALSE(has_row(stray, B("a")));
  EXPECT_FALSE(has_row(group_key(mls::label::group_state, B("a")), B("a")));
  auto leave = engine_->leave_group(B("a"), d.signer());
  ASSERT_FALSE(leave.ok());
  EXPECT_EQ(leave.error(), "No group found in storage");
  // The other group and the signer stay.
  EXPECT_TRUE(engine_->leave_group(B("b"), d.signer()).ok());
  // The signer is a global row that other groups may share, as "b" does here, so deleting "a" must
  // not take it along.
  EXPECT_TRUE(has_row(signer_key(d)));

  const std::string before = file();
  // Deleting is not idempotent: a second call reports the missing group and writes nothing.
  auto twice = engine_->delete_group(B("a"));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "No group found in storage");
  EXPECT_EQ(file(), before);
}

TEST_F(GroupsTest, AGroupThatCannotBeLoadedIsStillDeleted) {
  const Device d = make_device();
  ASSERT_TRUE(create(d, B("broken")).ok());
  // The group context is one of the rows needed to load a group, so spoiling it makes every load
  // of this group fail.
  const mls::Bytes context = group_key(mls::label::group_context, B("broken"));
  ASSERT_TRUE(engine_
                  ->run_persisted<Unit>(Load::for_group(B("broken")),
                                        [&](EngineProvider& p) -> mls::Result<Persist<Unit>> {
                                          // Overwrites the stored value with an unfinished piece
                                          // of JSON, which cannot be parsed.
                                          p.snapshot().snapshot_insert(
                                              context, mls::SecureBytes(std::string_view("{")));
                                          return Persist<Unit>{Unit{}, B("broken")};
                                        })
                  .ok());
  auto leave = engine_->leave_group(B("broken"), d.signer());
  ASSERT_FALSE(leave.ok());
  // Confirms that the planted fault has the intended effect: the group is found, but loading it
  // fails.
  EXPECT_THAT(leave.error(), StartsWith("Failed to load group: Serialization error: "));

  // Deletion works on the stored rows without loading the group, so a damaged group can still be
  // cleared away. Loading it first, for instance to check that it exists, would make such a group
  // impossible to remove.
  ASSERT_TRUE(engine_->delete_group(B("broken")).ok());
  EXPECT_FALSE(has_row(context, B("broken")));
  EXPECT_FALSE(has_row(group_key(mls::label::group_state, B("broken")), B("broken")));
  // The identifier can be used again.
  EXPECT_TRUE(create(d, B("broken")).ok());
}

}  // namespace
}  // namespace kestrel::engine
