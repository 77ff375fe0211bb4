#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace relay::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// RFC 9110 token characters (method and header names).
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences become bytes; anything else is kept as is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool parse_decimal(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 18) return false;  // at most 10^18 - 1: no overflow
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Answers that carry no body and no Content-Length.
bool bodiless_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// One TLS connection over a non-blocking socket: every wait is bounded by a
// deadline and ends when the server stops.
class Connection {
 public:
  Connection(int fd, SSL_CTX* ctx, int stop_fd) : fd_(fd), stop_fd_(stop_fd), ssl_(SSL_new(ctx)) {
    if (ssl_) SSL_set_fd(ssl_, fd_);
  }
  // The socket stays open: its owner closes it.
  ~Connection() {
    if (ssl_) {
      if (handshaken_ && !failed_ && !shut_) SSL_shutdown(ssl_);  // one try: the socket does not block
      SSL_free(ssl_);
    }
    ERR_clear_error();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool handshake(Clock::time_point deadline) {
    if (!ssl_) return false;
    for (;;) {
      int r = SSL_accept(ssl_);
      if (r == 1) return handshaken_ = true;
      if (!wait_for(SSL_get_error(ssl_, r), deadline)) return fail();
    }
  }

  // Appends what arrives (at least one byte) to `buf`; false when the peer
  // closed, the deadline passed, the server stops or the connection failed.
  bool read_more(std::string& buf, Clock::time_point deadline, std::size_t max = 16384) {
    char tmp[16384];
    max = std::min(max, sizeof tmp);
    for (;;) {
      int r = SSL_read(ssl_, tmp, static_cast<int>(max));
      if (r > 0) {
        buf.append(tmp, static_cast<std::size_t>(r));
        return true;
      }
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) return false;
      if (!wait_for(err, deadline)) return fail();
    }
  }

  // Writes all of `data`; each wait ends at `deadline` or after `stall` without progress.
  bool write_all(std::string_view data, Clock::time_point deadline, Millis stall) {
    while (!data.empty()) {
      int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (r > 0) {
        data.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      if (!wait_for(SSL_get_error(ssl_, r), std::min(deadline, Clock::now() + stall))) return fail();
    }
    return true;
  }

  // After an answer that leaves request bytes unread: stops sending, then
  // reads and drops what the client still sends (for two seconds at most,
  // and half a second without any), so that closing does not reset the
  // connection, and lose the answer, before the client has read it.
  void linger() {
    if (!failed_) SSL_shutdown(ssl_);
    shut_ = true;
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = Clock::now() + Millis(2000);
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) continue;
      if (n == 0 || (errno != EAGAIN && errno != EINTR) ||
          !wait_for(SSL_ERROR_WANT_READ, std::min(deadline, Clock::now() + Millis(500))))
        return;
    }
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  // Waits until the socket can go on with what OpenSSL asked for.
  bool wait_for(int ssl_error, Clock::time_point deadline) {
    short events = 0;
    if (ssl_error == SSL_ERROR_WANT_READ)
      events = POLLIN;
    else if (ssl_error == SSL_ERROR_WANT_WRITE)
      events = POLLOUT;
    else
      return false;
    for (;;) {
      auto left = std::chrono::ceil<Millis>(deadline - Clock::now()).count();  // never wakes early
      if (left <= 0) return false;
      pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return false;
      if (fds[0].revents) return true;  // readable, writable, or an error the next call reports
    }
  }

  int fd_;
  int stop_fd_;
  SSL* ssl_;
  bool handshaken_ = false;
  bool failed_ = false;
  bool shut_ = false;
};

// Why a request could not be read.
struct Refusal {
  int status = 0;  // 0: no answer, just close (peer gone, time-out while idle)
  std::string code;
};

// Reads requests from one connection: `in` holds bytes received and not yet
// consumed (a pipelined next request stays there).
class RequestReader {
 public:
  RequestReader(Connection& conn, const Limits& limits) : conn_(conn), limits_(limits) {}

  // Waits for the next request's first byte; false when none comes in time.
  bool await_request() {
    if (!in_.empty()) return true;
    return conn_.read_more(in_, Clock::now() + limits_.idle_timeout);
  }

