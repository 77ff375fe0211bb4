// The REST client against the real relay server process on loopback, over
// HTTPS with the server's own certificate as the extra trusted CA.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>
#include <memory>

#include "await_task.h"
#include "core/base/app_errors.h"
#include "core/net/api_client.h"
#include "core/net/api_settings.h"
#include "core/net/envelope_body.h"
#include "models/device_link.h"
#include "server_process.h"

using namespace std::chrono_literals;

namespace {

// Runs the REST client against one live relay process and checks the answers, the order and
// contents of what the server stores, and the exception each failure turns into. The process is
// started before the first test and shared through the pointer below, so accounts, stalls and
// canned answers can outlive the test that made them. Tests therefore sign up under fresh names
// and release the stalls they set. A test usually signs up devices, runs each call to its end with
// awaitTask, or with expectThrows where a refusal is due, and compares the Json. The hooks make
// the server answer oddly or late.
relay_test::ServerProcess* server = nullptr;

// Dereferences the suite's process for its port, so it works only between SetUpTestSuite and
// TearDownTestSuite.
QUrl serverUrl() { return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(server->port())); }

ApiClientOptions trustingServer(ApiTimeouts timeouts = {}) {
  ApiClientOptions options;
  // fromPath gives an empty list when it can read no certificate, so a bad path shows up later as
  // a failed connection, not here.
  options.extraCaCertificates = QSslCertificate::fromPath(QString::fromStdString(server->cert_path()));
  options.timeouts = timeouts;
  return options;
}

// Test hooks of the server.
void hook(const std::string& path, const relay_test::Json& body) {
  const relay_test::Response r = server->json("POST", path, std::nullopt, body);
  // The exception fails the test at the hook itself; otherwise a hook that did not take would
  // surface as a puzzling mismatch further on.
  if (r.status != 200) throw std::runtime_error("hook " + path + " refused: " + r.body);
}

// Type and body are given separately so that a test can pair a status with HTML, or with nothing
// at all.
void canned(const std::string& method, const std::string& path, int status, const std::string& contentType,
            const std::string& body) {
  hook("/test/canned", {{"method", method},
                        {"path", path},
                        {"status", status},
                        {"content_type", contentType},
                        {"body", body}});
}

// Joins stem, process id and a counter shared by all stems: in process 4242 the first two calls
// may give alice4242x1 and bob4242x2. The x keeps the numbers apart, since process 42 with count
// 11 and process 421 with count 1 would otherwise both end in 4211.
QString unique(const char* stem) {
  static int counter = 0;
  return QString::fromLatin1(stem) + QString::number(QCoreApplication::applicationPid()) + u'x' +
         QString::number(++counter);
}

// One signed-in device of an account.
struct Device {
  // Held by pointer, so a Device can be moved while its client stays at one address, and helpers
  // taking a const Device& can still make calls through it.
  std::unique_ptr<ApiClient> api;
  QString username;
  QString accountId;
  QString deviceId;
};

// The order is fixed by what each answer supplies: registration yields the device id that login
// needs, login yields the token, and me() needs that token to give the account id. It calls me(),
// so a stall or canned answer on that route has to be set after signing up.
Device signUp(const char* stem) {
  Device d;
  d.api = std::make_unique<ApiClient>(serverUrl(), trustingServer());
  d.username = unique(stem);
  const Json registered = awaitTask(
      d.api->registerAccount(QStringLiteral("PC de test"), QStringLiteral("ZGV2aWNl"),
                             QStringLiteral("aWRlbnRpdHk="), QStringLiteral("mot de passe"), d.username));
  d.deviceId = jsonText(registered["device_id"]);
  const Json login = awaitTask(d.api->login(d.deviceId, QStringLiteral("mot de passe"), d.username));
  d.api->token = jsonText(login["token"]);
  const Json me = awaitTask(d.api->me());
  d.accountId = jsonText(me["account"]["id"]);
  return d;
}

