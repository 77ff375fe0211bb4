// Hostile clients against the relay's HTTP layer, over raw TLS on loopback:
// oversized or ambiguous requests, bodies that hide requests, slow and idle
// clients, more connections than allowed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "mls_fixture.h"
#include "relay_server.h"
#include "server_process.h"

using namespace relay_test;
using namespace std::chrono_literals;

namespace {

// A connection to the server on loopback, from `source` (an address of the
// loopback range) when given, with a receive buffer of `receive_buffer`
// bytes when given (else the kernel's, which grows).
int tcp_connect(int port, const char* source = nullptr, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (fd >= 0 && source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // No call of a test waits for ever.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// True when the peer closes `fd` (or resets it) within `wait`.
bool closed_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// A TLS client that sends bytes as given and reads all that comes back.
class RawTls {
 public:
  RawTls(int port, const std::string& ca, const char* source = nullptr, int receive_buffer = 0)
      : fd_(tcp_connect(port, source, receive_buffer)) {
    signal(SIGPIPE, SIG_IGN);  // a server that closes first must not end the test
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
  }
  ~RawTls() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;

  bool connected() const { return ok_; }
  int fd() const { return fd_; }

  // Sends a TLS 1.3 KeyUpdate that asks the server for one in return;
  // false when the connection is gone.
  bool key_update() {
    return SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_do_handshake(ssl_) == 1;
  }

  // Whether the server has ended the connection (what it sent meanwhile is
  // read and dropped).
  bool ended() {
    int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    char buf[4096];
    int n = 0;
    while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) {
    }
    const int err = SSL_get_error(ssl_, n);
    ::fcntl(fd_, F_SETFL, flags);
    return err != SSL_ERROR_WANT_READ;
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // An answer is waiting to be read (TLS records without data, such as
  // session tickets, do not count).
  bool answered() {
    pollfd p{fd_, POLLIN, 0};
    if (SSL_pending(ssl_) > 0) return true;
    if (::poll(&p, 1, 0) <= 0) return false;
    int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    char c;
    int n = SSL_peek(ssl_, &c, 1);
    ::fcntl(fd_, F_SETFL, flags);
    return n > 0 || SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ;
  }

  // Reads at most `n` bytes of what comes (waiting 5 s at most); 0 when the
  // connection ended or stayed silent.
  std::size_t read_some(char* buf, std::size_t n) {
    const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }

  // Reads until what came holds `text`; false when the connection ended
  // first, or after a guard far beyond any answer's time (an answer a
  // loaded machine builds slowly still comes).
  bool await_text(std::string_view text) {
    std::string got;
    char buf[4096];
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (got.find(text) == std::string::npos) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        // The socket's receive time-out passed: wait on, within the guard.
        const int err = SSL_get_error(ssl_, n);
        const bool timed_out = err == SSL_ERROR_WANT_READ ||
                               (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
        if (timed_out && std::chrono::steady_clock::now() < guard) continue;
        return false;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the server closes; `closed` is false when it kept the
  // connection open for 5 s without sending.
  std::string read_all(bool& closed) {
    std::string out;
    char buf[16384];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      closed = !(err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
      return out;
    }
  }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

struct Answer {
  int status = 0;
  std::string body;
  std::string head;  // in lower case
};

// Splits what a server wrote into its answers (Content-Length or chunked bodies).
std::vector<Answer> parse_answers(const std::string& raw) {
  std::vector<Answer> out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    auto head_end = raw.find("\r\n\r\n", pos);
    if (raw.compare(pos, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) {
      out.push_back({-1, raw.substr(pos), ""});  // not an answer: shown in the failure
      return out;
    }
    Answer a;
    a.status = std::atoi(raw.c_str() + pos + 9);
    std::string head = raw.substr(pos, head_end - pos);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.head = head;
    pos = head_end + 4;
    if (auto cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
      std::size_t n = std::stoul(head.substr(cl + 17));
      a.body = raw.substr(pos, n);
      pos += n;
    } else if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        auto eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) return out;
        std::size_t n = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
        pos = eol + 2;
        if (n == 0) {
          pos += 2;
          break;
        }
        a.body += raw.substr(pos, n);
        pos += n + 2;
      }
    }
    if (a.status != 100) out.push_back(a);
  }
  return out;
}

std::string statuses(const std::vector<Answer>& answers) {
  std::string s;
  for (const auto& a : answers) s += (s.empty() ? "" : " ") + std::to_string(a.status);
  return s.empty() ? "(none)" : s;
}

// Memory of the server process: the peak since the last reset, in KiB.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}
// Under AddressSanitizer freed memory stays resident for a while (its
// quarantine) and every thread costs more: the bounds below allow that much
// more, far less than any of the faults they catch.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSanitizerSlackMib = 64;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kSanitizerSlackMib = 64;
#else
constexpr long kSanitizerSlackMib = 0;
#endif
#else
constexpr long kSanitizerSlackMib = 0;
#endif
// What the server holds beyond the bodies and answers of its memory budget:
// threads, TLS state, the database's pages, buffers freed and not yet given
// back. Under AddressSanitizer, large freed buffers also wait in its
// quarantine (256 MiB at most).
constexpr long kMemoryMarginMib = 64 + (kSanitizerSlackMib ? 256 : 0);

// Under AddressSanitizer a server started in its scope keeps a small
// quarantine of freed memory (16 MiB instead of 256), so that a peak taken
// over one request counts what the request held, not what earlier ones freed:
// with many cores, that was over a hundred MiB more from one case to the next.
class SmallSanitizerQuarantine {
 public:
  SmallSanitizerQuarantine() {
    if (!kSanitizerSlackMib) return;
    const char* options = std::getenv("ASAN_OPTIONS");
    if (options) saved_ = options;
    const std::string small = "quarantine_size_mb=16";
    ::setenv("ASAN_OPTIONS", saved_ ? (*saved_ + ":" + small).c_str() : small.c_str(), 1);
  }
  ~SmallSanitizerQuarantine() {
    if (!kSanitizerSlackMib) return;
    if (saved_)
      ::setenv("ASAN_OPTIONS", saved_->c_str(), 1);
    else
      ::unsetenv("ASAN_OPTIONS");
  }
  SmallSanitizerQuarantine(const SmallSanitizerQuarantine&) = delete;
  SmallSanitizerQuarantine& operator=(const SmallSanitizerQuarantine&) = delete;

 private:
  std::optional<std::string> saved_;
};

bool reset_peak(pid_t pid) {
  return static_cast<bool>(std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5");
}

std::string repeat(const std::string& unit, std::size_t times) {
  std::string s;
  s.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

const std::string kChunk16k = "4000\r\n" + std::string(16384, 'a') + "\r\n";

struct Hostile {
  const char* what;
  std::string head;
  std::string flood_unit;  // then repeated, until `flood` bytes or an answer comes
  std::size_t flood = 0;
  std::vector<int> expected;         // every answer the connection gets, in order
  std::size_t max_sent = 64u << 20;  // bytes the server may take before answering
  long max_growth_mib = 24;          // the server's peak memory above its size before
  std::string first_body_has = "";   // a text the first answer's body holds
  std::string absent = "";           // a text no answer holds
};

// A normal client calling GET /me, one call after the other, while an
// attack runs: every call is answered, and soon (a server that a request
// holds up answers the others only once that request is done).
class MeProbe {
 public:
  // `pause`: between two calls (the attacks below call every 50 ms).
  MeProbe(const ServerProcess& server, const std::string& token, std::chrono::milliseconds pause = {})
      : thread_([this, &server, token, pause] {
          do {
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            const auto start = std::chrono::steady_clock::now();
            const auto me = server.request("GET", "/api/v1/me", token);
            const auto took = std::chrono::steady_clock::now() - start;
            std::lock_guard lock(mu_);
            ++calls_;
            if (me.status != 200) ++failures_;
            worst_ = std::max(worst_, took);
            took_.push_back(took);
          } while (!stop_);
        }) {}
  MeProbe(const MeProbe&) = delete;
  MeProbe& operator=(const MeProbe&) = delete;
  ~MeProbe() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Ends the calls (the one running finishes; there is at least one) and
  // checks them.
  void check() {
    end();
    EXPECT_EQ(failures_, 0) << "of " << calls_ << " calls";
    EXPECT_LT(worst_, 1s) << "a GET /me took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(worst_).count() << " ms";
  }
  // The same, for the 99th percentile of the calls.
  void check_p99() {
    end();
    EXPECT_EQ(failures_, 0) << "of " << calls_ << " calls";
    EXPECT_LT(percentile(99), 1000) << "the 99th percentile of " << calls_ << " calls, in ms";
  }
  // The duration of the call at that percentile, in ms (once ended).
  long percentile(int p) {
    if (took_.empty()) return -1;
    std::vector<std::chrono::steady_clock::duration> sorted = took_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t at =
        std::min(sorted.size() - 1, (sorted.size() * static_cast<std::size_t>(p) + 99) / 100 - 1);
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(sorted[at]).count());
  }
  // One line of figures for the test's output.
  void report(const char* what, long peak_growth_mib) {
    end();
    std::printf(
        "[  figures ] %s: GET /me p50 %ld ms, p99 %ld ms, worst %ld ms, %d calls, %d failed; "
        "server peak memory +%ld MiB\n",
        what, percentile(50), percentile(99),
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst_).count()), calls_,
        failures_, peak_growth_mib);
    std::fflush(stdout);
  }

 private:
  void end() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int calls_ = 0;
  int failures_ = 0;
  std::chrono::steady_clock::duration worst_{};
  std::vector<std::chrono::steady_clock::duration> took_;
  std::thread thread_;  // last: it uses the members above
};

// The peak memory of a server process above what it held when this was made
// (-1 when the system cannot tell).
class PeakGrowth {
 public:
  explicit PeakGrowth(pid_t pid) : pid_(pid), measured_(reset_peak(pid)), before_(resident_kib(pid)) {}
  long mib() const { return measured_ && before_ > 0 ? (peak_kib(pid_) - before_) / 1024 : -1; }

 private:
  pid_t pid_;
  bool measured_;
  long before_;
};

// Bytes the process has read through system calls (files and sockets alike).
long long read_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("rchar:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

// The server process is still running (it did not crash).
bool running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Connections that each sent `head`, then one more byte every `every`, from
// a thread of their own until this ends: slow bodies. As an attacker would,
// the thread replaces those the server ends or answers, up to 32 every
// 100 ms, to keep `count` open.
class Trickle {
 public:
  Trickle(int port, std::string ca, int count, std::string head, std::chrono::milliseconds every)
      : port_(port), ca_(std::move(ca)), count_(static_cast<std::size_t>(count)), head_(std::move(head)) {
    top_up(count_);
    thread_ = std::thread([this, every] {
      auto next_byte = std::chrono::steady_clock::now() + every;
      std::unique_lock lock(mu_);
      while (!cv_.wait_for(lock, 100ms, [&] { return stop_; })) {
        if (std::chrono::steady_clock::now() >= next_byte) {
          next_byte += every;
          for (auto& c : conns_)
            if (c && !c->send("1")) c.reset();
        }
        for (auto& c : conns_)
          if (c && c->answered()) c.reset();
        std::erase(conns_, nullptr);
        top_up(32);
      }
    });
  }
  ~Trickle() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Trickle(const Trickle&) = delete;
  Trickle& operator=(const Trickle&) = delete;

 private:
  void top_up(std::size_t most) {
    for (; most > 0 && conns_.size() < count_; --most) {
      auto c = std::make_unique<RawTls>(port_, ca_);
      if (!c->connected() || !c->send(head_)) break;  // the server is full: next time
      conns_.push_back(std::move(c));
    }
  }

  int port_;
  std::string ca_;
  std::size_t count_;
  std::string head_;
  std::vector<std::unique_ptr<RawTls>> conns_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// A TCP relay on loopback that holds every byte for `delay` each way: a
// client on a link with a round trip of twice that. Its connection to the
// server opens with the client's first bytes, so that the server gets the
// client's hello with the connection, as over a real slow link.
class DelayProxy {
 public:
  DelayProxy(int server_port, std::chrono::milliseconds delay) : server_port_(server_port), delay_(delay) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("proxy: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { relay(); });
  }
  ~DelayProxy() {
    stop_ = true;
    thread_.join();
    for (int fd : {listen_, client_, upstream_})
      if (fd >= 0) ::close(fd);
  }
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int port() const { return port_; }
  // Waits until the connection to the server is open.
  bool await_upstream(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return upstream_open_; });
  }

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Way {
    std::deque<std::pair<Time, std::string>> held;
    bool ended = false;  // the sender closed; passed on once `held` is empty
    bool passed = false;
  };

  void relay() {
    while (!stop_ && client_ < 0) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    Way up, down;  // client to server, server to client
    char buf[16384];
    while (!stop_ && !(up.passed && down.passed)) {
      const auto now = std::chrono::steady_clock::now();
      // Pass on what is due.
      for (Way* w : {&up, &down}) {
        const bool to_server = w == &up;
        while (!w->held.empty() && w->held.front().first <= now) {
          if (to_server && upstream_ < 0) open_upstream();
          const int to = to_server ? upstream_ : client_;
          const std::string& data = w->held.front().second;
          if (to < 0 ||
              ::send(to, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) {
            w->held.clear();
            w->ended = true;
            break;
          }
          w->held.pop_front();
        }
        if (w->ended && w->held.empty() && !w->passed) {
          const int to = to_server ? upstream_ : client_;
          if (to >= 0) ::shutdown(to, SHUT_WR);
          w->passed = true;
        }
      }
      std::vector<pollfd> fds;
      if (!up.ended) fds.push_back({client_, POLLIN, 0});
      if (!down.ended && upstream_ >= 0) fds.push_back({upstream_, POLLIN, 0});
      int wait = 50;
      for (Way* w : {&up, &down})
        if (!w->held.empty())
          wait = std::min<int>(
              wait,
              static_cast<int>(std::max<long long>(
                  0,
                  std::chrono::duration_cast<std::chrono::milliseconds>(w->held.front().first - now).count() +
                      1)));
      if (::poll(fds.data(), fds.size(), wait) <= 0) continue;
      for (const auto& p : fds) {
        if (!p.revents) continue;
        Way& w = p.fd == client_ ? up : down;
        const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
        if (n <= 0)
          w.ended = true;
        else
          w.held.emplace_back(std::chrono::steady_clock::now() + delay_,
                              std::string(buf, static_cast<std::size_t>(n)));
      }
    }
  }

  void open_upstream() {
    upstream_ = tcp_connect(server_port_);
    std::lock_guard lock(mu_);
    upstream_open_ = upstream_ >= 0;
    cv_.notify_all();
  }

  int server_port_;
  std::chrono::milliseconds delay_;
  int listen_ = -1;
  int port_ = 0;
  int client_ = -1;
  int upstream_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool upstream_open_ = false;
  std::thread thread_;  // last: it uses the members above
};

// A new attachment of `s` in a new conversation of its own, of `size` bytes.
std::string new_attachment(const ServerProcess& server, const Session& s, int64_t size) {
  auto conv = server.json("POST", "/api/v1/conversations", s.token, Json{{"kind", "group"}, {"name", "x"}});
  auto att =
      server.json("POST", "/api/v1/attachments", s.token,
                  Json{{"conversation_id", conv.json["id"]}, {"blob_name", "a.blob"}, {"size_bytes", size}});
  if (att.status != 201) throw std::runtime_error("attachment: " + att.body);
  return att.json["id"];
}

TEST(HostileRequests, EachIsAnsweredAloneWithBoundedMemory) {
  const SmallSanitizerQuarantine quarantine;
  ServerProcess server;
  Session a = register_and_login(server, "alice");
  // Another account, sharing no conversation with alice, with key packages.
  Session b = register_and_login(server, "bobby");
  Json keys = Json::array();
  for (int i = 0; i < 100; ++i)
    keys.push_back(Json{{"key_id", "k" + std::to_string(i)}, {"public_key", "S1A="}});
  ASSERT_EQ(server.json("POST", "/api/v1/prekeys", b.token, Json{{"keys", keys}}).status, 201);
  // A device with the five key packages the app publishes at each start.
  Session c = register_and_login(server, "carol");
  Json five = Json::array();
  for (int i = 0; i < 5; ++i)
    five.push_back(Json{{"key_id", "k" + std::to_string(i)}, {"public_key", "S1A="}});
  ASSERT_EQ(server.json("POST", "/api/v1/prekeys", c.token, Json{{"keys", five}}).status, 201);
  // A second session of alice's, for the logout case.
  const std::string a2 =
      server
          .json(
              "POST", "/api/v1/auth/login", std::nullopt,
              Json{{"username", "alice"}, {"password", "correct horse battery"}, {"device_id", a.device_id}})
          .json["token"];
  const std::string largest = new_attachment(server, a, 52428828);
  const std::string small = new_attachment(server, a, 1000);
  const std::string bobs = new_attachment(server, b, 1000);
  auto put = [](const std::string& id) {
    return "PUT /api/v1/attachments/" + id + "/blob HTTP/1.1\r\nHost: h\r\n";
  };
  const std::string blob = put(largest);
  const std::string me = "GET /api/v1/me HTTP/1.1\r\nHost: h\r\n";
  const std::string auth = "Authorization: Bearer " + a.token + "\r\n";
  // A request hidden in a GET's body: it must never be served.
  const std::string hidden = "GET /api/v1/devices HTTP/1.1\r\nHost: h\r\n" + auth + "\r\n";
  const std::string close = "Connection: close\r\n";
  const std::string resolve = "POST /api/v1/contacts/resolve HTTP/1.1\r\nHost: h\r\n" + auth + close;
  const std::string envelope = "POST /api/v1/envelopes HTTP/1.1\r\nHost: h\r\n" + auth;
  const std::string fifty_mib = "Content-Length: 52428800\r\n\r\n";
  const std::string prekey = "GET /api/v1/prekeys/" + c.device_id + " HTTP/1.1\r\nHost: h\r\n" + auth;
  const std::string wide = repeat("[],", 21845);  // 65535 bytes
  const std::string bom_body = "\xEF\xBB\xBF{\"username\":\"bobby\"}";
  const Hostile cases[] = {
      {"chunked upload without a token",
       blob + "Transfer-Encoding: chunked\r\n\r\n",
       kChunk16k,
       1u << 30,
       {401},
       16u << 20},
      {"declared JSON body without a token",
       "POST /api/v1/envelopes HTTP/1.1\r\nHost: h\r\nContent-Length: 8000000\r\n\r\n",
       std::string(65536, '{'),
       8000000,
       {401},
       16u << 20},
      {"chunked upload past the blob limit",
       blob + auth + "Transfer-Encoding: chunked\r\n\r\n",
       kChunk16k,
       60u << 20,
       {413},
       60u << 20,
       160},
      {"chunked JSON body",
       "POST /api/v1/envelopes HTTP/1.1\r\nHost: h\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n",
       kChunk16k,
       8u << 20,
       {411},
       16u << 20},
      {"public route body past its bound",
       "POST /api/v1/auth/login HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n",
       std::string(65536, ' '),
       1000000,
       {413},
       16u << 20},
      {"ten thousand headers", me + auth + repeat("X-Filler: 0123456789\r\n", 10000) + "\r\n", "", 0, {431}},
      {"one endless header line", me + "X-Endless: ", std::string(65536, 'x'), 256u << 20, {431}, 16u << 20},
      {"endless request line", "GET /", std::string(65536, 'x'), 256u << 20, {414}, 16u << 20},
      {"a GET's body holds a request",
       me + auth + "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden + me + close +
           "\r\n",
       "",
       0,
       {200, 401},
       64u << 20,
       24,
       "\"account\""},
      {"a GET's body without a token",
       me + "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden + me + auth + close +
           "\r\n",
       "",
       0,
       {401}},
      {"pipelined requests answered in order",
       me + auth + "\r\n" + me + close + "\r\n",
       "",
       0,
       {200, 401},
       64u << 20,
       24,
       "\"account\""},
      {"two different lengths",
       "POST /api/v1/auth/login HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 40\r\n\r\n{}" +
           hidden,
       "",
       0,
       {400}},
      {"length and chunked together",
       "POST /api/v1/auth/login HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" +
           hidden,
       "",
       0,
       {400}},
      {"an encoding beside chunked",
       blob + auth + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + hidden,
       "",
       0,
       {501}},
      {"a negative length",
       "POST /api/v1/auth/login HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n" + hidden,
       "",
       0,
       {400}},
      {"a folded header", me + auth + "X-Folded: a\r\n b\r\n\r\n" + hidden, "", 0, {400}},
      {"a bad chunk size", blob + auth + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + hidden, "", 0, {400}},
      {"no Host", "GET /api/v1/me HTTP/1.1\r\n" + auth + "\r\n" + hidden, "", 0, {400}},
      {"two Hosts", me + "Host: elsewhere\r\n" + auth + "\r\n" + hidden, "", 0, {400}},
      {"a space before a colon",
       me + "Authorization : Bearer " + a.token + "\r\n\r\n" + hidden,
       "",
       0,
       {400}},
      // Bodies parsed while others wait: refused by their shape, before a
      // value is built.
      {"an 8 MiB body of empty lists",
       envelope + "Content-Length: " + std::to_string(1 + 128 * wide.size()) + "\r\n\r\n[",
       wide,
       128 * wide.size(),
       {400},
       16u << 20,
       24,
       "json_too_large"},
      {"an 8 MiB body of brackets",
       envelope + "Content-Length: 8388608\r\n\r\n",
       std::string(65536, '['),
       8388608,
       {400},
       16u << 20,
       24,
       "json_too_deep"},
      // Uploads judged before their first byte.
      {"an upload to a made-up attachment",
       put("made-up") + auth + fifty_mib,
       std::string(65536, 'u'),
       52428800,
       {404},
       16u << 20},
      {"a chunked upload to another account's attachment",
       put(bobs) + auth + "Transfer-Encoding: chunked\r\n\r\n",
       kChunk16k,
       52428800,
       {404},
       16u << 20},
      {"an upload longer than its attachment",
       put(small) + auth + fifty_mib,
       std::string(65536, 'u'),
       52428800,
       {400},
       16u << 20,
       24,
       "size_mismatch"},
      // A stranger (an account that shares no conversation) taking the key
      // packages of a device: refused before it has them all.
      {"one account taking every key package of a device",
       repeat(prekey + "\r\n", 4) + prekey + close + "\r\n",
       "",
       0,
       {200, 200, 200, 429, 429},
       64u << 20,
       24,
       "\"public_key\""},
      // Header lines of the client's own in the status line of its answer.
      {"a request line with a header in its version",
       "GET /api/v1/me HTTP/1.1\nX-Injected:yes\r\nHost: h\r\n\r\n",
       "",
       0,
       {400},
       64u << 20,
       24,
       "",
       "x-injected"},
      // What is not a JSON object is refused, on every route.
      {"a body after a byte-order mark",
       resolve + "Content-Length: " + std::to_string(bom_body.size()) + "\r\n\r\n" + bom_body,
       "",
       0,
       {400}},
      {"a logout whose body is not JSON",
       "POST /api/v1/auth/logout HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + a2 + "\r\n" + close +
           "Content-Length: 4\r\n\r\nnope",
       "",
       0,
       {400}},
  };
  const pid_t pid = server.pid();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const bool measured = reset_peak(pid);
    const long before = resident_kib(pid);
    MeProbe probe(server, a.token);
    RawTls c(server.port(), server.cert_path());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(k.head));
    std::size_t sent = 0;
    while (sent < k.flood && !c.answered() && c.send(k.flood_unit)) sent += k.flood_unit.size();
    bool closed = false;
    auto answers = parse_answers(c.read_all(closed));
    probe.check();
    std::vector<Answer> expected;
    for (int st : k.expected) expected.push_back({st, "", ""});
    EXPECT_EQ(statuses(answers), statuses(expected));
    EXPECT_TRUE(closed) << "the connection stayed open";
    EXPECT_LE(sent, k.max_sent) << "the server read on before answering";
    if (!k.first_body_has.empty() && !answers.empty()) {
      EXPECT_NE(answers[0].body.find(k.first_body_has), std::string::npos) << answers[0].body;
    }
    if (!k.absent.empty()) {
      for (const auto& ans : answers) {
        EXPECT_EQ(ans.head.find(k.absent), std::string::npos) << ans.head;
        EXPECT_EQ(ans.body.find(k.absent), std::string::npos) << ans.body;
      }
    }
    for (const auto& ans : answers) {
      if (ans.status >= 400) {
        EXPECT_NE(ans.body.find("\"error\""), std::string::npos) << ans.body;
      }
    }
    if (measured && before > 0) {
      long growth_mib = (peak_kib(pid) - before) / 1024;
      EXPECT_LE(growth_mib, k.max_growth_mib + kSanitizerSlackMib)
          << "peak memory grew by " << growth_mib << " MiB";
    }
  }
  // The server still serves, the second session still holds, and the
  // refused uploads stored nothing.
  EXPECT_EQ(server.request("GET", "/api/v1/me", a.token).status, 200);
  EXPECT_EQ(server.request("GET", "/api/v1/me", a2).status, 200);
  EXPECT_EQ(server.request("GET", "/api/v1/attachments/" + small + "/blob", a.token).status, 404);
  // The stranger left key packages of the device for others.
  EXPECT_EQ(server.request("GET", "/api/v1/prekeys/" + c.device_id, b.token).status, 200);
}

// A folder of the test's own, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/relay-limits-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A relay in this process, with limits of the test's choosing.
class InProcessServer {
 public:
  explicit InProcessServer(const relay::http::Limits& limits, bool test_hooks = false) {
    relay::ServerOptions o;
    o.cert_out = dir_.path + "/cert.pem";
    o.limits = limits;
    o.test_hooks = test_hooks;
    server_ = std::make_unique<relay::RelayServer>(o);
    port_ = server_->bind();
    thread_ = std::thread([this] { server_->run(); });
  }
  ~InProcessServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string cert() const { return dir_.path + "/cert.pem"; }