  // Reads and parses a head; on failure `why` tells the answer.
  bool read_head(Request& req, Framing& framing, Refusal& why) {
    const auto deadline = Clock::now() + limits_.head_timeout;
    std::size_t scanned = 0;
    std::size_t end = std::string::npos;
    while ((end = in_.find("\r\n\r\n", scanned)) == std::string::npos) {
      // The request line alone has its own bound.
      auto first_eol = in_.find("\r\n");
      if (first_eol == std::string::npos ? in_.size() > limits_.max_request_line
                                         : first_eol > limits_.max_request_line) {
        why = {414, "uri_too_long"};
        return false;
      }
      if (in_.size() >= limits_.max_head) {
        why = {431, "headers_too_large"};
        return false;
      }
      scanned = in_.size() >= 3 ? in_.size() - 3 : 0;
      if (!conn_.read_more(in_, deadline, limits_.max_head - in_.size())) {
        why = Clock::now() >= deadline ? Refusal{408, "request_timeout"} : Refusal{};
        return false;
      }
    }
    if (end + 4 > limits_.max_head) {
      why = {431, "headers_too_large"};
      return false;
    }
    std::string head = in_.substr(0, end + 2);  // each line with its CRLF
    in_.erase(0, end + 4);
    return parse_head(head, req, framing, why);
  }

  // Reads the body framed as the head said, refusing it past `limit`.
  bool read_body(Request& req, const Framing& framing, std::size_t limit, Refusal& why) {
    const uint64_t expected = framing.chunked ? limit : framing.length;
    const auto deadline = Clock::now() + limits_.transfer_grace +
                          Millis(expected * 1000 / std::max<std::size_t>(limits_.min_bytes_per_second, 1));
    deadline_ = deadline;
    if (!framing.chunked) {
      if (framing.length > limit) {
        why = {413, "payload_too_large"};
        return false;
      }
      return take(static_cast<std::size_t>(framing.length), req.body, why);
    }
    for (;;) {
      std::string line;
      if (!line_of(line, 1024, why)) return false;
      auto semi = line.find(';');
      std::string_view size_text = trim_ows(std::string_view(line).substr(0, semi));
      uint64_t size = 0;
      if (size_text.empty() || size_text.size() > 15) return refuse(why, 400, "invalid_chunk");
      for (char c : size_text) {
        if (hex_value(c) < 0) return refuse(why, 400, "invalid_chunk");
        size = size * 16 + static_cast<uint64_t>(hex_value(c));
      }
      if (size == 0) break;
      if (size > limit - req.body.size()) return refuse(why, 413, "payload_too_large");
      if (!take(static_cast<std::size_t>(size), req.body, why)) return false;
      std::string crlf;
      if (!take(2, crlf, why)) return false;
      if (crlf != "\r\n") return refuse(why, 400, "invalid_chunk");
    }
    // Trailer fields are read and dropped.
    for (std::size_t n = 0;; ++n) {
      std::string line;
      if (!line_of(line, limits_.max_header_line, why)) return false;
      if (line.empty()) return true;
      if (n >= limits_.max_header_count) return refuse(why, 431, "headers_too_large");
    }
  }

 private:
  static bool refuse(Refusal& why, int status, const char* code) {
    why = {status, code};
    return false;
  }

  bool more(Refusal& why) {
    auto stall = Clock::now() + limits_.stall_timeout;
    if (conn_.read_more(in_, std::min(deadline_, stall))) return true;
    why = Clock::now() >= deadline_ || Clock::now() >= stall ? Refusal{408, "request_timeout"} : Refusal{};
    return false;
  }

  // Moves `n` bytes from the connection to the end of `out`.
  bool take(std::size_t n, std::string& out, Refusal& why) {
    if (out.empty()) out.reserve(n);  // a whole body of a known length, or the first chunk
    while (n > 0) {
      if (in_.empty() && !more(why)) return false;
      std::size_t k = std::min(n, in_.size());
      out.append(in_, 0, k);
      in_.erase(0, k);
      n -= k;
    }
    return true;
  }

