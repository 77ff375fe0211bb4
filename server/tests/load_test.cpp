// Bounded load test of the relay server on loopback: concurrent clients, one
// device each, post envelopes to a neighbour's queue and drain their own.
// Fails when an envelope is lost, duplicated or out of order, or when the
// time cap is reached. Prints the throughput and the latency of requests
// (median, 99th percentile, worst) over keep-alive connections, one per client.
//
// relay-server-load [--clients N] [--envelopes M] [--time-cap SECONDS] [--pause-ms MS]
// (--pause-ms: clients pause between requests on their open connections, as
// the app's do, which is what holds a server's workers when each connection
// takes one.)
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"

using namespace relay_test;

namespace {

// The defaults make 50 clients post 40 envelopes each, 2000 in all.
struct Args {
  int clients = 50;
  int envelopes = 40;
  int time_cap = 60;
  int pause_ms = 0;  // each client's pause between requests, its connection kept open
};

// Options come in name and value pairs after the program's name, so argc must be odd: with argc 4
// the last option has no value and the arguments are refused. At least three clients are needed so
// that nobody posts to itself: recipients are one and two places on, and with two clients the
// second would wrap round to the sender.
bool parse_args(int argc, char** argv, Args& args) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    // atoi gives 0 for text without a number, so 0 is refused along with negative values, except
    // for --pause-ms, where it means no pause.
    if (v < 0 || (v == 0 && k != "--pause-ms")) return false;
    if (k == "--clients")
      args.clients = v;
    else if (k == "--envelopes")
      args.envelopes = v;
    else if (k == "--time-cap")
      args.time_cap = v;
    else if (k == "--pause-ms")
      args.pause_ms = v;
    else
      return false;
  }
  return (argc % 2) == 1 && args.clients >= 3 && args.clients <= 250 && args.envelopes <= 1000;
}

// What one client thread records. Each thread writes only its own element and main reads them
// after the joins, so no lock is needed.
struct Result {
  // Starts at -1 for each sender, so that sequence number 0 counts as newer.
  std::vector<int> last_seq;  // per sender, the last sequence number received (FIFO per sender)
  int received = 0;
  int duplicates_or_disorder = 0;
  long requests = 0;
  std::vector<double> latencies_ms;
  std::string failure;
};

// Envelope k of client i goes to the next or the one after, alternately.
std::size_t recipient(int sender, int seq, int clients) {
  // Even numbers go one place on and odd ones two, wrapping at the end: of 50 clients, client 49
  // posts number 0 to client 0 and number 1 to client 1. Each client thus receives exactly as many
  // envelopes as it posts: with 5 envelopes, three even ones from one neighbour and two odd ones
  // from the other.
  return static_cast<std::size_t>((sender + 1 + seq % 2) % clients);
}

// The text names its sender and number, so the receiver can rebuild it and compare without any
// state shared between threads.
std::string ciphertext(int sender, int seq) {
  return "from:" + std::to_string(sender) + ":" + std::to_string(seq);
}

}  // namespace

