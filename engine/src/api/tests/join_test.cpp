// Joining from a welcome, inspecting a welcome and joining by external
// commit, between engines on their own database files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/message.h"
#include "two_engines.h"

namespace kestrel::engine {
namespace {

using test::B;
using test::Side;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives a receiving engine, b_, into groups that a_ holds, and checks both the joins that must
// succeed and the exact text of those that must fail. A creates the group and produces bytes (a
// welcome, a group information, sometimes a tree), B consumes them, and a success is confirmed by
// comparing epochs, secrets or a message read across. Refusals are checked against a snapshot of
// the database file, so a snapshot has to be taken after the setup and before the failing call. A
// welcome join uses up an ordinary key package, so refusals run before the join that succeeds. An
// external join leaves B's commit pending: a member processes that commit, and B merges it to
// enter the new epoch.
class JoinTest : public test::TwoEngines {
 protected:
  // A's group `id` with B's key package added; the welcome for B.
  mls::Bytes welcome_for_b(const mls::Bytes& id, bool last_resort = false, MlsGroupConfig c = config()) {
    // The group starts at epoch 0 and the add moves A to epoch 1, the epoch the welcome describes.
    // The config `c` shapes A's group alone; the joiner passes its own to join(). A failed add is
    // recorded and gives empty bytes, so the calling test runs on with a welcome that cannot be
    // parsed.
    create_group(a_, id, c);
    const mls::Bytes kp = key_package(b_, last_resort);
    auto added = a_.engine->add_members(id, a_.device.signer(), {kp});
    EXPECT_TRUE(added.ok()) << added.error();
    return added.ok() ? added->welcome : mls::Bytes();
  }

  // Both entry points share this helper so that tests can loop over them. The plain form has no
  // lifetime switch, so `ignore` has no effect unless `with_options` is true.
  mls::Result<JoinGroupResult> join(const mls::Bytes& welcome, bool with_options,
                                    std::optional<mls::Bytes> tree = std::nullopt, bool ignore = false,
                                    MlsGroupConfig c = config()) {
    if (with_options) {
      return b_.engine->join_group_from_welcome_with_options(c, welcome, std::move(tree), b_.device.signer(),
                                                             ignore);
    }
    return b_.engine->join_group_from_welcome(c, welcome, std::move(tree), b_.device.signer());
  }

