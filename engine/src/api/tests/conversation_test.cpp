// Two engines on two database files holding one conversation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "two_engines.h"

namespace kestrel::engine {
namespace {

using test::B;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// These tests drive two engines through the fixture's a_ and b_, each a side with its own database
// file and device, and check what one side can read of what the other wrote. Most of them let
// converse_setup put both sides in one group, pass bytes by hand from one engine to the other,
// then compare the processed result, the error text or the stored group state. Order matters
// throughout: a message or commit is handed over in the epoch it was made in, and reopening a side
// in between forces its state to come from the file.
class ConversationTest : public test::TwoEngines {};

TEST_F(ConversationTest, MessagesGoBothWaysAcrossReopens) {
  const mls::Bytes id = B("conversation-1");
  converse_setup(id);

  const mls::Bytes to_b = send(a_, id, "bonjour", B("header"));
  a_.reopen();
  b_.reopen();
  auto got = b_.engine->process_message(id, to_b);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->message_type, ProcessedMessageType::application);
  EXPECT_EQ(got->application_message, B("bonjour"));
  // A holds leaf 0 and B leaf 1, which the member list at the end of the test confirms.
  // Application messages leave the epoch alone, so it is still 1 after both directions.
  EXPECT_EQ(got->sender_leaf_index, 0u);
  EXPECT_EQ(got->epoch, 1u);
  EXPECT_FALSE(got->staged_commit_merged);
  EXPECT_FALSE(got->proposal_stored);
  EXPECT_FALSE(got->proposal_type);

  // B is reopened after receiving and again after sending, so its answer is built from stored
  // state and A reads it with no help from B's memory.
  b_.reopen();
  const mls::Bytes to_a = send(b_, id, "salut");
  b_.reopen();
  auto back = a_.engine->process_message(id, to_a);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->application_message, B("salut"));
  EXPECT_EQ(back->sender_leaf_index, 1u);

  // The key of a processed message is gone from storage: a replay fails.
  a_.reopen();
  auto replay = a_.engine->process_message(id, to_a);
  ASSERT_FALSE(replay.ok());
  EXPECT_THAT(replay.error(), StartsWith("Failed to process message: "));

  // Both see the same group.
  for (test::Side* s : {&a_, &b_}) {
    auto members = s->engine->group_members(id);
    ASSERT_TRUE(members.ok()) << members.error();
    ASSERT_EQ(members->size(), 2u);
    EXPECT_EQ((*members)[0].signature_key, a_.device.public_key());
    EXPECT_EQ((*members)[1].signature_key, b_.device.public_key());
    EXPECT_EQ(*s->engine->group_epoch(id), 1u);
    EXPECT_TRUE(*s->engine->group_is_active(id));
  }
  EXPECT_EQ(*a_.engine->group_own_index(id), 0u);
  EXPECT_EQ(*b_.engine->group_own_index(id), 1u);
}

TEST_F(ConversationTest, AlteredAuthenticatedDataIsRefused) {
  const mls::Bytes id = B("conversation-aad");
  converse_setup(id);
  mls::Bytes message = send(a_, id, "texte", B("AAD!"));
  // The authenticated data travels in clear: find it and alter one byte.
  const mls::Bytes aad = B("AAD!");
  // The iterator is kept because it serves twice: XOR with 1 turns the 'A' (0x41) into '@' (0x40),
  // and the same XOR later turns it back, giving the exact original bytes.
  auto at = std::search(message.begin(), message.end(), aad.begin(), aad.end());
  ASSERT_NE(at, message.end());
  *at ^= 1;
  auto r = b_.engine->process_message(id, message);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Failed to process message: "));
  // The unaltered message still reads (nothing was consumed by the failure).
  *at ^= 1;
  auto ok = b_.engine->process_message(id, message);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->application_message, B("texte"));
}

