/*
 * Checks the MLS wire structures by encoding sample values, decoding them and comparing, and by
 * feeding the decoders bytes that must be refused. The sample builders at the top supply filler
 * values of fixed lengths, and several tests compute byte offsets and sizes from those lengths.
 * Successful cases mostly go through one round-trip helper, while refusals are checked by a
 * fragment of their error text. The last test repeats decodings under limits placed at or well
 * below what a value needs.
 */
#include "mls/messages.h"

#include <gtest/gtest.h>

#include <functional>

using namespace mls;

namespace {

Bytes bytes_of(std::initializer_list<uint8_t> b) { return Bytes(b); }
Bytes filled(std::size_t n, uint8_t v) { return Bytes(n, v); }

// Lifetime belongs to key-package leaves and the parent hash to commit leaves; an update leaf has
// neither. The encoding carries these fields only for their own source, so setting one for another
// source would break the round-trip comparison.
LeafNode sample_leaf(LeafNodeSource source) {
  LeafNode l;
  l.encryption_key = filled(32, 0x11);
  l.signature_key = filled(32, 0x22);
  l.credential = Credential::basic(bytes_of({'a', 'l', 'i', 'c', 'e'}));
  // The lists mix registered values with unregistered ones such as 0x0A0A, because a decoder has
  // to keep code points it does not know.
  l.capabilities.versions = {1, 0x0A0A};
  l.capabilities.cipher_suites = {1, 3, 0xF042};
  l.capabilities.extensions = {0x000A, 0x1A1A, 0xFF00};
  l.capabilities.proposals = {0x000A, 0xBEEF};
  l.capabilities.credentials = {1, 2, 0x2A2A};
  l.leaf_node_source = source;
  if (source == LeafNodeSource::key_package) l.lifetime = {1000, 2000};
  if (source == LeafNodeSource::commit) l.parent_hash = filled(32, 0x33);
  l.extensions = {ApplicationId{bytes_of({'d', 'e', 'v'})}.to_extension(),
                  Extension{0x3A3A, bytes_of({1, 2})}};
  // The signed-parts test subtracts this length, so a change here has to be made there too.
  l.signature = filled(64, 0x44);
  return l;
}

KeyPackage sample_key_package() {
  KeyPackage kp;
  kp.cipher_suite = 1;
  kp.init_key = filled(32, 0x55);
  // A key package carries a leaf of the key-package source, the one with a lifetime.
  kp.leaf_node = sample_leaf(LeafNodeSource::key_package);
  kp.extensions = {LastResort{}.to_extension()};
  kp.signature = filled(64, 0x66);
  return kp;
}

GroupContext sample_context() {
  GroupContext gc;
  gc.cipher_suite = 1;
  // Five bytes, the same id as in the sample public message.
  gc.group_id = bytes_of({'g', 'r', 'o', 'u', 'p'});
  gc.epoch = 7;
  gc.tree_hash = filled(32, 0x77);
  gc.confirmed_transcript_hash = filled(32, 0x88);
  RequiredCapabilities rc;
  rc.extension_types = {0x000A};
  rc.proposal_types = {proposal_type::self_remove};
  rc.credential_types = {credential_type::basic};
  gc.extensions = {rc.to_extension()};
  return gc;
}

// Covers both ways a commit names a proposal: two inline and one by a 32-byte reference. The same
// path node is used twice, which is enough for encoding since nothing here checks the path against
// a tree.
Commit sample_commit() {
  Commit c;
  c.proposals.push_back(ProposalOrRef{Proposal{Add{sample_key_package()}}});
  c.proposals.push_back(ProposalOrRef{Proposal{Remove{3}}});
  c.proposals.push_back(ProposalOrRef{filled(32, 0x99)});
  UpdatePath path;
  path.leaf_node = sample_leaf(LeafNodeSource::commit);
  UpdatePathNode n;
  n.encryption_key = filled(32, 0xAA);
  n.encrypted_path_secret = {HPKECiphertext{filled(32, 1), filled(48, 2)}};
  path.nodes = {n, n};
  c.path = path;
  return c;
}

// A commit carries a confirmation tag and a member sender a membership tag, so both are set. The
// five-byte group id fixes the offsets that the malformed-input cases patch.
MLSMessage sample_public_commit() {
  PublicMessage pm;
  pm.content.group_id = bytes_of({'g', 'r', 'o', 'u', 'p'});
  pm.content.epoch = 7;
  pm.content.sender = {SenderType::member, 2};
  pm.content.authenticated_data = bytes_of({0xAD});
  pm.content.content = sample_commit();
  pm.auth.signature = filled(64, 0xBB);
  pm.auth.confirmation_tag = filled(32, 0xCC);
  pm.membership_tag = filled(32, 0xDD);
  return MLSMessage{kMls10, pm};
}

// Encodes, decodes, compares, then encodes the decoded value again. The second encoding must match
// byte for byte, which also catches a difference that the equality operator would not see. A
// failed ASSERT leaves only this helper, so the calling test goes on with its next value.
template <typename T>
void expect_round_trip(const T& value) {
  auto bytes = value.to_bytes();
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  auto back = T::from_bytes(*bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == value);
  auto again = back->to_bytes();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *bytes);
}

}  // namespace

