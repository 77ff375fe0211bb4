/*
 * Pins the exact key bytes and record formats of the storage layer. The first tests build keys
 * alone: a label, a JSON text naming the object, and two closing bytes. The fixture then runs
 * Storage over a MemoryStore and also looks at the store directly, which shows what was really
 * written. A list is one record under one key, and the proposal queue combines such a list of
 * references with a separate record for each proposal.
 */
#include "mls/storage.h"

#include <gtest/gtest.h>

#include <string>

namespace mls {
namespace {

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string str(const SecureBytes& b) { return std::string(b.begin(), b.end()); }
SecureBytes S(const std::string& s) { return SecureBytes(std::string_view(s)); }
// A view without a copy: the text must outlive the span, as the string literals passed here do.
ByteSpan span(std::string_view s) { return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
// The length 2 is needed, because a plain C string would end at the zero byte and lose both.
std::string with_version(const std::string& s) { return s + std::string("\x00\x01", 2); }

TEST(StorageKeys, TreeKeyOfGroup0102IsByteExact) {
  const Bytes key = storage_key(label::tree, group_key_text(Bytes{1, 2}));
  const Bytes expected = {0x54, 0x72, 0x65, 0x65, 0x7B, 0x22, 0x76, 0x61, 0x6C, 0x75,
                          0x65, 0x22, 0x3A, 0x7B, 0x22, 0x76, 0x65, 0x63, 0x22, 0x3A,
                          0x5B, 0x31, 0x2C, 0x32, 0x5D, 0x7D, 0x7D, 0x00, 0x01};
  EXPECT_EQ(key, expected);
  // Vector growth tends to leave spare capacity, so this checks that the key is allocated at its
  // final size.
  EXPECT_EQ(key.capacity(), key.size());
}

TEST(StorageKeys, KeyTextsOfEveryKind) {
  EXPECT_EQ(str(epoch_key_pairs_key(Bytes{1}, 5, 10)),
            with_version("EpochKeyPairs{\"value\":{\"vec\":[1]}}5_10"));
  // Without the separator these two would share a key.
  EXPECT_NE(epoch_key_pairs_key(Bytes{1}, 1, 23), epoch_key_pairs_key(Bytes{1}, 12, 3));
  // A proposal's key holds the group and the reference as a two-element JSON array, so equal
  // references in two groups stay apart.
  EXPECT_EQ(str(storage_key(label::queued_proposal, queued_proposal_key_text(Bytes{1}, Bytes{2}))),
            with_version("QueuedProposal[{\"value\":{\"vec\":[1]}},{\"value\":{\"vec\":[2]}}]"));
  EXPECT_EQ(str(storage_key(label::key_package, group_key_text(Bytes{}))),
            with_version("KeyPackage{\"value\":{\"vec\":[]}}"));
  EXPECT_EQ(encryption_key_text(Bytes{9, 200}), "{\"key\":{\"vec\":[9,200]}}");

  // The id is the public key, the label and the 16-bit number with its high byte first: 1 + 22 + 2
  // = 25 bytes for the one-byte key 7.
  const Bytes id = signature_key_id(Bytes{7}, 0x0807);
  ASSERT_EQ(id.size(), 1u + 22u + 2u);
  EXPECT_EQ(id.front(), 7);
  EXPECT_EQ(str(Bytes(id.begin() + 1, id.end() - 2)), std::string(kSignatureKeyLabel));
  EXPECT_EQ(id[23], 0x08);
  EXPECT_EQ(id[24], 0x07);
  std::string expected = "{\"value\":[7";
  // The text form lists the id's bytes in decimal, so 0x0807 ends up as 8,7 and not as 2055.
  for (char c : kSignatureKeyLabel) expected += "," + std::to_string(static_cast<int>(c));
  expected += ",8,7]}";
  EXPECT_EQ(signature_key_text(Bytes{7}, 0x0807), expected);

  PreSharedKeyID ext;
  ext.psktype = PskType::external;
  ext.psk_id = {3, 4};
  EXPECT_EQ(psk_key_text(ext), "{\"External\":{\"psk_id\":{\"vec\":[3,4]}}}");
  PreSharedKeyID res;
  // Usage, group and epoch together identify a resumption key, while an external one is found by
  // psk_id alone.
  res.psktype = PskType::resumption;
  res.usage = ResumptionPskUsage::branch;
  res.psk_group_id = {5};
  res.psk_epoch = 42;
  EXPECT_EQ(
      psk_key_text(res),
      "{\"Resumption\":{\"usage\":\"Branch\",\"psk_group_id\":{\"value\":{\"vec\":[5]}},\"psk_epoch\":42}}");
}

TEST(StorageKeys, GlobalLabelsArePrefixTests) {
  const std::pair<std::string_view, bool> cases[] = {{label::key_package, true},
                                                     {label::psk, true},
                                                     {label::encryption_key_pair, true},
                                                     {label::signature_key_pair, true},
                                                     {label::tree, false},
                                                     {label::join_config, false},
                                                     {label::epoch_key_pairs, false},
                                                     {label::epoch_secrets, false},
                                                     {label::group_state, false}};
  // The group text is the same in each case, so only the label can change the answer.
  for (const auto& [l, global] : cases) {
    SCOPED_TRACE(std::string(l));
    EXPECT_EQ(is_global_key(storage_key(l, group_key_text(Bytes{1}))), global);
  }
}

class StorageTest : public ::testing::Test {
 protected:
  // Reads below Storage to get the stored bytes themselves. A missing record gives nullopt, which
  // keeps it distinct from an empty list, stored as [].
  std::optional<std::string> raw(std::string_view l, const Bytes& g) const {
    auto v = store_.get(storage_key(l, group_key_text(g)));
    if (!v) return std::nullopt;
    return str(*v);
  }
  // Must stay declared before storage_, which refers to it and is constructed after it.
  MemoryStore store_;
  Storage storage_{store_};
  const Bytes g_{1};
};

TEST_F(StorageTest, RecordsWriteReadDeleteAndAbsentKeysAreNoFailure) {
  auto absent = storage_.read_group(label::tree, g_);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  ASSERT_TRUE(storage_.remove_group(label::tree, g_).ok());

  ASSERT_TRUE(storage_.write_group(label::tree, g_, S("{\"a\":1}")).ok());
  auto read = storage_.read_group(label::tree, g_);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ(str(**read), "{\"a\":1}");
  ASSERT_TRUE(storage_.remove_group(label::tree, g_).ok());
  EXPECT_TRUE(store_.entries().empty());
}

TEST_F(StorageTest, ListAppendKeepsOrderAndDuplicatesRemoveTakesTheFirstMatch) {
  ASSERT_TRUE(storage_.append(label::own_leaf_nodes, g_, span("[1]")).ok());
  // Each item is kept as an array of its byte values: the three characters of [1] become 91, 49,
  // 93.
  EXPECT_EQ(raw(label::own_leaf_nodes, g_), "[[91,49,93]]");
  ASSERT_TRUE(storage_.append(label::own_leaf_nodes, g_, span("\"b\"")).ok());
  ASSERT_TRUE(storage_.append(label::own_leaf_nodes, g_, span("[1]")).ok());
  auto items = storage_.read_list(label::own_leaf_nodes, g_);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ(str((*items)[0]), "[1]");
  EXPECT_EQ(str((*items)[1]), "\"b\"");
  EXPECT_EQ(str((*items)[2]), "[1]");

  ASSERT_TRUE(storage_.remove_item(label::own_leaf_nodes, g_, span("[1]")).ok());
  items = storage_.read_list(label::own_leaf_nodes, g_);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(str((*items)[0]), "\"b\"");
  EXPECT_EQ(str((*items)[1]), "[1]");

  // Not in the list: written back with the same bytes.
  const auto before = raw(label::own_leaf_nodes, g_);
  ASSERT_TRUE(storage_.remove_item(label::own_leaf_nodes, g_, span("[2]")).ok());
  EXPECT_EQ(raw(label::own_leaf_nodes, g_), before);

  ASSERT_TRUE(storage_.remove_item(label::own_leaf_nodes, g_, span("\"b\"")).ok());
  ASSERT_TRUE(storage_.remove_item(label::own_leaf_nodes, g_, span("[1]")).ok());
  // Removing the last item leaves an empty list record rather than deleting the key.
  EXPECT_EQ(raw(label::own_leaf_nodes, g_), "[]");
}

TEST_F(StorageTest, ListOperationsOnAbsentOrUndecodableLists) {
  ASSERT_TRUE(storage_.remove_item(label::own_leaf_nodes, g_, span("[1]")).ok());
  // Removing from a list that does not exist must not create one.
  EXPECT_TRUE(store_.entries().empty());
  auto empty = storage_.read_list(label::own_leaf_nodes, g_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // Cut-off JSON is put straight into the store to stand for a damaged list.
  store_.insert(storage_key(label::own_leaf_nodes, group_key_text(g_)), S("[[1,2],"));
  const auto bad = raw(label::own_leaf_nodes, g_);
  auto append = storage_.append(label::own_leaf_nodes, g_, span("[1]"));
  ASSERT_FALSE(append.ok());
  EXPECT_EQ(append.error().rfind("Serialization error: ", 0), 0u) << append.error();
  EXPECT_FALSE(storage_.remove_item(label::own_leaf_nodes, g_, span("[1]")).ok());
  EXPECT_FALSE(storage_.read_list(label::own_leaf_nodes, g_).ok());
  // A refused append or removal must leave the damaged record as it was, not replace it with a new
  // list.
  EXPECT_EQ(raw(label::own_leaf_nodes, g_), bad);
}

TEST_F(StorageTest, ProposalQueueWritesRecordAndReferenceList) {
  ASSERT_TRUE(storage_.queue_proposal(g_, Bytes{2}, S("{\"p\":2}")).ok());
  EXPECT_EQ(raw(label::proposal_queue_refs, g_),
            "[[123,34,118,97,108,117,101,34,58,123,34,118,101,99,34,58,91,50,93,125,125]]");
  auto record = storage_.read(label::queued_proposal, queued_proposal_key_text(g_, Bytes{2}));
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_EQ(str(**record), "{\"p\":2}");

  ASSERT_TRUE(storage_.queue_proposal(g_, Bytes{3}, S("{\"p\":3}")).ok());
  ASSERT_TRUE(storage_.queue_proposal(g_, Bytes{4}, S("{\"p\":4}")).ok());
  // A listed reference without its record is skipped.
  ASSERT_TRUE(storage_.remove(label::queued_proposal, queued_proposal_key_text(g_, Bytes{3})).ok());
  auto listed = storage_.queued_proposals(g_);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].reference, Bytes{2});
  EXPECT_EQ(str((*listed)[0].record), "{\"p\":2}");
  EXPECT_EQ((*listed)[1].reference, Bytes{4});

  ASSERT_TRUE(storage_.remove_proposal(g_, Bytes{2}).ok());
  auto refs = storage_.queued_proposal_refs(g_);
  ASSERT_TRUE(refs.ok());
  // Reference 3 is still listed although its record is gone: queued_proposals skips it when
  // reading but does not prune the list.
  EXPECT_EQ(*refs, (std::vector<Bytes>{{3}, {4}}));

  // Another group's queue is separate.
  ASSERT_TRUE(storage_.queue_proposal(Bytes{9}, Bytes{2}, S("{}")).ok());
  // Clearing has to cope with that dangling reference, and it removes the records as well as the
  // list.
  ASSERT_TRUE(storage_.clear_proposal_queue(g_).ok());
  EXPECT_FALSE(raw(label::proposal_queue_refs, g_).has_value());
  EXPECT_EQ(store_.entries().size(), 2u);  // group 9's record and list
}

TEST_F(StorageTest, EpochKeyPairsAreReadAsAWhole) {
  auto absent = storage_.read_epoch_key_pairs(g_, 5, 10);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  ASSERT_TRUE(storage_.write_epoch_key_pairs(g_, 5, 10, S("[]")).ok());
  // Numbers 51 and 0 against 5 and 10: both would read 510 without the separator, so the reads
  // below also show that the two records stay apart.
  ASSERT_TRUE(storage_.write_epoch_key_pairs(g_, 51, 0, S("[1]")).ok());
  EXPECT_EQ(str(**storage_.read_epoch_key_pairs(g_, 5, 10)), "[]");
  ASSERT_TRUE(storage_.remove_epoch_key_pairs(g_, 5, 10).ok());
  EXPECT_FALSE(storage_.read_epoch_key_pairs(g_, 5, 10)->has_value());
  EXPECT_EQ(str(**storage_.read_epoch_key_pairs(g_, 51, 0)), "[1]");
}

}  // namespace
}  // namespace mls
