// relay-server [--listen 127.0.0.1:PORT] [--db FILE] [--cert FILE --key FILE | --cert-out FILE]
// [--test-hooks]
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "relay_server.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "relay-server: %s\n"
               "usage: relay-server [--listen 127.0.0.1:PORT] [--db FILE] "
               "[--cert FILE --key FILE | --cert-out FILE] [--test-hooks] [--without-commit-order]\n",
               why);
  return 2;
}

bool parse_port(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = std::stoi(text);
  return port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  relay::ServerOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--listen") {
      if (!value(v)) return usage("--listen needs a value");
      auto colon = v.rfind(':');
      if (colon == std::string::npos) return usage("--listen takes 127.0.0.1:PORT");
      std::string host = v.substr(0, colon);
      if (host != "127.0.0.1" && host != "localhost") return usage("only loopback (127.0.0.1) is served");
      if (!parse_port(v.substr(colon + 1), opts.port)) return usage("invalid port");
    } else if (a == "--db") {
      if (!value(opts.db_path) || opts.db_path.empty()) return usage("--db needs a file");
    } else if (a == "--cert") {
      if (!value(opts.cert_file)) return usage("--cert needs a file");
    } else if (a == "--key") {
      if (!value(opts.key_file)) return usage("--key needs a file");
    } else if (a == "--cert-out") {
      if (!value(opts.cert_out)) return usage("--cert-out needs a file");
    } else if (a == "--test-hooks") {
      opts.test_hooks = true;
    } else if (a == "--without-commit-order") {
      opts.commit_order = false;
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  if (opts.cert_file.empty() != opts.key_file.empty()) return usage("--cert and --key go together");
  if (!opts.cert_file.empty() && !opts.cert_out.empty())
    return usage("--cert-out is for the generated certificate");

  // SIGINT/SIGTERM are taken by a waiting thread that stops the server.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    relay::RelayServer server(opts);
    int port = server.bind();
    std::printf("listening on https://127.0.0.1:%d\n", port);
    std::fflush(stdout);
    std::mutex mu;
    std::condition_variable cv;
    bool served = false;
    std::atomic<bool> signalled{false};
    std::thread waiter([&] {
      int sig = 0;
      sigwait(&set, &sig);
      signalled = true;
      server.stop();
      // Connections stop reading and writing at once; a request still in
      // its handler (a large database write) would hold serving up: when it
      // has not ended soon, freeze the state and leave.
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return served; })) {
        lock.unlock();
        server.freeze();
        std::_Exit(0);
      }
    });
    bool ok = server.run();
    {
      std::lock_guard lock(mu);
      served = true;
    }
    cv.notify_all();
    // Serving ended without a signal: wake the waiter.
    if (!signalled) kill(getpid(), SIGTERM);
    waiter.join();
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay-server: %s\n", e.what());
    return 1;
  }
}
