/*
 * Checks the JSON forms in which group state is stored: exact text where the form is fixed, and
 * round trips for the record types and the free conversion functions. Records are turned into
 * text, read back and compared, either by value or by writing them again. One test goes through a
 * memory-backed store to check keys, absence and unreadable values. The remaining tests give the
 * readers malformed or randomly edited text and expect an error result.
 */
#include "mls/records.h"

#include <gtest/gtest.h>

#include <string>

namespace mls {
namespace {

std::string str(const SecureBytes& b) { return std::string(b.begin(), b.end()); }
// Only views the characters, so the text must outlive the result. A temporary string is fine as a
// call argument, since it lives until the end of the full expression, but the span must not be
// kept beyond that.
ByteSpan span(std::string_view s) { return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
SecureBytes S(std::string_view s) { return SecureBytes(s); }

TEST(JoinConfigRecord, WritesEveryMemberInOrder) {
  MlsGroupJoinConfig c;
  c.use_ratchet_tree_extension = true;
  // The whole text is compared, so this pins the defaults, the member order and the absence of
  // white space together. A changed default or a reordered member fails here.
  EXPECT_EQ(
      str(c.to_json()),
      "{\"wire_format_policy\":{\"outgoing\":\"AlwaysCiphertext\",\"incoming\":\"AlwaysCiphertext\"},"
      "\"padding_size\":0,\"past_epoch_deletion_policy\":0,\"number_of_resumption_psks\":0,"
      "\"use_ratchet_tree_extension\":true,"
      "\"sender_ratchet_configuration\":{\"out_of_order_tolerance\":5,\"maximum_forward_distance\":1000}}");

  c.wire_format_policy = {OutgoingWireFormatPolicy::AlwaysPlaintext, IncomingWireFormatPolicy::Mixed};
  // "Keep all" has no number of its own and is written as the largest 64-bit value, as the next
  // check shows.
  c.past_epoch_deletion_policy = PastEpochDeletionPolicy::KeepAll();
  c.padding_size = 32;
  c.number_of_resumption_psks = 4;
  // The largest 32-bit value must come back unchanged.
  c.sender_ratchet_configuration = {4294967295u, 7};
  const std::string json = str(c.to_json());
  EXPECT_NE(json.find("\"past_epoch_deletion_policy\":18446744073709551615,"), std::string::npos) << json;
  auto back = MlsGroupJoinConfig::from_json(span(json));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, c);
}

TEST(JoinConfigRecord, ReadsEveryPolicyForm) {
  // The wire format members stand here in the opposite order to the one the writer uses, so the
  // reader must go by name.
  const std::string head =
      "{\"wire_format_policy\":{\"incoming\":\"Mixed\",\"outgoing\":\"AlwaysPlaintext\"},\"padding_size\":1,"
      "\"past_epoch_deletion_policy\":";
  const std::string tail =
      ",\"number_of_resumption_psks\":2,\"use_ratchet_tree_extension\":false,\"sender_ratchet_"
      "configuration\":"
      "{\"out_of_order_tolerance\":3,\"maximum_forward_distance\":4}}";
  // A bare number and a `MaxEpochs` object mean the same, and the largest 64-bit value reads as
  // "keep all" in both.
  const std::pair<std::string, PastEpochDeletionPolicy> cases[] = {
      {"7", PastEpochDeletionPolicy::MaxEpochs(7)},
      {"{\"MaxEpochs\":9}", PastEpochDeletionPolicy::MaxEpochs(9)},
      {"\"KeepAll\"", PastEpochDeletionPolicy::KeepAll()},
      {"18446744073709551615", PastEpochDeletionPolicy::KeepAll()},
      {"{\"MaxEpochs\":18446744073709551615}", PastEpochDeletionPolicy::KeepAll()},
  };
  for (const auto& [form, policy] : cases) {
    SCOPED_TRACE(form);
    auto c = MlsGroupJoinConfig::from_json(span(head + form + tail));
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->past_epoch_deletion_policy, policy);
    EXPECT_EQ(c->wire_format_policy.incoming, IncomingWireFormatPolicy::Mixed);
    EXPECT_EQ(c->sender_ratchet_configuration.maximum_forward_distance, 4u);
  }
  // A name that needs a number but has none, a name that takes no value but has one, and a
  // negative count are refused.
  for (const std::string bad : {"\"MaxEpochs\"", "{\"KeepAll\":1}", "-1"}) {
    SCOPED_TRACE(bad);
    auto c = MlsGroupJoinConfig::from_json(span(head + bad + tail));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().rfind("Serialization error: ", 0), 0u) << c.error();
  }
}

