// The REST client against a loopback responder that records the requests as
// they arrive: addresses, path encoding, headers, request bodies, answer
// checks, time limits and the bound of an answer's length.
#include "core/net/api_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <functional>
#include <string>
#include <thread>

#include "await_task.h"
#include "core/base/app_errors.h"
#include "loopback_stub.h"

using namespace std::chrono_literals;

namespace {

// The answer the responder gives unless a test queues another: it carries
// every list an operation may require.
const QByteArray kListsAnswer = R"({"conversations":[],"devices":[],"envelopes":[],"claims":[]})";

// GoogleTest builds a new fixture for each test, so the queued answers, the request record and the
// client's token do not carry over from one test to the next.
class ApiClientWireTest : public ::testing::Test {
 protected:
  ApiClientWireTest() : client(QUrl(stub.baseUrl())) {}

  // Queues one answer. Answers are used up in the order they were queued, so a test queues them
  // before the calls that need them, one for each request a call makes. The final false means the
  // answer is not held back; the timeout test passes true there.
  void answer(int status, QByteArray body, QByteArray contentType = "application/json") {
    stub.enqueue(StubResponse{status, std::move(contentType), std::move(body), false});
  }
  // Needs at least one recorded request, since back() on an empty list is undefined. The tests
  // therefore await a call first and look at its request before they start another.
  const StubRequest& last() const { return stub.requests().back(); }

  // Must stay declared before the client: members are initialised in declaration order, and the
  // client's initialiser asks the stub for its address. On destruction the client goes first,
  // while the stub still exists.
  LoopbackStub stub;
  ApiClient client;
};

// One answer of any length on one loopback connection, sent from a thread of
// its own without the body ever being held whole: framed by its length, in
// chunks of 64 KiB, or by the end of the connection.
class StreamedAnswer {
 public:
  enum class Framing { length, chunks, end };

  // Binds with port 0, so the system picks a free port, which getsockname then reads back. The
  // socket is already listening when the constructor returns, so a client may connect at once and
  // wait in the backlog until the thread accepts it.
  StreamedAnswer(Framing framing, qint64 length) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The chain stops at the first step that fails. ADD_FAILURE marks the test as failed and
    // carries on; the ASSERT macros contain a return statement and cannot be used in a
    // constructor.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no loopback listener";
    port_ = ntohs(address.sin_port);
    // Started last, once the listener and the port are set. The framing and length are captured by
    // value because the parameters end with the constructor while the thread still runs.
    thread_ = std::thread([this, framing, length] { serve(framing, length); });
  }
  // Joins before closing, because the thread still uses the listener, and because destroying a
  // std::thread that is still joinable ends the program. The time limits in serve() keep this wait
  // from lasting forever when no client connects or one falls silent.
  ~StreamedAnswer() {
    thread_.join();
    ::close(listener_);
  }
  QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_)); }

 private:
  // One ::send may take fewer bytes than it was given, so the loop moves on by what was taken
  // until nothing is left. MSG_NOSIGNAL turns writing to a closed connection into an error result;
  // otherwise SIGPIPE would kill the test program when a client hangs up on an answer that is too
  // long.
  static bool send(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;  // the client has gone
      data += n;
      size -= std::size_t(n);
    }
    return true;
  }
  static bool send(int fd, const std::string& text) { return send(fd, text.data(), text.size()); }

  // Serves one connection and returns: it reads the request's head, sends the answer's head, then
  // the body in the chosen framing, and waits for the client to close. Each object therefore
  // answers a single call.
  void serve(Framing framing, qint64 length) {
    pollfd waiting{listener_, POLLIN, 0};
    // Waits at most 60 s for a client; a plain accept would block the destructor's join for good
    // if the call under test failed before it connected.
    if (::poll(&waiting, 1, 60000) != 1) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    // Limits each read on the connection to 60 s. A read that runs out returns -1, which ends both
    // read loops below.
    const timeval patience{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string request;
    char buffer[4096];
    // The head may arrive in several pieces, so the search for the blank line that ends it runs
    // over everything received so far and not over the latest piece alone.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, std::size_t(n));
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
    // Framing::end matches neither condition and so adds no header: the client can then tell the
    // end of the body only by the end of the connection.
    if (framing == Framing::length) head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (framing == Framing::chunks) head += "Transfer-Encoding: chunked\r\n";
    bool sending = send(fd, head + "\r\n");
    const std::string piece(64 * 1024, 'b');
    // Sends the same 64 KiB piece again and again, so memory use does not grow with the length.
    // For 83886081 bytes that makes 1280 full pieces and a last one of a single byte. A failed
    // send ends the loop, as happens when the client gives up early.
    for (qint64 left = length; sending && left > 0;) {
      const auto n = std::size_t(std::min<qint64>(left, qint64(piece.size())));
      if (framing == Framing::chunks) {
        char line[32];
        // HTTP writes chunk sizes in hexadecimal: a full piece of 65536 bytes is announced as
        // "10000".
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        sending = send(fd, line) && send(fd, piece.data(), n) && send(fd, "\r\n");
      } else {
        sending = send(fd, piece.data(), n);
      }
      left -= qint64(n);
    }
    // The chunk of size zero marks the end of a chunked body; without it the client would have to
    // take the answer as cut short. It is sent only if the whole body went out.
    if (sending && framing == Framing::chunks) send(fd, "0\r\n\r\n");
    // Closed once the client has read it all (or gone).
    ::shutdown(fd, SHUT_WR);
    // Reading until the client closes puts off the close. Closing a TCP socket that still holds
    // unread input can reset the connection and lose bytes the client has not read yet.
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  }

  int listener_ = -1;
  quint16 port_ = 0;
  std::thread thread_;
};

}  // namespace

