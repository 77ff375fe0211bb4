// Message framing: public and private round trips, out-of-order delivery,
// the ratchet limits, replays, padding, tampering, the wire-format policy and
// reading a message's header without a group.
#include "mls/framing.h"

#include <gtest/gtest.h>

#include <string>

namespace mls {
namespace {

using crypto::CipherSuite;

// Two members of one epoch: leaf 1 sends to leaf 0.
struct Epoch {
  // Members are initialised in the order they are declared, so suite and rng must stay above the
  // signer and the two trees, which are built from them.
  CipherSuite suite{crypto::SuiteId::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519};
  crypto::Rng rng = crypto::Rng::from_os();
  crypto::SignaturePrivateKey signer = *suite.generate_signature_key(rng);
  Bytes group_id{'g', 'r', 'o', 'u', 'p'};
  uint64_t epoch = 7;
  Bytes context;
  // The three secrets have different fill bytes, so a key used in the wrong place gives a failure
  // rather than an accidental match. 32 bytes is the SHA-256 output length of this suite.
  SecureBytes encryption_secret = SecureBytes(32, 0x11);
  SecureBytes sender_data_secret = SecureBytes(32, 0x22);
  SecureBytes membership_key = SecureBytes(32, 0x33);
  // Both trees grow from one encryption_secret over two leaves, so they derive the same keys. They
  // are separate objects because sending advances a ratchet in one while receiving consumes keys
  // in the other, as on two devices.
  SecretTree sender_tree = *SecretTree::create(suite, encryption_secret, 2);
  SecretTree receiver_tree = *SecretTree::create(suite, encryption_secret, 2);

  Epoch() {
    // The serialized context goes into the signature and the membership tag, so the side that
    // makes them and the side that checks them must use the same bytes. The two hashes are filler.
    GroupContext ctx;
    ctx.cipher_suite = suite.code();
    ctx.group_id = group_id;
    ctx.epoch = epoch;
    ctx.tree_hash = Bytes(32, 1);
    ctx.confirmed_transcript_hash = Bytes(32, 2);
    context = *ctx.to_bytes();
  }

  FramedContent framed(std::variant<ApplicationData, Proposal, Commit> body, Bytes aad = {}) const {
    FramedContent fc;
    fc.group_id = group_id;
    fc.epoch = epoch;
    fc.sender = Sender{SenderType::member, 1};
    fc.authenticated_data = std::move(aad);
    fc.content = std::move(body);
    return fc;
  }

  AuthenticatedContent sign(WireFormat wf, FramedContent fc) {
    auto ac = sign_framed_content(suite, wf, std::move(fc), signer, context, rng);
    EXPECT_TRUE(ac.ok());
    // Where signing left room for a confirmation tag, as for a commit, it gets 32 filler bytes.
    // The signature does not cover the tag (RFC 9420), so setting it afterwards keeps the
    // signature valid.
    if (ac->auth.confirmation_tag) ac->auth.confirmation_tag = Bytes(32, 9);
    return *ac;
  }

  // Each call takes the next application key of leaf 1 from sender_tree: in a fresh Epoch the
  // first message has generation 0, the second 1, and so on, even when the test drops the result.
  PrivateMessage send(const std::string& text, uint32_t padding = 0, Bytes aad = {}) {
    auto ac =
        sign(WireFormat::private_message, framed(ApplicationData{Bytes(text.begin(), text.end())}, aad));
    auto pm = protect_private(suite, ac, sender_tree, sender_data_secret, padding, rng);
    EXPECT_TRUE(pm.ok()) << pm.error();
    return *pm;
  }

  ContentVerifier verifier() {
    // The lambda holds a pointer to this Epoch and must not outlive it. It runs on the decrypted
    // content, since the signature of a PrivateMessage is inside the encryption.
    return [this](const AuthenticatedContent& ac) {
      return verify_framed_content(suite, ac, signer.public_key(), context);
    };
  }

  // Success consumes the message's key in receiver_tree, so the order of calls within a test
  // matters. A failure leaves the tree as it was, which FailedMessagesConsumeNothing checks.
  Result<UnprotectedMessage> receive(const PrivateMessage& pm) {
    return unprotect_private(suite, pm, receiver_tree, sender_data_secret, verifier());
  }

