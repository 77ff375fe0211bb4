// The relay's HTTP/1.1 layer over TLS. Every request head and body is read
// with a bound on its size and a deadline, the number of open connections is
// capped, each open connection has a thread of its own (a slow client holds
// only its own; threads are kept for the next connections), and a request's
// body is always read in full or the connection closed, so that no byte of
// one request is ever taken for the next. A full server makes room for a new
// connection by closing the one that has waited longest for a request or
// for the rest of its head. A connection gets its thread only once its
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
  // Beyond it, a new connection takes the place of the one that has been
  // idle (or in its handshake, or in its request head) longest; when every
  // one is busy with a request, the new one is closed at once.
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
  // A body or an answer must move at least this fast once `transfer_grace`
  // has passed: a client trickling bytes cannot hold its thread for long.
  Millis transfer_grace{10000};
  std::size_t min_bytes_per_second = 256 * 1024;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;   // as sent
  std::string path;     // percent-decoded, without the query
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  HeaderList headers;   // names in lower case
  std::string body;
  std::vector<std::string> params;  // path parameters, filled by the application's router
  int route = -1;                   // the application's own tag, set when the head is admitted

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
  // When set, the head is sent at once and the body in chunks: the function
  // calls `write` for each piece (false: the client is gone) and returns when
  // the body is complete.
  std::function<void(const std::function<bool(std::string_view)>& write)> stream;
  bool close = false;  // close the connection after this answer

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

 private:
  struct Slot;
  void work();
  void serve_connection(Slot& slot);
  bool evict_one();  // with mu_ held, in the accept loop
  void hand_over(const std::vector<Slot*>& ready);
  void reap();

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  Limits limits_;
  AdmitFn admit_;
  ServeFn serve_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};  // readable once stop() was called
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;       // a connection ended, a worker ended
  std::condition_variable work_cv_;  // a connection waits for a worker, or stop
  std::list<Slot> slots_;            // the open connections
  std::size_t evicted_ = 0;          // of them, told to close and not yet closed
  std::vector<Slot*> room_;          // parked: waiting for their first bytes (accept loop only)
  std::deque<Slot*> queue_;          // ready, not yet taken by a worker
  std::size_t idle_workers_ = 0;
  std::vector<std::thread::id> finished_;                     // ended, not yet joined
  std::unordered_map<std::thread::id, std::thread> workers_;  // used by run() only
};

}  // namespace relay::http