TEST(ApiClientAddress, NeedsHttpsExceptOnLoopback) {
  for (const char* ok :
       {"https://relay.example.org", "https://relay.example.org:8443/base/", "http://127.0.0.1:8080",
        "http://127.1.2.3", "http://localhost:9", "http://[::1]:9"}) {
    EXPECT_NO_THROW(ApiClient(QUrl(QString::fromLatin1(ok)))) << ok;
  }
  for (const char* bad :
       {"http://relay.example.org", "http://10.0.0.1", "ftp://127.0.0.1", "https://", "relay", ""}) {
    EXPECT_THROW(ApiClient(QUrl(QString::fromLatin1(bad))), ArgumentError) << bad;
  }
}

TEST(ApiClientAddress, PathsReplaceTheBasePathAndEncodeValues) {
  const ApiClient client(QUrl(QStringLiteral("https://relay.example.org:8443/some/base/")));
  EXPECT_EQ(client.urlFor(QStringLiteral("/api/v1/me")).toString(QUrl::FullyEncoded),
            QStringLiteral("https://relay.example.org:8443/api/v1/me"));
  // Encoding works on the UTF-8 bytes, so é (C3 A9) becomes %C3%A9. A space becomes %20 and a plus
  // sign %2B, while !*'()~._- stay as they are.
  EXPECT_EQ(ApiClient::encodePathValue(QStringLiteral("a/b c?d#e%f&é+!*'()~._-")),
            QStringLiteral("a%2Fb%20c%3Fd%23e%25f%26%C3%A9%2B!*'()~._-"));
  // urlFor must leave an encoded value as it is: x/y arrives as x%2Fy. Encoding it a second time
  // would give x%252Fy, decoding it would split it into two path segments.
  EXPECT_EQ(client
                .urlFor(QStringLiteral("/api/v1/devices/") +
                        ApiClient::encodePathValue(QStringLiteral("x/y")) + QStringLiteral("/rename"))
                .toString(QUrl::FullyEncoded),
            QStringLiteral("https://relay.example.org:8443/api/v1/devices/x%2Fy/rename"));
}