  // Takes its bytes by value, so the caller's copy stays intact for a later, valid join. An extra
  // zero after a complete structure checks that the decoder insists on consuming the whole input.
  static mls::Bytes with_byte(mls::Bytes b, uint8_t extra = 0) {
    b.push_back(extra);
    return b;
  }
};

// Every refusal names its step and leaves B's file byte for byte as it was.
TEST_F(JoinTest, WelcomeRefusalsWriteNothing) {
  const mls::Bytes id = B("g-refusals");
  const mls::Bytes welcome = welcome_for_b(id);
  // A well-formed MLS message of another kind: it passes the parser and is refused for what it is,
  // which is a different step from the trailing byte.
  const mls::Bytes message = send(a_, id, "pas un welcome");
  const mls::Bytes tree = *a_.engine->export_ratchet_tree(id);

  // A welcome for a key package B never had.
  Side c;
  c.path = dir_ / "c.db";
  c.key_seed = 3;
  c.open();
  const mls::Bytes other_kp = key_package(c);
  // This add takes A on to epoch 2. The welcome made for B still describes epoch 1 and stays
  // joinable, since the join works from the welcome and B's own key package.
  auto other = a_.engine->add_members(id, a_.device.signer(), {other_kp});
  ASSERT_TRUE(other.ok()) << other.error();

  MlsGroupConfig padded = config();
  // One past the largest accepted value, 65535, so the case sits exactly on the bound.
  padded.padding_size = 65536;
  struct Case {
    const char* what;
    mls::Bytes welcome;
    std::optional<mls::Bytes> tree;
    MlsGroupConfig config;
    std::string plain;    // the plain join's text (prefix)
    std::string options;  // the join with options
  };
  // The fourth case carries two faults at once to fix the order of the steps. The plain form
  // parses the tree first and reports it; the form with options looks for the key package first,
  // so the same input gives "Failed to process welcome: ". With the key package present, both
  // forms report the tree.
  const Case cases[] = {
      {"trailing byte", with_byte(welcome), std::nullopt, config(),
       "Failed to deserialize welcome: ", "Failed to deserialize welcome: "},
      {"application message", message, std::nullopt, config(), "Message is not a Welcome",
       "Message is not a Welcome"},
      {"bad tree", welcome, with_byte(tree), config(),
       "Failed to deserialize ratchet tree: ", "Failed to deserialize ratchet tree: "},
      {"bad tree, foreign welcome", other->welcome, with_byte(tree), config(),
       "Failed to deserialize ratchet tree: ", "Failed to process welcome: "},
      {"foreign welcome", other->welcome, std::nullopt, config(),
       "Failed to process welcome: ", "Failed to process welcome: "},
      {"padding", welcome, std::nullopt, padded, "Padding size must be at most 65535, got 65536",
       "Padding size must be at most 65535, got 65536"},
  };
  // Taken once, ahead of the loop: each refusal is compared with the same starting state, so a
  // write by any case would also show in those after it.
  const std::string before = b_.file();
  for (const Case& k : cases) {
    for (bool with_options : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (with_options ? " (options)" : ""));
      auto r = join(k.welcome, with_options, k.tree, false, k.config);
      ASSERT_FALSE(r.ok());
      const std::string& expected = with_options ? k.options : k.plain;
      // A final space marks a prefix that is followed by a variable detail; other texts are
      // compared whole. "Message is not a Welcome" ends in "e" and must match exactly. Entries
      // must not be empty, because back() needs a character.
      if (expected.back() == ' ') {
        EXPECT_THAT(r.error(), StartsWith(expected));
      } else {
        EXPECT_EQ(r.error(), expected);
      }
      EXPECT_EQ(b_.file(), before);
    }
  }
  // None of it used the key package up.
  auto joined = join(welcome, false);
  ASSERT_TRUE(joined.ok()) << joined.error();
  EXPECT_EQ(joined->group_id, id);
  EXPECT_EQ(*b_.engine->group_id(id), id);

  // The same welcome again: its key package is gone.
  const std::string after = b_.file();
  auto again = join(welcome, true);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error(), StartsWith("Failed to process welcome: "));
  EXPECT_EQ(b_.file(), after);
}

// A stored key package that the database cannot give back answers the
// database's text, not that no key package matches; nothing is written.
TEST_F(JoinTest, AnUnreadableKeyPackageAnswersTheDatabasesText) {
  const mls::Bytes id = B("g-unreadable");
  const mls::Bytes welcome = welcome_for_b(id);
  // The engine is closed while the rows are altered through a separate connection, then opened
  // again so that it meets the altered rows.
  b_.engine->close();
  test::run_sql(b_.path, b_.key_seed, test::unreadable_rows(B(std::string(mls::label::key_package))));
  b_.open();
  // Taken after the rows are altered, so the final comparison covers the joins and the inspection
  // and not the setup.
  const std::string before = b_.file();
  for (bool with_options : {false, true}) {
    SCOPED_TRACE(with_options ? "with options" : "plain");
    auto r = join(welcome, with_options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), test::kUnreadableRow);
  }
  auto inspected = b_.engine->inspect_welcome(config(), welcome);
  ASSERT_FALSE(inspected.ok());
  EXPECT_EQ(inspected.error(), test::kUnreadableRow);
  EXPECT_EQ(b_.file(), before);
}

