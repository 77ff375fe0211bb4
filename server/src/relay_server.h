// The local REST relay: accounts, devices, conversations, key packages,
// envelope queues and attachment blobs over HTTPS, kept in SQLite.
#pragma once

#include <memory>
#include <string>

#include "http_server.h"

namespace relay {

struct ServerOptions {
  int port = 0;             // 0 picks a free port
  std::string db_path;      // empty: private in-memory database
  std::string cert_file;    // PEM certificate (chain) file; empty: self-signed
  std::string key_file;     // PEM private key file, with cert_file
  std::string cert_out;     // where the self-signed certificate is written
  bool test_hooks = false;  // enables the /test/ routes
  // False: the server keeps no order of commits (no claim, commit or group
  // information routes, no commit epoch on envelopes), as a server with the
  // envelope routes alone; for testing the app against one.
  bool commit_order = true;
  http::Limits limits;  // sizes, time-outs, the connection cap and the memory budget
  // Ciphertext bytes of one envelope fetch: as many envelopes as fit, at
  // least one (the receiving device fetches again for the rest).
  std::size_t envelope_fetch_bytes = std::size_t{8} << 20;
  // A device's queue: beyond this many envelopes or bytes of ciphertext, a
  // new envelope for it is refused (the commits of the order excepted).
  int64_t device_queue_envelopes = 100000;
  int64_t device_queue_bytes = int64_t{1} << 30;
  // Key packages of one device that one account other than the device's own
  // may take per window: fewer than the five the app publishes at each start.
  int64_t key_package_fetches = 3;
  int64_t key_package_window = 60;  // seconds
  // Devices of one account, revoked ones included (the device lists carry
  // them all): the link route refuses more.
  int64_t max_devices = 100;
  // The part of the memory budget one account's bodies and answers may hold
  // together; 0: half the budget.
  std::size_t account_memory_share = 0;
  // New accounts from one source per window (the loopback range is one
  // source, and so is an IPv6 /64).
  int64_t registrations = 10;
  int64_t registration_window = 3600;  // seconds
};

class RelayServer {
 public:
  // Opens the database and prepares TLS; throws std::runtime_error on failure.
  explicit RelayServer(const ServerOptions& options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds 127.0.0.1 and answers the port; throws when the port is taken.
  int bind();
  // Serves until stop(); returns false when serving failed.
  bool run();
  // Safe from any thread; releases stalled requests first.
  void stop();
  // Takes the storage lock for good: no request changes the state after it
  // returns (any transaction has ended), so the process may exit at once.
  void freeze();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay
