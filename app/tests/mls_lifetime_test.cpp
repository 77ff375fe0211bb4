// Twelve weeks later: every leaf that came from a key package carries that
// key package's lifetime (84 days) until its member commits with an update
// path, which a member who only writes never does. With the engine's, the
// server's and each app's clocks moved 90 days forward between steps, a
// conversation still takes someone new, a device still rejoins, and a user
// who stayed active is still addable at the first try. A member's proposal
// to add a device whose key package then expires holds nobody up, and a
// change that fails gives its epoch's claim back at once.
#include <gtest/gtest.h>

#include <QDateTime>

#include "engine_clock.h"
#include "mls_group_fixtures.h"

using mls_test::advanceEngineClock;
using mls_test::useTestingEngineLibrary;

namespace {

constexpr qint64 kDay = 24 * 3600;

class MlsLifetimeTest : public MlsProposalsTest {
 protected:
  static void SetUpTestSuite() {
    MlsServiceTest::SetUpTestSuite();
    useTestingEngineLibrary();
  }

  // The process's engine, the server and every app move on together; a
  // device signed up later starts at the moved time, as its machine would.
  static void moveEveryClock(qint64 seconds, const std::vector<Client*>& devices) {
    advanceEngineClock(seconds);
    hook("/test/advance-clock", {{"seconds", seconds}});
    moved_ += seconds;
    for (Client* device : devices) device->context->clockOffsetMs += seconds * 1000;
  }
  std::unique_ptr<Client> signUpNow(const char* stem) {
    auto client = std::make_unique<Client>(*server);
    client->context->clockOffsetMs = moved_ * 1000;
    client->registerAccount(QString::fromLatin1(stem));
    return client;
  }
  std::unique_ptr<Client> linkNow(Client& owner) {
    auto client = std::make_unique<Client>(*server);
    client->context->clockOffsetMs = moved_ * 1000;
    client->linkTo(owner);
    return client;
  }

  // Alice, Bob and Carol, made at today's time, in a group of three.
  void formTrio() {
    formPair();
    carol = signUpNow("carol");
    run(alice->mls().addParticipant(conversation, alice->contact(*carol)));
    ASSERT_EQ(bob->receive(), 1);
    ASSERT_EQ(carol->receive(), 1);
    start = epochOf(*alice, conversation);
  }

  // A key package of `device`, as the server hands it to Carol.
  QByteArray keyPackageOf(const Client& device) {
    return base64DecodePadded(jsonText(run(carol->api->fetchPrekey(device.deviceId))["public_key"]));
  }
  // Every clock moves on to `seconds` before the key package's lifetime ends.
  void moveToBeforeExpiry(const QByteArray& package, qint64 seconds, const std::vector<Client*>& devices) {
    const qint64 now = QDateTime::currentSecsSinceEpoch() + moved_;
    moveEveryClock(qint64(keyPackageLifetime(package).not_after()) - now - seconds, devices);
  }
  static bool holdsProposals(Client& device, const QString& conversation) {
    return run(run(device.mls()._ensureEngine())->groupHasPendingProposals(conversation.toUtf8()));
  }

  // Alice and Bob, made at today's time, in a group of two.
  void formPair() {
    alice = signUpNow("alice");
    bob = signUpNow("bob");
    conversation = run(alice->mls().createDiscussion(alice->contact(*bob), QStringLiteral("group"),
                                                     QStringLiteral("Duo")));
    ASSERT_EQ(bob->receive(), 1);
    start = epochOf(*alice, conversation);
  }