  // One CRLF-terminated line of at most `max` bytes, without its CRLF.
  bool line_of(std::string& line, std::size_t max, Refusal& why) {
    std::size_t eol;
    while ((eol = in_.find("\r\n")) == std::string::npos) {
      if (in_.size() > max) return refuse(why, 400, "invalid_chunk");
      if (!more(why)) return false;
    }
    if (eol > max) return refuse(why, 400, "invalid_chunk");
    line = in_.substr(0, eol);
    in_.erase(0, eol + 2);
    return true;
  }

  bool parse_head(const std::string& head, Request& req, Framing& framing, Refusal& why) {
    std::size_t pos = head.find("\r\n");
    if (pos > limits_.max_request_line) return refuse(why, 414, "uri_too_long");
    std::string_view line(head.data(), pos);
    // method SP request-target SP HTTP-version
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
      return refuse(why, 400, "bad_request");
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(line.substr(sp2 + 1));
    if (!is_token(req.method) || req.target.empty() || req.target[0] != '/' ||
        (req.version != "HTTP/1.1" && req.version != "HTTP/1.0"))
      return refuse(why, 400, "bad_request");
    if (std::any_of(req.target.begin(), req.target.end(),
                    [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
      return refuse(why, 400, "bad_request");
    req.path = percent_decode(std::string_view(req.target).substr(0, req.target.find('?')));

    for (pos += 2; pos < head.size();) {
      std::size_t eol = head.find("\r\n", pos);
      std::string_view field(head.data() + pos, eol - pos);
      pos = eol + 2;
      if (field.size() > limits_.max_header_line || req.headers.size() >= limits_.max_header_count)
        return refuse(why, 431, "headers_too_large");
      auto colon = field.find(':');
      // No folded lines, no space before the colon, no bare CR or LF inside.
      if (colon == std::string_view::npos || !is_token(field.substr(0, colon)) ||
          field.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return refuse(why, 400, "bad_request");
      req.headers.emplace_back(lower(field.substr(0, colon)), std::string(trim_ows(field.substr(colon + 1))));
    }

    // Body framing: exactly one of a single length or "chunked"; anything
    // that two parsers could read differently is refused.
    bool has_length = false;
    for (const auto& [name, value] : req.headers) {
      if (name == "content-length") {
        uint64_t n = 0;
        if (!parse_decimal(value, n) || (has_length && n != framing.length))
          return refuse(why, 400, "invalid_content_length");
        has_length = true;
        framing.length = n;
      } else if (name == "transfer-encoding") {
        if (framing.chunked || !iequals(value, "chunked"))
          return refuse(why, 501, "unsupported_transfer_encoding");
        framing.chunked = true;
      }
    }
    if (framing.chunked && (has_length || req.version == "HTTP/1.0")) return refuse(why, 400, "bad_request");
    return true;
  }

  Connection& conn_;
  const Limits& limits_;
  std::string in_;
  Clock::time_point deadline_{};
};

bool keeps_alive(const Request& req) {
  std::string conn = lower(req.get_header_value("connection"));
  if (req.version == "HTTP/1.0") return conn == "keep-alive";
  return conn != "close";
}

// Writes the answer; false when the connection must end.
bool write_response(Connection& conn, const Limits& limits, const Request& req, Response& res, bool keep,
                    int remaining) {
  if (!keep) res.close = true;
  std::string head = req.version.empty() ? "HTTP/1.1" : req.version;
  head += " " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
  const bool bodiless = bodiless_status(res.status);
  const bool streamed = res.stream && !bodiless && req.method != "HEAD" && req.version == "HTTP/1.1";
  for (const auto& [name, value] : res.headers) {
    std::string key = lower(name);
    if (key == "content-length" || key == "transfer-encoding" || key == "connection") continue;
    head += name + ": " + value + "\r\n";
  }
  if (streamed)
    head += "Transfer-Encoding: chunked\r\n";
  else if (!bodiless)
    head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  if (res.close)
    head += "Connection: close\r\n";
  else
    head += "Connection: keep-alive\r\nKeep-Alive: timeout=" +
            std::to_string(limits.idle_timeout.count() / 1000) + ", max=" + std::to_string(remaining) +
            "\r\n";
  head += "\r\n";

  const bool with_body = !bodiless && req.method != "HEAD" && !streamed;
  const std::size_t size = head.size() + (with_body ? res.body.size() : 0);
  const auto deadline = Clock::now() + limits.transfer_grace +
                        Millis(size * 1000 / std::max<std::size_t>(limits.min_bytes_per_second, 1));
  if (with_body && res.body.size() <= 65536) {
    head += res.body;
    if (!conn.write_all(head, deadline, limits.stall_timeout)) return false;
  } else {
    if (!conn.write_all(head, deadline, limits.stall_timeout)) return false;
    if (with_body && !conn.write_all(res.body, deadline, limits.stall_timeout)) return false;
  }
  if (streamed) {
    bool ok = true;
    res.stream([&](std::string_view piece) {
      if (!ok || piece.empty()) return ok;
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      auto d = Clock::now() + limits.transfer_grace;
      ok = conn.write_all(size_line, d, limits.stall_timeout) &&
           conn.write_all(piece, d, limits.stall_timeout) && conn.write_all("\r\n", d, limits.stall_timeout);
      return ok;
    });
    if (!ok || !conn.write_all("0\r\n\r\n", Clock::now() + limits.transfer_grace, limits.stall_timeout))
      return false;
  }
  return !res.close;
}

}  // namespace

bool Request::has_header(std::string_view name) const {
  std::string key = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
}

std::string Request::get_header_value(std::string_view name) const {
  std::string key = lower(name);
  for (const auto& [n, v] : headers)
    if (n == key) return v;
  return {};
}

void Response::set_header(std::string name, std::string value) {
  for (auto& h : headers)
    if (iequals(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::set_content(std::string content, std::string content_type) {
  body = std::move(content);
  set_header("Content-Type", std::move(content_type));
}

Response error_response(int status, const std::string& code) {
  Response res;
  res.status = status;
  std::string escaped;
  for (char c : code)
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) escaped += c;
  res.set_content("{\"error\":\"" + escaped + "\"}", "application/json");
  return res;
}

// One open connection, as the accept loop and the eviction see it. Its thread
// moves it from phase to phase; the accept loop may move a waiting one
// (handshake, idle, head) to `evicted` and shut its socket down, which ends
// every wait of that thread at once.
struct Server::Slot {
  enum Phase { handshake, idle, head, busy, evicted };

  Slot(int socket, Clock::time_point when)
      : fd(socket), accepted(when), since(when.time_since_epoch().count()) {}

  // False when the connection was evicted: it must end.
  bool enter(Phase next) {
    since.store(Clock::now().time_since_epoch().count());
    int current = phase.load();
    while (current != evicted)
      if (phase.compare_exchange_weak(current, next)) return true;
    return false;
  }
  bool waiting() const {
    int p = phase.load();
    return p == handshake || p == idle || p == head;
  }

  const int fd;
  const Clock::time_point accepted;
  // Until its first bytes come, a connection waits in the accept loop's
  // poll, without a thread (guarded by the server's mutex).
  bool parked = true;
  std::atomic<int> phase{handshake};
  std::atomic<Clock::rep> since;  // when the phase began
};

namespace {
// Threads that served a connection wait this long for the next one; at most
// this many wait at a time.
constexpr Millis kWorkerLinger{30000};
constexpr std::size_t kMaxIdleWorkers = 32;
}  // namespace

Server::Server(SSL_CTX* ctx, Limits limits, AdmitFn admit, ServeFn serve)
    : ctx_(ctx, &SSL_CTX_free), limits_(limits), admit_(std::move(admit)), serve_(std::move(serve)) {
  SSL_CTX_set_mode(ctx_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Clients open a connection per call and resume their session: one ticket
  // serves the next one.
  SSL_CTX_set_num_tickets(ctx_.get(), 1);
  // A client that closes while it is being answered must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
}

Server::~Server() {
  stop();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slots_.empty() && idle_workers_ == 0; });
  }
  reap();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

int Server::bind_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error(port ? "cannot bind 127.0.0.1:" + std::to_string(port)
                                  : "cannot bind 127.0.0.1");
  }
  listen_fd_ = fd;
  return ntohs(addr.sin_port);
}

// Joins the worker threads that have ended (so that none outlives the
// server, not even in its thread-exit clean-up).
void Server::reap() {
  std::vector<std::thread::id> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (auto id : done) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    it->second.join();
    workers_.erase(it);
  }
}

// Closes the connection that has waited longest in its handshake, for its
// next request or for the rest of a request head. False when every open
// connection is busy with a request (or already told to close).
bool Server::evict_one() {
  for (;;) {
    Slot* oldest = nullptr;
    for (auto& slot : slots_)
      if (slot.waiting() && (!oldest || slot.since.load() < oldest->since.load())) oldest = &slot;
    if (!oldest) return false;
    if (oldest->parked) {
      // No thread has it: it just ends.
      room_.erase(std::find(room_.begin(), room_.end(), oldest));
      const int fd = oldest->fd;
      slots_.remove_if([oldest](const Slot& s) { return &s == oldest; });
      ::close(fd);
      return true;
    }
    int current = oldest->phase.load();
    if (current == Slot::busy || current == Slot::evicted ||
        !oldest->phase.compare_exchange_strong(current, Slot::evicted))
      continue;  // it moved on meanwhile: look again
    ++evicted_;
    ::shutdown(oldest->fd, SHUT_RDWR);
    return true;
  }
}

// Hands the parked connections that became readable to workers, starting
// threads where no idle worker (or one about to be free) takes them.
void Server::hand_over(const std::vector<Slot*>& ready) {
  std::size_t spawn = 0;
  {
    std::lock_guard lock(mu_);
    for (Slot* slot : ready) {
      slot->parked = false;
      queue_.push_back(slot);
    }
    // The worker of an evicted connection is about to end it and take the next.
    const std::size_t available = idle_workers_ + evicted_;
    spawn = queue_.size() > available ? queue_.size() - available : 0;
    work_cv_.notify_all();
  }
  for (; spawn > 0; --spawn) {
    try {
      std::thread worker([this] { work(); });
      auto id = worker.get_id();
      workers_.emplace(id, std::move(worker));
    } catch (const std::system_error&) {
      // No thread for it: the last connection no worker took yet ends.
      std::unique_lock lock(mu_);
      if (queue_.empty()) return;
      Slot* slot = queue_.back();
      queue_.pop_back();
      if (slot->phase.load() == Slot::evicted) --evicted_;
      const int fd = slot->fd;
      slots_.remove_if([slot](const Slot& s) { return &s == slot; });
      lock.unlock();
      ::close(fd);
    }
  }
}

bool Server::run() {
  if (listen_fd_ < 0) return false;
  std::vector<pollfd> fds;
  std::vector<Slot*> ready;
  while (!stopped_) {
    reap();
    // The listening socket, the stop signal, and the parked connections
    // until the first of their handshake deadlines.
    fds.assign({{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}});
    auto wake = Clock::time_point::max();
    for (Slot* slot : room_) {
      fds.push_back({slot->fd, POLLIN, 0});
      wake = std::min(wake, slot->accepted + limits_.handshake_timeout);
    }
    int timeout = -1;
    if (!room_.empty())
      timeout = static_cast<int>(
          std::clamp<long long>(std::chrono::ceil<Millis>(wake - Clock::now()).count(), 0, 60000));
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;

    // Parked connections that sent something get a worker; those silent
    // past their handshake time end.
    ready.clear();
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      std::vector<Slot*> still;
      for (std::size_t i = 0; i < room_.size(); ++i) {
        Slot* slot = room_[i];
        if (fds[i + 2].revents) {
          ready.push_back(slot);
        } else if (now >= slot->accepted + limits_.handshake_timeout) {
          const int fd = slot->fd;
          slots_.remove_if([slot](const Slot& s) { return &s == slot; });
          ::close(fd);
        } else {
          still.push_back(slot);
        }
      }
      room_.swap(still);
    }
    if (!ready.empty()) hand_over(ready);

    if (!(fds[0].revents & POLLIN)) continue;
    // A client's hello has often come by the time it is accepted: such a
    // connection goes to a worker at once.
    ready.clear();
    for (int accepted = 0; accepted < 64; ++accepted) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(Millis(10));
        break;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      pollfd hello{fd, POLLIN, 0};
      const bool spoke = ::poll(&hello, 1, 0) > 0;
      std::lock_guard lock(mu_);
      if (slots_.size() - evicted_ >= limits_.max_connections && !evict_one()) {
        ::close(fd);  // every connection is busy: the client sees this one end at once
        continue;
      }
      Slot* slot = &slots_.emplace_back(fd, Clock::now());
      if (spoke)
        ready.push_back(slot);
      else
        room_.push_back(slot);
    }
    if (!ready.empty()) hand_over(ready);
  }
  {
    std::unique_lock lock(mu_);
    for (Slot* slot : room_) {
      const int fd = slot->fd;
      slots_.remove_if([slot](const Slot& s) { return &s == slot; });
      ::close(fd);
    }
    room_.clear();
    work_cv_.notify_all();
    cv_.wait(lock, [&] { return slots_.empty() && idle_workers_ == 0; });
  }
  // Every worker has left its loop or is about to: wait for all of them.
  for (;;) {
    reap();
    std::unique_lock lock(mu_);
    if (workers_.empty()) break;
    cv_.wait(lock, [&] { return !finished_.empty(); });
  }
  return true;
}