 private:
  TempDir dir_;
  std::unique_ptr<relay::RelayServer> server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HostileClients, SlowAndIdleOnesAreCutOffInTime) {
  relay::http::Limits limits;
  limits.handshake_timeout = limits.idle_timeout = limits.head_timeout = limits.stall_timeout = 300ms;
  InProcessServer server(limits);
  const auto start = std::chrono::steady_clock::now();
  // No TLS hello at all.
  int idle = tcp_connect(server.port());
  ASSERT_GE(idle, 0);
  EXPECT_TRUE(closed_within(idle, 3s));
  ::close(idle);

  struct Case {
    const char* what;
    std::string head;
    std::string trickle;  // sent a byte at a time, one each 50 ms, until an answer comes
    std::string expected;
  } cases[] = {
      {"a head that trickles", "GET /api/v1/me HTTP/1.1\r\n", repeat("X-Slow: 1\r\n", 20), "408"},
      {"a body that stops",
       "POST /api/v1/auth/login HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n{\"a\":", "", "408"},
      {"an idle keep-alive connection", "GET /api/v1/me HTTP/1.1\r\nHost: h\r\n\r\n", "", "401"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RawTls c(server.port(), server.cert());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(k.head));
    for (char ch : k.trickle) {
      if (c.answered() || !c.send(std::string(1, ch))) break;
      std::this_thread::sleep_for(50ms);
    }
    bool closed = false;
    auto answers = parse_answers(c.read_all(closed));
    EXPECT_EQ(statuses(answers), k.expected);
    EXPECT_TRUE(closed);
  }
  // Each was cut off after its time-out, not after the 5 s a test read waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

// A client that keeps sending TLS KeyUpdates and nothing else is idle: it is
// cut at its idle time-out.
TEST(HostileClients, KeyUpdatesDoNotKeepAnIdleConnectionOpen) {
  relay::http::Limits limits;
  limits.idle_timeout = 300ms;
  InProcessServer server(limits);
  RawTls c(server.port(), server.cert());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /api/v1/me HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(c.await_text("401"));
  bool ended = false;
  for (auto end = std::chrono::steady_clock::now() + 4s; !ended && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    ended = c.ended() || !c.key_update();
  }
  EXPECT_TRUE(ended) << "still open 4 s after its last request, with an idle time-out of 300 ms";
}

// One request on a fresh connection; its status, or 0 when the connection
// ended without an answer.
int status_of_fresh_request(int port, const std::string& cert, const std::string& request,
                            const char* source = nullptr) {
  RawTls c(port, cert, source);
  if (!c.connected() || !c.send(request)) return 0;
  bool closed = false;
  auto answers = parse_answers(c.read_all(closed));
  return answers.empty() ? 0 : answers[0].status;
}

TEST(HostileClients, ConnectionsBeyondTheCapTakeTheSlotOfTheLongestWaiting) {
  relay::http::Limits limits;
  limits.max_connections = 4;
  InProcessServer server(limits, true);
  const std::string me = "GET /api/v1/me HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  // Four connections that never say hello: a new one closes the oldest and
  // is served.
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(tcp_connect(server.port()));
    ASSERT_GE(held.back(), 0);
  }
  EXPECT_EQ(status_of_fresh_request(server.port(), server.cert(), me), 401);
  EXPECT_TRUE(closed_within(held[0], 3s)) << "the oldest was not closed";
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(closed_within(held[i], 0ms)) << i;
  for (int fd : held) ::close(fd);

  // Four requests the server is busy with (their answers' heads have come,
  // their bodies are held for a while): a new connection is closed at once.
  const std::string stall = R"({"path":"/api/v1/devices","after_head":true,"ms":1500})";
  ASSERT_EQ(status_of_fresh_request(server.port(), server.cert(),
                                    "POST /test/stall HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                                    "Content-Length: " +
                                        std::to_string(stall.size()) + "\r\n\r\n" + stall),
            200);
  std::vector<std::unique_ptr<RawTls>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawTls>(server.port(), server.cert()));
    ASSERT_TRUE(busy.back()->connected());
    ASSERT_TRUE(busy.back()->send("GET /api/v1/devices HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(busy.back()->await_text("200 OK")) << i;
  }
  EXPECT_EQ(status_of_fresh_request(server.port(), server.cert(), me), 0);
  // Their slots come back when they end.
  busy.clear();
  int status = 0;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       status == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    status = status_of_fresh_request(server.port(), server.cert(), me);
  }
  EXPECT_EQ(status, 401);
}

