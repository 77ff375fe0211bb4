// The kept result of a group's last processed message: given once more for
// the same bytes, to the caller that asks for it, until the group's next
// message; saved with the ratchet step; every other caller unchanged.
#include "engine/kept_result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "mls/storage.h"
#include "two_engines.h"

namespace kestrel::engine {
namespace {

using test::B;
using ::testing::StartsWith;

bool same(const ProcessedMessageResult& a, const ProcessedMessageResult& b) {
  return a.message_type == b.message_type && a.sender_leaf_index == b.sender_leaf_index &&
         a.epoch == b.epoch && a.application_message == b.application_message &&
         a.staged_commit_merged == b.staged_commit_merged && a.proposal_stored == b.proposal_stored &&
         a.proposal_type == b.proposal_type;
}

class KeptResultTest : public test::TwoEngines {
 protected:
  static mls::Result<ProcessedMessageResult> keeping(test::Side& side, const mls::Bytes& id,
                                                     const mls::Bytes& message) {
    return side.engine->process_message_keeping_result(id, message, true);
  }
  // Whether the group's rows hold the kept result (a load of the group).
  static bool kept_row(test::Side& side, const mls::Bytes& id) {
    auto seen =
        side.engine->run_read_only<bool>(Load::for_group(id), [&](EngineProvider& p) -> mls::Result<bool> {
          return p.snapshot()
              .snapshot_get(mls::storage_key(kKeptResultLabel, mls::group_key_text(id)))
              .has_value();
        });
    EXPECT_TRUE(seen.ok()) << seen.error();
    return seen.ok() && *seen;
  }
};

TEST_F(KeptResultTest, TheSameBytesGetTheSameResultOnceMoreAndNothingElseDoes) {
  const mls::Bytes id = B("kept-1");
  converse_setup(id);
  const mls::Bytes message = send(a_, id, "bonjour");
  auto first = keeping(b_, id, message);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->application_message, B("bonjour"));
  EXPECT_EQ(first->sender_leaf_index, 0u);
  EXPECT_EQ(first->epoch, 1u);

  // Across a close and a reopen, and without writing anything.
  b_.reopen();
  const std::string before = b_.file();
  auto again = keeping(b_, id, message);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(same(*again, *first));
  EXPECT_EQ(b_.file(), before);

  // Every other form refuses the used message as before, and their
  // refusals leave the kept result.
  using Form = std::function<mls::Result<ProcessedMessageResult>()>;
  const std::vector<std::pair<const char*, Form>> others{
      {"process_message", [&] { return b_.engine->process_message(id, message); }},
      {"process_message_with_options",
       [&] { return b_.engine->process_message_with_options(id, message, true); }},
      {"process_message_with_inspect",
       [&]() -> mls::Result<ProcessedMessageResult> {
         auto r = b_.engine->process_message_with_inspect(id, message);
         if (!r.ok()) return std::move(r).take_error();
         return ProcessedMessageResult{};
       }},
  };
  for (const auto& [name, form] : others) {
    auto refused = form();
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_THAT(refused.error(), StartsWith("Failed to process message: ")) << name;
  }
  EXPECT_EQ(b_.file(), before);