  static std::string text_of(const UnprotectedMessage& m) {
    const auto& data = std::get<ApplicationData>(m.content.content.content).data;
    return std::string(data.begin(), data.end());
  }
};

// Leaf 3 does not exist in the two-leaf trees. Framing carries a proposal without looking at what
// it refers to, so the round trips still pass.
Proposal remove_proposal() { return Proposal{Remove{3}}; }

TEST(Framing, PublicAndPrivateRoundTripsOfEveryContentType) {
  Epoch e;
  // The order follows the alternatives of the variant: index 0 is application data, 1 a proposal,
  // 2 a commit. The check for `application` below relies on index 0.
  const std::variant<ApplicationData, Proposal, Commit> bodies[] = {ApplicationData{Bytes{1, 2, 3}},
                                                                    remove_proposal(), Commit{}};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.index());
    const bool application = body.index() == 0;
    // The body is signed again for each wire format, because the signature covers the wire format:
    // content signed for a PublicMessage would not verify as a PrivateMessage.
    auto pub = protect_public(e.suite, e.sign(WireFormat::public_message, e.framed(body)), e.membership_key,
                              e.context);
    if (application) {
      EXPECT_EQ(pub.error(), "Application messages must be sent as PrivateMessage");
    } else {
      ASSERT_TRUE(pub.ok()) << pub.error();
      ASSERT_TRUE(pub->membership_tag.has_value());
      // unprotect_public checks the membership tag and leaves the signature to the caller, hence
      // the separate verify_framed_content with the sender's key.
      auto back = unprotect_public(e.suite, *pub, e.membership_key, e.context);
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_TRUE(verify_framed_content(e.suite, *back, e.signer.public_key(), e.context).ok());
      EXPECT_EQ(back->content.content, body);
    }
    auto priv = protect_private(e.suite, e.sign(WireFormat::private_message, e.framed(body)), e.sender_tree,
                                e.sender_data_secret, 0, e.rng);
    ASSERT_TRUE(priv.ok()) << priv.error();
    auto got = e.receive(*priv);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->content.content.content, body);
    EXPECT_EQ(got->content.content.sender.index, 1u);
  }
}

TEST(Framing, TamperedPublicMessagesAreRefused) {
  Epoch e;
  auto pub = *protect_public(e.suite, e.sign(WireFormat::public_message, e.framed(remove_proposal())),
                             e.membership_key, e.context);
  // The bit is flipped in a copy, so that `pub` stays intact for the checks that follow.
  PublicMessage bad_tag = pub;
  (*bad_tag.membership_tag)[0] ^= 1;
  EXPECT_EQ(unprotect_public(e.suite, bad_tag, e.membership_key, e.context).error(),
            "Membership tag does not match");
  // Another epoch's context changes the membership tag input.
  Bytes other_context = e.context;
  other_context.back() ^= 1;
  EXPECT_FALSE(unprotect_public(e.suite, pub, e.membership_key, other_context).ok());
  // A signature by someone else.
  auto back = *unprotect_public(e.suite, pub, e.membership_key, e.context);
  // The membership tag proves knowledge of the epoch's key, not who signed. The message therefore
  // passes unprotect_public, and the wrong signer shows only when the signature is verified.
  auto stranger = *e.suite.generate_signature_key(e.rng);
  EXPECT_EQ(verify_framed_content(e.suite, back, stranger.public_key(), e.context).error(),
            "Invalid signature on the message content");
}

TEST(Framing, OutOfOrderWithinToleranceDecrypts) {
  Epoch e;
  std::vector<PrivateMessage> sent;
  for (int i = 0; i < 6; ++i) sent.push_back(e.send("message " + std::to_string(i)));
  // Receiving generation 5 first makes the receiver step over 0 to 4 and keep their keys. The
  // others are then served from the kept keys, with 0 left for last because it lies on the edge of
  // the tolerance.
  for (int i : {5, 1, 3, 2, 4}) {
    auto got = e.receive(sent[i]);
    ASSERT_TRUE(got.ok()) << i << ": " << got.error();
    EXPECT_EQ(Epoch::text_of(*got), "message " + std::to_string(i));
    EXPECT_EQ(got->generation, static_cast<uint32_t>(i));
  }
  // Generation 0 is 5 behind the newest (tolerance 5): still there.
  EXPECT_TRUE(e.receive(sent[0]).ok());
}

