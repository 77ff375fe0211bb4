// The relay's HTTP/1.1 layer over TLS. Every request head and body is read
// with a bound on its size and a deadline, the number of open connections is
// capped, each open connection has a thread of its own (a slow client holds
// only its own; threads are kept for the next connections), and a request's
// body is always read in full or the connection closed, so that no byte of
// one request is ever taken for the next. A full server makes room for a new
// connection by closing the one that gives least for what it holds: one that
// never spoke, then one idle between requests, then the one whose handshake,
// head, body or answer has lagged longest; never a request being served nor a
// body or answer moving at the minimum rate. Bodies and answers held in
// memory count against one budget. A connection gets its thread only once its
// first bytes have come: until then it waits in the accept loop's poll.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace relay::http {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

struct Limits {
  // Beyond it, a new connection takes the place of one that waits or lags
  // (see Server); when none does, the new one is closed at once.
  std::size_t max_connections = 256;
  std::size_t max_request_line = 8192;  // 414 beyond
  std::size_t max_header_line = 8192;   // 431 beyond
  std::size_t max_header_count = 100;   // 431 beyond
  std::size_t max_head = 64 * 1024;     // request line and headers together (431)
  int max_requests_per_connection = 100;
  Millis handshake_timeout{5000};  // TCP accept to the end of the TLS handshake
  Millis idle_timeout{5000};       // keep-alive: wait for the next request's first byte
  Millis head_timeout{3000};       // a request's first byte to the end of its head
  Millis stall_timeout{5000};      // a body read or an answer write without progress
  // A body or an answer that moves slower than this, averaged over
  // `transfer_window`, lags: it may be closed to make room (for a connection
  // or for memory), never for its slowness alone. A quarter of 1 Mbit/s, so
  // that an honest slow link never lags.
  std::size_t min_bytes_per_second = 32 * 1024;
  Millis transfer_window{10000};
  // Request bodies and answers held in memory, all connections together.
  std::size_t memory_budget = std::size_t{512} << 20;
  // The kernel's send buffer of each connection (it doubles the value for
  // its own bookkeeping). Left to itself it grows to 4 MiB, and a full one
  // is writable again only once two thirds of it have drained.
  std::size_t send_buffer = 128 * 1024;
};

// Bytes of request bodies and answers held in memory, counted against one
// budget. Requests of at most `kAlwaysAdmitted` bytes are counted but never
// refused, so that a budget taken by large transfers still lets small calls
// through (they are bounded by the connection cap).
class MemoryBudget;

