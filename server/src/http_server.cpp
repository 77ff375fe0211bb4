#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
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

Clock::time_point time_of(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }

// How a connection moves, as the eviction sees it: when its last bytes came
// or went and, while a body or an answer is under way, up to when it has paid
// for its time at the minimum rate (each byte buys 1/rate seconds). Only the
// time the connection's thread waits for the client counts: while it works
// (reads what came, writes what the socket takes, produces the next piece of
// an answer) the clock of the transfer stands still, so that a client is never
// behind for a server that has not had the time to go on. What it owes or has
// paid ahead is bounded by the window, so that the rate is averaged over the
// window. The connection's thread writes it, the accept loop reads it.
class Meter {
 public:
  Meter(const Limits& limits, Clock::time_point now)
      : rate_(static_cast<double>(std::max<std::size_t>(limits.min_bytes_per_second, 1))),
        window_(limits.transfer_window),
        last_(now.time_since_epoch().count()),
        paid_until_(now.time_since_epoch().count()),
        stopped_at_(now.time_since_epoch().count()) {}

  // A body or an answer begins: it owes nothing and has paid nothing ahead.
  void start_transfer() {
    const auto now = Clock::now().time_since_epoch().count();
    last_.store(now);
    stopped_at_.store(now);
    paid_until_.store(now);
  }
  void moved(std::size_t bytes) {
    last_.store(Clock::now().time_since_epoch().count());
    const auto at = transfer_time(Clock::now());
    const auto bought = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / rate_));
    const auto paid = std::max(time_of(paid_until_.load()), at - window_) + bought;
    paid_until_.store(std::min(paid, at + window_).time_since_epoch().count());
  }
  // Bytes came, but not to us (a TLS handshake goes on).
  void touched() { last_.store(Clock::now().time_since_epoch().count()); }
  // The connection's thread begins, or ends, a wait for the client.
  void waiting(bool client) {
    const auto now = Clock::now();
    if (client) {
      const auto stood = now - time_of(stopped_at_.load());
      paid_until_.store((time_of(paid_until_.load()) + stood).time_since_epoch().count());
      stopped_at_.store(kRunning);
    } else {
      stopped_at_.store(now.time_since_epoch().count());
    }
  }

  Clock::duration silence(Clock::time_point now) const { return now - time_of(last_.load()); }
  // Positive when the transfer is behind the minimum rate.
  Clock::duration lag(Clock::time_point now) const {
    return transfer_time(now) - time_of(paid_until_.load());
  }

 private:
  static constexpr Clock::rep kRunning = std::numeric_limits<Clock::rep>::min();
  // Where the clock of the transfer stands.
  Clock::time_point transfer_time(Clock::time_point now) const {
    const auto stopped = stopped_at_.load();
    return stopped == kRunning ? now : std::min(now, time_of(stopped));
  }

  const double rate_;
  const Clock::duration window_;
  std::atomic<Clock::rep> last_;
  std::atomic<Clock::rep> paid_until_;
  std::atomic<Clock::rep> stopped_at_;  // kRunning while the thread waits for the client
};

