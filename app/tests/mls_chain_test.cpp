// What ties every device of a conversation to one chain of epochs, against
// a hostile member or relay and a device that never fetches: a full queue
// keeps nobody else's messages back, a welcome is joined only into the
// group the others merged into, a commit the server takes is tied to the
// epoch before, and an old conversation is not settled on a far epoch by
// one person's accounts. Headless clients, the real relay server (its test
// hooks and canned answers play the hostile side) and the real engine.
#include <gtest/gtest.h>

#include "core/base/json_values.h"
#include "mls_group_fixtures.h"

namespace {

std::string conversationRoute(const QString& conversation, const char* suffix) {
  return "/api/v1/conversations/" + conversation.toStdString() + suffix;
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

// Whether `engine` reads any envelope of `queue` of the conversation.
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

int countOf(const QStringList& texts, const char* text) { return int(texts.count(QString::fromUtf8(text))); }

QByteArray keyOf(const Client& device) { return base64DecodePadded(device.publicKeyB64); }

// A group made in a workshop engine (a client of nobody's, whose engine only
// holds it) under the conversation's identifier, as a hostile member or the
// relay makes one: its first leaf has the credential `identity` and the
// signer `signer` (someone else's key, or one's own), and it is moved on to
// `epoch` by empty commits.
struct Workshop {
  std::shared_ptr<MlsEngine> engine;
  QByteArray group;
  QByteArray groupInfo;  // bare, of its current epoch
};

Workshop workshopGroup(Client& workshop, const QString& conversation, const mls::SecureBytes& signer,
                       const QByteArray& identity, const QByteArray& signatureKey, uint64_t epoch) {
  Workshop made;
  made.engine = run(workshop.mls()._ensureEngine());
  made.group = conversation.toUtf8();
  run(made.engine->createGroup(workshop.mls()._config(), signer, identity, signatureKey, made.group,
                               std::nullopt));
  while (run(made.engine->groupEpoch(made.group)) < epoch)
    made.groupInfo =
        run(made.engine->commitToPendingProposals(made.group, signer)).group_info().value_or(QByteArray());
  return made;
}

// `to`'s device added to the workshop's group from one of the key packages
// the server hands out, merged: its welcome, and the group information of
// the epoch it opens.
AddMembersResult workshopAdds(Workshop& made, const mls::SecureBytes& signer, Client& fetcher,
                              const Client& to) {
  const QByteArray keyPackage =
      base64DecodePadded(jsonText(run(fetcher.api->fetchPrekey(to.deviceId))["public_key"]));
  const AddMembersResult added = run(made.engine->addMembers(made.group, signer, {keyPackage}));
  run(made.engine->mergePendingCommit(made.group));
  made.groupInfo = added.group_info().value_or(QByteArray());
  return added;
}

QString commitBody(const QByteArray& commit) {
  return EnvelopeBody::encode(QStringLiteral("commit"), commit);
}
QString welcomeBody(const QByteArray& welcome) {
  return EnvelopeBody::encode(QStringLiteral("welcome"), welcome);
}

// --- One device's full queue keeps nobody else's messages back ---

// A server whose devices' queues hold five envelopes at most.
class MlsFullQueueTest : public MlsServiceTest {
 protected:
  static constexpr int kBound = 5;
  static void SetUpTestSuite() {
    databaseDir_ = new QTemporaryDir();
    startServer({"--test-hooks", "--db", (databaseDir_->path() + QStringLiteral("/relay.db")).toStdString(),
                 "--device-queue-envelopes", std::to_string(kBound)});
  }
};

// Alice, Bob and Carol, with Bob's second device, which then never fetches
// while the others exchange far past its queue's bound and Alice adds Dave.
// No send of theirs is refused, Dave joins, and Bob's second device, when
// it fetches at last, reads what its queue held, is told once that it
// missed messages, and is in the group with everyone.
TEST_F(MlsFullQueueTest, ADeviceThatNeverFetchesKeepsNobodyElsesMessagesBack) {
  LinkedConversation c = withBobsSecondDevice();
  auto carol = signUp("carol");
  auto dave = signUp("dave");
  // A group of Alice, Bob's two devices and Carol.
  const QString group = run(c.alice->mls().createDiscussion(c.alice->contact(*c.bob), QStringLiteral("group"),
                                                            QStringLiteral("File pleine")));
  ASSERT_EQ(c.bob->receive(), 1);
  ASSERT_EQ(c.bob2->receive(), 1);
  run(c.alice->mls().addParticipant(group, c.alice->contact(*carol)));
  ASSERT_EQ(carol->receive(), 1);
  settle({c.bob.get(), c.bob2.get()});

  // From here on Bob's second device fetches nothing.
  const std::vector<Client*> talkers{c.alice.get(), c.bob.get(), carol.get()};
  std::vector<Client*> listeners = talkers;
  int sent = 0;
  auto talk = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (Client* from : talkers) {
        const QString text = QStringLiteral("Message %1").arg(++sent);
        EXPECT_NO_THROW(from->send(group, text)) << text.toStdString();
        settle(listeners);
        for (Client* to : listeners) {
          if (to == from) continue;
          EXPECT_EQ(lastText(*to, group), text) << to->username.toStdString();
        }
      }
    }
  };
  talk(3);  // nine messages: four past the bound
  run(c.alice->mls().addParticipant(group, c.alice->contact(*dave)));
  ASSERT_EQ(dave->receive(), 1);
  settle({c.bob.get(), carol.get()});
  listeners.push_back(dave.get());
  talk(1);

