#include <gtest/gtest.h>

#include "server_process.h"

using namespace relay_test;

TEST(RelayServerSmoke, Starts) {
  ServerProcess server;
  auto r = server.request("GET", "/api/v1/me");
  EXPECT_EQ(r.status, 401);
}