// One TLS connection over a non-blocking socket: every wait is bounded by a
// deadline and ends when the server stops; what moves is told to `meter`.
class Connection {
 public:
  Connection(int fd, SSL_CTX* ctx, int stop_fd, Meter& meter)
      : fd_(fd), stop_fd_(stop_fd), ssl_(SSL_new(ctx)), meter_(meter) {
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
      meter_.touched();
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
        meter_.moved(static_cast<std::size_t>(r));
        return true;
      }
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) return false;
      if (!wait_for(err, deadline)) return fail();
    }
  }

  // Writes all of `data`; false after `stall` without progress once the
  // answer is behind the minimum rate. A full socket is writable again only
  // once a good part of its send queue has drained, which takes a slow reader
  // longer than the stall time: what counts as progress is the queue
  // shrinking, the client reading. And a client's kernel frees its receive
  // window a segment at a time, seconds apart for a slow reader: an answer
  // that has kept to the minimum rate is not cut for such a pause. One that
  // is never read is cut once it has used up what it paid ahead (at most
  // the bounded send buffer's worth, and a window).
  bool write_all(std::string_view data, Millis stall) {
    while (!data.empty()) {
      int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (r > 0) {
        data.remove_prefix(static_cast<std::size_t>(r));
        meter_.moved(static_cast<std::size_t>(r));
        continue;
      }
      const int err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_WRITE) {
        if (!wait_for(err, Clock::now() + stall)) return fail();
        continue;
      }
      int queued = send_queue();
      for (auto drained = Clock::now();;) {
        const Wait w = wait_once(POLLOUT, Clock::now() + kDrainLook);
        if (w == Wait::ready) break;
        if (w == Wait::ended) return fail();
        const auto now = Clock::now();
        if (const int q = send_queue(); q < queued) {
          queued = q;
          drained = now;
        } else if (now - drained >= stall && meter_.lag(now) > Clock::duration::zero()) {
          return fail();
        }
      }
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

  // How often a write waiting for room looks at the send queue.
  static constexpr Millis kDrainLook{250};

  // Bytes written to the socket that the client has not acknowledged yet.
  int send_queue() const {
    int n = 0;
    return ::ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : 0;
  }

  enum class Wait { ready, timeout, ended };
  // Waits for `events` until the deadline (ended: the server stops or the
  // poll failed).
  Wait wait_once(short events, Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::ceil<Millis>(deadline - Clock::now()).count();  // never wakes early
      if (left <= 0) return Wait::timeout;
      pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
      meter_.waiting(true);
      int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60000)));
      meter_.waiting(false);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return Wait::ended;
      if (fds[0].revents) return Wait::ready;  // readable, writable, or an error the next call reports
    }
  }

  // Waits until the socket can go on with what OpenSSL asked for.
  bool wait_for(int ssl_error, Clock::time_point deadline) {
    if (ssl_error == SSL_ERROR_WANT_READ) return wait_once(POLLIN, deadline) == Wait::ready;
    if (ssl_error == SSL_ERROR_WANT_WRITE) return wait_once(POLLOUT, deadline) == Wait::ready;
    return false;
  }

  int fd_;
  int stop_fd_;
  SSL* ssl_;
  Meter& meter_;
  bool handshaken_ = false;
  bool failed_ = false;
  bool shut_ = false;
};

// Why a request could not be read.
struct Refusal {
  int status = 0;  // 0: no answer, just close (peer gone, time-out while idle)
  std::string code;
};

// A chunked body's chunks are counted against the memory budget at least
// this many bytes at a time (its last step is no more than its bound).
constexpr std::size_t kChunkCountStep = 16 * 1024;

// Reads requests from one connection: `in` holds bytes received and not yet
// consumed (a pipelined next request stays there).
class RequestReader {
 public:
  RequestReader(Connection& conn, const Limits& limits) : conn_(conn), limits_(limits) {}

  // Bytes received and not yet taken (a body's first bytes come with its head).
  std::size_t buffered() const { return in_.size() - taken_; }

  // Waits for the next request's first byte; false when none comes in time.
  bool await_request() {
    if (buffered() > 0) return true;
    compact();
    return conn_.read_more(in_, Clock::now() + limits_.idle_timeout);
  }