TEST(Messages, StructuresRoundTrip) {
  expect_round_trip(sample_public_commit());
  expect_round_trip(MLSMessage{kMls10, sample_key_package()});

  GroupInfo gi;
  gi.group_context = sample_context();
  gi.extensions = {ExternalPub{filled(32, 0x10)}.to_extension()};
  gi.confirmation_tag = filled(32, 0x20);
  gi.signer = 4;
  gi.signature = filled(64, 0x30);
  expect_round_trip(MLSMessage{kMls10, gi});

  Welcome w;
  w.cipher_suite = 1;
  w.secrets = {EncryptedGroupSecrets{filled(16, 1), HPKECiphertext{filled(32, 2), filled(80, 3)}}};
  // Lengths up to 63 take one byte and up to 16383 two, so 300 exercises the two-byte form.
  w.encrypted_group_info = filled(300, 4);
  expect_round_trip(MLSMessage{kMls10, w});

  PrivateMessage priv;
  priv.group_id = bytes_of({1});
  // The largest 64-bit epoch shows that no bits are lost.
  priv.epoch = 0xFFFFFFFFFFFFFFFFull;
  priv.content_type = ContentType::proposal;
  priv.encrypted_sender_data = filled(28, 5);
  // 20000 is above 16383 and needs the four-byte length form.
  priv.ciphertext = filled(20000, 6);
  expect_round_trip(MLSMessage{kMls10, priv});

  GroupSecrets gs;
  gs.joiner_secret = SecureBytes(filled(32, 7));
  gs.path_secret = PathSecret{SecureBytes(filled(32, 8))};
  // The two PSK ids take different branches of the encoding: the resumption one carries a usage,
  // group id and epoch in place of `psk_id`. The first relies on the default `psktype`.
  PreSharedKeyID ext;
  ext.psk_id = bytes_of({1, 2, 3});
  ext.psk_nonce = filled(32, 9);
  PreSharedKeyID res;
  res.psktype = PskType::resumption;
  res.usage = ResumptionPskUsage::branch;
  res.psk_group_id = bytes_of({4});
  res.psk_epoch = 12;
  res.psk_nonce = filled(32, 10);
  gs.psks = {ext, res};
  expect_round_trip(gs);

  // Even positions hold leaves and odd ones parents, so these five nodes are a tree of three
  // leaves with a blank parent at position 1. The last node is filled because MLS leaves trailing
  // blanks out of the encoded tree.
  RatchetTree tree;
  tree.nodes.push_back(Node{sample_leaf(LeafNodeSource::commit)});
  tree.nodes.push_back(std::nullopt);
  tree.nodes.push_back(Node{sample_leaf(LeafNodeSource::update)});
  tree.nodes.push_back(Node{ParentNode{filled(32, 1), filled(32, 2), {0, 2}}});
  tree.nodes.push_back(Node{sample_leaf(LeafNodeSource::key_package)});
  expect_round_trip(tree);
}

