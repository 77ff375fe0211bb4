// The MLS client services end to end: headless clients, each with its own
// engine database, archive and secure store, against the real relay server
// on loopback and the real engine library.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/base/base64_codec.h"
#include "core/net/application_payload.h"
#include "core/net/envelope_body.h"
#include "engine_binding/binding_handler.h"
#include "engine_binding/decoders.h"
#include "mls_group_fixtures.h"

TEST_F(MlsServiceTest, TextsGoBothWaysAndArriveInOrder) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  const QString conversation = direct(*alice, *bob);
  EXPECT_TRUE(run(bob->mls().hasLocalGroup(conversation)));
  EXPECT_TRUE(run(alice->mls().hasLocalGroup(conversation)));

  const QStringList sent{QStringLiteral("Bonjour Bob"), QStringLiteral("Tu es là ?"),
                         QStringLiteral("À bientôt")};
  for (const QString& text : sent) alice->send(conversation, text);
  QStringList notified;
  auto onNew = [&](QString id) -> QCoro::Task<void> {
    notified << id;
    co_return;
  };
  EXPECT_EQ(bob->receive(onNew), 3);
  EXPECT_EQ(bob->texts(conversation), sent);
  EXPECT_EQ(notified, QStringList(3, conversation));
  for (const LocalMessage& m : bob->messages(conversation)) {
    EXPECT_FALSE(m.outgoing);
    EXPECT_EQ(m.id.size(), 24);
  }
  EXPECT_EQ(bob->receive(), 0);

  bob->send(conversation, QStringLiteral("Oui, je suis là"));
  EXPECT_EQ(alice->receive(), 1);
  EXPECT_EQ(alice->texts(conversation), QStringList{QStringLiteral("Oui, je suis là")});
}

TEST_F(MlsServiceTest, ServerKeepsNoSentTextInTheClear) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  const QString conversation = direct(*alice, *bob);
  const QString secret =
      QStringLiteral("Le code du coffre est 4711-%1").arg(QDateTime::currentMSecsSinceEpoch());
  alice->send(conversation, secret);
  // The search does read the server's data: the account names are there.
  EXPECT_TRUE(serverFiles().contains(bob->username.toUtf8()));
  EXPECT_FALSE(serverFiles().contains(secret.toUtf8()));
  EXPECT_EQ(bob->receive(), 1);
  EXPECT_EQ(bob->texts(conversation), QStringList{secret});
  EXPECT_FALSE(serverFiles().contains(secret.toUtf8()));
}

TEST_F(MlsServiceTest, RepliesReactionsViewOnceAndExpiry) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  const QString conversation = direct(*alice, *bob);

  // The sender archives its own message, as the discussion screen does.
  const LocalMessage first = alice->send(conversation, QStringLiteral("Premier"));
  EXPECT_TRUE(first.outgoing);
  ASSERT_TRUE(run(alice->archive().append(alice->accountId, conversation, first)));
  EXPECT_EQ(bob->receive(), 1);

  const LocalMessage reply =
      run(bob->mls().sendText(conversation, QStringLiteral("  Réponse  "), std::nullopt, first.id, false));
  EXPECT_EQ(reply.text, QStringLiteral("Réponse"));
  const QString reaction = run(bob->mls().sendReaction(conversation, first.id));
  EXPECT_EQ(reaction.size(), 24);
  EXPECT_FALSE(reaction.contains(u'='));
  EXPECT_EQ(alice->receive(), 2);
  const QList<LocalMessage> atAlice = alice->messages(conversation);
  ASSERT_EQ(atAlice.size(), 2);
  EXPECT_EQ(atAlice[0].id, first.id);
  EXPECT_EQ(atAlice[0].reactionCount, 1);
  EXPECT_EQ(atAlice[0].reactionIds, QStringList{reaction});
  EXPECT_EQ(atAlice[1].id, reply.id);
  EXPECT_EQ(atAlice[1].replyTo, first.id);

  // View-once and a per-message expiry: the envelope carries it in seconds.
  const qint64 expiry = QDateTime::currentMSecsSinceEpoch() + 3600 * 1000 + 999;
  run(alice->mls().sendText(conversation, QStringLiteral("Regarde une fois"), std::nullopt, std::nullopt,
                            true));
  run(alice->mls().sendText(conversation, QStringLiteral("Éphémère"), expiry));
  const Json queued = bob->queue();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_TRUE(queued[0]["expires_at"].is_null());
  EXPECT_EQ(queued[1]["expires_at"], expiry / 1000);
  EXPECT_EQ(bob->receive(), 2);
  const QList<LocalMessage> atBob = bob->messages(conversation);
  ASSERT_EQ(atBob.size(), 3);
  EXPECT_TRUE(atBob[1].viewOnce);
  EXPECT_FALSE(atBob[1].expiresAt);
  EXPECT_FALSE(atBob[2].viewOnce);
  EXPECT_EQ(atBob[2].expiresAt, expiry);
}

TEST_F(MlsServiceTest, ThirdAccountAddedToAGroupReadsAndIsRead) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  auto carol = signUp("carol");
  const QString conversation = run(alice->mls().createDiscussion(
      alice->contact(*bob), QStringLiteral("group"), QStringLiteral(" Équipe ")));
  EXPECT_EQ(bob->receive(), 1);
  run(alice->mls().addParticipant(conversation, alice->contact(*carol)));
  EXPECT_EQ(bob->receive(), 1);    // the commit
  EXPECT_EQ(carol->receive(), 1);  // the welcome
  EXPECT_TRUE(run(carol->mls().hasLocalGroup(conversation)));
  const Json listed = run(carol->api->conversations());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "Équipe");

  alice->send(conversation, QStringLiteral("de Alice"));
  bob->send(conversation, QStringLiteral("de Bob"));
  carol->send(conversation, QStringLiteral("de Carol"));
  EXPECT_EQ(alice->receive(), 2);
  EXPECT_EQ(bob->receive(), 2);
  EXPECT_EQ(carol->receive(), 2);
  EXPECT_EQ(alice->texts(conversation), (QStringList{QStringLiteral("de Bob"), QStringLiteral("de Carol")}));
  EXPECT_EQ(bob->texts(conversation), (QStringList{QStringLiteral("de Alice"), QStringLiteral("de Carol")}));
  EXPECT_EQ(carol->texts(conversation), (QStringList{QStringLiteral("de Alice"), QStringLiteral("de Bob")}));
}