  static inline qint64 moved_ = 0;
};

// Carol, who uses another client, proposes adding Dave's device; its key
// package expires while Alice and Bob hold the proposal: months later, or,
// as a hostile member would have it, a minute after the proposal. The first
// message or group change leaves the proposal out of its commit, and every
// member goes on sending and changing the group.
struct StaleAddition {
  const char* name;
  bool hostile;      // a minute of the key package's lifetime left at the proposal
  bool changeFirst;  // Bob adds Eve first, else Alice sends first
};
void PrintTo(const StaleAddition& c, std::ostream* out) { *out << c.name; }

class MlsStaleAdditionTest : public MlsLifetimeTest, public ::testing::WithParamInterface<StaleAddition> {};

TEST_P(MlsStaleAdditionTest, AnAdditionProposalThatExpiredIsLeftOutAndTheConversationGoesOn) {
  const StaleAddition& c = GetParam();
  formTrio();
  auto dave = signUpNow("dave");
  const std::vector<Client*> everyone{alice.get(), bob.get(), carol.get(), dave.get()};
  const QByteArray package = keyPackageOf(*dave);
  if (c.hostile) moveToBeforeExpiry(package, 60, everyone);
  mls_test::postProposal(*carol, conversation, mls_test::addProposalOf(*carol, conversation, package),
                         {alice.get(), bob.get()});
  for (Client* member : {alice.get(), bob.get()}) {
    ASSERT_EQ(member->receive(), 1);
    ASSERT_TRUE(holdsProposals(*member, conversation));
  }
  moveEveryClock(c.hostile ? 120 : 85 * kDay, everyone);

  auto eve = signUpNow("eve");
  std::vector<Client*> members{alice.get(), bob.get(), carol.get()};
  auto message = [&] {
    alice->send(conversation, QStringLiteral("Toujours là"));
    settle(members);
    EXPECT_EQ(lastText(*bob, conversation), QStringLiteral("Toujours là"));
  };
  auto change = [&] {
    run(bob->mls().addParticipant(conversation, bob->contact(*eve)));
    members.push_back(eve.get());
    settle(members);
    EXPECT_TRUE(run(eve->mls().hasLocalGroup(conversation)));
  };
  if (c.changeFirst) {
    change();
    message();
  } else {
    message();
    change();
  }
  for (Client* member : {alice.get(), bob.get(), carol.get()})
    EXPECT_FALSE(holdsProposals(*member, conversation));
  EXPECT_FALSE(run(dave->mls().hasLocalGroup(conversation)));
  // The addition's commit left the proposal out itself; a message first
  // needs a commit of its own.
  expectOneGroup(members, conversation, start + (c.changeFirst ? 1 : 2));
}

INSTANTIATE_TEST_SUITE_P(Lifetimes, MlsStaleAdditionTest,
                         ::testing::Values(StaleAddition{"ExpiredMonthsLaterThenAMessage", false, false},
                                           StaleAddition{"ExpiredMonthsLaterThenAChange", false, true},
                                           StaleAddition{"ExpiredAMinuteLaterThenAMessage", true, false},
                                           StaleAddition{"ExpiredAMinuteLaterThenAChange", true, true}),
                         [](const ::testing::TestParamInfo<StaleAddition>& info) { return info.param.name; });

// Carol's proposal to add Dave's device is made a minute before his key
// package expires. Alice takes it in at once and her next text commits it in
// time; Bob was away and takes in the proposal two minutes later, after the
// key package's lifetime, then Alice's commit that took it: he takes both
// and reads her text, without coming back by a rejoin.
TEST_F(MlsLifetimeTest, AProposalTakenInAfterItsKeyPackageExpiredStillLetsItsCommitIn) {
  formTrio();
  auto dave = signUpNow("dave");
  const std::vector<Client*> everyone{alice.get(), bob.get(), carol.get(), dave.get()};
  const QByteArray package = keyPackageOf(*dave);
  moveToBeforeExpiry(package, 60, everyone);
  mls_test::postProposal(*carol, conversation, mls_test::addProposalOf(*carol, conversation, package),
                         {alice.get(), bob.get()});
  ASSERT_EQ(alice->receive(), 1);
  ASSERT_TRUE(holdsProposals(*alice, conversation));
  alice->send(conversation, QStringLiteral("Avec Dave"));
  EXPECT_EQ(epochOf(*alice, conversation), start + 1);
  moveEveryClock(120, everyone);
  bob->receive();
  EXPECT_EQ(epochOf(*bob, conversation), start + 1);
  EXPECT_EQ(lastText(*bob, conversation), QStringLiteral("Avec Dave"));
  EXPECT_TRUE(bob->queue().empty());
  settle({alice.get(), bob.get(), carol.get()});
  carol->send(conversation, QStringLiteral("Carol aussi"));
  settle({alice.get(), bob.get(), carol.get()});
  EXPECT_EQ(lastText(*bob, conversation), QStringLiteral("Carol aussi"));
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start + 1);
}

// A group of two who only write, made at day 0. At day 90 a third person is
// added, and a second device of Bob's is linked and added: both join and
// read the next message.
TEST_F(MlsLifetimeTest, AGroupOfWritersTakesSomeoneNewAtDayNinety) {
  formPair();
  alice->send(conversation, QStringLiteral("Jour 0"));
  ASSERT_EQ(bob->receive(), 1);
  moveEveryClock(90 * kDay, {alice.get(), bob.get()});
  bob->send(conversation, QStringLiteral("Jour 90"));
  ASSERT_EQ(alice->receive(), 1);

  carol = signUpNow("carol");
  run(alice->mls().addParticipant(conversation, alice->contact(*carol)));
  EXPECT_EQ(carol->receive(), 1);
  EXPECT_TRUE(run(carol->mls().hasLocalGroup(conversation)));
  auto bob2 = linkNow(*bob);
  settle({bob.get()});
  run(bob->mls().syncOwnDevices(conversation));
  EXPECT_EQ(bob2->receive(), 1);
  EXPECT_TRUE(run(bob2->mls().hasLocalGroup(conversation)));
  settle({alice.get(), bob.get(), carol.get()});
  expectOneGroup({alice.get(), bob.get(), bob2.get(), carol.get()}, conversation, epochOf(*alice, conversation));
}

// Alice's commit at day 90 never reaches the server and Bob's overtakes it:
// she must come back by an external commit into a tree whose other leaves
// are 90 days old, and does.
TEST_F(MlsLifetimeTest, ADeviceThatMustRejoinAtDayNinetyRejoins) {
  formPair();
  carol = signUpNow("carol");
  run(alice->mls().addParticipant(conversation, alice->contact(*carol)));
  ASSERT_EQ(bob->receive(), 1);
  ASSERT_EQ(carol->receive(), 1);
  start = epochOf(*alice, conversation);
  moveEveryClock(90 * kDay, {alice.get(), bob.get(), carol.get()});

  carolProposes(Proposal::selfUpdate);
  canned("POST", commitsPath(conversation), 503, R"({"error":"unreachable"})", 3);
  expectThrows<ApiException>(sendFrom(*alice, conversation, QStringLiteral("Alice coupée")));
  pastTheLease();
  bob->send(conversation, QStringLiteral("Bob passe devant"));
  settle({alice.get(), bob.get(), carol.get()});
  EXPECT_TRUE(holdsNotice(*alice, conversation));
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start + 2);
}

// Dave and Eve registered at day 0. At day 90 Dave opens the app again, and
// Eve's app has run all along without a restart (its receive passes go
// on). Each is put in a new conversation and added to an existing group at
// the first try.
TEST_F(MlsLifetimeTest, AnActiveUserIsAddableAtDayNinetyAtTheFirstTry) {
  formPair();
  auto dave = signUpNow("dave");
  auto eve = signUpNow("eve");
  moveEveryClock(90 * kDay, {alice.get(), bob.get(), dave.get(), eve.get()});
  dave->restart();
  run(dave->mls().ensureReady());
  EXPECT_EQ(eve->receive(), 0);

  for (Client* user : {dave.get(), eve.get()}) {
    SCOPED_TRACE(user->username.toStdString());
    const QString direct = run(alice->mls().createDiscussion(alice->contact(*user), QStringLiteral("direct")));
    EXPECT_EQ(user->receive(), 1);
    EXPECT_TRUE(run(user->mls().hasLocalGroup(direct)));
    run(alice->mls().addParticipant(conversation, alice->contact(*user)));
    settle({bob.get(), dave.get(), eve.get()});
    EXPECT_TRUE(run(user->mls().hasLocalGroup(conversation)));
  }
  expectOneGroup({alice.get(), bob.get(), dave.get(), eve.get()}, conversation, epochOf(*alice, conversation));
}

// Frank's key packages are all older than 84 days and a server that keeps
// no expiry still hands them out: the addition is refused, by the engine's
// own test of a new member's key package, and nothing of it is left.
TEST_F(MlsLifetimeTest, AnExpiredKeyPackageOfANewMemberIsStillRefused) {
  formPair();
  auto frank = signUpNow("frank");
  // The engine and the apps move on; the server's own clock does not, so
  // it still takes Frank's key packages for valid.
  advanceEngineClock(90 * kDay);
  moved_ += 90 * kDay;
  hook("/test/advance-clock", {{"seconds", 0}});
  for (Client* device : {alice.get(), bob.get(), frank.get()}) device->context->clockOffsetMs += 90 * kDay * 1000;
  const EngineError refused =
      expectThrows<EngineError>(alice->mls().addParticipant(conversation, alice->contact(*frank)));
  EXPECT_TRUE(refused.message().startsWith(QStringLiteral("Failed to validate key package"))) << refused.message().toStdString();
  EXPECT_EQ(epochOf(*alice, conversation), start);
  EXPECT_FALSE(run(pendingCommitsOf(*alice).get(conversation)).has_value());
  // The server caught up: later tests of the suite see one time everywhere.
  hook("/test/advance-clock", {{"seconds", 90 * kDay}});
}

// The same refused addition, after Alice claimed the epoch: her claim goes
// back as the change fails, and Bob's claim of that epoch is granted at once
// after her failure, not once her lease has run out.
TEST_F(MlsLifetimeTest, AChangeThatFailsGivesItsClaimBackAtOnce) {
  formPair();
  auto frank = signUpNow("frank");
  advanceEngineClock(90 * kDay);
  moved_ += 90 * kDay;
  for (Client* device : {alice.get(), bob.get(), frank.get()})
    device->context->clockOffsetMs += 90 * kDay * 1000;
  expectThrows<EngineError>(alice->mls().addParticipant(conversation, alice->contact(*frank)));
  EXPECT_EQ(epochOf(*alice, conversation), start);
  EXPECT_NO_THROW(run(bob->api->claimCommit(conversation, start)));
  hook("/test/advance-clock", {{"seconds", 90 * kDay}});
}

}  // namespace