void Server::stop() {
  if (stopped_.exchange(true)) return;
  char b = 1;
  [[maybe_unused]] auto n = ::write(stop_pipe_[1], &b, 1);
  std::lock_guard lock(mu_);
  work_cv_.notify_all();
}

// A worker thread: serves the connections handed to it, one after the
// other, and ends after lingering without one or when the server stops.
void Server::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Slot* slot = queue_.front();
      queue_.pop_front();
      lock.unlock();
      serve_connection(*slot);
      const int fd = slot->fd;
      lock.lock();
      if (slot->phase.load() == Slot::evicted) --evicted_;
      slots_.remove_if([slot](const Slot& s) { return &s == slot; });
      // No longer known to the eviction: the socket may close.
      ::close(fd);
      cv_.notify_all();
      continue;
    }
    if (stopped_ || idle_workers_ >= kMaxIdleWorkers) break;
    ++idle_workers_;
    const bool handed = work_cv_.wait_for(lock, kWorkerLinger, [&] { return !queue_.empty() || stopped_; });
    --idle_workers_;
    if (!handed) break;
  }
  finished_.push_back(std::this_thread::get_id());
  cv_.notify_all();
}

void Server::serve_connection(Slot& slot) {
  Connection conn(slot.fd, ctx_.get(), stop_pipe_[0]);
  if (!conn.handshake(slot.accepted + limits_.handshake_timeout)) return;
  RequestReader reader(conn, limits_);
  for (int served = 0; served < limits_.max_requests_per_connection && !stopped_; ++served) {
    if (!slot.enter(Slot::idle) || !reader.await_request() || !slot.enter(Slot::head)) return;
    Request req;
    Framing framing;
    Refusal why;
    Response res;
    // Answers a request whose bytes were not all read, and ends the connection.
    auto refuse = [&](Response answer) {
      write_response(conn, limits_, req, answer, false, 0);
      conn.linger();
    };
    if (!reader.read_head(req, framing, why)) {
      if (why.status != 0 && slot.enter(Slot::busy)) refuse(error_response(why.status, why.code));
      return;
    }
    if (!slot.enter(Slot::busy)) return;
    const int remaining = limits_.max_requests_per_connection - served - 1;
    const bool keep = keeps_alive(req) && remaining > 0;
    std::size_t limit = 0;
    try {
      if (!admit_(req, framing, limit, res)) {
        if (framing.has_body()) return refuse(std::move(res));  // the body stays unread
        if (!write_response(conn, limits_, req, res, keep, remaining)) return;
        continue;
      }
    } catch (const std::exception&) {
      return refuse(error_response(500, "internal_error"));
    }
    if (framing.has_body()) {
      if (!framing.chunked && framing.length > limit) return refuse(error_response(413, "payload_too_large"));
      if (iequals(req.get_header_value("expect"), "100-continue") && req.version == "HTTP/1.1" &&
          !conn.write_all("HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + limits_.transfer_grace,
                          limits_.stall_timeout))
        return;
      if (!reader.read_body(req, framing, limit, why)) {
        if (why.status != 0) refuse(error_response(why.status, why.code));
        return;
      }
    }
    try {
      serve_(req, res);
    } catch (const std::exception&) {
      res = error_response(500, "internal_error");
    }
    if (!write_response(conn, limits_, req, res, keep, remaining)) return;
  }
}

}  // namespace relay::http