  // Other bytes are processed, not answered from what is kept: one byte
  // altered is refused.
  mls::Bytes altered = message;
  altered.back() ^= 1;
  auto other = keeping(b_, id, altered);
  ASSERT_FALSE(other.ok());
  EXPECT_THAT(other.error(), StartsWith("Failed to process message: "));
  auto still = keeping(b_, id, message);
  ASSERT_TRUE(still.ok()) << still.error();
  EXPECT_TRUE(same(*still, *first));
}

// What comes between the message and its second asking: the next message of
// the group ends the kept result, in whatever form it is processed; a new
// state of the group does too; the rest leaves it.
TEST_F(KeptResultTest, TheGroupsNextMessageEndsIt) {
  struct Case {
    const char* name;
    std::function<void(const mls::Bytes&)> between;
    const char* refusal;  // null: the result comes once more
  };
  const std::vector<Case> cases{
      {"the next message, kept",
       [this](const mls::Bytes& id) { ASSERT_TRUE(keeping(b_, id, send(a_, id, "suite")).ok()); },
       "Failed to process message: "},
      {"the next message, plain",
       [this](const mls::Bytes& id) {
         ASSERT_TRUE(b_.engine->process_message(id, send(a_, id, "suite")).ok());
       },
       "Failed to process message: "},
      {"the next message, inspected",
       [this](const mls::Bytes& id) {
         ASSERT_TRUE(b_.engine->process_message_with_inspect(id, send(a_, id, "suite")).ok());
       },
       "Failed to process message: "},
      {"the group deleted", [this](const mls::Bytes& id) { ASSERT_TRUE(b_.engine->delete_group(id).ok()); },
       "No group found in storage"},
      {"a message refused",
       [this](const mls::Bytes& id) {
         ASSERT_FALSE(keeping(b_, id, mls::Bytes{1, 2, 3}).ok());
       },
       nullptr},
      {"a message sent", [this](const mls::Bytes& id) { send(b_, id, "réponse"); }, nullptr},
      {"a commit made here",
       [this](const mls::Bytes& id) { ASSERT_TRUE(b_.engine->self_update(id, b_.device.signer()).ok()); },
       nullptr},
      {"queries",
       [this](const mls::Bytes& id) {
         ASSERT_TRUE(b_.engine->group_epoch(id).ok());
         ASSERT_TRUE(b_.engine->group_members(id).ok());
       },
       nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const mls::Bytes id = B("kept-next-" + std::to_string(n++));
    converse_setup(id);
    const mls::Bytes message = send(a_, id, "bonjour");
    ASSERT_TRUE(keeping(b_, id, message).ok());
    c.between(id);
    auto asked = keeping(b_, id, message);
    if (c.refusal) {
      ASSERT_FALSE(asked.ok());
      EXPECT_THAT(asked.error(), StartsWith(c.refusal));
    } else {
      ASSERT_TRUE(asked.ok()) << asked.error();
      EXPECT_EQ(asked->application_message, B("bonjour"));
    }
  }
}

// A proposal and a commit are answered once more as they were taken, and
// taken once: the queue holds the proposal once, the group moved one epoch.
TEST_F(KeptResultTest, AProposalOrACommitGivenBackIsNotTakenTwice) {
  const mls::Bytes id = B("kept-2");
  converse_setup(id);
  auto leave = b_.engine->leave_group(id, b_.device.signer());
  ASSERT_TRUE(leave.ok()) << leave.error();
  auto proposal = keeping(a_, id, leave->message);
  ASSERT_TRUE(proposal.ok()) << proposal.error();
  EXPECT_TRUE(proposal->proposal_stored);
  a_.reopen();
  auto proposal_again = keeping(a_, id, leave->message);
  ASSERT_TRUE(proposal_again.ok()) << proposal_again.error();
  EXPECT_TRUE(same(*proposal_again, *proposal));
  EXPECT_EQ(a_.engine->group_pending_proposals(id)->size(), 1u);

  // A commits the removal; B takes it and is out of the group.
  auto committed = a_.engine->commit_to_pending_proposals(id, a_.device.signer());
  ASSERT_TRUE(committed.ok()) << committed.error();
  auto removed = keeping(b_, id, committed->commit);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(removed->staged_commit_merged);
  EXPECT_EQ(removed->epoch, 1u);
  b_.reopen();
  auto removed_again = keeping(b_, id, committed->commit);
  ASSERT_TRUE(removed_again.ok()) << removed_again.error();
  EXPECT_TRUE(same(*removed_again, *removed));
  auto active = b_.engine->group_is_active(id);
  ASSERT_TRUE(active.ok()) << active.error();
  EXPECT_FALSE(*active);

  // A commit that leaves this member in: merged once, the next epoch's
  // messages read.
  const mls::Bytes id2 = B("kept-3");
  converse_setup(id2);
  auto update = a_.engine->self_update(id2, a_.device.signer());
  ASSERT_TRUE(update.ok()) << update.error();
  auto merged = keeping(b_, id2, update->commit);
  ASSERT_TRUE(merged.ok()) << merged.error();
  auto merged_again = keeping(b_, id2, update->commit);
  ASSERT_TRUE(merged_again.ok()) << merged_again.error();
  EXPECT_TRUE(same(*merged_again, *merged));
  EXPECT_EQ(*b_.engine->group_epoch(id2), 2u);
  auto next = keeping(b_, id2, send(a_, id2, "époque deux"));
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->application_message, B("époque deux"));
}

// The result is kept in the ratchet step's transaction: when its row cannot
// be written, the step is not saved either, and the message reads later.
TEST_F(KeptResultTest, KeptInTheTransactionOfTheRatchetStep) {
  const mls::Bytes id = B("kept-4");
  converse_setup(id);
  const mls::Bytes message = send(a_, id, "bonjour");
  b_.engine->close();
  test::run_sql(
      b_.path, b_.key_seed,
      "CREATE TRIGGER refuse BEFORE INSERT ON mls_storage WHEN substr(NEW.key, 1, 20) = "
      "CAST('KeptProcessedMessage' AS BLOB) BEGIN SELECT RAISE(ABORT, 'refused by test trigger'); END;");
  b_.open();
  const std::string before = b_.file();
  auto failed = keeping(b_, id, message);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to upsert: refused by test trigger");
  EXPECT_EQ(b_.file(), before);
  EXPECT_FALSE(kept_row(b_, id));

  b_.engine->close();
  test::run_sql(b_.path, b_.key_seed, "DROP TRIGGER refuse;");
  b_.open();
  auto read = keeping(b_, id, message);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->application_message, B("bonjour"));
  EXPECT_TRUE(kept_row(b_, id));
  // A plain processing of the group's next message ends it on disk too.
  ASSERT_TRUE(b_.engine->process_message(id, send(a_, id, "suite")).ok());
  EXPECT_FALSE(kept_row(b_, id));
}