// A direct conversation made by `owner`, with `other` added.
QString directConversation(const Device& owner, const Device& other) {
  const QString id =
      jsonText(awaitTask(owner.api->createConversation(QStringLiteral("direct"), std::nullopt))["id"]);
  // Awaited before the id is returned, so callers can send to the other member at once.
  awaitTask(owner.api->addConversationMember(id, other.accountId));
  return id;
}

// Starts the process with the test hooks on, since canned() and the stall requests post to /test/
// routes. A constructor that throws leaves the pointer null.
class RelayFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new relay_test::ServerProcess({"--test-hooks"}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
};

}  // namespace

TEST_F(RelayFlowTest, RegisterLoginMeAndLogout) {
  Device alice = signUp("alice");
  const Json me = awaitTask(alice.api->me());
  // The server works out the current device from the token, so this ties the login to the device
  // registered in signUp.
  EXPECT_EQ(jsonText(me["current_device_id"]), alice.deviceId);
  ASSERT_TRUE(me["devices"].is_array());
  EXPECT_EQ(me["devices"].size(), 1u);

  // A separate client without a token keeps alice's session out of the failed login. The temporary
  // client lives until the end of the full expression, which covers the run inside expectThrows;
  // storing the task first and running it in a later statement would leave it without its client.
  const ApiException wrong = expectThrows<ApiException>(
      ApiClient(serverUrl(), trustingServer()).login(alice.deviceId, QStringLiteral("faux"), alice.username));
  EXPECT_EQ(wrong.statusCode(), 401);
  EXPECT_EQ(wrong.error(), QStringLiteral("invalid_credentials"));

  awaitTask(alice.api->logout());
  const ApiException after = expectThrows<ApiException>(alice.api->me());
  EXPECT_EQ(after.statusCode(), 401);
  // The expected text is put together from the error code received, so the format is pinned here
  // but not the code that follows a logout.
  EXPECT_EQ(after.text(), QStringLiteral("ApiException(401, ") + after.error() + u')');
}

TEST_F(RelayFlowTest, LinkRenameAndListDevices) {
  Device alice = signUp("alice");
  const DeviceLink link = DeviceLink::fromJson(awaitTask(alice.api->createDeviceLink()));
  EXPECT_FALSE(link.linkToken.isEmpty());
  EXPECT_GT(link.expiresAt, QDateTime::currentDateTime());

  // Starts with no token: the link token alone admits the new device, and the answer brings the
  // session token for the calls after it.
  ApiClient second(serverUrl(), trustingServer());
  const Json linked = awaitTask(
      second.completeDeviceLink(QStringLiteral("Portable"), QStringLiteral("cG9ydGFibGU="), link.linkToken));
  second.token = jsonText(linked["token"]);
  const QString secondDevice = jsonText(linked["device_id"]);
  EXPECT_EQ(jsonText(awaitTask(second.me())["account"]["id"]), alice.accountId);

  // A code serves once.
  expectThrows<ApiException>(
      ApiClient(serverUrl(), trustingServer())
          .completeDeviceLink(QStringLiteral("Autre"), QStringLiteral("YXV0cmU="), link.linkToken));

  awaitTask(alice.api->renameDevice(secondDevice, QStringLiteral("Portable du bureau")));
  const Json devices = awaitTask(alice.api->linkedDevices());
  ASSERT_EQ(devices.size(), 2u);
  // The list is searched because its order is not part of this check; id and new name must match
  // on the same entry.
  bool renamed = false;
  for (const Json& d : devices)
    renamed |= jsonText(d["id"]) == secondDevice && d["name"] == "Portable du bureau";
  EXPECT_TRUE(renamed);
}