// Four bodies that stopped coming (each told to go on, none sent) hold their
// slots for nothing: a new connection takes the place of one of them.
TEST(HostileClients, BodiesThatStoppedComingMakeRoomForANewConnection) {
  relay::http::Limits limits;
  limits.max_connections = 4;
  limits.stall_timeout = 20s;  // none ends for its stall while the test looks
  InProcessServer server(limits);
  const std::string me = "GET /api/v1/me HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<RawTls>> stopped;
  for (int i = 0; i < 4; ++i) {
    stopped.push_back(std::make_unique<RawTls>(server.port(), server.cert()));
    ASSERT_TRUE(stopped.back()->connected());
    ASSERT_TRUE(stopped.back()->send(
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
    ASSERT_TRUE(stopped.back()->await_text("100 Continue")) << i;
  }
  EXPECT_EQ(status_of_fresh_request(server.port(), server.cert(), me), 401);
  std::vector<bool> closed(stopped.size(), false);
  for (auto end = std::chrono::steady_clock::now() + 3s;
       std::count(closed.begin(), closed.end(), true) == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    for (std::size_t i = 0; i < stopped.size(); ++i)
      closed[i] = closed[i] || closed_within(stopped[i]->fd(), 0ms);
  }
  EXPECT_EQ(std::count(closed.begin(), closed.end(), true), 1);
}

// A client on a busy machine runs a moment after its connect and only then
// says hello: while bodies that stopped coming hold the other slots, a new
// connection takes one of theirs, not that client's.
TEST(HostileClients, AClientSlowToSayHelloKeepsItsSlotBeforeBodiesThatLag) {
  relay::http::Limits limits;
  limits.max_connections = 4;
  limits.stall_timeout = 30s;  // none ends for its stall while the test looks
  InProcessServer server(limits);
  const std::string me = "GET /api/v1/me HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<RawTls>> stopped;
  for (int i = 0; i < 3; ++i) {
    stopped.push_back(std::make_unique<RawTls>(server.port(), server.cert()));
    ASSERT_TRUE(stopped.back()->connected());
    ASSERT_TRUE(stopped.back()->send(
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
    ASSERT_TRUE(stopped.back()->await_text("100 Continue")) << i;
  }
  // The bodies lag 6 s behind the minimum rate.
  std::this_thread::sleep_for(6s);
  // The client connects and is silent for 100 ms (its machine runs others);
  // a round in which the test itself was held up longer, as long as a
  // silent connection, does not count, and is tried again.
  bool judged = false;
  for (int round = 0; round < 5 && !judged; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const int slow = tcp_connect(server.port());
    ASSERT_GE(slow, 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(status_of_fresh_request(server.port(), server.cert(), me), 401);
    const bool closed = closed_within(slow, 0ms);
    judged = !closed || std::chrono::steady_clock::now() - start < 200ms;
    if (judged) {
      EXPECT_FALSE(closed) << "the client slow to say hello was closed";
    }
    ::close(slow);
  }
  EXPECT_TRUE(judged);
  int bodies_closed = 0;
  for (auto& c : stopped) bodies_closed += closed_within(c->fd(), 0ms);
  EXPECT_GE(bodies_closed, 1);
}

// More connections than the server takes, each waiting in its own way; a
// kept-alive client, cut after its 100 requests before they came, then makes
// one more call: it is answered, and soon.
TEST(HostileClients, AFullServerStillServesAWellBehavedClient) {
  ServerProcess server;
  Session a = register_and_login(server, "alice");
  const pid_t pid = server.pid();
  struct Crowd {
    const char* what;
    bool hello;        // TLS handshake
    std::string sent;  // then these bytes
  } crowds[] = {
      {"connections that never say hello", false, ""},
      {"heads that never end", true, "GET /api/v1/me HTTP/1.1\r\nHost: h\r\nX-Slow: 1"},
      {"idle kept-alive connections", true, "GET /api/v1/me HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const auto& k : crowds) {
    SCOPED_TRACE(k.what);
    httplib::SSLClient cli("127.0.0.1", server.port());
    cli.set_ca_cert_path(server.cert_path().c_str());
    cli.enable_server_certificate_verification(true);
    cli.set_keep_alive(true);
    cli.set_connection_timeout(10, 0);
    cli.set_read_timeout(10, 0);
    const httplib::Headers auth{{"Authorization", "Bearer " + a.token}};
    for (int i = 1; i <= 100; ++i) {
      auto r = cli.Get("/api/v1/me", auth);
      ASSERT_TRUE(r) << i << ": " << httplib::to_string(r.error());
      ASSERT_EQ(r->status, 200);
      if (i == 100) {
        EXPECT_EQ(r->get_header_value("Connection"), "close");
      }
    }
    const bool measured = reset_peak(pid);
    const long before = resident_kib(pid);
    std::vector<int> silent;
    std::vector<std::unique_ptr<RawTls>> waiting;
    for (int i = 0; i < 300; ++i) {
      if (!k.hello) {
        silent.push_back(tcp_connect(server.port()));
        continue;
      }
      waiting.push_back(std::make_unique<RawTls>(server.port(), server.cert_path()));
      if (waiting.back()->connected()) waiting.back()->send(k.sent);
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = cli.Get("/api/v1/me", auth);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r) << httplib::to_string(r.error());
    if (r) {
      EXPECT_EQ(r->status, 200);
    }
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    if (measured && before > 0) {
      long growth_mib = (peak_kib(pid) - before) / 1024;
      EXPECT_LE(growth_mib, 64 + kSanitizerSlackMib) << "peak memory grew by " << growth_mib << " MiB";
    }
    for (int fd : silent)
      if (fd >= 0) ::close(fd);
  }
}

TEST(HostileClients, SlowClientsDoNotStarveOthers) {
  ServerProcess server;
  Session a = register_and_login(server, "alice");
  // Connections that never say hello, and ones stuck in the middle of a head.
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(tcp_connect(server.port()));
  std::vector<std::unique_ptr<RawTls>> halfway;
  for (int i = 0; i < 100; ++i) {
    halfway.push_back(std::make_unique<RawTls>(server.port(), server.cert_path()));
    ASSERT_TRUE(halfway.back()->connected());
    ASSERT_TRUE(halfway.back()->send("GET /api/v1/me HTTP/1.1\r\nHost: h\r\n"));
  }
  // Meanwhile other clients are answered at once (a server whose workers the
  // slow ones hold answers only as their time-outs free them, seconds later).
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    httplib::SSLClient cli("127.0.0.1", server.port());
    cli.set_ca_cert_path(server.cert_path().c_str());
    cli.enable_server_certificate_verification(true);
    cli.set_connection_timeout(3, 0);
    cli.set_read_timeout(3, 0);
    auto r = cli.Get("/api/v1/me", {{"Authorization", "Bearer " + a.token}});
    ASSERT_TRUE(r) << i << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (int fd : silent) ::close(fd);
}

// A normal client calls GET /me throughout each attack below; the figures
// of its calls and of the server's memory are printed.

// Slow login bodies (no account needed) fill the server, then a burst of new
// connections comes: the server stays up and the normal client is served.
TEST(HostileClients, ASlowLoginFloodThenABurstOfConnectionsLeavesTheServerServing) {
  ServerProcess server;
  Session a = register_and_login(server, "alice");
  const pid_t pid = server.pid();
  PeakGrowth memory(pid);
  MeProbe probe(server, a.token);
  {
    Trickle flood(server.port(), server.cert_path(), 255,
                  "POST /api/v1/auth/login HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n{", 3000ms);
    std::vector<std::thread> burst;
    for (int i = 0; i < 40; ++i)
      burst.emplace_back([&] {
        RawTls c(server.port(), server.cert_path());
        if (c.connected() && c.send("GET /api/v1/me HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")) {
          bool closed = false;
          c.read_all(closed);
        }
      });
    for (auto& t : burst) t.join();
    ASSERT_TRUE(running(pid)) << "the server ended";
    // The flood goes on: every connection sends its byte at least once.
    std::this_thread::sleep_for(3500ms);
  }
  EXPECT_TRUE(running(pid)) << "the server ended";
  probe.report("slow login flood, then a burst", memory.mib());
  probe.check();
  EXPECT_EQ(server.request("GET", "/api/v1/me", a.token).status, 200);
}

// 256 bodies of one byte every 3 s, with a token and without: the normal
// client is served, and the server holds no more than its memory budget.
TEST(HostileClients, SlowBodiesHoldNobodyUpNorMemoryBeyondTheBudget) {
  constexpr long kBudgetMib = 64;
  ServerProcess server({"--test-hooks", "--memory-budget", std::to_string(kBudgetMib) + "M"});
  Session a = register_and_login(server, "alice");
  Session b = register_and_login(server, "bobby");
  const std::string token = "Authorization: Bearer " + b.token + "\r\n";
  struct Case {
    const char* what;
    std::string head;
  } cases[] = {
      {"256 slow login bodies, no token",
       "POST /api/v1/auth/login HTTP/1.1\r\nHost: h\r\nContent-Length: 60000\r\n\r\n{"},
      {"256 slow 8 MB envelope bodies, with a token",
       "POST /api/v1/envelopes HTTP/1.1\r\nHost: h\r\n" + token + "Content-Length: 8000000\r\n\r\n{"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    PeakGrowth memory(server.pid());
    MeProbe probe(server, a.token);
    {
      Trickle flood(server.port(), server.cert_path(), 256, k.head, 3000ms);
      // Every connection sends its byte at least once.
      std::this_thread::sleep_for(4s);
    }
    const long growth = memory.mib();
    probe.report(k.what, growth);
    probe.check_p99();
    EXPECT_LE(growth, kBudgetMib + kMemoryMarginMib) << "peak memory grew by " << growth << " MiB";
  }
}

// Twenty 50 MiB uploads that stop one byte short, then twenty clients that
// do not read the 50 MiB blob they asked for: the server holds no more than
// its budget, and refuses what would pass it.
TEST(HostileClients, StalledUploadsAndSlowReadersStayWithinTheMemoryBudget) {
  constexpr long kBudgetMib = 160;
  constexpr int64_t kSize = 52428800;
  ServerProcess server({"--test-hooks", "--memory-budget", std::to_string(kBudgetMib) + "M"});
  Session a = register_and_login(server, "alice");
  const std::string auth = "Authorization: Bearer " + a.token + "\r\n";
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) ids.push_back(new_attachment(server, a, kSize));

  {
    PeakGrowth memory(server.pid());
    std::vector<std::unique_ptr<RawTls>> uploads;
    for (int i = 0; i < 20; ++i) {
      uploads.push_back(std::make_unique<RawTls>(server.port(), server.cert_path()));
      ASSERT_TRUE(uploads.back()->connected());
      ASSERT_TRUE(uploads.back()->send("PUT /api/v1/attachments/" + ids[static_cast<std::size_t>(i)] +
                                       "/blob HTTP/1.1\r\nHost: h\r\n" + auth +
                                       "Content-Length: " + std::to_string(kSize) + "\r\n\r\n"));
    }
    const std::string piece(1u << 20, 'u');
    std::vector<int64_t> sent(uploads.size(), 0);
    for (bool more = true; more;) {
      more = false;
      for (std::size_t i = 0; i < uploads.size(); ++i) {
        const auto n = static_cast<std::size_t>(std::min<int64_t>(piece.size(), kSize - 1 - sent[i]));
        if (n == 0 || uploads[i]->answered() || !uploads[i]->send(std::string_view(piece).substr(0, n)))
          continue;
        sent[i] += static_cast<int64_t>(n);
        more = true;
      }
    }
    const long growth = memory.mib();
    std::printf("[  figures ] 20 stalled 50 MiB uploads: server peak memory +%ld MiB\n", growth);
    EXPECT_LE(growth, kBudgetMib + kMemoryMarginMib) << "peak memory grew by " << growth << " MiB";
    // Those the budget has no room for are refused at once, so that the
    // client may try again.
    int refused = 0;
    for (auto& u : uploads) {
      if (!u->answered()) continue;
      bool closed = false;
      auto answers = parse_answers(u->read_all(closed));
      ASSERT_FALSE(answers.empty());
      EXPECT_EQ(answers[0].status, 503);
      EXPECT_NE(answers[0].body.find("\"error\""), std::string::npos) << answers[0].body;
      EXPECT_NE(answers[0].head.find("\r\nretry-after: "), std::string::npos) << answers[0].head;
      ++refused;
    }
    EXPECT_GE(refused, 20 - static_cast<int>(kBudgetMib * 1048576 / kSize));
  }

  // A whole blob, once the stalled uploads have let go of the budget.
  const std::string blob(static_cast<std::size_t>(kSize), 'b');
  const std::string path = "/api/v1/attachments/" + ids.back() + "/blob";
  int status = 0;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       status != 204 && std::chrono::steady_clock::now() < end;) {
    status = server.request("PUT", path, a.token, blob, "application/octet-stream").status;
    if (status != 204) std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(status, 204);
  {
    PeakGrowth memory(server.pid());
    std::vector<std::unique_ptr<RawTls>> readers;
    for (int i = 0; i < 20; ++i) {
      readers.push_back(std::make_unique<RawTls>(server.port(), server.cert_path()));
      ASSERT_TRUE(readers.back()->connected());
      ASSERT_TRUE(readers.back()->send("GET " + path + " HTTP/1.1\r\nHost: h\r\n" + auth + "\r\n"));
      ASSERT_TRUE(readers.back()->await_text("200 OK")) << i;
    }
    const long growth = memory.mib();
    std::printf("[  figures ] 20 slow readers of a 50 MiB blob: server peak memory +%ld MiB\n", growth);
    EXPECT_LE(growth, kBudgetMib + kMemoryMarginMib) << "peak memory grew by " << growth << " MiB";
  }
  // A reader that reads gets the blob whole.
  auto whole = server.request("GET", path, a.token);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == blob) << whole.body.size() << " bytes";
}

// Fifty envelopes of 6 MiB with an expiry wait for a device: its fetches
// (four at a time) return as many as fit in the fetch's byte budget, and the
// normal client is served meanwhile: dropping the expired envelopes reads no
// large row.
TEST(HostileClients, FiftyQueuedLargeEnvelopesAreFetchedWithoutHoldingOthersUp) {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("relay-fifty-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ServerProcess server({"--test-hooks", "--db", dir + "/relay.sqlite"});
  Session a = register_and_login(server, "alice");
  Session b = register_and_login(server, "bobby");
  auto conv = server.json("POST", "/api/v1/conversations", a.token, Json{{"kind", "group"}, {"name", "x"}});
  ASSERT_EQ(conv.status, 201);
  const std::string body = Json{
      {"conversation_id", conv.json["id"]},
      {"device_id", a.device_id},
      {"ciphertext", std::string(6u << 20, 'c')},
      {"expires_at",
       int64_t{4000000000}}}.dump();
  std::vector<std::future<int>> sends;
  for (int t = 0; t < 5; ++t)
    sends.push_back(std::async(std::launch::async, [&] {
      int created = 0;
      for (int i = 0; i < 10; ++i)
        created += server.request("POST", "/api/v1/envelopes", a.token, body).status == 201;
      return created;
    }));
  int created = 0;
  for (auto& f : sends) created += f.get();
  ASSERT_EQ(created, 50);

  // A fetch reads the envelope it gives, not the other rows of the queue.
  const long long read_before = read_bytes(server.pid());
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(server.request("GET", "/api/v1/envelopes/" + a.device_id, a.token).status, 200);
  const long long read_per_fetch = (read_bytes(server.pid()) - read_before) / 4;
  std::printf("[  figures ] a fetch of one of 50 queued 6 MiB envelopes read %lld MiB\n",
              read_per_fetch >> 20);
  EXPECT_LT(read_per_fetch, 9ll << 20);

  PeakGrowth memory(server.pid());
  MeProbe probe(server, b.token);
  std::mutex mu;
  std::set<std::string> seen;
  // Each fetcher takes the first page of the queue and acknowledges it.
  auto fetcher = [&] {
    httplib::SSLClient cli("127.0.0.1", server.port());
    cli.set_ca_cert_path(server.cert_path().c_str());
    cli.enable_server_certificate_verification(true);
    cli.set_read_timeout(30, 0);
    for (int fetch = 0; fetch < 60; ++fetch) {
      {
        std::lock_guard lock(mu);
        if (seen.size() >= 50) return;
      }
      auto r = cli.Get("/api/v1/envelopes/" + a.device_id, {{"Authorization", "Bearer " + a.token}});
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200);
      // The answer without its ciphertexts (plain 'c's), whose lengths are
      // kept aside: the test's JSON reader need not read 6 MiB each time.
      std::string& text = r->body;
      std::vector<std::size_t> sizes;
      for (std::size_t at = 0; (at = text.find("\"ciphertext\":\"", at)) != std::string::npos;) {
        at += 14;
        const std::size_t end = text.find('"', at);
        ASSERT_NE(end, std::string::npos);
        sizes.push_back(end - at);
        text.erase(at, end - at);
      }
      const Json list = Json::parse(text)["envelopes"];
      ASSERT_TRUE(list.is_array());
      // 8 MiB of ciphertext per fetch: one of these, none once all are taken.
      EXPECT_LE(list.size(), 1u);
      EXPECT_EQ(sizes, std::vector<std::size_t>(list.size(), 6u << 20));
      for (const auto& e : list) {
        {
          std::lock_guard lock(mu);
          seen.insert(e["id"].get<std::string>());
        }
        const int deleted =
            server.request("DELETE", "/api/v1/envelopes/" + e["id"].get<std::string>(), a.token).status;
        EXPECT_TRUE(deleted == 204 || deleted == 404) << deleted;  // another fetcher's page may hold it too
      }
    }
  };
  std::vector<std::thread> fetchers;
  for (int i = 0; i < 4; ++i) fetchers.emplace_back(fetcher);
  for (auto& f : fetchers) f.join();
  probe.report("50 queued 6 MiB envelopes with an expiry, 4 fetchers", memory.mib());
  probe.check();
  EXPECT_EQ(seen.size(), 50u);
  server.stop();
  std::filesystem::remove_all(dir);
}

// A commit of 6 MiB (1 MiB under AddressSanitizer) for 50 devices, linked
// devices of a few accounts, is stored once: honest clients asking GET /me on
// fresh connections meanwhile are answered soon, and the database grows by
// about the commit, once (before, the commit was written for each device
// inside the transaction: 300 MiB more, the storage lock held for seconds).
TEST(HostileClients, ALargeCommitForFiftyDevicesIsStoredOnceWithoutHoldingOthersUp) {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("relay-large-commit-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ServerProcess server({"--test-hooks", "--db", dir + "/relay.sqlite"});
  Session a = register_and_login(server, "alice");
  auto conv = server.json("POST", "/api/v1/conversations", a.token, Json{{"kind", "group"}, {"name", "x"}});
  ASSERT_EQ(conv.status, 201);
  const std::string cid = conv.json["id"];
  const std::string path = "/api/v1/conversations/" + cid;
  std::vector<Session> devices{a};
  for (int account = 0; account < 5; ++account) {
    Session owner = register_and_login(server, "member" + std::to_string(account));
    ASSERT_EQ(server.json("POST", path + "/members", a.token, Json{{"account_id", owner.account_id}}).status,
              200);
    devices.push_back(owner);
    for (int i = 1; i < 10; ++i)
      devices.push_back(link_device(server, owner, "Appareil " + std::to_string(i)));
  }
  for (const Session& d : devices)
    ASSERT_EQ(server.json("POST", path + "/mls-devices", d.token, Json{{"device_id", d.device_id}}).status,
              200);
  TestGroup group(cid);
  const TestGroup::Commit commit = group.commit(0, kSanitizerSlackMib ? 750'000 : 4'700'000);
  ASSERT_LE(commit.commit.size(), 6u << 20);
  const std::string body = commit.request().dump();
  auto stored_bytes = [&] {
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) bytes += entry.file_size();
    return bytes;
  };
  const std::uintmax_t before = stored_bytes();
  PeakGrowth memory(server.pid());
  Response posted;
  {
    MeProbe probe(server, a.token);
    posted = server.request("POST", path + "/commits", a.token, body);
    probe.report("a commit of the largest size for 50 devices", memory.mib());
    probe.check_p99();
  }
  ASSERT_EQ(posted.status, 201) << posted.body;
  EXPECT_EQ(posted.json["delivered"], 50);
  const std::uintmax_t grown = stored_bytes() - before;
  std::printf("[  figures ] a commit of %zu bytes for 50 devices: the database files grew by %ju MiB\n",
              commit.commit.size(), grown >> 20);
  EXPECT_LT(grown, 3 * commit.commit.size());
  // Each device lists it whole.
  for (const Session* d : {&devices[1], &devices.back()}) {
    auto listed = server.request("GET", "/api/v1/envelopes/" + d->device_id, d->token);
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.json["envelopes"].size(), 1u);
    EXPECT_EQ(listed.json["envelopes"][0]["ciphertext"], commit.commit);
  }
  server.stop();
  std::filesystem::remove_all(dir);
}

// Envelopes whose ciphertexts are control characters, each six bytes in the
// answer: fetchers that do not read their pages hold no more than the memory
// budget (a fetch counts what its answer holds before it builds it), and a
// reader gets its envelopes whole.
TEST(HostileClients, FetchesOfEscapedCiphertextsStayWithinTheMemoryBudget) {
  constexpr long kBudgetMib = 192;
  ServerProcess server({"--test-hooks", "--memory-budget", std::to_string(kBudgetMib) + "M"});
  Session a = register_and_login(server, "alice");
  auto conv = server.json("POST", "/api/v1/conversations", a.token, Json{{"kind", "group"}, {"name", "x"}});
  ASSERT_EQ(conv.status, 201);
  // Six of 1.3 MiB: a fetch of 8 MiB of ciphertext, 47 MiB of answer.
  const std::string control(1300u << 10, '\x01');
  const std::string body =
      Json{{"conversation_id", conv.json["id"]}, {"device_id", a.device_id}, {"ciphertext", control}}.dump();
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(server.request("POST", "/api/v1/envelopes", a.token, body).status, 201);
  const std::string get = "GET /api/v1/envelopes/" + a.device_id +
                          " HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + a.token + "\r\n\r\n";
  {
    PeakGrowth memory(server.pid());
    std::vector<std::unique_ptr<RawTls>> readers;
    for (int i = 0; i < 16; ++i) {
      readers.push_back(std::make_unique<RawTls>(server.port(), server.cert_path()));
      ASSERT_TRUE(readers.back()->connected());
      ASSERT_TRUE(readers.back()->send(get));
      ASSERT_TRUE(readers.back()->await_text("HTTP/1.1 ")) << i;
    }
    const long growth = memory.mib();
    std::printf("[  figures ] 16 fetchers of 47 MiB answers not reading them: server peak memory +%ld MiB\n",
                growth);
    EXPECT_LE(growth, kBudgetMib + kMemoryMarginMib) << "peak memory grew by " << growth << " MiB";
  }
  auto whole = server.request("GET", "/api/v1/envelopes/" + a.device_id, a.token);
  ASSERT_EQ(whole.status, 200);
  const Json list = whole.json["envelopes"];
  ASSERT_EQ(list.size(), 6u);
  for (const auto& e : list) EXPECT_TRUE(e["ciphertext"] == control);
}

// A client with a 1 s round trip is in the middle of its handshake when more
// silent connections come than the server holds: it is served.
TEST(HostileClients, AClientOnASlowLinkIsServedDuringAFloodOfSilentConnections) {
  ServerProcess server;
  Session a = register_and_login(server, "alice");
  DelayProxy proxy(server.port(), 500ms);
  auto status = std::async(std::launch::async, [&] {
    httplib::SSLClient cli("127.0.0.1", proxy.port());
    cli.set_ca_cert_path(server.cert_path().c_str());
    cli.enable_server_certificate_verification(true);
    cli.set_connection_timeout(20, 0);
    cli.set_read_timeout(20, 0);
    auto r = cli.Get("/api/v1/me", {{"Authorization", "Bearer " + a.token}});
    return r ? r->status : 0;
  });
  ASSERT_TRUE(proxy.await_upstream(10s));
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(tcp_connect(server.port()));
  EXPECT_EQ(status.get(), 200);
  for (int fd : silent)
    if (fd >= 0) ::close(fd);
}

// An upload at 100 kB/s (well above the minimum rate, well below what the
// server takes) completes on a quiet server, and while slow bodies fill the
// server and make room for others. Windows of a second, so that a rate judged
// over the window would show within the test.
TEST(HostileClients, AnUploadAtAnHonestSlowRateCompletes) {
  ServerProcess server({"--test-hooks", "--transfer-window", "1000"});
  Session a = register_and_login(server, "alice");
  const std::string piece(10000, 'h');  // every 100 ms: 100 kB/s
  for (const bool flooded : {false, true}) {
    SCOPED_TRACE(flooded ? "while slow bodies fill the server" : "on a quiet server");
    // On the quiet server, 2 MB: 20 s, longer than any overall deadline of
    // a fixed time plus the length at a floor rate (10 s and 256 KiB/s would
    // cut it at 17.6 s).
    const int64_t kSize = flooded ? 500000 : 2000000;
    const std::string id = new_attachment(server, a, kSize);
    RawTls c(server.port(), server.cert_path());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("PUT /api/v1/attachments/" + id +
                       "/blob HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + a.token +
                       "\r\nConnection: close\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"));
    std::optional<std::future<void>> flood;
    if (flooded)
      flood = std::async(std::launch::async, [&] {
        Trickle slow(server.port(), server.cert_path(), 300,
                     "POST /api/v1/auth/login HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n{", 3000ms);
        std::this_thread::sleep_for(2s);
      });
    auto next = std::chrono::steady_clock::now();
    for (int64_t sent = 0; sent < kSize; sent += static_cast<int64_t>(piece.size())) {
      std::this_thread::sleep_until(next += 100ms);
      ASSERT_TRUE(c.send(piece)) << "cut after " << sent << " bytes";
    }
    bool closed = false;
    auto answers = parse_answers(c.read_all(closed));
    EXPECT_EQ(statuses(answers), "204");
    if (flood) flood->get();
  }
}

// One source address makes a bounded number of accounts per window; a
// refused registration does not count.
TEST(HostileClients, NewAccountsFromOneAddressAreBounded) {
  ServerProcess server(std::vector<std::string>{});
  auto reg = [&](const std::string& name) {
    return server.json("POST", "/api/v1/auth/register", std::nullopt,
                       Json{{"username", name},
                            {"password", "correct horse battery"},
                            {"identity_key", "ik"},
                            {"device_name", "PC"},
                            {"device_public_key", "dk"}});
  };
  ASSERT_EQ(reg("user0").status, 201);
  EXPECT_EQ(reg("user0").status, 409);
  for (int i = 1; i < 10; ++i) ASSERT_EQ(reg("user" + std::to_string(i)).status, 201) << i;
  auto refused = reg("user10");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.json.value("error", ""), "too_many_registrations");
  ASSERT_FALSE(refused.retry_after.empty());
  EXPECT_GT(std::stoll(refused.retry_after), 0);
  EXPECT_LE(std::stoll(refused.retry_after), 3600);
  // The accounts made are whole.
  auto login =
      server.json("POST", "/api/v1/auth/login", std::nullopt,
                  Json{{"username", "user0"}, {"password", "correct horse battery"}, {"device_id", "x"}});
  EXPECT_EQ(login.status, 403);
  EXPECT_EQ(login.json.value("error", ""), "unknown_device");
}

// `count` new conversations of `s`'s, made by 8 clients at once.
void make_conversations(const ServerProcess& server, const Session& s, int count) {
  std::vector<std::thread> makers;
  std::atomic<int> made{0};
  for (int t = 0; t < 8; ++t)
    makers.emplace_back([&, t] {
      httplib::SSLClient cli("127.0.0.1", server.port());
      cli.set_ca_cert_path(server.cert_path().c_str());
      cli.enable_server_certificate_verification(true);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      const std::string body = Json{{"kind", "group"}, {"name", "conversation"}}.dump();
      for (int i = t; i < count; i += 8) {
        auto r = cli.Post("/api/v1/conversations", {{"Authorization", "Bearer " + s.token}}, body,
                          "application/json");
        made += r && r->status == 201;
      }
    });
  for (auto& t : makers) t.join();
  if (made != count)
    throw std::runtime_error("conversations: " + std::to_string(made) + " of " + std::to_string(count));
}

// Every address of the loopback range is the same machine: new accounts
// from 127.0.0.2, 127.0.0.3... count against one bound.
TEST(HostileClients, NewAccountsFromAcrossTheLoopbackRangeShareOneBound) {
  ServerProcess server(std::vector<std::string>{});
  auto reg = [&](int i) {
    const std::string body = Json{
        {"username", "user" + std::to_string(i)},
        {"password", "correct horse battery"},
        {"identity_key", "ik"},
        {"device_name", "PC"},
        {"device_public_key",
         "dk"}}.dump();
    const std::string source = "127." + std::to_string(i / 200) + "." + std::to_string(i % 200) + ".2";
    return status_of_fresh_request(
        server.port(), server.cert_path(),
        "POST /api/v1/auth/register HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        source.c_str());
  };
  for (int i = 0; i < 10; ++i) ASSERT_EQ(reg(i * 37), 201) << i;
  EXPECT_EQ(reg(999), 429);
}

// A list answer the memory budget has no room for is refused before it is
// built, as a body is.
TEST(HostileClients, AListAnswerBeyondTheBudgetIsRefused) {
  ServerProcess server({"--test-hooks", "--memory-budget", "128K"});
  Session a = register_and_login(server, "alice");
  make_conversations(server, a, 400);
  const auto list = server.request("GET", "/api/v1/conversations", a.token);
  EXPECT_EQ(list.status, 503);
  EXPECT_EQ(list.json.value("error", ""), "server_busy");
  EXPECT_EQ(list.retry_after, "1");
  EXPECT_EQ(server.request("GET", "/api/v1/me", a.token).status, 200);
}

// A database whose blobs are whole values of their attachments' rows (as
// the server kept them before it kept pieces) is read as it was.
TEST(RelayStorage, BlobsOfAnEarlierDatabaseAreServedWhole) {
  TempDir dir;
  const std::string db = dir.path + "/relay.db";
  std::string blob(static_cast<std::size_t>(5u << 19) + 17, '\0');  // two pieces and a half
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7919 % 251);
  Session a;
  std::string id;
  {
    ServerProcess server({"--test-hooks", "--db", db});
    a = register_and_login(server, "alice");
    id = new_attachment(server, a, static_cast<int64_t>(blob.size()));
    ASSERT_EQ(
        server
            .request("PUT", "/api/v1/attachments/" + id + "/blob", a.token, blob, "application/octet-stream")
            .status,
        204);
    ASSERT_EQ(server.stop(), 0);
  }
  // The earlier form: the blob in the attachment's row, no pieces.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  auto exec = [&](const char* sql) { return sqlite3_exec(h, sql, nullptr, nullptr, nullptr); };
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "UPDATE attachments SET blob = ? WHERE id = ?", -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  EXPECT_EQ(exec("DROP TABLE attachment_pieces"), SQLITE_OK);
  EXPECT_EQ(exec("DROP INDEX attachments_by_expiry"), SQLITE_OK);
  sqlite3_close(h);
  ServerProcess server({"--test-hooks", "--db", db});
  const auto got = server.request("GET", "/api/v1/attachments/" + id + "/blob", a.token);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == blob) << got.body.size() << " bytes";
  // A second upload is still refused: the blob is there.
  EXPECT_EQ(
      server.request("PUT", "/api/v1/attachments/" + id + "/blob", a.token, blob, "application/octet-stream")
          .status,
      409);
}

TEST(RelayStorage, DatabaseFilesAreTheOwnersOnly) {
  TempDir dir;
  const std::string db = dir.path + "/relay.db";
  {
    ServerProcess server({"--db", db});
    register_and_login(server, "alice");  // writes: the journal files exist now
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat((db + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
  }
}

// ---- Attacks measured side by side with an honest client ----------------
//
// Each attack below runs while an honest client calls GET /me every 50 ms
// over a fresh TLS connection; the median and 99th percentile of its calls
// and the server's memory are printed. The sizes are small by default (the
// CI runs, the sanitized build included); RELAY_ATTACK_SIZES=full runs them
// at the sizes of a real attack (a Release build; minutes, left out of the
// CI run), and RELAY_SERVER_BINARY runs them against another build of the
// server, to compare figures.

bool full_sizes() {
  const char* sizes = std::getenv("RELAY_ATTACK_SIZES");
  return sizes && std::string_view(sizes) == "full";
}
template <typename T>
T sized(T small, T full) {
  return full_sizes() ? full : small;
}

// What a client got of one answer.
struct Got {
  int status = 0;
  uint64_t body = 0;   // bytes of the body that came
  bool whole = false;  // all of it, as its Content-Length said
};

// A GET on a fresh connection whose answer is read at `rate` bytes per
// second at most (0: as fast as it comes) and dropped; `heads` counts the
// heads that came. The read ends early once `stop` is set.
Got read_answer(int port, const std::string& ca, const std::string& path, const std::string& token,
                std::size_t rate, const std::atomic<bool>* stop = nullptr,
                std::atomic<int>* heads = nullptr) {
  Got got;
  RawTls c(port, ca);
  if (!c.connected() || !c.send("GET " + path + " HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + token +
                                "\r\nConnection: close\r\n\r\n"))
    return got;
  std::string head;
  std::optional<uint64_t> length;
  std::vector<char> buf(16384);
  uint64_t read = 0;  // bytes of the answer, its head included
  std::size_t head_size = 0;
  const auto start = std::chrono::steady_clock::now();
  while (!(stop && *stop) && !(length && read - head_size >= *length)) {
    std::size_t most = buf.size();
    if (rate > 0) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const auto allowed =
          static_cast<int64_t>(elapsed * static_cast<double>(rate)) - static_cast<int64_t>(read);
      if (allowed <= 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      most = std::min(most, static_cast<std::size_t>(allowed));
    }
    const std::size_t n = c.read_some(buf.data(), most);
    if (n == 0) break;
    read += n;
    if (length) continue;
    head.append(buf.data(), n);
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    head_size = end + 4;
    head.resize(end);
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    got.status = head.size() > 9 ? std::atoi(head.c_str() + 9) : 0;
    const auto cl = head.find("\r\ncontent-length:");
    length = cl == std::string::npos ? 0 : std::stoull(head.substr(cl + 17));
    if (heads) ++*heads;
  }
  got.body = read > head_size ? read - head_size : 0;
  got.whole = length && got.body == *length;
  return got;
}

// An attachment of `size` bytes of `s`'s, uploaded.
std::string uploaded_attachment(const ServerProcess& server, const Session& s, int64_t size) {
  const std::string id = new_attachment(server, s, size);
  const auto put =
      server.request("PUT", "/api/v1/attachments/" + id + "/blob", s.token,
                     std::string(static_cast<std::size_t>(size), 'b'), "application/octet-stream");
  if (put.status != 204) throw std::runtime_error("upload: " + std::to_string(put.status));
  return id;
}

// Runs `each` on `threads` threads until `duration` has passed.
void for_a_while(int threads, std::chrono::milliseconds duration,
                 const std::function<void(const std::atomic<bool>&)>& each) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i)
    running.emplace_back([&] {
      while (!stop) each(stop);
    });
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : running) t.join();
}

// Blob downloads read each piece in time proportional to it: 24 downloads
// of a 50 MiB blob at once hold the storage lock for short reads only.
TEST(Attacks, BlobDownloadsAtOnceHoldNobodyUp) {
  TempDir dir;
  ServerProcess server({"--test-hooks", "--db", dir.path + "/relay.db"});
  Session a = register_and_login(server, "alice");
  Session b = register_and_login(server, "bobby");
  const int64_t size = sized<int64_t>(8 << 20, 50 << 20);
  const std::string id = uploaded_attachment(server, a, size);
  const std::string path = "/api/v1/attachments/" + id + "/blob";
  // The check of a second upload reads the attachment's state only.
  EXPECT_EQ(server
                .request("PUT", path, a.token, std::string(static_cast<std::size_t>(size), 'b'),
                         "application/octet-stream")
                .status,
            409);
  PeakGrowth memory(server.pid());
  MeProbe probe(server, b.token, 50ms);
  std::atomic<int> whole{0}, short_ones{0};
  for_a_while(sized(4, 24), sized(6000ms, 15000ms), [&](const std::atomic<bool>& stop) {
    const Got got = read_answer(server.port(), server.cert_path(), path, a.token, 0, &stop);
    if (stop) return;  // cut by the test
    ++(got.whole ? whole : short_ones);
  });
  probe.report(
      full_sizes() ? "24 downloads of a 50 MiB blob at once" : "4 downloads of an 8 MiB blob at once",
      memory.mib());
  probe.check_p99();
  EXPECT_GT(whole.load(), 0);
  EXPECT_EQ(short_ones.load(), 0);
}

// Readers at 33, 100 and 200 KiB/s (above the minimum rate of 32 KiB/s) get
// the whole blob; a client that never reads is cut. In the small runs the
// stall time is 3 s (a reader on loopback frees a window of 64 KiB at a time:
// 2 s at 33 KiB/s), so that a write that waits for the socket to be writable
// again cuts a reader of a 5 MiB blob at 200 KiB/s, as the default 5 s cuts
// one of a 16 MiB blob.
TEST(Attacks, HonestSlowReadersGetTheWholeAnswer) {
  std::vector<std::string> flags{"--test-hooks"};
  if (!full_sizes()) flags.insert(flags.end(), {"--stall-timeout", "3000"});
  ServerProcess server(flags);
  Session a = register_and_login(server, "alice");
  Session b = register_and_login(server, "bobby");
  struct Reader {
    std::size_t rate;
    int64_t size;
    std::string id;
    Got got;
  };
  std::vector<Reader> readers{{33u << 10, sized<int64_t>(512 << 10, 6 << 20), "", {}},
                              {100u << 10, sized<int64_t>(2 << 20, 16 << 20), "", {}},
                              {200u << 10, sized<int64_t>(5 << 20, 16 << 20), "", {}}};
  for (auto& r : readers) r.id = uploaded_attachment(server, a, r.size);
  MeProbe probe(server, b.token, 50ms);
  std::vector<std::thread> threads;
  for (auto& r : readers)
    threads.emplace_back([&] {
      r.got = read_answer(server.port(), server.cert_path(), "/api/v1/attachments/" + r.id + "/blob", a.token,
                          r.rate);
    });
  // A client that asks and never reads (its receive buffer small, as an
  // attacker's would be), until long after the stall time.
  const int64_t never_size = readers.back().size;
  const std::string& never_id = readers.back().id;
  Got never;
  threads.emplace_back([&] {
    RawTls c(server.port(), server.cert_path(), nullptr, 64 << 10);
    if (!c.connected() || !c.send("GET /api/v1/attachments/" + never_id +
                                  "/blob HTTP/1.1\r\nHost: h\r\n"
                                  "Authorization: Bearer " +
                                  a.token + "\r\n\r\n"))
      return;
    // It paid ahead for what its socket took (a bounded send buffer, a
    // window of 10 s at most): cut once it lags the stall time.
    std::this_thread::sleep_for(sized(15000ms, 17000ms));
    bool closed = false;
    const auto answers = parse_answers(c.read_all(closed));
    never.whole = !answers.empty() && answers[0].body.size() == static_cast<std::size_t>(never_size);
    never.status = answers.empty() ? 0 : answers[0].status;
  });
  for (auto& t : threads) t.join();
  probe.report("honest slow readers", -1);
  probe.check_p99();
  for (const auto& r : readers) {
    EXPECT_EQ(r.got.status, 200) << r.rate / 1024 << " KiB/s";
    EXPECT_TRUE(r.got.whole) << r.rate / 1024 << " KiB/s: cut after " << r.got.body << " of " << r.size
                             << " bytes";
  }
  EXPECT_FALSE(never.whole) << "a client that never read was served whole";
}

// An account in 20 000 conversations, whose list 16 clients ask for again
// and again: each page is counted against the budget before it is built,
// and refused beyond it; the pages hold every conversation once.
TEST(Attacks, ListsOfAnAccountOfManyConversationsStayWithinTheBudget) {
  const SmallSanitizerQuarantine quarantine;
  constexpr long kBudgetMib = 64;
  ServerProcess server({"--test-hooks", "--memory-budget", std::to_string(kBudgetMib) + "M"});
  Session a = register_and_login(server, "alice");
  Session b = register_and_login(server, "bobby");
  const int conversations = sized(2000, 20000);
  make_conversations(server, a, conversations);
  // Every conversation once, following the pages.
  std::set<std::string> seen;
  std::string after;
  for (int page = 0; page < conversations; ++page) {
    const auto r =
        server.request("GET", "/api/v1/conversations" + (after.empty() ? "" : "?after=" + after), a.token);
    ASSERT_EQ(r.status, 200);
    for (const auto& conv : r.json["conversations"]) seen.insert(conv["id"].get<std::string>());
    if (!r.json.contains("next")) break;
    after = r.json["next"];
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(conversations));

  const long before = resident_kib(server.pid());
  PeakGrowth memory(server.pid());
  MeProbe probe(server, b.token, 50ms);
  for_a_while(sized(4, 16), sized(6000ms, 15000ms), [&](const std::atomic<bool>& stop) {
    read_answer(server.port(), server.cert_path(), "/api/v1/conversations", a.token, 0, &stop);
  });
  const long growth = memory.mib();
  probe.report(
      full_sizes() ? "16 clients on /conversations of 20 000" : "4 clients on /conversations of 2 000",
      growth);
  probe.check_p99();
  EXPECT_LE(growth, kBudgetMib + kMemoryMarginMib) << "peak memory grew by " << growth << " MiB";
  // What they held is given back.
  std::this_thread::sleep_for(1s);
  const long kept = (resident_kib(server.pid()) - before) / 1024;
  std::printf("[  figures ] kept afterwards: +%ld MiB\n", kept);
  EXPECT_LE(kept, kMemoryMarginMib) << "the server kept " << kept << " MiB";
}

// Devices linked to one account, without end: the link route refuses them
// past its bound, and the account's device lists stay short.
TEST(Attacks, AnAccountOfManyDevices) {
  ServerProcess server;
  Session a = register_and_login(server, "alice");
  Session b = register_and_login(server, "bobby");
  const int tries = sized(150, 3200);
  int linked = 0;
  relay_test::Response refused;
  for (int i = 0; i < tries && refused.status == 0; ++i) {
    auto link = server.json("POST", "/api/v1/device-links", a.token, Json::object());
    ASSERT_EQ(link.status, 201);
    auto done = server.json("POST", "/api/v1/device-links/complete", std::nullopt,
                            Json{{"link_token", link.json["link_token"]},
                                 {"device_name", "device " + std::to_string(i)},
                                 {"device_public_key", std::string(2000, 'k')}});
    if (done.status == 201)
      ++linked;
    else
      refused = done;
  }
  EXPECT_EQ(refused.status, 409) << linked << " devices linked";
  EXPECT_EQ(refused.json.is_object() ? refused.json.value("error", "") : "", "too_many_devices");
  PeakGrowth memory(server.pid());
  MeProbe probe(server, b.token, 50ms);
  for_a_while(sized(4, 16), sized(5000ms, 15000ms), [&](const std::atomic<bool>& stop) {
    read_answer(server.port(), server.cert_path(), "/api/v1/me", a.token, 0, &stop);
  });
  probe.report("clients on /me of an account of many devices", memory.mib());
  probe.check_p99();
  if (full_sizes()) {
    EXPECT_LT(probe.percentile(50), 200) << "ms, the median";
  }
}

// Large bodies come and go: what they held goes back to the system.
TEST(Attacks, LargeBodiesLeaveNoMemoryBehind) {
  ServerProcess server;
  Session a = register_and_login(server, "alice");
  // Read and parsed whole, then refused (its ciphertext is too long): nothing is stored.
  const std::string body = Json{{"conversation_id", "none"},
                                {"device_id", a.device_id},
                                {"ciphertext", std::string((8u << 20) - 200, 'c')}}
                               .dump();
  const long before = resident_kib(server.pid());
  PeakGrowth memory(server.pid());
  MeProbe probe(server, a.token, 50ms);
  std::vector<std::thread> posters;
  for (int i = 0; i < sized(8, 24); ++i)
    posters.emplace_back([&] {
      for (int round = 0; round < 3; ++round) server.request("POST", "/api/v1/envelopes", a.token, body);
    });
  for (auto& t : posters) t.join();
  const long growth = memory.mib();
  probe.report(full_sizes() ? "24 posters of 8 MiB" : "8 posters of 8 MiB", growth);
  probe.check_p99();
  EXPECT_LE(growth, 512 + kMemoryMarginMib) << "peak memory grew by " << growth << " MiB";
  std::this_thread::sleep_for(1s);
  const long kept = (resident_kib(server.pid()) - before) / 1024;
  std::printf("[  figures ] kept afterwards: +%ld MiB\n", kept);
  // AddressSanitizer's allocator keeps freed memory in its quarantine.
  if (!kSanitizerSlackMib) {
    EXPECT_LE(kept, kMemoryMarginMib) << "the server kept " << kept << " MiB";
  }
}

// Readers of one account at the minimum rate, as many as the budget holds:
// that account holds its share of the budget only, and another account's
// post finds room. The readers read blobs (each holds a piece of 1 MiB) or
// pages of envelopes (each holds its envelopes and their text).
TEST(Attacks, OneAccountsSlowReadersLeaveRoomForOthers) {
  struct Case {
    const char* what;
    bool envelopes;
    int readers;
  } cases[] = {
      {"one account's readers of a blob at the minimum rate", false, sized(14, 60)},
      {"one account's readers of envelope pages at the minimum rate", true, sized(14, 45)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const long budget_mib = sized(16, 64);
    ServerProcess server({"--test-hooks", "--memory-budget", std::to_string(budget_mib) + "M"});
    Session a = register_and_login(server, "alice");
    Session b = register_and_login(server, "bobby");
    std::string read_path;
    if (k.envelopes) {
      // A page of one envelope of 1 MiB: its copy and its text, 2 MiB.
      auto own =
          server.json("POST", "/api/v1/conversations", a.token, Json{{"kind", "group"}, {"name", "x"}});
      ASSERT_EQ(own.status, 201);
      const Json envelope{{"conversation_id", own.json["id"]},
                          {"device_id", a.device_id},
                          {"ciphertext", std::string(1u << 20, 'e')}};
      ASSERT_EQ(server.request("POST", "/api/v1/envelopes", a.token, envelope.dump()).status, 201);
      read_path = "/api/v1/envelopes/" + a.device_id;
    } else {
      read_path = "/api/v1/attachments/" + uploaded_attachment(server, a, sized<int64_t>(4 << 20, 16 << 20)) +
                  "/blob";
    }
    auto conv = server.json("POST", "/api/v1/conversations", b.token, Json{{"kind", "group"}, {"name", "x"}});
    ASSERT_EQ(conv.status, 201);
    const std::string post = Json{{"conversation_id", conv.json["id"]},
                                  {"device_id", b.device_id},
                                  {"ciphertext", std::string(sized(1u << 20, 3u << 20), 'c')}}
                                 .dump();
    std::atomic<bool> stop{false};
    std::atomic<int> heads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < k.readers; ++i)
      readers.emplace_back([&] {
        read_answer(server.port(), server.cert_path(), read_path, a.token, 33u << 10, &stop, &heads);
      });
    // Every reader has its answer's head (or its refusal) before the posts.
    for (auto end = std::chrono::steady_clock::now() + 120s;
         heads < k.readers && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(heads.load(), k.readers);
    MeProbe probe(server, b.token, 50ms);
    int busy = 0;
    const int posts = sized(5, 19);
    for (int i = 0; i < posts; ++i)
      busy += server.request("POST", "/api/v1/envelopes", b.token, post).status == 503;
    stop = true;
    for (auto& t : readers) t.join();
    probe.report(k.what, -1);
    probe.check_p99();
    EXPECT_EQ(busy, 0) << "of " << posts << " posts of another account";
  }
}

// What one account posts for the server's MLS checks, in a conversation of
// its own (its device made the group and holds epoch 0) or in another
// account's: hostile trees and lists that decode to far more than their
// bytes, or whose check takes time in the square of their size, posted by
// several clients at once. Each is refused (or, without room in the budget,
// refused for now), the server holds no more than its budget, and an
// honest client is served meanwhile; one that may not post to the
// conversation is refused before anything is read of what it posted.
TEST(Attacks, MlsChecksStayWithinTheBudgetAndComeAfterTheCaller) {
  const SmallSanitizerQuarantine quarantine;
  enum class Who { owner, stranger, outside_device, without_claim };
  struct Case {
    const char* what;
    Who who;
    const char* route;  // "commits" or "messages"
    std::function<Json(const std::string& cid, const TestGroup::Commit& good)> body;
    int status;
    const char* error;
    long budget_mib;
  };
  const std::size_t blanks = sized<std::size_t>(1u << 20, 4u << 20);
  // 2 200 000 references: 5.6 MiB of base64, within an envelope's bound.
  const std::size_t references = sized<std::size_t>(512u << 10, 2'200'000);
  const long budget = sized(128L, 512L);
  auto with_group_info = [](std::string info) {
    return [info = std::move(info)](const std::string&, const TestGroup::Commit& good) {
      Json r = good.request();
      r["group_info"] = info;
      return r;
    };
  };
  // The bodies are made for each case's conversation once it exists.
  const Case cases[] = {
      {"a group information of one-byte blank nodes", Who::owner, "commits",
       [&](const std::string& cid, const TestGroup::Commit& good) {
         return with_group_info(group_info_of_blank_nodes(cid, 1, blanks))(cid, good);
       },
       400, "invalid_group_info", budget},
      {"a message of empty proposal references", Who::owner, "messages",
       [&](const std::string& cid, const TestGroup::Commit&) {
         return Json{{"request_id", "r1"}, {"ciphertext", commit_of_references(cid, 0, references, "mls")}};
       },
       400, "invalid_message", budget},
      {"a member's PublicMessage commit of empty proposal references", Who::owner, "commits",
       [&](const std::string& cid, const TestGroup::Commit& good) {
         Json r = good.request();
         r["commit"] = commit_of_references(cid, 0, references, "commit");
         return r;
       },
       400, "invalid_commit", budget},
      {"a tree of 65 536 leaves whose root is its only parent", Who::owner, "commits",
       [&](const std::string& cid, const TestGroup::Commit& good) {
         return with_group_info(group_info_of_one_parent(cid, 1, 1u << 16))(cid, good);
       },
       400, "invalid_group_info", budget},
      {"a tree whose root is its only parent, within the bounds", Who::owner, "commits",
       [&](const std::string& cid, const TestGroup::Commit& good) {
         return with_group_info(group_info_of_one_parent(cid, 1, sized(1u << 12, 1u << 15)))(cid, good);
       },
       400, "invalid_group_info", 512},
      {"a stranger's commit of blank nodes", Who::stranger, "commits",
       [&](const std::string& cid, const TestGroup::Commit& good) {
         return with_group_info(group_info_of_blank_nodes(cid, 1, blanks))(cid, good);
       },
       403, "not_a_member", budget},
      {"a member's commit of blank nodes from a device outside the group", Who::outside_device, "commits",
       [&](const std::string& cid, const TestGroup::Commit& good) {
         return with_group_info(group_info_of_blank_nodes(cid, 1, blanks))(cid, good);
       },
       403, "device_not_in_group", budget},
      {"a member's commit of blank nodes without the claim", Who::without_claim, "commits",
       [&](const std::string& cid, const TestGroup::Commit& good) {
         return with_group_info(group_info_of_blank_nodes(cid, 1, blanks))(cid, good);
       },
       409, "claim_not_held", budget},
      {"a member's message of references from a device outside the group", Who::outside_device, "messages",
       [&](const std::string& cid, const TestGroup::Commit&) {
         return Json{{"request_id", "r1"}, {"ciphertext", commit_of_references(cid, 0, references, "mls")}};
       },
       403, "device_not_in_group", budget},
  };
  const int posters = sized(4, 16);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ServerProcess server({"--test-hooks", "--memory-budget", std::to_string(k.budget_mib) + "M"});
    Session owner = register_and_login(server, "owner");
    Session honest = register_and_login(server, "honest");
    auto conv =
        server.json("POST", "/api/v1/conversations", owner.token, Json{{"kind", "group"}, {"name", "x"}});
    ASSERT_EQ(conv.status, 201);
    const std::string cid = conv.json["id"];
    const std::string path = "/api/v1/conversations/" + cid;
    ASSERT_EQ(
        server.json("POST", path + "/mls-devices", owner.token, Json{{"device_id", owner.device_id}}).status,
        200);
    Session poster = owner;
    if (k.who != Who::owner) {
      poster = register_and_login(server, "poster");
      if (k.who != Who::stranger) {
        ASSERT_EQ(server.json("POST", path + "/members", owner.token, Json{{"account_id", poster.account_id}})
                      .status,
                  200);
      }
      if (k.who == Who::without_claim) {
        ASSERT_EQ(
            server.json("POST", path + "/mls-devices", poster.token, Json{{"device_id", poster.device_id}})
                .status,
            200);
      }
    }
    TestGroup group(cid);
    const std::string body = k.body(cid, group.commit()).dump();
    std::mutex mu;
    std::map<int, int> statuses;
    std::string refusal;
    PeakGrowth memory(server.pid());
    MeProbe probe(server, honest.token, 50ms);
    std::vector<std::thread> threads;
    for (int i = 0; i < posters; ++i)
      threads.emplace_back([&] {
        for (int round = 0; round < 2; ++round) {
          const Response r = server.request("POST", path + "/" + k.route, poster.token, body);
          std::lock_guard lock(mu);
          ++statuses[r.status];
          if (r.status == k.status) refusal = r.json.value("error", "");
        }
      });
    for (auto& t : threads) t.join();
    const long growth = memory.mib();
    probe.report(k.what, growth);
    probe.check_p99();
    EXPECT_TRUE(running(server.pid())) << "the server ended";
    std::string seen;
    for (const auto& [status, count] : statuses)
      seen += " " + std::to_string(status) + " x" + std::to_string(count);
    // Refused, or refused for now when the budget had no room.
    EXPECT_GT(statuses[k.status], 0) << seen;
    EXPECT_EQ(statuses[k.status] + statuses[503], 2 * posters) << seen;
    EXPECT_EQ(refusal, k.error);
    EXPECT_LE(growth, k.budget_mib + kMemoryMarginMib) << "peak memory grew by " << growth << " MiB";
    // Nothing was stored: the conversation is still at epoch 0.
    EXPECT_EQ(server.request("GET", path + "/group-info", owner.token).status, 404);
  }
}

// The server's processor time so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stol(field);  // utime, stime
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A chunked upload in chunks of one byte costs about what the same upload in
// chunks of 16 KiB costs, not many times more.
TEST(Attacks, ABodyOfTinyChunksCostsLittleMoreThanItsBytes) {
  ServerProcess server;
  Session a = register_and_login(server, "alice");
  const std::size_t size = sized<std::size_t>(512 << 10, 4 << 20);
  auto upload = [&](std::size_t chunk) {
    const std::string id = new_attachment(server, a, static_cast<int64_t>(size));
    std::string wire = "PUT /api/v1/attachments/" + id +
                       "/blob HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + a.token +
                       "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", chunk);
    const std::string piece = line + std::string(chunk, 'x') + "\r\n";
    wire.reserve(wire.size() + size / chunk * piece.size() + 8);
    for (std::size_t sent = 0; sent < size; sent += chunk) wire += piece;
    wire += "0\r\n\r\n";
    const double start = cpu_seconds(server.pid());
    RawTls c(server.port(), server.cert_path());
    EXPECT_TRUE(c.connected() && c.send(wire));
    bool closed = false;
    EXPECT_EQ(statuses(parse_answers(c.read_all(closed))), "204") << chunk;
    return cpu_seconds(server.pid()) - start;
  };
  const double large = upload(16384);
  const double tiny = upload(1);
  std::printf(
      "[  figures ] %zu KiB in chunks of 16 KiB: %.2f s of the server's processor time, in chunks of one "
      "byte: %.2f s\n",
      size >> 10, large, tiny);
  std::fflush(stdout);
  // Its chunk lines are six times its bytes, each one parsed in place: a
  // measure of processor time (a quarter of what a parse of each line into
  // a string of its own takes), in the full runs only.
  if (full_sizes()) {
    EXPECT_LT(tiny, 0.06 * static_cast<double>(size >> 20)) << "s of the server's processor time";
  }
}

