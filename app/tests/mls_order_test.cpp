// The server's order for everything a group change touches, and the faults
// around it: what a commit carries, the messages and proposals of an epoch,
// a rejoin or a creation cut off, an accepted commit the server lost, the
// envelopes of before the order. Three or four devices, the real relay
// server with its test clock and answer cuts, through the app services.
#include <gtest/gtest.h>

#include <QDateTime>

#include "core/base/json_values.h"
#include "core/mls/mls_service_internal.h"
#include "core/net/application_payload.h"
#include "temporary_folder.h"
#include "mls_group_fixtures.h"

namespace {

std::string messagesPath(const QString& conversation) {
  return "/api/v1/conversations/" + conversation.toStdString() + "/messages";
}

// Stores one envelope in `to`'s queue as given, as a relay that holds it
// back or reorders it would.
void inject(const Client& to, const QString& conversation, const QString& body, const Json& role,
            const Json& commitEpoch) {
  hook("/test/inject-envelope", {{"conversation_id", conversation.toStdString()},
                                 {"device_id", to.deviceId.toStdString()},
                                 {"ciphertext", body.toStdString()},
                                 {"role", role},
                                 {"commit_epoch", commitEpoch}});
}

// A device's own commit of whatever its engine holds, merged at once: the
// commit and the next epoch's group information, as the app posts them.
struct OwnCommit {
  QString commit;
  QString groupInfo;
};
OwnCommit commitOf(Client& member, const QString& conversation) {
  const CommitResult commit = commitHeld(member, conversation.toUtf8());
  return {EnvelopeBody::encode(QStringLiteral("commit"), commit.commit()),
          base64UrlEncode(commit.group_info().value_or(QByteArray()))};
}

// A welcome of a group of `member`'s own (not the conversation's) for `to`.
QString strayWelcome(Client& member, const Client& to) {
  const QByteArray group = test_support::uniqueId(QStringLiteral("ailleurs")).toUtf8();
  createOwnGroup(member, group);
  return EnvelopeBody::encode(QStringLiteral("welcome"), addDeviceOf(member, group, to, false).welcome());
}

}  // namespace

// ---------------------------------------------------------------------------
// What one member's post can do to the others

// Bob's commit of the epoch comes with a "welcome" for Carol, who is in the
// group already. The server passes over that welcome: Carol gets the commit,
// as Alice does, and the group stays one.
TEST_F(MlsProposalsTest, AWelcomeForADeviceOfTheGroupNeverTakesItsCommitsPlace) {
  formGroup();
  run(bob->api->claimCommit(conversation, start));
  const QString welcome = strayWelcome(*bob, *carol);
  const OwnCommit commit = commitOf(*bob, conversation);
  run(bob->api->postCommit(conversation, start, commit.commit, commit.groupInfo, {{carol->deviceId, welcome}}));
  settle({alice.get(), carol.get()});
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start + 1);
}