TEST_F(RelayFlowTest, ContactsConversationsMembersAndMlsDevices) {
  Device alice = signUp("alice");
  Device bob = signUp("bob");

  const Json contact = awaitTask(alice.api->resolveContact(bob.username))["contact"];
  EXPECT_EQ(jsonText(contact["id"]), bob.accountId);

  const Json created =
      awaitTask(alice.api->createConversation(QStringLiteral("group"), QStringLiteral("Équipe")));
  const QString conversation = jsonText(created["id"]);
  awaitTask(alice.api->addConversationMember(conversation, bob.accountId));
  // Alice activates both devices, bob's included, and the listing below is expected in this same
  // order, hers first.
  awaitTask(alice.api->activateMlsDevice(conversation, alice.deviceId));
  awaitTask(alice.api->activateMlsDevice(conversation, bob.deviceId));

  const Json mlsDevices = awaitTask(bob.api->conversationMlsDevices(conversation));
  // ASSERT rather than EXPECT, because the lines below index the array and must not run on a
  // shorter one.
  ASSERT_EQ(mlsDevices.size(), 2u);
  EXPECT_EQ(jsonText(mlsDevices[0]["device_id"]), alice.deviceId);
  EXPECT_EQ(jsonText(mlsDevices[1]["device_id"]), bob.deviceId);
  EXPECT_TRUE(awaitTask(bob.api->conversationRemovedMlsDevices(conversation)).empty());

  const Json listed = awaitTask(bob.api->conversations());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(jsonText(listed[0]["id"]), conversation);

  awaitTask(alice.api->renameConversation(conversation, QStringLiteral("Nouveau nom")));
  awaitTask(alice.api->setConversationTtl(conversation, 3600));
  // An empty optional must be accepted as well as a number; both calls pass if they do not throw.
  awaitTask(alice.api->setConversationTtl(conversation, std::nullopt));

  // A conversation nobody joined yet can be discarded by its creator.
  const QString draft =
      jsonText(awaitTask(alice.api->createConversation(QStringLiteral("direct"), std::nullopt))["id"]);
  awaitTask(alice.api->discardUninitializedConversation(draft));
  // The one conversation left is the group, so the discard took the draft and nothing else.
  EXPECT_EQ(awaitTask(alice.api->conversations()).size(), 1u);

  // Blocking hides the account from the blocked one.
  awaitTask(bob.api->blockContact(alice.username));
  EXPECT_EQ(expectThrows<ApiException>(alice.api->resolveContact(bob.username)).statusCode(), 404);
  // Resolving again after the unblock shows that the block caused the 404, not a wrong name.
  awaitTask(bob.api->unblockContact(alice.username));
  EXPECT_NO_THROW(awaitTask(alice.api->resolveContact(bob.username)));
}

// Key packages go once each, the newest first; the expiry the client gives
// each reaches the server (one already past is never handed out).
TEST_F(RelayFlowTest, KeyPackagesAreHandedOutOnceEachNewestFirst) {
  Device alice = signUp("alice");
  Device bob = signUp("bob");
  // k1 has no expiry, k2 expired long ago and k3 expires far ahead. Newest first, the fetches
  // below must give k3, pass over k2 and give k1.
  awaitTask(bob.api->publishPrekeys({{QStringLiteral("k1"), QStringLiteral("a2V5MQ=="), std::nullopt},
                                     {QStringLiteral("k2"), QStringLiteral("a2V5Mg=="), 1},
                                     {QStringLiteral("k3"), QStringLiteral("a2V5Mw=="), 4102444800}}));
  for (const char* expected : {"a2V5Mw==", "a2V5MQ=="}) {
    EXPECT_EQ(jsonText(awaitTask(alice.api->fetchPrekey(bob.deviceId))["public_key"]),
              QString::fromLatin1(expected));
  }
  // A third fetch finds nothing: k3 and k1 are used up, and the expired k2 is not offered as a
  // last resort.
  const ApiException none = expectThrows<ApiException>(alice.api->fetchPrekey(bob.deviceId));
  EXPECT_EQ(none.statusCode(), 404);
}