TEST_F(ApiClientWireTest, EveryValueInAPathIsEncodedOnTheWire) {
  // Each special character would change the address if left raw: the slash would add a path
  // segment and the question mark would start a query.
  const QString id = QStringLiteral("a/b c?é");
  const QByteArray e = "a%2Fb%20c%3F%C3%A9";
  // The call is held as a function so that building the table sends nothing: each request starts
  // in the loop below, after its answer has been queued.
  struct Case {
    std::function<QCoro::Task<void>()> call;
    QByteArray method;
    QByteArray target;
  };
  // The operations return tasks of different result types; this wraps each in a Task<void> so that
  // all fit one table. The parameter is taken by value, which keeps the inner task alive in the
  // coroutine's own frame until it has finished.
  auto drop = [](auto task) -> QCoro::Task<void> { co_await std::move(task); };
  const std::vector<Case> cases = {
      {[&] { return drop(client.addConversationMember(id, QStringLiteral("x"))); }, "POST",
       "/api/v1/conversations/" + e + "/members"},
      {[&] { return drop(client.discardUninitializedConversation(id)); }, "DELETE",
       "/api/v1/conversations/" + e + "/uninitialized"},
      {[&] { return drop(client.activateMlsDevice(id, QStringLiteral("d"))); }, "POST",
       "/api/v1/conversations/" + e + "/mls-devices"},
      {[&] { return drop(client.conversationMlsDevices(id)); }, "GET",
       "/api/v1/conversations/" + e + "/mls-devices"},
      {[&] { return drop(client.conversationRemovedMlsDevices(id)); }, "GET",
       "/api/v1/conversations/" + e + "/mls-removed"},
      {[&] { return drop(client.renameConversation(id, QStringLiteral("n"))); }, "PATCH",
       "/api/v1/conversations/" + e + "/name"},
      {[&] { return drop(client.setConversationTtl(id, 3600)); }, "PATCH",
       "/api/v1/conversations/" + e + "/ttl"},
      {[&] { return drop(client.createConversationInvite(id, QString())); }, "POST",
       "/api/v1/conversations/" + e + "/invites"},
      {[&] { return drop(client.conversationInviteClaims(id)); }, "POST",
       "/api/v1/conversations/" + e + "/invite-claims"},
      {[&] { return drop(client.rejectConversationInvite(id)); }, "DELETE",
       "/api/v1/conversation-invites/" + e},
      {[&] { return drop(client.fetchPrekey(id)); }, "GET", "/api/v1/prekeys/" + e},
      {[&] { return drop(client.envelopes(id)); }, "GET", "/api/v1/envelopes/" + e},
      {[&] { return drop(client.acknowledgeEnvelope(id)); }, "DELETE", "/api/v1/envelopes/" + e},
      {[&] { return drop(client.uploadAttachmentBlob(id, QByteArray("blob"))); }, "PUT",
       "/api/v1/attachments/" + e + "/blob"},
      {[&] { return drop(client.downloadAttachmentBlob(id)); }, "GET", "/api/v1/attachments/" + e + "/blob"},
      {[&] { return drop(client.renameDevice(id, QStringLiteral("n"))); }, "POST",
       "/api/v1/devices/" + e + "/rename"},
  };
  for (const Case& c : cases) {
    // One answer suits the whole table, because it holds an empty list under each name that a list
    // operation here looks for.
    answer(200, kListsAnswer);
    awaitTask(c.call());
    EXPECT_EQ(last().method, c.method) << c.target.toStdString();
    EXPECT_EQ(last().target, c.target);
  }
}