TEST_F(MlsServiceTest, LinkedDevicesAreAddedByOneOwnDevice) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  const QString conversation = direct(*alice, *bob);
  auto bob2 = linkTo(*bob);

  // Bob's next message goes at once, and brings his new device into the
  // group after it (beside the send, which does not wait for it): that
  // device joins and cannot read what came before.
  bob->send(conversation, QStringLiteral("Depuis le PC"));
  ASSERT_TRUE(test_support::spinUntil([&] { return bob->context->groupChanges.count(conversation) == 0; }));
  EXPECT_EQ(bob2->receive(), 1);  // the welcome
  EXPECT_TRUE(bob2->texts(conversation).isEmpty());
  EXPECT_EQ(alice->receive(), 2);  // the message, then the commit
  bob2->send(conversation, QStringLiteral("Depuis le portable"));
  EXPECT_EQ(alice->receive(), 1);
  EXPECT_EQ(bob->receive(), 1);
  EXPECT_EQ(bob->texts(conversation), QStringList{QStringLiteral("Depuis le portable")});
  EXPECT_EQ(alice->texts(conversation),
            (QStringList{QStringLiteral("Depuis le PC"), QStringLiteral("Depuis le portable")}));

  // A third device: both own devices in the group sync, one adds it.
  auto bob3 = linkTo(*bob);
  run(bob2->mls().syncOwnDevices(conversation));
  run(bob->mls().syncOwnDevices(conversation));
  run(alice->mls().syncOwnDevices(conversation));
  const Json welcomes = bob3->queue();
  ASSERT_EQ(welcomes.size(), 1u);
  EXPECT_EQ(EnvelopeBody::read(jsonText(welcomes[0]["ciphertext"]))->type, QStringLiteral("welcome"));
  EXPECT_EQ(alice->queue().size(), 1u);
  EXPECT_EQ(bob3->receive(), 1);
  EXPECT_EQ(alice->receive(), 1);
  EXPECT_EQ(bob->receive() + bob2->receive(), 1);
  alice->send(conversation, QStringLiteral("Bienvenue"));
  for (Client* device : {bob.get(), bob2.get(), bob3.get()}) {
    EXPECT_EQ(device->receive(), 1);
    EXPECT_EQ(lastText(*device, conversation), QStringLiteral("Bienvenue"));
  }
}

TEST_F(MlsServiceTest, RevokedDeviceIsRemovedByOneDeviceAndTheOthersGoOn) {
  auto [alice, bob, bob2, conversation] = withBobsSecondDevice();
  const QByteArray group = conversation.toUtf8();
  EXPECT_EQ(run(run(alice->mls()._ensureEngine())->groupMembers(group)).size(), 3);

  hook("/test/revoke-device", {{"device_id", bob2->deviceId.toStdString()}});
  run(alice->mls().syncRevocations(conversation));
  run(bob->mls().syncRevocations(conversation));
  // Exactly one commit went out, to the one remaining other device.
  const Json atAlice = alice->queue();
  const Json atBob = bob->queue();
  ASSERT_EQ(atAlice.size() + atBob.size(), 1u);
  const Json commit = atAlice.empty() ? atBob[0] : atAlice[0];
  EXPECT_EQ(EnvelopeBody::read(jsonText(commit["ciphertext"]))->type, QStringLiteral("commit"));
  EXPECT_EQ(alice->receive() + bob->receive(), 1);
  EXPECT_EQ(run(run(alice->mls()._ensureEngine())->groupMembers(group)).size(), 2);
  EXPECT_EQ(run(run(bob->mls()._ensureEngine())->groupMembers(group)).size(), 2);
  alice->send(conversation, QStringLiteral("Toujours là ?"));
  EXPECT_EQ(bob->receive(), 1);
  bob->send(conversation, QStringLiteral("Oui"));
  EXPECT_EQ(alice->receive(), 1);
  EXPECT_EQ(lastText(*bob, conversation), QStringLiteral("Toujours là ?"));

  // The revoked device cannot reach its queue any more; given the commit
  // that removed it, it takes it, its group becomes inactive, and the
  // envelope is acknowledged.
  const std::string me =
      Json{{"account", {{"id", utf8(bob->accountId)}}}, {"current_device_id", utf8(bob2->deviceId)}}.dump();
  Json removal = commit;
  removal["id"] = "removal-envelope";
  canned("GET", "/api/v1/me", 200, me, 2);
  canned("GET", "/api/v1/envelopes/" + bob2->deviceId.toStdString(), 200,
         Json{{"envelopes", Json::array({removal})}}.dump());
  canned("DELETE", "/api/v1/envelopes/removal-envelope", 204, "");
  EXPECT_EQ(bob2->receive(), 1);
  EXPECT_FALSE(run(bob2->mls().hasLocalGroup(conversation)));
}

// A removed-device list naming the syncing device's own key never makes it
// remove itself: the revoked device goes, the syncing device stays in the
// group and goes on; a list naming only its own key changes nothing.
TEST_F(MlsServiceTest, RemovedKeyOfTheSyncingDeviceNeverRemovesItsOwnLeaf) {
  auto [alice, bob, bob2, conversation] = withBobsSecondDevice();
  hook("/test/revoke-device", {{"device_id", bob2->deviceId.toStdString()}});

  // The device with the smallest id among those left syncs the removals.
  Client& syncing = alice->deviceId < bob->deviceId ? *alice : *bob;
  Client& other = &syncing == alice.get() ? *bob : *alice;
  const QByteArray group = conversation.toUtf8();
  auto membersOf = [&](Client& c) { return run(run(c.mls()._ensureEngine())->groupMembers(group)); };
  auto entry = [](const Client& c) {
    return Json{{"device_id", utf8(c.deviceId)},
                {"account_id", utf8(c.accountId)},
                {"public_key", utf8(c.publicKeyB64)},
                {"revoked_at", 1}};
  };
  const std::string removedPath = "/api/v1/conversations/" + conversation.toStdString() + "/mls-removed";
  canned("GET", removedPath, 200, Json{{"devices", Json::array({entry(syncing), entry(*bob2)})}}.dump());
  run(syncing.mls().syncRevocations(conversation));

  const QByteArray ownKey = base64DecodePadded(syncing.publicKeyB64);
  const QList<MlsMemberInfo> left = membersOf(syncing);
  ASSERT_EQ(left.size(), 2);
  EXPECT_TRUE(std::any_of(left.begin(), left.end(),
                          [&](const MlsMemberInfo& m) { return m.signature_key() == ownKey; }));
  const QByteArray revokedKey = base64DecodePadded(bob2->publicKeyB64);
  EXPECT_FALSE(std::any_of(left.begin(), left.end(),
                           [&](const MlsMemberInfo& m) { return m.signature_key() == revokedKey; }));
  EXPECT_TRUE(run(syncing.mls().hasLocalGroup(conversation)));
  const Json commits = other.queue();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(EnvelopeBody::read(jsonText(commits[0]["ciphertext"]))->type, QStringLiteral("commit"));
  EXPECT_EQ(other.receive(), 1);
  EXPECT_EQ(membersOf(other).size(), 2);

  // Only the own key listed: no commit, the group is unchanged.
  canned("GET", removedPath, 200, Json{{"devices", Json::array({entry(syncing)})}}.dump());
  run(syncing.mls().syncRevocations(conversation));
  EXPECT_TRUE(other.queue().empty());
  EXPECT_EQ(membersOf(syncing).size(), 2);

  syncing.send(conversation, QStringLiteral("Encore là"));
  EXPECT_EQ(other.receive(), 1);
  EXPECT_EQ(lastText(other, conversation), QStringLiteral("Encore là"));
  other.send(conversation, QStringLiteral("Moi aussi"));
  EXPECT_EQ(syncing.receive(), 1);
  EXPECT_EQ(lastText(syncing, conversation), QStringLiteral("Moi aussi"));
}

