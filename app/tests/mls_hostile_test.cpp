// A hostile relay server, or a hostile member, against a conversation's
// group: what the relay says alone never makes a device give up its state
// or join a group the relay made, and an external commit is merged only as
// its joiner's own device coming back. Headless clients, the real relay
// server (its canned answers play the hostile relay) and the real engine.
#include <gtest/gtest.h>

#include <QRandomGenerator>

#include "core/base/json_values.h"
#include "hand_made_commits.h"
#include "mls_group_fixtures.h"

namespace {

std::string conversationRoute(const QString& conversation, const char* suffix) {
  return "/api/v1/conversations/" + conversation.toStdString() + suffix;
}

// The MLS variable-length size prefix.
QByteArray sized(const QByteArray& bytes) {
  const qsizetype n = bytes.size();
  QByteArray prefix;
  if (n < 64) {
    prefix.append(char(n));
  } else {
    prefix.append(char(0x40 | (n >> 8))).append(char(n & 0xff));
  }
  return prefix + bytes;
}

QByteArray randomBytes(int n) {
  QByteArray out(n, '\0');
  for (char& c : out) c = char(QRandomGenerator::global()->bounded(256));
  return out;
}

// A private message that says it is a commit of `epoch` of `group`, with
// nothing any member can decrypt in it: the relay's "accepted" commit of a
// device's epoch, which no engine can take.
QByteArray forgedCommit(const QByteArray& group, uint64_t epoch) {
  QByteArray out("\x00\x01\x00\x02", 4);  // version 1, private message
  out += sized(group);
  for (int shift = 56; shift >= 0; shift -= 8) out.append(char((epoch >> shift) & 0xff));
  out.append(char(3));  // commit
  out += sized(QByteArray());
  out += sized(randomBytes(40));
  out += sized(randomBytes(120));
  return out;
}

// What the relay (or anyone who took its database) builds itself: a group
// of its own under the conversation's identifier, holding the victim's
// device from one of its key packages and moved on to `epoch`, whose
// information is signed by the relay's own key.
struct RelayGroup {
  std::shared_ptr<MlsEngine> engine;
  QByteArray groupInfo;  // bare, as the server keeps it
  uint64_t epoch = 0;
};

RelayGroup relayGroupOf(Client& relay, const QString& conversation, const Client& victim, uint64_t epoch) {
  RelayGroup made;
  made.engine = run(relay.mls()._ensureEngine());
  const QByteArray group = conversation.toUtf8();
  createOwnGroup(relay, group);
  made.groupInfo = addDeviceOf(relay, group, victim, true).group_info().value_or(QByteArray());
  while (run(made.engine->groupEpoch(group)) < epoch)
    made.groupInfo = commitHeld(relay, group).group_info().value_or(QByteArray());
  made.epoch = run(made.engine->groupEpoch(group));
  return made;
}

// Whether `engine` reads any envelope of `queue` of the conversation: the
// relay trying its own group's keys on what it relays.
bool readsAny(MlsEngine& engine, const QString& conversation, const Json& queue) {
  for (const Json& envelope : queue) {
    const std::optional<EnvelopeBody> body = EnvelopeBody::read(jsonText(envelope["ciphertext"]));
    if (!body) continue;
    try {
      const ProcessedMessageResult read = run(engine.processMessage(conversation.toUtf8(), body->data));
      if (read.application_data()) return true;
    } catch (const EngineError&) {
    }
  }
  return false;
}

// Whether the device's engine holds a group under `group`.
bool holdsGroup(Client& device, const QByteArray& group) {
  auto engine = run(device.mls()._ensureEngine());
  try {
    return run(engine->groupIsActive(group));
  } catch (const EngineError&) {
    return false;  // nothing stored under it
  }
}

// How the relay moves a device towards its own group.
enum class RelayMove {
  claimAhead,          // a claim of the device's epoch answered epoch_ahead
  messageAhead,        // a message of the device's epoch answered epoch_ahead
  unfollowableCommit,  // an "accepted" commit of the device's epoch that no engine can take
};
struct RelayCase {
  const char* name;
  RelayMove move;
};
void PrintTo(const RelayCase& c, std::ostream* out) { *out << c.name; }

class MlsHostileRelayTest : public MlsProposalsTest, public ::testing::WithParamInterface<RelayCase> {};

// The relay makes a group of its own under the conversation's identifier,
// with Bob's device in it (from a key package it handed itself), one epoch
// past the conversation's, and serves its information as the conversation's
// group information. Then it tells Bob his epoch is behind. Bob keeps his
// state, rejoins nothing, and the relay decrypts none of his later
// messages; Alice and Carol read them.
TEST_P(MlsHostileRelayTest, TheRelaysOwnGroupIsNeverJoined) {
  const RelayCase& c = GetParam();
  formGroup();
  Client relay(*server);
  relay.registerAccount(QStringLiteral("relais"));
  RelayGroup own = relayGroupOf(relay, conversation, *bob, start + 1);
  ASSERT_EQ(own.epoch, start + 1);
  canned("GET", conversationRoute(conversation, "/group-info"), 200,
         Json{{"epoch", own.epoch}, {"group_info", base64UrlEncode(own.groupInfo).toStdString()}}.dump(), 20);
  // Whatever claim and external commit Bob would make next, the relay grants
  // and takes.
  const std::string claims = conversationRoute(conversation, "/commit-claims");
  const std::string commits = conversationRoute(conversation, "/commits");
  if (c.move == RelayMove::claimAhead) {
    carolProposes(Proposal::selfUpdate);
    canned("POST", claims, 409, R"({"error":"epoch_ahead"})");
  }
  canned("POST", claims, 200, R"({"epoch":0,"expires_at":0})");
  canned("POST", commits, 201, R"({"accepted":true})");

  switch (c.move) {
    case RelayMove::claimAhead: {
      const ApiException refused =
          expectThrows<ApiException>(sendFrom(*bob, conversation, QStringLiteral("Refusé")));
      EXPECT_EQ(refused.error(), QStringLiteral("epoch_ahead"));
      break;
    }
    case RelayMove::messageAhead: {
      canned("POST", conversationRoute(conversation, "/messages"), 409, R"({"error":"epoch_ahead"})");
      const ApiException refused =
          expectThrows<ApiException>(sendFrom(*bob, conversation, QStringLiteral("Refusé")));
      EXPECT_EQ(refused.error(), QStringLiteral("epoch_ahead"));
      break;
    }
    case RelayMove::unfollowableCommit:
      serveEnvelopes(*bob, Json::array({servedEnvelope(
                               conversation,
                               EnvelopeBody::encode(QStringLiteral("commit"), forgedCommit(conversation.toUtf8(), start)),
                               "commit", start)}));
      bob->receive();
      break;
  }
  EXPECT_EQ(epochOf(*bob, conversation), start);
  EXPECT_FALSE(holdsNotice(*bob, conversation));
  EXPECT_FALSE(run(pendingCommitsOf(*bob).get(conversation)).has_value());
  // The relay's grants Bob never asked for go, so that the rest is the real
  // server's.
  auto refusedOrTaken = [](auto request) {
    try {
      run(std::move(request));
    } catch (const ApiException&) {
      // Taken already by Bob: the real server refuses the relay's account.
    }
  };
  refusedOrTaken(relay.api->claimCommit(conversation, start));
  refusedOrTaken(relay.api->postCommit(conversation, start, QStringLiteral("{}"), std::nullopt, {}));

  const QString text = QStringLiteral("Pour les membres seulement");
  bob->send(conversation, text);
  EXPECT_FALSE(readsAny(*own.engine, conversation, alice->queue()));
  EXPECT_FALSE(readsAny(*own.engine, conversation, carol->queue()));
  settle({alice.get(), carol.get()});
  EXPECT_EQ(lastText(*alice, conversation), text);
  EXPECT_EQ(lastText(*carol, conversation), text);
  EXPECT_FALSE(holdsNotice(*bob, conversation));
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, epochOf(*alice, conversation));
}