// Fixes the order of the first checks: the signer is parsed before the engine is asked whether it
// is open, and that question comes before the welcome is read. The empty welcome would fail to
// parse, yet a valid signer gets the closed text.
TEST_F(JoinTest, MalformedSignerAnswersOnAClosedEngine) {
  b_.engine->close();
  for (bool with_options : {false, true}) {
    auto r = with_options
                 ? b_.engine->join_group_from_welcome_with_options(config(), {}, std::nullopt,
                                                                   mls::SecureBytes{'x'}, false)
                 : b_.engine->join_group_from_welcome(config(), {}, std::nullopt, mls::SecureBytes{'x'});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), ::testing::Not(HasSubstr("MlsEngine is closed")));
    auto closed = with_options
                      ? b_.engine->join_group_from_welcome_with_options(config(), {}, std::nullopt,
                                                                        b_.device.signer(), false)
                      : b_.engine->join_group_from_welcome(config(), {}, std::nullopt, b_.device.signer());
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), "MlsEngine is closed");
  }
}

TEST_F(JoinTest, AWelcomeWithoutTreeNeedsTheTree) {
  MlsGroupConfig c = config();
  // Without this extension the welcome carries no ratchet tree, and the joiner has to obtain it
  // some other way.
  c.use_ratchet_tree_extension = false;
  const mls::Bytes id = B("g-no-tree");
  const mls::Bytes welcome = welcome_for_b(id, false, c);
  auto plain = join(welcome, false);
  ASSERT_FALSE(plain.ok());
  EXPECT_THAT(plain.error(), StartsWith("Failed to process welcome: "));
  // The form with options gets past the key package lookup and fails while building the staged
  // welcome, hence a different prefix from the plain form for the same missing tree.
  auto options = join(welcome, true);
  ASSERT_FALSE(options.ok());
  EXPECT_THAT(options.error(), StartsWith("Failed to build staged welcome: "));
  // Neither refusal used up the key package, so the same welcome serves a third time. The tree
  // must be the one of the welcome's epoch, because the group information inside holds its hash; A
  // has made no commit since the add, so its current tree fits.
  auto given = join(welcome, true, *a_.engine->export_ratchet_tree(id));
  ASSERT_TRUE(given.ok()) << given.error();
  // The authenticator is derived from the epoch's secrets, so equal values show that both sides
  // reached the same key schedule and not merely the same epoch number.
  EXPECT_EQ(*b_.engine->group_epoch_authenticator(id), *a_.engine->group_epoch_authenticator(id));
}