TEST_F(MlsServiceTest, ReceiveOutcomesFollowTheTable) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  const QString conversation = direct(*alice, *bob);
  const LocalMessage known = alice->send(conversation, QStringLiteral("connu"));
  EXPECT_EQ(bob->receive(), 1);

  struct Case {
    const char* name;
    std::optional<QByteArray> plaintext;  // none: `body` is posted as it is
    QString body;
  };
  const Case cases[] = {
      {"body not JSON", std::nullopt, QStringLiteral("pas du JSON")},
      {"body without d", std::nullopt, QStringLiteral(R"({"v":1,"t":"mls"})")},
      {"unknown kind", std::nullopt, QStringLiteral(R"({"v":1,"t":"autre","d":"AAAA"})")},
      {"payload not an object", QByteArray("[1,2]"), {}},
      {"payload not UTF-8", QByteArray("{\"text\":\"\xff\"}"), {}},
      {"sent_at a text", QByteArray(R"({"v":1,"kind":"text","id":"t1","text":"x","sent_at":"hier"})"), {}},
      {"expires_at a text",
       QByteArray(R"({"v":1,"kind":"text","id":"t2","text":"x","sent_at":1,"expires_at":"demain"})"),
       {}},
      {"reaction with a number target",
       QByteArray(R"({"v":1,"kind":"reaction","id":"r1","target_id":5})"),
       {}},
      {"reaction to an unknown message",
       QByteArray(R"({"v":1,"kind":"reaction","id":"r2","target_id":"inconnu","sent_at":1})"),
       {}},
      {"text without id",
       QByteArray(R"({"v":1,"kind":"text","text":"sans id","sent_at":1700000000000.9})"),
       {}},
      {"text already stored",
       QByteArray(R"({"v":1,"kind":"text","id":")") + known.id.toUtf8() + QByteArray(R"(","text":"encore"})"),
       {}},
      {"text of an unknown kind", QByteArray(R"({"kind":"sondage","id":"p1","text":"Oui ?"})"), {}},
  };
  for (const Case& c : cases) {
    if (c.plaintext)
      sendRaw(*alice, conversation, *bob, *c.plaintext);
    else
      sendBody(*alice, conversation, *bob, c.body);
  }
  const Json before = bob->queue();
  ASSERT_EQ(before.size(), std::size(cases));

  QStringList notified;
  auto onNew = [&](QString id) -> QCoro::Task<void> {
    notified << id;
    throw StateError(QStringLiteral("callback failures are ignored"));
    co_return;
  };
  // Every one is dealt with: what can never be read is acknowledged and left
  // behind with the rest.
  EXPECT_EQ(bob->receive(onNew), int(std::size(cases)));
  EXPECT_EQ(notified, QStringList(2, conversation));  // the two new texts

  EXPECT_TRUE(bob->queue().empty());
  EXPECT_EQ(bob->receive(), 0);

  const QList<LocalMessage> stored = bob->messages(conversation);
  ASSERT_EQ(stored.size(), 3);
  EXPECT_EQ(stored[0].text, QStringLiteral("connu"));
  EXPECT_EQ(stored[1].id, jsonText(before[9]["id"]));  // the envelope's id
  EXPECT_EQ(stored[1].sentAt, 1700000000000);
  EXPECT_EQ(stored[2].text, QStringLiteral("Oui ?"));
  EXPECT_EQ(stored[0].reactionCount, 0);

  // A conversation deleted on this device: decrypted, acknowledged, dropped.
  run(bob->session.markConversationDeleted(bob->accountId, conversation));
  alice->send(conversation, QStringLiteral("perdu"));
  notified.clear();
  EXPECT_EQ(bob->receive(onNew), 1);
  EXPECT_TRUE(notified.isEmpty());
  EXPECT_EQ(bob->messages(conversation).size(), 3);
  // Hidden ("1") receives as usual.
  run(bob->session.storage.write(PlatformSecureSessionStore::hiddenKey(bob->accountId, conversation),
                                 QStringLiteral("1")));
  alice->send(conversation, QStringLiteral("visible"));
  EXPECT_EQ(bob->receive(), 1);
  EXPECT_EQ(lastText(*bob, conversation), QStringLiteral("visible"));
}

TEST_F(MlsServiceTest, WelcomeWhoseAcknowledgementFailedIsTakenOnTheNextPass) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  const QString conversation =
      run(alice->mls().createDiscussion(alice->contact(*bob), QStringLiteral("direct")));
  const Json queued = bob->queue();
  ASSERT_EQ(queued.size(), 1u);
  canned("DELETE", "/api/v1/envelopes/" + jsonText(queued[0]["id"]).toStdString(), 500,
         R"({"error":"boom"})");
  EXPECT_EQ(bob->receive(), 0);
  EXPECT_EQ(bob->queue().size(), 1u);
  EXPECT_TRUE(run(bob->mls().hasLocalGroup(conversation)));
  // The join fails now (the group is here already): activated, acknowledged.
  EXPECT_EQ(bob->receive(), 1);
  EXPECT_TRUE(bob->queue().empty());
  alice->send(conversation, QStringLiteral("Ça marche"));
  EXPECT_EQ(bob->receive(), 1);
}

// What the engine kept of a message to give it again after a kill goes once
// the pass stored it and its envelope's deletion settled. A view-once
// message received, then viewed (it leaves the archive): its bytes, asked of
// the engine again, are refused as used, so its text is nowhere in the
// engine's database. When the deletion failed, the envelope comes again and
// is acknowledged without the message coming back. A commit whose deletion
// failed is taken in again as the first time (its result holds no text):
// acknowledged, no rejoin.
TEST_F(MlsServiceTest, NothingOfAStoredMessageStaysInTheEngine) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  auto carol = signUp("carol");
  const QString conversation = run(
      alice->mls().createDiscussion(alice->contact(*bob), QStringLiteral("group"), QStringLiteral("Trio")));
  ASSERT_EQ(bob->receive(), 1);
  const QByteArray group = conversation.toUtf8();
  auto failNextDeletion = [&](const Json& envelope) {
    canned("DELETE", "/api/v1/envelopes/" + jsonText(envelope["id"]).toStdString(), 500,
           R"({"error":"boom"})");
  };

  for (const bool deletionFails : {false, true}) {
    SCOPED_TRACE(deletionFails ? "its deletion failed" : "acknowledged");
    const LocalMessage sent = run(alice->mls().sendText(conversation, QStringLiteral("Regarde une fois"),
                                                        std::nullopt, std::nullopt, true));
    const Json queued = bob->queue();
    ASSERT_EQ(queued.size(), 1u);
    const QByteArray bytes = EnvelopeBody::read(jsonText(queued[0]["ciphertext"]))->data;
    if (deletionFails) failNextDeletion(queued[0]);
    QStringList notified;
    auto onNew = [&](QString id) -> QCoro::Task<void> {
      notified << id;
      co_return;
    };
    EXPECT_EQ(bob->receive(onNew), deletionFails ? 0 : 1);
    const QList<LocalMessage> stored = bob->messages(conversation);
    ASSERT_FALSE(stored.isEmpty());
    EXPECT_EQ(stored.back().id, sent.id);
    EXPECT_TRUE(stored.back().viewOnce);
    // Viewed: it leaves the archive, as the discussion screen removes it.
    run(bob->archive().remove(bob->accountId, conversation, sent.id));

    // The app starts again: what the engine's database holds.
    bob->restart();
    auto engine = run(bob->mls()._ensureEngine());
    try {
      const ProcessedMessageResult again = run(engine->processMessageKeepingResult(group, bytes, true, true));
      ADD_FAILURE() << "the engine gave the message again: "
                    << again.application_data().value_or(QByteArray()).toStdString();
    } catch (const EngineError& e) {
      EXPECT_TRUE(e.message().startsWith(QLatin1String("Failed to process message: ")))
          << e.message().toStdString();
    }

    // The next pass: an envelope left on the server is acknowledged, and the
    // message comes back neither to the archive nor as a notification.
    notified.clear();
    EXPECT_EQ(bob->receive(onNew), deletionFails ? 1 : 0);
    EXPECT_TRUE(bob->queue().empty());
    EXPECT_TRUE(notified.isEmpty());
    QStringList ids;
    for (const LocalMessage& m : bob->messages(conversation)) ids << m.id;
    EXPECT_FALSE(ids.contains(sent.id)) << "the viewed message is in the archive again";
  }

  // A commit adding Carol, whose deletion fails: the next pass takes it in
  // again and acknowledges it; Bob stays in Alice's epoch, without a rejoin.
  run(alice->mls().addParticipant(conversation, alice->contact(*carol)));
  ASSERT_EQ(carol->receive(), 1);
  const Json queued = bob->queue();
  ASSERT_EQ(queued.size(), 1u);
  failNextDeletion(queued[0]);
  EXPECT_EQ(bob->receive(), 0);
  EXPECT_EQ(bob->queue().size(), 1u);
  EXPECT_EQ(bob->receive(), 1);
  EXPECT_TRUE(bob->queue().empty());
  EXPECT_EQ(epochOf(*bob, conversation), epochOf(*alice, conversation));
  EXPECT_FALSE(bob->texts(conversation).contains(QString::fromUtf8(MlsService::kRejoinedNotice)));
  alice->send(conversation, QStringLiteral("Bienvenue Carol"));
  EXPECT_EQ(bob->receive(), 1);
  EXPECT_EQ(lastText(*bob, conversation), QStringLiteral("Bienvenue Carol"));
}