  // Reads and parses a head; on failure `why` tells the answer.
  bool read_head(Request& req, Framing& framing, Refusal& why) {
    const auto deadline = Clock::now() + limits_.head_timeout;
    compact();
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

  // Reads the body framed as the head said, refusing it past `limit`. The
  // bytes of a chunked body are counted by `charge` as they come (false: no
  // memory for them). A body waits at most the stall time for each piece;
  // how fast it comes is for the eviction to judge.
  bool read_body(Request& req, const Framing& framing, std::size_t limit,
                 const std::function<bool(std::size_t)>& charge, Refusal& why) {
    if (!framing.chunked) {
      if (framing.length > limit) return refuse(why, 413, "payload_too_large");
      const auto length = static_cast<std::size_t>(framing.length);
      return take(length, req.body, length, why);
    }
    // What the body's chunks were counted for: small chunks are counted a
    // step ahead, so that a body of tiny chunks costs its bytes, not a
    // count of the budget for each.
    std::size_t counted = 0;
    for (;;) {
      uint64_t size = 0;
      if (!chunk_size(size, why)) return false;
      if (size == 0) break;
      if (size > limit - req.body.size()) return refuse(why, 413, "payload_too_large");
      const std::size_t needed = req.body.size() + static_cast<std::size_t>(size);
      if (needed > counted) {
        const std::size_t more = std::min(std::max(needed - counted, kChunkCountStep), limit - counted);
        if (!charge(more)) return refuse(why, 503, "server_busy");
        counted += more;
      }
      if (!take(static_cast<std::size_t>(size), req.body, limit, why) || !crlf(why)) return false;
    }
    // Trailer fields are read and dropped.
    for (std::size_t n = 0;; ++n) {
      std::string_view line;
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

  // Drops the bytes taken from the front of the buffer.
  void compact() {
    in_.erase(0, taken_);
    taken_ = 0;
  }

  bool more(Refusal& why) {
    const auto stall = Clock::now() + limits_.stall_timeout;
    compact();
    if (conn_.read_more(in_, stall)) return true;
    why = Clock::now() >= stall ? Refusal{408, "request_timeout"} : Refusal{};
    return false;
  }

  // Moves `n` bytes from the connection to the end of `out`. Its room grows
  // with what has come (doubling, to `most` bytes at most), never ahead of
  // the bytes: a body that stalls holds only what it sent.
  bool take(std::size_t n, std::string& out, std::size_t most, Refusal& why) {
    while (n > 0) {
      if (buffered() == 0 && !more(why)) return false;
      std::size_t k = std::min(n, buffered());
      if (out.size() + k > out.capacity())
        out.reserve(std::min(most, std::max(out.size() + k, 2 * out.capacity())));
      out.append(in_, taken_, k);
      taken_ += k;
      n -= k;
    }
    return true;
  }

  // The size of the next chunk, from its line: hex digits, maybe
  // whitespace and extensions after a semicolon, then CRLF. The usual line
  // (digits and CRLF, all in the buffer) is read where it lies.
  bool chunk_size(uint64_t& size, Refusal& why) {
    const char* at = in_.data() + taken_;
    const std::size_t left = buffered();
    std::size_t digits = 0;
    uint64_t value = 0;
    for (int h = 0; digits < left && digits < 16 && (h = hex_value(at[digits])) >= 0; ++digits)
      value = value * 16 + static_cast<uint64_t>(h);
    if (digits > 0 && digits <= 15 && digits + 2 <= left && at[digits] == '\r' && at[digits + 1] == '\n') {
      size = value;
      taken_ += digits + 2;
      return true;
    }
    std::string_view line;
    if (!line_of(line, 1024, why)) return false;
    const std::string_view size_text = trim_ows(line.substr(0, line.find(';')));
    if (size_text.empty() || size_text.size() > 15) return refuse(why, 400, "invalid_chunk");
    size = 0;
    for (char c : size_text) {
      if (hex_value(c) < 0) return refuse(why, 400, "invalid_chunk");
      size = size * 16 + static_cast<uint64_t>(hex_value(c));
    }
    return true;
  }

  // One CRLF-terminated line of at most `max` bytes, without its CRLF, seen
  // where it lies in the buffer (until the next read). Lines are taken by
  // moving past them, never by moving the rest of the buffer or copying
  // them: a body of tiny chunks costs no more than its bytes.
  bool line_of(std::string_view& line, std::size_t max, Refusal& why) {
    std::size_t eol;
    while ((eol = line_end()) == std::string::npos) {
      if (buffered() > max) return refuse(why, 400, "invalid_chunk");
      if (!more(why)) return false;
    }
    if (eol - taken_ > max) return refuse(why, 400, "invalid_chunk");
    line = std::string_view(in_).substr(taken_, eol - taken_);
    taken_ = eol + 2;
    return true;
  }

  // Where the CRLF after the bytes not yet taken begins, if it came.
  std::size_t line_end() const {
    const char* from = in_.data() + taken_;
    const char* end = in_.data() + in_.size();
    while (from < end) {
      const auto* cr =
          static_cast<const char*>(std::memchr(from, '\r', static_cast<std::size_t>(end - from)));
      if (!cr || cr + 1 == end) return std::string::npos;
      if (cr[1] == '\n') return static_cast<std::size_t>(cr - in_.data());
      from = cr + 1;
    }
    return std::string::npos;
  }

  // The CRLF that ends a chunk's data.
  bool crlf(Refusal& why) {
    while (buffered() < 2)
      if (!more(why)) return false;
    if (in_[taken_] != '\r' || in_[taken_ + 1] != '\n') return refuse(why, 400, "invalid_chunk");
    taken_ += 2;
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
    // Kept only when it is one of the two versions served: an answer never
    // repeats the client's own text.
    const std::string_view version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(why, 400, "bad_request");
    req.version = std::string(version);
    if (!is_token(req.method) || req.target.empty() || req.target[0] != '/')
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
    // One Host, and in HTTP/1.1 always one: where a request is meant to go
    // is never left for two readers to tell apart.
    const auto hosts = std::count_if(req.headers.begin(), req.headers.end(),
                                     [](const auto& h) { return h.first == "host"; });
    if (hosts > 1 || (hosts == 0 && req.version == "HTTP/1.1")) return refuse(why, 400, "bad_request");
    return true;
  }

  Connection& conn_;
  const Limits& limits_;
  std::string in_;
  std::size_t taken_ = 0;  // the bytes at the front of `in_` already taken
};

bool keeps_alive(const Request& req) {
  std::string conn = lower(req.get_header_value("connection"));
  if (req.version == "HTTP/1.0") return conn == "keep-alive";
  return conn != "close";
}

// Writes the answer; false when the connection must end. Each write may
// wait the stall time for the client; how fast it reads is for the eviction
// to judge. A stream's own work between its pieces is told to `sending`
// (false while the stream produces, true while a piece goes out; it answers
// false when the connection must end).
bool write_response(Connection& conn, const Limits& limits, const Request& req, Response& res, bool keep,
                    int remaining, const std::function<bool(bool)>& sending = {}) {
  auto pace = [&](bool send) { return !sending || sending(send); };
  if (!keep) res.close = true;
  // One of the two versions this server reads, never the request's own text.
  std::string head = req.version == "HTTP/1.0" ? "HTTP/1.0" : "HTTP/1.1";
  head += " " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
  const bool bodiless = bodiless_status(res.status);
  const bool sized = res.stream && res.stream_length && !bodiless;
  const bool chunked =
      res.stream && !res.stream_length && !bodiless && req.method != "HEAD" && req.version == "HTTP/1.1";
  for (const auto& [name, value] : res.headers) {
    std::string key = lower(name);
    if (key == "content-length" || key == "transfer-encoding" || key == "connection") continue;
    head += name + ": " + value + "\r\n";
  }
  if (chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else if (!bodiless)
    head += "Content-Length: " + std::to_string(sized ? *res.stream_length : res.body.size()) + "\r\n";
  if (res.close)
    head += "Connection: close\r\n";
  else
    head += "Connection: keep-alive\r\nKeep-Alive: timeout=" +
            std::to_string(limits.idle_timeout.count() / 1000) + ", max=" + std::to_string(remaining) +
            "\r\n";
  head += "\r\n";

  const Millis stall = limits.stall_timeout;
  const bool with_body = !bodiless && req.method != "HEAD" && !chunked && !sized;
  if (with_body && res.body.size() <= 65536) {
    head += res.body;
    if (!conn.write_all(head, stall)) return false;
  } else {
    if (!conn.write_all(head, stall)) return false;
    if (with_body && !conn.write_all(res.body, stall)) return false;
  }
  if (sized && req.method != "HEAD") {
    const uint64_t length = *res.stream_length;
    uint64_t sent = 0;
    bool ok = pace(false);
    if (ok)
      res.stream([&](std::string_view piece) {
        if (!ok || piece.size() > length - sent) return ok = false;
        ok = pace(true) && conn.write_all(piece, stall) && pace(false);
        sent += piece.size();
        return ok;
      });
    if (!ok || !pace(true) || sent != length) return false;
  } else if (chunked) {
    bool ok = pace(false);
    if (ok)
      res.stream([&](std::string_view piece) {
        if (!ok || piece.empty()) return ok;
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        ok = pace(true) && conn.write_all(size_line, stall) && conn.write_all(piece, stall) &&
             conn.write_all("\r\n", stall) && pace(false);
        return ok;
      });
    if (!ok || !pace(true) || !conn.write_all("0\r\n\r\n", stall)) return false;
  }
  return !res.close;
}

// A refusal for want of memory: the client may try again soon.
Response busy_response() {
  Response res = error_response(503, "server_busy");
  res.set_header("Retry-After", "1");
  return res;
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

bool MemoryBudget::try_take(std::size_t n) {
  std::size_t used = used_.load();
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    share_ = std::move(other.share_);
    tally_ = std::exchange(other.tally_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool BudgetShare::try_take(std::size_t n) {
  std::size_t used = used_.load();
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void Reservation::share(std::shared_ptr<BudgetShare> share) {
  if (share_) share_->give(size_);
  share_ = std::move(share);
  if (share_) share_->take(size_);
}

bool Reservation::grow(std::size_t n) {
  if (!budget_) return false;
  if (size_ + n > MemoryBudget::kAlwaysAdmitted) {
    if (share_ && !share_->try_take(n)) return false;
    if (!budget_->try_take(n)) {
      if (share_) share_->give(n);
      return false;
    }
  } else {
    budget_->take(n);
    if (share_) share_->take(n);
  }
  size_ += n;
  if (tally_) tally_->fetch_add(n);
  return true;
}

void Reservation::force(std::size_t n) {
  if (!budget_) return;
  budget_->take(n);
  if (share_) share_->take(n);
  size_ += n;
  if (tally_) tally_->fetch_add(n);
}

void Reservation::count_in(std::atomic<std::size_t>& tally) {
  if (tally_) tally_->fetch_sub(size_);
  tally_ = &tally;
  tally_->fetch_add(size_);
}

void Reservation::release() {
  if (budget_) budget_->give(size_);
  if (share_) share_->give(size_);
  if (tally_) tally_->fetch_sub(size_);
  size_ = 0;
}

namespace {
// A connection that has sent nothing this long after it was accepted is
// silent; before that, its silence counts this many times. A client sends
// its hello once it runs after its connect: on a busy machine, tens of
// milliseconds later.
constexpr Millis kSilentAfter{250};
constexpr int kEarlySilenceWeight = 20;
}  // namespace

// One open connection, as the accept loop and the eviction see it. Until it
// has spoken it waits in the accept loop's room, then in the queue for a
// worker; its worker moves it from phase to phase. The eviction may close a
// connection no worker has yet, or move one a worker has to `evicted` and
// shut its socket down, which ends every wait of that worker at once.
struct Server::Slot {
  enum Phase { handshake, idle, head, body, handler, answer, evicted };
  enum Holder { room, queued, worker };

  Slot(int socket, Clock::time_point when, std::string peer, const Limits& limits)
      : fd(socket),
        accepted(when),
        address(std::move(peer)),
        since(when.time_since_epoch().count()),
        meter(limits, when) {}

  // False when the connection was evicted: it must end.
  bool enter(Phase next) {
    if (next == body || next == answer) meter.start_transfer();
    return move_to(next);
  }
  // A streamed answer produces its next piece (a request being served, not
  // to be evicted), or sends it (an answer, metered where it stopped).
  bool stream(bool send) { return move_to(send ? answer : handler); }
  bool move_to(Phase next) {
    since.store(Clock::now().time_since_epoch().count());
    int current = phase.load();
    while (current != evicted)
      if (phase.compare_exchange_weak(current, next)) return true;
    return false;
  }

  // Whether the eviction may take this connection (with the server's mutex
  // held) and how it ranks: a lower tier goes first, then a longer lag.
  // First those that never spoke, then those idle between requests, then by
  // how long a handshake or a head has been silent or how far a body or an
  // answer is behind the minimum rate. A request being served, and a body or
  // an answer at the minimum rate, are never taken. A client sends its hello
  // as soon as it is connected, but a connection accepted a moment ago may
  // not have had the time: until it is clearly silent, its silence ranks
  // among those of the connections that spoke, weighted.
  bool evictable(Clock::time_point now, int& tier, Clock::duration& lag) const {
    if (holder == room) {
      lag = now - accepted;
      tier = lag >= kSilentAfter ? 0 : 2;
      if (tier == 2) lag *= kEarlySilenceWeight;
      return true;
    }
    if (holder == queued) {
      tier = 2;
      lag = now - accepted;
      return true;
    }
    switch (phase.load()) {
      case idle:
        tier = 1;
        lag = now - time_of(since.load());
        return true;
      case handshake:
      case head:
        tier = 2;
        lag = meter.silence(now);
        return true;
      case body:
      case answer:
        tier = 2;
        lag = meter.lag(now);
        return lag > Clock::duration::zero();
      default:
        return false;
    }
  }

  const int fd;
  const Clock::time_point accepted;
  const std::string address;  // the peer's IP address
  Holder holder = room;       // guarded by the server's mutex
  std::atomic<int> phase{handshake};
  std::atomic<Clock::rep> since;  // when the phase began
  Meter meter;
  std::atomic<std::size_t> charged{0};  // bytes of the memory budget its requests hold
};

namespace {
// Threads that served a connection wait this long for the next one; at most
// this many wait at a time.
constexpr Millis kWorkerLinger{30000};
constexpr std::size_t kMaxIdleWorkers = 32;

std::string peer_address(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = "";
  if (!::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) return "";
  return text;
}
}  // namespace

Server::Server(SSL_CTX* ctx, Limits limits, AdmitFn admit, ServeFn serve)
    : ctx_(ctx, &SSL_CTX_free),
      limits_(limits),
      admit_(std::move(admit)),
      serve_(std::move(serve)),
      memory_(limits.memory_budget) {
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

// Ends a connection that no worker has (parked or queued).
void Server::close_unserved(Slot* slot) {
  if (slot->holder == Slot::room)
    room_.erase(std::find(room_.begin(), room_.end(), slot));
  else
    queue_.erase(std::find(queue_.begin(), queue_.end(), slot));
  const int fd = slot->fd;
  slots_.remove_if([slot](const Slot& s) { return &s == slot; });
  ::close(fd);
}

// Closes the connection that gives least for what it holds (Slot::evictable).
// False when none may be taken.
bool Server::evict_one() {
  for (;;) {
    const auto now = Clock::now();
    Slot* victim = nullptr;
    int victim_tier = 0;
    Clock::duration victim_lag{};
    for (auto& slot : slots_) {
      int tier = 0;
      Clock::duration lag{};
      if (!slot.evictable(now, tier, lag)) continue;
      if (!victim || tier < victim_tier || (tier == victim_tier && lag > victim_lag)) {
        victim = &slot;
        victim_tier = tier;
        victim_lag = lag;
      }
    }
    if (!victim) return false;
    if (victim->holder == Slot::room) {
      // Its hello may have come since the accept loop last looked.
      pollfd hello{victim->fd, POLLIN, 0};
      if (::poll(&hello, 1, 0) > 0) {
        room_.erase(std::find(room_.begin(), room_.end(), victim));
        queue(victim);
        continue;
      }
    }
    if (victim->holder != Slot::worker) {
      close_unserved(victim);
      return true;
    }
    int current = victim->phase.load();
    if (current == Slot::handler || current == Slot::evicted ||
        !victim->phase.compare_exchange_strong(current, Slot::evicted))
      continue;  // it moved on meanwhile: look again
    ++evicted_;
    ::shutdown(victim->fd, SHUT_RDWR);
    return true;
  }
}

void Server::evict_for_memory(std::size_t bytes, const Slot& asking) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  std::vector<std::pair<Clock::duration, Slot*>> lagging;
  for (auto& slot : slots_) {
    int tier = 0;
    Clock::duration lag{};
    const int phase = slot.phase.load();
    // Only those well behind (half a window's worth): the refused request
    // has its answer already, this only makes room for its next try.
    if (&slot != &asking && slot.holder == Slot::worker && (phase == Slot::body || phase == Slot::answer) &&
        slot.charged.load() > 0 && slot.evictable(now, tier, lag) && lag >= limits_.transfer_window / 2)
      lagging.emplace_back(lag, &slot);
  }
  std::sort(lagging.begin(), lagging.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::size_t freed = 0;
  for (const auto& [lag, slot] : lagging) {
    if (freed >= bytes) break;
    int current = slot->phase.load();
    if ((current != Slot::body && current != Slot::answer) ||
        !slot->phase.compare_exchange_strong(current, Slot::evicted))
      continue;
    ++evicted_;
    freed += slot->charged.load();
    ::shutdown(slot->fd, SHUT_RDWR);
  }
}

void Server::queue(Slot* slot) {
  slot->holder = Slot::queued;
  queue_.push_back(slot);
}

// Starts threads for the queued connections that no idle worker (or one
// about to be free) takes.
void Server::start_workers() {
  std::size_t spawn = 0;
  {
    std::lock_guard lock(mu_);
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
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      close_unserved(queue_.back());
    }
  }
}

bool Server::run() {
  if (listen_fd_ < 0) return false;
  std::vector<pollfd> fds;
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

    // Parked connections that sent something go to the queue for a worker;
    // those silent past their handshake time end.
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      std::vector<Slot*> still;
      for (std::size_t i = 0; i < room_.size(); ++i) {
        Slot* slot = room_[i];
        if (fds[i + 2].revents) {
          queue(slot);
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
    start_workers();

    if (!(fds[0].revents & POLLIN)) continue;
    // A client's hello has often come by the time it is accepted: such a
    // connection goes to the queue at once.
    for (int accepted = 0; accepted < 64; ++accepted) {
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(Millis(10));
        break;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int send_buffer = static_cast<int>(std::min<std::size_t>(limits_.send_buffer, INT32_MAX / 2));
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
      pollfd hello{fd, POLLIN, 0};
      const bool spoke = ::poll(&hello, 1, 0) > 0;
      std::lock_guard lock(mu_);
      if (slots_.size() - evicted_ >= limits_.max_connections && !evict_one()) {
        ::close(fd);  // none may make room: the client sees this one end at once
        continue;
      }
      Slot* slot = &slots_.emplace_back(fd, Clock::now(), peer_address(addr), limits_);
      if (spoke)
        queue(slot);
      else
        room_.push_back(slot);
    }
    start_workers();
  }
  {
    std::unique_lock lock(mu_);
    while (!room_.empty()) close_unserved(room_.back());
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
      slot->holder = Slot::worker;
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
  Connection conn(slot.fd, ctx_.get(), stop_pipe_[0], slot.meter);
  if (!conn.handshake(slot.accepted + limits_.handshake_timeout)) return;
  RequestReader reader(conn, limits_);
  for (int served = 0; served < limits_.max_requests_per_connection && !stopped_; ++served) {
    // Until its first request comes, a connection is still opening (it ranks
    // as a handshake), not idle between requests.
    if ((served > 0 && !slot.enter(Slot::idle)) || !reader.await_request() || !slot.enter(Slot::head)) return;
    Request req;
    req.remote_address = slot.address;
    Framing framing;
    Refusal why;
    Response res;
    // Answers a request whose bytes were not all read, and ends the connection.
    auto refuse = [&](Response answer) {
      if (!slot.enter(Slot::answer)) return;
      write_response(conn, limits_, req, answer, false, 0);
      conn.linger();
    };
    auto refusal = [](const Refusal& why) {
      return why.status == 503 ? busy_response() : error_response(why.status, why.code);
    };
    if (!reader.read_head(req, framing, why)) {
      if (why.status != 0) refuse(refusal(why));
      return;
    }
    if (!slot.enter(Slot::handler)) return;
    const int remaining = limits_.max_requests_per_connection - served - 1;
    const bool keep = keeps_alive(req) && remaining > 0;
    std::size_t limit = 0;
    try {
      if (!admit_(req, framing, limit, res)) {
        if (framing.has_body()) return refuse(std::move(res));  // the body stays unread
        if (!slot.enter(Slot::answer) || !write_response(conn, limits_, req, res, keep, remaining)) return;
        continue;
      }
    } catch (const std::exception&) {
      return refuse(error_response(500, "internal_error"));
    }
    // The body counts against the memory budget from its announced length
    // (a chunked one as it comes), for as long as the request lasts.
    Reservation body_memory(memory_);
    body_memory.share(req.share);
    body_memory.count_in(slot.charged);
    const std::size_t weight = std::max<std::size_t>(req.body_weight, 1);
    if (framing.has_body()) {
      if (!framing.chunked && framing.length > limit) return refuse(error_response(413, "payload_too_large"));
      const auto cost = static_cast<std::size_t>(framing.length) * weight;
      if (!framing.chunked && !body_memory.grow(cost)) {
        evict_for_memory(cost, slot);  // so that the client's next try finds room
        return refuse(busy_response());
      }
      if (!slot.enter(Slot::body)) return;
      slot.meter.moved(reader.buffered());  // what came with the head counts
      if (iequals(req.get_header_value("expect"), "100-continue") && req.version == "HTTP/1.1" &&
          !conn.write_all("HTTP/1.1 100 Continue\r\n\r\n", limits_.stall_timeout))
        return;
      auto charge = [&](std::size_t n) {
        if (body_memory.grow(n * weight)) return true;
        evict_for_memory(n * weight, slot);
        return false;
      };
      if (!reader.read_body(req, framing, limit, charge, why)) {
        if (why.status != 0) refuse(refusal(why));
        return;
      }
      if (!slot.enter(Slot::handler)) return;
    }
    try {
      serve_(req, res);
    } catch (const std::exception&) {
      res = error_response(500, "internal_error");
    }
    struct Told {
      std::function<void()>& sent;
      ~Told() {
        if (sent) sent();
      }
    } told{res.sent};
    // The body is done with once the handler has answered: it goes, and
    // stops counting, before the answer is sent, so that the client's next
    // request never finds this one's body still counted.
    std::string().swap(req.body);
    body_memory.release();
    // What the answer holds counts until it is sent (at least its size).
    if (!res.memory.bound()) {
      res.memory = Reservation(memory_);
      res.memory.share(req.share);
    }
    if (res.memory.size() < res.body.size()) res.memory.force(res.body.size() - res.memory.size());
    res.memory.count_in(slot.charged);
    if (!slot.enter(Slot::answer) || !write_response(conn, limits_, req, res, keep, remaining,
                                                     [&](bool send) { return slot.stream(send); }))
      return;
  }
}

}  // namespace relay::http