TEST(Messages, EveryProposalTypeRoundTrips) {
  ReInit reinit{bytes_of({1}), kMls10, 3, {Extension{0xF001, {}}}};
  const Proposal proposals[] = {
      Proposal{Add{sample_key_package()}},
      Proposal{Update{sample_leaf(LeafNodeSource::update)}},
      Proposal{Remove{9}},
      Proposal{PreSharedKey{PreSharedKeyID{
          PskType::external, bytes_of({1}), ResumptionPskUsage::application, {}, 0, filled(32, 1)}}},
      Proposal{reinit},
      Proposal{ExternalInit{filled(32, 2)}},
      Proposal{GroupContextExtensions{sample_context().extensions}},
      Proposal{SelfRemove{}},
      Proposal{CustomProposal{0xF0F0, bytes_of({1, 2, 3})}},
      Proposal{CustomProposal{0x0A0A, {}}},
  };
  // Runs parallel to `proposals` by index; a proposal added above needs its type at the same
  // position, since the loop is bounded by the other array. The last two are unregistered types,
  // which must come back as custom proposals with their type kept.
  const ProposalType types[] = {1, 2, 3, 4, 5, 6, 7, 0x000A, 0xF0F0, 0x0A0A};
  for (std::size_t i = 0; i < std::size(proposals); ++i) {
    EXPECT_EQ(proposals[i].proposal_type(), types[i]);
    expect_round_trip(proposals[i]);
  }
  // SelfRemove is its type alone; a custom proposal is its type then opaque<V>.
  EXPECT_EQ(*Proposal{SelfRemove{}}.to_bytes(), bytes_of({0x00, 0x0A}));
  const Proposal custom{CustomProposal{0xF0F0, bytes_of({7, 8})}};
  EXPECT_EQ(*custom.to_bytes(), bytes_of({0xF0, 0xF0, 0x02, 7, 8}));
}

TEST(Messages, CredentialsOfEveryKindAreKept) {
  Credential x509;
  x509.credential_type = credential_type::x509;
  x509.certificates = {Certificate{filled(100, 1)}, Certificate{filled(3, 2)}};
  expect_round_trip(x509);
  // A credential type the decoder does not know is kept as raw bytes in `data`: type 0x7A7A, then
  // length 2, then the two bytes.
  Credential unknown;
  unknown.credential_type = 0x7A7A;
  unknown.data = bytes_of({9, 9});
  expect_round_trip(unknown);
  EXPECT_EQ(*unknown.to_bytes(), bytes_of({0x7A, 0x7A, 0x02, 9, 9}));
}

TEST(Messages, TypedExtensionViews) {
  ExternalSenders senders;
  senders.senders = {ExternalSender{filled(32, 1), Credential::basic(bytes_of({'s'}))}};
  const Extension e = senders.to_extension();
  EXPECT_EQ(e.extension_type, extension_type::external_senders);
  // The view and the generic extension must convert both ways without loss.
  auto back = ExternalSenders::from_extension(e);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == senders);

  // Wrong type and malformed data both fail with a text.
  auto wrong = RequiredCapabilities::from_extension(e);
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().find("is not required_capabilities"), std::string::npos) << wrong.error();
  // A last-resort extension has no data, so even one zero byte is left over.
  auto bad = LastResort::from_extension(Extension{extension_type::last_resort, bytes_of({0})});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("trailing bytes"), std::string::npos) << bad.error();

  const ExtensionList list = {Extension{1, {}}, Extension{2, {}}, Extension{1, {}}};
  EXPECT_TRUE(has_duplicate_extension(list));
  // The first two entries have types 1 and 2; only the third repeats a type.
  EXPECT_FALSE(has_duplicate_extension({list[0], list[1]}));
  // The addresses are compared: the result points into the caller's list, so it stays valid only
  // as long as that list does, and null means the type is absent.
  EXPECT_EQ(find_extension(list, 2), &list[1]);
  EXPECT_EQ(find_extension(list, 3), nullptr);
}