TEST_F(MlsServiceTest, CloseWaitsForTheRunningPassAndRefusesNewOnes) {
  auto bob = signUp("bob");
  const std::string path = "/api/v1/envelopes/" + bob->deviceId.toStdString();
  hook("/test/stall", {{"path", path}, {"method", "GET"}});
  std::optional<int> passed;
  bool closed = false;
  auto pass = [&]() -> QCoro::Task<void> {
    passed = co_await bob->mls().receivePending(bob->accountId, bob->deviceId, bob->archive());
  };
  auto closing = [&]() -> QCoro::Task<void> {
    co_await bob->mls().close();
    closed = true;
  };
  QCoro::Task<void> running = pass();
  ASSERT_TRUE(test_support::spinUntil([&] { return bob->context->receiveLifecycle.isReceiving(); }));
  QCoro::Task<void> close = closing();
  // Another pass is refused at once, without a request.
  EXPECT_EQ(run(bob->mls().receivePending(bob->accountId, bob->deviceId, bob->archive())), 0);
  test_support::spinUntil([] { return false; }, 100);
  EXPECT_FALSE(closed);
  EXPECT_TRUE(bob->context->engine);
  hook("/test/release", {{"path", path}});
  ASSERT_TRUE(test_support::spinUntil([&] { return closed && passed.has_value(); }));
  EXPECT_EQ(*passed, 0);
  EXPECT_FALSE(bob->context->engine);
  // Signed in again, the engine opens again.
  EXPECT_EQ(bob->receive(), 0);
  EXPECT_TRUE(bob->context->engine);
}

// The engine's folder and database are their user's alone: a folder made
// for it under a permissive umask, and a folder and database made looser
// before, tightened when the engine opens.
TEST_F(MlsServiceTest, EngineFolderAndDatabaseAreTheUsersAlone) {
  auto modeOf = [](const QString& path) {
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  };
  struct Umask {
    const mode_t before = ::umask(0022);
    ~Umask() { ::umask(before); }
  } umask;
  auto alice = signUp("alice");
  run(alice->mls().close());
  // The same account's engine in a folder not made yet.
  alice->context = std::make_shared<ClientContext>(alice->directory.path() + QStringLiteral("/support"));
  run(alice->mls()._ensureEngine());
  const QString folder = alice->context->supportDirectory();
  const QString database = MlsService::engineDatabasePath(folder, alice->accountId);
  EXPECT_EQ(modeOf(folder), 0700);
  EXPECT_EQ(modeOf(database), 0600);

  run(alice->mls().close());
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(database).constData(), 0644), 0);
  EXPECT_FALSE(run(alice->mls().hasLocalGroup(QStringLiteral("inconnue"))));  // opens the engine
  EXPECT_EQ(modeOf(folder), 0700);
  EXPECT_EQ(modeOf(database), 0600);
}

TEST_F(MlsServiceTest, EngineIsKeptPerAccountAndReopenedForAnother) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  auto first = run(alice->mls()._ensureEngine());
  EXPECT_EQ(run(alice->mls()._ensureEngine()), first);
  const QString aliceFile =
      MlsService::engineDatabasePath(alice->context->supportDirectory(), alice->accountId);
  EXPECT_TRUE(QFile::exists(aliceFile));

  // The same client signed in as another account: the first engine closes.
  alice->api->token = bob->api->token;
  auto second = run(alice->mls()._ensureEngine());
  EXPECT_NE(second, first);
  EXPECT_EQ(alice->context->engineAccountId, bob->accountId);
  EXPECT_TRUE(QFile::exists(aliceFile));
  EXPECT_TRUE(
      QFile::exists(MlsService::engineDatabasePath(alice->context->supportDirectory(), bob->accountId)));
  // Each account has its own database key, kept after the switch.
  const auto aliceKey = run(alice->storage.read(SecureStoreKeys::databaseKey(alice->accountId)));
  const auto bobKey = run(alice->storage.read(SecureStoreKeys::databaseKey(bob->accountId)));
  ASSERT_TRUE(aliceKey && bobKey);
  EXPECT_NE(*aliceKey, *bobKey);
  EXPECT_EQ(base64DecodePadded(*aliceKey).size(), 32);
  const EngineError closedEngine = expectThrows<EngineError>(first->groupIsActive(QByteArray("x")));
  EXPECT_EQ(closedEngine.message(), QStringLiteral("MlsEngine is closed"));
  EXPECT_FALSE(run(alice->mls().hasLocalGroup(QStringLiteral("inconnue"))));
}

TEST_F(MlsServiceTest, ConcurrentFirstUsesCreateOneIdentity) {
  Client fresh(*server);
  QList<QString> keys;
  auto one = [&]() -> QCoro::Task<void> {
    MlsIdentity identity = co_await fresh.identityService().ensureIdentity();
    keys << identity.publicKeyB64;
    EXPECT_EQ(identity.publicKey.size(), 32);
    EXPECT_FALSE(identity.signer.empty());
    identity.wipe();
  };
  auto both = [&]() -> QCoro::Task<void> {
    QCoro::Task<void> a = one();
    QCoro::Task<void> b = one();
    co_await std::move(a);
    co_await std::move(b);
  };
  run(both());
  ASSERT_EQ(keys.size(), 2);
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(run(fresh.storage.read(SecureStoreKeys::signingPublic())), keys[0]);

  // A lone public key of an older pair is replaced by a new pair.
  run(fresh.storage.remove(SecureStoreKeys::signingPrivate()));
  EXPECT_NE(fresh.identityKey(), keys[0]);
  EXPECT_TRUE(run(fresh.storage.read(SecureStoreKeys::signingPrivate())));
}

TEST_F(MlsServiceTest, FailedWelcomeDiscardsTheNewConversation) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  // Every post of the commit again, the same bytes, after an answer of 5xx.
  canned("POST", "/api/v1/conversations/{}/commits", 500, R"({"error":"boom"})", 3);
  const ApiException failed = expectThrows<ApiException>(
      alice->mls().createDiscussion(alice->contact(*bob), QStringLiteral("direct")));
  EXPECT_EQ(failed.text(), QStringLiteral("ApiException(500, boom)"));
  EXPECT_TRUE(run(alice->api->conversations()).empty());
  EXPECT_TRUE(run(bob->api->conversations()).empty());
  EXPECT_TRUE(bob->queue().empty());
}

