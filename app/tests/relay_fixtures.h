// Test suites over one real relay server on loopback, shared by the tests of
// a suite, with the engine library of this build; the server's test hooks;
// two clients signed in on new accounts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mls_clients.h"

namespace mls_test {

// The relay server of the running suite (set while a `RelaySuite` runs).
inline relay_test::ServerProcess* server = nullptr;

// Posts `body` to one of the server's test hooks; throws when it refuses.
inline void hook(const std::string& path, const relay_test::Json& body) {
  const relay_test::Response r = server->json("POST", path, std::nullopt, body);
  if (r.status / 100 != 2) throw std::runtime_error("hook " + path + " refused: " + r.body);
}

// The server answers the next `times` requests `method path` with `status`
// and the JSON `body`.
inline void canned(const std::string& method, const std::string& path, int status, const std::string& body,
                   int times = 1) {
  hook("/test/canned", {{"method", method},
                        {"path", path},
                        {"status", status},
                        {"content_type", "application/json"},
                        {"body", body},
                        {"times", times}});
}

// A suite whose tests share one relay server, started before its first test
// and stopped after its last.
class RelaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startServer(); }
  static void TearDownTestSuite() { stopServer(); }

  static void startServer(std::vector<std::string> arguments = {"--test-hooks"}) {
    useBuiltEngineLibrary();
    server = new relay_test::ServerProcess(std::move(arguments));
  }
  static void stopServer() {
    delete server;
    server = nullptr;
  }
};

// Each test starts with two clients on new accounts, signed in and ready:
// `a` (alba) and `b` (bruno).
class TwoClientSuite : public RelaySuite {
 protected:
  void SetUp() override {
    a = std::make_unique<Client>(*server);
    b = std::make_unique<Client>(*server);
    a->registerAccount(QStringLiteral("alba"));
    b->registerAccount(QStringLiteral("bruno"));
  }

  std::unique_ptr<Client> a, b;
};

}  // namespace mls_test