// These texts are the stored form itself, so a mismatch means that values already stored may no
// longer be read.
TEST(Records, FixedTopLevelForms) {
  EXPECT_EQ(str(confirmation_tag_to_json(Bytes{1, 2})), "{\"mac_value\":{\"vec\":[1,2]}}");
  EncryptionKeyPairRecord kp{Bytes{3}, S("\x04")};
  EXPECT_EQ(str(kp.to_json()),
            "{\"public_key\":{\"key\":{\"vec\":[3]}},\"private_key\":{\"key\":{\"vec\":[4]}}}");
  EXPECT_EQ(str(key_pairs_to_json({kp, kp})), "[" + str(kp.to_json()) + "," + str(kp.to_json()) + "]");
  SignatureKeyPairRecord sk{S("\x01"), Bytes{2}, 0x0905};
  // The scheme is a number in memory but a name in the text.
  EXPECT_EQ(str(sk.to_json()), "{\"private\":[1],\"public\":[2],\"signature_scheme\":\"MLDSA65\"}");
  EXPECT_EQ(str(GroupStateRecord{}.to_json()), "\"Operational\"");
  GroupStateRecord inactive;
  inactive.kind = GroupStateRecord::Kind::Inactive;
  EXPECT_EQ(str(inactive.to_json()), "\"Inactive\"");
  GroupStateRecord pending;
  pending.kind = GroupStateRecord::Kind::PendingCommit;
  pending.pending = {PendingCommitKind::External, S("\x05")};
  // The commit kind becomes the inner member name and its bytes a base64 string. A single byte
  // leaves a group of four characters that ends in two padding signs.
  EXPECT_EQ(str(pending.to_json()), "{\"PendingCommit\":{\"External\":\"BQ==\"}}");
  // Three of the four bytes fill one base64 group and the fourth takes a padded one. The hash next
  // to it stays an array of decimals.
  EXPECT_EQ(str(TreeRecord{Bytes{1, 2, 3, 4}, Bytes{9}}.to_json()), "{\"tree\":\"AQIDBA==\",\"tree_hash\":[9]}");
  EXPECT_EQ(str(leaf_index_to_json(4294967295u)), "4294967295");
  EXPECT_EQ(str(byte_string_to_json(Bytes{})), "[]");
}

// Needs a type with member `to_json` and `from_json`; values converted by free functions are
// checked by hand below. The JSON is printed on failure because the error alone does not show the
// input.
template <typename T>
void expect_round_trip(const T& value) {
  const SecureBytes json = value.to_json();
  auto back = T::from_json(json);
  ASSERT_TRUE(back.ok()) << back.error() << " in " << str(json);
  EXPECT_EQ(*back, value);
}

