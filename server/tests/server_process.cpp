/*
 * Launches a server binary as a child process, learns its port from the first line it prints, and
 * drives it over TLS. The constructor makes a temporary directory and hands over to start(), which
 * forks, reads the port and, under --test-hooks, makes a first request. Later exchanges depend on
 * the port and certificate path that start() stored, each opening its own connection. The free
 * functions at the end build accounts and devices on top of json() and turn an unexpected status
 * into an exception.
 */
#include "server_process.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace relay_test {

ServerProcess::ServerProcess(std::vector<std::string> extra) {
  // A peer closing a TLS connection must not kill the test process.
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/relay-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so the template has to be a writable array.
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  try {
    start(std::move(extra));
  } catch (...) {
    // The destructor does not run for a constructor that throws.
    std::error_code ec;
    // The error_code overload reports failure without throwing, so the exception being handled is
    // the one the caller sees.
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

void ServerProcess::start(std::vector<std::string> extra) {
  cert_path_ = dir_ + "/cert.pem";
  // Looked up now because the loop below moves the strings out of `extra`.
  const bool hooks = std::find(extra.begin(), extra.end(), "--test-hooks") != extra.end();
  // RELAY_SERVER_BINARY runs the tests against another build of the server
  // (an older one, to compare figures).
  const char* binary = std::getenv("RELAY_SERVER_BINARY");
  // An empty variable counts as unset. Port 0 lets the kernel pick a free port, so several servers
  // can run at once.
  std::vector<std::string> args = {binary && *binary ? binary : RELAY_SERVER_PATH, "--listen", "127.0.0.1:0"};
  if (std::find(extra.begin(), extra.end(), "--cert") == extra.end()) {
    args.push_back("--cert-out");
    args.push_back(cert_path_);
  }
  for (auto& e : extra) args.push_back(std::move(e));

  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The server goes with a test process that dies without stopping it: left
    // behind, it would keep the test's output open (and ctest waiting).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would follow; a changed parent
    // pid reveals that case.
    if (getppid() != parent) _exit(127);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    // These pointers refer into `args`, which stays alive until execv replaces the process image.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which then reads end of file and an empty line.
    _exit(127);
  }
  // While the parent held this write end, the read below would never see end of file if the child
  // died before printing a newline.
  close(fds[1]);
  std::string line;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  first_line_ = line;
  const std::string prefix = "listening on https://127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) {
    stop();
    throw std::runtime_error("relay-server did not start: '" + line + "'");
  }
  port_ = std::stoi(line.substr(prefix.size()));
  // Every client of a test comes from loopback: the bound of new accounts
  // per source address would stop a suite that registers many.
  if (hooks) {
    // Has to come after port_ is set, since json() connects to it.
    const auto raised = json("POST", "/test/limits", std::nullopt, Json{{"registrations", 1000000}});
    if (raised.status != 200) {
      stop();
      throw std::runtime_error("relay-server did not raise its registration bound: " + raised.body);
    }
  }
}

ServerProcess::~ServerProcess() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int ServerProcess::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Makes a second call, such as the destructor's after an explicit stop(), return -1 instead of
  // signalling a pid the system may have reused.
  pid_ = -1;
  // This is the raw waitpid value, to be read with WIFEXITED and WEXITSTATUS: an exit code of 1
  // arrives as 256.
  return status;
}

Response ServerProcess::request(const std::string& method, const std::string& path,
                                const std::optional<std::string>& token,
                                const std::optional<std::string>& body,
                                const std::string& content_type) const {
  httplib::SSLClient cli("127.0.0.1", port_);
  cli.set_ca_cert_path(cert_path_.c_str());
  cli.enable_server_certificate_verification(true);
  cli.set_connection_timeout(10, 0);
  cli.set_read_timeout(30, 0);
  cli.set_write_timeout(30, 0);
  httplib::Request req;
  req.method = method;
  req.path = path;
  if (token) req.set_header("Authorization", "Bearer " + *token);
  if (body) {
    req.body = *body;
    req.set_header("Content-Type", content_type);
  }
  Response out;
  auto res = cli.send(req);
  // A transport failure leaves the defaults, so the caller sees status 0 and a null json.
  if (!res) return out;
  out.status = res->status;
  out.body = res->body;
  out.content_type = res->get_header_value("Content-Type");
  out.retry_after = res->get_header_value("Retry-After");
  // With exceptions off, a body that is not JSON, including an empty one, gives a discarded value,
  // turned into null below.
  out.json = Json::parse(out.body, nullptr, false);
  if (out.json.is_discarded()) out.json = nullptr;
  return out;
}

// Bypasses the HTTP client so a test can send malformed or partial requests. An empty result can
// mean a failed connection, handshake or write, or a server that closed without answering. No read
// timeout is set here, so the exchange should be one the server ends by closing.
std::string ServerProcess::raw_exchange(const std::string& head) const {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, cert_path_.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  BIO* bio = BIO_new_ssl_connect(ctx);
  std::string out;
  BIO_set_conn_hostname(bio, ("127.0.0.1:" + std::to_string(port_)).c_str());
  if (BIO_do_connect(bio) == 1 && BIO_do_handshake(bio) == 1 &&
      BIO_write(bio, head.data(), static_cast<int>(head.size())) == static_cast<int>(head.size())) {
    char buf[4096];
    int n = 0;
    while ((n = BIO_read(bio, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  BIO_free_all(bio);
  SSL_CTX_free(ctx);
  return out;
}

namespace {

// Passes the response through when the status matches, so calls can be wrapped in place; `what`
// names the failed step in the exception.
Response must(Response r, int status, const char* what) {
  if (r.status != status)
    throw std::runtime_error(std::string(what) + ": " + std::to_string(r.status) + " " + r.body);
  return r;
}

}  // namespace

Session register_and_login(const ServerProcess& server, const std::string& username,
                           const std::string& password) {
  Session s;
  s.username = username;
  auto reg = must(server.json("POST", "/api/v1/auth/register", std::nullopt,
                              Json{{"username", username},
                                   {"password", password},
                                   {"identity_key", "ik-" + username},
                                   {"device_name", "PC de " + username},
                                   {"device_public_key", "dk-" + username}}),
                  201, "register");
  s.account_id = reg.json["account_id"];
  s.device_id = reg.json["device_id"];
  auto login =
      must(server.json("POST", "/api/v1/auth/login", std::nullopt,
                       Json{{"username", username}, {"password", password}, {"device_id", s.device_id}}),
           200, "login");
  s.token = login.json["token"];
  return s;
}

Session link_device(const ServerProcess& server, const Session& owner, const std::string& device_name) {
  auto link =
      must(server.json("POST", "/api/v1/device-links", owner.token, Json::object()), 201, "device link");
  auto done = must(server.json("POST", "/api/v1/device-links/complete", std::nullopt,
                               Json{{"link_token", link.json["link_token"]},
                                    {"device_name", device_name},
                                    {"device_public_key", "dk-" + device_name}}),
                   201, "complete link");
  // Username and account id carry over from the owner; only the device id and token are replaced.
  Session s = owner;
  s.device_id = done.json["device_id"];
  s.token = done.json["token"];
  return s;
}

}  // namespace relay_test