  // What waits for Bob's second device: the bound's messages, the commit
  // that added Dave, and one word of the messages it missed.
  const Json queue = c.bob2->queue();
  int missed = -1;
  for (const Json& envelope : queue)
    if (envelope.value("role", Json()) == "missed")
      missed = int(Json::parse(jsonText(envelope["ciphertext"]).toStdString())["missed"].get<int64_t>());
  EXPECT_EQ(missed, sent - kBound);

  c.bob2->receive();
  const QStringList texts = c.bob2->texts(group);
  EXPECT_EQ(countOf(texts, MlsService::kMissedMessagesNotice), 1);
  for (int n = 1; n <= kBound; ++n) EXPECT_TRUE(texts.contains(QStringLiteral("Message %1").arg(n))) << n;
  EXPECT_FALSE(texts.contains(QStringLiteral("Message %1").arg(sent)));
  expectOneGroup({c.alice.get(), c.bob.get(), c.bob2.get(), carol.get(), dave.get()}, group,
                 epochOf(*c.alice, group));
  // Told once: nothing of it is left to tell again.
  EXPECT_EQ(countOf(c.bob2->texts(group), MlsService::kMissedMessagesNotice), 1);
}

// --- A welcome is joined only into the group the others merged into ---

// Alice, Bob and Carol in a group; Carol adds Dave with a real commit that
// every member merges, but gives Dave's device a welcome into a group she
// made herself under the conversation's identifier at the same epoch.
class MlsChainTest : public MlsProposalsTest {
 protected:
  struct HostileAddition {
    QByteArray realCommit;
    QByteArray realGroupInfo;
    QByteArray fakeWelcome;
    QByteArray fakeGroupInfo;
  };

  HostileAddition carolAddsDaveIntoHerOwnGroup(Client& workshop, Client& dave) {
    HostileAddition made;
    const QByteArray group = conversation.toUtf8();
    const AddMembersResult real = addDeviceOf(*carol, group, dave, true);
    made.realCommit = real.commit();
    made.realGroupInfo = real.group_info().value_or(QByteArray());
    MlsIdentity identity = run(carol->identityService().ensureIdentity());
    Workshop own =
        workshopGroup(workshop, conversation, identity.signer, identity.publicKey, identity.publicKey, start);
    const AddMembersResult fake = workshopAdds(own, identity.signer, workshop, dave);
    identity.wipe();
    made.fakeWelcome = fake.welcome();
    made.fakeGroupInfo = own.groupInfo;
    return made;
  }

  void carolPosts(const HostileAddition& made, const QByteArray& groupInfo, const Client& dave) {
    run(carol->api->claimCommit(conversation, start));
    run(carol->api->postCommit(conversation, start, commitBody(made.realCommit), base64UrlEncode(groupInfo),
                               {{dave.deviceId, welcomeBody(made.fakeWelcome)}}, {dave.accountId}));
  }
};

// Carol posts the real commit with its real group information: Dave's
// device compares the state its welcome leads to with what the server
// accepted with that commit, and joins nothing. The others go on, told
// nothing: what Carol posted is their state.
TEST_F(MlsChainTest, AWelcomeIntoAMembersOwnGroupIsNotJoined) {
  formGroup();
  auto dave = signUp("dave");
  Client workshop(*server);
  workshop.registerAccount(QStringLiteral("atelier"));
  const HostileAddition made = carolAddsDaveIntoHerOwnGroup(workshop, *dave);
  ASSERT_EQ(made.fakeGroupInfo.isEmpty(), false);
  carolPosts(made, made.realGroupInfo, *dave);

  dave->receive();
  EXPECT_FALSE(holdsGroup(*dave, conversation.toUtf8()));
  for (Client* member : {alice.get(), bob.get()}) {
    EXPECT_EQ(member->receive(), 1) << member->username.toStdString();
    EXPECT_EQ(countOf(member->texts(conversation), MlsService::kGroupInfoMismatchNotice), 0);
  }
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start + 1);
  // Nothing of the members' reaches Dave's device through Carol's group.
  EXPECT_FALSE(holdsGroup(*dave, conversation.toUtf8()));
}