// Members claim the epoch and post what nobody can follow: no commit at
// all, a commit without its group information, or with group information
// that is none. The server refuses each and the epoch stays; the next
// change of an honest member goes through, and the honest members and the
// one it adds are one group.
TEST_F(MlsProposalsTest, APostNobodyCouldFollowIsRefusedAndMovesNothing) {
  formGroup();
  auto dave = signUp("dave");
  auto frank = signUp("frank");
  run(alice->mls().addParticipant(conversation, alice->contact(*dave)));
  settle({bob.get(), carol.get(), dave.get()});
  const uint64_t epoch = start + 1;
  struct Case {
    const char* name;
    Client* hostile;
    bool realCommit;  // the hostile device's engine merges it: its own state leaves the group's
    std::optional<QString> groupInfo;
    const char* error;
  };
  const Case cases[] = {
      {"no commit", bob.get(), false, base64UrlEncode(QByteArray("informations")), "invalid_commit"},
      {"no group information", bob.get(), true, std::nullopt, "group_info_required"},
      {"group information that is none", carol.get(), true,
       base64UrlEncode(QByteArray("pas une information de groupe")), "invalid_group_info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.hostile->api->claimCommit(conversation, epoch));
    const QString commit = c.realCommit
                               ? commitOf(*c.hostile, conversation).commit
                               : EnvelopeBody::encode(QStringLiteral("commit"), QByteArray("pas un commit"));
    const ApiException refused =
        expectThrows<ApiException>(c.hostile->api->postCommit(conversation, epoch, commit, c.groupInfo, {}));
    EXPECT_EQ(refused.statusCode(), 400);
    EXPECT_EQ(refused.error(), QString::fromLatin1(c.error));
    const Json info = run(alice->api->conversationGroupInfo(conversation));
    EXPECT_EQ(json_values::optionalInt(info, "epoch"), std::optional<qint64>(epoch));
    pastTheLease();
  }
  run(alice->mls().addParticipant(conversation, alice->contact(*frank)));
  settle({dave.get(), frank.get(), bob.get(), carol.get(), alice.get()});
  expectOneGroup({alice.get(), dave.get(), frank.get()}, conversation, epochOf(*alice, conversation));
}

// Carol's proposal reaches Alice only, as a plain envelope of Alice's own.
// Alice keeps none of it (a proposal travels to every device of the group
// at once or not at all), so her next message commits nothing Bob lacks:
// everyone reads it in the epoch they share.
TEST_F(MlsProposalsTest, AProposalSentToSomeDevicesOnlyIsHeldByNone) {
  formGroup();
  proposeTo(*carol, conversation, proposalOf(*carol, conversation, Proposal::selfUpdate), {alice.get()});
  ASSERT_EQ(alice->receive(), 1);
  const QString text = QStringLiteral("Sans la proposition");
  alice->send(conversation, text);
  settle({bob.get(), carol.get()});
  EXPECT_EQ(lastText(*bob, conversation), text);
  EXPECT_FALSE(holdsNotice(*bob, conversation));
  EXPECT_EQ(epochOf(*alice, conversation), start);
  // Carol's own engine keeps her proposal: her next message commits it,
  // and the others take that commit.
  carol->send(conversation, QStringLiteral("Carol la reprend"));
  settle({alice.get(), bob.get()});
  EXPECT_EQ(lastText(*alice, conversation), QStringLiteral("Carol la reprend"));
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start + 1);
}

// Bob holds the epoch's claim when Alice starts adding Dave; he commits, and
// asks for the next epoch at once, as a member that commits whenever it can
// would. The next epoch is Alice's, who waited longer: her addition
// completes, and a message she sends while it waits goes out meanwhile.
// (A member that commits at the end of each lease for ten minutes is the
// server's own test, on its moved clock.)
TEST_F(MlsProposalsTest, AMemberThatCommitsWheneverItCanHoldsNoOtherChangeForLong) {
  formGroup();
  auto dave = signUp("dave");
  run(bob->api->claimCommit(conversation, start));
  bool added = false;
  std::exception_ptr failure;
  auto adding = [&]() -> QCoro::Task<void> {
    try {
      co_await alice->mls().addParticipant(conversation, alice->contact(*dave));
    } catch (...) {
      failure = std::current_exception();
    }
    added = true;
  };
  QCoro::Task<void> addition = adding();
  // Alice waits for the claim, taking her queue in between her asks.
  ASSERT_TRUE(test_support::spinUntil([&] { return alice->context->receiveLifecycle.isReceiving(); }));
  const QString meanwhile = QStringLiteral("Pendant l'attente");
  run(sendFrom(*alice, conversation, meanwhile));
  EXPECT_FALSE(added);
  for (Client* other : {bob.get(), carol.get()}) {
    settle({other});
    EXPECT_EQ(lastText(*other, conversation), meanwhile);
  }

  const OwnCommit commit = commitOf(*bob, conversation);
  run(bob->api->postCommit(conversation, start, commit.commit, commit.groupInfo, {}));
  const ApiException refused = expectThrows<ApiException>(bob->api->claimCommit(conversation, start + 1));
  EXPECT_EQ(refused.error(), QStringLiteral("epoch_claimed"));
  ASSERT_TRUE(test_support::spinUntil([&] { return added; }));
  run(std::move(addition));
  EXPECT_FALSE(failure);
  settle({bob.get(), carol.get(), dave.get()});
  EXPECT_TRUE(run(dave->mls().hasLocalGroup(conversation)));
  expectOneGroup({alice.get(), bob.get(), carol.get(), dave.get()}, conversation, start + 2);
}