TEST_F(JoinTest, ExpiredLeafLifetimesOnlyWithTheSwitch) {
  const mls::Bytes id = B("g-expired");
  // A's leaf was valid until the group was created (lifetime 0), and an add
  // without update path leaves it in the tree.
  auto created = a_.engine->create_group_with_builder(config(), a_.device.signer(), a_.device.public_key(),
                                                      a_.device.public_key(), id, uint64_t{0}, std::nullopt,
                                                      std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(created.ok()) << created.error();
  // A commit with an update path would replace A's leaf by one whose source is a commit, and such
  // a leaf has no lifetime. Nothing expired would then be left for B to check.
  auto added = a_.engine->add_members_without_update(id, a_.device.signer(), {key_package(b_)});
  ASSERT_TRUE(added.ok()) << added.error();
  auto plain = join(added->welcome, false);
  ASSERT_FALSE(plain.ok());
  EXPECT_THAT(plain.error(), StartsWith("Failed to process welcome: "));
  auto checked = join(added->welcome, true, std::nullopt, false);
  ASSERT_FALSE(checked.ok());
  EXPECT_THAT(checked.error(), StartsWith("Failed to build staged welcome: "));
  // Same welcome, same form, with the switch alone changed from the refused call above, so the
  // lifetime check is what made the difference.
  auto ignored = join(added->welcome, true, std::nullopt, true);
  ASSERT_TRUE(ignored.ok()) << ignored.error();
}

TEST_F(JoinTest, LastResortKeyPackageServesTwoWelcomes) {
  create_group(a_, B("g1"));
  create_group(a_, B("g2"));
  // One key package is used for both adds. An ordinary one would be deleted by the join to g1, and
  // the welcome to g2 would then find no match.
  const mls::Bytes kp = key_package(b_, /*last_resort=*/true);
  for (const char* g : {"g1", "g2"}) {
    auto added = a_.engine->add_members(B(g), a_.device.signer(), {kp});
    ASSERT_TRUE(added.ok()) << added.error();
    // Reopening before each join makes B read the key package from its file. On the second pass
    // this shows that it outlived the first join on disk and not just in memory.
    b_.reopen();
    auto joined = join(added->welcome, false);
    ASSERT_TRUE(joined.ok()) << g << ": " << joined.error();
    EXPECT_EQ(joined->group_id, B(g));
  }
}

TEST_F(JoinTest, InspectionLeavesTheKeyPackageUsable) {
  const mls::Bytes id = B("g-inspect");
  const mls::Bytes welcome = welcome_for_b(id);
  const std::string before = b_.file();
  auto info = b_.engine->inspect_welcome(config(), welcome);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->group_id, id);
  EXPECT_EQ(info->ciphersuite, kTestSuite);
  // Creation is epoch 0 and the add that produced the welcome makes it 1. The value describes the
  // group B would enter, although B holds no group yet.
  EXPECT_EQ(info->epoch, 1u);
  EXPECT_EQ(info->psk_count, 0u);
  auto secret = b_.engine->export_welcome_secret(config(), welcome, "label", B("context"), 32);
  ASSERT_TRUE(secret.ok()) << secret.error();
  EXPECT_EQ(secret->size(), 32u);
  // Repeatable, and other labels or contexts give other secrets.
  EXPECT_EQ(*b_.engine->export_welcome_secret(config(), welcome, "label", B("context"), 32), *secret);
  EXPECT_NE(*b_.engine->export_welcome_secret(config(), welcome, "other", B("context"), 32), *secret);
  EXPECT_NE(*b_.engine->export_welcome_secret(config(), welcome, "label", B("other"), 32), *secret);
  // MLS writes the length of a derived secret in 16 bits, so 65536 is the first value that does
  // not fit.
  auto too_long = b_.engine->export_welcome_secret(config(), welcome, "label", {}, 65536);
  ASSERT_FALSE(too_long.ok());
  EXPECT_THAT(too_long.error(), StartsWith("Failed to export secret from welcome: "));
  // Covers the inspection, the exports that worked and the one that failed: reading a welcome must
  // not write, even though it uses the stored key package's private part.
  EXPECT_EQ(b_.file(), before);

  struct Bad {
    mls::Bytes welcome;
    std::string prefix;
  };
  // Both functions go through the same decoding refusals, so each bad input is expected to give
  // the same prefix from either one.
  for (const Bad& bad : {Bad{with_byte(welcome), "Failed to deserialize welcome: "},
                         Bad{send(a_, id, "x"), "Message is not a Welcome"}}) {
    auto r = b_.engine->inspect_welcome(config(), bad.welcome);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith(bad.prefix));
    auto s = b_.engine->export_welcome_secret(config(), bad.welcome, "label", {}, 32);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error(), StartsWith(bad.prefix));
  }
  // A made this welcome and is a member of the group, but it lacks the private part of B's key
  // package, so it cannot open it.
  auto foreign = a_.engine->inspect_welcome(config(), welcome);
  ASSERT_FALSE(foreign.ok());
  EXPECT_THAT(foreign.error(), StartsWith("Failed to process welcome: "));

  auto joined = join(welcome, false);
  ASSERT_TRUE(joined.ok()) << joined.error();
  EXPECT_EQ(joined->group_id, info->group_id);
  EXPECT_EQ(*b_.engine->group_epoch(id), info->epoch);
  // The secret exported from the welcome equals the one exported from the joined group for the
  // same label, context and length. This holds while B is still at the welcome's epoch, so it is
  // checked before any commit.
  EXPECT_EQ(*b_.engine->export_secret(id, "label", B("context"), 32), *secret);
  // The joined group can still be inspected.
  EXPECT_FALSE(b_.engine->inspect_welcome(config(), welcome).ok()) << "its key package is used up";
}

