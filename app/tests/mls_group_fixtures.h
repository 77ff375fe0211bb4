// Fixtures of the MLS service scenario tests: headless clients on new
// accounts against one real relay server per suite, a group of three, the
// checks that every device holds one group, and the server's test hooks.
#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/base/base64_codec.h"
#include "core/mls/pending_commits.h"
#include "core/net/envelope_body.h"
#include "mls_proposals.h"
#include "relay_fixtures.h"

using mls_test::canned;
using mls_test::Client;
using mls_test::epochOf;
using mls_test::hook;
using mls_test::Proposal;
using mls_test::ProposalDecoder;
using mls_test::propose;
using mls_test::server;
using test_support::run;

namespace mls_scenarios {

// The text of the newest archived message, "" when there is none.
inline QString lastText(const Client& client, const QString& conversation) {
  const QStringList texts = client.texts(conversation);
  return texts.isEmpty() ? QString() : texts.back();
}

class MlsServiceTest : public mls_test::RelaySuite {
 protected:
  static void SetUpTestSuite() {
    databaseDir_ = new QTemporaryDir();
    startServer({"--test-hooks", "--db", (databaseDir_->path() + QStringLiteral("/relay.db")).toStdString()});
  }
  static void TearDownTestSuite() {
    stopServer();
    delete databaseDir_;
    databaseDir_ = nullptr;
  }

  std::unique_ptr<Client> signUp(const char* stem) {
    auto client = std::make_unique<Client>(*server);
    client->registerAccount(QString::fromLatin1(stem));
    return client;
  }
  std::unique_ptr<Client> linkTo(Client& owner) {
    auto client = std::make_unique<Client>(*server);
    client->linkTo(owner);
    return client;
  }

  // A direct conversation from `a` to `b`, joined by `b`.
  QString direct(Client& a, Client& b) {
    const QString id = run(a.mls().createDiscussion(a.contact(b), QStringLiteral("direct")));
    EXPECT_EQ(b.receive(), 1);
    return id;
  }

  // Alice and Bob in a direct conversation, Bob with a second device that
  // Bob's first device added and that both others have seen join.
  struct LinkedConversation {
    std::unique_ptr<Client> alice, bob, bob2;
    QString conversation;
  };
  LinkedConversation withBobsSecondDevice() {
    LinkedConversation c;
    c.alice = signUp("alice");
    c.bob = signUp("bob");
    c.conversation = direct(*c.alice, *c.bob);
    c.bob2 = linkTo(*c.bob);
    run(c.bob->mls().syncOwnDevices(c.conversation));
    EXPECT_EQ(c.bob2->receive(), 1);
    EXPECT_EQ(c.alice->receive(), 1);
    return c;
  }

  // The server's database files, as they are on disk.
  static QByteArray serverFiles() {
    QByteArray all;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      QFile file(databaseDir_->path() + QStringLiteral("/relay.db") + QString::fromLatin1(suffix));
      if (file.open(QIODevice::ReadOnly)) all += file.readAll();
    }
    return all;
  }

  static inline QTemporaryDir* databaseDir_ = nullptr;
};

// Encrypts `plaintext` as an application message of `sender` and posts it to
// `recipient` as an "mls" envelope, as a peer with another payload writer
// would.
inline void sendRaw(Client& sender, const QString& conversation, const Client& recipient,
             const QByteArray& plaintext) {
  auto engine = run(sender.mls()._ensureEngine());
  MlsIdentity identity = run(sender.identityService().ensureIdentity());
  const CreateMessageResult created =
      run(engine->createMessage(conversation.toUtf8(), identity.signer, plaintext, std::nullopt));
  identity.wipe();
  run(sender.api->sendEnvelope(EnvelopeBody::encode(QStringLiteral("mls"), created.message()), conversation,
                               recipient.deviceId, std::nullopt));
}

inline void sendBody(Client& sender, const QString& conversation, const Client& recipient,
              const QString& ciphertext) {
  run(sender.api->sendEnvelope(ciphertext, conversation, recipient.deviceId, std::nullopt));
}

inline QStringList typesOf(const Json& queue) {
  QStringList types;
  for (const Json& envelope : queue)
    types << EnvelopeBody::read(jsonText(envelope["ciphertext"]))->type.value_or(QString());
  return types;
}

// Sends a text from a client; the service object lives as long as the send.
inline QCoro::Task<void> sendFrom(Client& client, QString conversation, QString text) {
  co_await client.mls().sendText(conversation, text);
}

// Every device's engine holds the group in `epoch`, and a text of each
// device is read by every other one: they all hold the same group state.
inline void expectOneGroup(const std::vector<Client*>& devices, const QString& conversation, uint64_t epoch) {
  for (Client* device : devices)
    EXPECT_EQ(epochOf(*device, conversation), epoch) << device->username.toStdString();
  for (Client* from : devices) {
    const QString text = QStringLiteral("Ici ") + from->username;
    from->send(conversation, text);
    for (Client* to : devices) {
      if (to == from) continue;
      EXPECT_EQ(to->receive(), 1) << to->username.toStdString();
      EXPECT_EQ(lastText(*to, conversation), text) << to->username.toStdString();
    }
  }
}