TEST_F(ApiClientWireTest, JsonCallsSendTheirHeadersAndBodiesInOrder) {
  // Set once for the whole table, so that each case, login and registration included, is expected
  // to carry the bearer header.
  client.token = QStringLiteral("tok-1");
  struct Case {
    std::function<QCoro::Task<void>()> call;
    QByteArray method;
    QByteArray target;
    QByteArray body;  // empty: no body at all
  };
  auto drop = [](auto task) -> QCoro::Task<void> { co_await std::move(task); };
  // Bodies are compared as bytes, so the order of the keys and the lack of spaces count. The
  // invite cases show its name rule: "  Alice " is trimmed and lower-cased to "alice", and a name
  // of spaces alone leaves the key out. Clearing the conversation's time limit, by contrast, sends
  // an explicit null.
  const std::vector<Case> cases = {
      {[&] {
         // The arguments are device, password, username, which is not the order of the body's
         // keys. All are strings, so the compiler does not catch a swap. The password keeps its
         // outer spaces, unlike the invite's name.
         return drop(client.login(QStringLiteral("d1"), QStringLiteral(" p w "), QStringLiteral("alice")));
       },
       "POST", "/api/v1/auth/login", R"({"username":"alice","password":" p w ","device_id":"d1"})"},
      {[&] {
         // Takes device name, device key, identity key, password and username, in that order; the
         // distinct values here would reveal a swapped pair in the body.
         return drop(client.registerAccount(QStringLiteral("PC"), QStringLiteral("dpk"), QStringLiteral("ik"),
                                            QStringLiteral("pw"), QStringLiteral("bob")));
       },
       "POST", "/api/v1/auth/register",
       R"({"username":"bob","password":"pw","identity_key":"ik","device_name":"PC","device_public_key":"dpk"})"},
      {[&] { return client.logout(); }, "POST", "/api/v1/auth/logout", "{}"},
      {[&] { return drop(client.me()); }, "GET", "/api/v1/me", ""},
      {[&] { return drop(client.conversations()); }, "GET", "/api/v1/conversations", ""},
      {[&] { return drop(client.createConversation(QStringLiteral("direct"), std::nullopt)); }, "POST",
       "/api/v1/conversations", R"({"kind":"direct"})"},
      {[&] { return drop(client.createConversation(QStringLiteral("group"), QStringLiteral("Équipe"))); },
       "POST", "/api/v1/conversations", R"({"kind":"group","name":"Équipe"})"},
      {[&] { return drop(client.setConversationTtl(QStringLiteral("c"), std::nullopt)); }, "PATCH",
       "/api/v1/conversations/c/ttl", R"({"ttl_seconds":null})"},
      {[&] { return drop(client.setConversationTtl(QStringLiteral("c"), 604800)); }, "PATCH",
       "/api/v1/conversations/c/ttl", R"({"ttl_seconds":604800})"},
      {[&] { return drop(client.createConversationInvite(QStringLiteral("c"), QStringLiteral("  Alice "))); },
       "POST", "/api/v1/conversations/c/invites",
       R"({"ttl_seconds":900,"max_uses":1,"reserved_username":"alice"})"},
      {[&] { return drop(client.createConversationInvite(QStringLiteral("c"), QStringLiteral("   "))); },
       "POST", "/api/v1/conversations/c/invites", R"({"ttl_seconds":900,"max_uses":1})"},
      {[&] { return drop(client.conversationInviteClaims(QStringLiteral("c"))); }, "POST",
       "/api/v1/conversations/c/invite-claims", "{}"},
      {[&] { return drop(client.joinConversationInvite(QStringLiteral("CODE"))); }, "POST",
       "/api/v1/group-invites/join", R"({"invite_token":"CODE"})"},
      {[&] { return client.finalizeConversationInvite(QStringLiteral("i"), QStringLiteral("a")); }, "POST",
       "/api/v1/group-invites/finalize", R"({"invite_id":"i","account_id":"a"})"},
      {[&] { return drop(client.resolveContact(QStringLiteral("bob"))); }, "POST", "/api/v1/contacts/resolve",
       R"({"username":"bob"})"},
      {[&] { return client.blockContact(QStringLiteral("bob")); }, "POST", "/api/v1/blocks",
       R"({"username":"bob"})"},
      {[&] { return client.unblockContact(QStringLiteral("bob")); }, "POST", "/api/v1/blocks/remove",
       R"({"username":"bob"})"},
      {[&] {
         // Here the expiry is already in seconds and goes out unchanged, unlike those of envelopes
         // and attachments. A key without an expiry is sent without the field.
         return client.publishPrekeys(
             {{QStringLiteral("k1"), QStringLiteral("p1"), 1700000000},
              {QStringLiteral("k2"), QStringLiteral("p2"), std::nullopt}});
       },
       "POST", "/api/v1/prekeys",
       R"({"keys":[{"key_id":"k1","public_key":"p1","expires_at":1700000000},{"key_id":"k2","public_key":"p2"}]})"},
      {[&] {
         // The expiry is given in milliseconds and sent in whole seconds, cut and not rounded:
         // 1700000000999 becomes 1700000000, where rounding would give 1700000001. The ciphertext
         // "{}" must go out as a JSON string, not as an object.
         return drop(client.sendEnvelope(QStringLiteral("{}"), QStringLiteral("c"), QStringLiteral("d"),
                                         1700000000999));
       },
       "POST", "/api/v1/envelopes",
       R"({"conversation_id":"c","device_id":"d","ciphertext":"{}","expires_at":1700000000})"},
      {[&] {
         // Without an expiry the key is left out altogether; it is not sent as null.
         return drop(client.sendEnvelope(QStringLiteral("x"), QStringLiteral("c"), QStringLiteral("d"),
                                         std::nullopt));
       },
       "POST", "/api/v1/envelopes", R"({"conversation_id":"c","device_id":"d","ciphertext":"x"})"},
      {[&] {
         // Follows the same rule of milliseconds in and whole seconds out as envelopes do. The
         // size, 28, is sent as a number.
         return drop(
             client.createAttachment(QStringLiteral("b.blob"), QStringLiteral("c"), 1700000000999, 28));
       },
       "POST", "/api/v1/attachments",
       R"({"conversation_id":"c","blob_name":"b.blob","size_bytes":28,"expires_at":1700000000})"},
      {[&] {
         return drop(
             client.createAttachment(QStringLiteral("b.blob"), QStringLiteral("c"), std::nullopt, 28));
       },
       "POST", "/api/v1/attachments", R"({"conversation_id":"c","blob_name":"b.blob","size_bytes":28})"},
      {[&] { return drop(client.linkedDevices()); }, "GET", "/api/v1/devices", ""},
      {[&] { return drop(client.createDeviceLink()); }, "POST", "/api/v1/device-links", "{}"},
      {[&] {
         // The link token is the last argument but the first key of the body.
         return drop(
             client.completeDeviceLink(QStringLiteral("PC"), QStringLiteral("dpk"), QStringLiteral("L1")));
       },
       "POST", "/api/v1/device-links/complete",
       R"({"link_token":"L1","device_name":"PC","device_public_key":"dpk"})"},
  };
  for (const Case& c : cases) {
    answer(200, kListsAnswer);
    awaitTask(c.call());
    const StubRequest& r = last();
    EXPECT_EQ(r.method, c.method) << c.target.toStdString();
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body) << c.target.toStdString();
    // Expected on each call of the table, including the GET calls, which have no body.
    EXPECT_EQ(r.headers.value("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.headers.value("accept"), "application/json");
    EXPECT_EQ(r.headers.value("authorization"), "Bearer tok-1");
  }
  // Without a token the header must be missing altogether, not sent with an empty value.
  client.token.reset();
  answer(200, "{}");
  awaitTask(client.me());
  EXPECT_FALSE(last().headers.contains("authorization"));
}

TEST_F(ApiClientWireTest, TheTokenIsTakenWhenACallStarts) {
  client.token = QStringLiteral("first");
  answer(200, "{}");
  // The task starts running when it is created, not when it is awaited, so its answer is queued
  // beforehand. The token changed on the next line comes too late for this request.
  QCoro::Task<Json> call = client.me();
  client.token = QStringLiteral("second");
  awaitTask(std::move(call));
  EXPECT_EQ(last().headers.value("authorization"), "Bearer first");
}

TEST_F(ApiClientWireTest, AnswersAreCheckedBeforeTheyAreReturned) {
  // An answer without content gives an empty JSON object; parsing its empty body as JSON would
  // fail instead.
  answer(204, "", "");
  EXPECT_EQ(awaitTask(client.request("DELETE", QStringLiteral("/api/v1/envelopes/x"))), Json::object());

  answer(200, R"({"account":{"id":"a1"},"n":5})");
  const Json me = awaitTask(client.me());
  EXPECT_EQ(me["account"]["id"], "a1");

  answer(500, R"({"error":"boom"})");
  ApiException boom = expectThrows<ApiException>(client.me());
  EXPECT_EQ(boom.statusCode(), 500);
  EXPECT_EQ(boom.error(), QStringLiteral("boom"));
  EXPECT_EQ(boom.text(), QStringLiteral("ApiException(500, boom)"));

  struct Refusal {
    int status;
    QByteArray body;
    QByteArray contentType;
    QString error;
  };
  // The status is kept whatever the body holds. The error text falls back to request_failed when
  // the body is no JSON object, is not valid UTF-8, or has a missing or null "error"; a number is
  // turned into text, so 42 gives "42". The redirect 302 is reported as a failure and not
  // followed, and 407 is treated like the others.
  for (const Refusal& r : std::vector<Refusal>{
           {404, R"({"detail":"x"})", "application/json", QStringLiteral("request_failed")},
           {401, R"({"error":null})", "application/json", QStringLiteral("request_failed")},
           {409, R"({"error":42})", "application/json", QStringLiteral("42")},
           {502, "<html><body>Bad Gateway</body></html>", "text/html", QStringLiteral("request_failed")},
           {503, "", "", QStringLiteral("request_failed")},
           {400, R"(["error"])", "application/json", QStringLiteral("request_failed")},
           {407, R"({"error":"proxy"})", "application/json", QStringLiteral("proxy")},
           {302, R"({"error":"moved"})", "application/json", QStringLiteral("moved")},
           {500, "\xff\xfe", "application/json", QStringLiteral("request_failed")},
       }) {
    answer(r.status, r.body, r.contentType);
    const ApiException e = expectThrows<ApiException>(client.me());
    EXPECT_EQ(e.statusCode(), r.status);
    EXPECT_EQ(e.error(), r.error) << r.body.toStdString();
  }

  // With status 200 two failures are told apart: valid JSON that is not an object gives
  // TypeFailure, and a body that cannot be read as one JSON text gives FormatException.
  answer(200, "[1,2]");
  expectThrows<TypeFailure>(client.me());
  answer(200, "<html></html>", "text/html");
  expectThrows<FormatException>(client.me());
  // The byte C3 opens a two-byte UTF-8 character, but 28 cannot continue one, so the text is
  // refused even though its JSON structure is sound.
  answer(200, "{\"a\":\"\xC3\x28\"}");
  expectThrows<FormatException>(client.me());
  // The first value alone would parse; the second one after it makes the whole body invalid.
  answer(200, "{} {}");
  expectThrows<FormatException>(client.me());
}

TEST_F(ApiClientWireTest, ListAnswersMustHoldTheirList) {
  answer(200, R"({"conversations":[{"id":"c1"},{"id":"c2"}]})");
  EXPECT_EQ(awaitTask(client.conversations()).size(), 2u);
  // A list that is missing, null or of another type must fail the call. Returned as an empty list,
  // it would look to the caller like an account without conversations.
  for (const char* body : {R"({})", R"({"conversations":null})", R"({"conversations":{"id":"c1"}})"}) {
    answer(200, body);
    expectThrows<TypeFailure>(client.conversations());
  }
  answer(200, R"({"devices":"none"})");
  expectThrows<TypeFailure>(client.linkedDevices());
  answer(200, R"({"envelopes":{}})");
  expectThrows<TypeFailure>(client.envelopes(QStringLiteral("d")));
  answer(200, R"({"claims":null})");
  expectThrows<TypeFailure>(client.conversationInviteClaims(QStringLiteral("c")));
  answer(200, R"({"devices":5})");
  expectThrows<TypeFailure>(client.conversationMlsDevices(QStringLiteral("c")));
}

// A list the server pages is read to its last page, each asked for after the
// one before, and handed back whole, in order.
TEST_F(ApiClientWireTest, PagedListsAreReadToTheirLastPage) {
  // "next" carries the mark for the following page and is sent back as it came: "17" leads to
  // ?after=17. An answer without it ends the reading, so these three answers mean exactly three
  // requests.
  answer(200, R"({"conversations":[{"id":"c1"},{"id":"c2"}],"next":"17"})");
  answer(200, R"({"conversations":[{"id":"c3"}],"next":"31"})");
  answer(200, R"({"conversations":[{"id":"c4"}]})");
  const Json all = awaitTask(client.conversations());
  ASSERT_EQ(all.size(), 4u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]["id"], "c" + std::to_string(i + 1));
  ASSERT_EQ(stub.requests().size(), 3);
  EXPECT_EQ(stub.requests()[0].target, QByteArray("/api/v1/conversations"));
  EXPECT_EQ(stub.requests()[1].target, QByteArray("/api/v1/conversations?after=17"));
  EXPECT_EQ(stub.requests()[2].target, QByteArray("/api/v1/conversations?after=31"));

  answer(200, R"({"devices":[{"device_id":"d1"}],"next":"1"})");
  answer(200, R"({"devices":[{"device_id":"d2"}]})");
  EXPECT_EQ(awaitTask(client.conversationMlsDevices(QStringLiteral("c"))).size(), 2u);
  EXPECT_EQ(last().target, QByteArray("/api/v1/conversations/c/mls-devices?after=1"));
}