TEST(Messages, SignedPartsLeaveOutTheSignature) {
  const LeafNode kp_leaf = sample_leaf(LeafNodeSource::key_package);
  const Bytes full = *kp_leaf.to_bytes();
  // The group id and leaf index are passed for every source but only enter the result for some;
  // here they must have no effect.
  const Bytes tbs = kp_leaf.tbs(bytes_of({'g'}), 5);
  // Key-package leaves sign neither group id nor index: TBS is the prefix.
  ASSERT_EQ(tbs.size(), full.size() - 2 - 64);
  EXPECT_TRUE(std::equal(tbs.begin(), tbs.end(), full.begin()));

  const LeafNode upd = sample_leaf(LeafNodeSource::update);
  const Bytes upd_full = *upd.to_bytes();
  const Bytes upd_tbs = upd.tbs(bytes_of({'g'}), 5);
  // Update leaves are bound to their place in the group: the group id with its length byte, then
  // leaf index 5 as four big-endian bytes.
  const Bytes tail = bytes_of({0x01, 'g', 0, 0, 0, 5});
  // The full encoding loses the signature, which is 64 bytes plus a two-byte length because 64 is
  // just above the one-byte limit of 63, and gains the tail.
  ASSERT_EQ(upd_tbs.size(), upd_full.size() - 2 - 64 + tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), upd_tbs.end() - tail.size()));

  const KeyPackage kp = sample_key_package();
  const Bytes kp_full = *kp.to_bytes();
  EXPECT_EQ(kp.tbs(), Bytes(kp_full.begin(), kp_full.end() - 2 - 64));
}

TEST(Messages, PrivateMessageContentPadding) {
  PrivateMessageContent c;
  c.content = ApplicationData{bytes_of({'h', 'i'})};
  c.auth.signature = filled(64, 1);
  // Padding is held as a count, not as bytes: the encoder writes that many zeros and the decoder
  // counts what follows the signature.
  c.padding = 100;
  Writer w;
  c.encode(w);
  Bytes b = w.take();
  // One length byte and "hi" make 3, a two-byte length and the signature make 66, and the zeros
  // make 100.
  ASSERT_EQ(b.size(), 3u + 66u + 100u);
  // The content type is not part of these bytes, so the decoder has to be told it.
  auto back = PrivateMessageContent::from_bytes(b, ContentType::application);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == c);
  // Every padding byte has to be zero, so changing the last one is enough for a refusal.
  b.back() = 1;
  auto bad = PrivateMessageContent::from_bytes(b, ContentType::application);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("non-zero padding"), std::string::npos) << bad.error();
}

// Every malformed input fails with a text naming the fault.
TEST(Messages, MalformedInputsFailWithAText) {
  // The patched offsets count from the front of this encoding: version in bytes 0 and 1, wire
  // format in 2 and 3, the group id's length in 4 and its five bytes in 5 to 9, the epoch in 10 to
  // 17, the sender type in 18. The lambdas capture it by reference, so it has to outlive the
  // table.
  const Bytes good = *sample_public_commit().to_bytes();
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    const char* error_part;
  } cases[] = {
      {"empty", [] { return Bytes{}; }, "truncated input"},
      {"trailing byte",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       },
       "1 trailing bytes"},
      {"unknown wire format",
       [&] {
         Bytes b = good;
         // Only the low byte of the big-endian value changes; the high byte is already 0.
         b[3] = 0x06;
         return b;
       },
       "unknown wire format 6"},
      {"reserved wire format",
       [&] {
         Bytes b = good;
         b[3] = 0x00;
         return b;
       },
       "unknown wire format 0"},
      {"other protocol version",
       [&] {
         Bytes b = good;
         b[1] = 0x02;
         return b;
       },
       "unsupported protocol version 2"},
      {"overlong group id length",
       [&] {
         // group_id length 5 written as the two-byte form 0x40 0x05.
         Bytes b(good.begin(), good.begin() + 4);
         b.push_back(0x40);
         b.insert(b.end(), good.begin() + 4, good.end());
         return b;
       },
       "not minimally encoded"},
      {"length prefix 11",
       [&] {
         Bytes b = good;
         // The top two bits of the first length byte select how many bytes the length takes, and
         // 11 selects none. 0xC5 keeps the old value 5 in its low bits.
         b[4] = 0xC5;
         return b;
       },
       "invalid variable-length integer prefix"},
      {"unknown sender type",
       [&] {
         Bytes b = good;
         // Four header bytes, six for the group id with its length and eight for the epoch put the
         // sender type at 18.
         b[4 + 6 + 8] = 9;
         return b;
       },
       "unknown sender type 9"},
  };
  for (const auto& c : cases) {
    auto r = MLSMessage::from_bytes(c.make());
    ASSERT_FALSE(r.ok()) << c.name;
    // `rfind` from position 0 returns 0 only if the text starts with the prefix, so this checks
    // that the error names the outer structure, while the next line looks for the cause anywhere.
    EXPECT_EQ(r.error().rfind("Failed to decode MLSMessage: ", 0), 0u) << c.name << ": " << r.error();
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
  // Every truncation fails, never crashes.
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto r = MLSMessage::from_bytes(ByteSpan(good.data(), n));
    ASSERT_FALSE(r.ok()) << "prefix " << n;
    EXPECT_FALSE(r.error().empty());
  }
}