// ---------------------------------------------------------------------------
// Messages of the server's epoch

// Bob has not taken in one commit, or six, when he writes: his message,
// refused in his older epoch, is encrypted again in the server's once he
// took in what he lacks, and everyone reads it.
TEST_F(MlsProposalsTest, AMessageOfAnOlderEpochIsEncryptedAgainInTheServersEpoch) {
  formGroup();
  uint64_t epoch = start;
  for (int missed : {1, 6}) {
    SCOPED_TRACE(missed);
    for (int i = 0; i < missed; ++i) {
      propose(*carol, conversation, Proposal::selfUpdate, {alice.get(), bob.get()});
      ASSERT_EQ(alice->receive(), 1);
      alice->send(conversation, QStringLiteral("Alice %1").arg(i));
      settle({carol.get()});
      ++epoch;
    }
    const QString text = QStringLiteral("Bob, après %1 commits manqués").arg(missed);
    bob->send(conversation, text);
    EXPECT_EQ(epochOf(*bob, conversation), epoch);
    settle({alice.get(), carol.get()});
    EXPECT_EQ(lastText(*alice, conversation), text);
    EXPECT_EQ(lastText(*carol, conversation), text);
  }
  settle({bob.get()});
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, epoch);
}

// A server of the test's own on a database file, which a test kills inside
// the transaction of a message and starts again on the same file.
class MlsMessageCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mls_test::useBuiltEngineLibrary();
    start();
  }
  void TearDown() override {
    clients_.clear();
    mls_test::server = nullptr;
    server_.reset();
  }
  void start() {
    server_ = std::make_unique<relay_test::ServerProcess>(
        std::vector<std::string>{"--test-hooks", "--db", (folder_.path() + QStringLiteral("/relay.db")).toStdString()});
    mls_test::server = server_.get();
  }
  Client& signUp(const char* stem) {
    clients_.push_back(std::make_unique<Client>(*server_));
    clients_.back()->registerAccount(QString::fromLatin1(stem));
    return *clients_.back();
  }
  Client& linkTo(Client& owner) {
    clients_.push_back(std::make_unique<Client>(*server_));
    clients_.back()->linkTo(owner);
    return *clients_.back();
  }
  // The server was killed: it starts again on its database, on a new port
  // with a new certificate, and every client is pointed at it, still signed in.
  void restart() {
    server_.reset();
    start();
    for (const auto& client : clients_) {
      const std::optional<QString> token = client->api->token;
      client->api = std::make_unique<ApiClient>(mls_test::urlOf(*server_), mls_test::trusting(*server_));
      client->api->token = token;
    }
  }

  test_support::TemporaryFolder folder_;
  std::unique_ptr<relay_test::ServerProcess> server_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// Bob writes to a group of four devices (Alice's two, Carol, his own). The