TEST_F(ConversationTest, QueuedProposalBlocksMessagesUntilCommitted) {
  const mls::Bytes id = B("conversation-2");
  converse_setup(id);
  // Leaving yields only a proposal. In MLS a member cannot commit its own removal, so B stays in
  // the group until A commits.
  auto leave = b_.engine->leave_group(id, b_.device.signer());
  ASSERT_TRUE(leave.ok()) << leave.error();

  auto got = a_.engine->process_message(id, leave->message);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->message_type, ProcessedMessageType::proposal);
  EXPECT_TRUE(got->proposal_stored);
  EXPECT_EQ(got->proposal_type, MlsProposalType::remove);
  EXPECT_FALSE(got->application_message);
  EXPECT_FALSE(got->staged_commit_merged);
  EXPECT_EQ(got->sender_leaf_index, 1u);

  a_.reopen();
  // MLS forbids application messages while proposals are waiting for a commit. A was just
  // reopened, so the refusal also shows that the queued proposal was read back from the file.
  auto blocked = a_.engine->create_message(id, a_.device.signer(), B("x"), std::nullopt);
  ASSERT_FALSE(blocked.ok());
  EXPECT_THAT(blocked.error(), StartsWith("Failed to create message: "));

  // A commits the queued removal; B processes it and is out.
  auto committed = a_.engine->commit_to_pending_proposals(id, a_.device.signer());
  ASSERT_TRUE(committed.ok()) << committed.error();
  const mls::Bytes commit = committed->commit;
  auto removed = b_.engine->process_message_with_inspect(id, commit);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(removed->message_type, ProcessedMessageType::staged_commit);
  // This is the epoch the commit was made in, not the one it leads to.
  EXPECT_EQ(removed->epoch, 1u);
  ASSERT_TRUE(removed->staged_commit);
  EXPECT_TRUE(removed->staged_commit->self_removed);
  EXPECT_EQ(removed->staged_commit->removed_leaf_indices, std::vector<uint32_t>{1});
  // The group can still be queried after B's removal; it answers as inactive, and sending in it
  // fails.
  EXPECT_FALSE(*b_.engine->group_is_active(id));
  auto after = b_.engine->create_message(id, b_.device.signer(), B("x"), std::nullopt);
  ASSERT_FALSE(after.ok());
  EXPECT_THAT(after.error(), StartsWith("Failed to create message: "));
  // A's own commit has emptied its queue, so the call that was refused above now succeeds.
  EXPECT_TRUE(a_.engine->create_message(id, a_.device.signer(), B("x"), std::nullopt).ok());
}

TEST_F(ConversationTest, ACommitIsMergedAtOnce) {
  const mls::Bytes id = B("conversation-3");
  converse_setup(id);
  // The third member gets its own file in the fixture's folder and a key seed of its own.
  test::Side c;
  c.path = dir_ / "c.db";
  c.key_seed = 3;
  c.open();
  const mls::Bytes kp = key_package(c);
  auto add_c = a_.engine->add_members(id, a_.device.signer(), {kp});
  ASSERT_TRUE(add_c.ok()) << add_c.error();
  const Added added{add_c->commit, add_c->welcome};

  // B must take this commit before C's message arrives, since C writes in the epoch that the
  // commit opens.
  auto got = b_.engine->process_message_with_inspect(id, added.commit);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->message_type, ProcessedMessageType::staged_commit);
  EXPECT_EQ(got->epoch, 1u);
  EXPECT_EQ(got->sender_leaf_index, 0u);
  ASSERT_TRUE(got->staged_commit);
  // The inspection reports added members as encoded credentials, so the expected value is taken
  // from the key package C handed out.
  auto kp_decoded = mls::KeyPackage::from_bytes(kp);
  ASSERT_TRUE(kp_decoded.ok());
  EXPECT_EQ(got->staged_commit->added_credentials,
            std::vector<mls::Bytes>{*kp_decoded->leaf_node.credential.to_bytes()});
  EXPECT_FALSE(got->staged_commit->self_removed);
  // The result above says epoch 1, where the commit was made, while the stored group is already at
  // 2: processing merged the commit without a further call.
  EXPECT_EQ(*b_.engine->group_epoch(id), 2u);

  auto joined = c.engine->join_group_from_welcome(config(), added.welcome, std::nullopt, c.device.signer());
  ASSERT_TRUE(joined.ok()) << joined.error();
  auto hello = c.engine->create_message(id, c.device.signer(), B("coucou"), std::nullopt);
  ASSERT_TRUE(hello.ok()) << hello.error();
  for (test::Side* s : {&a_, &b_}) {
    auto r = s->engine->process_message(id, hello->message);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->application_message, B("coucou"));
    // Leaves 0 and 1 are taken, so C sits at leaf 2.
    EXPECT_EQ(r->sender_leaf_index, 2u);
  }
}