// Returns 0 when every envelope arrived once and in order, 1 when the run or its setup failed, and
// 2 for bad arguments.
int main(int argc, char** argv) {
  Args args;
  if (!parse_args(argc, argv, args)) {
    std::fprintf(
        stderr,
        "usage: relay-server-load [--clients N] [--envelopes M] [--time-cap SECONDS] [--pause-ms MS]\n");
    return 2;
  }
  try {
    ServerProcess server(std::vector<std::string>{});

    // A few accounts (each password hash is deliberately slow), the other
    // devices added through device links; one conversation holds them all.
    const int accounts = std::min(5, args.clients);
    std::vector<Session> owners;
    for (int a = 0; a < accounts; ++a)
      owners.push_back(register_and_login(server, "load" + std::to_string(a)));
    std::vector<Session> devices;
    // Device i belongs to account i % accounts, and the first ones reuse the owners' sessions.
    // With 7 clients and 5 accounts, devices 5 and 6 are linked to accounts 0 and 1.
    for (int i = 0; i < args.clients; ++i) {
      const Session& owner = owners[static_cast<std::size_t>(i % accounts)];
      devices.push_back(i < accounts ? owner : link_device(server, owner, "dev" + std::to_string(i)));
    }
    auto conv = server.json("POST", "/api/v1/conversations", owners[0].token,
                            Json{{"kind", "group"}, {"name", "load"}});
    if (conv.status != 201) throw std::runtime_error("create conversation: " + conv.body);
    const std::string cid = conv.json["id"];
    for (int a = 1; a < accounts; ++a) {
      auto r = server.json("POST", "/api/v1/conversations/" + cid + "/members", owners[0].token,
                           Json{{"account_id", owners[static_cast<std::size_t>(a)].account_id}});
      if (r.status != 200) throw std::runtime_error("add member: " + r.body);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args.time_cap);
    // Sized before any thread starts and not resized later, since each thread holds a reference to
    // its element.
    std::vector<Result> results(static_cast<std::size_t>(args.clients));
    // The extra place is for main: no client sends before all of them are set up and main has read
    // the start time.
    std::barrier start(args.clients + 1);
    std::atomic<bool> timed_out{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < args.clients; ++i) {
      // The index is captured by value because the loop changes it while threads run. The rest is
      // captured by reference and outlives the threads, which are joined below.
      threads.emplace_back([&, i] {
        Result& res = results[static_cast<std::size_t>(i)];
        res.last_seq.assign(static_cast<std::size_t>(args.clients), -1);
        const Session& me = devices[static_cast<std::size_t>(i)];
        // The connection is opened by the first request, so that request's latency includes the
        // TLS handshake.
        httplib::SSLClient cli("127.0.0.1", server.port());
        cli.set_ca_cert_path(server.cert_path().c_str());
        cli.enable_server_certificate_verification(true);
        cli.set_keep_alive(true);
        cli.set_tcp_nodelay(true);
        cli.set_connection_timeout(10, 0);
        cli.set_read_timeout(20, 0);
        httplib::Headers auth{{"Authorization", "Bearer " + me.token}};
        // Wraps each request of this client. The pause comes before the clock is read, so it
        // lengthens the whole run and lowers the throughput but does not count as latency.
        auto timed = [&res, &args](auto&& call) {
          if (args.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(args.pause_ms));
          auto t = std::chrono::steady_clock::now();
          auto r = call();
          res.latencies_ms.push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
          ++res.requests;
          return r;
        };
        start.arrive_and_wait();
        for (int k = 0; k < args.envelopes; ++k) {
          // Every queue is fed by two concurrent senders.
          const Session& to = devices[recipient(i, k, args.clients)];
          Json body{{"conversation_id", cid}, {"device_id", to.device_id}, {"ciphertext", ciphertext(i, k)}};
          auto r =
              timed([&] { return cli.Post("/api/v1/envelopes", auth, body.dump(), "application/json"); });
          // The result is false when no response came at all; only then is there a transport error
          // to report instead of a status and body.
          if (!r || r->status != 201) {
            res.failure = "post failed: " +
                          (r ? std::to_string(r->status) + " " + r->body : httplib::to_string(r.error()));
            return;
          }
        }
        // Only accepted envelopes count towards the total, so a lost one keeps the client fetching
        // until the deadline.
        while (res.received < args.envelopes) {
          if (std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            return;
          }
          auto r = timed([&] { return cli.Get(("/api/v1/envelopes/" + me.device_id).c_str(), auth); });
          if (!r || r->status != 200) {
            res.failure = "fetch failed";
            return;
          }
          Json list = Json::parse(r->body)["envelopes"];
          if (list.empty()) {
            // The senders have not posted the rest yet; the short sleep keeps the client from
            // fetching in a tight loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          for (const auto& e : list) {
            int sender = -1, seq = -1;
            const std::string text = e["ciphertext"];
            // The range checks must come before last_seq is indexed. Rebuilding the text refuses
            // trailing characters, which sscanf lets through. With 50 clients, client 3 accepts
            // "from:2:4" and "from:1:5", but not "from:2:5", which belongs to client 4.
            if (std::sscanf(text.c_str(), "from:%d:%d", &sender, &seq) == 2 && sender >= 0 &&
                sender < args.clients && seq >= 0 && seq < args.envelopes &&
                recipient(sender, seq, args.clients) == static_cast<std::size_t>(i) &&
                text == ciphertext(sender, seq) && seq > res.last_seq[static_cast<std::size_t>(sender)]) {
              res.last_seq[static_cast<std::size_t>(sender)] = seq;
              ++res.received;
            } else {
              ++res.duplicates_or_disorder;
            }
            // Refused envelopes are deleted too, so that they do not come back in the next fetch
            // and get counted again.
            auto d = timed([&] {
              return cli.Delete(("/api/v1/envelopes/" + e["id"].get<std::string>()).c_str(), auth);
            });
            if (!d || d->status != 204) {
              res.failure = "delete failed";
              return;
            }
          }
        }
        // The queue is empty once everything was acknowledged.
        auto r = timed([&] { return cli.Get(("/api/v1/envelopes/" + me.device_id).c_str(), auth); });
        if (!r || r->status != 200 || !Json::parse(r->body)["envelopes"].empty())
          res.failure = "queue not empty";
      });
    }
    const auto t0 = std::chrono::steady_clock::now();
    start.arrive_and_wait();
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    long requests = 0;
    int received = 0, bad = 0;
    std::string failure;
    std::vector<double> latencies;
    for (const auto& r : results) {
      requests += r.requests;
      latencies.insert(latencies.end(), r.latencies_ms.begin(), r.latencies_ms.end());
      received += r.received;
      bad += r.duplicates_or_disorder;
      // Keeps the first failure in client order, not in time.
      if (failure.empty() && !r.failure.empty()) failure = r.failure;
    }
    // At most 250 * 1000 = 250000, well within an int.
    const int expected = args.clients * args.envelopes;
    std::printf(
        "relay-server-load: %d clients, %d envelopes posted, %d received in order and deleted, %d duplicated "
        "or out of "
        "order, %.2f s: %.0f envelopes/s, %.0f requests/s\n",
        args.clients, expected, received, bad, secs, expected / secs, requests / secs);
    if (!latencies.empty()) {
      std::sort(latencies.begin(), latencies.end());
      // Picks from the sorted list by position: of 150 latencies, at(0.5) is index 75 and at(0.99)
      // index 148. The min keeps the index inside the list.
      auto at = [&](double q) {
        return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))];
      };
      std::printf(
          "relay-server-load: %zu requests on %d keep-alive connections: p50 %.1f ms, p99 %.1f ms, max %.1f "
          "ms\n",
          latencies.size(), args.clients, at(0.5), at(0.99), latencies.back());
    }
    // The time cap replaces a client's own failure text, since one client's failure can leave its
    // neighbours waiting until the cap.
    if (timed_out) failure = "time cap of " + std::to_string(args.time_cap) + " s reached";
    if (failure.empty() && (received != expected || bad != 0)) failure = "envelopes lost or duplicated";
    if (!failure.empty()) {
      std::fprintf(stderr, "relay-server-load: FAILED: %s\n", failure.c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    // Setup errors end here; failed requests of the clients are reported through their Result
    // instead.
    std::fprintf(stderr, "relay-server-load: %s\n", e.what());
    return 1;
  }
}