TEST_F(RelayFlowTest, EnvelopesQueueInOrderAndLeaveWhenAcknowledged) {
  Device alice = signUp("alice");
  Device bob = signUp("bob");
  const QString conversation = directConversation(alice, bob);

  QStringList sent;
  for (int i = 0; i < 3; ++i) {
    // The first byte is the loop index, so each body differs and the first one starts with a zero
    // byte, which would cut the data short if it were handled as a C string.
    sent << EnvelopeBody::encode(QStringLiteral("mls"), QByteArray(1, static_cast<char>(i)) + "message");
    const Json answer =
        awaitTask(alice.api->sendEnvelope(sent.back(), conversation, bob.deviceId, std::nullopt));
    EXPECT_TRUE(answer.contains("id"));
  }
  // The expiry goes out in whole seconds.
  const qint64 later = (QDateTime::currentSecsSinceEpoch() + 3600) * 1000 + 999;
  const Json expiring = awaitTask(alice.api->sendEnvelope(sent[0], conversation, bob.deviceId, later));
  // The 999 extra milliseconds tell truncation from rounding: dividing by 1000 gives now + 3600,
  // while rounding would give one second more.
  EXPECT_EQ(expiring["expires_at"], later / 1000);

  Json queue = awaitTask(bob.api->envelopes(bob.deviceId));
  // Three numbered envelopes plus the expiring one, which repeats sent[0] and stands last; the
  // loop below checks the first three.
  ASSERT_EQ(queue.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    // Comparing by index checks the order of the queue and that the server returned each
    // ciphertext unchanged.
    EXPECT_EQ(jsonText(queue[i]["ciphertext"]), sent[i]);
    EXPECT_EQ(jsonText(queue[i]["conversation_id"]), conversation);
    const auto body = EnvelopeBody::read(jsonText(queue[i]["ciphertext"]));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->data, QByteArray(1, static_cast<char>(i)) + "message");
  }
  awaitTask(bob.api->acknowledgeEnvelope(jsonText(queue[0]["id"])));
  const Json rest = awaitTask(bob.api->envelopes(bob.deviceId));
  ASSERT_EQ(rest.size(), 3u);
  // With the first envelope acknowledged, the former second one must lead the queue.
  EXPECT_EQ(rest[0]["id"], queue[1]["id"]);
  for (const Json& e : rest) awaitTask(bob.api->acknowledgeEnvelope(jsonText(e["id"])));
  EXPECT_TRUE(awaitTask(bob.api->envelopes(bob.deviceId)).empty());
  // Acknowledging twice is refused; the queue of another device is not readable.
  EXPECT_EQ(expectThrows<ApiException>(bob.api->acknowledgeEnvelope(jsonText(queue[0]["id"]))).statusCode(),
            404);
  // Alice is signed in, but the queue belongs to bob's device, hence 403 and not 401.
  EXPECT_EQ(expectThrows<ApiException>(alice.api->envelopes(bob.deviceId)).statusCode(), 403);
}

TEST_F(RelayFlowTest, AttachmentBlobsGoUpAndComeBackUnchanged) {
  Device alice = signUp("alice");
  Device bob = signUp("bob");
  const QString conversation = directConversation(alice, bob);

  // Leaving the bytes uninitialized is fine because the loop below writes every one of them before
  // use.
  QByteArray blob(300000, Qt::Uninitialized);
  // The cast keeps the low byte. i * 131 alone would repeat every 256 bytes; the i >> 7 term
  // changes every 128, so neighbouring runs differ: i = 0 gives 0 and i = 256 gives 2. A lost or
  // shifted piece then breaks the comparison.
  for (int i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 131) ^ (i >> 7));
  const Json created = awaitTask(alice.api->createAttachment(QStringLiteral("opaque-name.blob"), conversation,
                                                             std::nullopt, blob.size()));
  const QString id = jsonText(created["id"]);
  awaitTask(alice.api->uploadAttachmentBlob(id, blob));
  // Downloaded by bob, so this also shows that a member other than the uploader can read the blob.
  EXPECT_EQ(awaitTask(bob.api->downloadAttachmentBlob(id)), blob);

  const ApiException twice = expectThrows<ApiException>(alice.api->uploadAttachmentBlob(id, blob));
  EXPECT_EQ(twice.statusCode(), 409);
  EXPECT_EQ(twice.error(), QStringLiteral("blob_already_uploaded"));
  const ApiException missing =
      expectThrows<ApiException>(bob.api->downloadAttachmentBlob(QStringLiteral("nope")));
  EXPECT_EQ(missing.statusCode(), 404);
  // A failed download is expected to carry its own code, where the plain JSON calls further down
  // fall back to request_failed.
  EXPECT_EQ(missing.error(), QStringLiteral("attachment_download_failed"));
}