// Two group changes of one conversation asked for at once run one after the
// other: their commits reach the others in epoch order.
TEST_F(MlsServiceTest, GroupChangesOfOneConversationAreChained) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  auto carol = signUp("carol");
  const QString conversation = run(
      alice->mls().createDiscussion(alice->contact(*bob), QStringLiteral("group"), QStringLiteral("Club")));
  EXPECT_EQ(bob->receive(), 1);
  auto alice2 = linkTo(*alice);
  const Json carolContact = alice->contact(*carol);

  std::vector<std::string> order;
  auto both = [&]() -> QCoro::Task<void> {
    MlsService first = alice->mls();
    MlsService second = alice->mls();
    QCoro::Task<void> adding = first.addParticipant(conversation, carolContact);
    QCoro::Task<void> syncing = second.syncOwnDevices(conversation);
    co_await std::move(adding);
    order.push_back("added");
    co_await std::move(syncing);
    order.push_back("synced");
  };
  run(both());
  EXPECT_EQ(order, (std::vector<std::string>{"added", "synced"}));
  // Bob takes both commits in one pass, in the order they were made.
  EXPECT_EQ(bob->receive(), 2);
  EXPECT_EQ(carol->receive(), 2);   // welcome, then the second commit
  EXPECT_EQ(alice2->receive(), 1);  // welcome into the group with carol
  alice2->send(conversation, QStringLiteral("Tout le monde est là"));
  for (Client* device : {alice.get(), bob.get(), carol.get()}) {
    EXPECT_EQ(device->receive(), 1);
    EXPECT_EQ(lastText(*device, conversation), QStringLiteral("Tout le monde est là"));
  }
}

TEST_F(MlsServiceTest, MessageToAConversationOfThisDeviceAlonePostsNothing) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  const QString conversation = direct(*alice, *bob);
  const std::string alone =
      Json{{"devices", Json::array({Json{{"device_id", utf8(alice->deviceId)}}})}}.dump();
  // A server without the message route, whose list of the group's devices
  // holds this one alone (asked twice: by the own-device sync, then for the
  // recipients).
  canned("POST", "/api/v1/conversations/" + conversation.toStdString() + "/messages", 404,
         R"({"error":"not_found"})");
  canned("GET", "/api/v1/conversations/" + conversation.toStdString() + "/mls-devices", 200, alone, 2);
  const LocalMessage sent = alice->send(conversation, QStringLiteral("Pour moi seul"));
  EXPECT_EQ(sent.text, QStringLiteral("Pour moi seul"));
  EXPECT_TRUE(bob->queue().empty());
  // The group moved on all the same: the next message still reaches bob.
  alice->send(conversation, QStringLiteral("Pour Bob"));
  EXPECT_EQ(bob->receive(), 1);
  EXPECT_EQ(bob->texts(conversation), QStringList{QStringLiteral("Pour Bob")});
}

TEST_F(MlsServiceTest, ProposalIsKeptByTheEngineAndItsEnvelopeAcknowledged) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  auto carol = signUp("carol");
  const QString conversation = direct(*alice, *bob);
  const QByteArray keyPackage =
      base64DecodePadded(jsonText(run(alice->api->fetchPrekey(carol->deviceId))["public_key"]));
  auto engine = run(alice->mls()._ensureEngine());
  MlsIdentity identity = run(alice->identityService().ensureIdentity());
  const QByteArray proposal = run(engine_binding::callAsync<::kestrel_wire::entry::MlsEngine_propose_add>(
      ProposalDecoder{}, dynamic_cast<MlsEngineImpl&>(*engine).address(), conversation.toUtf8(),
      identity.signer, keyPackage));
  identity.wipe();
  run(alice->api->sendEnvelope(EnvelopeBody::encode(QStringLiteral("mls"), proposal), conversation,
                               bob->deviceId, std::nullopt));
  EXPECT_EQ(bob->receive(), 1);
  EXPECT_TRUE(bob->queue().empty());
  EXPECT_EQ(bob->receive(), 0);
  EXPECT_TRUE(bob->messages(conversation).isEmpty());
}

struct ProposalCase {
  const char* name;
  Proposal proposal;
  bool addsParticipant;  // a group change comes before the message
};
void PrintTo(const ProposalCase& c, std::ostream* out) { *out << c.name; }

class MlsProposalCaseTest : public MlsProposalsTest, public ::testing::WithParamInterface<ProposalCase> {};

// The next message or group change of a device that holds another member's
// proposal commits it first, in the same commit as the change: the others
// take that one commit, then the message.
TEST_P(MlsProposalCaseTest, ProposalOfAnotherClientIsCommittedBeforeTheNextMessageOrChange) {
  const ProposalCase& c = GetParam();
  formGroup();
  carolProposes(c.proposal);
  std::vector<Client*> members{alice.get(), bob.get()};
  if (c.proposal != Proposal::leave) members.push_back(carol.get());
  std::unique_ptr<Client> dave;
  if (c.addsParticipant) {
    dave = signUp("dave");
    run(alice->mls().addParticipant(conversation, alice->contact(*dave)));
    EXPECT_EQ(dave->receive(), 1);
    members.push_back(dave.get());
  }
  const QString text = QStringLiteral("Après la proposition");
  alice->send(conversation, text);
  EXPECT_EQ(typesOf(bob->queue()), (QStringList{QStringLiteral("commit"), QStringLiteral("mls")}));
  EXPECT_EQ(bob->receive(), 2);
  EXPECT_EQ(lastText(*bob, conversation), text);
  if (c.proposal == Proposal::leave) {
    // Carol's leaving is committed: the commit is taken, the group is gone,
    // and the message, which she can never read, is acknowledged.
    EXPECT_EQ(carol->receive(), 2);
    EXPECT_TRUE(carol->queue().empty());
    EXPECT_FALSE(run(carol->mls().hasLocalGroup(conversation)));
  } else {
    EXPECT_EQ(carol->receive(), 2);
    EXPECT_EQ(lastText(*carol, conversation), text);
  }
  if (dave) {
    EXPECT_EQ(dave->receive(), 1);
    EXPECT_EQ(lastText(*dave, conversation), text);
  }
  expectOneGroup(members, conversation, start + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Proposals, MlsProposalCaseTest,
    ::testing::Values(ProposalCase{"SelfUpdateThenAMessage", Proposal::selfUpdate, false},
                      ProposalCase{"LeavingThenAMessage", Proposal::leave, false},
                      ProposalCase{"SelfUpdateThenANewParticipant", Proposal::selfUpdate, true}),
    [](const ::testing::TestParamInfo<ProposalCase>& info) { return info.param.name; });

// Alice and Bob hold Carol's proposal and send at once. The first to claim
// the epoch commits it; its commit is held on its way while the other,
// refused, waits for it and then sends in the next epoch: one commit in all,
// and every device in one epoch.
TEST_F(MlsProposalsTest, TwoMembersCommittingOneProposalAtOnceEndInOneEpoch) {
  formGroup();
  carolProposes(Proposal::selfUpdate);
  hook("/test/stall", {{"path", "/api/v1/envelopes"}, {"method", "POST"}});
  QCoro::Task<void> fromAlice = sendFrom(*alice, conversation, QStringLiteral("Alice en même temps"));
  QCoro::Task<void> fromBob = sendFrom(*bob, conversation, QStringLiteral("Bob en même temps"));
  // The refused one takes in its queue while it waits.
  ASSERT_TRUE(test_support::spinUntil(
      [&] {
        return alice->context->receiveLifecycle.isReceiving() || bob->context->receiveLifecycle.isReceiving();
      },
      20000));
  hook("/test/release", {{"path", "/api/v1/envelopes"}});
  run(std::move(fromAlice));
  run(std::move(fromBob));

  const QStringList atCarol = typesOf(carol->queue());
  EXPECT_EQ(atCarol.count(QStringLiteral("commit")), 1);
  EXPECT_EQ(atCarol.count(QStringLiteral("mls")), 2);
  // A message that overtook the commit it needs is taken by the next pass.
  carol->receive();
  carol->receive();
  EXPECT_TRUE(carol->queue().empty());
  EXPECT_TRUE(carol->texts(conversation).contains(QStringLiteral("Alice en même temps")));
  EXPECT_TRUE(carol->texts(conversation).contains(QStringLiteral("Bob en même temps")));
  alice->receive();
  bob->receive();
  EXPECT_TRUE(alice->texts(conversation).contains(QStringLiteral("Bob en même temps")));
  EXPECT_TRUE(bob->texts(conversation).contains(QStringLiteral("Alice en même temps")));
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start + 1);
}