// server is killed inside the message's transaction after each number of
// its stored envelopes, or its answer is cut: every device gets the message
// or none does, Bob's send never fails for it (without any answer the
// message waits), and his send again (under the same message id) shows it
// once on every device.
TEST_F(MlsMessageCrashTest, AMessageReachesEveryDeviceOrNoneAndShowsOnce) {
  Client& alice = signUp("alice");
  Client& bob = signUp("bob");
  Client& carol = signUp("carol");
  const QString conversation =
      run(alice.mls().createDiscussion(alice.contact(bob), QStringLiteral("group"), QStringLiteral("Quatre")));
  ASSERT_EQ(bob.receive(), 1);
  run(alice.mls().addParticipant(conversation, alice.contact(carol)));
  Client& alice2 = linkTo(alice);
  run(alice.mls().syncOwnDevices(conversation));
  const std::vector<Client*> readers{&alice, &alice2, &carol};
  for (Client* device : {&bob, &carol, &alice2}) device->receive();

  struct Case {
    const char* name;
    std::optional<int> crashAfterRows;  // none: the answer is cut once
  };
  const Case cases[] = {{"killed before any row", 0}, {"killed after one row", 1},
                        {"killed after two rows", 2}, {"answer cut", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString text = QString::fromLatin1(c.name);
    const QString id = test_support::uniqueId(QStringLiteral("message"));
    if (c.crashAfterRows)
      hook("/test/crash-inside-message", {{"after_rows", *c.crashAfterRows}});
    else
      hook("/test/lose-answer",
           {{"method", "POST"}, {"path", "/api/v1/conversations/" + conversation.toStdString() + "/messages"}});
    bool failed = false;
    try {
      run(bob.mls().sendText(conversation, text, std::nullopt, std::nullopt, false, id));
    } catch (const AppException&) {
      failed = true;
    }
    if (c.crashAfterRows) restart();
    int holding = 0;
    for (Client* reader : readers) {
      reader->receive();
      holding += reader->texts(conversation).count(text);
    }
    EXPECT_TRUE(holding == 0 || holding == int(readers.size())) << holding;
    EXPECT_FALSE(failed);
    const bool waiting = !run(bob.mls().waitingMessages(bob.accountId, conversation)).isEmpty();
    EXPECT_EQ(waiting, holding == 0);
    if (waiting) run(bob.mls().sendText(conversation, text, std::nullopt, std::nullopt, false, id));
    for (Client* reader : readers) {
      reader->receive();
      EXPECT_EQ(reader->texts(conversation).count(text), 1) << reader->deviceId.toStdString();
    }
  }
}

// ---------------------------------------------------------------------------
// A commit that comes before its proposal, a rejoin cut off

namespace {

// Carol's proposal reaches Alice, who commits it and writes; Bob's queue has
// Alice's commit and message, and the proposal not yet.
void aliceCommitsWhatBobLacks(Client& alice, Client& carol, const QString& conversation, QByteArray& proposal) {
  proposal = proposalOf(carol, conversation, Proposal::selfUpdate);
  inject(alice, conversation, EnvelopeBody::encode(QStringLiteral("mls"), proposal), "proposal", nullptr);
  ASSERT_EQ(alice.receive(), 1);
  alice.send(conversation, QStringLiteral("Avant la proposition"));
}

// Moves a device's own clock past the wait of a commit for its proposal.
void pastTheProposalWait(Client& device) { device.context->clockOffsetMs += 121 * 1000; }

}  // namespace

// The proposal comes late: Bob holds the commit and the message back, takes
// the proposal, then both, with no rejoin. It never comes: past the wait,
// Bob comes back by an external commit and says so in his archive.
TEST_F(MlsProposalsTest, ACommitThatCameBeforeItsProposalWaitsForIt) {
  for (bool late : {true, false}) {
    SCOPED_TRACE(late ? "late" : "never");
    formGroup();
    QByteArray proposal;
    aliceCommitsWhatBobLacks(*alice, *carol, conversation, proposal);
    settle({carol.get()});
    EXPECT_EQ(bob->receive(), 0);
    EXPECT_EQ(epochOf(*bob, conversation), start);
    if (late) {
      inject(*bob, conversation, EnvelopeBody::encode(QStringLiteral("mls"), proposal), "proposal", nullptr);
      settle({bob.get()});
      EXPECT_EQ(lastText(*bob, conversation), QStringLiteral("Avant la proposition"));
      EXPECT_FALSE(holdsNotice(*bob, conversation));
      expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start + 1);
    } else {
      pastTheProposalWait(*bob);
      settle({bob.get(), alice.get(), carol.get()});
      EXPECT_TRUE(holdsNotice(*bob, conversation));
      EXPECT_TRUE(bob->queue().empty());
      expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start + 2);
    }
  }
}