TEST_F(ApiClientWireTest, BlobTransfersSendRawBytesAndUseTheirOwnErrorTexts) {
  client.token = QStringLiteral("tok-2");
  // The length is given explicitly because the first byte is zero: taken as a C string, the blob
  // would be empty. Three bytes and the five of " blob" make 8, the content length checked below.
  const QByteArray blob("\x00\x01\xff blob", 8);
  answer(200, "");
  awaitTask(client.uploadAttachmentBlob(QStringLiteral("att"), blob));
  EXPECT_EQ(last().body, blob);
  EXPECT_EQ(last().headers.value("content-type"), "application/octet-stream");
  EXPECT_EQ(last().headers.value("content-length"), "8");
  EXPECT_EQ(last().headers.value("authorization"), "Bearer tok-2");
  EXPECT_FALSE(last().headers.contains("accept"));

  answer(502, "<html>Bad Gateway</html>", "text/html");
  // An upload's refusal uses the server's error text if there is one, as with 413 below; an HTML
  // page holds none, so the call's own upload_failed takes its place.
  ApiException e = expectThrows<ApiException>(client.uploadAttachmentBlob(QStringLiteral("att"), blob));
  EXPECT_EQ(e.statusCode(), 502);
  EXPECT_EQ(e.error(), QStringLiteral("upload_failed"));
  answer(413, R"({"error":"too_large"})");
  e = expectThrows<ApiException>(client.uploadAttachmentBlob(QStringLiteral("att"), blob));
  EXPECT_EQ(e.error(), QStringLiteral("too_large"));

  answer(200, blob, "application/octet-stream");
  EXPECT_EQ(awaitTask(client.downloadAttachmentBlob(QStringLiteral("att"))), blob);
  EXPECT_EQ(last().headers.value("authorization"), "Bearer tok-2");
  answer(404, R"({"error":"gone"})");
  // A download's refusal ignores the body: the server says "gone", yet the error is the fixed
  // text. Only the status tells one cause from another.
  e = expectThrows<ApiException>(client.downloadAttachmentBlob(QStringLiteral("att")));
  EXPECT_EQ(e.statusCode(), 404);
  EXPECT_EQ(e.error(), QStringLiteral("attachment_download_failed"));
}