// A server that keeps no order of commits (it knows none of the claim,
// commit and group information routes): the proposal is committed all the
// same, unclaimed, before the message, each envelope posted on its own, and
// the group stays one.
class MlsUnorderedServerTest : public MlsProposalsTest {
 protected:
  static void SetUpTestSuite() { startServer({"--test-hooks", "--without-commit-order"}); }
  static void TearDownTestSuite() { stopServer(); }
};

TEST_F(MlsUnorderedServerTest, ServerWithoutCommitOrderStillGetsTheCommit) {
  formGroup();
  carolProposes(Proposal::selfUpdate);
  const QString text = QStringLiteral("Sans réservation");
  alice->send(conversation, text);
  EXPECT_EQ(typesOf(bob->queue()), (QStringList{QStringLiteral("commit"), QStringLiteral("mls")}));
  EXPECT_EQ(bob->receive(), 2);
  EXPECT_EQ(carol->receive(), 2);
  EXPECT_EQ(lastText(*carol, conversation), text);
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start + 1);
}

// A device that claimed the epoch and never committed holds nobody up for
// longer than the claim's lease: the waiting device then commits itself.
TEST_F(MlsProposalsTest, LapsedClaimOfADeviceThatNeverCommittedIsTakenOver) {
  formGroup();
  carolProposes(Proposal::selfUpdate);
  run(alice->api->claimCommit(conversation, start));
  QCoro::Task<void> fromBob = sendFrom(*bob, conversation, QStringLiteral("Après l'attente"));
  ASSERT_TRUE(test_support::spinUntil([&] { return bob->context->receiveLifecycle.isReceiving(); }));
  hook("/test/advance-clock", {{"seconds", 31}});
  run(std::move(fromBob));
  EXPECT_EQ(typesOf(alice->queue()), (QStringList{QStringLiteral("commit"), QStringLiteral("mls")}));
  EXPECT_EQ(alice->receive(), 2);
  EXPECT_EQ(carol->receive(), 2);
  EXPECT_EQ(lastText(*alice, conversation), QStringLiteral("Après l'attente"));
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start + 1);
}

// ---------------------------------------------------------------------------
// The order of commits under faults: a holder cut off at each step, claims
// of far epochs, an overtaken holder, envelopes that can never be read

// Where Alice's commit of Carol's proposal stops before she is killed.
enum class Cut {
  afterTheClaim,   // she claimed the epoch and built nothing
  insideTheBuild,  // her commit was recorded; the engine never merged it
  bytesLost,       // the engine merged it; she was killed before its bytes were kept
  beforeThePost,   // she merged her commit; its post never reached the server
  answerLost,      // the server took the commit (every device's envelope); she never knew
};
struct CutCase {
  const char* name;
  Cut cut;
  bool rejoins;  // whether Alice must come back by external commit
};
void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class MlsHolderCutTest : public MlsProposalsTest, public ::testing::WithParamInterface<CutCase> {};

// Alice holds Carol's proposal and sends: her commit of it is cut off at one
// step and she is killed. The clock moves past her claim's lease and Bob,
// who holds the proposal too, sends. Alice starts again: every device ends
// in one epoch and reads every later message of every other, Alice
// included; when her commit was overtaken her archive says so.
TEST_P(MlsHolderCutTest, AHolderCutOffAtAnyStepEndsInOneGroupWithTheOthers) {
  const CutCase& c = GetParam();
  formGroup();
  carolProposes(Proposal::selfUpdate);
  switch (c.cut) {
    case Cut::afterTheClaim:
      run(alice->api->claimCommit(conversation, start));
      break;
    case Cut::insideTheBuild: {
      run(alice->api->claimCommit(conversation, start));
      PendingCommit unbuilt;
      unbuilt.epoch = start;
      run(pendingCommitsOf(*alice).put(conversation, unbuilt));
      break;
    }
    case Cut::bytesLost: {
      canned("POST", commitsPath(conversation), 503, R"({"error":"unreachable"})", 3);
      expectThrows<ApiException>(sendFrom(*alice, conversation, QStringLiteral("Alice coupée")));
      ASSERT_EQ(epochOf(*alice, conversation), start + 1);
      PendingCommit unbuilt;
      unbuilt.epoch = start;
      run(pendingCommitsOf(*alice).put(conversation, unbuilt));
      break;
    }
    case Cut::beforeThePost:
      canned("POST", commitsPath(conversation), 503, R"({"error":"unreachable"})", 3);
      expectThrows<ApiException>(sendFrom(*alice, conversation, QStringLiteral("Alice coupée")));
      break;
    case Cut::answerLost:
      hook("/test/lose-answer", {{"method", "POST"}, {"path", commitsPath(conversation)}, {"times", 3}});
      expectThrows<ApiException>(sendFrom(*alice, conversation, QStringLiteral("Alice coupée")));
      break;
  }
  alice->restart();
  pastTheLease();
  const QString fromBob = QStringLiteral("Bob, après la coupure");
  bob->send(conversation, fromBob);

  settle({alice.get(), bob.get(), carol.get()});
  EXPECT_EQ(holdsNotice(*alice, conversation), c.rejoins);
  EXPECT_EQ(alice->texts(conversation).contains(fromBob), !c.rejoins);
  EXPECT_EQ(lastText(*carol, conversation), fromBob);
  // Bob's commit or Alice's, then Alice's return when she was overtaken.
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start + (c.rejoins ? 2 : 1));
}

INSTANTIATE_TEST_SUITE_P(Cuts, MlsHolderCutTest,
                         ::testing::Values(CutCase{"AfterTheClaim", Cut::afterTheClaim, false},
                                           CutCase{"InsideTheBuild", Cut::insideTheBuild, false},
                                           CutCase{"BytesLost", Cut::bytesLost, true},
                                           CutCase{"BeforeThePost", Cut::beforeThePost, true},
                                           CutCase{"AnswerLost", Cut::answerLost, false}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// Alice's commit never reached the server, Bob's took the epoch meanwhile:
// the server refuses hers for good. Her next message fails and says why
// (nothing was sent); she is back in the group, and what she sends next
// everyone reads.
TEST_F(MlsProposalsTest, AnOvertakenHoldersCommitIsRefusedAndItsDeviceComesBack) {
  formGroup();
  carolProposes(Proposal::selfUpdate);
  canned("POST", commitsPath(conversation), 503, R"({"error":"unreachable"})", 3);
  expectThrows<ApiException>(sendFrom(*alice, conversation, QStringLiteral("Perdu en route")));
  pastTheLease();
  bob->send(conversation, QStringLiteral("Bob passe devant"));
  const StateError overtaken =
      expectThrows<StateError>(sendFrom(*alice, conversation, QStringLiteral("Alice insiste")));
  EXPECT_EQ(overtaken.message(), QString::fromUtf8(MlsService::kCommitOvertaken));
  EXPECT_TRUE(holdsNotice(*alice, conversation));
  settle({bob.get(), carol.get()});
  // Neither her first commit nor either of her messages reached anyone.
  for (const Client* other : {bob.get(), carol.get()}) {
    EXPECT_FALSE(other->texts(conversation).contains(QStringLiteral("Perdu en route")));
    EXPECT_FALSE(other->texts(conversation).contains(QStringLiteral("Alice insiste")));
  }
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, start + 2);
}

// The conversation is gone for this device when its commit is posted: the
// change fails rather than looking done, and nothing is left to post again.
TEST_F(MlsProposalsTest, ACommitWhoseConversationIsGoneFailsTheChange) {
  formGroup();
  auto dave = signUp("dave");
  canned("POST", commitsPath(conversation), 403, R"({"error":"not_a_member"})");
  const ApiException refused =
      expectThrows<ApiException>(alice->mls().addParticipant(conversation, alice->contact(*dave)));
  EXPECT_EQ(refused.error(), QStringLiteral("not_a_member"));
  EXPECT_FALSE(run(pendingCommitsOf(*alice).get(conversation)).has_value());
}

// Claims of an epoch other than the group's, or of the current one by a
// device that then does nothing, by a device of the group or by one without
// any state of it: the others' next commit goes through at once, or once the
// lease is past, and the group stays one.
TEST_F(MlsProposalsTest, ClaimsOfFarEpochsNeitherBlockNorSplitTheOthers) {
  formGroup();
  // Dave's account is a member; his device never held the group, and
  // marks itself as one of the group's devices to claim at all.
  auto dave = signUp("dave");
  run(alice->api->addConversationMember(conversation, dave->accountId));
  ASSERT_EQ(bob->receive(), 0);
  struct Case {
    const char* name;
    Client* who;
    bool activated;        // the claimer first lists itself as a device of the group
    uint64_t epochsAhead;  // 0: the current epoch
  };
  const Case cases[] = {
      {"a far epoch, without the group", dave.get(), false, uint64_t{1} << 52},
      {"a far epoch, listed in the group", dave.get(), true, uint64_t{1} << 52},
      {"the next epoch, from a member's device", bob.get(), false, 1},
      {"the current epoch, never used", dave.get(), true, 0},
  };
  uint64_t epoch = start;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.activated) run(c.who->api->activateMlsDevice(conversation, c.who->deviceId));
    try {
      run(c.who->api->claimCommit(conversation, epoch + c.epochsAhead));
    } catch (const ApiException&) {
      // Refused or not, it must not matter to the others.
    }
    carolProposes(Proposal::selfUpdate);
    QCoro::Task<void> fromAlice = sendFrom(*alice, conversation, QString::fromLatin1(c.name));
    if (c.epochsAhead == 0) {
      // Alice waits for the claim, taking her queue in meanwhile, until the
      // lease is past.
      ASSERT_TRUE(test_support::spinUntil([&] { return alice->context->receiveLifecycle.isReceiving(); }));
      pastTheLease();
    }
    run(std::move(fromAlice));
    ++epoch;
    EXPECT_EQ(bob->receive(), 2);
    EXPECT_EQ(carol->receive(), 2);
    EXPECT_EQ(lastText(*carol, conversation), QString::fromLatin1(c.name));
    EXPECT_EQ(epochOf(*alice, conversation), epoch);
    EXPECT_EQ(epochOf(*bob, conversation), epoch);
  }
  expectOneGroup({alice.get(), bob.get(), carol.get()}, conversation, epoch);
}

// Six hundred envelopes that can never be read wait in Bob's queue before a
// real message: bodies that are no envelope, and copies of a message he
// read already. The next pass reads the message and leaves none of the six
// hundred behind.
TEST_F(MlsServiceTest, EnvelopesThatCanNeverBeReadNeitherStopTheQueueNorStayInIt) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  const QString conversation = direct(*alice, *bob);
  alice->send(conversation, QStringLiteral("lu une fois"));
  const Json read = bob->queue();
  ASSERT_EQ(read.size(), 1u);
  const QString used = jsonText(read[0]["ciphertext"]);
  ASSERT_EQ(bob->receive(), 1);
  for (int i = 0; i < 300; ++i) {
    sendBody(*alice, conversation, *bob, QStringLiteral("pas une enveloppe %1").arg(i));
    sendBody(*alice, conversation, *bob, used);
  }
  alice->send(conversation, QStringLiteral("enfin"));
  EXPECT_EQ(bob->receive(), 601);
  EXPECT_EQ(lastText(*bob, conversation), QStringLiteral("enfin"));
  EXPECT_TRUE(bob->queue().empty());
  EXPECT_EQ(bob->texts(conversation), (QStringList{QStringLiteral("lu une fois"), QStringLiteral("enfin")}));
}

// A member's device claims the epoch and posts its commit with, as the
// welcome of a device that holds no group, a welcome into a group of its own.
// That welcome can never be taken: it is acknowledged and left behind, and it
// holds back none of the envelopes after it (which fail as well, the group
// not being there).
TEST_F(MlsServiceTest, AWelcomeThatCannotBeTakenIsLeftBehindAndHoldsNothingBack) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  auto dave = signUp("dave");
  const QString conversation = run(
      alice->mls().createDiscussion(alice->contact(*bob), QStringLiteral("group"), QStringLiteral("Trio")));
  ASSERT_EQ(bob->receive(), 1);
  run(alice->api->addConversationMember(conversation, dave->accountId));
  const uint64_t epoch = epochOf(*bob, conversation);
  run(bob->api->claimCommit(conversation, epoch));
  const QByteArray other = test_support::uniqueId(QStringLiteral("autre")).toUtf8();
  createOwnGroup(*bob, other);
  const QByteArray stray = addDeviceOf(*bob, other, *dave, false).welcome();
  const CommitResult commit = commitHeld(*bob, conversation.toUtf8());
  run(bob->api->postCommit(conversation, epoch, EnvelopeBody::encode(QStringLiteral("commit"), commit.commit()),
                           base64UrlEncode(commit.group_info().value_or(QByteArray())),
                           {{dave->deviceId, EnvelopeBody::encode(QStringLiteral("welcome"), stray)}}));
  // Dave's device is one of the group's now: Alice's next message goes to it.
  alice->send(conversation, QStringLiteral("après"));
  ASSERT_EQ(dave->queue().size(), 2u);
  EXPECT_EQ(dave->receive(), 2);
  EXPECT_TRUE(dave->queue().empty());
  EXPECT_TRUE(dave->messages(conversation).isEmpty());
  EXPECT_EQ(bob->receive(), 1);
  EXPECT_EQ(lastText(*bob, conversation), QStringLiteral("après"));
}