TEST(Framing, ReplayedMessageFails) {
  Epoch e;
  PrivateMessage pm = e.send("once");
  ASSERT_TRUE(e.receive(pm).ok());
  auto replay = e.receive(pm);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error(), "Secret for generation 0 was already consumed");
}

TEST(Framing, MessageBeyondForwardDistanceFails) {
  Epoch e;
  // The second value is the forward limit. The receiver stands at generation 0 and the message has
  // generation 4, a distance of 4, which exceeds 3.
  e.receiver_tree.set_config({5, 3});
  // These results are dropped on purpose: sending them just moves the sender's ratchet over
  // generations 0 to 3.
  for (int i = 0; i < 4; ++i) (void)e.send("skipped");
  PrivateMessage far = e.send("too far");  // generation 4, the receiver is at 0
  auto got = e.receive(far);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Generation 4 is too far ahead of the ratchet (maximum forward distance 3)");
}

TEST(Framing, FailedMessagesConsumeNothing) {
  Epoch e;
  ASSERT_TRUE(e.receive(e.send("first")).ok());  // the sender's leaf is derived
  PrivateMessage pm = e.send("hello", 0, Bytes{'a', 'a', 'd'});
  // The serialized tree is the reference for "nothing consumed". It is taken after one successful
  // receive, as deriving the sender's leaf would otherwise change the bytes too.
  const Bytes before = *e.receiver_tree.to_bytes();

  PrivateMessage altered_aad = pm;
  altered_aad.authenticated_data[0] ^= 1;
  EXPECT_FALSE(e.receive(altered_aad).ok());
  PrivateMessage altered_ct = pm;
  // The last byte belongs to the AEAD tag, so decryption itself fails. The altered authenticated
  // data above fails in the same step, because it is bound to the ciphertext.
  altered_ct.ciphertext.back() ^= 1;
  EXPECT_FALSE(e.receive(altered_ct).ok());
  // Here decryption succeeds and the verifier refuses afterwards. The key has been derived by
  // then, so this case shows that a late refusal does not use it up either, and that the
  // verifier's own error reaches the caller.
  auto refused =
      unprotect_private(e.suite, pm, e.receiver_tree, e.sender_data_secret,
                        [](const AuthenticatedContent&) -> Status { return make_error("not a member"); });
  EXPECT_EQ(refused.error(), "not a member");
  // The failures left the tree as it was: the genuine message still decrypts.
  EXPECT_EQ(*e.receiver_tree.to_bytes(), before);
  auto got = e.receive(pm);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(Epoch::text_of(*got), "hello");
  EXPECT_EQ(got->content.content.authenticated_data, (Bytes{'a', 'a', 'd'}));
  // The successful receive does change the bytes, which shows that the equality above was able to
  // detect a consumed key.
  EXPECT_NE(*e.receiver_tree.to_bytes(), before);
}

TEST(Framing, PaddingToTheConfiguredSize) {
  Epoch e;
  for (uint32_t padding : {0u, 1u, 32u, 100u}) {
    SCOPED_TRACE(padding);
    PrivateMessage pm = e.send("padded text", padding);
    // The AEAD appends a tag of fixed size, so subtracting it gives the padded plaintext length.
    // In the RFC 9420 layout the text takes 1 + 11 bytes and the signature 2 + 64, together 78:
    // the next multiple of 32 is 96, of 100 it is 100.
    const std::size_t plaintext_size = pm.ciphertext.size() - crypto::kAeadTagSize;
    // Sizes 0 and 1 ask for no alignment, and the guard also keeps 0 out of the modulo.
    if (padding > 1) {
      EXPECT_EQ(plaintext_size % padding, 0u);
    }
    auto got = e.receive(pm);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(Epoch::text_of(*got), "padded text");
  }
}