// Carol posts, with the real commit, the group information of her own
// group, which the fake welcome agrees with: the newcomer cannot tell (see
// docs/group-commits.md), but every member that merges the real commit
// finds that the posted group information is not the state it reached, and
// says so in the conversation, once.
TEST_F(MlsChainTest, GroupInformationThatIsNotTheCommitsStateIsTold) {
  formGroup();
  auto dave = signUp("dave");
  Client workshop(*server);
  workshop.registerAccount(QStringLiteral("atelier"));
  const HostileAddition made = carolAddsDaveIntoHerOwnGroup(workshop, *dave);
  carolPosts(made, made.fakeGroupInfo, *dave);

  for (Client* member : {alice.get(), bob.get()}) {
    EXPECT_EQ(member->receive(), 1) << member->username.toStdString();
    EXPECT_EQ(epochOf(*member, conversation), start + 1) << member->username.toStdString();
    EXPECT_EQ(countOf(member->texts(conversation), MlsService::kGroupInfoMismatchNotice), 1)
        << member->username.toStdString();
    member->receive();
    EXPECT_EQ(countOf(member->texts(conversation), MlsService::kGroupInfoMismatchNotice), 1);
  }
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start + 1);
}

// --- A commit the server takes is tied to the epoch before ---

enum class Joiner { outsider, undersAnothersCredential };
struct JoinCase {
  const char* name;
  Joiner joiner;
};
void PrintTo(const JoinCase& c, std::ostream* out) { *out << c.name; }

class MlsForeignCommitTest : public MlsChainTest, public ::testing::WithParamInterface<JoinCase> {};

// Carol claims the epoch and posts, as her commit, an external commit made
// by Frank (no member) from the conversation's group information: a plain
// join, or a second leaf under Bob's credential. The server refuses it
// (commit_not_chained): no member is left behind the server's epoch, and
// everyone goes on writing.
TEST_P(MlsForeignCommitTest, AnExternalCommitThatIsNoResyncIsRefusedByTheServer) {
  const JoinCase& c = GetParam();
  formGroup();
  Client frank(*server);
  frank.registerAccount(QStringLiteral("frank"));
  auto dave = signUp("dave");
  const Json info = run(carol->api->conversationGroupInfo(conversation));
  const QByteArray groupInfo =
      QByteArray("\x00\x01\x00\x04", 4) + base64DecodePadded(jsonText(info["group_info"]));
  auto engine = run(frank.mls()._ensureEngine());
  MlsIdentity identity = run(frank.identityService().ensureIdentity());
  const QByteArray credential = c.joiner == Joiner::outsider ? identity.publicKey : keyOf(*bob);
  const ExternalCommitResult joined =
      run(engine->joinGroupExternalCommit(frank.mls()._config(), groupInfo, std::nullopt, identity.signer,
                                          credential, identity.publicKey, std::nullopt));
  identity.wipe();

  run(carol->api->claimCommit(conversation, start));
  const ApiException refused = expectThrows<ApiException>(
      carol->api->postCommit(conversation, start, commitBody(joined.commit()),
                             base64UrlEncode(joined.group_info().value_or(QByteArray())), {}));
  EXPECT_EQ(refused.statusCode(), 409);
  EXPECT_EQ(refused.error(), QStringLiteral("commit_not_chained"));
  EXPECT_EQ(json_values::optionalInt(run(alice->api->conversationGroupInfo(conversation)), "epoch"),
            qint64(start));
  pastTheLease();
  alice->send(conversation, QStringLiteral("Toujours là"));
  for (Client* member : {bob.get(), carol.get()}) {
    EXPECT_EQ(member->receive(), 1) << member->username.toStdString();
    EXPECT_EQ(lastText(*member, conversation), QStringLiteral("Toujours là"));
  }
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start);
  // The group still changes.
  run(alice->mls().addParticipant(conversation, alice->contact(*dave)));
  settle({bob.get(), carol.get(), dave.get()});
  expectOneGroup({alice.get(), bob.get(), carol.get(), dave.get()}, conversation, start + 1);
}

INSTANTIATE_TEST_SUITE_P(Joins, MlsForeignCommitTest,
                         ::testing::Values(JoinCase{"PlainJoin", Joiner::outsider},
                                           JoinCase{"UnderAnotherMembersCredential",
                                                    Joiner::undersAnothersCredential}),
                         [](const ::testing::TestParamInfo<JoinCase>& info) { return info.param.name; });

// --- An old conversation is not settled on a far epoch by one person ---

// A conversation made before the server kept epochs, with Alice, Bob and
// Mallory's two accounts. Alice and Bob write in the group's epoch; then
// Mallory's two accounts claim epoch 12 and post a commit of their own
// there. The server grants none of it: their agreement came after Alice's
// and Bob's. Alice then adds Dave, and everyone is in one group.
TEST_F(MlsServiceTest, AnOldConversationIsNotSettledOnAFarEpochByOnePersonsAccounts) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  auto mallory = signUp("mallory");
  auto mallory2 = signUp("mallory");
  auto dave = signUp("dave");
  const QString conversation = run(alice->mls().createDiscussion(
      alice->contact(*bob), QStringLiteral("group"), QStringLiteral("Ancienne")));
  ASSERT_EQ(bob->receive(), 1);
  for (Client* joining : {mallory.get(), mallory2.get()}) {
    run(alice->mls().addParticipant(conversation, alice->contact(*joining)));
    settle({bob.get(), mallory.get(), mallory2.get()});
  }
  const uint64_t epoch = epochOf(*alice, conversation);
  hook("/test/forget-commit-epoch", {{"conversation_id", conversation.toStdString()}});
  alice->send(conversation, QStringLiteral("Bonjour"));
  bob->send(conversation, QStringLiteral("Salut"));
  settle({alice.get(), bob.get(), mallory.get(), mallory2.get()});

  // Mallory's commit of epoch 12, made in a workshop.
  Client workshop(*server);
  workshop.registerAccount(QStringLiteral("atelier"));
  MlsIdentity identity = run(mallory2->identityService().ensureIdentity());
  Workshop far =
      workshopGroup(workshop, conversation, identity.signer, identity.publicKey, identity.publicKey, 12);
  const CommitResult farCommit = run(far.engine->commitToPendingProposals(far.group, identity.signer));
  identity.wipe();
  for (Client* account : {mallory.get(), mallory2.get()}) {
    const ApiException unsettled = expectThrows<ApiException>(account->api->claimCommit(conversation, 12));
    EXPECT_EQ(unsettled.error(), QStringLiteral("epoch_unsettled")) << account->username.toStdString();
  }
  const ApiException notHeld = expectThrows<ApiException>(
      mallory2->api->postCommit(conversation, 12, commitBody(farCommit.commit()),
                                base64UrlEncode(farCommit.group_info().value_or(QByteArray())), {}));
  EXPECT_EQ(notHeld.error(), QStringLiteral("claim_not_held"));

  run(alice->mls().addParticipant(conversation, alice->contact(*dave)));
  settle({bob.get(), mallory.get(), mallory2.get(), dave.get()});
  expectOneGroup({alice.get(), bob.get(), mallory.get(), mallory2.get(), dave.get()}, conversation,
                 epoch + 1);
}

// --- A relay's group naming a known device with another key ---

// Alice and Bob share a conversation. Alice makes a new one with Bob; before
// her welcome, the relay serves Bob a welcome of its own into a group under
// the new conversation's identifier, whose first leaf has Alice's
// credential but the relay's key, and answers its own group information as
// the one it accepted. Bob knows Alice's key from the group they share: he
// joins nothing of the relay's, then joins Alice's group, and the relay
// reads none of his messages.
TEST_F(MlsServiceTest, ARelaysGroupNamingAKnownDeviceWithAnotherKeyIsNotJoined) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  direct(*alice, *bob);
  const QString conversation = run(alice->mls().createDiscussion(
      alice->contact(*bob), QStringLiteral("group"), QStringLiteral("Nouvelle")));

  Client relay(*server);
  relay.registerAccount(QStringLiteral("relais"));
  MlsIdentity identity = run(relay.identityService().ensureIdentity());
  Workshop own = workshopGroup(relay, conversation, identity.signer, keyOf(*alice), identity.publicKey, 0);
  const AddMembersResult added = workshopAdds(own, identity.signer, relay, *bob);
  identity.wipe();
  serveEnvelopes(*bob,
                 Json::array({servedEnvelope(conversation, welcomeBody(added.welcome()), "welcome", 0)}));
  canned("GET", conversationRoute(conversation, "/group-info"), 200,
         Json{{"epoch", 1}, {"group_info", base64UrlEncode(own.groupInfo).toStdString()}}.dump());
  bob->receive();
  EXPECT_FALSE(holdsGroup(*bob, conversation.toUtf8()));

  // Alice's own welcome, from the real server.
  EXPECT_EQ(bob->receive(), 1);
  EXPECT_TRUE(holdsGroup(*bob, conversation.toUtf8()));
  const QString text = QStringLiteral("Pour Alice seulement");
  bob->send(conversation, text);
  EXPECT_FALSE(readsAny(*own.engine, conversation, alice->queue()));
  EXPECT_EQ(alice->receive(), 1);
  EXPECT_EQ(lastText(*alice, conversation), text);
  expectOneGroup({alice.get(), bob.get()}, conversation, epochOf(*alice, conversation));
}

}  // namespace