// Each case returns the error text of a decoding that must fail, so a new case has to be one that
// does not decode.
TEST(Messages, EnumerationsRefuseUnknownValues) {
  struct Case {
    const char* name;
    std::function<std::string()> decode_error;
    const char* error_part;
  } cases[] = {
      {"leaf node source",
       [] {
         Bytes b = *sample_leaf(LeafNodeSource::update).to_bytes();
         // The source byte follows keys, credential and capabilities.
         Writer w;
         LeafNode l = sample_leaf(LeafNodeSource::update);
         // Writing the fields ahead of the source byte gives its offset as `w.size()`, so the case
         // does not depend on a hand-counted position. The order must follow the leaf's encoding.
         w.opaque(l.encryption_key);
         w.opaque(l.signature_key);
         l.credential.encode(w);
         l.capabilities.encode(w);
         b[w.size()] = 4;
         return LeafNode::from_bytes(b).error();
       },
       "unknown leaf node source 4"},
      {"node type",
       [] {
         // Vector length 2, then presence 1, then the unknown node type 3.
         return RatchetTree::from_bytes(bytes_of({0x02, 0x01, 0x03})).error();
       },
       "unknown node type 3"},
      {"presence octet",
       [] {
         // Vector length 1, then a presence octet that is neither 0 nor 1.
         return RatchetTree::from_bytes(bytes_of({0x01, 0x02})).error();
       },
       "invalid optional presence octet 2"},
      {"psk type",
       [] {
         return PreSharedKeyID::from_bytes(bytes_of({0x03, 0x00, 0x00})).error();
       },
       "unknown PSK type 3"},
      {"resumption usage",
       [] {
         // Type 2 is resumption, so the next byte is read as the usage.
         return PreSharedKeyID::from_bytes(bytes_of({0x02, 0x04})).error();
       },
       "unknown resumption PSK usage 4"},
      {"proposal or ref",
       [] {
         // A proposal list of one byte holding type 3; the last 0 stands for an absent path.
         return Commit::from_bytes(bytes_of({0x01, 0x03, 0x00})).error();
       },
       "unknown proposal-or-reference type 3"},
      {"proposal type 0",
       [] {
         return Proposal::from_bytes(bytes_of({0x00, 0x00})).error();
       },
       "reserved proposal type 0"},
      {"content type",
       [] {
         // An empty group id, eight epoch bytes, sender type 3, which has no index after it, empty
         // authenticated data, then content type 0.
         return FramedContent::from_bytes(bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0})).error();
       },
       "unknown content type 0"},
  };
  for (const auto& c : cases) {
    const std::string err = c.decode_error();
    EXPECT_NE(err.find(c.error_part), std::string::npos) << c.name << ": " << err;
  }
}

