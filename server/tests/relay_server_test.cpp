// Flow and authorization tests against the real relay-server process.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <thread>

#include "crypto_util.h"
#include "mls_fixture.h"
#include "server_process.h"

using namespace relay_test;
using namespace std::chrono_literals;

namespace {

const std::string kApi = "/api/v1";

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string error_of(const Response& r) { return r.json.is_object() ? r.json.value("error", "") : ""; }

class RelayTest : public ::testing::Test {
 protected:
  explicit RelayTest(std::vector<std::string> server_args = {"--test-hooks"})
      : server(std::move(server_args)) {}

  ServerProcess server;
  // The MLS group of each conversation a test made one for.
  mutable std::map<std::string, std::unique_ptr<TestGroup>> groups;

  TestGroup& group(const std::string& cid) const {
    auto& g = groups[cid];
    if (!g) g = std::make_unique<TestGroup>(cid);
    return *g;
  }

  Response get(const std::string& path, const std::optional<std::string>& token) const {
    return server.request("GET", kApi + path, token);
  }
  Response del(const std::string& path, const std::optional<std::string>& token) const {
    return server.request("DELETE", kApi + path, token);
  }
  Response post(const std::string& path, const std::optional<std::string>& token, const Json& body) const {
    return server.json("POST", kApi + path, token, body);
  }
  Response patch(const std::string& path, const std::optional<std::string>& token, const Json& body) const {
    return server.json("PATCH", kApi + path, token, body);
  }

  Session user(const std::string& name) const { return register_and_login(server, name); }