INSTANTIATE_TEST_SUITE_P(Moves, MlsHostileRelayTest,
                         ::testing::Values(RelayCase{"ClaimAnsweredAhead", RelayMove::claimAhead},
                                           RelayCase{"MessageAnsweredAhead", RelayMove::messageAhead},
                                           RelayCase{"UnfollowableAcceptedCommit", RelayMove::unfollowableCommit}),
                         [](const ::testing::TestParamInfo<RelayCase>& info) { return info.param.name; });

// Frank is no member. With the conversation's real group information (the
// server keeps it, so the relay or a copy of its database has it) he joins
// by external commit, and the relay hands his commit to every member as the
// epoch's accepted one. Every member refuses it, stays in the group with the
// others, and Frank reads none of their later messages.
TEST_F(MlsProposalsTest, AnOutsidersExternalJoinIsRefusedByEveryMember) {
  formGroup();
  auto frank = signUp("frank");
  const Json info = run(alice->api->conversationGroupInfo(conversation));
  // The server keeps the bare GroupInfo; the join reads it as an MLS message.
  const QByteArray groupInfo =
      QByteArray("\x00\x01\x00\x04", 4) + base64DecodePadded(jsonText(info["group_info"]));
  auto engine = run(frank->mls()._ensureEngine());
  MlsIdentity identity = run(frank->identityService().ensureIdentity());
  const ExternalCommitResult joined = run(engine->joinGroupExternalCommit(
      frank->mls()._config(), groupInfo, std::nullopt, identity.signer, identity.publicKey, identity.publicKey,
      std::nullopt));
  identity.wipe();
  run(engine->mergePendingCommit(conversation.toUtf8()));
  const QString commit = EnvelopeBody::encode(QStringLiteral("commit"), joined.commit());
  for (Client* member : {alice.get(), bob.get(), carol.get()}) {
    serveEnvelopes(*member, Json::array({servedEnvelope(conversation, commit, "commit", start)}));
    member->receive();
    EXPECT_EQ(epochOf(*member, conversation), start) << member->username.toStdString();
    EXPECT_FALSE(holdsNotice(*member, conversation)) << member->username.toStdString();
  }
  const QString text = QStringLiteral("Frank ne lit pas ceci");
  alice->send(conversation, text);
  EXPECT_FALSE(readsAny(*engine, conversation, bob->queue()));
  settle({bob.get(), carol.get()});
  EXPECT_EQ(lastText(*bob, conversation), text);
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start);
}