// A GREASE value has two equal bytes, each with low half A, and a high half from 0 to E. That
// rules out 0xFAFA by its high half, 0x0A1A because its bytes differ and 0x0A0B by its last digit.
TEST(Messages, GreaseCodePoints) {
  for (uint16_t v : {0x0A0A, 0x1A1A, 0x7A7A, 0xEAEA}) EXPECT_TRUE(is_grease(v)) << v;
  for (uint16_t v : {0xFAFA, 0x0A1A, 0x1A0A, 0x0A0B, 0x000A, 0x0000}) EXPECT_FALSE(is_grease(v)) << v;
}

// A decoding under limits refuses what passes them as malformed input, and
// decodes what keeps to them as a decoding without limits does.
TEST(Messages, DecodingsKeepToTheirLimits) {
  // A commit of many references, a tree of many blank nodes, a group
  // context of many extensions, a credential of many empty certificates.
  MLSMessage references = sample_public_commit();
  // Replaces the three sample proposals with 1000 empty references; the path stays.
  std::get<Commit>(std::get<PublicMessage>(references.body).content.content)
      .proposals.assign(1000, ProposalOrRef{Bytes{}});
  RatchetTree blanks;
  blanks.nodes.resize(1000);
  // The leaf makes 1001 nodes and keeps the list from ending in blanks.
  blanks.nodes.push_back(Node{sample_leaf(LeafNodeSource::update)});
  GroupContext extended = sample_context();
  extended.extensions.assign(40, Extension{0x3A3A, {}});
  LeafNode certified = sample_leaf(LeafNodeSource::update);
  // An empty certificate is a single length byte on the wire but a whole object once decoded, so
  // this small input asks for much more memory than its size.
  certified.credential = Credential{credential_type::x509, {}, std::vector<Certificate>(1000), {}};
  // Hides the value's type behind one signature so that the table can mix structures. The closure
  // owns a copy of the value and encodes it anew at each call; a null pointer means decoding
  // without limits.
  auto decode_as = [](auto value) {
    return [value](DecodeLimits* limits) -> Status {
      const Bytes bytes = *value.to_bytes();
      auto back = decltype(value)::from_bytes(bytes, limits);
      if (!back.ok()) return make_error(back.error());
      if (!(*back == value)) return make_error("decoded otherwise");
      return ok_status();
    };
  };
  // The count limits sit exactly on the edge: 1000 proposals pass a limit of 1000 and fail 999.
  // The memory limits are coarse instead: room for all elements plus 4096 bytes for the rest,
  // against room for a tenth of them.
  struct Case {
    const char* what;
    std::function<Status(DecodeLimits*)> decode;
    DecodeLimits within, beyond;
    const char* error;
  } cases[] = {
      {"references",
       decode_as(references),
       {.max_proposals = 1000},
       {.max_proposals = 999},
       "more than 999 proposals"},
      {"references counted",
       decode_as(references),
       {.max_memory = 1000 * sizeof(ProposalOrRef) + 4096},
       {.max_memory = 100 * sizeof(ProposalOrRef)},
       "decoded values beyond"},
      {"blank nodes",
       decode_as(blanks),
       {.max_tree_nodes = 1001},
       {.max_tree_nodes = 1000},
       "more than 1000 nodes"},
      {"extensions",
       decode_as(extended),
       {.max_extensions = 40},
       {.max_extensions = 39},
       "more than 39 extensions"},
      {"certificates",
       decode_as(certified),
       {.max_memory = 1000 * sizeof(Certificate) + 4096},
       {.max_memory = 100 * sizeof(Certificate)},
       "decoded values beyond"},
  };
  // The limits are passed by non-const pointer, so the cases cannot be const.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Decoding without limits first shows that the input is well formed, so the later refusal
    // comes from the limit alone.
    EXPECT_TRUE(c.decode(nullptr).ok());
    const Status within = c.decode(&c.within);
    EXPECT_TRUE(within.ok()) << within.error();
    const Status beyond = c.decode(&c.beyond);
    ASSERT_FALSE(beyond.ok());
    EXPECT_NE(beyond.error().find(c.error), std::string::npos) << beyond.error();
  }
}