TEST_F(RelayFlowTest, InvitesAreClaimedThenFinalizedOrRejected) {
  Device alice = signUp("alice");
  Device carol = signUp("carol");
  const QString conversation = jsonText(
      awaitTask(alice.api->createConversation(QStringLiteral("group"), QStringLiteral("Club")))["id"]);

  // Reserved for carol, given in another case and with spaces.
  const Json invite = awaitTask(alice.api->createConversationInvite(
      conversation, QStringLiteral("  ") + carol.username.toUpper() + QStringLiteral(" ")));
  const QString code = jsonText(invite["invite_code"]);
  awaitTask(carol.api->joinConversationInvite(code));
  // Joining only files a claim; alice has to finalize it, using the invite id and the account id
  // found in the claim.
  Json claims = awaitTask(alice.api->conversationInviteClaims(conversation));
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(jsonText(claims[0]["account_id"]), carol.accountId);
  awaitTask(alice.api->finalizeConversationInvite(jsonText(claims[0]["invite_id"]), carol.accountId));
  EXPECT_TRUE(awaitTask(alice.api->conversationInviteClaims(conversation)).empty());
  // Carol is on a new account, so a count of one can only be this group.
  EXPECT_EQ(awaitTask(carol.api->conversations()).size(), 1u);

  Device dave = signUp("dave");
  // A reservation made of spaces alone must not make the call fail.
  const Json second = awaitTask(alice.api->createConversationInvite(conversation, QStringLiteral("   ")));
  awaitTask(alice.api->rejectConversationInvite(jsonText(second["invite_id"])));
  // The invite was rejected before anyone claimed it, and its code must now be answered with 410,
  // not with a new claim.
  const ApiException revoked =
      expectThrows<ApiException>(dave.api->joinConversationInvite(jsonText(second["invite_code"])));
  EXPECT_EQ(revoked.statusCode(), 410);
}

TEST_F(RelayFlowTest, RefusalsAndOddAnswersReachTheCallerAsTheyShould) {
  Device alice = signUp("alice");
  // A 204 has no body to parse; the client must return an empty object and not a parse error.
  canned("GET", "/api/v1/me", 204, "", "");
  EXPECT_EQ(awaitTask(alice.api->me()), Json::object());

  canned("GET", "/api/v1/me", 500, "application/json", R"({"error":"boom"})");
  const ApiException boom = expectThrows<ApiException>(alice.api->me());
  EXPECT_EQ(boom.statusCode(), 500);
  EXPECT_EQ(boom.text(), QStringLiteral("ApiException(500, boom)"));

  // The body is valid JSON but has no "error" field, so the client has to supply its general code.
  canned("GET", "/api/v1/me", 404, "application/json", R"({"detail":"nothing"})");
  EXPECT_EQ(expectThrows<ApiException>(alice.api->me()).error(), QStringLiteral("request_failed"));

  // The status is 200 but the top level is an array: a wrong shape must raise TypeFailure, so
  // callers can tell it from a refusal by the server.
  canned("GET", "/api/v1/me", 200, "application/json", R"([{"account":{}}])");
  expectThrows<TypeFailure>(alice.api->me());

  // Here the outer object is right, but the "conversations" field holds an object in place of a
  // list.
  canned("GET", "/api/v1/conversations", 200, "application/json", R"({"conversations":{"id":"c"}})");
  expectThrows<TypeFailure>(alice.api->conversations());

  // An HTML error page, such as a proxy sends, must still surface as an ApiException with its
  // status, not as a failure to parse JSON.
  canned("GET", "/api/v1/me", 502, "text/html", "<html><body><h1>502 Bad Gateway</h1></body></html>");
  const ApiException gateway = expectThrows<ApiException>(alice.api->me());
  EXPECT_EQ(gateway.statusCode(), 502);
  EXPECT_EQ(gateway.error(), QStringLiteral("request_failed"));

  canned("PUT", "/api/v1/attachments/att/blob", 502, "text/html", "<html>502 Bad Gateway</html>");
  const ApiException upload =
      expectThrows<ApiException>(alice.api->uploadAttachmentBlob(QStringLiteral("att"), "x"));
  EXPECT_EQ(upload.statusCode(), 502);
  EXPECT_EQ(upload.error(), QStringLiteral("upload_failed"));

  // Values in paths arrive as they were given.
  canned("GET", "/api/v1/prekeys/a b/é?#", 200, "application/json", R"({"public_key":"cGs="})");
  // The id holds a space, a slash, an é, a ? and a #. Sent raw, the ? would start a query and the
  // # a fragment, so the canned path is met only if the client escapes the whole value.
  EXPECT_EQ(jsonText(awaitTask(alice.api->fetchPrekey(QStringLiteral("a b/é?#")))["public_key"]),
            QStringLiteral("cGs="));
}

