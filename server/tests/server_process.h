// Test support: runs the real relay-server program on a free loopback port
// and talks HTTPS to it, trusting the certificate it wrote.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace relay_test {

using Json = nlohmann::json;

struct Response {
  int status = 0;  // 0: no answer (transport failure)
  std::string body;
  std::string content_type;
  Json json;                // the parsed body when it is JSON, else null
  std::string retry_after;  // the Retry-After header, when given
};

class ServerProcess {
 public:
  // Starts relay-server with --listen 127.0.0.1:0 --cert-out <temp> plus `extra`;
  // with --test-hooks, raises its bound of new accounts per source address
  // (all of a test's come from loopback).
  explicit ServerProcess(std::vector<std::string> extra = {"--test-hooks"});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& cert_path() const { return cert_path_; }
  const std::string& first_line() const { return first_line_; }
  // Sends SIGTERM and waits; answers the exit status.
  int stop();

  // One HTTPS exchange on a fresh connection. `body` is sent as is.
  Response request(const std::string& method, const std::string& path,
                   const std::optional<std::string>& token = {}, const std::optional<std::string>& body = {},
                   const std::string& content_type = "application/json") const;
  // Sends `head` (request line and headers, maybe some body) as is and answers all
  // the server wrote until it closed the connection.
  std::string raw_exchange(const std::string& head) const;
  Response json(const std::string& method, const std::string& path, const std::optional<std::string>& token,
                const Json& body) const {
    return request(method, path, token, body.dump());
  }

 private:
  void start(std::vector<std::string> extra);

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string cert_path_;
  std::string first_line_;
};

// Flow helpers over a running server; each asserts nothing and throws
// std::runtime_error with the answer when a step is refused.
struct Session {
  std::string username;
  std::string account_id;
  std::string device_id;
  std::string token;
};

Session register_and_login(const ServerProcess& server, const std::string& username,
                           const std::string& password = "correct horse battery");
// Links a new device to the account of `owner` (device link flow).
Session link_device(const ServerProcess& server, const Session& owner, const std::string& device_name);

}  // namespace relay_test