// Bob's rejoin reaches the server and its answer is lost, and Bob may even
// be killed before he merged it. Alice's next message is of the epoch Bob's
// external commit opened: Bob settles the rejoin before he judges it, reads
// it, and his archive says he rejoined, once.
TEST_F(MlsProposalsTest, ARejoinWhoseAnswerWasLostIsCompletedBeforeTheNextMessages) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed before the merge" : "answer lost");
    formGroup();
    QByteArray proposal;
    aliceCommitsWhatBobLacks(*alice, *carol, conversation, proposal);
    settle({carol.get()});
    EXPECT_EQ(bob->receive(), 0);
    pastTheProposalWait(*bob);
    hook("/test/lose-answer", {{"method", "POST"}, {"path", commitsPath(conversation)}});
    bob->receive();
    const std::optional<PendingCommit> rejoin = run(pendingCommitsOf(*bob).get(conversation));
    ASSERT_TRUE(rejoin.has_value());
    EXPECT_EQ(rejoin->kind, PendingCommit::Kind::rejoin);
    if (killed) bob->restart();

    const QString text = QStringLiteral("Après le retour de Bob");
    alice->send(conversation, text);
    settle({bob.get()});
    EXPECT_EQ(lastText(*bob, conversation), text);
    EXPECT_EQ(bob->texts(conversation).count(QString::fromUtf8(MlsService::kRejoinedNotice)), 1);
    settle({alice.get(), carol.get()});
    expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start + 2);
  }
}

// ---------------------------------------------------------------------------
// The creation, and an accepted commit the server lost

// Alice is killed inside the build of the group's first commit: the
// conversation is on the server with Bob in it, her engine holds the group
// (with the commit merged, or not), nobody else does. Her next message
// makes the group again: Bob joins and reads it.
TEST_F(MlsServiceTest, ACreatorKilledInsideTheFirstCommitMakesTheGroupAgain) {
  for (bool merged : {true, false}) {
    SCOPED_TRACE(merged ? "merged" : "not merged");
    auto alice = signUp("alice");
    auto bob = signUp("bob");
    const Json created = run(alice->api->createConversation(QStringLiteral("direct"), std::nullopt));
    const QString conversation = jsonText(created["id"]);
    run(alice->api->addConversationMember(conversation, bob->accountId));
    createOwnGroup(*alice, conversation.toUtf8());
    run(alice->api->activateMlsDevice(conversation, alice->deviceId));
    PendingCommit unbuilt;
    unbuilt.epoch = 0;
    run(pendingCommitsOf(*alice).put(conversation, unbuilt));
    if (merged) addDeviceOf(*alice, conversation.toUtf8(), *bob, true);
    alice->restart();

    alice->send(conversation, QStringLiteral("Enfin"));
    EXPECT_EQ(bob->receive(), 2);
    EXPECT_EQ(lastText(*bob, conversation), QStringLiteral("Enfin"));
    bob->send(conversation, QStringLiteral("Bien reçu"));
    EXPECT_EQ(alice->receive(), 1);
    EXPECT_EQ(lastText(*alice, conversation), QStringLiteral("Bien reçu"));
    EXPECT_FALSE(run(pendingCommitsOf(*alice).get(conversation)).has_value());
  }
}

// The server answered Alice's commit and her message as taken, then lost
// both (a database rolled back). Bob's commit takes that epoch: Alice, one
// epoch ahead with no record of her own, comes back by an external commit,
// says so, and reads the others from then on.
TEST_F(MlsProposalsTest, ADeviceAheadOfAnAcceptedCommitTheServerLostRejoins) {
  formGroup();
  carolProposes(Proposal::selfUpdate);
  canned("POST", commitsPath(conversation), 200, R"({"accepted":true})");
  canned("POST", messagesPath(conversation), 201, R"({"stored":3})");
  alice->send(conversation, QStringLiteral("Perdu par le serveur"));
  ASSERT_EQ(epochOf(*alice, conversation), start + 1);
  pastTheLease();
  bob->send(conversation, QStringLiteral("Bob prend l'époque"));
  settle({alice.get(), bob.get(), carol.get()});
  EXPECT_TRUE(holdsNotice(*alice, conversation));
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start + 2);
}

// Where Alice's addition of Dave stops before she is killed.
enum class AddCut {
  memberAdded,  // the server made Dave a member; nothing was built
  bytesLost,    // the engine merged the addition; its bytes were never kept
  beforePost,   // the commit was built; its post never reached the server
  answerLost,   // the server took the commit and its welcome; Alice never knew
};

namespace {

// The record an addition of `account` from the group's current epoch leaves
// before its build, as the app writes it.
PendingCommit additionRecord(Client& adder, const QString& conversation, const QString& account) {
  auto engine = run(adder.mls()._ensureEngine());
  const QByteArray group = conversation.toUtf8();
  PendingCommit record;
  record.epoch = run(engine->groupEpoch(group));
  record.fromEpoch = record.epoch;
  record.addMembers = QStringList{account};
  const uint32_t own = run(engine->groupOwnIndex(group));
  for (const MlsMemberInfo& member : run(engine->groupMembers(group)))
    if (member.leaf_index() != own) record.trusted.append(base64UrlEncode(member.signature_key()));
  return record;
}

}  // namespace

// Alice adds Dave and is killed at each step of it. Once she starts again
// (her receive pass, then her next message), Dave is in the group and reads
// that message, and the four are one group.
TEST_F(MlsProposalsTest, AnAdditionKilledAtAnyStepEndsWithThePersonInTheGroup) {
  for (AddCut cut : {AddCut::memberAdded, AddCut::bytesLost, AddCut::beforePost, AddCut::answerLost}) {
    SCOPED_TRACE(int(cut));
    formGroup();
    auto dave = signUp("dave");
    switch (cut) {
      case AddCut::memberAdded:
      case AddCut::bytesLost: {
        run(alice->api->claimCommit(conversation, start));
        run(pendingCommitsOf(*alice).put(conversation, additionRecord(*alice, conversation, dave->accountId)));
        run(alice->api->addConversationMember(conversation, dave->accountId));
        if (cut == AddCut::bytesLost) addDeviceOf(*alice, conversation.toUtf8(), *dave, true);
        break;
      }
      case AddCut::beforePost:
        canned("POST", commitsPath(conversation), 503, R"({"error":"unreachable"})", 3);
        expectThrows<ApiException>(alice->mls().addParticipant(conversation, alice->contact(*dave)));
        break;
      case AddCut::answerLost:
        hook("/test/lose-answer", {{"method", "POST"}, {"path", commitsPath(conversation)}, {"times", 3}});
        expectThrows<ApiException>(alice->mls().addParticipant(conversation, alice->contact(*dave)));
        break;
    }
    alice->restart();
    pastTheLease();
    alice->receive();
    const QString text = QStringLiteral("Bienvenue Dave");
    alice->send(conversation, text);
    settle({dave.get(), bob.get(), carol.get()});
    EXPECT_TRUE(run(dave->mls().hasLocalGroup(conversation)));
    EXPECT_EQ(lastText(*dave, conversation), text);
    settle({alice.get()});
    expectOneGroup({alice.get(), bob.get(), carol.get(), dave.get()}, conversation, epochOf(*alice, conversation));
  }
}

// ---------------------------------------------------------------------------
// Envelopes of before the order

// A welcome and a commit queued before the server kept the order (no role,
// and no commit epoch) are taken as they were then: Bob joins, follows the
// commit and reads the next message.
TEST_F(MlsServiceTest, EnvelopesQueuedBeforeTheOrderAreTakenAsBefore) {
  struct Case {
    const char* name;
    bool roleListed;  // a server that lists roles gives such envelopes a null one
  };
  for (const Case& c : {Case{"role null", true}, Case{"no role listed", false}}) {
    SCOPED_TRACE(c.name);
    auto alice = signUp("alice");
    auto bob = signUp("bob");
    const QString conversation =
        jsonText(run(alice->api->createConversation(QStringLiteral("direct"), std::nullopt))["id"]);
    run(alice->api->addConversationMember(conversation, bob->accountId));
    createOwnGroup(*alice, conversation.toUtf8());
    const AddMembersResult added = addDeviceOf(*alice, conversation.toUtf8(), *bob, true);
    const OwnCommit next = commitOf(*alice, conversation);
    auto legacy = [&](const QString& body) {
      Json envelope = servedEnvelope(conversation, body, nullptr, nullptr);
      if (!c.roleListed) envelope.erase("role");
      return envelope;
    };
    serveEnvelopes(*bob, Json::array({legacy(EnvelopeBody::encode(QStringLiteral("welcome"), added.welcome())),
                                      legacy(next.commit)}));
    bob->receive();
    EXPECT_TRUE(run(bob->mls().hasLocalGroup(conversation)));
    EXPECT_EQ(epochOf(*bob, conversation), 2u);
    // And a message as the app posted them then, an envelope per device.
    sendRaw(*alice, conversation, *bob,
            ApplicationPayload::encode(ApplicationPayload::text(test_support::uniqueId(QStringLiteral("m")),
                                                                QStringLiteral("Comme avant"),
                                                                QDateTime::currentMSecsSinceEpoch(), std::nullopt,
                                                                false, std::nullopt)));
    EXPECT_EQ(bob->receive(), 1);
    EXPECT_EQ(lastText(*bob, conversation), QStringLiteral("Comme avant"));
  }
}