TEST_F(ApiClientWireTest, StalledAnswersRunIntoTheTimeLimits) {
  ApiClientOptions options;
  options.timeouts.responseHead = 300ms;
  options.timeouts.blobInactivity = 300ms;
  const ApiClient quick(QUrl(stub.baseUrl()), options);
  // One held-back answer for each of the three calls below.
  for (int i = 0; i < 3; ++i) stub.enqueue(StubResponse{200, "", "", true});

  QElapsedTimer clock;
  clock.start();
  expectThrows<TimeoutException>(quick.me());
  // The lower bound shows that the call really waited for its limit and did not fail at once; 250
  // leaves some slack under the 300 ms for timer precision.
  EXPECT_GE(clock.elapsed(), 250);
  expectThrows<TimeoutException>(quick.uploadAttachmentBlob(QStringLiteral("a"), QByteArray(100, 'x')));
  expectThrows<TimeoutException>(quick.downloadAttachmentBlob(QStringLiteral("a")));
  // The short limits cut all three, well before the default ones (20 s for
  // an answer's head) would: a bound this loose holds on a loaded machine.
  EXPECT_LT(clock.elapsed(), 15000);
}

TEST_F(ApiClientWireTest, ASlowButMovingBlobTransferIsNotCutOff) {
  ApiClientOptions options;
  // This limit counts the time without any bytes, not the whole transfer, so a download of about a
  // second has to pass under it.
  options.timeouts.blobInactivity = 400ms;
  const ApiClient quick(QUrl(stub.baseUrl()), options);
  QByteArray blob(1000, 'z');
  StubResponse slow{200, "application/octet-stream", blob, false};
  slow.trickleMs = 100;  // about one second in all, never 400 ms without bytes
  stub.enqueue(slow);
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(awaitTask(quick.downloadAttachmentBlob(QStringLiteral("a"))), blob);
  // Proves that the transfer outlasted the 400 ms limit. Had the answer come all at once, the blob
  // check alone would pass without testing anything.
  EXPECT_GT(clock.elapsed(), 600);
}