// The caller has stored what a message carried: the release of its bytes
// ends the kept result on disk, and those bytes are refused as used from
// then on; the release of any other bytes leaves it, and one with nothing
// to release writes nothing.
TEST_F(KeptResultTest, ReleasedForItsOwnBytesOnly) {
  const mls::Bytes id = B("kept-release");
  converse_setup(id);
  const mls::Bytes earlier = send(a_, id, "bonjour");
  ASSERT_TRUE(keeping(b_, id, earlier).ok());
  const mls::Bytes message = send(a_, id, "à voir une fois");
  ASSERT_TRUE(keeping(b_, id, message).ok());

  // Bytes the result was not kept for: an earlier message of the group (its
  // caller may not have stored the last one yet), bytes never taken, a
  // group not held here.
  const std::string kept = b_.file();
  struct Other {
    const char* name;
    mls::Bytes group;
    mls::Bytes bytes;
  };
  const std::vector<Other> others{
      {"an earlier message", id, earlier},
      {"bytes never taken", id, send(a_, id, "jamais lu")},
      {"a group not held", B("kept-nowhere"), message},
  };
  for (const Other& o : others) {
    SCOPED_TRACE(o.name);
    auto released = b_.engine->release_kept_result(o.group, o.bytes);
    ASSERT_TRUE(released.ok()) << released.error();
    EXPECT_EQ(b_.file(), kept);
  }
  auto still = keeping(b_, id, message);
  ASSERT_TRUE(still.ok()) << still.error();
  EXPECT_EQ(still->application_message, B("à voir une fois"));

  // Its own bytes: the record goes, across a reopen too, and the message is
  // refused as used by the keeping form as by the others.
  auto released = b_.engine->release_kept_result(id, message);
  ASSERT_TRUE(released.ok()) << released.error();
  EXPECT_NE(b_.file(), kept);
  b_.reopen();
  EXPECT_FALSE(kept_row(b_, id));
  auto refused = keeping(b_, id, message);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), StartsWith("Failed to process message: "));
  EXPECT_FALSE(kept_row(b_, id));

  // Released again, or nothing kept at all: nothing written.
  const std::string none = b_.file();
  ASSERT_TRUE(b_.engine->release_kept_result(id, message).ok());
  ASSERT_TRUE(b_.engine->release_kept_result(id, earlier).ok());
  EXPECT_EQ(b_.file(), none);

  // The group goes on: its next message is taken and kept as before, and a
  // commit's result is released the same way.
  auto next = keeping(b_, id, send(a_, id, "suite"));
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(next->application_message, B("suite"));
  EXPECT_TRUE(kept_row(b_, id));
  auto update = a_.engine->self_update(id, a_.device.signer());
  ASSERT_TRUE(update.ok()) << update.error();
  ASSERT_TRUE(keeping(b_, id, update->commit).ok());
  ASSERT_TRUE(b_.engine->release_kept_result(id, update->commit).ok());
  EXPECT_FALSE(kept_row(b_, id));
  auto commit_again = keeping(b_, id, update->commit);
  ASSERT_FALSE(commit_again.ok());
  EXPECT_THAT(commit_again.error(), StartsWith("Failed to process message: "));
  EXPECT_EQ(*b_.engine->group_epoch(id), 2u);
}