  std::string create_conversation(const Session& s, const std::string& kind = "group",
                                  const std::optional<std::string>& name = "Projet") const {
    Json body{{"kind", kind}};
    if (name) body["name"] = *name;
    auto r = post("/conversations", s.token, body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json.value("id", "");
  }

  void add_member(const Session& s, const std::string& cid, const Session& other) const {
    auto r = post("/conversations/" + cid + "/members", s.token, Json{{"account_id", other.account_id}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // A group conversation made by `s`, with `other` added.
  std::string conversation_of(const Session& s, const Session& other) const {
    std::string cid = create_conversation(s);
    add_member(s, cid, other);
    return cid;
  }

  std::string send_envelope(const Session& from, const std::string& cid, const std::string& to_device,
                            const std::string& ciphertext, std::optional<int64_t> expires = {}) const {
    Json body{{"conversation_id", cid}, {"device_id", to_device}, {"ciphertext", ciphertext}};
    if (expires) body["expires_at"] = *expires;
    auto r = post("/envelopes", from.token, body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json.value("id", "");
  }

  std::vector<std::string> envelope_texts(const Session& s) const {
    auto r = get("/envelopes/" + s.device_id, s.token);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    for (const auto& e : r.json["envelopes"]) out.push_back(e["ciphertext"]);
    return out;
  }

  int64_t server_now() const {
    auto r = server.json("POST", "/test/advance-clock", std::nullopt, Json{{"seconds", 0}});
    return r.json.value("now", int64_t{0});
  }
  void advance_clock(int64_t seconds) const {
    auto r = server.json("POST", "/test/advance-clock", std::nullopt, Json{{"seconds", seconds}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Moves the server's clock on to `at`, unless it is there already.
  void advance_to(int64_t at) const {
    const int64_t now = server_now();
    if (at > now) advance_clock(at - now);
  }

  // A group conversation of `creator` with `others` as members, each
  // account's device one of its MLS devices, whose creating commit (epoch 0)
  // was accepted: its current epoch is 1.
  std::string group_in_epoch_one(const Session& creator, const std::vector<const Session*>& others) const {
    std::string cid = create_conversation(creator);
    for (const Session* s : others) add_member(creator, cid, *s);
    std::vector<const Session*> all{&creator};
    all.insert(all.end(), others.begin(), others.end());
    for (const Session* s : all) {
      auto r = post("/conversations/" + cid + "/mls-devices", s->token, Json{{"device_id", s->device_id}});
      EXPECT_EQ(r.status, 200) << r.body;
    }
    auto r = post("/conversations/" + cid + "/commits", creator.token, group(cid).commit().request());
    EXPECT_EQ(r.status, 201) << r.body;
    return cid;
  }

  // Claims and commits of one conversation, in turn. A step may first move
  // the clock to a moment relative to the end of the lease last granted. A
  // commit step posts a commit of the group's current epoch: merged when it
  // is to be accepted, another one of that epoch when it is to be refused.
  struct ClaimStep {
    const char* what;
    const Session* who;
    bool commit;                        // a commit post, else a claim
    Json body;                          // of a claim
    std::optional<int64_t> from_lapse;  // seconds after the last granted lease ends
    int status;
    const char* error;   // "" when granted or accepted
    int64_t lease = 30;  // seconds, of a granted claim
  };
  void run_claim_steps(const std::string& cid, const std::vector<ClaimStep>& steps) const {
    int64_t lease_end = 0;
    for (const ClaimStep& step : steps) {
      SCOPED_TRACE(step.what);
      if (step.from_lapse) advance_to(lease_end + *step.from_lapse);
      const int64_t at = server_now();
      const Json body = !step.commit         ? step.body
                        : step.status == 201 ? group(cid).commit().request()
                                             : group(cid).rival().request();
      auto r = post("/conversations/" + cid + (step.commit ? "/commits" : "/commit-claims"), step.who->token,
                    body);
      EXPECT_EQ(r.status, step.status) << r.body;
      EXPECT_EQ(error_of(r), step.error);
      // A claim refused for now says when to ask again: within two seconds.
      if (error_of(r) == "epoch_claimed" || error_of(r) == "epoch_unsettled") {
        EXPECT_TRUE(r.retry_after == "1" || r.retry_after == "2") << r.retry_after;
      }
      if (!step.commit && r.status == 200) {
        EXPECT_EQ(r.json["device_id"], step.who->device_id);
        EXPECT_EQ(r.json["epoch"], step.body["epoch"]);
        const int64_t expires = r.json.value("expires_at", int64_t{0});
        EXPECT_TRUE(expires >= at + step.lease && expires <= server_now() + step.lease)
            << expires;  // a new lease
        lease_end = expires;
      }
      if (step.commit && r.status == 201) {
        EXPECT_EQ(r.json["next_epoch"], body["epoch"].get<int64_t>() + 1);
      }
    }
  }

  void revoke(const std::string& device_id) const {
    auto r = server.json("POST", "/test/revoke-device", std::nullopt, Json{{"device_id", device_id}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
};

// Percent-encodes every byte, so that a server that did not decode paths would not find the id.
std::string encode_all(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// ---- start-up ---------------------------------------------------------------

TEST(RelayStartup, PrintsListeningLineAndServesTheWrittenCertificate) {
  ServerProcess server;
  EXPECT_EQ(server.first_line(), "listening on https://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_GT(server.port(), 0);
  // The certificate written to --cert-out is trusted for 127.0.0.1 and localhost.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    httplib::SSLClient cli(host, server.port());
    cli.set_ca_cert_path(server.cert_path().c_str());
    cli.enable_server_certificate_verification(true);
    auto res = cli.Get("/api/v1/me");
    ASSERT_TRUE(res) << host << " " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 401);
  }
  // Without trusting it, verification fails.
  httplib::SSLClient untrusted("127.0.0.1", server.port());
  untrusted.enable_server_certificate_verification(true);
  untrusted.set_ca_cert_path("/nonexistent/ca.pem");
  EXPECT_FALSE(untrusted.Get("/api/v1/me"));
  EXPECT_EQ(server.stop(), 0);
}

TEST(RelayStartup, StopsPromptlyWithAnIdleKeepAliveConnection) {
  ServerProcess server;
  httplib::SSLClient cli("127.0.0.1", server.port());
  cli.set_ca_cert_path(server.cert_path().c_str());
  cli.enable_server_certificate_verification(true);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  ASSERT_TRUE(cli.Get("/api/v1/me"));
  // The connection stays open and idle; the server's keep-alive time-out is 5 s.
  auto start = std::chrono::steady_clock::now();
  int status = server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(RelayStartup, RefusesNonLoopbackAndBadArguments) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--listen", "0.0.0.0:0"}, {"--listen", "192.168.1.2:8080"}, {"--cert", "x.pem"}, {"--bogus"}}) {
    std::vector<std::string> argv = {RELAY_SERVER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::freopen("/dev/null", "w", stderr);
      std::freopen("/dev/null", "w", stdout);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << args[0];
  }
}

TEST(RelayStartup, UsesTheGivenCertificateAndKey) {
  std::string dir = std::filesystem::temp_directory_path() / ("relay-cert-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = dir + "/c.pem", key = dir + "/k.pem", other_key = dir + "/k2.pem";
  auto pair = relay::make_self_signed_cert();
  std::ofstream(cert) << pair.cert_pem;
  std::ofstream(key) << pair.key_pem;
  std::ofstream(other_key) << relay::make_self_signed_cert().key_pem;
  {
    ServerProcess server({"--cert", cert, "--key", key});
    httplib::SSLClient cli("127.0.0.1", server.port());
    cli.set_ca_cert_path(cert.c_str());
    cli.enable_server_certificate_verification(true);
    auto res = cli.Get("/api/v1/me");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 401);
  }
  // A key that does not belong to the certificate is refused at start.
  EXPECT_THROW(ServerProcess({"--cert", cert, "--key", other_key}), std::runtime_error);
  std::filesystem::remove_all(dir);
}

// ---- accounts and sessions ----------------------------------------------------

TEST_F(RelayTest, RegisterLoginMeLogout) {
  Session a = user("alice");
  auto me = get("/me", a.token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json["account"]["id"], a.account_id);
  EXPECT_EQ(me.json["account"]["username"], "alice");
  EXPECT_EQ(me.json["account"]["identity_key"], "ik-alice");
  EXPECT_EQ(me.json["current_device_id"], a.device_id);
  ASSERT_EQ(me.json["devices"].size(), 1u);
  EXPECT_EQ(me.json["devices"][0]["id"], a.device_id);
  EXPECT_TRUE(me.json["devices"][0]["revoked_at"].is_null());
  EXPECT_EQ(me.json["devices"][0]["name"], "PC de alice");

  // A second login makes a second, independent session.
  auto login2 =
      post("/auth/login", std::nullopt,
           Json{{"username", "ALICE "}, {"password", "correct horse battery"}, {"device_id", a.device_id}});
  ASSERT_EQ(login2.status, 200) << login2.body;
  std::string token2 = login2.json["token"];
  EXPECT_NE(token2, a.token);

  EXPECT_EQ(post("/auth/logout", a.token, Json::object()).status, 204);
  EXPECT_EQ(get("/me", a.token).status, 401);
  EXPECT_EQ(error_of(get("/me", a.token)), "unauthorized");
  EXPECT_EQ(get("/me", token2).status, 200);
}

TEST_F(RelayTest, LoginRefusals) {
  Session a = user("alice");
  Session b = user("bobby");
  struct Case {
    const char* what;
    Json body;
    int status;
    const char* error;
  } cases[] = {
      {"wrong password",
       {{"username", "alice"}, {"password", "wrong password"}, {"device_id", a.device_id}},
       401,
       "invalid_credentials"},
      {"unknown user",
       {{"username", "nobody"}, {"password", "correct horse battery"}, {"device_id", a.device_id}},
       401,
       "invalid_credentials"},
      {"device of another account",
       {{"username", "alice"}, {"password", "correct horse battery"}, {"device_id", b.device_id}},
       403,
       "unknown_device"},
      {"missing device",
       {{"username", "alice"}, {"password", "correct horse battery"}},
       400,
       "missing_device_id"},
      {"password not text",
       {{"username", "alice"}, {"password", 12345678}, {"device_id", a.device_id}},
       400,
       "invalid_password"},
  };
  for (const auto& c : cases) {
    auto r = post("/auth/login", std::nullopt, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.what;
  }
  // A revoked device cannot sign in any more, and its sessions end.
  revoke(a.device_id);
  EXPECT_EQ(get("/me", a.token).status, 401);
  auto r =
      post("/auth/login", std::nullopt,
           Json{{"username", "alice"}, {"password", "correct horse battery"}, {"device_id", a.device_id}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error_of(r), "device_revoked");
}

TEST_F(RelayTest, RegisterRefusesBadInputAndChangesNothing) {
  Json good{{"username", "carol"},
            {"password", "long enough pw"},
            {"identity_key", "ik"},
            {"device_name", "PC"},
            {"device_public_key", "dk"}};
  auto without = [&](const char* key) {
    Json j = good;
    j.erase(key);
    return j;
  };
  auto with = [&](const char* key, Json v) {
    Json j = good;
    j[key] = std::move(v);
    return j;
  };
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  } cases[] = {
      {"not json", "{username: carol", "invalid_json"},
      {"a list", "[1,2]", "invalid_json"},
      {"empty body", "", "invalid_json"},
      {"no username", without("username").dump(), "missing_username"},
      {"empty username", with("username", "").dump(), "invalid_username"},
      {"username with slash", with("username", "ca/rol").dump(), "invalid_username"},
      {"short password", with("password", "short").dump(), "password_too_short"},
      {"no identity key", without("identity_key").dump(), "missing_identity_key"},
      {"device key not text", with("device_public_key", 5).dump(), "invalid_device_public_key"},
      {"device name with newline", with("device_name", "a\nb").dump(), "invalid_device_name"},
  };
  for (const auto& c : cases) {
    auto r = server.request("POST", kApi + "/auth/register", std::nullopt, c.body);
    EXPECT_EQ(r.status, 400) << c.what << " " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.what;
  }
  // Nothing was created: the name is still free, once.
  auto r = post("/auth/register", std::nullopt, good);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json["username"], "carol");
  auto again = post("/auth/register", std::nullopt, with("username", "Carol"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error_of(again), "username_taken");
}

TEST(RelayPersistence, StateSurvivesRestartAndPasswordIsNotStored) {
  std::string dir = std::filesystem::temp_directory_path() / ("relay-db-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string db = dir + "/relay.sqlite";
  const std::string password = "Secret-Passphrase-4711";
  Session a;
  {
    ServerProcess server({"--db", db});
    a = register_and_login(server, "alice", password);
    EXPECT_EQ(server.stop(), 0);
  }
  {
    ServerProcess server({"--db", db});
    EXPECT_EQ(server.request("GET", "/api/v1/me", a.token).status, 200);
    auto login = server.json("POST", "/api/v1/auth/login", std::nullopt,
                             Json{{"username", "alice"}, {"password", password}, {"device_id", a.device_id}});
    EXPECT_EQ(login.status, 200);
    server.stop();
  }
  // Neither the password nor the bearer token appears in the database files.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(password), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(a.token), std::string::npos) << entry.path();
  }
  // The stored hash is salted: a 16-byte salt and a 32-byte hash per account.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT length(pw_salt), length(pw_hash), pw_iterations FROM accounts", -1,
                               &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 16);
  EXPECT_EQ(sqlite3_column_int(st, 1), 32);
  EXPECT_GE(sqlite3_column_int(st, 2), 100000);
  sqlite3_finalize(st);
  sqlite3_close(h);
  std::filesystem::remove_all(dir);
}

// Runs SQL on a database file the server is not using.
void run_sql(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

// A database of a server that kept each envelope's ciphertext in its row,
// with or without the commit epoch of an accepted commit: its envelopes keep
// their order, ids, texts and commit epochs and have no role; new ones come
// after them, under sequence numbers never given before.
TEST(RelayPersistence, EnvelopesOfAnOlderDatabaseKeepTheirFieldsWithoutARole) {
  for (const bool with_commit_epoch : {true, false}) {
    SCOPED_TRACE(with_commit_epoch ? "with commit epochs" : "before the commit order");
    const std::string dir =
        std::filesystem::temp_directory_path() / ("relay-old-db-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string db = dir + "/relay.sqlite";
    Session a, b;
    std::string cid;
    {
      ServerProcess server({"--db", db, "--test-hooks"});
      a = register_and_login(server, "alice");
      b = register_and_login(server, "bobby");
      cid =
          server.json("POST", kApi + "/conversations", a.token, Json{{"kind", "group"}}).json.value("id", "");
      ASSERT_EQ(server
                    .json("POST", kApi + "/conversations/" + cid + "/members", a.token,
                          Json{{"account_id", b.account_id}})
                    .status,
                200);
      ASSERT_EQ(server.stop(), 0);
    }
    const std::string epoch_column = with_commit_epoch ? ", commit_epoch INTEGER" : "";
    const std::string epoch_value = with_commit_epoch ? ", 4" : "";
    const std::string no_epoch = with_commit_epoch ? ", NULL" : "";
    run_sql(db,
            "DROP TABLE envelopes; DROP TABLE envelope_bodies; DROP TABLE envelope_queues; "
            "CREATE TABLE envelopes(seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
            "conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, "
            "recipient_device TEXT NOT NULL, sender_device TEXT NOT NULL, ciphertext TEXT NOT NULL, "
            "created_at INTEGER NOT NULL, expires_at INTEGER" +
                epoch_column +
                "); CREATE INDEX envelopes_by_recipient ON envelopes(recipient_device, seq); "
                "INSERT INTO envelopes VALUES (5, 'old-commit', '" +
                cid + "', '" + b.device_id + "', '" + a.device_id + "', 'c1', 1700000000, NULL" +
                epoch_value + "); INSERT INTO envelopes VALUES (9, 'old-plain', '" + cid + "', '" +
                b.device_id + "', '" + a.device_id + "', 'p\u0001', 1700000001, 1900000000" + no_epoch +
                "); UPDATE sqlite_sequence SET seq = 20 WHERE name = 'envelopes';");
    ServerProcess server({"--db", db, "--test-hooks"});
    ASSERT_EQ(server
                  .json("POST", kApi + "/envelopes", a.token,
                        Json{{"conversation_id", cid}, {"device_id", b.device_id}, {"ciphertext", "new"}})
                  .status,
              201);
    auto listed = server.request("GET", kApi + "/envelopes/" + b.device_id, b.token);
    ASSERT_EQ(listed.status, 200) << listed.body;
    Json fields = Json::array();
    for (const auto& e : listed.json["envelopes"])
      fields.push_back({e["id"], e["ciphertext"], e["sender_device_id"], e["created_at"],
                        e.contains("role") ? e["role"] : Json("absent"), e["commit_epoch"]});
    ASSERT_EQ(fields.size(), 3u) << listed.body;
    EXPECT_EQ(fields[0], Json({"old-commit", "c1", a.device_id, 1700000000, nullptr,
                               with_commit_epoch ? Json(4) : Json(nullptr)}));
    EXPECT_EQ(fields[1], Json({"old-plain", "p\u0001", a.device_id, 1700000001, nullptr, nullptr}));
    EXPECT_EQ(fields[2][1], "new");
    EXPECT_EQ(fields[2][4], "plain");
    // The new envelope's sequence number comes after every one given before.
    auto after = server.request("GET", kApi + "/envelopes/" + b.device_id + "?after=20", b.token);
    ASSERT_EQ(after.json["envelopes"].size(), 1u) << after.body;
    EXPECT_EQ(after.json["envelopes"][0]["ciphertext"], "new");
    EXPECT_EQ(server.request("DELETE", kApi + "/envelopes/old-commit", b.token).status, 204);
    EXPECT_EQ(server.request("GET", kApi + "/envelopes/" + b.device_id, b.token).json["envelopes"].size(),
              2u);
    server.stop();
    std::filesystem::remove_all(dir);
  }
}

// The server is killed inside a commit's transaction, after its first stored
// envelope, while four members post commits in four conversations: after a
// restart each conversation's epoch, group information, accepted commits and
// commit envelopes agree, and a commit whose answer was lost is either there
// whole (posted again: repeated) or not at all (posted again: accepted).
TEST(RelayPersistence, ACommitCutShortByAKillIsStoredWholeOrNotAtAll) {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("relay-kill-db-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string db = dir + "/relay.sqlite";
  constexpr int kMembers = 4;
  struct Poster {
    Session member;
    std::string cid;
    std::unique_ptr<TestGroup> group;
    std::vector<int64_t> answered;         // epochs of the commits answered 201
    std::string last_answered_info;        // the group information of the last of them
    std::optional<TestGroup::Commit> cut;  // the commit under way when the server went
  };
  std::vector<Poster> posters(kMembers);
  std::optional<ServerProcess> server;
  server.emplace(std::vector<std::string>{"--db", db, "--test-hooks"});
  auto post = [&](const Session& s, const std::string& path, const Json& body) {
    return server->json("POST", kApi + path, s.token, body);
  };
  for (int i = 0; i < kMembers; ++i)
    posters[i].member = register_and_login(*server, "member" + std::to_string(i));
  for (int i = 0; i < kMembers; ++i) {
    Poster& p = posters[i];
    p.cid = post(p.member, "/conversations", Json{{"kind", "group"}}).json.value("id", "");
    p.group = std::make_unique<TestGroup>(p.cid);
    for (int j = 0; j < kMembers; ++j) {
      if (j == i) continue;
      ASSERT_EQ(post(p.member, "/conversations/" + p.cid + "/members",
                     Json{{"account_id", posters[j].member.account_id}})
                    .status,
                200);
    }
    for (const Poster& q : posters) {
      ASSERT_EQ(
          post(q.member, "/conversations/" + p.cid + "/mls-devices", Json{{"device_id", q.member.device_id}})
              .status,
          200);
    }
  }
  // Each poster commits in its conversation until the server no longer
  // answers; the hook is armed once each has had three commits accepted.
  std::mutex m;
  std::condition_variable cv;
  int ready = 0;
  std::vector<std::thread> threads;
  for (Poster& p : posters) {
    threads.emplace_back([&] {
      bool counted = false;
      auto count = [&] {
        if (std::exchange(counted, true)) return;
        std::lock_guard lock(m);
        ++ready;
        cv.notify_all();
      };
      struct Guard {
        std::function<void()> f;
        ~Guard() { f(); }
      } guard{count};
      for (int n = 0; n < 200; ++n) {
        TestGroup::Commit c = p.group->commit();
        const Response claim = post(p.member, "/conversations/" + p.cid + "/commit-claims",
                                    Json{{"epoch", static_cast<int64_t>(c.epoch)}});
        const Response r =
            claim.status == 200 ? post(p.member, "/conversations/" + p.cid + "/commits", c.request()) : claim;
        if (r.status == 0) {
          p.cut = std::move(c);
          return;
        }
        if (r.status != 201) {
          ADD_FAILURE() << r.body;
          return;
        }
        p.answered.push_back(static_cast<int64_t>(c.epoch));
        p.last_answered_info = c.group_info;
        if (p.answered.size() == 3) count();
      }
      ADD_FAILURE() << "the server was not killed";
    });
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready == kMembers; });
  }
  auto armed = server->json("POST", "/test/crash-inside-commit", std::nullopt, Json{{"after_rows", 1}});
  EXPECT_EQ(armed.status, 200) << armed.body;
  for (std::thread& t : threads) t.join();
  const int status = server->stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  server.emplace(std::vector<std::string>{"--db", db, "--test-hooks"});
  for (const Poster& p : posters) {
    SCOPED_TRACE(p.member.username);
    ASSERT_TRUE(p.cut.has_value());
    auto info = server->request("GET", kApi + "/conversations/" + p.cid + "/group-info", p.member.token);
    ASSERT_EQ(info.status, 200) << info.body;
    const int64_t epoch = info.json.value("epoch", int64_t{-1});
    const auto cut_epoch = static_cast<int64_t>(p.cut->epoch);
    ASSERT_TRUE(epoch == cut_epoch || epoch == cut_epoch + 1) << epoch << " " << cut_epoch;
    EXPECT_LT(p.answered.back(), epoch);
    EXPECT_EQ(info.json["group_info"], epoch == cut_epoch ? p.last_answered_info : p.cut->group_info);
    // Every other member has the commits of epochs 0 .. epoch - 1, once each.
    for (const Poster& q : posters) {
      if (&q == &p) continue;
      auto listed = server->request("GET", kApi + "/envelopes/" + q.member.device_id, q.member.token);
      ASSERT_EQ(listed.status, 200) << listed.body;
      std::vector<int64_t> epochs;
      for (const auto& e : listed.json["envelopes"]) {
        if (e["conversation_id"] == p.cid) {
          EXPECT_EQ(e["role"], "commit");
          epochs.push_back(e["commit_epoch"].get<int64_t>());
        }
      }
      std::vector<int64_t> expected(static_cast<std::size_t>(epoch));
      std::iota(expected.begin(), expected.end(), int64_t{0});
      EXPECT_EQ(epochs, expected) << q.member.username;
    }
    // The commit posted again: the one stored is repeated, the one lost accepted.
    if (epoch == cut_epoch) {
      auto claim = post(p.member, "/conversations/" + p.cid + "/commit-claims", Json{{"epoch", epoch}});
      EXPECT_EQ(claim.status, 200) << claim.body;
    }
    auto again = post(p.member, "/conversations/" + p.cid + "/commits", p.cut->request());
    EXPECT_EQ(again.status, epoch == cut_epoch ? 201 : 200) << again.body;
    EXPECT_EQ(again.json.value("repeated", epoch == cut_epoch), epoch != cut_epoch) << again.body;
  }
  server->stop();
  std::filesystem::remove_all(dir);
}

// ---- devices and device links ---------------------------------------------------

TEST_F(RelayTest, DeviceLinkIsOneUseAndShortLived) {
  Session a = user("alice");
  auto link = post("/device-links", a.token, Json::object());
  ASSERT_EQ(link.status, 201) << link.body;
  ASSERT_TRUE(link.json["link_token"].is_string());
  ASSERT_TRUE(link.json["expires_at"].is_number_integer());
  int64_t lifetime = link.json["expires_at"].get<int64_t>() - server_now();
  // Five minutes, as the screens tell the user.
  EXPECT_GE(lifetime, 299);
  EXPECT_LE(lifetime, 300);

  Json complete{
      {"link_token", link.json["link_token"]}, {"device_name", "Portable"}, {"device_public_key", "dk2"}};
  auto done = post("/device-links/complete", std::nullopt, complete);
  ASSERT_EQ(done.status, 201) << done.body;
  std::string token2 = done.json["token"];
  auto me = get("/me", token2);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.json["account"]["id"], a.account_id);
  EXPECT_EQ(me.json["current_device_id"], done.json["device_id"]);
  EXPECT_EQ(me.json["devices"].size(), 2u);

  // Second use of the same code.
  auto reuse = post("/device-links/complete", std::nullopt, complete);
  EXPECT_EQ(reuse.status, 409);
  EXPECT_EQ(error_of(reuse), "link_token_used");
  // Expired code.
  auto link2 = post("/device-links", a.token, Json::object());
  advance_clock(301);
  complete["link_token"] = link2.json["link_token"];
  auto late = post("/device-links/complete", std::nullopt, complete);
  EXPECT_EQ(late.status, 410);
  // Unknown code, and no device was added by the refusals.
  complete["link_token"] = "AAAA-BBBB-CCCC-DDDD";
  EXPECT_EQ(post("/device-links/complete", std::nullopt, complete).status, 404);
  EXPECT_EQ(get("/devices", a.token).json["devices"].size(), 2u);
  // Creating a link needs a session.
  EXPECT_EQ(post("/device-links", std::nullopt, Json::object()).status, 401);
}

TEST_F(RelayTest, DeviceListAndRename) {
  Session a = user("alice");
  Session a2 = link_device(server, a, "Portable");
  Session b = user("bobby");
  auto list = get("/devices", a.token);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json["devices"].size(), 2u);
  EXPECT_EQ(list.json["devices"][0]["is_current"], true);
  EXPECT_EQ(list.json["devices"][1]["is_current"], false);
  EXPECT_EQ(list.json["devices"][1]["name"], "Portable");

  // Ids travel URI-encoded; the server decodes them.
  auto r = post("/devices/" + encode_all(a2.device_id) + "/rename", a.token, Json{{"name", "  Bureau  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(get("/devices", a.token).json["devices"][1]["name"], "Bureau");

  struct Case {
    const char* what;
    std::string device;
    Json body;
    int status;
  } cases[] = {
      {"other account's device", b.device_id, {{"name", "x"}}, 404},
      {"unknown device", "nope", {{"name", "x"}}, 404},
      {"empty name", a2.device_id, {{"name", "   "}}, 400},
      {"name too long", a2.device_id, {{"name", std::string(81, 'x')}}, 400},
      // Characters as shown: a flag (two code points) or a letter with a
      // combining accent counts once, as the app counts it.
      {"80 flags", a2.device_id, {{"name", repeat("\U0001F1EB\U0001F1F7", 80)}}, 200},
      {"81 flags", a2.device_id, {{"name", repeat("\U0001F1EB\U0001F1F7", 81)}}, 400},
      {"80 accented letters", a2.device_id, {{"name", repeat("e\u0301", 80)}}, 200},
      {"81 accented letters", a2.device_id, {{"name", repeat("e\u0301", 81)}}, 400},
  };
  for (const auto& c : cases)
    EXPECT_EQ(post("/devices/" + c.device + "/rename", a.token, c.body).status, c.status) << c.what;
  EXPECT_EQ(get("/devices", b.token).json["devices"][0]["name"], "PC de bobby");
  revoke(a2.device_id);
  EXPECT_EQ(post("/devices/" + a2.device_id + "/rename", a.token, Json{{"name", "x"}}).status, 409);
  EXPECT_FALSE(get("/devices", a.token).json["devices"][1]["revoked_at"].is_null());
}

// ---- contacts and blocks -----------------------------------------------------------

TEST_F(RelayTest, ResolveContactAndBlocking) {
  Session a = user("alice");
  Session b = user("bobby");
  auto r = post("/contacts/resolve", a.token, Json{{"username", " Bobby "}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json& contact = r.json["contact"];
  EXPECT_EQ(contact["id"], b.account_id);
  EXPECT_EQ(contact["username"], "bobby");
  EXPECT_EQ(contact["identity_key"], "ik-bobby");
  ASSERT_EQ(contact["devices"].size(), 1u);
  EXPECT_EQ(contact["devices"][0]["id"], b.device_id);
  EXPECT_TRUE(contact["devices"][0]["revoked_at"].is_null());
  EXPECT_EQ(post("/contacts/resolve", a.token, Json{{"username", "nobody"}}).status, 404);

  // Bobby has published a key package and blocks alice.
  ASSERT_EQ(post("/prekeys", b.token, Json{{"keys", {{{"key_id", "k1"}, {"public_key", "AAAA"}}}}}).status,
            201);
  std::string cid = create_conversation(a);
  EXPECT_EQ(post("/blocks", b.token, Json{{"username", "ALICE"}}).status, 204);
  EXPECT_EQ(post("/contacts/resolve", a.token, Json{{"username", "bobby"}}).status, 404);
  EXPECT_EQ(post("/conversations/" + cid + "/members", a.token, Json{{"account_id", b.account_id}}).status,
            403);
  EXPECT_EQ(get("/prekeys/" + b.device_id, a.token).status, 403);
  // Blocking is one-way: bobby still resolves alice.
  EXPECT_EQ(post("/contacts/resolve", b.token, Json{{"username", "alice"}}).status, 200);
  EXPECT_EQ(post("/blocks", b.token, Json{{"username", "nobody"}}).status, 404);
  EXPECT_EQ(post("/blocks", b.token, Json{{"username", "bobby"}}).status, 400);

  EXPECT_EQ(post("/blocks/remove", b.token, Json{{"username", "alice"}}).status, 204);
  EXPECT_EQ(post("/contacts/resolve", a.token, Json{{"username", "bobby"}}).status, 200);
  EXPECT_EQ(get("/prekeys/" + b.device_id, a.token).status, 200);
  add_member(a, cid, b);
}

// ---- conversations -------------------------------------------------------------------

TEST_F(RelayTest, ConversationsMembersNameAndTtl) {
  Session a = user("alice");
  Session b = user("bobby");
  Session c = user("carol");
  std::string cid = create_conversation(a, "group", "  Équipe  ");
  add_member(a, cid, b);
  ASSERT_EQ(post("/conversations/" + cid + "/mls-devices", b.token, Json{{"device_id", b.device_id}}).status,
            200);
  auto again = post("/conversations/" + cid + "/members", a.token, Json{{"account_id", b.account_id}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error_of(again), "already_member");
  EXPECT_EQ(post("/conversations/" + cid + "/members", a.token, Json{{"account_id", "unknown"}}).status, 404);

  auto list = get("/conversations", b.token);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json["conversations"].size(), 1u);
  const Json& conv = list.json["conversations"][0];
  EXPECT_EQ(conv["id"], cid);
  EXPECT_EQ(conv["kind"], "group");
  EXPECT_EQ(conv["name"], "Équipe");
  EXPECT_TRUE(conv["ttl_seconds"].is_null());
  EXPECT_EQ(conv["member_count"], 2);
  EXPECT_EQ(conv["members"], Json::parse(R"([{"id":")" + a.account_id + R"(","username":"alice"},{"id":")" +
                                         b.account_id + R"(","username":"bobby"}])"));
  EXPECT_EQ(get("/conversations", c.token).json["conversations"].size(), 0u);

  // Name and time to live, by any member.
  auto renamed = patch("/conversations/" + cid + "/name", b.token, Json{{"name", "Nouveau"}});
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.json["name"], "Nouveau");
  EXPECT_TRUE(patch("/conversations/" + cid + "/name", b.token, Json{{"name", ""}}).json["name"].is_null());
  auto ttl = patch("/conversations/" + cid + "/ttl", a.token, Json{{"ttl_seconds", 86400}});
  ASSERT_EQ(ttl.status, 200);
  EXPECT_EQ(ttl.json["ttl_seconds"], 86400);
  struct Case {
    const char* what;
    Json body;
  } bad_ttls[] = {{"text", {{"ttl_seconds", "3600"}}},
                  {"negative", {{"ttl_seconds", -5}}},
                  {"fraction", {{"ttl_seconds", 1.5}}},
                  {"missing", Json::object()}};
  for (const auto& bt : bad_ttls)
    EXPECT_EQ(patch("/conversations/" + cid + "/ttl", a.token, bt.body).status, 400) << bt.what;
  EXPECT_EQ(get("/conversations", a.token).json["conversations"][0]["ttl_seconds"], 86400);
  EXPECT_TRUE(patch("/conversations/" + cid + "/ttl", a.token, Json{{"ttl_seconds", nullptr}})
                  .json["ttl_seconds"]
                  .is_null());

  // Creation refusals.
  EXPECT_EQ(post("/conversations", a.token, Json{{"kind", "channel"}}).status, 400);
  EXPECT_EQ(post("/conversations", a.token, Json{{"kind", "group"}, {"name", 3}}).status, 400);
  EXPECT_EQ(get("/conversations", a.token).json["conversations"].size(), 1u);

  // A direct conversation holds two accounts.
  std::string direct = create_conversation(a, "direct", std::nullopt);
  add_member(a, direct, b);
  auto third = post("/conversations/" + direct + "/members", a.token, Json{{"account_id", c.account_id}});
  EXPECT_EQ(third.status, 409);
  EXPECT_EQ(error_of(third), "direct_conversation_full");
  // Nor through an invite.
  auto inv =
      post("/conversations/" + direct + "/invites", a.token, Json{{"ttl_seconds", 900}, {"max_uses", 1}});
  ASSERT_EQ(post("/group-invites/join", c.token, Json{{"invite_token", inv.json["invite_code"]}}).status,
            200);
  auto fin = post("/group-invites/finalize", a.token,
                  Json{{"invite_id", inv.json["id"]}, {"account_id", c.account_id}});
  EXPECT_EQ(fin.status, 409);
  EXPECT_EQ(get("/conversations", c.token).json["conversations"].size(), 0u);
}

TEST_F(RelayTest, DiscardOnlyWhileUninitialized) {
  Session a = user("alice");
  Session b = user("bobby");
  std::string cid = conversation_of(a, b);
  // The creator activates both devices and posts a welcome; still discardable.
  EXPECT_EQ(post("/conversations/" + cid + "/mls-devices", a.token, Json{{"device_id", a.device_id}}).status,
            200);
  EXPECT_EQ(post("/conversations/" + cid + "/mls-devices", a.token, Json{{"device_id", b.device_id}}).status,
            200);
  send_envelope(a, cid, b.device_id, "welcome");
  EXPECT_EQ(del("/conversations/" + cid + "/uninitialized", b.token).status, 403);  // not the creator
  EXPECT_EQ(del("/conversations/" + cid + "/uninitialized", a.token).status, 204);
  EXPECT_EQ(get("/conversations", a.token).json["conversations"].size(), 0u);
  EXPECT_TRUE(envelope_texts(b).empty());
  EXPECT_EQ(del("/conversations/" + cid + "/uninitialized", a.token).status, 404);

  // Once another device confirmed its own activation, it stays.
  std::string cid2 = create_conversation(a);
  add_member(a, cid2, b);
  EXPECT_EQ(post("/conversations/" + cid2 + "/mls-devices", b.token, Json{{"device_id", b.device_id}}).status,
            200);
  auto r = del("/conversations/" + cid2 + "/uninitialized", a.token);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(get("/conversations", a.token).json["conversations"].size(), 1u);
}

// The order of a conversation's commits: a claim is granted only for the
// group's current epoch and holds it for one device for 30 seconds; a commit
// is accepted only from the holder, stores every envelope and advances the
// epoch at once; the same commit sent again is answered again, another
// device's commit of an epoch already taken is refused.
TEST_F(RelayTest, CommitsOfAConversationFollowItsEpoch) {
  Session a = user("alice");
  Session b = user("bobby");
  Session b2 = link_device(server, b, "Portable");
  Session c = user("carol");  // a member whose device never held the group
  Session d = user("dylan");  // not a member
  std::string cid = conversation_of(a, b);
  add_member(a, cid, c);
  for (const Session* s : {&a, &b})
    ASSERT_EQ(
        post("/conversations/" + cid + "/mls-devices", s->token, Json{{"device_id", s->device_id}}).status,
        200);
  TestGroup& g = group(cid);
  const TestGroup::Commit created = g.commit(2);
  const TestGroup::Commit from_bobby = g.rival(), from_alice = g.commit(), early = g.rival(1);
  Json creation = created.request();
  creation["welcomes"] = Json::array({Json{{"device_id", b.device_id}, {"ciphertext", *created.welcome}},
                                      Json{{"device_id", b2.device_id}, {"ciphertext", *created.welcome}},
                                      Json{{"device_id", d.device_id}, {"ciphertext", *created.welcome}}});
  const Json second = from_alice.request();
  Json welcomes_not_a_list = g.rival().request();
  welcomes_not_a_list["welcomes"] = 1;
  enum Route { kClaim, kCommit };
  struct Step {
    const char* what;
    const Session* who;
    Route route;
    Json body;
    int64_t advance;  // seconds the clock moves first
    int status;
    const char* error;   // "" when granted or accepted
    bool again = false;  // the same claim asked for again
  };
  int64_t last_expires = 0;
  const Step steps[] = {
      {"epoch 0 is the creator's", &b, kClaim, {{"epoch", 0}}, 0, 409, "epoch_claimed"},
      {"the creator commits epoch 0 unclaimed", &a, kCommit, creation, 0, 201, ""},
      {"a member's device without the group", &c, kClaim, {{"epoch", 1}}, 0, 403, "device_not_in_group"},
      {"not a member", &d, kClaim, {{"epoch", 1}}, 0, 403, "not_a_member"},
      {"an epoch ahead", &b, kClaim, {{"epoch", 2}}, 0, 409, "epoch_ahead"},
      {"a far epoch", &b, kClaim, {{"epoch", int64_t{1} << 53}}, 0, 409, "epoch_ahead"},
      {"an epoch behind", &b, kClaim, {{"epoch", 0}}, 0, 409, "epoch_behind"},
      {"the current epoch", &b, kClaim, {{"epoch", 1}}, 0, 200, ""},
      {"held by another device", &a, kClaim, {{"epoch", 1}}, 0, 409, "epoch_claimed"},
      {"a commit without the claim", &a, kCommit, second, 0, 409, "claim_not_held"},
      {"not lapsed yet", &a, kClaim, {{"epoch", 1}}, 20, 409, "epoch_claimed"},
      {"asked again, not lengthened", &b, kClaim, {{"epoch", 1}}, 0, 200, "", true},
      {"asked again just before the lapse", &a, kClaim, {{"epoch", 1}}, 8, 409, "epoch_claimed"},
      {"lapsed, the holder's account gives way", &b2, kClaim, {{"epoch", 1}}, 2, 409, "epoch_claimed"},
      {"lapsed, taken over", &a, kClaim, {{"epoch", 1}}, 0, 200, ""},
      {"the lapsed holder is fenced", &b, kCommit, from_bobby.request(), 0, 409, "claim_not_held"},
      {"the holder's commit", &a, kCommit, second, 0, 201, ""},
      {"the same commit again", &a, kCommit, second, 0, 200, ""},
      {"another commit of that epoch", &b, kCommit, from_bobby.request(), 0, 409, "commit_superseded"},
      {"the old epoch", &b, kClaim, {{"epoch", 1}}, 0, 409, "epoch_behind"},
      {"a commit of a later epoch", &b, kCommit, early.request(), 0, 409, "epoch_ahead"},
      {"the next epoch", &b, kClaim, {{"epoch", 2}}, 0, 200, ""},
      {"its own lapsed claim, nobody else waiting", &b, kClaim, {{"epoch", 2}}, 30, 200, ""},
      {"no epoch", &a, kClaim, Json::object(), 0, 400, "missing_epoch"},
      {"negative epoch", &a, kClaim, {{"epoch", -1}}, 0, 400, "invalid_epoch"},
      {"no commit", &b, kCommit, {{"epoch", 2}}, 0, 400, "missing_commit"},
      {"welcomes not a list", &b, kCommit, welcomes_not_a_list, 0, 400, "invalid_welcomes"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.advance) advance_clock(step.advance);
    const int64_t at = server_now();
    const std::string path = "/conversations/" + cid + (step.route == kClaim ? "/commit-claims" : "/commits");
    auto r = post(path, step.who->token, step.body);
    EXPECT_EQ(r.status, step.status) << r.body;
    EXPECT_EQ(error_of(r), step.error);
    if (step.route == kClaim && r.status == 200) {
      EXPECT_EQ(r.json["epoch"], step.body["epoch"]);
      EXPECT_EQ(r.json["device_id"], step.who->device_id);
      const int64_t expires = r.json.value("expires_at", int64_t{0});
      if (step.again) {
        EXPECT_EQ(expires, last_expires);
      } else {
        EXPECT_TRUE(expires >= at + 30 && expires <= server_now() + 30) << expires;
      }
      last_expires = expires;
    }
    if (step.route == kCommit && r.status / 100 == 2) {
      EXPECT_EQ(r.json["next_epoch"], step.body["epoch"].get<int64_t>() + 1);
    }
  }

  // Each envelope once, in order, marked with its commit's epoch and its
  // role; the welcomed devices are the group's, the stranger was passed over.
  auto queue = [&](const Session& s) {
    Json out = Json::array();
    const Response r = get("/envelopes/" + s.device_id, s.token);
    for (const auto& e : r.json["envelopes"]) out.push_back({e["ciphertext"], e["commit_epoch"], e["role"]});
    return out;
  };
  // Bobby's device held the group already: it took the creation commit, not
  // a welcome into a group of its own.
  EXPECT_EQ(queue(b), Json::array({{created.commit, 0, "commit"}, {from_alice.commit, 1, "commit"}}));
  EXPECT_EQ(queue(b2), Json::array({{*created.welcome, 0, "welcome"}, {from_alice.commit, 1, "commit"}}));
  EXPECT_TRUE(queue(a).empty());
  EXPECT_TRUE(queue(d).empty());
  auto devices = get("/conversations/" + cid + "/mls-devices", a.token).json["devices"];
  std::set<std::string> in_group;
  for (const auto& dev : devices) in_group.insert(dev["device_id"]);
  EXPECT_EQ(in_group, (std::set<std::string>{a.device_id, b.device_id, b2.device_id}));
  send_envelope(a, cid, b.device_id, "a message");
  EXPECT_EQ(queue(b).back(), Json::parse(R"(["a message", null, "plain"])"));

  auto info = get("/conversations/" + cid + "/group-info", c.token);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json["epoch"], 2);
  EXPECT_EQ(info.json["group_info"], from_alice.group_info);
  EXPECT_EQ(get("/conversations/" + cid + "/group-info", d.token).status, 403);
  EXPECT_EQ(error_of(get("/conversations/" + create_conversation(a) + "/group-info", a.token)),
            "group_info_not_found");
  EXPECT_EQ(post("/conversations/nowhere/commit-claims", a.token, Json{{"epoch", 1}}).status, 404);
  EXPECT_EQ(post("/conversations/nowhere/commits", a.token, second).status, 404);
}

// A commit is what it says before it is accepted: a commit of the
// conversation's group from the request's epoch, the group information of
// the next epoch (bare, checked in itself), welcomes. Each refusal leaves the
// epoch and every queue as they were.
TEST_F(RelayTest, CommitsAreCheckedBeforeTheyAreAccepted) {
  Session a = user("alice");
  Session b = user("bobby");
  std::string cid = conversation_of(a, b);
  for (const Session* s : {&a, &b})
    ASSERT_EQ(
        post("/conversations/" + cid + "/mls-devices", s->token, Json{{"device_id", s->device_id}}).status,
        200);
  TestGroup& g = group(cid);
  const TestGroup::Commit later = g.rival(1), good = g.commit(1);
  TestGroup other(create_conversation(a));
  const TestGroup::Commit elsewhere = other.commit();
  auto with = [&](const char* key, Json value) {
    Json body = good.request();
    body[key] = std::move(value);
    return body;
  };
  auto without = [&](const char* key) {
    Json body = good.request();
    body.erase(key);
    return body;
  };
  auto retyped = [](const std::string& body, const char* kind) {
    Json j = Json::parse(body);
    j["t"] = kind;
    return j.dump();
  };
  std::vector<uint8_t> tampered = unbase64(good.group_info);
  tampered[tampered.size() / 2] ^= 1;
  std::vector<uint8_t> framed = unbase64(good.group_info);
  framed.insert(framed.begin(), {0, 1, 0, 4});
  auto welcome_of = [&](const std::string& ciphertext) {
    return Json::array({Json{{"device_id", b.device_id}, {"ciphertext", ciphertext}}});
  };
  struct Case {
    const char* what;
    Json body;
    const char* error;
  } cases[] = {
      {"a commit that is no envelope body", with("commit", "x"), "invalid_commit"},
      {"a commit nested deep", with("commit", std::string(100000, '[')), "invalid_commit"},
      {"a commit of another kind", with("commit", retyped(good.commit, "mls")), "invalid_commit"},
      {"an application message", with("commit", retyped(g.message("salut"), "commit")), "invalid_commit"},
      {"a commit of another group", with("commit", elsewhere.commit), "invalid_commit"},
      {"a commit of another epoch", with("commit", later.commit), "invalid_commit"},
      {"no group information", without("group_info"), "group_info_required"},
      {"group information that is not base64", with("group_info", "R0k*"), "invalid_group_info"},
      {"group information of another epoch", with("group_info", later.group_info), "invalid_group_info"},
      {"group information of another group", with("group_info", elsewhere.group_info), "invalid_group_info"},
      {"group information changed after its signing", with("group_info", base64(tampered)),
       "invalid_group_info"},
      {"group information framed", with("group_info", base64(framed)), "invalid_group_info"},
      {"a welcome that is a commit", with("welcomes", welcome_of(good.commit)), "invalid_welcome"},
      {"a welcome of another kind", with("welcomes", welcome_of(retyped(*good.welcome, "mls"))),
       "invalid_welcome"},
      {"added members not a list", with("add_members", b.account_id), "invalid_add_members"},
      {"more than 20 added members", with("add_members", Json(std::vector<std::string>(21, b.account_id))),
       "invalid_add_members"},
  };
  for (const Case& k : cases) {
    auto r = post("/conversations/" + cid + "/commits", a.token, k.body);
    EXPECT_EQ(r.status, 400) << k.what << ": " << r.body;
    EXPECT_EQ(error_of(r), k.error) << k.what;
  }
  EXPECT_EQ(error_of(get("/conversations/" + cid + "/group-info", a.token)), "group_info_not_found");
  EXPECT_TRUE(envelope_texts(b).empty());
  auto accepted = post("/conversations/" + cid + "/commits", a.token, good.request());
  ASSERT_EQ(accepted.status, 201) << accepted.body;
  EXPECT_EQ(accepted.json["delivered"], 1);
  EXPECT_EQ(envelope_texts(b), std::vector<std::string>{good.commit});
  EXPECT_EQ(get("/conversations/" + cid + "/group-info", a.token).json["group_info"], good.group_info);
}

// A welcome for a device that holds the group already is passed over: that
// device takes the commit as every other device of the group does (before,
// it was given the welcome alone and left the others' group).
TEST_F(RelayTest, AWelcomeForADeviceOfTheGroupIsPassedOver) {
  Session a = user("alice");
  Session b = user("bobby");
  Session c = user("carol");
  Session d = user("dylan");
  std::string cid = group_in_epoch_one(a, {&b, &c});
  add_member(a, cid, d);
  ASSERT_EQ(post("/conversations/" + cid + "/commit-claims", b.token, Json{{"epoch", 1}}).status, 200);
  const TestGroup::Commit c1 = group(cid).commit(1);
  Json body = c1.request();
  body["welcomes"] = Json::array({Json{{"device_id", c.device_id}, {"ciphertext", *c1.welcome}},
                                  Json{{"device_id", d.device_id}, {"ciphertext", *c1.welcome}}});
  auto r = post("/conversations/" + cid + "/commits", b.token, body);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json["welcomed"], Json::array({d.device_id}));
  EXPECT_EQ(r.json["skipped"], Json::array({c.device_id}));
  EXPECT_EQ(r.json["delivered"], 2);  // alice and carol
  const std::string creation = envelope_texts(b).front();
  EXPECT_EQ(envelope_texts(c), (std::vector<std::string>{creation, c1.commit}));
  EXPECT_EQ(envelope_texts(d), std::vector<std::string>{*c1.welcome});
}

// A commit is taken only when its group information is signed by a leaf
// of the epoch before, and an external commit only as its joiner's own
// resync: an outsider's join (a plain one, or a second leaf under a
// member's credential), posted by a member as its commit, is refused, even
// with group information the member signed again, and nothing moves. (Before,
// the server took it: every member refused it and none could trust its
// group information, so all stayed behind the server for good.) The group's
// first commit, a member's commit and a device's resync are taken.
TEST_F(RelayTest, ACommitIsTakenOnlyTiedToTheEpochBefore) {
  Session a = user("alice");
  Session b = user("bobby");
  std::string cid = group_in_epoch_one(a, {&b});  // the creator's first commit, with nothing before it
  TestGroup& g = group(cid);
  using Join = TestGroup::Join;
  ASSERT_EQ(post("/conversations/" + cid + "/commit-claims", a.token, Json{{"epoch", 1}}).status, 200);
  struct Case {
    const char* what;
    TestGroup::Commit commit;
  } refused[] = {
      {"an outsider's join", g.external(Join::outsider)},
      {"an outsider's join, its group information signed by a member", g.external(Join::outsider, true)},
      {"a second leaf under a member's credential", g.external(Join::posing)},
      {"a second leaf, its group information signed by a member", g.external(Join::posing, true)},
  };
  for (const Case& k : refused) {
    auto r = post("/conversations/" + cid + "/commits", a.token, k.commit.request());
    EXPECT_EQ(r.status, 409) << k.what << ": " << r.body;
    EXPECT_EQ(error_of(r), "commit_not_chained") << k.what;
  }
  EXPECT_EQ(envelope_texts(b).size(), 1u);  // the creation's commit only
  EXPECT_EQ(get("/conversations/" + cid + "/group-info", a.token).json["epoch"], 1);

  const TestGroup::Commit member = g.commit();
  ASSERT_EQ(post("/conversations/" + cid + "/commits", a.token, member.request()).status, 201);
  ASSERT_EQ(post("/conversations/" + cid + "/commit-claims", a.token, Json{{"epoch", 2}}).status, 200);
  const TestGroup::Commit resync = g.external(Join::resync);
  auto back = post("/conversations/" + cid + "/commits", a.token, resync.request());
  EXPECT_EQ(back.status, 201) << back.body;
  EXPECT_EQ(get("/conversations/" + cid + "/group-info", a.token).json["group_info"], resync.group_info);
}

// The group information each commit brought is kept with it, while an
// envelope of that commit waits in a queue (and for the last two commits):
// a device that takes a commit, or joins from its welcome, reads the group
// information of the epoch it reaches with `?epoch=`.
TEST_F(RelayTest, TheGroupInformationOfEachCommitIsKeptWhileItsEnvelopesWait) {
  Session a = user("alice");
  Session b = user("bobby");
  std::string cid = group_in_epoch_one(a, {&b});
  TestGroup& g = group(cid);
  std::vector<std::string> infos;
  for (uint64_t epoch = 1; epoch <= 2; ++epoch) {
    ASSERT_EQ(post("/conversations/" + cid + "/commit-claims", a.token, Json{{"epoch", epoch}}).status, 200);
    const TestGroup::Commit c = g.commit();
    ASSERT_EQ(post("/conversations/" + cid + "/commits", a.token, c.request()).status, 201);
    infos.push_back(c.group_info);
  }
  const std::string route = "/conversations/" + cid + "/group-info";
  auto of = [&](const std::string& epoch) { return get(route + "?epoch=" + epoch, a.token); };
  EXPECT_EQ(of("2").json["group_info"], infos[0]);
  EXPECT_EQ(of("2").json["epoch"], 2);
  EXPECT_EQ(of("3").json["group_info"], infos[1]);
  EXPECT_EQ(of("3").json["epoch"], 3);
  EXPECT_EQ(error_of(of("4")), "group_info_not_found");
  for (const char* bad : {"0", "-1", "x", ""}) EXPECT_EQ(error_of(of(bad)), "invalid_epoch") << bad;
  // Bobby takes every commit; two more commits later, the first ones go.
  const Response taken = get("/envelopes/" + b.device_id, b.token);
  ASSERT_EQ(taken.json["envelopes"].size(), 3u);
  for (const auto& e : taken.json["envelopes"])
    ASSERT_EQ(del("/envelopes/" + e["id"].get<std::string>(), b.token).status, 204);
  for (uint64_t epoch = 3; epoch <= 4; ++epoch) {
    ASSERT_EQ(post("/conversations/" + cid + "/commit-claims", a.token, Json{{"epoch", epoch}}).status, 200);
    ASSERT_EQ(post("/conversations/" + cid + "/commits", a.token, g.commit().request()).status, 201);
  }
  EXPECT_EQ(error_of(of("2")), "group_info_not_found");
  EXPECT_EQ(error_of(of("3")), "group_info_not_found");
  EXPECT_EQ(of("4").status, 200);  // its commit waits in Bobby's queue
  EXPECT_EQ(of("5").status, 200);
}

// The participants a commit adds become members in its transaction, with
// the checks of an addition, before its welcomes are judged; a member
// already is fine. They are part of what makes the request the same again.
TEST_F(RelayTest, ACommitMakesTheParticipantsItAddsMembers) {
  Session a = user("alice");
  Session b = user("bobby");
  Session c = user("carol");
  Session e = user("erika");
  ASSERT_EQ(post("/blocks", e.token, Json{{"username", "alice"}}).status, 204);
  std::string cid = create_conversation(a);
  ASSERT_EQ(post("/conversations/" + cid + "/mls-devices", a.token, Json{{"device_id", a.device_id}}).status,
            200);
  TestGroup& g = group(cid);
  const TestGroup::Commit adding = g.commit(1);
  auto adding_with = [&](const std::vector<std::string>& accounts) {
    Json body = adding.request();
    body["add_members"] = accounts;
    body["welcomes"] = Json::array({Json{{"device_id", b.device_id}, {"ciphertext", *adding.welcome}}});
    return body;
  };
  struct Case {
    const char* what;
    Json body;
    int status;
    const char* error;
  } cases[] = {
      {"an unknown account", adding_with({b.account_id, "nobody"}), 404, "account_not_found"},
      {"an account that blocked the committer", adding_with({b.account_id, e.account_id}), 403, "blocked"},
      {"bobby, and alice a member already", adding_with({b.account_id, a.account_id}), 201, ""},
      {"the same request again", adding_with({b.account_id, a.account_id}), 200, ""},
      {"the same commit adding someone else", adding_with({b.account_id, c.account_id}), 409,
       "commit_superseded"},
  };
  for (const Case& k : cases) {
    auto r = post("/conversations/" + cid + "/commits", a.token, k.body);
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
    EXPECT_EQ(error_of(r), k.error) << k.what;
    if (k.status == 201) {
      EXPECT_EQ(r.json["welcomed"], Json::array({b.device_id})) << k.what;
    }
  }
  auto members = get("/conversations", b.token).json["conversations"][0]["members"];
  EXPECT_EQ(members.size(), 2u);
  EXPECT_EQ(envelope_texts(b), std::vector<std::string>{*adding.welcome});
  EXPECT_TRUE(get("/conversations", c.token).json["conversations"].empty());
  EXPECT_TRUE(get("/conversations", e.token).json["conversations"].empty());

  // A direct conversation holds two accounts.
  std::string direct = create_conversation(a, "direct", std::nullopt);
  add_member(a, direct, b);
  ASSERT_EQ(
      post("/conversations/" + direct + "/mls-devices", a.token, Json{{"device_id", a.device_id}}).status,
      200);
  Json third = group(direct).commit().request();
  third["add_members"] = Json::array({c.account_id});
  auto full = post("/conversations/" + direct + "/commits", a.token, third);
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(error_of(full), "direct_conversation_full");
  EXPECT_EQ(error_of(get("/conversations/" + direct + "/group-info", a.token)), "group_info_not_found");
}

// A member none of whose devices holds the group (its addition stopped
// halfway) is added again, and may take an invite, as a new member: without
// a second row. Once one of its devices holds the group it is a member
// already.
TEST_F(RelayTest, AMemberWhoseAdditionStoppedHalfwayIsAddedAgain) {
  Session a = user("alice");
  Session b = user("bobby");
  std::string cid = conversation_of(a, b);
  auto add_bobby = [&] {
    return post("/conversations/" + cid + "/members", a.token, Json{{"account_id", b.account_id}});
  };
  auto again = add_bobby();
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json["member_count"], 2);
  auto invite = [&] {
    auto inv =
        post("/conversations/" + cid + "/invites", a.token, Json{{"ttl_seconds", 900}, {"max_uses", 1}});
    return post("/group-invites/join", b.token, Json{{"invite_token", inv.json["invite_code"]}});
  };
  auto joined = invite();
  EXPECT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(joined.json["status"], "pending");
  ASSERT_EQ(post("/conversations/" + cid + "/mls-devices", b.token, Json{{"device_id", b.device_id}}).status,
            200);
  EXPECT_EQ(error_of(add_bobby()), "already_member");
  EXPECT_EQ(error_of(invite()), "already_member");
}

// A claim that lapsed or that a commit gave back goes to the device that has
// waited longest, not to the fastest asker nor to the holder that let it
// lapse; a wait counts from the first refused claim, outlives the commits of
// others while the device asks again in time, and ends with a commit of its
// own account. A device that stopped asking has no place.
TEST_F(RelayTest, AFreeClaimGoesToTheDeviceThatWaitedLongest) {
  Session a = user("alice");
  Session b = user("bobby");
  Session c = user("carol");
  std::string cid = group_in_epoch_one(a, {&b, &c});
  const Json one{{"epoch", 1}};
  const Json two{{"epoch", 2}};
  const std::vector<ClaimStep> steps{
      {"alice takes the epoch", &a, false, one, std::nullopt, 200, ""},
      {"carol waits", &c, false, one, -6, 409, "epoch_claimed"},
      {"bobby waits too", &b, false, one, -4, 409, "epoch_claimed"},
      {"carol asks again in time", &c, false, one, -2, 409, "epoch_claimed"},
      {"lapsed: bobby, the first to ask, is not the first in line", &b, false, one, 0, 409, "epoch_claimed"},
      {"nor is the holder who let it lapse", &a, false, one, 0, 409, "epoch_claimed"},
      {"carol, who waited longest, takes it", &c, false, one, 0, 200, ""},
      {"carol's commit", &c, true, {}, std::nullopt, 201, ""},
      {"carol, who just committed, waits anew", &c, false, two, std::nullopt, 409, "epoch_claimed"},
      {"alice waits behind bobby", &a, false, two, std::nullopt, 409, "epoch_claimed"},
      {"bobby's wait outlived the commit: he takes the next epoch", &b, false, two, std::nullopt, 200, ""},
      {"carol waits, then stops asking", &c, false, two, -20, 409, "epoch_claimed"},
      {"lapsed: alice, who asked in time, is first now", &a, false, two, -3, 409, "epoch_claimed"},
      {"bobby gives way to her", &b, false, two, 0, 409, "epoch_claimed"},
      {"alice takes it", &a, false, two, 0, 200, ""},
      {"lapsed: bobby, alone waiting, takes it", &b, false, two, 0, 200, ""},
      {"alone, bobby claims again at once after his lapse", &b, false, two, 0, 200, ""},
  };
  run_claim_steps(cid, steps);
}

// A holder whose commit will not be made gives its claim back: the claim is
// free at once, for the device that waited longest, and the holder can no
// longer commit with it. Only the holder's own claim of the current epoch
// goes: another member's request, one naming another epoch, one with nothing
// held or from outside the conversation is refused and changes nothing.
TEST_F(RelayTest, AClaimGivenBackByItsHolderIsFreeAtOnce) {
  Session a = user("alice");
  Session b = user("bobby");
  Session c = user("carol");
  Session d = user("dylan");  // not a member
  std::string cid = group_in_epoch_one(a, {&b, &c});
  const std::string claims = "/conversations/" + cid + "/commit-claims";
  enum Route { kClaim, kRelease, kCommit };
  struct Step {
    const char* what;
    const Session* who;
    Route route;
    Json body;
    int status;
    const char* error;  // "" when granted, given back or accepted
  };
  const Json one{{"epoch", 1}};
  const Step steps[] = {
      {"alice claims", &a, kClaim, one, 200, ""},
      {"bobby waits", &b, kClaim, one, 409, "epoch_claimed"},
      {"bobby cannot give alice's claim back", &b, kRelease, one, 409, "claim_not_held"},
      {"nor can an outsider", &d, kRelease, one, 403, "not_a_member"},
      {"another epoch is not alice's claim", &a, kRelease, {{"epoch", 2}}, 409, "claim_not_held"},
      {"nor an epoch left behind", &a, kRelease, {{"epoch", 0}}, 409, "claim_not_held"},
      {"no epoch", &a, kRelease, Json::object(), 400, "missing_epoch"},
      {"alice holds it still", &c, kClaim, one, 409, "epoch_claimed"},
      {"alice gives it back", &a, kRelease, one, 204, ""},
      {"given back once", &a, kRelease, one, 409, "claim_not_held"},
      {"alice can no longer commit with it", &a, kCommit, {}, 409, "claim_not_held"},
      {"free: carol, who waited less, gives way", &c, kClaim, one, 409, "epoch_claimed"},
      {"and so does alice", &a, kClaim, one, 409, "epoch_claimed"},
      {"bobby, who waited longest, takes it at once", &b, kClaim, one, 200, ""},
      {"bobby's commit", &b, kCommit, {}, 201, ""},
      {"a claim of an epoch committed is no longer held", &b, kRelease, one, 409, "claim_not_held"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Response r;
    if (step.route == kClaim) {
      r = post(claims, step.who->token, step.body);
    } else if (step.route == kRelease) {
      r = server.json("DELETE", kApi + claims, step.who->token, step.body);
    } else {
      r = post("/conversations/" + cid + "/commits", step.who->token,
               (step.status == 201 ? group(cid).commit() : group(cid).rival()).request());
    }
    EXPECT_EQ(r.status, step.status) << r.body;
    EXPECT_EQ(error_of(r), step.error);
  }
  EXPECT_EQ(server.request("DELETE", kApi + claims, a.token).status, 400);
  EXPECT_EQ(server.json("DELETE", kApi + "/conversations/nowhere/commit-claims", a.token, one).status, 404);
}

// For ten minutes a member commits 29 s after each claim and claims again
// at once, and two hostile accounts of one person claim at every lapse and
// let their claims lapse; another device asks as each refusal says, and
// commits whenever it holds the claim. Each of its waits ends within the
// stated bound (62 s, and 12 s for each of the three other accounts that may
// wait before it), and a lease granted to another account once it waited
// more than a lease is short. (Before, it never held the claim: the member
// took each epoch back at once.)
TEST_F(RelayTest, AWaitingDeviceHoldsTheClaimWithinItsBoundWhileOthersRaceForIt) {
  Session m = user("member");
  Session w = user("waiter");
  Session h1 = user("hostile");
  Session h2 = user("hostile.bis");
  std::string cid = group_in_epoch_one(m, {&w, &h1, &h2});
  TestGroup& g = group(cid);
  httplib::SSLClient cli("127.0.0.1", server.port());
  cli.set_ca_cert_path(server.cert_path().c_str());
  cli.enable_server_certificate_verification(true);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  auto send = [&](const Session& s, const std::string& route, const Json& body) {
    auto r = route.starts_with("/test/")
                 ? cli.Post(route, body.dump(), "application/json")
                 : cli.Post(kApi + "/conversations/" + cid + route, {{"Authorization", "Bearer " + s.token}},
                            body.dump(), "application/json");
    Response out;
    if (!r) return out;
    out.status = r->status;
    out.json = Json::parse(r->body, nullptr, false);
    out.retry_after = r->get_header_value("Retry-After");
    return out;
  };
  // Every commit is the group's next one, whoever posts it.
  int64_t epoch = 1;
  TestGroup::Commit next = g.commit();
  auto commit = [&](const Session& s) {
    auto r = send(s, "/commits", next.request());
    if (r.status == 201) {
      ++epoch;
      next = g.commit();
    }
    return r.status;
  };
  struct Asker {
    const Session* who;
    int64_t next_at = 0;
    int64_t commit_at = -1;  // the member, holding the claim
  };
  const int64_t start = server_now();
  const int64_t end = start + 600;
  std::vector<Asker> hostiles{{&h1, start}, {&h2, start}};
  Asker member{&m, start};
  Asker waiter{&w, start + 1};
  int64_t waiting_since = -1;
  std::vector<int64_t> waits;
  // A claim of the current epoch at `t`: granted, its lease's end; else when
  // to ask again.
  auto ask = [&](Asker& asker, int64_t t) -> std::optional<int64_t> {
    auto r = send(*asker.who, "/commit-claims", Json{{"epoch", epoch}});
    if (r.status == 200) {
      const int64_t expires = r.json.value("expires_at", int64_t{0});
      if (asker.who != &w && waiting_since >= 0 && t - waiting_since > 30) {
        // The server's clock may have ticked on past `t` meanwhile: the
        // lease counts from the grant, which came before this look.
        EXPECT_LE(expires - server_now(), 5) << asker.who->username << " at " << t - start;
      }
      return expires;
    }
    EXPECT_EQ(r.status, 409) << asker.who->username;
    EXPECT_EQ(r.json.value("error", ""), "epoch_claimed");
    asker.next_at = t + (r.retry_after.empty() ? 1 : std::stoll(r.retry_after));
    return std::nullopt;
  };
  // The server's clock, moved on by `seconds`.
  auto clock = [&](int64_t seconds) {
    return send(m, "/test/advance-clock", Json{{"seconds", seconds}}).json.value("now", int64_t{0});
  };
  for (int64_t t = start; t < end; t = clock(0)) {
    const int64_t due = std::min({hostiles[0].next_at, hostiles[1].next_at, waiter.next_at,
                                  member.commit_at >= 0 ? member.commit_at : member.next_at});
    if (due > t) t = clock(due - t);
    for (Asker& h : hostiles) {
      if (h.next_at > t) continue;
      if (const auto lapse = ask(h, t)) h.next_at = *lapse;  // holds it unposted, and claims at its lapse
    }
    if (member.commit_at >= 0 && member.commit_at <= t) {
      commit(m);
      member.commit_at = -1;
      member.next_at = t;  // and claims again at once
    }
    if (member.commit_at < 0 && member.next_at <= t) {
      if (const auto lapse = ask(member, t)) member.commit_at = std::min(t + 29, *lapse - 1);
    }
    if (waiter.next_at <= t) {
      if (waiting_since < 0) waiting_since = t;
      if (ask(waiter, t)) {
        waits.push_back(t - waiting_since);
        EXPECT_EQ(commit(w), 201);
        waiting_since = -1;
        waiter.next_at = t;  // and asks again at once
      }
    }
  }
  ASSERT_GE(waits.size(), 5u);
  for (int64_t waited : waits) EXPECT_LE(waited, 62 + 3 * 12);
}

// A conversation made before the server kept epochs has none until a commit
// is accepted, and takes none that one account alone chose: a claim names
// its epoch and is granted only once a device of another account named that
// epoch too (by a claim or a message), or when no other account has a
// device in the group; the holder's accepted commit then sets the epoch.
// (Before, a claim of a far epoch and a commit posted with it fixed the
// epoch there for good.)
TEST_F(RelayTest, AConversationWithoutAnEpochTakesOnlyAnEpochTwoAccountsAgreeOn) {
  Session a = user("alice");
  Session b = user("bobby");
  Session c = user("carol");  // a member without a device in the group
  std::string cid = conversation_of(a, b);
  add_member(a, cid, c);
  for (const Session* s : {&a, &b})
    ASSERT_EQ(
        post("/conversations/" + cid + "/mls-devices", s->token, Json{{"device_id", s->device_id}}).status,
        200);
  auto forget =
      server.json("POST", "/test/forget-commit-epoch", std::nullopt, Json{{"conversation_id", cid}});
  ASSERT_EQ(forget.status, 200) << forget.body;
  EXPECT_EQ(error_of(get("/conversations/" + cid + "/group-info", a.token)), "group_info_not_found");
  TestGroup& g = group(cid);
  for (int i = 0; i < 7; ++i) g.commit();
  const TestGroup::Commit far = g.rival(5);  // from epoch 12
  const Json twelve{{"epoch", 12}}, seven{{"epoch", 7}};
  const std::vector<ClaimStep> steps{
      {"bobby alone names a far epoch", &b, false, twelve, std::nullopt, 409, "epoch_unsettled"},
      {"alice names the real one", &a, false, seven, std::nullopt, 409, "epoch_unsettled"},
      {"carol's account has no device in the group", &c, false, twelve, std::nullopt, 403,
       "device_not_in_group"},
  };
  run_claim_steps(cid, steps);
  auto fixed = post("/conversations/" + cid + "/commits", b.token, far.request());
  EXPECT_EQ(fixed.status, 409) << fixed.body;
  EXPECT_EQ(error_of(fixed), "claim_not_held");
  EXPECT_EQ(error_of(get("/conversations/" + cid + "/group-info", a.token)), "group_info_not_found");
  // Alice's message names epoch 7 as well; bobby agrees, and his claim holds
  // the conversation (the others are told it is claimed, never behind).
  auto message = post("/conversations/" + cid + "/messages", a.token,
                      Json{{"request_id", "m1"}, {"ciphertext", g.message("salut")}});
  ASSERT_EQ(message.status, 201) << message.body;
  EXPECT_EQ(message.json["epoch"], 7);
  const std::vector<ClaimStep> agreed{
      {"bobby names epoch 7, as alice did", &b, false, seven, std::nullopt, 200, ""},
      {"alice's far epoch: claimed, not ahead", &a, false, twelve, std::nullopt, 409, "epoch_claimed"},
      {"bobby's commit", &b, true, {}, std::nullopt, 201, ""},
      {"the far epoch is ahead now", &a, false, twelve, std::nullopt, 409, "epoch_ahead"},
      {"the next epoch", &a, false, {{"epoch", 8}}, std::nullopt, 200, ""},
  };
  run_claim_steps(cid, agreed);
  auto info = get("/conversations/" + cid + "/group-info", b.token);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json["epoch"], 8);

  // Alone with devices in the group, an account agrees with itself.
  std::string alone = conversation_of(a, b);
  ASSERT_EQ(
      post("/conversations/" + alone + "/mls-devices", a.token, Json{{"device_id", a.device_id}}).status,
      200);
  ASSERT_EQ(
      server.json("POST", "/test/forget-commit-epoch", std::nullopt, Json{{"conversation_id", alone}}).status,
      200);
  run_claim_steps(alone, {{"alice alone in the group", &a, false, twelve, std::nullopt, 200, ""}});
}

// Two accounts of one person that agree on another epoch after the others
// agreed on theirs settle nothing: the first agreement holds. (Before, the
// two hostile accounts agreeing on a far epoch was enough: the claim was
// granted, the commit accepted, and every honest claim of the real epoch was
// refused as behind from then on.)
TEST_F(RelayTest, AConversationWithoutAnEpochTakesTheEpochItsAccountsAgreedOnFirst) {
  Session a = user("alice");
  Session b = user("bobby");
  Session m1 = user("mallory");
  Session m2 = user("mallory2");  // the same person's other account
  std::string cid = conversation_of(a, b);
  for (const Session* s : {&m1, &m2}) add_member(a, cid, *s);
  for (const Session* s : {&a, &b, &m1, &m2})
    ASSERT_EQ(
        post("/conversations/" + cid + "/mls-devices", s->token, Json{{"device_id", s->device_id}}).status,
        200);
  ASSERT_EQ(
      server.json("POST", "/test/forget-commit-epoch", std::nullopt, Json{{"conversation_id", cid}}).status,
      200);
  TestGroup& g = group(cid);
  for (int i = 0; i < 7; ++i) g.commit();
  // Alice and Bobby write in epoch 7, the group's.
  for (const Session* s : {&a, &b})
    ASSERT_EQ(post("/conversations/" + cid + "/messages", s->token,
                   Json{{"request_id", "m-" + s->username}, {"ciphertext", g.message("salut")}})
                  .status,
              201);
  const TestGroup::Commit far = g.rival(5);  // from epoch 12
  const Json twelve{{"epoch", 12}}, seven{{"epoch", 7}};
  run_claim_steps(cid,
                  {
                      {"mallory names a far epoch", &m1, false, twelve, std::nullopt, 409, "epoch_unsettled"},
                      {"her other account agrees", &m2, false, twelve, std::nullopt, 409, "epoch_unsettled"},
                  });
  auto fixed = post("/conversations/" + cid + "/commits", m2.token, far.request());
  EXPECT_EQ(error_of(fixed), "claim_not_held") << fixed.body;
  run_claim_steps(cid, {
                           {"alice claims the real epoch", &a, false, seven, std::nullopt, 200, ""},
                           {"alice's commit", &a, true, {}, std::nullopt, 201, ""},
                           {"the next epoch", &b, false, {{"epoch", 8}}, std::nullopt, 200, ""},
                       });
}

// A device's queue comes a page at a time: the next page starts after the
// last envelope of the one before, whether or not that one was taken.
TEST_F(RelayTest, EnvelopesComeInPagesFromTheOldest) {
  Session a = user("alice");
  Session b = user("bobby");
  std::string cid = conversation_of(a, b);
  // One kept-alive connection for the many posts.
  httplib::SSLClient cli("127.0.0.1", server.port());
  cli.set_ca_cert_path(server.cert_path().c_str());
  cli.enable_server_certificate_verification(true);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  const httplib::Headers auth{{"Authorization", "Bearer " + a.token}};
  for (int i = 0; i < 503; ++i) {
    const Json body{
        {"conversation_id", cid}, {"device_id", b.device_id}, {"ciphertext", "n" + std::to_string(i)}};
    auto r = cli.Post(kApi + "/envelopes", auth, body.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 201) << i;
  }
  auto first = get("/envelopes/" + b.device_id, b.token);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.json["envelopes"].size(), 500u);
  EXPECT_EQ(first.json["envelopes"][0]["ciphertext"], "n0");
  ASSERT_TRUE(first.json["next"].is_string()) << first.json.dump().substr(0, 200);
  const std::string next = first.json["next"];
  // Taken or not, the envelopes of the first page do not come again.
  del("/envelopes/" + first.json["envelopes"][499]["id"].get<std::string>(), b.token);
  auto second = get("/envelopes/" + b.device_id + "?after=" + next, b.token);
  ASSERT_EQ(second.status, 200);
  ASSERT_EQ(second.json["envelopes"].size(), 3u);
  EXPECT_EQ(second.json["envelopes"][0]["ciphertext"], "n500");
  EXPECT_FALSE(second.json.contains("next"));
  for (const char* bad : {"x", "-1", "", "1e3"})
    EXPECT_EQ(error_of(get("/envelopes/" + b.device_id + "?after=" + bad, b.token)), "invalid_after") << bad;
}

TEST_F(RelayTest, MlsDevicesLeaveOutRevokedOnesAndListThemAsRemoved) {
  Session a = user("alice");
  Session a2 = link_device(server, a, "Portable");
  Session b = user("bobby");
  Session c = user("carol");
  std::string cid = conversation_of(a, b);
  for (const auto& d : {a.device_id, b.device_id, a2.device_id})
    ASSERT_EQ(post("/conversations/" + cid + "/mls-devices", a.token, Json{{"device_id", d}}).status, 200);
  // Activating twice is harmless; a device of a non-member or unknown device is refused.
  EXPECT_EQ(post("/conversations/" + cid + "/mls-devices", a.token, Json{{"device_id", b.device_id}}).status,
            200);
  EXPECT_EQ(post("/conversations/" + cid + "/mls-devices", a.token, Json{{"device_id", c.device_id}}).status,
            403);
  EXPECT_EQ(post("/conversations/" + cid + "/mls-devices", a.token, Json{{"device_id", "zzz"}}).status, 404);

  auto ids = [&](const Response& r, const char* key) {
    std::vector<std::string> out;
    for (const auto& d : r.json["devices"]) out.push_back(d[key]);
    return out;
  };
  auto devices = get("/conversations/" + cid + "/mls-devices", b.token);
  ASSERT_EQ(devices.status, 200);
  EXPECT_EQ(ids(devices, "device_id"), (std::vector<std::string>{a.device_id, b.device_id, a2.device_id}));
  EXPECT_TRUE(get("/conversations/" + cid + "/mls-removed", b.token).json["devices"].empty());

  revoke(a2.device_id);
  EXPECT_EQ(ids(get("/conversations/" + cid + "/mls-devices", b.token), "device_id"),
            (std::vector<std::string>{a.device_id, b.device_id}));
  auto removed = get("/conversations/" + cid + "/mls-removed", b.token);
  ASSERT_EQ(removed.json["devices"].size(), 1u);
  EXPECT_EQ(removed.json["devices"][0]["device_id"], a2.device_id);
  EXPECT_EQ(removed.json["devices"][0]["public_key"], "dk-Portable");
  // A revoked device can be neither activated nor sent to.
  EXPECT_EQ(post("/conversations/" + cid + "/mls-devices", a.token, Json{{"device_id", a2.device_id}}).status,
            409);
  EXPECT_EQ(post("/envelopes", a.token,
                 Json{{"conversation_id", cid}, {"device_id", a2.device_id}, {"ciphertext", "x"}})
                .status,
            409);
}

// ---- key packages ----------------------------------------------------------------------

// A device's key packages go once each, the newest first (the one furthest
// from the end of its lifetime); one whose lifetime has ended is never
// handed out, and one published without an expiry lasts.
TEST_F(RelayTest, KeyPackagesAreConsumedOnFetchNewestFirstUntilTheyExpire) {
  Session a = user("alice");
  Session b = user("bobby");
  const int64_t now = server_now();
  Json keys = Json::array();
  for (int i = 1; i <= 4; ++i) {
    Json key{{"key_id", "k" + std::to_string(i)}, {"public_key", "KP" + std::to_string(i) + "=="}};
    if (i == 2) key["expires_at"] = now + 3600;         // ends in an hour
    if (i == 3) key["expires_at"] = now + 90 * 86400;   // in 90 days
    keys.push_back(key);
  }
  auto pub = post("/prekeys", b.token, Json{{"keys", keys}});
  ASSERT_EQ(pub.status, 201) << pub.body;
  for (int i : {4, 3}) {
    auto r = get("/prekeys/" + b.device_id, a.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["public_key"], "KP" + std::to_string(i) + "==");
    EXPECT_EQ(r.json["key_id"], "k" + std::to_string(i));
  }
  // Two hours on, k2 has ended: k1, which has no expiry, is next.
  advance_clock(7200);
  auto r = get("/prekeys/" + b.device_id, b.token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["key_id"], "k1");
  auto none = get("/prekeys/" + b.device_id, b.token);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(error_of(none), "no_key_package");
  EXPECT_EQ(get("/prekeys/unknown-device", a.token).status, 404);
  EXPECT_EQ(get("/prekeys/" + b.device_id, std::nullopt).status, 401);
}

TEST_F(RelayTest, ConcurrentConsumersNeverShareAKeyPackageOrAnInviteUse) {
  Session b = user("bobby");
  // Each takes at most three key packages of the device: seven take all 20.
  std::vector<Session> fetchers;
  for (int i = 0; i < 7; ++i) fetchers.push_back(user("fetcher" + std::to_string(i)));
  Json keys = Json::array();
  for (int i = 0; i < 20; ++i)
    keys.push_back(Json{{"key_id", "k" + std::to_string(i)}, {"public_key", "KP" + std::to_string(i)}});
  ASSERT_EQ(post("/prekeys", b.token, Json{{"keys", keys}}).status, 201);
  std::vector<std::future<std::vector<std::string>>> jobs;
  for (int t = 0; t < 14; ++t)
    jobs.push_back(std::async(std::launch::async, [&, t] {
      std::vector<std::string> got;
      for (int i = 0; i < 4; ++i) {
        auto r = get("/prekeys/" + b.device_id, fetchers[static_cast<std::size_t>(t % 7)].token);
        if (r.status == 200) got.push_back(r.json["key_id"]);
      }
      return got;
    }));
  std::multiset<std::string> all;
  for (auto& j : jobs)
    for (auto& k : j.get()) all.insert(k);
  EXPECT_EQ(all.size(), 20u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 20u);

  // Four accounts race for a one-use invite: exactly one claim is taken.
  std::string cid = create_conversation(b);
  auto inv = post("/conversations/" + cid + "/invites", b.token, Json{{"ttl_seconds", 900}, {"max_uses", 1}});
  std::vector<std::future<int>> joins;
  for (const auto& f : fetchers)
    joins.push_back(std::async(std::launch::async, [&, token = f.token] {
      return post("/group-invites/join", token, Json{{"invite_token", inv.json["invite_code"]}}).status;
    }));
  int accepted = 0;
  for (auto& j : joins) accepted += j.get() == 200;
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(post("/conversations/" + cid + "/invite-claims", b.token, Json::object()).json["claims"].size(),
            1u);
}

TEST_F(RelayTest, AnotherAccountTakesFewerKeyPackagesOfADevicePerMinuteThanTheAppPublishes) {
  Session a = user("alice");
  Session b = user("bobby");
  Session b2 = link_device(server, b, "Portable");
  Session c = user("carol");
  Json keys = Json::array();
  for (int i = 0; i < 30; ++i)
    keys.push_back(Json{{"key_id", "k" + std::to_string(i)}, {"public_key", "S1A="}});
  ASSERT_EQ(post("/prekeys", b.token, Json{{"keys", keys}}).status, 201);
  ASSERT_EQ(post("/prekeys", b2.token, Json{{"keys", keys}}).status, 201);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(get("/prekeys/" + b.device_id, a.token).status, 200) << i;
  auto refused = get("/prekeys/" + b.device_id, a.token);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(error_of(refused), "too_many_key_package_fetches");
  ASSERT_FALSE(refused.retry_after.empty());
  EXPECT_GT(std::stoll(refused.retry_after), 0);
  EXPECT_LE(std::stoll(refused.retry_after), 60);
  // Another account is not held back, nor is this one for another device,
  // nor the device's own account.
  EXPECT_EQ(get("/prekeys/" + b.device_id, c.token).status, 200);
  EXPECT_EQ(get("/prekeys/" + b2.device_id, a.token).status, 200);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(get("/prekeys/" + b.device_id, b2.token).status, 200) << i;
  // Refusals take nothing (16 are left), and a minute later the account may
  // take more.
  EXPECT_EQ(get("/prekeys/" + b.device_id, a.token).status, 429);
  advance_clock(60);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(get("/prekeys/" + b.device_id, a.token).status, 200) << i;
  for (int i = 0; i < 13; ++i) ASSERT_EQ(get("/prekeys/" + b.device_id, b2.token).status, 200) << i;
  EXPECT_EQ(error_of(get("/prekeys/" + b.device_id, b2.token)), "no_key_package");
}

TEST_F(RelayTest, KeyPackagePublishRefusalsStoreNothing) {
  Session b = user("bobby");
  Session a = user("alice");
  Json ok{{"key_id", "good"}, {"public_key", "QUJD"}};
  struct Case {
    const char* what;
    Json body;
    int status;
  } cases[] = {
      {"no keys", Json::object(), 400},
      {"keys not a list", {{"keys", "x"}}, 400},
      {"empty list", {{"keys", Json::array()}}, 400},
      {"entry not object", {{"keys", {ok, 5}}}, 400},
      {"bad key id", {{"keys", {ok, {{"key_id", "a b"}, {"public_key", "QUJD"}}}}}, 400},
      {"key not base64", {{"keys", {ok, {{"key_id", "k2"}, {"public_key", "not base64!"}}}}}, 400},
      {"duplicate in call", {{"keys", {ok, ok}}}, 409},
      {"too many", {{"keys", Json(std::vector<Json>(101, ok))}}, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/prekeys", b.token, c.body).status, c.status) << c.what;
  EXPECT_EQ(get("/prekeys/" + b.device_id, a.token).status, 404);
  ASSERT_EQ(post("/prekeys", b.token, Json{{"keys", {ok}}}).status, 201);
  EXPECT_EQ(post("/prekeys", b.token, Json{{"keys", {ok}}}).status, 409);
  EXPECT_EQ(get("/prekeys/" + b.device_id, a.token).status, 200);
  EXPECT_EQ(get("/prekeys/" + b.device_id, a.token).status, 404);
}

// ---- envelopes --------------------------------------------------------------------------

TEST_F(RelayTest, EnvelopesAreFifoPerDeviceAndDeletedByTheRecipient) {
  Session a = user("alice");
  Session b = user("bobby");
  Session b2 = link_device(server, b, "Portable");
  std::string cid = conversation_of(a, b);
  for (int i = 0; i < 5; ++i) send_envelope(a, cid, b.device_id, "m" + std::to_string(i));
  send_envelope(a, cid, b2.device_id, "for b2");

  auto r = get("/envelopes/" + b.device_id, b.token);
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.json["envelopes"].size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const Json& e = r.json["envelopes"][i];
    EXPECT_EQ(e["ciphertext"], "m" + std::to_string(i));
    EXPECT_EQ(e["conversation_id"], cid);
    EXPECT_TRUE(e["id"].is_string());
  }
  EXPECT_EQ(envelope_texts(b2), std::vector<std::string>{"for b2"});

  // Acknowledge the second one: the others stay in order.
  std::string second = r.json["envelopes"][1]["id"];
  EXPECT_EQ(del("/envelopes/" + second, b.token).status, 204);
  EXPECT_EQ(del("/envelopes/" + second, b.token).status, 404);
  EXPECT_EQ(envelope_texts(b), (std::vector<std::string>{"m0", "m2", "m3", "m4"}));
}

TEST_F(RelayTest, ExpiredEnvelopesAreSkipped) {
  Session a = user("alice");
  Session b = user("bobby");
  std::string cid = conversation_of(a, b);
  int64_t now = server_now();
  send_envelope(a, cid, b.device_id, "past", now - 1);
  send_envelope(a, cid, b.device_id, "soon", now + 100);
  send_envelope(a, cid, b.device_id, "forever");
  EXPECT_EQ(envelope_texts(b), (std::vector<std::string>{"soon", "forever"}));
  advance_clock(101);
  EXPECT_EQ(envelope_texts(b), (std::vector<std::string>{"forever"}));
}

TEST_F(RelayTest, EnvelopeRefusals) {
  Session a = user("alice");
  Session b = user("bobby");
  Session c = user("carol");
  std::string cid = conversation_of(a, b);
  struct Case {
    const char* what;
    Json body;
    int status;
  } cases[] = {
      {"no ciphertext", {{"conversation_id", cid}, {"device_id", b.device_id}}, 400},
      {"empty ciphertext", {{"conversation_id", cid}, {"device_id", b.device_id}, {"ciphertext", ""}}, 400},
      {"ciphertext not text",
       {{"conversation_id", cid}, {"device_id", b.device_id}, {"ciphertext", {1, 2}}},
       400},
      {"expiry as text",
       {{"conversation_id", cid},
        {"device_id", b.device_id},
        {"ciphertext", "x"},
        {"expires_at", "1700000000"}},
       400},
      {"unknown conversation",
       {{"conversation_id", "nope"}, {"device_id", b.device_id}, {"ciphertext", "x"}},
       404},
      {"unknown device", {{"conversation_id", cid}, {"device_id", "nope"}, {"ciphertext", "x"}}, 404},
      {"device of a non-member",
       {{"conversation_id", cid}, {"device_id", c.device_id}, {"ciphertext", "x"}},
       403},
  };
  for (const auto& k : cases) EXPECT_EQ(post("/envelopes", a.token, k.body).status, k.status) << k.what;
  EXPECT_TRUE(envelope_texts(b).empty());
  EXPECT_TRUE(envelope_texts(c).empty());
}

// A device's queue holds at most so many envelopes and bytes: beyond, a new
// envelope for it is refused and nothing is stored. Other devices' queues do
// not count, nor do envelopes taken or expired.
TEST(RelayQueues, ADevicesQueueIsBoundedInEnvelopesAndBytes) {
  ServerProcess server({"--test-hooks", "--device-queue-envelopes", "3", "--device-queue-bytes", "100"});
  Session a = register_and_login(server, "alice");
  Session b = register_and_login(server, "bobby");
  Session b2 = link_device(server, b, "Portable");
  auto conv = server.json("POST", kApi + "/conversations", a.token, Json{{"kind", "group"}});
  const std::string cid = conv.json.value("id", "");
  ASSERT_EQ(server
                .json("POST", kApi + "/conversations/" + cid + "/members", a.token,
                      Json{{"account_id", b.account_id}})
                .status,
            200);
  const int64_t now = server.json("POST", "/test/advance-clock", std::nullopt, Json{{"seconds", 0}})
                          .json.value("now", int64_t{0});
  auto texts = [&](const Session& s) {
    std::vector<std::string> out;
    const Response r = server.request("GET", kApi + "/envelopes/" + s.device_id, s.token);
    for (const auto& e : r.json["envelopes"]) out.push_back(e["ciphertext"]);
    return out;
  };
  struct Step {
    const char* what;
    const Session* to;
    std::string ciphertext;
    std::optional<int64_t> expires;
    int advance;  // seconds the clock moves first
    int status;
  } steps[] = {
      {"the first", &b, "one", std::nullopt, 0, 201},
      {"the second, soon expired", &b, "two", now + 10, 0, 201},
      {"the third", &b, "three", std::nullopt, 0, 201},
      {"a fourth: three at most", &b, "four", std::nullopt, 0, 409},
      {"another device's queue", &b2, std::string(60, 'x'), std::nullopt, 0, 201},
      {"the expired one made room", &b, "four", std::nullopt, 11, 201},
      {"full again", &b, "five", std::nullopt, 0, 409},
      {"100 bytes in all", &b2, std::string(40, 'y'), std::nullopt, 0, 201},
      {"one more byte", &b2, "z", std::nullopt, 0, 409},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.advance)
      server.json("POST", "/test/advance-clock", std::nullopt, Json{{"seconds", step.advance}});
    Json body{{"conversation_id", cid}, {"device_id", step.to->device_id}, {"ciphertext", step.ciphertext}};
    if (step.expires) body["expires_at"] = *step.expires;
    auto r = server.json("POST", kApi + "/envelopes", a.token, body);
    EXPECT_EQ(r.status, step.status) << r.body;
    if (step.status == 409) {
      EXPECT_EQ(error_of(r), "device_queue_full");
    }
  }
  EXPECT_EQ(texts(b), (std::vector<std::string>{"one", "three", "four"}));
  EXPECT_EQ(texts(b2), (std::vector<std::string>{std::string(60, 'x'), std::string(40, 'y')}));
  // A taken envelope makes room.
  auto first = server.request("GET", kApi + "/envelopes/" + b.device_id, b.token).json["envelopes"][0];
  EXPECT_EQ(server.request("DELETE", kApi + "/envelopes/" + first["id"].get<std::string>(), b.token).status,
            204);
  EXPECT_EQ(server
                .json("POST", kApi + "/envelopes", a.token,
                      Json{{"conversation_id", cid}, {"device_id", b.device_id}, {"ciphertext", "five"}})
                .status,
            201);
}

// ---- messages of the group ------------------------------------------------------------

// Eight envelopes at most in a device's queue, so that one fills up.
class RelayMessageTest : public RelayTest {
 protected:
  RelayMessageTest() : RelayTest({"--test-hooks", "--device-queue-envelopes", "8"}) {}

  Response send(const Session& from, const std::string& cid, const std::string& request_id,
                const std::string& ciphertext, std::optional<int64_t> expires = {}) const {
    Json body{{"request_id", request_id}, {"ciphertext", ciphertext}};
    if (expires) body["expires_at"] = *expires;
    return post("/conversations/" + cid + "/messages", from.token, body);
  }

  // Each envelope of the device's queue in the conversation: ciphertext,
  // role, commit epoch, sender and expiry.
  std::vector<Json> queue(const Session& s, const std::string& cid) const {
    auto r = get("/envelopes/" + s.device_id, s.token);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<Json> out;
    for (const auto& e : r.json["envelopes"])
      if (e["conversation_id"] == cid)
        out.push_back(
            Json{e["ciphertext"], e["role"], e["commit_epoch"], e["sender_device_id"], e["expires_at"]});
    return out;
  }
};

// A message or proposal must be an "mls" envelope body holding an
// application message or a proposal of the conversation's group, from a
// member's device of that group; each refusal stores nothing.
TEST_F(RelayMessageTest, MessagesAreCheckedBeforeTheyAreStored) {
  Session a = user("alice");
  Session b = user("bobby");
  Session d = user("dylan");
  Session a2 = link_device(server, a, "Portable");
  std::string cid = group_in_epoch_one(a, {&b});
  TestGroup& g = group(cid);
  const TestGroup::Commit next = g.rival();
  TestGroup other(create_conversation(a));
  auto retyped = [](const std::string& body, const char* kind) {
    Json j = Json::parse(body);
    j["t"] = kind;
    return j.dump();
  };
  const std::string hello = g.message("salut");
  struct Case {
    const char* what;
    const Session* from;
    std::string conversation;
    Json body;
    int status;
    const char* error;
  } cases[] = {
      {"no request id", &a, cid, Json{{"ciphertext", hello}}, 400, "missing_request_id"},
      {"an empty request id", &a, cid, Json{{"request_id", ""}, {"ciphertext", hello}}, 400,
       "invalid_request_id"},
      {"a request id of 129 characters", &a, cid,
       Json{{"request_id", std::string(129, 'r')}, {"ciphertext", hello}}, 400, "invalid_request_id"},
      {"a request id with a space", &a, cid, Json{{"request_id", "r 1"}, {"ciphertext", hello}}, 400,
       "invalid_request_id"},
      {"no ciphertext", &a, cid, Json{{"request_id", "r1"}}, 400, "missing_ciphertext"},
      {"a ciphertext that is no envelope body", &a, cid, Json{{"request_id", "r1"}, {"ciphertext", "x"}}, 400,
       "invalid_message"},
      {"a message of another kind", &a, cid,
       Json{{"request_id", "r1"}, {"ciphertext", retyped(hello, "commit")}}, 400, "invalid_message"},
      {"a commit", &a, cid, Json{{"request_id", "r1"}, {"ciphertext", retyped(next.commit, "mls")}}, 400,
       "invalid_message"},
      {"a welcome", &a, cid,
       Json{{"request_id", "r1"}, {"ciphertext", retyped(*other.commit(1).welcome, "mls")}}, 400,
       "invalid_message"},
      {"a message of another group", &a, cid,
       Json{{"request_id", "r1"}, {"ciphertext", other.message("salut")}}, 400, "invalid_message"},
      {"an expiry that is no integer", &a, cid,
       Json{{"request_id", "r1"}, {"ciphertext", hello}, {"expires_at", "demain"}}, 400,
       "invalid_expires_at"},
      {"not a member", &d, cid, Json{{"request_id", "r1"}, {"ciphertext", hello}}, 403, "not_a_member"},
      {"no such conversation", &a, "nope", Json{{"request_id", "r1"}, {"ciphertext", hello}}, 404,
       "conversation_not_found"},
      {"a device not in the group", &a2, cid, Json{{"request_id", "r1"}, {"ciphertext", hello}}, 403,
       "device_not_in_group"},
  };
  for (const Case& k : cases) {
    auto r = post("/conversations/" + k.conversation + "/messages", k.from->token, k.body);
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
    EXPECT_EQ(error_of(r), k.error) << k.what;
  }
  EXPECT_EQ(queue(b, cid).size(), 1u);  // the creating commit only
  EXPECT_TRUE(queue(a2, cid).empty());
  // None of the refused requests was kept under its id.
  auto r = send(a, cid, "r1", hello);
  EXPECT_EQ(r.status, 201) << r.body;
}

// A message of the current epoch goes to every other device of the group
// (role "message", a proposal "proposal"); a device whose queue is full is
// told instead that it missed it. Sent again it is answered again and stored
// once, even once the epoch moved on; its id names no other message. A
// message of another epoch is refused, so that its sender takes in what it
// lacks first.
TEST_F(RelayMessageTest, AMessageReachesEveryDeviceOfTheGroup) {
  Session a = user("alice");
  Session b = user("bobby");
  Session c = user("carol");
  Session b2 = link_device(server, b, "Portable");
  std::string cid = group_in_epoch_one(a, {&b, &c});
  ASSERT_EQ(
      post("/conversations/" + cid + "/mls-devices", b2.token, Json{{"device_id", b2.device_id}}).status,
      200);
  TestGroup& g = group(cid);
  const int64_t expires = server_now() + 3600;
  const std::string hello = g.message("salut"), proposal = g.proposal();

  const std::vector<Json> before = queue(c, cid);
  ASSERT_EQ(before.size(), 1u);
  const Json commit = before[0];
  EXPECT_EQ(commit[1], "commit");

  auto sent = send(a, cid, "m-1", hello, expires);
  ASSERT_EQ(sent.status, 201) << sent.body;
  EXPECT_EQ(
      sent.json,
      (Json{{"conversation_id", cid}, {"epoch", 1}, {"delivered", 3}, {"missed", 0}, {"repeated", false}}));
  ASSERT_EQ(send(b, cid, "p-1", proposal).status, 201);
  const Json message{hello, "message", nullptr, a.device_id, expires};
  const Json proposed{proposal, "proposal", nullptr, b.device_id, nullptr};
  EXPECT_EQ(queue(a, cid), (std::vector<Json>{proposed}));
  EXPECT_EQ(queue(b, cid), (std::vector<Json>{commit, message}));  // not to its sender
  EXPECT_EQ(queue(b2, cid), (std::vector<Json>{message, proposed}));
  EXPECT_EQ(queue(c, cid), (std::vector<Json>{commit, message, proposed}));

  // The same request again: answered again, stored once; another body
  // under its id is refused.
  auto again = send(a, cid, "m-1", hello, expires);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json, (Json{{"conversation_id", cid}, {"epoch", 1}, {"delivered", 3}, {"repeated", true}}));
  EXPECT_EQ(error_of(send(a, cid, "m-1", g.message("autre chose"), expires)), "request_id_reused");
  EXPECT_EQ(error_of(send(a, cid, "m-1", hello)), "request_id_reused");  // without its expiry
  EXPECT_EQ(queue(c, cid).size(), 3u);
  EXPECT_EQ(queue(b, cid).size(), 2u);

  // The epoch moves on: a message of epoch 1 is behind, one of epoch 3
  // ahead; a request answered before is still answered as it was.
  ASSERT_EQ(post("/conversations/" + cid + "/commit-claims", a.token, Json{{"epoch", 1}}).status, 200);
  ASSERT_EQ(post("/conversations/" + cid + "/commits", a.token, g.commit().request()).status, 201);
  const TestGroup::Commit unposted = g.commit();  // the group is in epoch 3, the server in 2
  const std::string ahead = g.message("trop tôt");
  auto behind = send(a, cid, "m-2", hello);
  EXPECT_EQ(behind.status, 409) << behind.body;
  EXPECT_EQ(error_of(behind), "epoch_behind");
  auto early = send(a, cid, "m-2", ahead);
  EXPECT_EQ(early.status, 409) << early.body;
  EXPECT_EQ(error_of(early), "epoch_ahead");
  EXPECT_EQ(send(a, cid, "m-1", hello, expires).status, 200);
  ASSERT_EQ(post("/conversations/" + cid + "/commit-claims", a.token, Json{{"epoch", 2}}).status, 200);
  ASSERT_EQ(post("/conversations/" + cid + "/commits", a.token, unposted.request()).status, 201);
  auto current = send(a, cid, "m-2", ahead);
  EXPECT_EQ(current.status, 201) << current.body;
  EXPECT_EQ(current.json["epoch"], 3);

  // Carol's queue is full (eight envelopes): the next messages go to the
  // others, and Carol's queue tells her how many she missed, once, where the
  // first would have been. Her commits still come.
  ASSERT_EQ(queue(c, cid).size(), 6u);
  for (const char* text : {"plain 1", "plain 2"})
    ASSERT_FALSE(send_envelope(a, cid, c.device_id, text).empty());
  const std::string last = g.message("encore"), later = g.message("encore une");
  auto full = send(a, cid, "m-3", last);
  EXPECT_EQ(full.status, 201) << full.body;
  EXPECT_EQ(full.json["delivered"], 2);
  EXPECT_EQ(full.json["missed"], 1);
  EXPECT_EQ(send(a, cid, "m-4", later).json["missed"], 1);
  for (const Session* s : {&b, &b2}) {
    const std::vector<Json> got = queue(*s, cid);
    ASSERT_EQ(got.size(), 7u) << s->username;
    EXPECT_EQ(got[5][0], last) << s->username;
    EXPECT_EQ(got[6][0], later) << s->username;
  }
  const Json missed = Json::array({R"({"missed":2})", "missed", nullptr, nullptr, nullptr});
  EXPECT_EQ(queue(c, cid).back(), missed);
  ASSERT_EQ(post("/conversations/" + cid + "/commit-claims", b.token, Json{{"epoch", 3}}).status, 200);
  const TestGroup::Commit meanwhile = g.commit();
  ASSERT_EQ(post("/conversations/" + cid + "/commits", b.token, meanwhile.request()).status, 201);
  std::vector<Json> carols = queue(c, cid);
  ASSERT_EQ(carols.size(), 10u);
  EXPECT_EQ(carols[8], missed);
  EXPECT_EQ(carols[9][0], meanwhile.commit);
  // Once she took the notice and made room, the next message reaches her
  // too, and a later miss is told anew.
  const Response page = get("/envelopes/" + c.device_id, c.token);
  for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{8}})
    ASSERT_EQ(del("/envelopes/" + page.json["envelopes"][at]["id"].get<std::string>(), c.token).status, 204);
  for (const Session* s : {&b, &b2}) {  // they take theirs
    const Response theirs = get("/envelopes/" + s->device_id, s->token);
    for (const auto& e : theirs.json["envelopes"])
      ASSERT_EQ(del("/envelopes/" + e["id"].get<std::string>(), s->token).status, 204);
  }
  const std::string reaches = g.message("pour tous");
  EXPECT_EQ(send(a, cid, "m-5", reaches).json["missed"], 0);
  EXPECT_EQ(queue(c, cid).back()[0], reaches);
  EXPECT_EQ(send(a, cid, "m-6", g.message("de trop")).json["missed"], 1);
  EXPECT_EQ(queue(c, cid).back()[0], R"({"missed":1})");
}

// ---- attachments ---------------------------------------------------------------------

TEST_F(RelayTest, AttachmentUploadWithDeclaredSizeAndMemberDownload) {
  Session a = user("alice");
  Session b = user("bobby");
  Session c = user("carol");
  std::string cid = conversation_of(a, b);
  std::string blob(38, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);

  auto meta = post("/attachments", a.token,
                   Json{{"conversation_id", cid}, {"blob_name", "AbC_-9.blob"}, {"size_bytes", 38}});
  ASSERT_EQ(meta.status, 201) << meta.body;
  std::string id = meta.json["id"];
  std::string path = kApi + "/attachments/" + encode_all(id) + "/blob";

  EXPECT_EQ(server.request("GET", path, b.token).status, 404);  // not uploaded yet
  auto shorter = server.request("PUT", path, a.token, blob.substr(0, 37), "application/octet-stream");
  EXPECT_EQ(shorter.status, 400);
  EXPECT_EQ(error_of(shorter), "size_mismatch");
  EXPECT_EQ(server.request("PUT", path, a.token, blob + "x", "application/octet-stream").status, 400);
  EXPECT_EQ(server.request("PUT", path, b.token, blob, "application/octet-stream").status,
            403);  // not uploader
  EXPECT_EQ(server.request("PUT", path, c.token, blob, "application/octet-stream").status,
            404);  // not member
  EXPECT_EQ(server.request("PUT", path, a.token, blob, "application/octet-stream").status, 204);
  EXPECT_EQ(server.request("PUT", path, a.token, blob, "application/octet-stream").status, 409);

  auto down = server.request("GET", path, b.token);
  ASSERT_EQ(down.status, 200);
  EXPECT_EQ(down.body, blob);
  EXPECT_EQ(down.content_type, "application/octet-stream");
  EXPECT_EQ(server.request("GET", path, c.token).status, 404);
  EXPECT_EQ(server.request("GET", path, std::nullopt).status, 401);
}

TEST_F(RelayTest, LargestAttachmentRoundTrips) {
  Session a = user("alice");
  std::string cid = create_conversation(a);
  const std::size_t size = 52428800 + 12 + 16;
  auto meta = post("/attachments", a.token,
                   Json{{"conversation_id", cid}, {"blob_name", "big.blob"}, {"size_bytes", size}});
  ASSERT_EQ(meta.status, 201);
  std::string path = kApi + "/attachments/" + meta.json.value("id", "") + "/blob";
  std::string blob(size, 'b');
  blob[0] = 'a';
  blob[size - 1] = 'z';
  ASSERT_EQ(server.request("PUT", path, a.token, blob, "application/octet-stream").status, 204);
  auto down = server.request("GET", path, a.token);
  ASSERT_EQ(down.status, 200);
  EXPECT_TRUE(down.body == blob);
}

TEST_F(RelayTest, AttachmentMetadataRefusalsAndExpiry) {
  Session a = user("alice");
  Session c = user("carol");
  std::string cid = create_conversation(a);
  struct Case {
    const char* what;
    Json body;
    int status;
  } cases[] = {
      {"no size", {{"conversation_id", cid}, {"blob_name", "x.blob"}}, 400},
      {"zero size", {{"conversation_id", cid}, {"blob_name", "x.blob"}, {"size_bytes", 0}}, 400},
      {"over 50 MiB + nonce + tag",
       {{"conversation_id", cid}, {"blob_name", "x.blob"}, {"size_bytes", 52428829}},
       400},
      {"size as text", {{"conversation_id", cid}, {"blob_name", "x.blob"}, {"size_bytes", "38"}}, 400},
      {"name with slash", {{"conversation_id", cid}, {"blob_name", "../x"}, {"size_bytes", 38}}, 400},
      {"unknown conversation",
       {{"conversation_id", "nope"}, {"blob_name", "x.blob"}, {"size_bytes", 38}},
       404},
  };
  for (const auto& k : cases) EXPECT_EQ(post("/attachments", a.token, k.body).status, k.status) << k.what;
  EXPECT_EQ(post("/attachments", c.token,
                 Json{{"conversation_id", cid}, {"blob_name", "x.blob"}, {"size_bytes", 38}})
                .status,
            403);
  EXPECT_EQ(post("/attachments", a.token,
                 Json{{"conversation_id", cid}, {"blob_name", "x.blob"}, {"size_bytes", 52428828}})
                .status,
            201);

  auto meta = post("/attachments", a.token,
                   Json{{"conversation_id", cid},
                        {"blob_name", "y.blob"},
                        {"size_bytes", 3},
                        {"expires_at", server_now() + 50}});
  std::string path = kApi + "/attachments/" + meta.json.value("id", "") + "/blob";
  ASSERT_EQ(server.request("PUT", path, a.token, "abc", "application/octet-stream").status, 204);
  EXPECT_EQ(server.request("GET", path, a.token).status, 200);
  advance_clock(51);
  EXPECT_EQ(server.request("GET", path, a.token).status, 404);
}

// ---- invites and claims --------------------------------------------------------------

TEST_F(RelayTest, InviteClaimFinalizeIsOneUse) {
  Session a = user("alice");
  Session c = user("carol");
  Session d = user("david");
  std::string cid = create_conversation(a);
  auto inv = post("/conversations/" + cid + "/invites", a.token, Json{{"ttl_seconds", 900}, {"max_uses", 1}});
  ASSERT_EQ(inv.status, 201) << inv.body;
  std::string code = inv.json["invite_code"];
  std::string invite_id = inv.json["id"];
  EXPECT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');

  auto join = post("/group-invites/join", c.token, Json{{"invite_token", code}});
  ASSERT_EQ(join.status, 200) << join.body;
  EXPECT_EQ(join.json["invite_id"], invite_id);
  // The code is used up by the first claim.
  EXPECT_EQ(post("/group-invites/join", d.token, Json{{"invite_token", code}}).status, 410);
  EXPECT_EQ(post("/group-invites/join", c.token, Json{{"invite_token", code}}).status, 409);

  auto claims = post("/conversations/" + cid + "/invite-claims", a.token, Json::object());
  ASSERT_EQ(claims.status, 200);
  ASSERT_EQ(claims.json["claims"].size(), 1u);
  const Json& claim = claims.json["claims"][0];
  EXPECT_EQ(claim["invite_id"], invite_id);
  EXPECT_EQ(claim["account_id"], c.account_id);
  EXPECT_EQ(claim["username"], "carol");
  EXPECT_EQ(claim["device_id"], c.device_id);
  // The claimant is not a member until finalized.
  EXPECT_EQ(get("/conversations", c.token).json["conversations"].size(), 0u);

  EXPECT_EQ(
      post("/group-invites/finalize", a.token, Json{{"invite_id", invite_id}, {"account_id", d.account_id}})
          .status,
      404);
  auto fin =
      post("/group-invites/finalize", a.token, Json{{"invite_id", invite_id}, {"account_id", c.account_id}});
  ASSERT_EQ(fin.status, 200) << fin.body;
  EXPECT_EQ(get("/conversations", c.token).json["conversations"].size(), 1u);
  EXPECT_TRUE(
      post("/conversations/" + cid + "/invite-claims", a.token, Json::object()).json["claims"].empty());
  EXPECT_EQ(
      post("/group-invites/finalize", a.token, Json{{"invite_id", invite_id}, {"account_id", c.account_id}})
          .status,
      409);
}

TEST_F(RelayTest, InviteReservationRejectionAndExpiry) {
  Session a = user("alice");
  Session c = user("carol");
  Session d = user("david");
  std::string cid = create_conversation(a);
  auto make = [&](Json body) {
    auto r = post("/conversations/" + cid + "/invites", a.token, body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json;
  };
  // Reserved for carol: david is refused, carol (typing the code in lower case) is accepted.
  Json reserved = make(Json{{"ttl_seconds", 900}, {"max_uses", 1}, {"reserved_username", "carol"}});
  std::string code = reserved["invite_code"];
  EXPECT_EQ(post("/group-invites/join", d.token, Json{{"invite_token", code}}).status, 403);
  std::string typed = code;
  for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(post("/group-invites/join", c.token, Json{{"invite_token", " " + typed + " "}}).status, 200);

  // Rejecting invalidates the code and hides its claims.
  Json open = make(Json{{"ttl_seconds", 900}, {"max_uses", 2}});
  ASSERT_EQ(post("/group-invites/join", d.token, Json{{"invite_token", open["invite_code"]}}).status, 200);
  EXPECT_EQ(post("/conversations/" + cid + "/invite-claims", a.token, Json::object()).json["claims"].size(),
            2u);
  EXPECT_EQ(del("/conversation-invites/" + open["id"].get<std::string>(), a.token).status, 204);
  EXPECT_EQ(post("/conversations/" + cid + "/invite-claims", a.token, Json::object()).json["claims"].size(),
            1u);
  Session e = user("erika");
  EXPECT_EQ(post("/group-invites/join", e.token, Json{{"invite_token", open["invite_code"]}}).status, 410);
  EXPECT_EQ(
      post("/group-invites/finalize", a.token, Json{{"invite_id", open["id"]}, {"account_id", d.account_id}})
          .status,
      410);

  // Expired codes are refused.
  Json shortlived = make(Json{{"ttl_seconds", 60}, {"max_uses", 1}});
  advance_clock(61);
  EXPECT_EQ(post("/group-invites/join", e.token, Json{{"invite_token", shortlived["invite_code"]}}).status,
            410);
  EXPECT_EQ(post("/group-invites/join", e.token, Json{{"invite_token", "ZZZZ-ZZZZ"}}).status, 404);

  // Bad invite parameters.
  for (Json bad : {Json{{"ttl_seconds", 0}}, Json{{"ttl_seconds", "900"}}, Json{{"max_uses", 0}},
                   Json{{"reserved_username", "no/such"}}})
    EXPECT_EQ(post("/conversations/" + cid + "/invites", a.token, bad).status, 400) << bad.dump();
}

// ---- authorization ---------------------------------------------------------------------

TEST_F(RelayTest, AccountCannotTouchAnotherAccountsResources) {
  Session a = user("alice");
  Session b = user("bobby");
  Session b2 = link_device(server, b, "Portable");
  Session c = user("carol");
  // B and C share a conversation that A is not in.
  std::string cid = create_conversation(b);
  add_member(b, cid, c);
  std::string env = send_envelope(c, cid, b.device_id, "secret for b");
  auto att = post("/attachments", b.token,
                  Json{{"conversation_id", cid}, {"blob_name", "z.blob"}, {"size_bytes", 1}});
  std::string att_id = att.json.value("id", "");
  ASSERT_EQ(
      server
          .request("PUT", kApi + "/attachments/" + att_id + "/blob", b.token, "z", "application/octet-stream")
          .status,
      204);
  auto inv = post("/conversations/" + cid + "/invites", b.token, Json{{"ttl_seconds", 900}, {"max_uses", 1}});
  std::string invite_id = inv.json.value("id", "");

  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::optional<Json> body;
    std::set<int> statuses;
  } cases[] = {
      {"read B's envelopes", "GET", "/envelopes/" + b.device_id, {}, {403}},
      {"delete B's envelope", "DELETE", "/envelopes/" + env, {}, {404}},
      {"post into conversation A is not in",
       "POST",
       "/envelopes",
       Json{{"conversation_id", cid}, {"device_id", b.device_id}, {"ciphertext", "spam"}},
       {403}},
      {"list its MLS devices", "GET", "/conversations/" + cid + "/mls-devices", {}, {403}},
      {"list its removed devices", "GET", "/conversations/" + cid + "/mls-removed", {}, {403}},
      {"claim an epoch of it", "POST", "/conversations/" + cid + "/commit-claims", Json{{"epoch", 0}}, {403}},
      {"give back a claim of it",
       "DELETE",
       "/conversations/" + cid + "/commit-claims",
       Json{{"epoch", 0}},
       {403}},
      {"commit in it",
       "POST",
       "/conversations/" + cid + "/commits",
       Json{{"epoch", 0}, {"commit", "x"}},
       {403}},
      {"read its group information", "GET", "/conversations/" + cid + "/group-info", {}, {403}},
      {"activate own device in it",
       "POST",
       "/conversations/" + cid + "/mls-devices",
       Json{{"device_id", a.device_id}},
       {403}},
      {"add itself as member",
       "POST",
       "/conversations/" + cid + "/members",
       Json{{"account_id", a.account_id}},
       {403}},
      {"rename it", "PATCH", "/conversations/" + cid + "/name", Json{{"name", "pwned"}}, {403}},
      {"set its ttl", "PATCH", "/conversations/" + cid + "/ttl", Json{{"ttl_seconds", 3600}}, {403}},
      {"discard it", "DELETE", "/conversations/" + cid + "/uninitialized", {}, {403}},
      {"create an invite", "POST", "/conversations/" + cid + "/invites", Json{{"ttl_seconds", 900}}, {403}},
      {"read its claims", "POST", "/conversations/" + cid + "/invite-claims", Json::object(), {403}},
      {"finalize its invite",
       "POST",
       "/group-invites/finalize",
       Json{{"invite_id", invite_id}, {"account_id", a.account_id}},
       {403}},
      {"reject its invite", "DELETE", "/conversation-invites/" + invite_id, {}, {403}},
      {"attach to it",
       "POST",
       "/attachments",
       Json{{"conversation_id", cid}, {"blob_name", "a.blob"}, {"size_bytes", 1}},
       {403}},
      {"download its blob", "GET", "/attachments/" + att_id + "/blob", {}, {404}},
      {"rename B's device", "POST", "/devices/" + b.device_id + "/rename", Json{{"name", "x"}}, {404}},
  };
  for (const auto& k : cases) {
    auto r = server.request(k.method, kApi + k.path, a.token,
                            k.body ? std::optional<std::string>(k.body->dump()) : std::nullopt);
    EXPECT_TRUE(k.statuses.count(r.status)) << k.what << ": " << r.status << " " << r.body;
    EXPECT_FALSE(error_of(r).empty()) << k.what;
  }
  // Another device of the same account cannot read this device's queue either.
  EXPECT_EQ(get("/envelopes/" + b.device_id, b2.token).status, 403);
  EXPECT_EQ(del("/envelopes/" + env, b2.token).status, 404);

  // Nothing changed.
  EXPECT_EQ(envelope_texts(b), std::vector<std::string>{"secret for b"});
  auto conv = get("/conversations", b.token).json["conversations"][0];
  EXPECT_EQ(conv["name"], "Projet");
  EXPECT_TRUE(conv["ttl_seconds"].is_null());
  EXPECT_EQ(conv["member_count"], 2);
  EXPECT_TRUE(get("/conversations/" + cid + "/mls-devices", b.token).json["devices"].empty());
  EXPECT_EQ(get("/conversations", a.token).json["conversations"].size(), 0u);
  EXPECT_EQ(get("/devices", b.token).json["devices"][0]["name"], "PC de bobby");
  auto join = post("/group-invites/join", a.token, Json{{"invite_token", inv.json["invite_code"]}});
  EXPECT_EQ(join.status, 200) << "invite still valid";
}

TEST_F(RelayTest, EveryRouteNeedsAValidToken) {
  Session a = user("alice");
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/auth/logout"},
      {"GET", "/me"},
      {"GET", "/conversations"},
      {"POST", "/conversations"},
      {"POST", "/conversations/x/members"},
      {"DELETE", "/conversations/x/uninitialized"},
      {"POST", "/conversations/x/mls-devices"},
      {"GET", "/conversations/x/mls-devices"},
      {"GET", "/conversations/x/mls-removed"},
      {"POST", "/conversations/x/commit-claims"},
      {"DELETE", "/conversations/x/commit-claims"},
      {"POST", "/conversations/x/commits"},
      {"GET", "/conversations/x/group-info"},
      {"POST", "/conversations/x/messages"},
      {"PATCH", "/conversations/x/name"},
      {"PATCH", "/conversations/x/ttl"},
      {"POST", "/conversations/x/invites"},
      {"POST", "/conversations/x/invite-claims"},
      {"POST", "/group-invites/join"},
      {"POST", "/group-invites/finalize"},
      {"DELETE", "/conversation-invites/x"},
      {"POST", "/contacts/resolve"},
      {"POST", "/blocks"},
      {"POST", "/blocks/remove"},
      {"POST", "/prekeys"},
      {"GET", "/prekeys/x"},
      {"GET", "/envelopes/x"},
      {"POST", "/envelopes"},
      {"DELETE", "/envelopes/x"},
      {"POST", "/attachments"},
      {"PUT", "/attachments/x/blob"},
      {"GET", "/attachments/x/blob"},
      {"GET", "/devices"},
      {"POST", "/devices/x/rename"},
      {"POST", "/device-links"},
      {"GET", "/push/unified/config"},
      {"POST", "/push/unified/register"},
  };
  for (const std::optional<std::string>& token :
       {std::optional<std::string>(), std::optional<std::string>("forged-token"),
        std::optional<std::string>(a.token + "x")}) {
    for (const auto& [method, path] : routes) {
      auto r = server.request(method, kApi + path, token, std::string("{}"));
      EXPECT_EQ(r.status, 401) << method << " " << path;
      EXPECT_EQ(error_of(r), "unauthorized") << method << " " << path;
    }
  }
  // Basic or malformed schemes are refused too.
  httplib::SSLClient cli("127.0.0.1", server.port());
  cli.set_ca_cert_path(server.cert_path().c_str());
  cli.enable_server_certificate_verification(true);
  EXPECT_EQ(cli.Get("/api/v1/me", {{"Authorization", "Basic " + a.token}})->status, 401);
  EXPECT_EQ(cli.Get("/api/v1/me", {{"Authorization", a.token}})->status, 401);
  EXPECT_EQ(cli.Get("/api/v1/me", {{"Authorization", "bearer " + a.token}})->status, 200);
}

// ---- limits and errors ------------------------------------------------------------------

TEST_F(RelayTest, BodiesHaveSizeLimitsAndErrorsAreJson) {
  Session a = user("alice");
  std::string cid = create_conversation(a);
  // A JSON body over the limit is refused from its declared length, before it is read.
  std::string head =
      "POST /api/v1/envelopes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
      a.token + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(9u * 1024 * 1024) +
      "\r\n\r\n{\"conversation_id\":";
  std::string answer = server.raw_exchange(head);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"({"error":"payload_too_large"})"), std::string::npos) << answer;
  // A blob upload may be larger, up to the largest attachment.
  std::string blob_head =
      "PUT /api/v1/attachments/x/blob HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: "
      "Bearer " +
      a.token + "\r\nContent-Length: " + std::to_string(52428829) + "\r\n\r\n";
  EXPECT_EQ(server.raw_exchange(blob_head).rfind("HTTP/1.1 413", 0), 0u);
  // Within the body limit, fields have their own.
  auto big = post(
      "/envelopes", a.token,
      Json{{"conversation_id", cid}, {"device_id", a.device_id}, {"ciphertext", std::string(7u << 20, 'A')}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(error_of(big), "invalid_ciphertext");
  // A body sent without a length is refused on JSON routes.
  std::string chunked =
      "POST /api/v1/envelopes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
      a.token + "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
  EXPECT_EQ(server.raw_exchange(chunked).rfind("HTTP/1.1 411", 0), 0u);
  // Unknown routes and methods answer JSON 404s.
  auto unknown = server.request("GET", kApi + "/nothing-here", a.token);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_of(unknown), "not_found");
  EXPECT_NE(unknown.content_type.find("application/json"), std::string::npos);
  // Push delivery is not offered.
  auto cfg = get("/push/unified/config", a.token);
  ASSERT_EQ(cfg.status, 200);
  EXPECT_EQ(cfg.json["enabled"], false);
  EXPECT_EQ(post("/push/unified/register", a.token, Json{{"endpoint", "x"}}).status, 409);
}

TEST_F(RelayTest, JsonBodiesAreJudgedByTheirShapeOutsideStrings) {
  Session a = user("alice");
  user("bobby");
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto list_of = [](int n) {
    std::string s = "[0";
    for (int i = 1; i < n; ++i) s += ",0";
    return s + "]";
  };
  const std::string user_field = R"({"username":"bobby","x":)";
  struct Case {
    const char* what;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"nested as deep as allowed", user_field + nested(31) + "}", 200, ""},
      {"one level deeper", user_field + nested(32) + "}", 400, "json_too_deep"},
      {"brackets, quotes and backslashes inside a string",
       user_field + R"(")" + std::string(100, '[') + R"(\" [{ \\ \\\" {{")" + "}", 200, ""},
      {"a string ending in a backslash, then deep nesting", user_field + R"("a\\","y":)" + nested(40) + "}",
       400, "json_too_deep"},
      {"a thousand items", user_field + list_of(1000) + "}", 200, ""},
      {"twenty thousand items", user_field + list_of(20000) + "}", 400, "json_too_large"},
      {"a byte-order mark first", "\xEF\xBB\xBF" + user_field + "1}", 400, "invalid_json"},
  };
  for (const auto& c : cases) {
    auto r = server.request("POST", kApi + "/contacts/resolve", a.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(error_of(r), c.error) << c.what;
    }
  }
  // A logout refuses what is not JSON, as the other routes do; an empty
  // body or an object ends the session.
  EXPECT_EQ(server.request("POST", kApi + "/auth/logout", a.token, std::string("nope")).status, 400);
  EXPECT_EQ(server.request("POST", kApi + "/auth/logout", a.token, std::string("[]")).status, 400);
  EXPECT_EQ(get("/me", a.token).status, 200);
  EXPECT_EQ(server.request("POST", kApi + "/auth/logout", a.token, std::string("{}")).status, 204);
  EXPECT_EQ(get("/me", a.token).status, 401);
}

// ---- test hooks ----------------------------------------------------------------------------

TEST_F(RelayTest, CannedResponsesAnswerTheNextMatchingRequestOnce) {
  Session a = user("alice");
  struct Case {
    const char* what;
    int status;
    const char* content_type;
    std::string body;
  } cases[] = {
      {"no content", 204, "", ""},
      {"boom", 500, "application/json", R"({"error":"boom"})"},
      {"404 without error", 404, "application/json", R"({"detail":"missing"})"},
      {"404 empty object", 404, "application/json", "{}"},
      {"list", 200, "application/json", "[1,2,3]"},
      {"html 502", 502, "text/html", "<html><body>Bad gateway</body></html>"},
  };
  for (const auto& k : cases) {
    Json canned{{"method", "GET"}, {"path", "/api/v1/conversations"}, {"status", k.status}, {"body", k.body}};
    if (*k.content_type) canned["content_type"] = k.content_type;
    ASSERT_EQ(server.json("POST", "/test/canned", std::nullopt, canned).status, 200);
    auto r = get("/conversations", a.token);
    EXPECT_EQ(r.status, k.status) << k.what;
    EXPECT_EQ(r.body, k.body) << k.what;
    if (*k.content_type) {
      EXPECT_NE(r.content_type.find(k.content_type), std::string::npos) << k.what;
    }
    // The next call is served normally.
    EXPECT_EQ(get("/conversations", a.token).status, 200) << k.what;
  }
  // Method and path must both match.
  ASSERT_EQ(server
                .json("POST", "/test/canned", std::nullopt,
                      Json{{"method", "PUT"},
                           {"path", "/api/v1/attachments/q/blob"},
                           {"status", 502},
                           {"content_type", "text/html"},
                           {"body", "<html>"}})
                .status,
            200);
  EXPECT_EQ(server.request("GET", kApi + "/attachments/q/blob", a.token).status, 404);
  EXPECT_EQ(
      server.request("PUT", kApi + "/attachments/q/blob", a.token, "x", "application/octet-stream").status,
      502);
}

TEST_F(RelayTest, StalledRouteHangsUntilReleasedOrTimed) {
  Session a = user("alice");
  ASSERT_EQ(server.json("POST", "/test/stall", std::nullopt, Json{{"method", "GET"}, {"path", "/api/v1/me"}})
                .status,
            200);
  auto pending = std::async(std::launch::async, [&] { return get("/me", a.token); });
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  // Other routes are not affected.
  EXPECT_EQ(get("/conversations", a.token).status, 200);
  ASSERT_EQ(server.json("POST", "/test/release", std::nullopt, Json{{"path", "/api/v1/me"}}).status, 200);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().status, 200);