TEST_F(RelayFlowTest, StallingRoutesRunIntoTheTimeLimits) {
  Device alice = signUp("alice");
  // Only the two limits set here are shortened; the others keep their defaults.
  ApiTimeouts quick;
  quick.responseHead = 300ms;
  quick.blobInactivity = 300ms;
  ApiClient client(serverUrl(), trustingServer(quick));
  client.token = alice.api->token;

  // The 5000 ms stall is far longer than the 300 ms limit, so the client gives up well before the
  // server would answer.
  hook("/test/stall", {{"path", "/api/v1/me"}, {"method", "GET"}, {"ms", 5000}});
  expectThrows<TimeoutException>(client.me());
  // The stall must be lifted before the next call, which shows that the client still works after a
  // timeout.
  hook("/test/release", {{"path", "/api/v1/me"}});
  EXPECT_NO_THROW(awaitTask(client.me()));

  // A head that comes at once, with a body that does not.
  ApiTimeouts bodyQuick;
  // Only the body limit is short here, so waiting for the head cannot cause this timeout.
  bodyQuick.responseBody = 300ms;
  ApiClient bodyClient(serverUrl(), trustingServer(bodyQuick));
  bodyClient.token = alice.api->token;
  hook("/test/stall", {{"path", "/api/v1/me"}, {"method", "GET"}, {"ms", 5000}, {"after_head", true}});
  const TimeoutException body = expectThrows<TimeoutException>(bodyClient.me());
  // The type is the same for both phases; the word in the message shows that the time ran out
  // while reading the body.
  EXPECT_TRUE(body.message().contains(QStringLiteral("reading"))) << body.message().toStdString();
  hook("/test/release", {{"path", "/api/v1/me"}});

  // Names no method, because the same path serves the upload and the download that follow.
  hook("/test/stall", {{"path", "/api/v1/attachments/att/blob"}, {"ms", 5000}});
  expectThrows<TimeoutException>(client.uploadAttachmentBlob(QStringLiteral("att"), QByteArray(1000, 'b')));
  expectThrows<TimeoutException>(client.downloadAttachmentBlob(QStringLiteral("att")));
  // The server outlives this test, so its stalls are to be lifted before the next one runs.
  hook("/test/release", relay_test::Json::object());
}