// A welcome into an identifier that holds an earlier membership: an active
// group refuses it, an inactive one's rows give way.
TEST_F(JoinTest, EarlierMembershipUnderTheSameIdentifier) {
  const mls::Bytes id = B("g-again");
  converse_setup(id);
  // Another group under the same identifier, made by a third device.
  Side c;
  c.path = dir_ / "c.db";
  c.key_seed = 3;
  c.open();
  create_group(c, id);
  // The rival welcome is addressed to a fresh key package of B, so the identifier is the one
  // obstacle to joining.
  auto rival = c.engine->add_members(id, c.device.signer(), {key_package(b_)});
  ASSERT_TRUE(rival.ok()) << rival.error();
  const std::string before = b_.file();
  auto refused = join(rival->welcome, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Failed to process welcome: A group with this identifier already exists");
  EXPECT_EQ(b_.file(), before);

  // A removes B; B is inactive, then joins C's group under that identifier.
  auto removed = a_.engine->remove_members(id, a_.device.signer(), {1});
  ASSERT_TRUE(removed.ok()) << removed.error();
  // B has to process its own removal: until then its stored group counts as active and keeps
  // blocking the identifier.
  ASSERT_TRUE(b_.engine->process_message(id, removed->commit).ok());
  ASSERT_FALSE(*b_.engine->group_is_active(id));
  // The very welcome that was refused above now works, so the refusal left its key package in
  // place.
  auto joined = join(rival->welcome, false);
  ASSERT_TRUE(joined.ok()) << joined.error();
  b_.reopen();
  EXPECT_TRUE(*b_.engine->group_is_active(id));
  // C's group is at epoch 1 after adding B, while A's has moved to 2 with the removal. Together
  // with C's key at leaf 0 this shows that the rows are the new group's.
  EXPECT_EQ(*b_.engine->group_epoch(id), 1u);
  auto members = b_.engine->group_members(id);
  ASSERT_TRUE(members.ok()) << members.error();
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].signature_key, c.device.public_key());
  const mls::Bytes hello = send(c, id, "nouveau");
  auto got = b_.engine->process_message(id, hello);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->application_message, B("nouveau"));
}

// ---- External joins -----------------------------------------------------

class ExternalJoinTest : public test::TwoEngines {
 protected:
  // `ignore` and `aad` reach the v2 form alone. B's public key is passed twice, first as the
  // credential's identity and then as the signature key; the resync test passes two different keys
  // there.
  mls::Result<ExternalCommitResult> external(bool v2, const mls::Bytes& group_info,
                                             std::optional<mls::Bytes> tree = std::nullopt,
                                             std::optional<mls::Bytes> aad = std::nullopt,
                                             bool ignore = false) {
    if (v2) {
      return b_.engine->join_group_external_commit_v2(
          config(), group_info, std::move(tree), b_.device.signer(), b_.device.public_key(),
          b_.device.public_key(), std::nullopt, ignore, std::move(aad));
    }
    return b_.engine->join_group_external_commit(config(), group_info, std::move(tree), b_.device.signer(),
                                                 b_.device.public_key(), b_.device.public_key(),
                                                 std::nullopt);
  }
};