TEST(Records, EveryRecordRoundTrips) {
  expect_round_trip(TreeRecord{Bytes{1, 2, 3}, Bytes(32, 7)});
  // Every remainder of the base64 groups, and every byte value.
  Bytes all(256);
  // Counts down from 255 to 0, so the 256-byte prefix holds each byte value once.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(255 - i);
  // Lengths 0 to 6 go through the remainders 0, 1 and 2 twice; 255 divides by three and 256 leaves
  // one byte over.
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 6, 255, 256}) {
    SCOPED_TRACE(n);
    expect_round_trip(TreeRecord{Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)), Bytes{1}});
  }
  GroupStateRecord pending;
  pending.kind = GroupStateRecord::Kind::PendingCommit;
  pending.pending = {PendingCommitKind::Member, S("staged")};
  expect_round_trip(pending);
  expect_round_trip(EncryptionKeyPairRecord{Bytes(32, 1), S("secret")});
  expect_round_trip(SignatureKeyPairRecord{S("priv"), Bytes{9}, 0x0403});
  expect_round_trip(PskBundle{S("psk")});
  expect_round_trip(EpochSecretsRecord{S("a"), S("b"), S("c"), S("d"), S("e")});
  // Two entries in a store of capacity 3 show that the capacity itself is saved, not the number of
  // entries.
  ResumptionPskStore store(3);
  store.add(1, S("x"));
  store.add(2, S("y"));
  const SecureBytes store_json = resumption_psk_store_to_json(store);
  EXPECT_EQ(str(store_json).rfind("{\"max_number_of_secrets\":3,\"resumption_psk\":\"", 0), 0u)
      << str(store_json);
  auto store_back = resumption_psk_store_from_json(store_json);
  ASSERT_TRUE(store_back.ok()) << store_back.error();
  EXPECT_EQ(store_back->capacity(), 3u);
  EXPECT_EQ(store_back->find(2), S("y"));
  EXPECT_FALSE(store_back->find(3).has_value());
  {
    auto suite = crypto::CipherSuite::from_code(1);
    auto tree = SecretTree::create(*suite, Bytes(32, 9), 4);
    auto tree2 = SecretTree::create(*suite, Bytes(32, 8), 2);
    auto tree3 = SecretTree::create(*suite, Bytes(32, 7), 2);
    // Creation can fail, so all three are checked before they are dereferenced and moved from.
    ASSERT_TRUE(tree.ok() && tree2.ok() && tree3.ok());
    EpochMessageSecrets current{6,
                                uint64_t{1'700'000'000'000'000},
                                Bytes{1, 2},
                                SecureBytes(32, 1),
                                SecureBytes(32, 2),
                                std::move(*tree)};
    PastEpochSecrets past(std::nullopt);
    // The two entries cover the optional parts in opposite ways: this one has a member but no
    // timestamp, the next has a timestamp but no members.
    past.add(PastEpoch{EpochMessageSecrets{4, std::nullopt, Bytes{3}, SecureBytes(32, 3), SecureBytes(32, 4),
                                           std::move(*tree2)},
                       {PastEpochMember{0, Bytes{7}, Credential::basic(Bytes{'x'})}}});
    past.add(PastEpoch{EpochMessageSecrets{5, uint64_t{5}, Bytes{4}, SecureBytes(32, 5), SecureBytes(32, 6),
                                           std::move(*tree3)},
                       {}});
    const SecureBytes json = message_secrets_to_json(current, past);
    // No maximum is written as the largest 64-bit value, and the last check of this block makes
    // sure that it reads back as no maximum.
    EXPECT_EQ(str(json).rfind("{\"max_epochs\":18446744073709551615,\"past_epoch_trees\":[{\"epoch\":4,", 0),
              0u)
        << str(json);
    auto back = message_secrets_from_json(json, *suite, {});
    ASSERT_TRUE(back.ok()) << back.error();
    // Writing the decoded state again and comparing texts covers both trees and secrets at once,
    // without comparing them field by field.
    EXPECT_EQ(str(message_secrets_to_json(*back->current, back->past)), str(json));
    ASSERT_EQ(back->past.entries().size(), 2u);
    EXPECT_EQ(back->past.entries()[0].members[0].signature_key, Bytes{7});
    EXPECT_FALSE(back->past.max_epochs().has_value());
  }

  // The proposal and the sender are protocol structures inside a JSON record, so this covers both
  // encodings.
  QueuedProposalRecord q;
  q.proposal.body = Remove{3};
  q.proposal_reference = Bytes(32, 2);
  q.sender = Sender{SenderType::member, 1};
  q.proposal_or_ref_type = ProposalOrRefType::Proposal;
  expect_round_trip(q);

  GroupContext gc;
  gc.cipher_suite = 1;
  gc.group_id = {1, 2};
  gc.epoch = 9;
  gc.tree_hash = Bytes(32, 3);
  gc.confirmed_transcript_hash = Bytes(32, 4);
  gc.extensions = {Extension{0xFF00, Bytes{1}}};
  auto gc_back = group_context_from_json(group_context_to_json(gc));
  ASSERT_TRUE(gc_back.ok()) << gc_back.error();
  EXPECT_EQ(*gc_back, gc);
  // Numbers and hashes are plain JSON, but the extensions go through their protocol encoding
  // first: list length 4, type 0xFF00, data length 1 and the byte 1 are five bytes, then written
  // as base64.
  EXPECT_EQ(
      str(group_context_to_json(gc)),
      "{\"protocol_version\":1,\"ciphersuite\":1,\"group_id\":[1,2],\"epoch\":9,\"tree_hash\":[" +
          std::string("3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3") +
          "],\"confirmed_transcript_hash\":[4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4],"
          "\"extensions\":\"BP8AAQE=\"}");
}