// ---------------------------------------------------------------------------
// Smaller faults

// Only the engine's answer that it holds no such group says "not active":
// any other failure (here the engine closed under the call) is passed on,
// so that a removal or a rejoin is never decided on it.
TEST_F(MlsServiceTest, OnlyAGroupNotHeldCountsAsInactive) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  const QString conversation = direct(*alice, *bob);
  auto engine = run(alice->mls()._ensureEngine());
  EXPECT_TRUE(run(mls_service_internal::groupActive(engine, conversation.toUtf8())));
  EXPECT_FALSE(run(mls_service_internal::groupActive(engine, QByteArray("aucun groupe"))));
  run(engine->close());
  EXPECT_ANY_THROW(run(mls_service_internal::groupActive(engine, conversation.toUtf8())));
  // Closed here already: the client's own close at its end has nothing to do.
  alice->context->engine.reset();
  alice->context->engineAccountId.clear();
}

// The answer of the group's first commit is lost: the commit is posted again
// (the server takes it once), the creation succeeds and there is one
// conversation, which works.
TEST_F(MlsServiceTest, ACreationWhoseFirstCommitAnswerWasLostSucceedsOnce) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  hook("/test/lose-answer", {{"method", "POST"}, {"path", "/api/v1/conversations/{}/commits"}});
  const QString conversation = run(alice->mls().createDiscussion(alice->contact(*bob), QStringLiteral("direct")));
  EXPECT_EQ(run(alice->api->conversations()).size(), 1u);
  EXPECT_EQ(bob->receive(), 1);
  alice->send(conversation, QStringLiteral("Une seule"));
  EXPECT_EQ(bob->receive(), 1);
  EXPECT_EQ(lastText(*bob, conversation), QStringLiteral("Une seule"));
}

// The addition of Bob's new device is cut off before the server answered;
// Bob's next message settles it first (the same commit, posted again)
// instead of adding the device a second time, and everyone reads it.
TEST_F(MlsServiceTest, AnOwnDeviceAdditionCutOffIsSettledBeforeTheNextMessage) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  const QString conversation = direct(*alice, *bob);
  auto bob2 = linkTo(*bob);
  canned("POST", commitsPath(conversation), 503, R"({"error":"unreachable"})", 3);
  expectThrows<ApiException>(bob->mls().syncOwnDevices(conversation));
  bob->send(conversation, QStringLiteral("Avec mon portable"));
  EXPECT_EQ(bob2->receive(), 2);
  EXPECT_EQ(lastText(*bob2, conversation), QStringLiteral("Avec mon portable"));
  EXPECT_EQ(alice->receive(), 2);
  EXPECT_EQ(lastText(*alice, conversation), QStringLiteral("Avec mon portable"));
}

// A server without the commit route: a commit recorded and cut off is
// posted as envelopes by the next pass, not dropped as if settled.
class MlsUnorderedRecoveryTest : public MlsProposalsTest {
 protected:
  static void SetUpTestSuite() { startServer({"--test-hooks", "--without-commit-order"}); }
  static void TearDownTestSuite() { stopServer(); }
};

TEST_F(MlsUnorderedRecoveryTest, ACommitCutOffOnAServerWithoutOrderStillReachesTheOthers) {
  formGroup();
  carolProposes(Proposal::selfUpdate);
  canned("POST", commitsPath(conversation), 503, R"({"error":"unreachable"})", 3);
  expectThrows<ApiException>(sendFrom(*alice, conversation, QStringLiteral("Coupée")));
  ASSERT_TRUE(run(pendingCommitsOf(*alice).get(conversation)).has_value());
  alice->restart();
  alice->receive();
  EXPECT_FALSE(run(pendingCommitsOf(*alice).get(conversation)).has_value());
  settle({bob.get(), carol.get()});
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start + 1);
}