TEST_F(ExternalJoinTest, BothFormsJoinPendingAndTheMemberMergesTheCommit) {
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "v2" : "v1");
    const mls::Bytes id = B(v2 ? "ext-2" : "ext-1");
    create_group(a_, id);
    // The external commit is built for the epoch of this group information, here 0. A must not
    // commit anything between this export and processing B's commit, or the commit would belong to
    // a past epoch.
    auto info = a_.engine->export_group_info(id, a_.device.signer());
    ASSERT_TRUE(info.ok()) << info.error();
    auto joined = external(v2, *info, std::nullopt, v2 ? std::optional<mls::Bytes>(B("aad")) : std::nullopt);
    ASSERT_TRUE(joined.ok()) << joined.error();
    EXPECT_EQ(joined->group_id, id);
    ASSERT_TRUE(joined->group_info);
    // The bare GroupInfo from the first form, an MLSMessage from the second.
    // (An MLSMessage's bytes may still, by chance, also read whole as some
    // other GroupInfo: its tail is random. So only the form each must have is
    // checked.)
    if (!v2) {
      EXPECT_TRUE(mls::GroupInfo::from_bytes(*joined->group_info).ok());
    }
    auto framed = mls::MLSMessage::from_bytes(*joined->group_info);
    EXPECT_EQ(framed.ok() && std::holds_alternative<mls::GroupInfo>(framed->body), v2);

    // The commit travels as a PublicMessage; A's ciphertext policy takes it.
    auto parsed = parse_mls_message(joined->commit);
    ASSERT_TRUE(parsed.ok());
    // A joiner is not yet a member and has no keys of the current epoch to encrypt with, so MLS
    // sends an external commit in the clear.
    EXPECT_EQ(parsed->wire_format(), mls::WireFormat::public_message);
    if (v2) {
      EXPECT_EQ(parsed->public_message()->content.authenticated_data, B("aad"));
    }
    // Closing and reopening B here means that the merge below works from the pending commit saved
    // in the file.
    b_.reopen();
    auto got = a_.engine->process_message(id, joined->commit);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->message_type, ProcessedMessageType::staged_commit);
    // The sender had no leaf in the epoch the commit was made for, so there is no index to report.
    EXPECT_FALSE(got->sender_leaf_index);
    // The result gives the epoch the commit was sent in, 0, while the group itself has already
    // moved to 1.
    EXPECT_EQ(got->epoch, 0u);
    EXPECT_EQ(*a_.engine->group_epoch(id), 1u);

    // A's next message is encrypted for epoch 1, so B has to merge its pending commit before
    // reading it.
    ASSERT_TRUE(b_.engine->merge_pending_commit(id).ok());
    EXPECT_EQ(*b_.engine->group_epoch_authenticator(id), *a_.engine->group_epoch_authenticator(id));
    auto hello = b_.engine->process_message(id, send(a_, id, "bienvenue"));
    ASSERT_TRUE(hello.ok()) << hello.error();
    EXPECT_EQ(hello->application_message, B("bienvenue"));
  }
}