// Encrypts `plaintext` as the PrivateMessageContent of an application
// message from leaf 1, the way protect_private does, so that the test can
// choose bytes protect_private never writes.
PrivateMessage encrypt_raw(Epoch& e, const Bytes& plaintext) {
  PrivateMessage pm;
  pm.group_id = e.group_id;
  pm.epoch = e.epoch;
  pm.content_type = ContentType::application;
  // This advances the sender's ratchet, so two calls on one Epoch use different generations and
  // the receiver can decrypt both.
  RatchetKey key = *e.sender_tree.next_sending_key(1, RatchetType::application);
  Writer aad;
  // The receiver rebuilds these bytes from the message header, so they must be encoded from the
  // same fields that the message carries.
  encode_private_content_aad(aad, pm.group_id, pm.epoch, pm.content_type, pm.authenticated_data);
  pm.ciphertext = *e.suite.seal(key.key, key.nonce, aad.bytes(), plaintext);  // reuse guard 0
  SenderData sd;
  sd.leaf_index = 1;
  sd.generation = key.generation;
  // The sender data key is derived from the ciphertext, which is why the content has to be sealed
  // before the sender data.
  auto sdk = *sender_data_key(e.suite, e.sender_data_secret, pm.ciphertext);
  Writer sd_aad;
  encode_sender_data_aad(sd_aad, pm.group_id, pm.epoch, pm.content_type);
  pm.encrypted_sender_data = *e.suite.seal(sdk.key, sdk.nonce, sd_aad.bytes(), *sd.to_bytes());
  return pm;
}

TEST(Framing, NonZeroPaddingIsRefused) {
  Epoch e;
  AuthenticatedContent ac = e.sign(WireFormat::private_message, e.framed(ApplicationData{Bytes{'h', 'i'}}));
  PrivateMessageContent pmc;
  pmc.content = ac.content.content;
  pmc.auth = ac.auth;
  pmc.padding = 8;
  Writer w;
  pmc.encode(w);
  const Bytes zero_padded = w.bytes();

  // The hand-made encryption is right: with zero padding it decrypts.
  auto ok = e.receive(encrypt_raw(e, zero_padded));
  ASSERT_TRUE(ok.ok()) << ok.error();
  Bytes bad = zero_padded;
  // The padding is the last 8 bytes, so size - 3 is its sixth byte; content and signature stay as
  // they were. The changed plaintext is encrypted anew and its AEAD tag is right, which leaves the
  // padding check as the reason to refuse.
  bad[bad.size() - 3] = 0x01;
  auto refused = e.receive(encrypt_raw(e, bad));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("non-zero padding"), std::string::npos) << refused.error();
}

TEST(Framing, ReuseGuardChangesTheNonceOfEachMessage) {
  // Two senders restored from the same stored state reuse a generation; the
  // reuse guard still gives different ciphertexts, and both decrypt.
  Epoch e;
  const Bytes state = *e.sender_tree.to_bytes();
  PrivateMessage a = e.send("same text");
  // Going back to the saved state makes the second send use generation 0 again, with the same key
  // and base nonce as the first.
  e.sender_tree = *SecretTree::from_bytes(e.suite, state);
  PrivateMessage b = e.send("same text");
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_TRUE(e.receive(a).ok());
}

TEST(Framing, SenderDataNamesTheSenderWithoutConsumingAnything) {
  Epoch e;
  (void)e.send("first");
  PrivateMessage pm = e.send("second");
  auto sd = decrypt_sender_data(e.suite, pm, e.sender_data_secret);
  ASSERT_TRUE(sd.ok()) << sd.error();
  EXPECT_EQ(sd->leaf_index, 1u);
  // Generations count from 0, so the second message has generation 1. Reading it needs just the
  // sender data secret and no SecretTree.
  EXPECT_EQ(sd->generation, 1u);
  EXPECT_FALSE(decrypt_sender_data(e.suite, pm, SecureBytes(32, 0x23)).ok());
  PrivateMessage other_epoch = pm;
  other_epoch.epoch += 1;  // the sender data is bound to the header
  EXPECT_FALSE(decrypt_sender_data(e.suite, other_epoch, e.sender_data_secret).ok());
  EXPECT_TRUE(e.receive(pm).ok());
}

// One row of the policy table: the group's incoming policy, the kind of message that arrives, and
// whether it must be let through.
struct PolicyCase {
  IncomingWireFormatPolicy incoming;
  WireFormat wire_format;
  SenderType sender;
  ContentType content;
  bool allowed;
};