// The record's form: written compact, read back whole, refused when it is
// not exactly one record.
TEST(KeptResultRecord, ReadsBackWhatIsWrittenAndRefusesTheRest) {
  const mls::Bytes hash(32, 7);
  std::string hash_text = "[";
  for (int i = 0; i < 32; ++i) hash_text += i ? ",7" : "7";
  hash_text += "]";

  ProcessedMessageResult message;
  message.sender_leaf_index = 2;
  message.epoch = 5;
  message.application_message = B("hi");
  const mls::SecureBytes written = encode_kept_result(hash, message);
  EXPECT_EQ(std::string(written.begin(), written.end()),
            "{\"message_hash\":" + hash_text +
                ",\"message_type\":0,\"sender_leaf_index\":2,\"epoch\":5,\"application_message\":\"aGk=\","
                "\"staged_commit_merged\":false,\"proposal_stored\":false,\"proposal_type\":null}");

  ProcessedMessageResult proposal;
  proposal.message_type = ProcessedMessageType::proposal;
  proposal.epoch = 1ull << 40;
  proposal.proposal_stored = true;
  proposal.proposal_type = MlsProposalType::custom;
  ProcessedMessageResult commit;
  commit.message_type = ProcessedMessageType::staged_commit;
  commit.staged_commit_merged = true;
  for (const ProcessedMessageResult& r : {message, proposal, commit}) {
    auto decoded = decode_kept_result(encode_kept_result(hash, r));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->message_hash, hash);
    EXPECT_TRUE(same(std::move(*decoded).take(), r));
  }

  const std::string rest =
      ",\"message_type\":0,\"sender_leaf_index\":null,\"epoch\":1,\"application_message\":null,"
      "\"staged_commit_merged\":false,\"proposal_stored\":false,\"proposal_type\":null";
  const std::string good = "{\"message_hash\":" + hash_text + rest + "}";
  struct Form {
    std::string text;
    bool reads;
  };
  const std::vector<Form> forms{
      {good, true},
      {"{\"later\":[1]," + good.substr(1), true},
      {good + " x", false},
      {"{\"message_hash\":" + hash_text + ",\"message_hash\":" + hash_text + rest + "}", false},
      {"{\"message_hash\":" + hash_text + "}", false},
      {"{\"message_hash\":[7,7]" + rest + "}", false},
      {"{\"message_hash\":" + hash_text + ",\"message_type\":3" + rest.substr(rest.find(",\"sender")) + "}",
       false},
      {"{\"message_hash\":" + hash_text + rest.substr(0, rest.rfind("null")) + "8}", false},
  };
  for (const Form& f : forms) {
    auto decoded = decode_kept_result(mls::SecureBytes(f.text));
    EXPECT_EQ(decoded.ok(), f.reads) << f.text;
    if (!decoded.ok()) {
      EXPECT_THAT(decoded.error(), StartsWith("Serialization error: ")) << f.text;
    }
  }
}

}  // namespace
}  // namespace kestrel::engine