// Dave's messages are encrypted in the epoch he stays in, while Alice
// commits one proposal of Carol after another; Bob reads them once he is k
// epochs further: the group keeps five past epochs, and not a sixth.
TEST_F(MlsProposalsTest, MessageOfAPastEpochIsReadUpToFiveEpochsLater) {
  formGroup();
  auto dave = signUp("dave");
  run(alice->mls().addParticipant(conversation, alice->contact(*dave)));
  ASSERT_EQ(dave->receive(), 1);
  ASSERT_EQ(bob->receive(), 1);
  ASSERT_EQ(carol->receive(), 1);
  const uint64_t daves = epochOf(*dave, conversation);
  struct Case {
    int epochsLater;
    bool read;
  };
  const Case cases[] = {{1, true}, {5, true}, {6, false}};
  auto daveText = [](int epochsLater) { return QStringLiteral("Dave, %1 époque(s) avant").arg(epochsLater); };
  QStringList expected;
  int commits = 0;
  for (const Case& c : cases) {
    while (commits < c.epochsLater) {
      propose(*carol, conversation, Proposal::selfUpdate, {alice.get(), bob.get()});
      alice->receive();
      const QString text = QStringLiteral("Tour %1").arg(++commits);
      alice->send(conversation, text);
      expected << text;
      carol->receive();
      ASSERT_EQ(epochOf(*alice, conversation), daves + commits);
      ASSERT_EQ(epochOf(*carol, conversation), daves + commits);
    }
    // Posted to Bob alone, as a server without the message route takes it:
    // one that has the route encrypts it again in its own epoch.
    sendRaw(*dave, conversation, *bob,
            ApplicationPayload::encode(ApplicationPayload::text(
                test_support::uniqueId(QStringLiteral("dave")), daveText(c.epochsLater),
                QDateTime::currentMSecsSinceEpoch(), std::nullopt, false, std::nullopt)));
    if (c.read) expected << daveText(c.epochsLater);
  }
  EXPECT_EQ(epochOf(*dave, conversation), daves);
  bob->receive();
  EXPECT_EQ(epochOf(*bob, conversation), daves + 6);
  EXPECT_EQ(bob->texts(conversation), expected);
  // The one sent six epochs before can never be read: it is acknowledged
  // and left behind.
  EXPECT_TRUE(bob->queue().empty());
}

// An archive that cannot be written. With the journal's place taken, no
// message of that conversation is stored and their envelopes stay on the
// server, while another conversation's messages go through; the journal is
// opened before the engine call, so those messages are not even decrypted,
// and the next pass takes them. With only the archive's rewrite failing, the
// messages are safe in the journal (their envelopes acknowledged) and read
// once the archive can be written again.
TEST_F(MlsServiceTest, ArchiveWriteFailureKeepsItsEnvelopesAndLosesNoOtherMessage) {
  struct Case {
    const char* name;
    const char* blocked;  // the file whose place a directory takes
    bool stored;
  };
  const Case cases[] = {{"journal", ".journal", false}, {"archive rewrite", ".bin.tmp", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto alice = signUp("alice");
    auto bob = signUp("bob");
    auto carol = signUp("carol");
    const QString blocked = direct(*alice, *bob);
    const QString other = direct(*carol, *bob);
    const QString stem = bob->directory.path() + QStringLiteral("/messages/") +
                         base64UrlEncodeUnpadded(bob->accountId.toUtf8()) + QLatin1Char('/') +
                         base64UrlEncodeUnpadded(blocked.toUtf8());
    ASSERT_TRUE(QDir().mkpath(stem + QString::fromLatin1(c.blocked)));
    const QStringList texts{QStringLiteral("un"), QStringLiteral("deux"), QStringLiteral("trois")};
    for (const QString& text : texts) alice->send(blocked, text);
    carol->send(other, QStringLiteral("libre"));
    QStringList blockedEnvelopes;
    for (const Json& e : bob->queue())
      if (jsonText(e["conversation_id"]) == blocked) blockedEnvelopes << jsonText(e["id"]);
    ASSERT_EQ(blockedEnvelopes.size(), 3);

    EXPECT_EQ(bob->receive(), c.stored ? 4 : 1);
    QStringList left;
    for (const Json& e : bob->queue()) left << jsonText(e["id"]);
    EXPECT_EQ(left, c.stored ? QStringList() : blockedEnvelopes);
    EXPECT_EQ(bob->texts(other), QStringList{QStringLiteral("libre")});
    // Kept in the journal, which the failed rewrite did not fold.
    if (c.stored) {
      EXPECT_TRUE(QFileInfo(stem + QStringLiteral(".journal")).isFile());
    }

    ASSERT_TRUE(QDir(stem + QString::fromLatin1(c.blocked)).removeRecursively());
    EXPECT_EQ(bob->texts(blocked), c.stored ? texts : QStringList());
    EXPECT_EQ(bob->receive(), c.stored ? 0 : 3);
    EXPECT_EQ(bob->texts(blocked), texts);
  }
}

// The close at the end of the process stops a running pass between two
// envelopes: what it took from the server is in the archive, the rest stays
// there for the next pass, and the engine closes. When the pass does not
// reach its next envelope in time, the engine closes all the same, and the
// pass stops at its next envelope once it gets there.
TEST_F(MlsServiceTest, CloseForExitStopsThePassBetweenEnvelopesAndLosesNothing) {
  auto alice = signUp("alice");
  auto bob = signUp("bob");
  const QString conversation = direct(*alice, *bob);
  QStringList sent;
  for (const bool patient : {true, false}) {
    SCOPED_TRACE(patient ? "the pass stops in time" : "the patience runs out");
    for (int i = 0; i < 20; ++i)
      sent << alice->send(conversation, QStringLiteral("n° %1").arg(sent.size())).text;
    // The pass is held in its notice of the second new message, with the
    // next envelopes still to do.
    int notified = 0;
    bool held = false, released = false;
    auto onNew = [&](QString) -> QCoro::Task<void> {
      if (++notified != 2) co_return;
      held = true;
      while (!released) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    };
    std::optional<int> taken;
    auto pass = [&]() -> QCoro::Task<void> {
      taken = co_await bob->mls().receivePending(bob->accountId, bob->deviceId, bob->archive(), onNew);
    };
    bool closed = false;
    const std::chrono::milliseconds patience(patient ? 20000 : 300);
    auto closing = [&]() -> QCoro::Task<void> {
      co_await MlsService::closeForExit(bob->context, patience);
      closed = true;
    };
    QCoro::Task<void> running = pass();
    ASSERT_TRUE(test_support::spinUntil([&] { return held; }));
    QCoro::Task<void> close = closing();
    if (patient) {
      test_support::spinUntil([] { return false; }, 200);
      EXPECT_FALSE(closed);
      EXPECT_TRUE(bob->context->engine);
      released = true;
      ASSERT_TRUE(test_support::spinUntil([&] { return closed && taken.has_value(); }));
    } else {
      ASSERT_TRUE(test_support::spinUntil([&] { return closed; }));
      EXPECT_FALSE(taken.has_value());
      released = true;
      ASSERT_TRUE(test_support::spinUntil([&] { return taken.has_value(); }));
    }
    EXPECT_FALSE(bob->context->engine);
    const int left = int(bob->queue().size());
    EXPECT_GT(left, 0);
    EXPECT_EQ(*taken + left, 20);
    EXPECT_EQ(bob->texts(conversation), sent.mid(0, sent.size() - left));
    // The next pass opens the engine again and takes the rest.
    EXPECT_EQ(bob->receive(), left);
    EXPECT_EQ(bob->texts(conversation), sent);
  }
}
