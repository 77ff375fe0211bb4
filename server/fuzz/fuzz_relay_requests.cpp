// Feeds arbitrary bytes to the relay server as the bytes a client sends on
// one connection: its HTTP request reader (heads, framing, bodies, several
// requests on one connection), the route admission, and the routes with
// their JSON body readers. The server is the real one, in this process, on
// loopback over TLS, with a private in-memory database in which two
// accounts (Alice and Bob, each logged in on a device) share a conversation
// with an attachment. The placeholders of placeholders.h in the input are
// replaced by those values, so that requests get past the token check.
//
// Each input is one connection: the bytes are sent, the client's side is
// closed, and every answer is read until the server ends the connection.
// An input whose answers include a 401 is followed by a check of the
// sessions; one that a request ended (a logout) is opened again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "placeholders.h"
#include "relay_server.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "fuzz_relay_requests: %s\n", why.c_str());
  std::abort();
}

struct Fixture {
  std::unique_ptr<relay::RelayServer> server;
  std::thread serving;
  int port = 0;
  SSL_CTX* ctx = nullptr;
  SSL_SESSION* session = nullptr;  // resumed by the next connection
  std::string token_a, token_b, account_a, account_b, device_a, device_b, conversation, attachment;
};

Fixture& fixture();

// Sends `bytes` on a new connection, closes the sending side and returns
// everything the server answered until it ended the connection (or until a
// generous bound, after which the connection is dropped).
std::string converse(Fixture& f, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(f.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  SSL* ssl = SSL_new(f.ctx);
  SSL_set_fd(ssl, fd);
  if (f.session) SSL_set_session(ssl, f.session);

  const auto deadline = Clock::now() + std::chrono::seconds(8);
  std::string answers;
  std::size_t sent = 0;
  bool connected = false, shut = false, writable = true;
  for (;;) {
    short events = 0;
    if (!connected) {
      const int r = SSL_connect(ssl);
      if (r == 1) {
        connected = true;
        continue;
      }
      const int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_READ)
        events = POLLIN;
      else if (err == SSL_ERROR_WANT_WRITE)
        events = POLLOUT;
      else
        break;
    } else {
      if (writable && sent < bytes.size()) {
        const int r = SSL_write(ssl, bytes.data() + sent,
                                static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 16384)));
        if (r > 0) {
          sent += static_cast<std::size_t>(r);
        } else {
          const int err = SSL_get_error(ssl, r);
          if (err == SSL_ERROR_WANT_WRITE)
            events |= POLLOUT;
          else if (err == SSL_ERROR_WANT_READ)
            events |= POLLIN;
          else
            writable = false;  // the server stopped reading: read what it answered
        }
      }
      if ((sent == bytes.size() || !writable) && !shut) {
        shut = true;
        if (writable) SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
      }
      char buf[16384];
      const int r = SSL_read(ssl, buf, sizeof buf);
      if (r > 0) {
        answers.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      const int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_READ)
        events |= POLLIN;
      else if (err == SSL_ERROR_WANT_WRITE)
        events |= POLLOUT;
      else
        break;  // closed by the server (cleanly or not)
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, events, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  if (connected && !f.session) f.session = SSL_get1_session(ssl);
  SSL_free(ssl);
  ::close(fd);
  ERR_clear_error();
  return answers;
}

// One request with "Connection: close"; answers its status and JSON body.
std::pair<int, Json> call(Fixture& f, const std::string& method, const std::string& path,
                          const std::string& token, const Json& body) {
  const std::string text = body.is_null() ? std::string() : body.dump();
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  if (!body.is_null())
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n";
  request += "\r\n" + text;
  const std::string answer = converse(f, request);
  int status = 0;
  if (std::sscanf(answer.c_str(), "HTTP/1.1 %d", &status) != 1) die(method + " " + path + ": no answer");
  const auto body_at = answer.find("\r\n\r\n");
  Json value =
      Json::parse(body_at == std::string::npos ? std::string() : answer.substr(body_at + 4), nullptr, false);
  return {status, value};
}

Json expect(std::pair<int, Json> answer, int status, const char* what) {
  if (answer.first != status) die(std::string(what) + ": status " + std::to_string(answer.first));
  return answer.second;
}

std::string login(Fixture& f, const std::string& username, std::string_view password,
                  const std::string& device) {
  const Json answer =
      expect(call(f, "POST", "/api/v1/auth/login", "",
                  Json{{"username", username}, {"password", std::string(password)}, {"device_id", device}}),
             200, "login");
  std::string token = answer.at("token").get<std::string>();
  if (token.size() != relay_fuzz::kTokenLength) die("a session token is not of the expected length");
  return token;
}