TEST_F(ConversationTest, OwnMessagesComingBackHaveTheirTexts) {
  const mls::Bytes id = B("conversation-4");
  converse_setup(id);
  const mls::Bytes mine = send(a_, id, "moi");
  const std::string before = a_.file();
  auto own = a_.engine->process_message(id, mine);
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(
      own.error(),
      "Cannot decrypt own message: the sender ratchet is encryption-only, so a PrivateMessage this client "
      "authored cannot be read back");
  EXPECT_EQ(own.error().size(), 127u);

  // With merge off, the commit stays pending on A's side, so the returning bytes have a pending
  // commit to match.
  const Added pending = add(a_, id, {}, /*merge=*/false);
  auto fanned = a_.engine->process_message(id, pending.commit);
  ASSERT_FALSE(fanned.ok());
  EXPECT_EQ(
      fanned.error(),
      "Own commit fanned back by the delivery service matched a pending commit; this engine merges commits "
      "when it creates them, so there is nothing left to merge");
  EXPECT_EQ(fanned.error().size(), 155u);
  (void)before;
}

// A trigger stored in the closed file refuses every update of a row.
void refuse_updates(const std::filesystem::path& path, uint8_t key_seed) {
  // The trigger fires on updates, not plain inserts, which suffices because the group's rows
  // already exist after setup. The RAISE text becomes SQLite's error message, and the engine puts
  // "Failed to upsert: " before it.
  test::run_sql(path, key_seed,
                "CREATE TRIGGER refuse BEFORE UPDATE ON mls_storage "
                "BEGIN SELECT RAISE(ABORT, 'refused by test trigger'); END;");
}

// When the write-back fails, the operation answers its text and hands out
// nothing: no message whose ratchet step is not on disk, no plaintext whose
// key consumption is not saved.
TEST_F(ConversationTest, AFailedWriteBackAnswersItsTextAndNoResult) {
  const mls::Bytes id = B("conversation-5");
  converse_setup(id);
  // This message has to be made before A's file gets the trigger, because afterwards A can no
  // longer send.
  const mls::Bytes to_b = send(a_, id, "avant");
  a_.engine->close();
  refuse_updates(a_.path, a_.key_seed);
  a_.open();
  // The snapshot is taken after reopening, so anything written by the trigger or by opening is
  // already in it and only the failed call could cause a difference.
  const std::string before = a_.file();
  auto sent = a_.engine->create_message(id, a_.device.signer(), B("jamais"), std::nullopt);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "Failed to upsert: refused by test trigger");
  EXPECT_EQ(a_.file(), before);

  b_.engine->close();
  refuse_updates(b_.path, b_.key_seed);
  b_.open();
  const std::string b_before = b_.file();
  auto got = b_.engine->process_message(id, to_b);
  ASSERT_FALSE(got.ok());
  // The text lacks the "Failed to process message: " prefix that a refused message gets, so the
  // failure came from the write-back.
  EXPECT_EQ(got.error(), "Failed to upsert: refused by test trigger");
  EXPECT_EQ(b_.file(), b_before);
}

}  // namespace
}  // namespace kestrel::engine