TEST(Framing, IncomingWireFormatPolicy) {
  using I = IncomingWireFormatPolicy;
  const auto pub = WireFormat::public_message, priv = WireFormat::private_message;
  const auto member = SenderType::member;
  const PolicyCase cases[] = {
      {I::AlwaysCiphertext, priv, member, ContentType::commit, true},
      {I::AlwaysCiphertext, pub, member, ContentType::commit, false},
      {I::AlwaysCiphertext, pub, member, ContentType::proposal, false},
      {I::AlwaysPlaintext, pub, member, ContentType::proposal, true},
      {I::AlwaysPlaintext, priv, member, ContentType::commit, false},
      {I::AlwaysPlaintext, priv, member, ContentType::application, true},
      {I::Mixed, pub, member, ContentType::commit, true},
      {I::Mixed, priv, member, ContentType::proposal, true},
      {I::Mixed, pub, member, ContentType::application, false},
      // External joins and external proposals are public whatever the policy.
      {I::AlwaysCiphertext, pub, SenderType::new_member_commit, ContentType::commit, true},
      {I::AlwaysCiphertext, pub, SenderType::external, ContentType::proposal, true},
      {I::AlwaysCiphertext, pub, SenderType::new_member_proposal, ContentType::proposal, true},
  };
  for (const PolicyCase& c : cases) {
    // The outgoing policy is the same in each row because the check concerns what arrives, not
    // what this member sends.
    WireFormatPolicy policy{OutgoingWireFormatPolicy::AlwaysCiphertext, c.incoming};
    Status s = check_incoming_wire_format(policy, c.wire_format, Sender{c.sender, 0}, c.content);
    EXPECT_EQ(s.ok(), c.allowed) << policy_name(c.incoming) << " " << wire_format_name(c.wire_format) << " "
                                 << int(c.sender) << " " << content_type_name(c.content);
  }
  // A default WireFormatPolicy is AlwaysCiphertext in both directions: the refusal names it for
  // incoming messages, and outgoing_handshake below gives the private format.
  Status refused =
      check_incoming_wire_format(WireFormatPolicy{}, pub, Sender{member, 0}, ContentType::commit);
  EXPECT_EQ(refused.error(),
            "Incoming PublicMessage commit refused by the group's wire format policy (AlwaysCiphertext)");
  EXPECT_EQ(WireFormatPolicy{}.outgoing_handshake(), priv);
  EXPECT_EQ((WireFormatPolicy{OutgoingWireFormatPolicy::AlwaysPlaintext, I::Mixed}.outgoing_handshake()),
            pub);
}

TEST(Framing, HeaderWithoutAGroup) {
  Epoch e;
  MLSMessage m;
  m.body = e.send("private");
  const Bytes bytes = *m.to_bytes();
  // Parsing works on bytes alone, without keys: content type, epoch and group id stand unencrypted
  // in the header even of a PrivateMessage.
  auto pm = parse_protocol_message(bytes);
  ASSERT_TRUE(pm.ok()) << pm.error();
  EXPECT_EQ(pm->wire_format(), WireFormat::private_message);
  EXPECT_EQ(content_type_name(pm->content_type()), "application");
  EXPECT_EQ(pm->epoch(), 7u);
  EXPECT_EQ(pm->group_id(), e.group_id);

  MLSMessage pub;
  pub.body = *protect_public(e.suite, e.sign(WireFormat::public_message, e.framed(Commit{})),
                             e.membership_key, e.context);
  auto pc = parse_protocol_message(*pub.to_bytes());
  ASSERT_TRUE(pc.ok());
  EXPECT_EQ(content_type_name(pc->content_type()), "commit");
  // A PublicMessage shows its sender in the clear, so public_sender points to it and gives leaf 1
  // here.
  ASSERT_NE(pc->public_sender(), nullptr);
  EXPECT_EQ(pc->public_sender()->index, 1u);

  Bytes longer = bytes;
  longer.push_back(0);
  // One byte too many, no bytes and one byte too few: trailing data is an error just like missing
  // data.
  for (const Bytes& bad : {longer, Bytes{}, Bytes(bytes.begin(), bytes.end() - 1)}) {
    auto r = parse_protocol_message(bad);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 matches at the very start or not at all, so this tests for a prefix
    // and leaves the detail after it open.
    EXPECT_EQ(r.error().rfind("Failed to deserialize message: ", 0), 0u) << r.error();
  }
  // A Welcome is well formed, so it gets past deserialization and is refused for its kind, with a
  // different error from the damaged input above.
  MLSMessage welcome;
  welcome.body = Welcome{e.suite.code(), {}, Bytes{1}};
  auto w = parse_protocol_message(*welcome.to_bytes());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(),
            "Not a protocol message: expected mls_public_message or mls_private_message, got mls_welcome");
}

}  // namespace
}  // namespace mls