// The part of the memory budget that one party (an account) may hold, so
// that its transfers never take all of it while others wait.
class BudgetShare {
 public:
  explicit BudgetShare(std::size_t limit) : limit_(limit) {}
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  bool try_take(std::size_t n);
  void take(std::size_t n) { used_.fetch_add(n); }
  void give(std::size_t n) { used_.fetch_sub(n); }
  std::size_t used() const { return used_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

class MemoryBudget {
 public:
  static constexpr std::size_t kAlwaysAdmitted = 64 * 1024;

  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Counts `n` more bytes unless the total would pass the budget.
  bool try_take(std::size_t n);
  // Counts `n` more bytes whatever the total (what is built already).
  void take(std::size_t n) { used_.fetch_add(n); }
  void give(std::size_t n) { used_.fetch_sub(n); }
  std::size_t used() const { return used_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Bytes counted against a budget for as long as it lives (and, once
// `count_in` was called, in a tally of the connection that holds them).
class Reservation {
 public:
  Reservation() = default;
  explicit Reservation(MemoryBudget& budget) : budget_(&budget) {}
  ~Reservation() { release(); }
  Reservation(Reservation&& other) noexcept { *this = std::move(other); }
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  // Counts what is held from now on in `share` too (before the first grow).
  void share(std::shared_ptr<BudgetShare> share);
  // Adds `n` bytes; false (nothing added) when the budget or the share has
  // no room for them and the reservation would pass `kAlwaysAdmitted`.
  bool grow(std::size_t n);
  // Adds `n` bytes whatever the budget's total.
  void force(std::size_t n);
  void count_in(std::atomic<std::size_t>& tally);
  void release();
  std::size_t size() const { return size_; }
  bool bound() const { return budget_ != nullptr; }

 private:
  MemoryBudget* budget_ = nullptr;
  std::shared_ptr<BudgetShare> share_;
  std::atomic<std::size_t>* tally_ = nullptr;
  std::size_t size_ = 0;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;   // as sent
  std::string path;     // percent-decoded, without the query
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  HeaderList headers;   // names in lower case
  std::string body;
  std::string remote_address;       // the peer's IP address, as text
  std::vector<std::string> params;  // path parameters, filled by the application's router
  int route = -1;                   // the application's own tag, set when the head is admitted
  // Bytes of memory counted per byte of body, set when the head is admitted
  // (a body that is parsed into values and copied costs more than its length).
  std::size_t body_weight = 1;
  // The share of the memory budget the caller's body and answer count in,
  // when the application set one while admitting the head.
  std::shared_ptr<BudgetShare> share;

  bool has_header(std::string_view name) const;
  // The first value of the header, or "".
  std::string get_header_value(std::string_view name) const;
};

// How a request's body is framed, from its head.
struct Framing {
  bool chunked = false;
  uint64_t length = 0;  // Content-Length; 0 when chunked or absent
  bool has_body() const { return chunked || length > 0; }
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the head is sent at once and the body in pieces: the function
  // calls `write` for each piece (false: the client is gone) and returns when
  // the body is complete. With `stream_length` the body goes as is under that
  // Content-Length (a stream that ends short ends the connection); without
  // it, in chunks.
  std::function<void(const std::function<bool(std::string_view)>& write)> stream;
  std::optional<uint64_t> stream_length;
  // What the answer holds in memory (for a stream, its pieces); when unbound,
  // the body's size is counted while it is sent.
  Reservation memory;
  bool close = false;  // close the connection after this answer
  // Called once the answer has been written to the connection, or could
  // not be (the client is gone).
  std::function<void()> sent;

  void set_header(std::string name, std::string value);
  void set_content(std::string content, std::string content_type);
};

// Called when a head has been read, before any byte of its body: sets the
// largest body accepted for this request and answers true, or fills `res`
// and answers false (the body is then left unread and, when one was
// announced, the connection closes after the answer).
using AdmitFn =
    std::function<bool(Request& req, const Framing& framing, std::size_t& body_limit, Response& res)>;
// Answers a request whose body has been read.
using ServeFn = std::function<void(Request& req, Response& res)>;

// A JSON error answer {"error": code}.
Response error_response(int status, const std::string& code);

class Server {
 public:
  // Takes ownership of `ctx`. Ignores SIGPIPE for the process (answers go to
  // clients that may have closed).
  Server(SSL_CTX* ctx, Limits limits, AdmitFn admit, ServeFn serve);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:port (0: a free one) and answers the port; throws on failure.
  int bind_loopback(int port);
  // Serves until stop(), then waits for the open connections to end. False
  // when serving could not start.
  bool run();
  // Safe from any thread: ends the accept loop and wakes every connection.
  void stop();
  // The budget of request bodies and answers held in memory.
  MemoryBudget& memory() { return memory_; }

 private:
  struct Slot;
  void work();
  void serve_connection(Slot& slot);
  bool evict_one();  // with mu_ held, in the accept loop
  // Tells bodies and answers well behind the minimum rate (other than
  // `asking`'s) that hold at least `bytes` of the memory budget together to end.
  void evict_for_memory(std::size_t bytes, const Slot& asking);
  void queue(Slot* slot);  // with mu_ held
  void start_workers();
  void close_unserved(Slot* slot);  // with mu_ held: a connection no worker has
  void reap();

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  Limits limits_;
  AdmitFn admit_;
  ServeFn serve_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};  // readable once stop() was called
  std::atomic<bool> stopped_{false};
  MemoryBudget memory_;
  std::mutex mu_;
  std::condition_variable cv_;       // a connection ended, a worker ended
  std::condition_variable work_cv_;  // a connection waits for a worker, or stop
  std::list<Slot> slots_;            // the open connections
  std::size_t evicted_ = 0;          // of them, with a worker, told to close and not yet closed
  std::vector<Slot*> room_;          // parked: waiting for their first bytes (accept loop only)
  std::deque<Slot*> queue_;          // spoke, not yet taken by a worker
  std::size_t idle_workers_ = 0;
  std::vector<std::thread::id> finished_;                     // ended, not yet joined
  std::unordered_map<std::thread::id, std::thread> workers_;  // used by run() only
};

}  // namespace relay::http