std::string id_of(const Json& answer, const char* key) {
  std::string id = answer.at(key).get<std::string>();
  if (id.size() != relay_fuzz::kIdLength) die(std::string(key) + " is not of the expected length");
  return id;
}

void make_fixture(Fixture& f) {
  relay::ServerOptions options;
  // Shorter waits than a deployed server's: the client always closes its
  // side, so these only end connections of inputs that go wrong.
  options.limits.handshake_timeout = std::chrono::milliseconds(2000);
  options.limits.idle_timeout = std::chrono::milliseconds(2000);
  options.limits.head_timeout = std::chrono::milliseconds(2000);
  options.limits.stall_timeout = std::chrono::milliseconds(2000);
  // Inputs register as many accounts as they like, all from loopback.
  options.registrations = int64_t{1} << 40;
  f.server = std::make_unique<relay::RelayServer>(options);
  f.port = f.server->bind();
  f.serving = std::thread([&f] { f.server->run(); });
  f.ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(f.ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_mode(f.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Ends the server before the process's own clean-up runs.
  std::atexit([] {
    Fixture& fx = fixture();
    fx.server->stop();
    if (fx.serving.joinable()) fx.serving.join();
    if (fx.session) SSL_SESSION_free(fx.session);
    SSL_CTX_free(fx.ctx);
    fx.server.reset();
  });

  auto enrol = [&](const std::string& username, std::string_view password, std::string& account,
                   std::string& device) {
    const Json answer = expect(call(f, "POST", "/api/v1/auth/register", "",
                                    Json{{"username", username},
                                         {"password", std::string(password)},
                                         {"identity_key", "aWRlbnRpdHk"},
                                         {"device_name", "Portable"},
                                         {"device_public_key", "ZGV2aWNl"}}),
                               201, "register");
    account = id_of(answer, "account_id");
    device = id_of(answer, "device_id");
  };
  enrol("alice", relay_fuzz::kPasswordA, f.account_a, f.device_a);
  enrol("bob", relay_fuzz::kPasswordB, f.account_b, f.device_b);
  f.token_a = login(f, "alice", relay_fuzz::kPasswordA, f.device_a);
  f.token_b = login(f, "bob", relay_fuzz::kPasswordB, f.device_b);
  const std::string api = "/api/v1";
  f.conversation = id_of(
      expect(call(f, "POST", api + "/conversations", f.token_a, Json{{"kind", "group"}, {"name", "Fuzz"}}),
             201, "conversation"),
      "id");
  expect(call(f, "POST", api + "/conversations/" + f.conversation + "/members", f.token_a,
              Json{{"account_id", f.account_b}}),
         200, "member");
  // Bob's device confirms itself: the conversation is initialized, so that
  // no input can discard it.
  expect(call(f, "POST", api + "/conversations/" + f.conversation + "/mls-devices", f.token_b,
              Json{{"device_id", f.device_b}}),
         200, "activation");
  f.attachment = id_of(
      expect(call(f, "POST", api + "/attachments", f.token_a,
                  Json{{"conversation_id", f.conversation}, {"blob_name", "photo.bin"}, {"size_bytes", 40}}),
             201, "attachment"),
      "id");
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture();
    make_fixture(*made);
    return made;
  }();
  return *f;
}

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

// After an input that was answered 401: a session it ended is opened again.
void renew_sessions(Fixture& f) {
  if (call(f, "GET", "/api/v1/me", f.token_a, nullptr).first == 401)
    f.token_a = login(f, "alice", relay_fuzz::kPasswordA, f.device_a);
  if (call(f, "GET", "/api/v1/me", f.token_b, nullptr).first == 401)
    f.token_b = login(f, "bob", relay_fuzz::kPasswordB, f.device_b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  replace_all(bytes, relay_fuzz::kTokenA, f.token_a);
  replace_all(bytes, relay_fuzz::kTokenB, f.token_b);
  replace_all(bytes, relay_fuzz::kAccountA, f.account_a);
  replace_all(bytes, relay_fuzz::kAccountB, f.account_b);
  replace_all(bytes, relay_fuzz::kDeviceA, f.device_a);
  replace_all(bytes, relay_fuzz::kDeviceB, f.device_b);
  replace_all(bytes, relay_fuzz::kConversation, f.conversation);
  replace_all(bytes, relay_fuzz::kAttachment, f.attachment);
  const std::string answers = converse(f, bytes);
  if (answers.find(" 401 Unauthorized\r\n") != std::string::npos) renew_sessions(f);
  return 0;
}