  // A timed stall answers after its delay.
  ASSERT_EQ(
      server.json("POST", "/test/stall", std::nullopt, Json{{"path", "/api/v1/devices"}, {"ms", 400}}).status,
      200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/devices", a.token).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST_F(RelayTest, StallAfterHeadSendsTheHeadAndHoldsTheBody) {
  Session a = user("alice");
  ASSERT_EQ(server
                .json("POST", "/test/stall", std::nullopt,
                      Json{{"method", "GET"}, {"path", "/api/v1/conversations"}, {"after_head", true}})
                .status,
            200);
  std::promise<int> head;
  std::string body;
  auto pending = std::async(std::launch::async, [&] {
    httplib::SSLClient cli("127.0.0.1", server.port());
    cli.set_ca_cert_path(server.cert_path().c_str());
    cli.enable_server_certificate_verification(true);
    return cli.Get(
        "/api/v1/conversations", {{"Authorization", "Bearer " + a.token}},
        [&](const httplib::Response& r) {
          head.set_value(r.status);
          return true;
        },
        [&](const char* data, std::size_t n) {
          body.append(data, n);
          return true;
        });
  });
  auto head_status = head.get_future();
  ASSERT_EQ(head_status.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(head_status.get(), 200);
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);  // body held
  ASSERT_EQ(server.json("POST", "/test/release", std::nullopt, Json::object()).status, 200);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(pending.get());
  EXPECT_EQ(body, "{}");
  EXPECT_EQ(get("/conversations", a.token).json["conversations"], Json::array());
}

// A hostile relay's envelopes, as the app's tests need them: stored as given,
// whatever their sender, role and commit epoch say.
TEST_F(RelayTest, InjectedEnvelopesAreListedAsGiven) {
  Session a = user("alice");
  std::string cid = create_conversation(a);
  struct Case {
    Json given;
    Json listed;  // sender_device_id, role, commit_epoch
  } cases[] = {
      {{{"sender_device_id", "someone"}, {"role", "welcome"}, {"commit_epoch", 3}},
       {"someone", "welcome", 3}},
      {{{"role", nullptr}, {"commit_epoch", nullptr}}, {nullptr, nullptr, nullptr}},
      {{{"role", "anything"}, {"commit_epoch", -1}}, {nullptr, "anything", -1}},
  };
  for (const Case& k : cases) {
    Json body = k.given;
    body.update(Json{{"conversation_id", cid}, {"device_id", a.device_id}, {"ciphertext", "as given"}});
    auto r = server.json("POST", "/test/inject-envelope", std::nullopt, body);
    ASSERT_EQ(r.status, 201) << r.body;
  }
  auto listed = get("/envelopes/" + a.device_id, a.token).json["envelopes"];
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& e = listed[i];
    EXPECT_EQ(Json({e["sender_device_id"], e["role"], e["commit_epoch"]}), cases[i].listed) << i;
    EXPECT_EQ(e["ciphertext"], "as given");
  }
  EXPECT_EQ(server
                .json("POST", "/test/inject-envelope", std::nullopt,
                      Json{{"conversation_id", "nowhere"}, {"device_id", a.device_id}, {"ciphertext", "x"}})
                .status,
            404);
}

TEST(RelayHooks, AbsentWithoutTestHooksFlag) {
  ServerProcess server(std::vector<std::string>{});
  for (const char* hook :
       {"/test/canned", "/test/stall", "/test/release", "/test/revoke-device", "/test/advance-clock",
        "/test/limits", "/test/forget-commit-epoch", "/test/inject-envelope", "/test/crash-inside-commit",
        "/test/crash-inside-message"}) {
    auto r =
        server.json("POST", hook, std::nullopt,
                    Json{{"method", "GET"}, {"path", "/api/v1/me"}, {"status", 200}, {"device_id", "x"}});
    EXPECT_EQ(r.status, 404) << hook;
  }
  EXPECT_EQ(server.request("GET", "/api/v1/me").status, 401);
}

}  // namespace