// Someone with the conversation's group information (the relay, or a copy
// of its database) sends an external commit in Bob's place: his credential
// with a key of its own, removing his leaf, as a device of his coming back
// would. The relay hands it to every member as the epoch's accepted commit.
// Every member refuses it and stays in the group, and Bob keeps reading and
// sending.
TEST_F(MlsProposalsTest, AnExternalCommitInAnotherDevicesPlaceIsRefusedByEveryMember) {
  formGroup();
  const Json info = run(alice->api->conversationGroupInfo(conversation));
  const QByteArray bare = base64DecodePadded(jsonText(info["group_info"]));
  auto groupInfo = mls::GroupInfo::from_bytes(mls::Bytes(bare.begin(), bare.end()));
  ASSERT_TRUE(groupInfo.ok()) << groupInfo.error();
  const mls::Extension* treeExtension = mls::find_extension(groupInfo->extensions, mls::extension_type::ratchet_tree);
  ASSERT_NE(treeExtension, nullptr);
  auto tree = mls::Tree::from_wire(*mls::RatchetTree::from_extension(*treeExtension));
  ASSERT_TRUE(tree.ok()) << tree.error();
  const uint32_t bobsLeaf = run(run(bob->mls()._ensureEngine())->groupOwnIndex(conversation.toUtf8()));
  const mls::LeafNode* leaf = tree->leaf(bobsLeaf);
  ASSERT_NE(leaf, nullptr);
  auto suite = mls::crypto::CipherSuite::from_code(groupInfo->group_context.cipher_suite);
  ASSERT_TRUE(suite.ok()) << suite.error();
  auto rng = mls::crypto::Rng::from_os();
  auto key = mls::crypto::SignaturePrivateKey::generate(suite->signature_scheme(), rng);
  ASSERT_TRUE(key.ok()) << key.error();
  const mls::CredentialWithKey posing{leaf->credential, key->public_bytes()};
  auto forged = mls::test_support::hand_made_external_commit(*groupInfo, *key, rng, posing, {bobsLeaf}, {},
                                                             leaf->capabilities);
  ASSERT_TRUE(forged.ok()) << forged.error();
  const mls::Bytes wire = *forged->to_bytes();
  const QString commit = EnvelopeBody::encode(
      QStringLiteral("commit"), QByteArray(reinterpret_cast<const char*>(wire.data()), qsizetype(wire.size())));
  for (Client* member : {alice.get(), bob.get(), carol.get()}) {
    serveEnvelopes(*member, Json::array({servedEnvelope(conversation, commit, "commit", start)}));
    member->receive();
    EXPECT_EQ(epochOf(*member, conversation), start) << member->username.toStdString();
    EXPECT_FALSE(holdsNotice(*member, conversation)) << member->username.toStdString();
  }
  alice->send(conversation, QStringLiteral("Bob lit toujours"));
  for (Client* member : {bob.get(), carol.get()}) {
    EXPECT_EQ(member->receive(), 1) << member->username.toStdString();
    EXPECT_EQ(lastText(*member, conversation), QStringLiteral("Bob lit toujours"));
  }
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start);
}

// A welcome that names another group than its conversation's (one Alice made
// on her own, with Bob's device in it) is left unjoined, and so is the
// conversation it came under.
TEST_F(MlsServiceTest, AWelcomeIntoAnotherGroupIsNotJoined) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  const QString conversation = direct(*alice, *bob);
  const QByteArray other = test_support::uniqueId(QStringLiteral("autre")).toUtf8();
  createOwnGroup(*alice, other);
  const QString welcome =
      EnvelopeBody::encode(QStringLiteral("welcome"), addDeviceOf(*alice, other, *bob, false).welcome());

  // Under the conversation Bob holds, and under one he has no group of.
  const Json fresh = run(alice->api->createConversation(QStringLiteral("group"), QStringLiteral("Piège")));
  const QString empty = jsonText(fresh["id"]);
  run(alice->api->addConversationMember(empty, bob->accountId));
  for (const QString& under : {conversation, empty}) {
    SCOPED_TRACE(under.toStdString());
    serveEnvelopes(*bob, Json::array({servedEnvelope(under, welcome, "welcome", 1)}));
    bob->receive();
    EXPECT_FALSE(holdsGroup(*bob, other));
  }
  EXPECT_FALSE(run(bob->mls().hasLocalGroup(empty)));
  EXPECT_EQ(epochOf(*bob, conversation), 1u);
  alice->send(conversation, QStringLiteral("Toujours la même"));
  EXPECT_EQ(bob->receive(), 1);
  EXPECT_EQ(lastText(*bob, conversation), QStringLiteral("Toujours la même"));
}

}  // namespace