TEST_F(ExternalJoinTest, RefusalsWriteNothing) {
  const mls::Bytes id = B("ext-bad");
  create_group(a_, id);
  const mls::Bytes info = *a_.engine->export_group_info(id, a_.device.signer());
  const mls::Bytes tree = *a_.engine->export_ratchet_tree(id);
  // key_package() gives a bare KeyPackage. Wrapping it in an MLSMessage makes a well-formed
  // message of the wrong kind, so the refusal comes from the check of the kind and not from the
  // parser.
  const mls::Bytes kp_message = [&] {
    mls::MLSMessage m;
    m.body = *mls::KeyPackage::from_bytes(key_package(a_));
    return *m.to_bytes();
  }();
  mls::Bytes tampered = info;
  // The signature is the last field of a GroupInfo, so the third byte from the end belongs to it.
  // Flipping one bit keeps every length valid: the bytes still parse and fail at verification.
  tampered[tampered.size() - 3] ^= 1;  // inside the signature
  struct Case {
    const char* what;
    mls::Bytes info;
    std::optional<mls::Bytes> tree;
    std::string v1, v2;
  };
  const Case cases[] = {
      {"trailing byte",
       [&] {
         mls::Bytes b = info;
         b.push_back(0);
         return b;
       }(),
       std::nullopt, "Failed to deserialize group info: ", "Failed to deserialize group info: "},
      {"key package", kp_message, std::nullopt, "Not a GroupInfo message", "Not a GroupInfo message"},
      {"bad tree", info,
       [&] {
         mls::Bytes b = tree;
         b.push_back(0);
         return b;
       }(),
       "Failed to deserialize ratchet tree: ", "Failed to deserialize ratchet tree: "},
      {"bad signature", tampered, std::nullopt,
       "Failed to join group via external commit: ", "Failed to build external commit group: "},
  };
  const std::string before = b_.file();
  for (const Case& c : cases) {
    for (bool v2 : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (v2 ? " v2" : " v1"));
      auto r = external(v2, c.info, c.tree);
      ASSERT_FALSE(r.ok());
      const std::string& expected = v2 ? c.v2 : c.v1;
      EXPECT_THAT(r.error(), StartsWith(expected));
      if (expected.back() != ' ') {
        EXPECT_EQ(r.error(), expected);
      }
      EXPECT_EQ(b_.file(), before);
    }
  }
  // The ratchet tree given apart joins as well.
  auto given = external(false, info, tree);
  ASSERT_TRUE(given.ok()) << given.error();
}

// Under the resync policy a member takes an external commit only as its
// joiner's resync: a device of the group that lost its state comes back in
// its own leaf; a join that removes no one (here under B's credential, with
// another key) is refused, writes nothing, and is taken when the policy is
// off.
TEST_F(ExternalJoinTest, UnderTheResyncPolicyOnlyTheJoinersOwnResyncIsTaken) {
  const mls::Bytes id = B("ext-resync");
  converse_setup(id);
  Side c;
  c.path = dir_ / "c.db";
  c.key_seed = 3;
  c.open();
  auto joined = c.engine->join_group_external_commit(
      config(), *a_.engine->export_group_info(id, a_.device.signer()), std::nullopt, c.device.signer(),
      b_.device.public_key(), c.device.public_key(), std::nullopt);
  ASSERT_TRUE(joined.ok()) << joined.error();
  const std::string before = a_.file();
  // The last argument turns the resync policy on. C presents B's identity but signs with its own
  // key, and its commit removes no leaf, so sharing a credential is not enough.
  auto refused = a_.engine->process_message_with_options(id, joined->commit, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Failed to process message: An external commit is taken only as a resync: it must remove the "
            "joiner's earlier leaf");
  EXPECT_EQ(a_.file(), before);
  // The same bytes are accepted at the second attempt, which needs the refusal to have left A in
  // the epoch the commit was made for.
  auto taken = a_.engine->process_message_with_options(id, joined->commit, false);
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_TRUE(taken->staged_commit_merged);

  // B from a database without the group, with its own key: it takes its
  // leaf again.
  Side fresh;
  // Same device keys as B but another file and key seed: this stands for a member that lost its
  // database and kept its identity.
  fresh.device = b_.device;
  fresh.path = dir_ / "b-again.db";
  fresh.key_seed = 4;
  fresh.open();
  // The group information is exported anew because taking C's commit moved A to another epoch; one
  // exported earlier would give a commit for the past.
  auto resync = fresh.engine->join_group_external_commit(
      config(), *a_.engine->export_group_info(id, a_.device.signer()), std::nullopt, fresh.device.signer(),
      fresh.device.public_key(), fresh.device.public_key(), std::nullopt);
  ASSERT_TRUE(resync.ok()) << resync.error();
  auto back = a_.engine->process_message_with_options(id, resync->commit, true);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->message_type, ProcessedMessageType::staged_commit);
  ASSERT_TRUE(fresh.engine->merge_pending_commit(id).ok());
  // The resync removes B's old leaf, and the joiner takes the leftmost free one. A holds leaf 0
  // and C leaf 2, so B is back at 1.
  EXPECT_EQ(*fresh.engine->group_own_index(id), 1u);
  EXPECT_EQ(*fresh.engine->group_epoch_authenticator(id), *a_.engine->group_epoch_authenticator(id));
  auto hello = fresh.engine->process_message(id, send(a_, id, "revoilà"));
  ASSERT_TRUE(hello.ok()) << hello.error();
  EXPECT_EQ(hello->application_message, B("revoilà"));
}