// 40 000 attachments waiting: a new one is made in time independent of
// their count (their expiry is indexed).
TEST(Attacks, AttachmentsAreMadeInTimeIndependentOfTheirCount) {
  if (!full_sizes()) GTEST_SKIP() << "a measure of time: with RELAY_ATTACK_SIZES=full only";
  ServerProcess server;
  Session a = register_and_login(server, "alice");
  auto conv = server.json("POST", "/api/v1/conversations", a.token, Json{{"kind", "group"}, {"name", "x"}});
  const Json att{{"conversation_id", conv.json["id"]},
                 {"blob_name", "a.blob"},
                 {"size_bytes", 1000},
                 {"expires_at", int64_t{1} << 40}};
  std::vector<std::thread> makers;
  for (int t = 0; t < 8; ++t)
    makers.emplace_back([&] {
      httplib::SSLClient cli("127.0.0.1", server.port());
      cli.set_ca_cert_path(server.cert_path().c_str());
      cli.enable_server_certificate_verification(true);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      for (int i = 0; i < 5000; ++i)
        cli.Post("/api/v1/attachments", {{"Authorization", "Bearer " + a.token}}, att.dump(),
                 "application/json");
    });
  for (auto& t : makers) t.join();
  httplib::SSLClient cli("127.0.0.1", server.port());
  cli.set_ca_cert_path(server.cert_path().c_str());
  cli.enable_server_certificate_verification(true);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    auto r = cli.Post("/api/v1/attachments", {{"Authorization", "Bearer " + a.token}}, att.dump(),
                      "application/json");
    ASSERT_TRUE(r && r->status == 201);
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 50;
  std::printf("[  figures ] a new attachment among 40 000: %.2f ms\n", ms);
  EXPECT_LT(ms, 5.0);
}

}  // namespace
