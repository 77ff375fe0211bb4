// relay-server [--listen 127.0.0.1:PORT] [--db FILE] [--cert FILE --key FILE | --cert-out FILE]
// [--test-hooks] [bound flags, see kBounds]
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "relay_server.h"

namespace {

// The flags that set a bound of the server: a count, a size in bytes (with
// an optional K, M or G: powers of 1024), or a time in milliseconds or
// seconds. Each value is at least 1.
enum class Unit { count, bytes, ms, seconds };
// One row ties a flag to the way its value is read and to the setter that stores it in the
// options. The setter is a plain function pointer, so the lambdas in the table must capture
// nothing.
struct Bound {
  const char* flag;
  Unit unit;
  void (*set)(relay::ServerOptions&, uint64_t);
};
// Converts by clamping, so a value too large for the field becomes the field's maximum instead of
// wrapping or turning negative: narrow<int>(3000000000) gives 2147483647. The comparison is made
// in uint64_t, before the cast could lose bits.
template <typename T>
T narrow(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<T>::max()) ? std::numeric_limits<T>::max()
                                                                  : static_cast<T>(v);
}
relay::http::Millis millis(uint64_t v) { return relay::http::Millis(narrow<int64_t>(v)); }
// The usage text, the flag lookup and the argument loop all work from this table, so a new bound
// needs only a row here. The unit decides whether a K, M or G suffix is accepted; each setter
// narrows to the type of its own field.
const Bound kBounds[] = {
    {"--max-connections", Unit::count,
     [](auto& o, uint64_t v) { o.limits.max_connections = narrow<std::size_t>(v); }},
    {"--memory-budget", Unit::bytes,
     [](auto& o, uint64_t v) { o.limits.memory_budget = narrow<std::size_t>(v); }},
    {"--min-transfer-rate", Unit::bytes,
     [](auto& o, uint64_t v) { o.limits.min_bytes_per_second = narrow<std::size_t>(v); }},
    {"--transfer-window", Unit::ms, [](auto& o, uint64_t v) { o.limits.transfer_window = millis(v); }},
    {"--handshake-timeout", Unit::ms, [](auto& o, uint64_t v) { o.limits.handshake_timeout = millis(v); }},
    {"--idle-timeout", Unit::ms, [](auto& o, uint64_t v) { o.limits.idle_timeout = millis(v); }},
    {"--head-timeout", Unit::ms, [](auto& o, uint64_t v) { o.limits.head_timeout = millis(v); }},
    {"--stall-timeout", Unit::ms, [](auto& o, uint64_t v) { o.limits.stall_timeout = millis(v); }},
    {"--max-request-line", Unit::bytes,
     [](auto& o, uint64_t v) { o.limits.max_request_line = narrow<std::size_t>(v); }},
    {"--max-header-line", Unit::bytes,
     [](auto& o, uint64_t v) { o.limits.max_header_line = narrow<std::size_t>(v); }},
    {"--max-headers", Unit::count,
     [](auto& o, uint64_t v) { o.limits.max_header_count = narrow<std::size_t>(v); }},
    {"--max-head", Unit::bytes, [](auto& o, uint64_t v) { o.limits.max_head = narrow<std::size_t>(v); }},
    {"--send-buffer", Unit::bytes,
     [](auto& o, uint64_t v) { o.limits.send_buffer = narrow<std::size_t>(v); }},
    {"--max-requests-per-connection", Unit::count,
     [](auto& o, uint64_t v) { o.limits.max_requests_per_connection = narrow<int>(v); }},
    {"--envelope-fetch-bytes", Unit::bytes,
     [](auto& o, uint64_t v) { o.envelope_fetch_bytes = narrow<std::size_t>(v); }},
    {"--device-queue-envelopes", Unit::count,
     [](auto& o, uint64_t v) { o.device_queue_envelopes = narrow<int64_t>(v); }},
    {"--device-queue-bytes", Unit::bytes,
     [](auto& o, uint64_t v) { o.device_queue_bytes = narrow<int64_t>(v); }},
    {"--key-package-fetches", Unit::count,
     [](auto& o, uint64_t v) { o.key_package_fetches = narrow<int64_t>(v); }},
    {"--key-package-window", Unit::seconds,
     [](auto& o, uint64_t v) { o.key_package_window = narrow<int64_t>(v); }},
    {"--max-devices", Unit::count, [](auto& o, uint64_t v) { o.max_devices = narrow<int64_t>(v); }},
    {"--account-memory-share", Unit::bytes,
     [](auto& o, uint64_t v) { o.account_memory_share = narrow<std::size_t>(v); }},
    {"--registrations", Unit::count, [](auto& o, uint64_t v) { o.registrations = narrow<int64_t>(v); }},
    {"--registration-window", Unit::seconds,
     [](auto& o, uint64_t v) { o.registration_window = narrow<int64_t>(v); }},
};