// The summary of a group information names the member that signed it, the
// one whose key the external join verifies the same bytes with: a group
// information that names another member as its signer fails both.
TEST_F(ExternalJoinTest, TheSummaryNamesTheSignerTheJoinVerifies) {
  const mls::Bytes id = B("ext-summary");
  converse_setup(id);
  // B signs this one, from leaf 1, so a summary that simply named the first member would not pass.
  const mls::Bytes info = *b_.engine->export_group_info(id, b_.device.signer());
  auto summary = mls_group_info_summary(info);
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary->group_id, id);
  EXPECT_EQ(summary->epoch, 1u);
  EXPECT_EQ(summary->signer_signature_key, b_.device.public_key());
  EXPECT_EQ(summary->member_signature_keys,
            (std::vector<mls::Bytes>{a_.device.public_key(), b_.device.public_key()}));

  mls::MLSMessage message = *mls::MLSMessage::from_bytes(info);
  // The signature is still B's, but the signer field now points to leaf 0, A. Verification
  // therefore uses A's key and fails, although the bytes parse.
  std::get<mls::GroupInfo>(message.body).signer = 0;
  const mls::Bytes other_signer = *message.to_bytes();
  // The GroupInfo without its MLSMessage frame: the summary takes the framed form and refuses this
  // one, even though its content and signature are unchanged.
  const mls::Bytes bare =
      std::get<mls::GroupInfo>(mls::MLSMessage::from_bytes(info)->body).to_bytes().value();
  mls::Bytes trailing = info;
  trailing.push_back(0);
  for (const mls::Bytes& bad : {other_signer, bare, trailing}) {
    auto refused = mls_group_info_summary(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error(), StartsWith("Invalid group info: "));
  }
  EXPECT_EQ(mls_group_info_summary(send(a_, id, "x")).error(), "Invalid group info: Not a GroupInfo message");

  Side c;
  c.path = dir_ / "c.db";
  c.key_seed = 3;
  c.open();
  auto join = [&](const mls::Bytes& group_info) {
    return c.engine->join_group_external_commit(config(), group_info, std::nullopt, c.device.signer(),
                                                c.device.public_key(), c.device.public_key(), std::nullopt);
  };
  // The altered bytes are tried first, then the true ones on the same engine, so the refused join
  // must leave nothing behind that blocks the second.
  EXPECT_FALSE(join(other_signer).ok());
  auto joined = join(info);
  ASSERT_TRUE(joined.ok()) << joined.error();
  // A is still at the epoch of `info`, since sending an application message does not change it, so
  // it can take C's commit.
  ASSERT_TRUE(a_.engine->process_message(id, joined->commit).ok());
}

TEST_F(ExternalJoinTest, MalformedSignerAnswersOnAClosedEngine) {
  b_.engine->close();
  // The signer is parsed before the engine's state is checked, as in the welcome joins. Below, a
  // valid signer with an equally empty group information gets the closed text, so that check comes
  // before the group information is read.
  auto r = b_.engine->join_group_external_commit(config(), {}, std::nullopt, mls::SecureBytes{'{'}, {}, {},
                                                 std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error(), "MlsEngine is closed");
  auto closed = external(true, {});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), "MlsEngine is closed");
}

}  // namespace
}  // namespace kestrel::engine