TEST(Records, SignerStoreAndPskLookUp) {
  MemoryStore store;
  Storage storage(store);
  const SignatureKeyPairRecord pair{S("priv"), Bytes{1, 2}, 0x0807};
  ASSERT_TRUE(write_signature_key_pair(storage, pair).ok());
  ASSERT_EQ(store.entries().size(), 1u);
  // The key is made from the label and a text of both public key and scheme; reading has to build
  // it from the same two values.
  EXPECT_EQ(store.entries().begin()->first,
            storage_key(label::signature_key_pair, signature_key_text(Bytes{1, 2}, 0x0807)));
  auto back = read_signature_key_pair(storage, Bytes{1, 2}, 0x0807);
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(**back, pair);
  // The same public key under another scheme is a different entry. Absence is a successful read
  // with an empty optional, not an error.
  EXPECT_FALSE(read_signature_key_pair(storage, Bytes{1, 2}, 0x0403)->has_value());
  ASSERT_TRUE(delete_signature_key_pair(storage, Bytes{1, 2}, 0x0807).ok());
  EXPECT_TRUE(store.entries().empty());

  PreSharedKeyID id;
  id.psk_id = {9};
  EXPECT_FALSE(read_psk(storage, id)->has_value());
  ASSERT_TRUE(storage.write(label::psk, psk_key_text(id), PskBundle{S("secret")}.to_json()).ok());
  auto psk = read_psk(storage, id);
  ASSERT_TRUE(psk.ok() && psk->has_value());
  EXPECT_EQ((*psk)->secret, S("secret"));
  // Overwrites the same key with text that does not parse. The read must now fail instead of
  // reporting the secret as absent, so callers can tell the two apart.
  ASSERT_TRUE(storage.write(label::psk, psk_key_text(id), S("{")).ok());
  EXPECT_FALSE(read_psk(storage, id).ok());
}

TEST(Records, MalformedStoredValuesFailWithSerializationErrors) {
  // An empty `cause` means the text must be accepted; otherwise it is a fragment the error has to
  // contain.
  struct Case {
    std::string json;
    std::string cause;
  };
  // Base64 is read strictly. A single byte uses only the top two bits of the second character, so
  // the unused bits in "AR==" must be zero and are not; "AQJ=" has the same problem in its third
  // character. One character before the padding cannot hold a byte, padding may only end the text,
  // and the URL-safe characters and JSON escapes do not count as base64.
  const Case cases[] = {
      {"{\"tree\":[1]}", "missing member \"tree_hash\""},
      {"{\"tree\":[1],\"tree_hash\":[],\"tree\":[2]}", "duplicate member \"tree\""},
      {"{\"tree\":[1],\"tree_hash\":[]} x", "trailing characters"},
      {"{\"tree\":[1],\"tree_hash\":[],\"later\":{\"x\":[1,2]}}", ""},  // unknown members are skipped
      // The protocol encodings are base64 strings; the decimal array form is still read.
      {"{\"tree\":\"AQID\",\"tree_hash\":[]}", ""},
      {"{\"tree\":\"AQI=\",\"tree_hash\":[]}", ""},
      {"{\"tree\":\"AQ==\",\"tree_hash\":[]}", ""},
      {"{\"tree\":\"\",\"tree_hash\":[]}", ""},
      {"{\"tree\":\"AQ\",\"tree_hash\":[]}", "base64 length is not a multiple of 4"},
      {"{\"tree\":\"AR==\",\"tree_hash\":[]}", "non-canonical base64 padding"},
      {"{\"tree\":\"AQJ=\",\"tree_hash\":[]}", "non-canonical base64 padding"},
      {"{\"tree\":\"A===\",\"tree_hash\":[]}", "invalid base64 character"},
      {"{\"tree\":\"AQ==AQID\",\"tree_hash\":[]}", "invalid base64 character"},
      {"{\"tree\":\"AQ-_\",\"tree_hash\":[]}", "invalid base64 character"},
      {"{\"tree\":\"AQ\\u0041\",\"tree_hash\":[]}", "invalid base64 character"},
      {"{\"tree\":\"AQID", "unterminated string"},
      {"{\"tree\":[1],\"tree_hash\":\"AQ==\"}", "expected '['"},  // hashes stay arrays
      {"not json", "expected '{'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = TreeRecord::from_json(span(c.json));
    if (c.cause.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
      // Accepted inputs end here; the checks below are for refusals.
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Serialization error: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.cause), std::string::npos) << r.error();
  }
  // A TLS value inside the JSON is decoded exactly.
  auto bad_sender = QueuedProposalRecord::from_json(
      span("{\"proposal\":[0,3,0,0,0,3],\"proposal_reference\":[],\"sender\":[1,0,0,0,1,9],"
           "\"proposal_or_ref_type\":\"Proposal\"}"));
  // The sender's bytes are type 1 and a four-byte index of 1, and the extra 9 makes it invalid.
  // The proposal ahead of it is well formed, so the error must come from the sender.
  ASSERT_FALSE(bad_sender.ok());
  EXPECT_NE(bad_sender.error().find("invalid sender"), std::string::npos) << bad_sender.error();
  auto bad_scheme =
      SignatureKeyPairRecord::from_json(span("{\"private\":[],\"public\":[],\"signature_scheme\":\"RSA\"}"));
  EXPECT_FALSE(bad_scheme.ok());
  // This is one more than the largest 32-bit index, so it must be refused and not wrap to 0.
  EXPECT_FALSE(leaf_index_from_json(span("4294967296")).ok());
  // A pending commit is written as an object that carries its data, so a bare name cannot stand
  // for it.
  EXPECT_FALSE(GroupStateRecord::from_json(span("\"Pending\"")).ok());
}

}  // namespace
}  // namespace mls

namespace mls {
namespace {

// Every reader refuses or accepts mutated stored values without crashing.
TEST(Records, MutatedValuesNeverCrashTheReaders) {
  MlsGroupJoinConfig config;
  QueuedProposalRecord q;
  q.proposal.body = Remove{3};
  q.proposal_reference = Bytes(32, 2);
  GroupContext gc;
  gc.group_id = {1, 2};
  gc.extensions = {Extension{0xFF00, Bytes{1}}};
  // Real encodings serve as seeds, so an edited text often gets past the first characters before
  // it goes wrong.
  const std::vector<SecureBytes> seeds = {config.to_json(),
                                          q.to_json(),
                                          group_context_to_json(gc),
                                          TreeRecord{Bytes{1, 2, 3}, Bytes(4, 7)}.to_json(),
                                          EncryptionKeyPairRecord{Bytes(3, 1), S("k")}.to_json(),
                                          SignatureKeyPairRecord{S("p"), Bytes{9}, 0x0807}.to_json()};
  // A fixed start value makes each run try the same inputs, so a failure can be repeated.
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat in short cycles, so they are dropped before the
    // modulo operations below.
    return state >> 8;
  };
  // Mostly characters with a meaning in JSON, so that replacements hit structure, numbers and
  // escapes and not just content.
  const char alphabet[] = "{}[],:\"0123456789 truefalsenull\\u";
  int refused = 0;
  for (const auto& seed : seeds) {
    for (int i = 0; i < 400; ++i) {
      SecureBytes m = seed;
      const int edits = 1 + static_cast<int>(next() % 4);
      // Deleting or cutting can leave nothing, and a modulo by a size of 0 would be undefined, so
      // the edits stop there.
      for (int e = 0; e < edits && !m.empty(); ++e) {
        const std::size_t at = next() % m.size();
        switch (next() % 3) {
          // The terminating zero of the literal is left out of the choice.
          case 0: m[at] = static_cast<uint8_t>(alphabet[next() % (sizeof(alphabet) - 1)]); break;
          case 1: m.erase(m.begin() + static_cast<std::ptrdiff_t>(at)); break;
          // Cuts the text so that `at` bytes remain; 0 empties it.
          default: m.resize(at); break;
        }
      }
      // Every edited text goes to every reader, not just the one for its own record, so each
      // reader also sees well-formed JSON of the wrong shape.
      refused += !MlsGroupJoinConfig::from_json(m).ok();
      refused += !QueuedProposalRecord::from_json(m).ok();
      refused += !group_context_from_json(m).ok();
      refused += !TreeRecord::from_json(m).ok();
      refused += !EncryptionKeyPairRecord::from_json(m).ok();
      refused += !SignatureKeyPairRecord::from_json(m).ok();
      refused += !decode_list(m).ok();
    }
  }
  // An edit may leave a text valid, so no exact count is expected. The main check is that the loop
  // finishes; this one shows that refusals are reported at all.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace mls