TEST_F(RelayFlowTest, CallsOverlapFreely) {
  Device alice = signUp("alice");
  // Set after signUp, which itself calls me() and would be held up otherwise.
  hook("/test/stall", {{"path", "/api/v1/me"}, {"method", "GET"}, {"ms", 10000}});
  // More waiting calls than a network client opens connections to one
  // server (six): none of them holds up another call.
  constexpr int kWaiting = 8;
  int meDone = 0;
  // Named, so that the coroutine's captures outlive it.
  auto watchedMe = [&]() -> QCoro::Task<Json> {
    Json answer = co_await alice.api->me();
    ++meDone;
    co_return answer;
  };
  auto overlapping = [&]() -> QCoro::Task<bool> {
    std::vector<QCoro::Task<Json>> waiting;
    // QCoro tasks start at once and run to their first suspension, so all eight requests are under
    // way before the next call is made.
    for (int i = 0; i < kWaiting; ++i) waiting.push_back(watchedMe());
    // While they wait on the server, another call completes.
    const Json conversations = co_await alice.api->conversations();
    // Read before the release, after which the waiting calls may finish. Were calls limited to six
    // connections, conversations() would queue as the ninth until a stall ended, and meDone would
    // no longer be zero.
    const bool allStillPending = meDone == 0;
    hook("/test/release", {{"path", "/api/v1/me"}});
    bool answered = true;
    // Each task is awaited, so none is still running when the variables captured by reference go
    // away; a task cannot be copied, hence the move.
    for (QCoro::Task<Json>& me : waiting) {
      const Json answer = co_await std::move(me);
      answered = answered && jsonText(answer["account"]["id"]) == alice.accountId;
    }
    co_return allStillPending&& conversations.is_array() && answered;
  };
  EXPECT_TRUE(awaitTask(overlapping()));
}

TEST_F(RelayFlowTest, SettingsNameTheServerAndTheCertificateToTrust) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QSettings file(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
  file.setValue(QString::fromLatin1(ApiSettings::kBaseUriKey), serverUrl().toString());
  file.setValue(QString::fromLatin1(ApiSettings::kCaCertificateKey),
                QString::fromStdString(server->cert_path()));

  // The empty environment keeps variables of the machine running the tests from overriding the
  // file.
  ApiSettings fromFile = ApiSettings::load(QProcessEnvironment(), file);
  EXPECT_EQ(fromFile.baseUri, serverUrl());
  ApiClientOptions options;
  options.extraCaCertificates = fromFile.caCertificates();
  ApiClient trusted(fromFile.baseUri, options);
  Device alice = signUp("alice");
  trusted.token = alice.api->token;
  EXPECT_EQ(jsonText(awaitTask(trusted.me())["account"]["id"]), alice.accountId);

  // Without the extra certificate the server is not trusted.
  ApiClient untrusted(fromFile.baseUri);
  // The token is valid, so the failure below can only come from the connection.
  untrusted.token = alice.api->token;
  // The TLS handshake fails before any HTTP status exists, hence TransportException and not
  // ApiException.
  expectThrows<TransportException>(untrusted.me());

  // The environment comes first; without either, the service's address.
  QProcessEnvironment env;
  env.insert(QString::fromLatin1(ApiSettings::kBaseUriVariable), QStringLiteral("http://127.0.0.1:1"));
  // The file still names the test server, so getting the other address proves that the environment
  // wins. Nothing connects to it.
  EXPECT_EQ(ApiSettings::load(env, file).baseUri, QUrl(QStringLiteral("http://127.0.0.1:1")));
  QSettings empty(dir.filePath(QStringLiteral("empty.ini")), QSettings::IniFormat);
  const ApiSettings defaults = ApiSettings::load(QProcessEnvironment(), empty);
  EXPECT_EQ(defaults.baseUri, QUrl(QString::fromLatin1(ApiSettings::kDefaultBaseUri)));
  EXPECT_EQ(defaults.baseUri.scheme(), QStringLiteral("https"));
  EXPECT_TRUE(defaults.caCertificates().isEmpty());

  // Points the key at the settings file itself, which holds no certificate.
  file.setValue(QString::fromLatin1(ApiSettings::kCaCertificateKey),
                dir.filePath(QStringLiteral("settings.ini")));
  // A certificate file that is named but yields nothing must be an error; an empty list is right
  // only when none is named, as with the defaults above.
  EXPECT_THROW(ApiSettings::load(QProcessEnvironment(), file).caCertificates(), ArgumentError);
}