// Returns 2 so that main can leave with `return usage(...)`; failures after the arguments are
// accepted return 1 instead.
int usage(const char* why) {
  std::fprintf(stderr,
               "relay-server: %s\n"
               "usage: relay-server [--listen 127.0.0.1:PORT] [--db FILE] "
               "[--cert FILE --key FILE | --cert-out FILE] [--test-hooks] [--without-commit-order]\n"
               "                    [BOUND VALUE]...\n"
               "bounds:",
               why);
  for (const auto& b : kBounds) {
    // Indexed by the numeric value of Unit, so the order here must follow the order of the
    // enumerators.
    static const char* const units[] = {"N", "BYTES", "MS", "SECONDS"};
    std::fprintf(stderr, " [%s %s]", b.flag, units[static_cast<int>(b.unit)]);
  }
  std::fprintf(stderr, "\n");
  return 2;
}

// A value of at least 1: digits, and for a size an optional K, M or G.
bool parse_bound(const std::string& text, Unit unit, uint64_t& out) {
  std::string digits = text;
  int shift = 0;
  // Only sizes take a suffix: "512M" becomes digits "512" and shift 20, hence 536870912. For a
  // count or a time the letter stays in `digits` and the check below refuses it, as it does a lone
  // "K", which leaves no digits.
  if (unit == Unit::bytes && !digits.empty()) {
    const char suffix = digits.back();
    shift = suffix == 'K' || suffix == 'k'   ? 10
            : suffix == 'M' || suffix == 'm' ? 20
            : suffix == 'G' || suffix == 'g' ? 30
                                             : 0;
    if (shift) digits.pop_back();
  }
  // std::stoull would accept leading blanks or a sign and stop quietly at trailing letters, so
  // everything but digits is refused first. Twelve digits also fit easily in 64 bits, which keeps
  // it from throwing.
  if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  out = std::stoull(digits) << shift;
  return out >= 1;
}

// The pointer leads into the static table, so it stays valid for the whole run. A null result
// sends main on to its unknown-argument branch.
const Bound* find_bound(const std::string& flag) {
  for (const auto& b : kBounds)
    if (flag == b.flag) return &b;
  return nullptr;
}

bool parse_port(const std::string& text, int& port) {
  // Five digits at most keep std::stoi within int; values from 65536 to 99999 pass here and are
  // refused by the range check below. Port 0 is accepted.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = std::stoi(text);
  return port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  // Large bodies and answers come and go: each gets its own mapping, given
  // back when freed. Left to itself, glibc raises this threshold after the
  // first such buffer is freed and keeps the later ones in its heaps.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  relay::ServerOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the current flag's value and moves `i` past it, so that the loop
    // does not read it again as a flag. At the end of the list it returns false and leaves `out`
    // unchanged.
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
      // The host is only checked, not stored: just the port reaches the options.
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
    } else if (const Bound* bound = find_bound(a)) {
      uint64_t n = 0;
      if (!value(v) || !parse_bound(v, bound->unit, n))
        return usage((a + " needs a value of at least 1").c_str());
      // A flag given twice keeps its last value, since each setter overwrites the field.
      bound->set(opts, n);
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  // An empty string stands for a flag that was not given, so this refuses exactly the case where
  // one of the two is present.
  if (opts.cert_file.empty() != opts.key_file.empty()) return usage("--cert and --key go together");
  if (!opts.cert_file.empty() && !opts.cert_out.empty())
    return usage("--cert-out is for the generated certificate");

  // SIGINT/SIGTERM are taken by a waiting thread that stops the server.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before any thread is started: new threads inherit the mask, and a thread with these
  // signals unblocked could take one and end the process by default. A signal that comes before
  // the waiter runs stays pending until its sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    relay::RelayServer server(opts);
    int port = server.bind();
    std::printf("listening on https://127.0.0.1:%d\n", port);
    // Into a pipe, stdout is buffered in blocks; without the flush, a process waiting for this
    // line to learn the port would not see it.
    std::fflush(stdout);
    std::mutex mu;
    std::condition_variable cv;
    bool served = false;
    std::atomic<bool> signalled{false};
    std::thread waiter([&] {
      int sig = 0;
      sigwait(&set, &sig);
      // Set before stop(), which lets run() return: main then sees that a signal has come and does
      // not raise another.
      signalled = true;
      server.stop();
      // Connections stop reading and writing at once; a request still in
      // its handler (a large database write) would hold serving up: when it
      // has not ended soon, freeze the state and leave.
      std::unique_lock lock(mu);
      // The predicate is checked under `mu` before waiting, so the wait ends at once when serving
      // is already over, even if the notification came earlier.
      if (!cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return served; })) {
        lock.unlock();
        server.freeze();
        // Ends the process without running destructors or exit handlers, which could otherwise
        // wait for the request still being handled.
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
    // The waiter uses `server`, `mu`, `cv` and `served` by reference, so it must end before they
    // are destroyed. After the SIGTERM above it calls stop() once more, finds `served` true and
    // returns.
    waiter.join();
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay-server: %s\n", e.what());
    return 1;
  }
}