// Alice, Bob and Carol in one group; Carol uses another client, whose
// proposals the test makes through her engine.
class MlsProposalsTest : public MlsServiceTest {
 protected:
  void formGroup() {
    alice = signUp("alice");
    bob = signUp("bob");
    carol = signUp("carol");
    conversation = run(
        alice->mls().createDiscussion(alice->contact(*bob), QStringLiteral("group"), QStringLiteral("Trio")));
    ASSERT_EQ(bob->receive(), 1);
    run(alice->mls().addParticipant(conversation, alice->contact(*carol)));
    ASSERT_EQ(bob->receive(), 1);
    ASSERT_EQ(carol->receive(), 1);
    start = epochOf(*alice, conversation);
  }

  // Carol's proposal, taken in by Alice and Bob: their engines hold it.
  void carolProposes(Proposal kind) {
    propose(*carol, conversation, kind, {alice.get(), bob.get()});
    ASSERT_EQ(alice->receive(), 1);
    ASSERT_EQ(bob->receive(), 1);
  }

  std::unique_ptr<Client> alice, bob, carol;
  QString conversation;
  uint64_t start = 0;
};

inline std::string commitsPath(const QString& conversation) {
  return "/api/v1/conversations/" + conversation.toStdString() + "/commits";
}

// Past a claim's lease and the grace its holder's account then waits.
inline void pastTheLease() { hook("/test/advance-clock", {{"seconds", 36}}); }

inline bool holdsNotice(const Client& client, const QString& conversation) {
  return client.texts(conversation).contains(QString::fromUtf8(MlsService::kRejoinedNotice));
}

// The commit records of a client's account, as its service keeps them.
inline PendingCommits pendingCommitsOf(Client& client) {
  run(client.mls()._ensureEngine());
  return PendingCommits(client.storage, client.context, client.context->engineAccountId);
}

// Receive passes on every device until a whole round takes nothing.
inline void settle(const std::vector<Client*>& devices) {
  for (int round = 0; round < 6; ++round) {
    int taken = 0;
    for (Client* device : devices) taken += device->receive();
    if (taken == 0) return;
  }
  ADD_FAILURE() << "the devices never stopped taking envelopes";
}

// What a test makes through a device's engine directly, as another client
// of its member would.

// A group of `member`'s own under `group`, with nobody else in it yet.
inline void createOwnGroup(Client& member, const QByteArray& group) {
  auto engine = run(member.mls()._ensureEngine());
  MlsIdentity identity = run(member.identityService().ensureIdentity());
  run(engine->createGroup(member.mls()._config(), identity.signer, identity.publicKey, identity.publicKey, group,
                          std::nullopt));
  identity.wipe();
}

// `to`'s device added to `group` in `member`'s engine, from one of the key
// packages the server hands out; the commit merged there, or not.
inline AddMembersResult addDeviceOf(Client& member, const QByteArray& group, const Client& to, bool merge) {
  auto engine = run(member.mls()._ensureEngine());
  const QByteArray keyPackage =
      base64DecodePadded(jsonText(run(member.api->fetchPrekey(to.deviceId))["public_key"]));
  MlsIdentity identity = run(member.identityService().ensureIdentity());
  std::optional<AddMembersResult> added;
  try {
    added = run(engine->addMembers(group, identity.signer, {keyPackage}));
  } catch (...) {
    identity.wipe();
    throw;
  }
  identity.wipe();
  if (merge) run(engine->mergePendingCommit(group));
  return *added;
}

// A commit of whatever `member`'s engine holds for `group` (an empty one
// when it holds nothing), merged at once.
inline CommitResult commitHeld(Client& member, const QByteArray& group) {
  auto engine = run(member.mls()._ensureEngine());
  MlsIdentity identity = run(member.identityService().ensureIdentity());
  std::optional<CommitResult> commit;
  try {
    commit = run(engine->commitToPendingProposals(group, identity.signer));
  } catch (...) {
    identity.wipe();
    throw;
  }
  identity.wipe();
  return *commit;
}

// The next page of `device`'s queue is `envelopes`, as the server (or a
// relay that makes them up) serves them.
inline void serveEnvelopes(const Client& device, const Json& envelopes) {
  canned("GET", "/api/v1/envelopes/" + device.deviceId.toStdString(), 200,
         Json{{"envelopes", envelopes}, {"next", nullptr}}.dump());
}

// One envelope of such a page.
inline Json servedEnvelope(const QString& conversation, const QString& body, const Json& role,
                           const Json& commitEpoch) {
  return Json{{"id", test_support::uniqueId(QStringLiteral("servie")).toStdString()},
              {"conversation_id", conversation.toStdString()},
              {"sender_device_id", nullptr},
              {"ciphertext", body.toStdString()},
              {"created_at", 0},
              {"role", role},
              {"commit_epoch", commitEpoch}};
}

}  // namespace mls_scenarios

using namespace mls_scenarios;