TEST_F(ApiClientWireTest, AnAnswerWhoseBodyNeverComesRunsIntoTheBodyLimit) {
  ApiClientOptions options;
  options.timeouts.responseBody = 300ms;
  const ApiClient quick(QUrl(stub.baseUrl()), options);
  StubResponse headOnly{200, "application/json", R"({"account":{"id":"a"}})", false};
  headOnly.stallBody = true;
  stub.enqueue(headOnly);
  const TimeoutException e = expectThrows<TimeoutException>(quick.me());
  // The word "reading" in the message tells the body's limit from the one for the head, which
  // keeps its default here. A timeout of the wrong kind would otherwise pass unnoticed.
  EXPECT_TRUE(e.message().contains(QStringLiteral("reading"))) << e.message().toStdString();

  // The same head with its body is answered normally.
  answer(200, R"({"account":{"id":"a"}})");
  EXPECT_EQ(awaitTask(quick.me())["account"]["id"], "a");
}

TEST_F(ApiClientWireTest, AnswersAreReadAsTheirHeadsFrameThem) {
  const QByteArray json = R"({"account":{"id":"a"}})";
  struct Case {
    const char* name;
    QByteArray raw;
    bool answered;  // false: no answer, a transport failure
  };
  // The JSON is 22 bytes long. In the first case it is split into chunks of 5 and 17 bytes, the
  // second announced as hexadecimal 11; the extension ";x=y" and the trailer must not reach the
  // body. The cut cases promise more than comes: 80 bytes, and a chunk of hexadecimal 40, which is
  // 64 bytes.
  const Case cases[] = {
      {"in chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\n" + json.left(5) + "\r\n" +
           QByteArray::number(json.size() - 5, 16) + "\r\n" + json.mid(5) + "\r\n0\r\nTrailer: t\r\n\r\n",
       true},
      {"up to the end of the connection", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + json,
       true},
      {"after an interim answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(json.size()) +
           "\r\n\r\n" + json,
       true},
      {"cut short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n" + json, false},
      {"cut inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + json, false},
      {"with a chunk size that is no number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false},
      {"without an end to its head", "HTTP/1.1 200 OK\r\nContent-Length: 2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubResponse response;
    response.raw = c.raw;
    stub.enqueue(response);
    if (c.answered) {
      EXPECT_EQ(awaitTask(client.me())["account"]["id"], "a");
    } else {
      // A cut or malformed answer must fail as a transport error, not as a JSON error or with the
      // part that did arrive.
      const TransportException e = expectThrows<TransportException>(client.me());
      EXPECT_FALSE(e.message().isEmpty());
    }
  }
}

TEST_F(ApiClientWireTest, AnUploadRefusedBeforeItsBodyGetsItsAnswer) {
  // The responder answers once the head is in and takes no more of the body:
  // a client that only wrote would stall until its limit.
  ApiClientOptions options;
  // Running into this limit would raise a TimeoutException, so the ApiException expected below
  // shows that the answer was noticed during the upload. The body of 64 MiB is meant to be far
  // more than the connection's buffers take in, so that writing cannot simply finish first.
  options.timeouts.blobInactivity = 5s;
  const ApiClient quick(QUrl(stub.baseUrl()), options);
  StubResponse refusal{413, "application/json", R"({"error":"too_large"})", false};
  refusal.beforeBody = true;
  stub.enqueue(refusal);
  const ApiException e =
      expectThrows<ApiException>(quick.uploadAttachmentBlob(QStringLiteral("a"), QByteArray(64 << 20, 'x')));
  EXPECT_EQ(e.statusCode(), 413);
  EXPECT_EQ(e.error(), QStringLiteral("too_large"));
}

// The largest answer the app takes is an attachment's blob, as base64 in a
// JSON text, and some room: one byte more fails the call, however framed,
// before the rest of it is read.
TEST(ApiClientTransport, AnAnswerLongerThanTheBoundFailsTheCall) {
  using Framing = StreamedAnswer::Framing;
  constexpr qint64 bound = CallTransport::kMaxAnswerBody;
  // Base64 turns each 3 bytes into 4 characters, and adding 2 before the division rounds up to
  // full groups. Here 52428830 / 3 gives 17476276, times 4 is 69905104, so a bound of 83886080
  // leaves about 14 million bytes of room.
  EXPECT_GT(bound, 4 * ((52428800 + 28 + 2) / 3));
  const struct {
    const char* name;
    Framing framing;
  } framings[] = {
      {"by its length", Framing::length}, {"in chunks", Framing::chunks}, {"by its end", Framing::end}};
  for (const auto& f : framings) {
    SCOPED_TRACE(f.name);
    {
      // A responder takes one connection, so each call gets its own. The inner block ends this
      // one, thread included, before the next is started.
      StreamedAnswer longest(f.framing, bound);
      // The temporary client lives until the end of the full statement, and so until awaitTask has
      // returned; splitting this statement would need a named client.
      const QByteArray body = awaitTask(ApiClient(longest.url()).downloadAttachmentBlob(QStringLiteral("a")));
      EXPECT_EQ(body.size(), bound);
      // With the size equal as well, this shows that every byte is body: chunk size lines left in
      // the data would lower the count.
      EXPECT_EQ(body.count('b'), bound);
    }
    StreamedAnswer tooLong(f.framing, bound + 1);
    const TransportException e = expectThrows<TransportException>(
        ApiClient(tooLong.url()).downloadAttachmentBlob(QStringLiteral("a")));
    // The bound is written out as a number here, so changing kMaxAnswerBody means changing this
    // text too.
    EXPECT_TRUE(e.message().contains(QStringLiteral("longer than the 83886080 bytes")))
        << e.message().toStdString();
  }
}

TEST(ApiClientTransport, AClosedPortIsATransportFailure) {
  // Listening on port 0 and closing again yields a port number that was free a moment ago, so the
  // connection should be refused at once.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const quint16 port = probe.serverPort();
  probe.close();
  const ApiClient client(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
  const TransportException e = expectThrows<TransportException>(client.me());
  EXPECT_FALSE(e.message().isEmpty());
}

TEST(ApiClientDefaults, TimeLimitsAreTheDocumentedOnes) {
  // Pins the defaults, so that changing one has to be done here as well. The stalled-answer test
  // relies on them being far longer than its own 300 ms limits.
  const ApiTimeouts t;
  EXPECT_EQ(t.connect, 12s);
  EXPECT_EQ(t.open, 15s);
  EXPECT_EQ(t.responseHead, 20s);
  EXPECT_EQ(t.responseBody, 20s);
  EXPECT_EQ(t.blobInactivity, 60s);
}
