/*
 * Runs the relay over TLS: accounts, devices, conversations, invites, key packages, envelopes and
 * attachments, kept in SQLite behind db_mu. A request first goes to admit, which picks the route
 * and bounds the body from the head alone, then to serve, which calls the handler that wrap
 * prepared. wrap parses JSON before taking db_mu, authenticates, and turns exceptions into JSON
 * errors. Handlers of long or slow work lock for themselves, copy rows out and build the answer
 * after unlocking. shares_mu and hooks_mu may be taken while db_mu is held, so db_mu must not be
 * taken while holding either.
 */
#include "relay_server.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "commit_order.h"
#include "crypto_util.h"
#include "database.h"
#include "envelope_store.h"
#include "membership.h"
#include "route_support.h"

namespace relay {

namespace {

using http::Request;
using http::Response;

// Limits of request bodies and fields.
constexpr std::size_t kMaxJsonBody = 8u * 1024 * 1024;  // JSON requests
constexpr std::size_t kMaxPublicBody = 64u * 1024;      // requests without a token: register, login, link
constexpr int64_t kMaxAttachmentClear = 52428800;       // 50 MiB clear file
constexpr int64_t kMaxAttachmentBlob = kMaxAttachmentClear + 12 + 16;  // nonce + ciphertext + tag
constexpr std::size_t kMaxKeyPackage = 64u * 1024;
constexpr std::size_t kMaxPublicKey = 8192;
constexpr std::size_t kMaxPrekeysPerCall = 100;
constexpr std::size_t kMaxNameLength = 80;  // conversation and device names, in characters as shown
constexpr int64_t kLinkLifetime = 300;      // device link codes, seconds: the screens say 5 minutes
constexpr int64_t kMaxInviteTtl = 7 * 86400;
constexpr int64_t kMaxInviteUses = 10;
constexpr int64_t kMaxConversationTtl = 365LL * 86400;
constexpr int64_t kMaxStallMs = 120000;
// JSON bodies are judged by their shape before anything is built from them:
// our bodies nest three levels at most and hold a few hundred items.
constexpr int kMaxJsonDepth = 32;
constexpr std::size_t kMaxJsonItems = 10000;  // arrays, objects and separators
// A JSON body costs memory beyond its text while it is served: its parsed
// value, the copies a route takes of its fields and SQLite's own.
constexpr std::size_t kJsonBodyWeight = 4;
// Attachment blobs are stored and sent in pieces of this size (one row
// each), each read under the storage lock.
constexpr int64_t kBlobPiece = 1 << 20;
// Pages of the lists an account may make long: at most this many items and,
// past the first item, this many bytes of their rows.
constexpr std::size_t kConversationsPerPage = 500;
constexpr std::size_t kMlsDevicesPerPage = 1000;
constexpr std::size_t kListPageBytes = 2u << 20;

void reply(Response& res, int status, const Json& body) {
  res.status = status;
  // dump throws when a string is not valid UTF-8. The status is already set by then, but in a
  // route wrap catches the exception and replaces it with a 500.
  res.set_content(body.dump(), "application/json");
}

void reply_error(Response& res, int status, const std::string& error) {
  reply(res, status, Json{{"error", error}});
}

void no_content(Response& res) {
  res.status = 204;
  res.body.clear();
}

// The length of a name in characters as its reader sees them (grapheme
// clusters), as the app counts it: a flag, an emoji with its skin tone or a
// letter with a combining accent is one character. Names are bounded in
// bytes before they get here.
std::size_t shown_length(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  // One iterator per thread, made on first use: it carries the text it walks, so threads cannot
  // share it. On later calls the initialiser does not run and status stays at zero, so the null
  // test below is what notices that creation failed.
  thread_local const std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (!characters || U_FAILURE(status)) {
    // Without ICU's data, count code points: never fewer than characters.
    std::size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter such
    // as C3 A9 counts once.
    for (unsigned char c : s)
      if ((c & 0xC0) != 0x80) ++n;
    return n;
  }
  // The iterator goes on referring to this local text after the function returns. That is harmless
  // as long as each use sets a new text first, as the next line does.
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(s);
  characters->setText(text);
  // next moves to the following boundary, so the number of moves before DONE is the number of
  // clusters: "e" followed by a combining accent gives 1, and an empty text gives 0.
  std::size_t n = 0;
  while (characters->next() != icu::BreakIterator::DONE) ++n;
  return n;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  // A text of nothing but white space has no first character to keep, and substr from npos would
  // throw.
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Changes ASCII letters alone. The bytes of a multi-byte UTF-8 character lie above 'Z' or are
// negative, so they pass untouched, whatever the locale.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool has_control_chars(const std::string& s) {
  // Taking each byte as unsigned char matters: as a signed char the bytes of accented letters
  // would be negative and count as below 0x20.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// "/api/v1/attachments/" + one path segment + "/blob".
bool is_blob_path(const std::string& path) {
  const std::string prefix = "/api/v1/attachments/", suffix = "/blob";
  // The <= requires a segment of at least one character: prefix and suffix are 20 and 5 long, so
  // "/api/v1/attachments//blob", of 25 characters, is no blob path.
  if (path.size() <= prefix.size() + suffix.size() || path.rfind(prefix, 0) != 0 ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  std::string_view segment(path.data() + prefix.size(), path.size() - prefix.size() - suffix.size());
  return segment.find('/') == std::string_view::npos;
}

// Whether a JSON text nests arrays and objects deeper than `max_depth` or
// holds more than `max_items` of them and their separators, counted outside
// strings. The parser stops at the first fault, so that it never goes deeper
// or further than this count.
bool json_shape_exceeds(std::string_view text, int max_depth, std::size_t max_items, bool& too_deep) {
  int depth = 0;
  std::size_t items = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"': {
        // To the closing quote: one after an even run of backslashes.
        const std::size_t open = i;
        // memchr jumps from quote to quote, so long strings such as ciphertexts are crossed
        // quickly. Brackets and commas inside them are not counted.
        for (;;) {
          const void* quote = std::memchr(text.data() + i + 1, '"', text.size() - i - 1);
          if (!quote) return false;  // unterminated: the parser refuses it
          i = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
          std::size_t slashes = 0;
          while (i - slashes - 1 > open && text[i - slashes - 1] == '\\') ++slashes;
          // An odd run of backslashes escapes the quote, and the search goes on from it: in "a\"b"
          // the middle quote has one before it. In "a\\" the two pair up, so the last quote closes
          // the string.
          if (slashes % 2 == 0) break;
        }
        break;
      }
      case '[':
      case '{':
        // The assignment yields true, so this both returns true and tells the caller that depth
        // was the reason. too_deep is not written otherwise, so the caller must start it at false.
        if (++depth > max_depth) return too_deep = true;
        [[fallthrough]];
      case ',':
        // Openers and commas share one counter: [1,2,3] counts 1 + 2 = 3. Elements themselves are
        // not counted, since more elements need more commas.
        if (++items > max_items) return true;
        break;
      case ']':
      case '}':
        // Closers are not matched with their openers. A stray one lowers the depth, but the parser
        // stops at that point, so what is counted after it has no effect on the parse.
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

// Parses a JSON object body; anything else is a 400. A byte-order mark is
// not JSON; a body nested too deep or too large in items is refused before
// it is parsed.
Json parse_body(const std::string& body) {
  if (body.size() > kMaxJsonBody) fail(413, "payload_too_large");
  // The parser would skip a leading byte-order mark without complaint, so it has to be refused
  // before parsing.
  if (body.rfind("\xEF\xBB\xBF", 0) == 0) fail(400, "invalid_json");
  bool too_deep = false;
  if (json_shape_exceeds(body, kMaxJsonDepth, kMaxJsonItems, too_deep))
    fail(400, too_deep ? "json_too_deep" : "json_too_large");
  Json j;
  try {
    j = Json::parse(body);
  } catch (const Json::exception&) {
    fail(400, "invalid_json");
  }
  if (!j.is_object()) fail(400, "invalid_json");
  return j;
}

std::string valid_name(const std::string& raw, const char* key, bool allow_empty) {
  // Trimming comes before the tests: "Bob\n" becomes "Bob" and passes, while a line break inside
  // the name is a control character and gives 400. The error is named after `key`, as in
  // invalid_device_name.
  std::string s = trim(raw);
  if ((!allow_empty && s.empty()) || shown_length(s) > kMaxNameLength || has_control_chars(s))
    fail(400, std::string("invalid_") + key);
  return s;
}

std::string canonical_username(const std::string& raw) {
  // Usernames are stored in this form, so the UNIQUE column also refuses names that differ in
  // ASCII case alone: " Alice " and "alice" are the same account. Lookups must lower-case and trim
  // in the same way.
  std::string u = lower(trim(raw));
  if (u.size() < 3 || !all_of_class(u, "._-", 32)) fail(400, "invalid_username");
  return u;
}

// Codes typed by people: trimmed, upper-cased, '-' optional.
std::string canonical_code(const std::string& raw) {
  // "ab-cd 12" becomes "ABCD12". Codes are stored as the hash of this form and looked up by it, so
  // creation and use must go through the same function; a change here would make codes already
  // handed out unusable.
  std::string out;
  for (char c : trim(raw)) {
    if (c == '-' || c == ' ') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// The raw value of one query parameter of a request target; none when absent.
std::optional<std::string> query_value(const std::string& target, std::string_view name) {
  // Values are returned as written, without percent-decoding, and the first parameter of that name
  // wins. "?after" without '=' gives an empty string, which callers can tell from an absent
  // parameter.
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest(target);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // When there is no further '&', amp is npos and substr takes the rest, so the last pair needs
    // no special case. The same holds for a pair without '='.
    std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Matches a route pattern, where "{}" stands for one path segment and "{*}"
// for the rest of the path; what they stand for (never empty) goes to
// `params`, in order.
bool match_path(std::string_view pattern, std::string_view path, std::vector<std::string>& params) {
  // Cleared at each attempt, so the matches of a pattern tried earlier do not linger. After a
  // false result params may still hold part of a match.
  params.clear();
  while (!pattern.empty()) {
    if (pattern.substr(0, 3) == "{*}") {
      if (path.empty()) return false;
      params.emplace_back(path);
      // "{*}" has to end the pattern: with text after it the match fails. "/prekeys/{*}" on
      // "/prekeys/a/b" gives "a/b", slash included.
      return pattern.size() == 3;
    }
    if (pattern.substr(0, 2) == "{}") {
      // "/devices/{}/rename" on "/devices/42/rename" gives "42". The segment ends at the next
      // slash or at the end of the path, and an empty one, as in "/devices//rename", is no match.
      std::string_view segment = path.substr(0, path.find('/'));
      if (segment.empty()) return false;
      params.emplace_back(segment);
      path.remove_prefix(segment.size());
      pattern.remove_prefix(2);
      continue;
    }
    if (path.empty() || path.front() != pattern.front()) return false;
    path.remove_prefix(1);
    pattern.remove_prefix(1);
  }
  return path.empty();
}

// Run at each start. IF NOT EXISTS leaves a table that is already there as it is, so a column
// added to a definition here reaches an existing database just through a step of its own, as the
// constructor does for key_packages.expires_at. Session tokens, link codes and invite codes are
// stored as hashes. Tables that declare ON DELETE CASCADE are the ones meant to go with their
// conversation, invite or attachment.
const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS accounts(
  id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, pw_salt BLOB NOT NULL, pw_hash BLOB NOT NULL,
  pw_iterations INTEGER NOT NULL, identity_key TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id), name TEXT NOT NULL,
  public_key TEXT NOT NULL, created_at INTEGER NOT NULL, revoked_at INTEGER);
CREATE INDEX IF NOT EXISTS devices_by_account ON devices(account_id);
CREATE TABLE IF NOT EXISTS sessions(
  token_hash BLOB PRIMARY KEY, account_id TEXT NOT NULL, device_id TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS device_links(
  code_hash BLOB PRIMARY KEY, account_id TEXT NOT NULL, created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL, used_at INTEGER);
CREATE TABLE IF NOT EXISTS blocks(
  account_id TEXT NOT NULL, blocked_id TEXT NOT NULL, created_at INTEGER NOT NULL,
  PRIMARY KEY(account_id, blocked_id));
CREATE TABLE IF NOT EXISTS conversations(
  id TEXT PRIMARY KEY, kind TEXT NOT NULL, name TEXT, ttl_seconds INTEGER, created_by_account TEXT NOT NULL,
  created_by_device TEXT NOT NULL, created_at INTEGER NOT NULL, initialized INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS members(
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, account_id TEXT NOT NULL,
  joined_at INTEGER NOT NULL, PRIMARY KEY(conversation_id, account_id));
CREATE INDEX IF NOT EXISTS members_by_account ON members(account_id);
CREATE TABLE IF NOT EXISTS mls_devices(
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, device_id TEXT NOT NULL,
  activated_at INTEGER NOT NULL, PRIMARY KEY(conversation_id, device_id));
CREATE TABLE IF NOT EXISTS invites(
  id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  code_hash BLOB NOT NULL UNIQUE, created_by TEXT NOT NULL, reserved_username TEXT,
  expires_at INTEGER NOT NULL, max_uses INTEGER NOT NULL, uses INTEGER NOT NULL DEFAULT 0,
  revoked_at INTEGER, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS invite_claims(
  invite_id TEXT NOT NULL REFERENCES invites(id) ON DELETE CASCADE, account_id TEXT NOT NULL,
  device_id TEXT NOT NULL, claimed_at INTEGER NOT NULL, finalized_at INTEGER,
  PRIMARY KEY(invite_id, account_id));
CREATE TABLE IF NOT EXISTS key_packages(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT NULL, key_id TEXT NOT NULL,
  public_key TEXT NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER, UNIQUE(device_id, key_id));
CREATE TABLE IF NOT EXISTS key_package_fetches(
  account_id TEXT NOT NULL, device_id TEXT NOT NULL, fetched_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS key_package_fetches_by_pair ON key_package_fetches(account_id, device_id);
CREATE INDEX IF NOT EXISTS key_package_fetches_by_time ON key_package_fetches(fetched_at);
CREATE TABLE IF NOT EXISTS attachments(
  id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  uploader_account TEXT NOT NULL, blob_name TEXT NOT NULL, size_bytes INTEGER NOT NULL, expires_at INTEGER,
  created_at INTEGER NOT NULL, blob BLOB, uploaded_at INTEGER);
CREATE INDEX IF NOT EXISTS attachments_by_expiry ON attachments(expires_at);
CREATE TABLE IF NOT EXISTS attachment_pieces(
  attachment_id TEXT NOT NULL REFERENCES attachments(id) ON DELETE CASCADE, piece INTEGER NOT NULL,
  data BLOB NOT NULL, PRIMARY KEY(attachment_id, piece));
)SQL";

// Responses injected by the test hooks, and routes made to hang.
struct CannedResponse {
  std::string method;
  // Compared through match_path, so it may hold "{}" and "{*}"; a path without a route is allowed
  // too.
  std::string path;
  int status = 200;
  std::string content_type;
  std::string body;
  // Counts down with each answer given; the entry is erased when it reaches zero.
  int remaining = 1;
};

// Requests that are served as usual but whose answer never reaches the
// client (it gets a 503 instead): a cut connection after the server acted.
struct LostAnswer {
  std::string method;
  // A match_path pattern, as in CannedResponse.
  std::string path;
  int remaining = 1;
};

struct Stall {
  // Tells two stalls of the same path apart: a waiting request watches for the removal of this id.
  uint64_t id = 0;
  std::string method;  // empty: any method
  // Compared for equality with the request's path, unlike the patterns of canned and lost answers.
  std::string path;
  std::optional<int64_t> ms;  // none: until released
  bool after_head = false;    // send a 200 head at once, then hold the body "{}"
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_atomically(const std::string& path, const std::string& content) {
  // The content goes to a neighbouring file that is then renamed over the target, so a reader of
  // `path` finds the former content or the complete new one, not a part. An existing .tmp file is
  // simply overwritten.
  std::string tmp = path + ".tmp";
  {
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + tmp);
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // The call stands before `&& ok`, here and for fclose, so that both run even after a failed
    // write: the handle must be closed in either case, and buffered data may fail to reach the
    // disk at these points.
    ok = std::fflush(f) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) throw std::runtime_error("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, path);
}

bool load_pem_into(SSL_CTX& ctx, const std::string& cert_pem, const std::string& key_pem) {
  BIO* cbio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = cbio ? PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cbio);
  BIO* kbio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = kbio ? PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(kbio);
  // The context takes its own references to the certificate and the key, so the local ones are
  // released below whether this succeeds or not. The free functions accept null, which covers a
  // text that did not parse.
  bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

// The source a registration counts against: the whole loopback range is one
// machine, and an IPv6 /64 is what one host or one network picks its
// addresses from.
std::string registration_source(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127 ? std::string("127.0.0.0/8") : address;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    // Clears the lower 8 of the 16 bytes, so 2001:db8:1:2:3:4:5:6 and its neighbours become
    // "2001:db8:1:2::/64".
    std::fill(v6.s6_addr + 8, v6.s6_addr + 16, uint8_t{0});
    char text[INET6_ADDRSTRLEN] = "";
    if (::inet_ntop(AF_INET6, &v6, text, sizeof text)) return std::string(text) + "/64";
  }
  // A text that is no IP address counts as its own source.
  return address;
}

// The `after` cursor of a page: digits, or none for the first page (400
// `invalid_after` otherwise).
std::optional<int64_t> after_cursor(const Request& req) {
  std::optional<std::string> cursor = query_value(req.target, "after");
  if (!cursor) return std::nullopt;
  // At most 18 digits, because int64_t holds each number of 18 digits but not each of 19; stoll
  // below can therefore not overflow.
  if (cursor->empty() || cursor->size() > 18 ||
      !std::all_of(cursor->begin(), cursor->end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    fail(400, "invalid_after");
  return std::stoll(*cursor);
}

}  // namespace

// Everything the connection threads share. Storage calls on db, envelopes and order are made with
// db_mu held, except in the constructor, where no connection thread runs yet. db_mu is not
// recursive: a handler that wrap calls under the lock must not take it again, and one that locks
// for itself must be registered with locks_itself. Members are constructed in the order written
// here, so db has to stay above envelopes and order, which refer to it.
struct RelayServer::Impl {
  // A route: its handler runs with the body read, after the token check
  // unless it is public.
  struct Route {
    std::string method;
    std::string pattern;  // "{}": one path segment, "{*}": the rest of the path
    http::ServeFn handler;
    bool public_route = false;
  };

  ServerOptions opts;
  Database db;
  std::mutex db_mu;
  // Added to the system clock by now(). It is atomic because now() is also called without db_mu.
  std::atomic<int64_t> clock_offset{0};
  EnvelopeStore envelopes;
  // Gets the same clock as the routes, so that moving clock_offset moves the commit order's time
  // along with theirs.
  CommitOrder order{db, envelopes, [this] { return now(); }};
  std::vector<Route> routes;

  // New accounts by source address: when each of the last window was made
  // (or is being made).
  std::mutex registrations_mu;
  std::unordered_map<std::string, std::deque<int64_t>> registrations;
  // Starts from the options and can be changed by /test/limits while registrations are reading it,
  // hence atomic.
  std::atomic<int64_t> registration_bound;

  // Each account's share of the memory budget, while something holds it.
  std::mutex shares_mu;
  // Weak, so a share lives as long as some request or answer holds it, and an idle account costs
  // just a map entry until share_of sweeps the map.
  std::unordered_map<std::string, std::weak_ptr<http::BudgetShare>> shares;

  // Guards the hook lists, next_stall_id and stopping. hooks_cv is notified after stalls are
  // removed or stopping is set.
  std::mutex hooks_mu;
  std::condition_variable hooks_cv;
  std::list<CannedResponse> canned;
  std::list<LostAnswer> lost_answers;
  std::vector<Stall> stalls;
  uint64_t next_stall_id = 1;
  // Once true it stays true, so a stall that begins during shutdown returns at once.
  bool stopping = false;

  // Last: its connection threads use everything above until it is destroyed.
  std::unique_ptr<http::Server> svr;

  explicit Impl(const ServerOptions& o)
      : opts(o),
        db(o.db_path),
        envelopes(db, QueueBounds{o.device_queue_envelopes, o.device_queue_bytes, o.envelope_fetch_bytes}),
        registration_bound(o.registrations) {
    // The tables come first: moving the blobs reads attachments, and the column test below reads
    // key_packages.
    db.exec(kSchema);
    envelopes.create_tables();
    order.create_tables();
    move_blobs_to_pieces();
    // Key packages carry the end of their lifetime, which databases made
    // before it was kept do not have yet.
    {
      bool has_expiry = false;
      auto columns = db.prepare("SELECT name FROM pragma_table_info('key_packages')");
      while (columns.step()) has_expiry = has_expiry || columns.text(0) == "expires_at";
      // ADD COLUMN fails when the column exists, hence the test. Rows from before hold NULL in it,
      // and do_fetch_prekey leaves such packages in place when it drops the expired ones.
      if (!has_expiry) db.exec("ALTER TABLE key_packages ADD COLUMN expires_at INTEGER");
    }
    std::string cert_pem, key_pem;
    if (!opts.cert_file.empty()) {
      // A configured file that cannot be read stops the start here, with its path in the message.
      cert_pem = read_file(opts.cert_file);
      key_pem = read_file(opts.key_file);
    } else {
      auto generated = make_self_signed_cert();
      cert_pem = std::move(generated.cert_pem);
      key_pem = std::move(generated.key_pem);
      // The file receives the certificate alone, so that clients can be given it; the key is not
      // written out with it.
      if (!opts.cert_out.empty()) write_file_atomically(opts.cert_out, cert_pem);
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    bool ok = ctx != nullptr;
    if (ok) {
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
      if (!opts.cert_file.empty()) {
        // The chain form also loads intermediate certificates that follow the server's own in the
        // file. The generated pair below is a single certificate, loaded from memory.
        ok = SSL_CTX_use_certificate_chain_file(ctx, opts.cert_file.c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(ctx, opts.key_file.c_str(), SSL_FILETYPE_PEM) == 1;
      } else {
        ok = load_pem_into(*ctx, cert_pem, key_pem);
      }
      // A certificate and key can each load and still not belong together; this turns such a pair
      // into an error at start rather than failed handshakes later.
      ok = ok && SSL_CTX_check_private_key(ctx) == 1;
    }
    // Done before the result is looked at, so the key's text is wiped on the failing path as well.
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    if (!ok) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("TLS set-up failed (certificate or key unusable)");
    }
    install_routes();
    // Made last: its callbacks use the route table and everything built above. admit is called
    // with the head of a request, serve once the body has been read.
    svr = std::make_unique<http::Server>(
        ctx, opts.limits,
        [this](Request& req, const http::Framing& framing, std::size_t& limit, Response& res) {
          return admit(req, framing, limit, res);
        },
        [this](Request& req, Response& res) { serve(req, res); });
  }

  // Blobs of a database made when a blob was one value of its attachment's
  // row move to rows of one piece each.
  void move_blobs_to_pieces() {
    // The rows are listed in full first, and the reading statement ends with its block, so that no
    // cursor is open on attachments while they are being updated.
    std::vector<std::pair<int64_t, std::string>> whole;
    {
      auto st = db.prepare("SELECT rowid, id FROM attachments WHERE blob IS NOT NULL");
      while (st.step()) whole.emplace_back(st.integer(0), st.text(1));
    }
    // A moved blob is set to NULL, so later starts find nothing and stop here.
    if (whole.empty()) return;
    // One transaction for the whole move: if the process ends halfway, the blobs are still whole
    // in their rows and the next start does the work again.
    Transaction tx(db);
    for (const auto& entry : whole) {
      const int64_t rowid = entry.first;
      const std::string& id = entry.second;
      int64_t index = 0;
      db.read_blob(
          "attachments", "blob", rowid, static_cast<std::size_t>(kBlobPiece), [&](std::string_view piece) {
            auto ins = db.prepare(
                "INSERT OR REPLACE INTO attachment_pieces(attachment_id, piece, data) VALUES (?, ?, ?)");
            // Pieces are numbered from 0 in the order read: a blob of 2.5 MiB becomes pieces 0 and
            // 1 of 1 MiB and piece 2 of 512 KiB. do_download_blob asks for them by these numbers.
            ins.bind(1, id).bind(2, index++).bind_blob_view(3, piece);
            ins.run();
            return true;
          });
      auto clear = db.prepare("UPDATE attachments SET blob = NULL WHERE rowid = ?");
      clear.bind(1, rowid);
      clear.run();
    }
    tx.commit();
  }

  // The account's share of the memory budget (one for all its requests).
  std::shared_ptr<http::BudgetShare> share_of(const std::string& account_id) {
    std::lock_guard lock(shares_mu);
    // operator[] makes an empty slot for a new account; locking it then gives null, as it does for
    // a share that nobody holds any more, and both cases go on to make a new one.
    auto& slot = shares[account_id];
    if (auto share = slot.lock()) return share;
    const std::size_t limit =
        opts.account_memory_share ? opts.account_memory_share : opts.limits.memory_budget / 2;
    // With no account_memory_share set, an account may hold half of the whole budget: 100 MiB of
    // 200 MiB. The limit is kept at 1 or more even when that half rounds down to zero.
    auto share = std::make_shared<http::BudgetShare>(std::max<std::size_t>(limit, 1));
    slot = share;
    // Dead entries are swept when the map's size is 2048, 3072 and so on, which spreads the cost
    // over many new accounts. The entry just set survives, because `share` still holds it.
    if (shares.size() > 1024 && shares.size() % 1024 == 0)
      std::erase_if(shares, [](const auto& entry) { return entry.second.expired(); });
    return share;
  }

  // The memory of an answer built from rows copied out under the storage
  // lock, counted against the budget and the caller's share as each row is
  // copied (its copy, then its text in the answer): an answer there is no
  // room for is refused (503) before it is built.
  class RowMemory {
   public:
    RowMemory(Impl& impl, const Caller& caller) : memory_(impl.svr->memory()) {
      // Attached before anything is counted, so that each row weighs on the account's share as
      // well as on the server's budget.
      memory_.share(impl.share_of(caller.account_id));
    }
    void count(std::size_t bytes) {
      // A row of 200 bytes counts 2 * 200 + 128 = 528. Callers count under db_mu, usually before
      // they copy the row; the throw unwinds their lock, and what was counted is given back with
      // memory_.
      if (!memory_.grow(2 * bytes + kRowOverhead)) throw HttpError{503, "server_busy", 1};
    }
    // Hands what is counted to the answer, which holds it until it is sent.
    void hand_to(Response& res) { res.memory = std::move(memory_); }

   private:
    static constexpr std::size_t kRowOverhead = 128;  // names of the fields, numbers, the row's own
    http::Reservation memory_;
  };

  int64_t now() const {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + clock_offset.load();
  }

  // ---- request plumbing -------------------------------------------------

  struct Ctx {
    const Request& req;
    Response& res;
    Caller caller;
    JsonBody body;  // parsed before the database lock was taken
    // Numbered from 1: arg(1) is the first wildcard of the route's pattern. Asking for one the
    // pattern lacks throws from at(), which wrap answers with a 500.
    std::string arg(int i) const { return req.params.at(static_cast<std::size_t>(i - 1)); }
    // The JSON object body; a body that is not one fails here, where the
    // route first reads it.
    const Json& json() const { return body.get(); }
  };
  using RouteFn = std::function<void(Ctx&)>;

  // Runs a route: with the database lock held and, unless `public_route`,
  // after checking the bearer token. The JSON body of a POST or PATCH, and
  // of a DELETE that has one, is parsed first, without the lock, so that no
  // body holds up other clients. Errors become JSON answers.
  struct Wrapped {
    http::ServeFn fn;
    bool public_route;
  };
  // With locks_itself, db_mu is held for the token check alone and the handler runs without it.
  // Such a handler locks where it touches storage and tests membership under its own lock, since
  // things may change after the token check. For a route that is both public and self-locking,
  // wrap takes no lock at all.
  Wrapped wrap(RouteFn fn, bool public_route = false, bool locks_itself = false) {
    return {[this, fn = std::move(fn), public_route, locks_itself](Request& req, Response& res) {
              try {
                Ctx ctx{req, res, {}, {}};
                if (req.method == "POST" || req.method == "PATCH" ||
                    (req.method == "DELETE" && !req.body.empty())) {
                  try {
                    // A parse error is kept rather than thrown, so that a request with a bad token
                    // hears 401 and not 400. The error surfaces when the handler calls json(),
                    // after the token check.
                    ctx.body.value = parse_body(req.body);
                  } catch (const HttpError& e) {
                    ctx.body.error = e;
                  }
                } else if (req.method == "DELETE") {
                  // A DELETE without a body fails just in a route that reads one, such as the
                  // release of a commit claim; do_discard and do_reject_invite do not look at it.
                  ctx.body.error = HttpError{400, "invalid_json"};
                }
                // Whatever the answer holds counts in the caller's share
                // too (an answer the route does not count itself is counted
                // at its size while it is sent).
                auto share_answer = [&] {
                  // admit has already set the share of a request that brought a body to a route
                  // needing a token; this covers the others, such as a GET.
                  if (!req.share) req.share = share_of(ctx.caller.account_id);
                };
                if (locks_itself) {
                  if (!public_route) {
                    std::lock_guard lock(db_mu);
                    // The token is checked again even when admit did so: reading the body takes
                    // time, and the session may have ended meanwhile.
                    ctx.caller = authenticate(req);
                    share_answer();
                  }
                  fn(ctx);
                } else {
                  std::lock_guard lock(db_mu);
                  if (!public_route) {
                    ctx.caller = authenticate(req);
                    share_answer();
                  }
                  fn(ctx);
                }
              } catch (const HttpError& e) {
                reply_error(res, e.status, e.error);
                // Sent when the refusal names a wait, as the 429 answers and the server_busy ones
                // do.
                if (e.retry_after > 0) res.set_header("Retry-After", std::to_string(e.retry_after));
              } catch (const DbError&) {
                // The client gets a fixed code; the exception's own text stays out of the answer,
                // here and in the next handler.
                reply_error(res, 500, "storage_error");
              } catch (const std::exception&) {
                reply_error(res, 500, "internal_error");
              }
            },
            public_route};
  }

  // Route table with the methods' names, so that the table below reads as routes.
  struct Router {
    Impl& impl;
    void add(const char* method, const std::string& pattern, Wrapped w) {
      // Routes are kept in the order added, and find_route takes the first match, so where two
      // patterns of one method fit the same path the earlier one wins.
      impl.routes.push_back(Route{method, pattern, std::move(w.fn), w.public_route});
    }
    void Get(const std::string& p, Wrapped w) { add("GET", p, std::move(w)); }
    void Post(const std::string& p, Wrapped w) { add("POST", p, std::move(w)); }
    void Put(const std::string& p, Wrapped w) { add("PUT", p, std::move(w)); }
    void Patch(const std::string& p, Wrapped w) { add("PATCH", p, std::move(w)); }
    void Delete(const std::string& p, Wrapped w) { add("DELETE", p, std::move(w)); }
  };

  // The route for the request (HEAD as GET), with its matches; -1 when none.
  int find_route(Request& req) {
    const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
    // Each attempt refills req.params, so after a match they belong to the route returned. The
    // index is what admit stores in req.route for serve to use.
    for (std::size_t i = 0; i < routes.size(); ++i)
      if (routes[i].method == method && match_path(routes[i].pattern, req.path, req.params))
        return static_cast<int>(i);
    return -1;
  }

  Caller authenticate(const Request& req) {
    std::string header = req.get_header_value("Authorization");
    const std::string prefix = "bearer ";
    // The scheme's name is compared without regard to case, and a header with nothing after
    // "bearer " is refused before any query runs.
    if (header.size() <= prefix.size() || lower(header.substr(0, prefix.size())) != prefix)
      fail(401, "unauthorized");
    std::string token = trim(header.substr(prefix.size()));
    if (token.empty()) fail(401, "unauthorized");
    // Joining the device with revoked_at IS NULL ends the sessions of a revoked device at once,
    // even if their rows remain. The username is fetched along with the ids because do_join_invite
    // compares it with a reserved name.
    auto st = db.prepare(
        "SELECT s.account_id, s.device_id, a.username FROM sessions s JOIN devices d ON d.id = s.device_id "
        "JOIN accounts a ON a.id = s.account_id WHERE s.token_hash = ? AND d.revoked_at IS NULL");
    st.bind_blob(1, sha256(token));
    // A missing header, an unknown token and a revoked device give the same answer, so a client
    // cannot tell them apart.
    if (!st.step()) fail(401, "unauthorized");
    return Caller{st.text(0), st.text(1), st.text(2)};
  }

  static bool is_hook_path(const std::string& path) { return path.rfind("/test/", 0) == 0; }

  // Before any byte of the body is read: the route, the body's bound and, for
  // a body sent to a route that needs a token, the token. A refusal leaves the
  // body unread (the connection then closes), so that a client without a
  // token cannot make the server read or hold more than a public route takes.
  bool admit(Request& req, const http::Framing& framing, std::size_t& limit, Response& res) {
    auto refuse = [&res](int status, const char* error) {
      res = http::error_response(status, error);
      return false;
    };
    // Just a look: the canned answer is used up later, in answer_canned. Hook routes themselves
    // are exempt, so a canned pattern cannot cut off the means to control it.
    const bool hooked = opts.test_hooks && !is_hook_path(req.path) && has_canned(req);
    req.route = find_route(req);
    // A path without a route is still let in when a canned answer waits for it, which lets tests
    // answer for routes this server does not have.
    if (req.route < 0 && !hooked) return refuse(404, "not_found");
    const bool blob_upload = req.method == "PUT" && is_blob_path(req.path);
    // A blob may take 52428800 + 28 = 52428828 bytes; other requests start from 8 MiB and public
    // routes are lowered to 64 KiB just below.
    limit = blob_upload ? static_cast<std::size_t>(kMaxAttachmentBlob) : kMaxJsonBody;
    // A blob weighs its own size, since it is not parsed, while a JSON body counts four times. A
    // JSON body of 1 MiB thus weighs 4 MiB.
    req.body_weight = blob_upload ? 1 : kJsonBodyWeight;
    const bool public_route = req.route >= 0 && routes[static_cast<std::size_t>(req.route)].public_route;
    if (public_route && !is_hook_path(req.path)) limit = kMaxPublicBody;
    // A chunked body announces no length, so it could not be judged before it is read. Uploads are
    // exempt because their attachment row supplies the bound.
    if (framing.chunked && !blob_upload) return refuse(411, "length_required");
    if (framing.length > limit) return refuse(413, "payload_too_large");
    // Requests without a body are left to wrap's own token check. Those with a canned answer
    // waiting skip the check, as the canned answer is given without one.
    if (framing.has_body() && !public_route && !hooked) {
      try {
        std::lock_guard lock(db_mu);
        Caller caller = authenticate(req);
        // Set before the body arrives, so that its bytes can already count in the account's share.
        req.share = share_of(caller.account_id);
        // An upload goes to an attachment the caller may upload, and is
        // exactly as long as announced (a route made to hang by the test
        // hooks hangs first).
        const bool stalled = opts.test_hooks && matching_stall(req).has_value();
        // find_route has matched the blob route here, so params holds the attachment id.
        // upload_size applies the same rules as do_upload_blob, which lets a refused upload stop
        // before its body is sent.
        if (blob_upload && !stalled) {
          int64_t size = upload_size(req.params.at(0), caller);
          // An announced length must match exactly. A chunked upload has none to compare: it is
          // bounded by the limit set next, and do_upload_blob tests the exact size once the body
          // is there.
          if (!framing.chunked && framing.length != static_cast<uint64_t>(size)) fail(400, "size_mismatch");
          limit = static_cast<std::size_t>(size);
        }
      } catch (const HttpError& e) {
        res = http::error_response(e.status, e.error);
        return false;
      } catch (const DbError&) {
        return refuse(500, "storage_error");
      }
    }
    return true;
  }

  void serve(Request& req, Response& res) {
    if (opts.test_hooks && !is_hook_path(req.path)) {
      // A canned answer goes before a stall, and both before the route. A plain stall makes
      // apply_stall wait and return false, after which the request is served as usual.
      if (answer_canned(req, res)) return;
      if (apply_stall(req, res)) return;
    }
    // Reached when admit let the request in for a canned answer that another request has used up
    // since: there is then no handler to call.
    if (req.route < 0) {
      reply_error(res, 404, "not_found");
      return;
    }
    routes[static_cast<std::size_t>(req.route)].handler(req, res);
    // Asked after the handler, whose changes are therefore stored. The fresh Response drops the
    // body, stream and memory the handler had set, and close ends the connection.
    if (opts.test_hooks && !is_hook_path(req.path) && take_lost_answer(req)) {
      res = Response{};
      reply_error(res, 503, "answer_lost");
      res.close = true;
    }
  }

  bool take_lost_answer(const Request& req) {
    std::lock_guard lock(hooks_mu);
    std::vector<std::string> params;
    for (auto it = lost_answers.begin(); it != lost_answers.end(); ++it) {
      if (it->method == req.method && match_path(it->path, req.path, params)) {
        // The function returns right after the erase, so the iterator it invalidates is not used
        // again. Asking for 2 lost answers makes two requests lose theirs.
        if (--it->remaining <= 0) lost_answers.erase(it);
        return true;
      }
    }
    return false;
  }

  // Does not count the entry down, so admit may call this without using anything up. The local
  // params keep the request's own matches untouched.
  bool has_canned(const Request& req) {
    std::lock_guard lock(hooks_mu);
    std::vector<std::string> params;
    return std::any_of(canned.begin(), canned.end(), [&](const CannedResponse& c) {
      return c.method == req.method && match_path(c.path, req.path, params);
    });
  }

  bool answer_canned(const Request& req, Response& res) {
    std::lock_guard lock(hooks_mu);
    std::vector<std::string> params;
    for (auto it = canned.begin(); it != canned.end(); ++it) {
      if (it->method == req.method && match_path(it->path, req.path, params)) {
        res.status = it->status;
        res.body = it->body;
        if (!it->content_type.empty()) res.set_header("Content-Type", it->content_type);
        // Counting down under the same lock as the match means that an entry with remaining 1
        // answers one request, even when two arrive together.
        if (--it->remaining <= 0) canned.erase(it);
        return true;
      }
    }
    return false;
  }

  // Returns a copy, so the caller can go on to wait without referring to a list that may change.
  std::optional<Stall> matching_stall(const Request& req) {
    std::lock_guard lock(hooks_mu);
    for (const auto& st : stalls)
      if ((st.method.empty() || st.method == req.method) && st.path == req.path) return st;
    return std::nullopt;
  }

  // Waits until the stall is released (or the server stops), or for its delay.
  void hold(const Stall& st) {
    std::unique_lock lock(hooks_mu);
    auto released = [&] {
      // Released means that this stall's id is gone from the list, whichever hook removed it, or
      // that the server is stopping. Both are changed under hooks_mu, so a change cannot slip in
      // between the test and the wait.
      return stopping ||
             std::none_of(stalls.begin(), stalls.end(), [&](const Stall& x) { return x.id == st.id; });
    };
    // A stall with a delay ends by itself after it, or sooner on release. Its entry stays in the
    // list, so later requests for the path wait as well until it is released.
    if (st.ms)
      hooks_cv.wait_for(lock, std::chrono::milliseconds(*st.ms), released);
    else
      hooks_cv.wait(lock, released);
  }

  // Answers true when the stall took over the response.
  bool apply_stall(const Request& req, Response& res) {
    auto st = matching_stall(req);
    if (!st) return false;
    if (!st->after_head) {
      hold(*st);
      return false;
    }
    res.status = 200;
    res.set_header("Content-Type", "application/json");
    // Runs after apply_stall has returned, so it keeps its own copy of the stall. The head with
    // status 200 goes out first, and the body "{}" follows when hold returns.
    res.stream = [this, stall = *st](const std::function<bool(std::string_view)>& write) {
      hold(stall);
      write("{}");
    };
    return true;
  }

  void release_all() {
    {
      std::lock_guard lock(hooks_mu);
      // Set under the lock that the waiting threads test it under, so none of them can miss it;
      // the notification after the block then wakes them.
      stopping = true;
      stalls.clear();
    }
    hooks_cv.notify_all();
  }

  // ---- lookups shared by the routes -------------------------------------

  bool is_member(const std::string& conversation_id, const std::string& account_id) {
    return relay::is_member(db, conversation_id, account_id);
  }

  void require_member(const std::string& conversation_id, const Caller& caller) {
    relay::require_member(db, conversation_id, caller);
  }

  // The device must exist (404), not be revoked (409) and belong to a member
  // of the conversation (403).
  void require_device_in_conversation(const std::string& conversation_id, const std::string& device_id) {
    auto st = db.prepare("SELECT account_id, revoked_at FROM devices WHERE id = ?");
    st.bind(1, device_id);
    if (!st.step()) fail(404, "device_not_found");
    // Unlike device_may_receive, which folds these cases into false, this tells the client which
    // one applies. The row found above is read before is_member runs its own query.
    if (!st.is_null(1)) fail(409, "device_revoked");
    if (!is_member(conversation_id, st.text(0))) fail(403, "device_not_in_conversation");
  }

  bool has_blocked(const std::string& blocker, const std::string& blocked) {
    return relay::has_blocked(db, blocker, blocked);
  }

  struct DeviceRow {
    std::string id, name, public_key;
    int64_t created_at = 0;
    std::optional<int64_t> revoked_at;
  };

  // The account's devices (at most opts.max_devices), with the lock held.
  std::vector<DeviceRow> account_devices(const std::string& account_id, RowMemory& memory) {
    std::vector<DeviceRow> rows;
    // Ordered by rowid, so the device made at registration comes first. Revoked devices are listed
    // too, with their time in revoked_at.
    auto st = db.prepare(
        "SELECT id, name, public_key, created_at, revoked_at FROM devices WHERE account_id = ? ORDER BY "
        "rowid");
    st.bind(1, account_id);
    while (st.step()) {
      // Counted before the texts are copied, so a lack of memory stops the list at this row.
      memory.count(st.bytes(0) + st.bytes(1) + st.bytes(2));
      rows.push_back(DeviceRow{st.text(0), st.text(1), st.text(2), st.integer(3), st.opt_integer(4)});
    }
    return rows;
  }

  // The devices as the lists show them; with `current`, each tells whether
  // it is the caller's own.
  static Json devices_json(const std::vector<DeviceRow>& rows, const std::string* current) {
    Json list = Json::array();
    for (const auto& d : rows) {
      Json item{{"id", d.id},
                {"name", d.name},
                {"public_key", d.public_key},
                {"created_at", d.created_at},
                {"revoked_at", opt_json(d.revoked_at)}};
      // do_resolve passes null, so a contact's devices carry no is_current field.
      if (current) item["is_current"] = d.id == *current;
      list.push_back(std::move(item));
    }
    return list;
  }

  Json conversation_json(const std::string& id) {
    auto st = db.prepare(
        "SELECT id, kind, name, ttl_seconds, created_by_account, created_at FROM conversations WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) fail(404, "conversation_not_found");
    Json members = Json::array();
    // members has no rowid column of its own but keeps SQLite's implicit one, so this is the order
    // of joining, with the creator first.
    auto ms = db.prepare(
        "SELECT a.id, a.username FROM members m JOIN accounts a ON a.id = m.account_id "
        "WHERE m.conversation_id = ? ORDER BY m.rowid");
    ms.bind(1, id);
    while (ms.step()) members.push_back(Json{{"id", ms.text(0)}, {"username", ms.text(1)}});
    std::string kind = st.text(1);
    return Json{{"id", st.text(0)},
                {"kind", kind},
                {"name", opt_json(st.opt_text(2))},
                {"ttl_seconds", opt_json(st.opt_integer(3))},
                {"created_by", st.text(4)},
                {"created_at", st.integer(5)},
                {"is_group", kind == "group"},
                {"member_count", members.size()},
                {"members", members}};
  }

  std::string create_session(const std::string& account_id, const std::string& device_id) {
    // The token itself is returned to the client and just its hash is stored, so it cannot be read
    // back from the database. Earlier sessions of the device are left alone: a second login adds a
    // row.
    std::string token = random_token();
    auto st =
        db.prepare("INSERT INTO sessions(token_hash, account_id, device_id, created_at) VALUES (?, ?, ?, ?)");
    st.bind_blob(1, sha256(token)).bind(2, account_id).bind(3, device_id).bind(4, now());
    st.run();
    return token;
  }

  // Does not look at opts.max_devices; do_complete_link counts the devices before it calls this.
  // Callers run it inside their own transaction.
  std::string insert_device(const std::string& account_id, const std::string& name,
                            const std::string& public_key) {
    std::string id = random_id();
    auto st = db.prepare(
        "INSERT INTO devices(id, account_id, name, public_key, created_at, revoked_at) VALUES (?, ?, ?, ?, "
        "?, NULL)");
    st.bind(1, id).bind(2, account_id).bind(3, name).bind(4, public_key).bind(5, now());
    st.run();
    return id;
  }

  // ---- routes -------------------------------------------------------------

  void install_routes() {
    // wrap's two flags are public_route and then locks_itself. Register and login set both,
    // because hashing a password takes long and would hold up other clients under db_mu. The lists
    // set the second one so that their answers are built without the lock.
    Router s{*this};
    const std::string api = "/api/v1";

    // Accounts, sessions, devices.
    s.Post(api + "/auth/register", wrap([this](Ctx& c) { do_register(c); }, true, true));
    s.Post(api + "/auth/login", wrap([this](Ctx& c) { do_login(c); }, true, true));
    s.Post(api + "/auth/logout", wrap([this](Ctx& c) { do_logout(c); }));
    s.Get(api + "/me", wrap([this](Ctx& c) { do_me(c); }, false, true));
    s.Get(api + "/devices", wrap([this](Ctx& c) { do_devices(c); }, false, true));
    s.Post(api + "/devices/{}/rename", wrap([this](Ctx& c) { do_rename_device(c); }));
    s.Post(api + "/device-links", wrap([this](Ctx& c) { do_create_link(c); }));
    // Public because the device being linked has no token yet: the code it sends is what names the
    // account.
    s.Post(api + "/device-links/complete", wrap([this](Ctx& c) { do_complete_link(c); }, true));

    // Contacts and blocks.
    s.Post(api + "/contacts/resolve", wrap([this](Ctx& c) { do_resolve(c); }, false, true));
    s.Post(api + "/blocks", wrap([this](Ctx& c) { do_block(c, true); }));
    s.Post(api + "/blocks/remove", wrap([this](Ctx& c) { do_block(c, false); }));

    // Conversations.
    s.Get(api + "/conversations", wrap([this](Ctx& c) { do_list_conversations(c); }, false, true));
    s.Post(api + "/conversations", wrap([this](Ctx& c) { do_create_conversation(c); }));
    s.Post(api + "/conversations/{}/members", wrap([this](Ctx& c) { do_add_member(c); }));
    s.Delete(api + "/conversations/{}/uninitialized", wrap([this](Ctx& c) { do_discard(c); }));
    s.Post(api + "/conversations/{}/mls-devices", wrap([this](Ctx& c) { do_activate(c); }));
    s.Get(api + "/conversations/{}/mls-devices",
          wrap([this](Ctx& c) { do_mls_devices(c, false); }, false, true));
    s.Get(api + "/conversations/{}/mls-removed",
          wrap([this](Ctx& c) { do_mls_devices(c, true); }, false, true));
    // Without commit_order these paths have no route and answer 404. The two claim routes run
    // under wrap's lock, so their membership test and their change cannot be separated by another
    // request.
    if (opts.commit_order) {
      s.Post(api + "/conversations/{}/commit-claims", wrap([this](Ctx& c) {
               require_member(c.arg(1), c.caller);
               reply(c.res, 200, order.claim(c.arg(1), c.caller, c.json()));
             }));
      s.Delete(api + "/conversations/{}/commit-claims", wrap([this](Ctx& c) {
                 require_member(c.arg(1), c.caller);
                 order.release(c.arg(1), c.caller, c.json());
                 no_content(c.res);
               }));
      s.Post(api + "/conversations/{}/commits", wrap([this](Ctx& c) { do_post_commit(c); }, false, true));
      s.Get(api + "/conversations/{}/group-info", wrap([this](Ctx& c) { do_group_info(c); }, false, true));
      s.Post(api + "/conversations/{}/messages", wrap([this](Ctx& c) { do_post_message(c); }, false, true));
    }
    s.Patch(api + "/conversations/{}/name", wrap([this](Ctx& c) { do_rename_conversation(c); }));
    s.Patch(api + "/conversations/{}/ttl", wrap([this](Ctx& c) { do_set_ttl(c); }));
    s.Post(api + "/conversations/{}/invites", wrap([this](Ctx& c) { do_create_invite(c); }));
    s.Post(api + "/conversations/{}/invite-claims",
           wrap([this](Ctx& c) { do_invite_claims(c); }, false, true));
    s.Post(api + "/group-invites/join", wrap([this](Ctx& c) { do_join_invite(c); }));
    s.Post(api + "/group-invites/finalize", wrap([this](Ctx& c) { do_finalize_invite(c); }));
    s.Delete(api + "/conversation-invites/{}", wrap([this](Ctx& c) { do_reject_invite(c); }));

    // Key packages and envelopes.
    s.Post(api + "/prekeys", wrap([this](Ctx& c) { do_publish_prekeys(c); }));
    s.Get(api + "/prekeys/{*}", wrap([this](Ctx& c) { do_fetch_prekey(c); }));
    s.Post(api + "/envelopes", wrap([this](Ctx& c) { do_send_envelope(c); }));
    s.Get(api + "/envelopes/{*}", wrap([this](Ctx& c) { do_list_envelopes(c); }, false, true));
    s.Delete(api + "/envelopes/{*}", wrap([this](Ctx& c) { do_delete_envelope(c); }));

    // Attachments.
    s.Post(api + "/attachments", wrap([this](Ctx& c) { do_create_attachment(c); }));
    s.Put(api + "/attachments/{}/blob", wrap([this](Ctx& c) { do_upload_blob(c); }));
    s.Get(api + "/attachments/{}/blob", wrap([this](Ctx& c) { do_download_blob(c); }));

    // Push delivery is not offered by this server.
    s.Get(api + "/push/unified/config", wrap([](Ctx& c) {
            reply(c.res, 200, Json{{"enabled", false}, {"vapid_public_key", nullptr}});
          }));
    s.Post(api + "/push/unified/register", wrap([](Ctx& c) {
             // Read for its check alone: a body that is no JSON object gives 400 before the 409.
             c.json();
             fail(409, "push_disabled");
           }));

    // Without the option no /test/ route exists, and the hook tests in admit and serve are
    // skipped.
    if (opts.test_hooks) install_test_hooks();
  }

  void do_register(Ctx& c) {
    const Json& b = c.json();
    std::string username = canonical_username(req_string(b, "username", 256));
    std::string password = req_string(b, "password", 1024, true);
    // The minimum is 8 bytes, not characters. The copy of the password is wiped before this
    // refusal as it is after hashing.
    if (password.size() < 8) {
      OPENSSL_cleanse(password.data(), password.size());
      fail(400, "password_too_short");
    }
    std::string identity_key = req_string(b, "identity_key", kMaxPublicKey);
    std::string device_name = valid_name(req_string(b, "device_name", 1024, true), "device_name", true);
    std::string device_key = req_string(b, "device_public_key", kMaxPublicKey);
    // valid_name was told to allow an empty name, so a missing choice gets this default rather
    // than a 400.
    if (device_name.empty()) device_name = "Appareil";
    // Taken before the hashing, so a source past its bound is turned away before the expensive
    // step. As it is declared before the lock, it is destroyed after it, and registrations_mu is
    // not taken under db_mu.
    RegistrationTicket ticket(*this, registration_source(c.req.remote_address));
    PasswordHash h = hash_password(password);
    OPENSSL_cleanse(password.data(), password.size());

    std::lock_guard lock(db_mu);
    // The search for the name and the inserts happen under one lock and in one transaction, so two
    // registrations of the same name cannot both pass the test, and no account is kept without its
    // first device.
    Transaction tx(db);
    {
      auto st = db.prepare("SELECT 1 FROM accounts WHERE username = ?");
      st.bind(1, username);
      if (st.step()) fail(409, "username_taken");
    }
    std::string account_id = random_id();
    auto st = db.prepare(
        "INSERT INTO accounts(id, username, pw_salt, pw_hash, pw_iterations, identity_key, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, account_id).bind(2, username).bind_blob(3, h.salt).bind_blob(4, h.hash);
    st.bind(5, int64_t{h.iterations}).bind(6, identity_key).bind(7, now());
    st.run();
    std::string device_id = insert_device(account_id, device_name, device_key);
    tx.commit();
    // Called after the commit: an exception before this point leaves the ticket unkept, and its
    // destructor returns the place.
    ticket.keep();
    reply(c.res, 201, Json{{"account_id", account_id}, {"device_id", device_id}, {"username", username}});
  }

  // One new account from `address`, counted against the address's bound for
  // the window (429 beyond it) and given back unless kept: a refused
  // registration creates no account.
  class RegistrationTicket {
   public:
    RegistrationTicket(Impl& impl, std::string address) : impl_(impl), address_(std::move(address)) {
      std::lock_guard lock(impl_.registrations_mu);
      // Entries at or before at_ - registration_window are dropped from the front, where the
      // earliest ones are. With a window of 3600 and the time at 10000, an entry of 6400 goes and
      // one of 6401 stays.
      at_ = impl_.now();
      auto& times = impl_.registrations[address_];
      while (!times.empty() && times.front() <= at_ - impl_.opts.registration_window) times.pop_front();
      if (static_cast<int64_t>(times.size()) >= impl_.registration_bound.load()) {
        HttpError refusal{429, "too_many_registrations"};
        refusal.retry_after = std::max<int64_t>(times.front() + impl_.opts.registration_window - at_, 1);
        throw refusal;
      }
      // Counted before the account exists, so that several registrations running at once from one
      // source see each other.
      times.push_back(at_);
    }
    ~RegistrationTicket() {
      if (kept_) return;
      std::lock_guard lock(impl_.registrations_mu);
      auto& times = impl_.registrations[address_];
      // Entries of the same second are equal and can stand for one another, so removing the first
      // match is enough. It may already be gone when a later registration has dropped it from the
      // window, hence the test.
      if (auto it = std::find(times.begin(), times.end(), at_); it != times.end()) times.erase(it);
    }
    RegistrationTicket(const RegistrationTicket&) = delete;
    RegistrationTicket& operator=(const RegistrationTicket&) = delete;
    void keep() { kept_ = true; }

   private:
    Impl& impl_;
    std::string address_;
    int64_t at_ = 0;
    bool kept_ = false;
  };

  void do_login(Ctx& c) {
    const Json& b = c.json();
    // Normalised but not checked as canonical_username would: a name that no account can have ends
    // in the same 401 as a wrong password.
    std::string username = lower(trim(req_string(b, "username", 256, true)));
    std::string password = req_string(b, "password", 1024, true);
    std::string device_id = req_string(b, "device_id", 256, true);
    std::optional<std::string> account_id;
    PasswordHash stored;
    {
      // Held for the lookup alone. The password is verified without the lock, which is taken again
      // below for the device and the session.
      std::lock_guard lock(db_mu);
      auto st = db.prepare("SELECT id, pw_salt, pw_hash, pw_iterations FROM accounts WHERE username = ?");
      st.bind(1, username);
      if (st.step()) {
        account_id = st.text(0);
        stored.salt = st.blob(1);
        stored.hash = st.blob(2);
        stored.iterations = static_cast<int>(st.integer(3));
      }
    }
    if (!account_id) {
      // Same work for an unknown name, so that timing tells nothing.
      stored = PasswordHash{random_bytes(16), random_bytes(32), kPasswordIterations};
    }
    // verify_password stands first so that it runs in both cases; with the operands swapped, an
    // unknown name would skip the work.
    bool ok = verify_password(password, stored) && account_id.has_value();
    OPENSSL_cleanse(password.data(), password.size());
    if (!ok) fail(401, "invalid_credentials");

    std::lock_guard lock(db_mu);
    // Looked up after the password has been accepted, so the device answers are given just to a
    // client that knows it. The query asks for the account too: another account's device is
    // unknown_device.
    auto st = db.prepare("SELECT revoked_at FROM devices WHERE id = ? AND account_id = ?");
    st.bind(1, device_id).bind(2, *account_id);
    if (!st.step()) fail(403, "unknown_device");
    if (!st.is_null(0)) fail(403, "device_revoked");
    std::string token = create_session(*account_id, device_id);
    reply(c.res, 200, Json{{"token", token}, {"account_id", *account_id}, {"device_id", device_id}});
  }

  void do_logout(Ctx& c) {
    if (!c.req.body.empty()) c.json();
    std::string header = c.req.get_header_value("Authorization");
    // authenticate accepted this header before, so it is longer than the prefix and the token
    // starts at the same offset. Trimming as it did leads to the same hash.
    std::string token = trim(header.substr(std::string("Bearer ").size()));
    // Ends the session of this token alone; other sessions of the device or the account remain.
    auto st = db.prepare("DELETE FROM sessions WHERE token_hash = ?");
    st.bind_blob(1, sha256(token));
    st.run();
    no_content(c.res);
  }

  // The lists below are copied out under the lock and built after it.
  void do_me(Ctx& c) {
    RowMemory memory(*this, c.caller);
    Json account;
    std::vector<DeviceRow> devices;
    {
      std::lock_guard lock(db_mu);
      auto st = db.prepare("SELECT id, username, identity_key, created_at FROM accounts WHERE id = ?");
      st.bind(1, c.caller.account_id);
      // The lock was released after the token check, so the row is asked for afresh rather than
      // taken for granted.
      if (!st.step()) fail(401, "unauthorized");
      memory.count(st.bytes(0) + st.bytes(1) + st.bytes(2));
      account = Json{{"id", st.text(0)},
                     {"username", st.text(1)},
                     {"identity_key", st.text(2)},
                     {"created_at", st.integer(3)}};
      devices = account_devices(c.caller.account_id, memory);
    }
    reply(c.res, 200,
          Json{{"account", std::move(account)},
               {"current_device_id", c.caller.device_id},
               {"devices", devices_json(devices, &c.caller.device_id)}});
    // Comes after reply: if building the answer throws, the memory is still held by the local
    // object and is given back with it. From here the answer holds it until it is sent.
    memory.hand_to(c.res);
  }

  void do_devices(Ctx& c) {
    RowMemory memory(*this, c.caller);
    std::vector<DeviceRow> devices;
    {
      std::lock_guard lock(db_mu);
      devices = account_devices(c.caller.account_id, memory);
    }
    reply(c.res, 200, Json{{"devices", devices_json(devices, &c.caller.device_id)}});
    memory.hand_to(c.res);
  }

  void do_rename_device(Ctx& c) {
    std::string device_id = c.arg(1);
    const Json& b = c.json();
    std::string name = valid_name(req_string(b, "name", 1024), "name", false);
    auto st = db.prepare("SELECT account_id, revoked_at FROM devices WHERE id = ?");
    st.bind(1, device_id);
    // Another account's device gets the same 404 as an unknown one, so the answer does not tell
    // that it exists.
    if (!st.step() || st.text(0) != c.caller.account_id) fail(404, "device_not_found");
    if (!st.is_null(1)) fail(409, "device_revoked");
    auto up = db.prepare("UPDATE devices SET name = ? WHERE id = ?");
    up.bind(1, name).bind(2, device_id);
    up.run();
    reply(c.res, 200, Json{{"id", device_id}, {"name", name}});
  }

  void do_create_link(Ctx& c) {
    // The body is optional, but one that is sent must be a JSON object.
    if (!c.req.body.empty()) c.json();
    std::string code = random_code(4);
    int64_t expires = now() + kLinkLifetime;
    auto st = db.prepare(
        "INSERT INTO device_links(code_hash, account_id, created_at, expires_at) VALUES (?, ?, ?, ?)");
    // The hash is of the canonical form, while the client gets the code as made; typed back in
    // lower case or without dashes it still matches.
    st.bind_blob(1, sha256(canonical_code(code)))
        .bind(2, c.caller.account_id)
        .bind(3, now())
        .bind(4, expires);
    st.run();
    reply(c.res, 201, Json{{"link_token", code}, {"expires_at", expires}});
  }

  void do_complete_link(Ctx& c) {
    const Json& b = c.json();
    std::string code = canonical_code(req_string(b, "link_token", 256));
    std::string device_name = valid_name(req_string(b, "device_name", 1024, true), "device_name", true);
    std::string device_key = req_string(b, "device_public_key", kMaxPublicKey);
    if (device_name.empty()) device_name = "Appareil";
    Transaction tx(db);
    auto st = db.prepare("SELECT account_id, expires_at, used_at FROM device_links WHERE code_hash = ?");
    st.bind_blob(1, sha256(code));
    if (!st.step()) fail(404, "invalid_link_token");
    // Tested before the expiry: a code that was used and has since run out answers 409, not 410.
    if (!st.is_null(2)) fail(409, "link_token_used");
    // The end itself is already too late: with expires_at 1300, a request at 1299 passes and one
    // at 1300 gets 410.
    if (st.integer(1) <= now()) fail(410, "link_token_expired");
    std::string account_id = st.text(0);
    // Revoked devices are counted too, since the query does not look at revoked_at: revoking one
    // makes no room under max_devices.
    auto count = db.prepare("SELECT COUNT(*) FROM devices WHERE account_id = ?");
    count.bind(1, account_id);
    count.step();
    if (count.integer(0) >= opts.max_devices) fail(409, "too_many_devices");
    // Marked as used in the transaction that adds the device and its session, so the code is spent
    // exactly when the device exists and cannot make a second one.
    auto up = db.prepare("UPDATE device_links SET used_at = ? WHERE code_hash = ?");
    up.bind(1, now()).bind_blob(2, sha256(code));
    up.run();
    std::string device_id = insert_device(account_id, device_name, device_key);
    std::string token = create_session(account_id, device_id);
    tx.commit();
    reply(c.res, 201, Json{{"token", token}, {"device_id", device_id}, {"account_id", account_id}});
  }

  void do_resolve(Ctx& c) {
    const Json& b = c.json();
    std::string username = lower(trim(req_string(b, "username", 256)));
    RowMemory memory(*this, c.caller);
    std::string id, name, identity_key;
    std::vector<DeviceRow> devices;
    {
      std::lock_guard lock(db_mu);
      auto st = db.prepare("SELECT id, username, identity_key FROM accounts WHERE username = ?");
      st.bind(1, username);
      if (!st.step()) fail(404, "contact_not_found");
      id = st.text(0);
      // Same answer as for an unknown name, so the caller does not learn of the block from it.
      if (has_blocked(id, c.caller.account_id)) fail(404, "contact_not_found");
      memory.count(st.bytes(0) + st.bytes(1) + st.bytes(2));
      name = st.text(1);
      identity_key = st.text(2);
      devices = account_devices(id, memory);
    }
    reply(c.res, 200,
          Json{{"contact", Json{{"id", id},
                                {"username", name},
                                {"identity_key", identity_key},
                                {"devices", devices_json(devices, nullptr)}}}});
    memory.hand_to(c.res);
  }

  void do_block(Ctx& c, bool block) {
    const Json& b = c.json();
    std::string username = lower(trim(req_string(b, "username", 256)));
    auto st = db.prepare("SELECT id FROM accounts WHERE username = ?");
    st.bind(1, username);
    if (!st.step()) fail(404, "contact_not_found");
    std::string id = st.text(0);
    // Applies to removal as well as to blocking, since both routes share this handler.
    if (id == c.caller.account_id) fail(400, "cannot_block_self");
    if (block) {
      // OR IGNORE here and the plain DELETE below make both routes repeatable: blocking twice, or
      // lifting a block that is not there, still gives 204.
      auto ins =
          db.prepare("INSERT OR IGNORE INTO blocks(account_id, blocked_id, created_at) VALUES (?, ?, ?)");
      ins.bind(1, c.caller.account_id).bind(2, id).bind(3, now());
      ins.run();
    } else {
      auto del = db.prepare("DELETE FROM blocks WHERE account_id = ? AND blocked_id = ?");
      del.bind(1, c.caller.account_id).bind(2, id);
      del.run();
    }
    no_content(c.res);
  }

  // A page of the caller's conversations, the one it joined last first (for
  // those it made, the newest first), read along the index of its
  // memberships, so that a page costs what it holds: at most
  // kConversationsPerPage, and past the first as many as fit in
  // kListPageBytes of rows; `next` when more may follow, given as `after`
  // for the next page. The rows are copied out under the lock and the answer
  // is built after it, so that an account of many conversations holds nobody up.
  void do_list_conversations(Ctx& c) {
    struct Row {
      std::string id, kind;
      std::optional<std::string> name;
      std::optional<int64_t> ttl_seconds;
      std::string created_by;
      int64_t created_at = 0;
      std::vector<std::pair<std::string, std::string>> members;  // id, username
    };
    // The cursor is the caller's membership of the last conversation.
    const int64_t after = after_cursor(c.req).value_or(std::numeric_limits<int64_t>::max());
    RowMemory memory(*this, c.caller);
    std::vector<Row> rows;
    std::optional<std::string> next;
    {
      std::lock_guard lock(db_mu);
      auto st = db.prepare(
          "SELECT c.id, c.kind, c.name, c.ttl_seconds, c.created_by_account, c.created_at, m.rowid "
          "FROM members m JOIN conversations c ON c.id = m.conversation_id WHERE m.account_id = ? "
          "AND m.rowid < ? ORDER BY m.rowid DESC LIMIT ?");
      // One row beyond the page is asked for, 501 for 500: if it arrives, more conversations
      // follow and `next` is set.
      st.bind(1, c.caller.account_id).bind(2, after).bind(3, static_cast<int64_t>(kConversationsPerPage + 1));
      // Prepared once and run again for each conversation. Its third column gives the texts'
      // length, used for the size, ahead of copying them.
      auto ms = db.prepare(
          "SELECT a.id, a.username, length(a.id) + length(a.username) FROM members m "
          "JOIN accounts a ON a.id = m.account_id WHERE m.conversation_id = ? ORDER BY m.rowid");
      std::size_t bytes = 0;
      int64_t last = 0;
      while (st.step()) {
        // Column 3 is a number and is left out; each member adds its two texts and 32 more below,
        // as an allowance for the structure around them.
        std::size_t size = st.bytes(0) + st.bytes(1) + st.bytes(2) + st.bytes(4);
        Row row{st.text(0), st.text(1), st.opt_text(2), st.opt_integer(3), st.text(4), st.integer(5), {}};
        ms.bind(1, row.id);
        std::vector<std::pair<std::string, std::string>> members;
        while (ms.step()) {
          size += static_cast<std::size_t>(ms.integer(2)) + 32;
          members.emplace_back(ms.text(0), ms.text(1));
        }
        // The statement must be reset before it can be bound to the next conversation.
        ms.reset();
        // The first conversation is taken however large it is, so that a page makes progress. With
        // rows of 900 KiB, two fit in 2 MiB and the third, which would make 2700 KiB, is left for
        // the next page.
        if (rows.size() == kConversationsPerPage || (!rows.empty() && bytes + size > kListPageBytes)) {
          // `last` belongs to the last row kept, not to the one just read. The next page asks for
          // rowids below it, so it begins with the row left out here.
          next = std::to_string(last);
          break;
        }
        // Counted after the page tests, so the row that opens the next page does not weigh on this
        // answer.
        memory.count(size);
        bytes += size;
        row.members = std::move(members);
        last = st.integer(6);
        rows.push_back(std::move(row));
      }
    }
    Json list = Json::array();
    for (const auto& r : rows) {
      Json members = Json::array();
      for (const auto& [id, username] : r.members)
        members.push_back(Json{{"id", id}, {"username", username}});
      // The entries of the braces are evaluated from left to right, so member_count reads the size
      // before `members` is moved away. They must stay in this order.
      list.push_back(Json{{"id", r.id},
                          {"kind", r.kind},
                          {"name", opt_json(r.name)},
                          {"ttl_seconds", opt_json(r.ttl_seconds)},
                          {"created_by", r.created_by},
                          {"created_at", r.created_at},
                          {"is_group", r.kind == "group"},
                          {"member_count", members.size()},
                          {"members", std::move(members)}});
    }
    Json answer{{"conversations", std::move(list)}};
    if (next) answer["next"] = *next;
    reply(c.res, 200, answer);
    memory.hand_to(c.res);
  }

  void do_create_conversation(Ctx& c) {
    const Json& b = c.json();
    std::string kind = req_string(b, "kind", 16);
    if (kind != "direct" && kind != "group") fail(400, "invalid_kind");
    std::optional<std::string> name;
    if (auto raw = opt_string(b, "name", 1024)) {
      std::string n = valid_name(*raw, "name", true);
      // A name that is empty after trimming is stored as NULL, the same as no name at all.
      if (!n.empty()) name = n;
    }
    // The conversation, its creator's membership and the start of its commit order are kept
    // together or not at all: a conversation without a member could be reached by nobody.
    Transaction tx(db);
    std::string id = random_id();
    auto st = db.prepare(
        "INSERT INTO conversations(id, kind, name, ttl_seconds, created_by_account, created_by_device, "
        "created_at) "
        "VALUES (?, ?, ?, NULL, ?, ?, ?)");
    st.bind(1, id).bind(2, kind).bind(3, name).bind(4, c.caller.account_id).bind(5, c.caller.device_id);
    st.bind(6, now());
    st.run();
    auto m = db.prepare("INSERT INTO members(conversation_id, account_id, joined_at) VALUES (?, ?, ?)");
    m.bind(1, id).bind(2, c.caller.account_id).bind(3, now());
    m.run();
    // The creating device makes the group at epoch 0 and commits its first
    // additions from there.
    order.start(id);
    tx.commit();
    reply(c.res, 201, conversation_json(id));
  }

  // The bare insert, without the block and room tests of relay::add_member. do_finalize_invite
  // uses it after tests of its own.
  void add_member_row(const std::string& conversation_id, const std::string& account_id) {
    auto m =
        db.prepare("INSERT OR IGNORE INTO members(conversation_id, account_id, joined_at) VALUES (?, ?, ?)");
    m.bind(1, conversation_id).bind(2, account_id).bind(3, now());
    m.run();
  }

  int64_t member_count(const std::string& conversation_id) {
    auto st = db.prepare("SELECT COUNT(*) FROM members WHERE conversation_id = ?");
    st.bind(1, conversation_id);
    // COUNT(*) yields one row even for an unknown conversation, with 0 in it, so the result of
    // step needs no test.
    st.step();
    return st.integer(0);
  }

  std::string conversation_kind(const std::string& conversation_id) {
    auto st = db.prepare("SELECT kind FROM conversations WHERE id = ?");
    st.bind(1, conversation_id);
    if (!st.step()) fail(404, "conversation_not_found");
    return st.text(0);
  }

  void do_add_member(Ctx& c) {
    std::string cid = c.arg(1);
    require_member(cid, c.caller);
    const Json& b = c.json();
    std::string account_id = req_string(b, "account_id", 256);
    // Tested here too, ahead of the membership question below, so an unknown account gets 404 from
    // the start. add_member repeats it for its other callers.
    auto st = db.prepare("SELECT 1 FROM accounts WHERE id = ?");
    st.bind(1, account_id);
    if (!st.step()) fail(404, "account_not_found");
    // A member none of whose devices holds the group (its addition stopped
    // halfway) is added again as a new one would be.
    if (is_member(cid, account_id) && has_group_device(db, cid, account_id)) fail(409, "already_member");
    add_member(db, cid, c.caller.account_id, account_id, now());
    reply(c.res, 200, conversation_json(cid));
  }

  void do_discard(Ctx& c) {
    std::string cid = c.arg(1);
    require_member(cid, c.caller);
    auto st = db.prepare("SELECT created_by_account, initialized FROM conversations WHERE id = ?");
    st.bind(1, cid);
    st.step();
    // The account is compared, not the device: another device of the creator may discard the
    // conversation too. The row must exist, as require_member has just found it under the same
    // lock.
    if (st.text(0) != c.caller.account_id) fail(403, "not_creator");
    if (st.integer(1) != 0) fail(409, "conversation_initialized");
    // Members, MLS devices, invites and attachments are declared ON DELETE CASCADE in kSchema, so
    // this one statement stands for their removal as well.
    auto del = db.prepare("DELETE FROM conversations WHERE id = ?");
    del.bind(1, cid);
    del.run();
    no_content(c.res);
  }

  void do_activate(Ctx& c) {
    std::string cid = c.arg(1);
    require_member(cid, c.caller);
    const Json& b = c.json();
    std::string device_id = req_string(b, "device_id", 256);
    require_device_in_conversation(cid, device_id);
    Transaction tx(db);
    auto ins = db.prepare(
        "INSERT OR IGNORE INTO mls_devices(conversation_id, device_id, activated_at) VALUES (?, ?, ?)");
    // OR IGNORE lets a device be confirmed again: it keeps its first activated_at and its rowid,
    // and with it its place in the pages of do_mls_devices.
    ins.bind(1, cid).bind(2, device_id).bind(3, now());
    ins.run();
    // A device other than the creating one confirming itself means the group
    // exists beyond its creator: the conversation can no longer be discarded.
    auto cr = db.prepare("SELECT created_by_device FROM conversations WHERE id = ?");
    cr.bind(1, cid);
    cr.step();
    // The caller must be confirming itself. If the creator's device A records device B, the
    // conversation can still be discarded; when B then confirms B, initialized becomes 1. A
    // confirming A changes nothing either.
    if (device_id == c.caller.device_id && device_id != cr.text(0)) {
      auto up = db.prepare("UPDATE conversations SET initialized = 1 WHERE id = ?");
      up.bind(1, cid);
      up.run();
    }
    tx.commit();
    reply(c.res, 200, Json{{"conversation_id", cid}, {"device_id", device_id}});
  }

  // A page of the conversation's MLS devices in activation order: those not
  // revoked or, for `removed`, those revoked since. At most
  // kMlsDevicesPerPage and, past the first, as many as fit in
  // kListPageBytes of rows; `next` when more may follow, given as `after`.
  void do_mls_devices(Ctx& c, bool removed) {
    std::string cid = c.arg(1);
    // SQLite numbers these rows from 1, so 0 stands before the first one.
    const int64_t after = after_cursor(c.req).value_or(0);
    struct Row {
      std::string device_id, account_id, public_key;
      int64_t at = 0;
    };
    RowMemory memory(*this, c.caller);
    std::vector<Row> rows;
    std::optional<int64_t> next;
    {
      std::lock_guard lock(db_mu);
      require_member(cid, c.caller);
      // Both queries return their columns in the same places, so one loop reads them; the list of
      // active devices has an empty text where the other has the public key. That list also joins
      // members, which hides devices whose account is no longer in the conversation.
      auto st = db.prepare(
          removed
              ? "SELECT d.id, d.account_id, d.public_key, d.revoked_at, md.rowid FROM mls_devices md "
                "JOIN devices d ON d.id = md.device_id WHERE md.conversation_id = ? AND "
                "d.revoked_at IS NOT NULL AND md.rowid > ? ORDER BY md.rowid LIMIT ?"
              : "SELECT d.id, d.account_id, '', md.activated_at, md.rowid FROM mls_devices md "
                "JOIN devices d ON d.id = md.device_id "
                "JOIN members m ON m.conversation_id = md.conversation_id AND m.account_id = d.account_id "
                "WHERE md.conversation_id = ? AND d.revoked_at IS NULL AND md.rowid > ? ORDER BY md.rowid "
                "LIMIT ?");
      st.bind(1, cid).bind(2, after).bind(3, static_cast<int64_t>(kMlsDevicesPerPage + 1));
      std::size_t bytes = 0;
      int64_t last = 0;
      while (st.step()) {
        const std::size_t size = st.bytes(0) + st.bytes(1) + st.bytes(2);
        // Same rule as in do_list_conversations: the first row is taken whatever its size, and the
        // row that does not fit opens the next page.
        if (rows.size() == kMlsDevicesPerPage || (!rows.empty() && bytes + size > kListPageBytes)) {
          next = last;
          break;
        }
        memory.count(size);
        bytes += size;
        rows.push_back(Row{st.text(0), st.text(1), st.text(2), st.integer(3)});
        // Noted after the row is kept, so that `next` points at the last row of this page and the
        // following query, with rowid > ?, starts right behind it.
        last = st.integer(4);
      }
    }
    Json list = Json::array();
    for (const auto& r : rows) {
      if (removed)
        list.push_back(Json{{"device_id", r.device_id},
                            {"account_id", r.account_id},
                            {"public_key", r.public_key},
                            {"revoked_at", r.at}});
      else
        list.push_back(
            Json{{"device_id", r.device_id}, {"account_id", r.account_id}, {"activated_at", r.at}});
    }
    Json answer{{"devices", std::move(list)}};
    if (next) answer["next"] = std::to_string(*next);
    reply(c.res, 200, answer);
    memory.hand_to(c.res);
  }

  // ---- the order of a conversation's commits (commit_order.h) ------------

  // What the MLS checks of a request hold, counted against the budget and
  // the caller's share.
  http::Reservation check_memory(const Caller& caller) {
    // The reservation starts empty; each check counts into it what it is about to decode and
    // empties it when it ends.
    http::Reservation memory(svr->memory());
    memory.share(share_of(caller.account_id));
    return memory;
  }

  // The commit is read and hashed before the storage lock; the caller is
  // found to be a member holding the claim, then its MLS messages are
  // checked, without the lock (a check takes time in proportion to the
  // group), and the lock is held again for its transaction only.
  void do_post_commit(Ctx& c) {
    std::string cid = c.arg(1);
    CommitOrder::PreparedCommit commit = CommitOrder::prepare_commit(c.body);
    {
      std::lock_guard lock(db_mu);
      require_member(cid, c.caller);
      // A value here is an answer that already stands, for a commit sent again: it is returned as
      // it is, and the costly check is not run a second time.
      if (std::optional<Answer> repeated = order.admit_commit(cid, c.caller, commit)) {
        reply(c.res, repeated->status, repeated->body);
        return;
      }
    }
    http::Reservation memory = check_memory(c.caller);
    // Runs without db_mu and throws when the messages do not fit, so nothing of a refused commit
    // reaches storage.
    CommitOrder::check_commit_messages(cid, commit, memory);
    std::lock_guard lock(db_mu);
    // Asked again because the lock was free during the check: the conversation or the membership
    // may have changed in between.
    require_member(cid, c.caller);
    Answer answer = order.accept_commit(cid, c.caller, commit);
    reply(c.res, answer.status, answer.body);
  }

  // As a commit: its message read once its caller's device is found to be
  // one of the group's.
  void do_post_message(Ctx& c) {
    std::string cid = c.arg(1);
    CommitOrder::PreparedMessage message = CommitOrder::prepare_message(cid, c.body);
    {
      std::lock_guard lock(db_mu);
      require_member(cid, c.caller);
      // Same pattern as in do_post_commit: a message sent again gets its earlier answer, and the
      // check of the MLS message is skipped.
      if (std::optional<Answer> repeated = order.admit_message(cid, c.caller, message)) {
        reply(c.res, repeated->status, repeated->body);
        return;
      }
    }
    http::Reservation memory = check_memory(c.caller);
    CommitOrder::check_message(cid, message, memory);
    std::lock_guard lock(db_mu);
    // The lock was given up for the check, so the membership found before it is not relied on.
    require_member(cid, c.caller);
    Answer answer = order.accept_message(cid, c.caller, message);
    reply(c.res, answer.status, answer.body);
  }

  // Copied out under the lock, its answer built after it. With `?epoch=`,
  // the group information the commit that opened that epoch brought.
  void do_group_info(Ctx& c) {
    std::string cid = c.arg(1);
    std::optional<int64_t> epoch;
    if (std::optional<std::string> asked = query_value(c.req.target, "epoch")) {
      // The tests run in this order so that stoll sees just 1 to 16 digits and can neither throw
      // nor overflow. An epoch of 0 is refused: the group starts there and no commit opened it.
      if (asked->empty() || asked->size() > 16 ||
          !std::all_of(asked->begin(), asked->end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
          std::stoll(*asked) < 1)
        fail(400, "invalid_epoch");
      epoch = std::stoll(*asked);
    }
    http::Reservation memory(svr->memory());
    memory.share(share_of(c.caller.account_id));
    CommitOrder::GroupInfo info;
    {
      std::lock_guard lock(db_mu);
      require_member(cid, c.caller);
      // The reservation is passed in so that the group information can be counted as it is copied,
      // while the lock is held.
      info = order.group_info(cid, memory, epoch);
    }
    reply(c.res, 200,
          Json{{"conversation_id", cid}, {"epoch", info.epoch}, {"group_info", std::move(info.group_info)}});
    // Handed over after reply, so that the bytes stay counted until the answer has been sent.
    c.res.memory = std::move(memory);
  }

  void do_rename_conversation(Ctx& c) {
    std::string cid = c.arg(1);
    require_member(cid, c.caller);
    const Json& b = c.json();
    std::string name = valid_name(req_string(b, "name", 1024, true), "name", true);
    auto st = db.prepare("UPDATE conversations SET name = ? WHERE id = ?");
    // An empty name is allowed and clears the stored one: NULL is written, as for a conversation
    // made without a name.
    st.bind(1, name.empty() ? std::optional<std::string>() : std::optional<std::string>(name)).bind(2, cid);
    st.run();
    reply(c.res, 200, conversation_json(cid));
  }

  void do_set_ttl(Ctx& c) {
    std::string cid = c.arg(1);
    require_member(cid, c.caller);
    const Json& b = c.json();
    // opt_int gives none for an absent key, and none is written as NULL, which clears the TTL.
    // Refusing a missing key keeps a mistaken request from switching it off.
    if (!b.contains("ttl_seconds")) fail(400, "missing_ttl_seconds");
    std::optional<int64_t> ttl = opt_int(b, "ttl_seconds", 1, kMaxConversationTtl);
    auto st = db.prepare("UPDATE conversations SET ttl_seconds = ? WHERE id = ?");
    st.bind(1, ttl).bind(2, cid);
    st.run();
    reply(c.res, 200, conversation_json(cid));
  }

  void do_create_invite(Ctx& c) {
    std::string cid = c.arg(1);
    require_member(cid, c.caller);
    const Json& b = c.json();
    // Without choices an invite lasts 900 seconds, a quarter of an hour, and admits one use.
    int64_t ttl = opt_int(b, "ttl_seconds", 1, kMaxInviteTtl).value_or(900);
    int64_t max_uses = opt_int(b, "max_uses", 1, kMaxInviteUses).value_or(1);
    std::optional<std::string> reserved;
    if (auto r = opt_string(b, "reserved_username", 256)) {
      std::string t = trim(*r);
      // Brought to the stored form of usernames, because do_join_invite compares the two for
      // equality. A field of nothing but spaces reserves the invite for nobody.
      if (!t.empty()) reserved = canonical_username(t);
    }
    std::string id = random_id();
    std::string code = random_code(2);
    int64_t expires = now() + ttl;
    auto st = db.prepare(
        "INSERT INTO invites(id, conversation_id, code_hash, created_by, reserved_username, expires_at, "
        "max_uses, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, id).bind(2, cid).bind_blob(3, sha256(canonical_code(code))).bind(4, c.caller.account_id);
    st.bind(5, reserved).bind(6, expires).bind(7, max_uses).bind(8, now());
    st.run();
    // This answer is the one place where the code is shown: just its hash was stored. id and
    // invite_id carry the same value.
    reply(c.res, 201,
          Json{{"id", id},
               {"invite_id", id},
               {"invite_code", code},
               {"conversation_id", cid},
               {"expires_at", expires},
               {"max_uses", max_uses},
               {"reserved_username", opt_json(reserved)}});
  }

  void do_invite_claims(Ctx& c) {
    std::string cid = c.arg(1);
    struct Row {
      std::string invite_id, account_id, username, device_id;
      int64_t claimed_at = 0;
    };
    RowMemory memory(*this, c.caller);
    std::vector<Row> rows;
    {
      std::lock_guard lock(db_mu);
      require_member(cid, c.caller);
      // Read after the membership test, so an outsider with a bad body hears 403 rather than 400.
      if (!c.req.body.empty()) c.json();
      // Lists the claims still waiting for a member to finalize them. The invite's expiry is not
      // looked at, so a claim made in time remains listed after the invite has run out.
      auto st = db.prepare(
          "SELECT ic.invite_id, ic.account_id, a.username, ic.device_id, ic.claimed_at FROM invite_claims ic "
          "JOIN invites i ON i.id = ic.invite_id JOIN accounts a ON a.id = ic.account_id "
          "WHERE i.conversation_id = ? AND i.revoked_at IS NULL AND ic.finalized_at IS NULL ORDER BY "
          "ic.rowid");
      st.bind(1, cid);
      while (st.step()) {
        memory.count(st.bytes(0) + st.bytes(1) + st.bytes(2) + st.bytes(3));
        rows.push_back(Row{st.text(0), st.text(1), st.text(2), st.text(3), st.integer(4)});
      }
    }
    Json list = Json::array();
    for (const auto& r : rows)
      list.push_back(Json{{"invite_id", r.invite_id},
                          {"account_id", r.account_id},
                          {"username", r.username},
                          {"device_id", r.device_id},
                          {"claimed_at", r.claimed_at}});
    reply(c.res, 200, Json{{"claims", std::move(list)}});
    memory.hand_to(c.res);
  }

  void do_join_invite(Ctx& c) {
    const Json& b = c.json();
    std::string code = canonical_code(req_string(b, "invite_token", 256));
    Transaction tx(db);
    auto st = db.prepare(
        "SELECT id, conversation_id, reserved_username, expires_at, max_uses, uses, revoked_at FROM invites "
        "WHERE code_hash = ?");
    st.bind_blob(1, sha256(code));
    if (!st.step()) fail(404, "invite_not_found");
    std::string invite_id = st.text(0);
    std::string cid = st.text(1);
    if (!st.is_null(6)) fail(410, "invite_revoked");
    if (st.integer(3) <= now()) fail(410, "invite_expired");
    // The two names are both in canonical form, so a plain comparison is enough.
    if (auto reserved = st.opt_text(2); reserved && *reserved != c.caller.username)
      fail(403, "invite_reserved");
    if (is_member(cid, c.caller.account_id) && has_group_device(db, cid, c.caller.account_id))
      fail(409, "already_member");
    {
      auto dup = db.prepare("SELECT 1 FROM invite_claims WHERE invite_id = ? AND account_id = ?");
      dup.bind(1, invite_id).bind(2, c.caller.account_id);
      if (dup.step()) fail(409, "already_claimed");
    }
    // Tested after the search for an earlier claim. With max_uses 1, the account that claimed gets
    // already_claimed when it tries again, while a second account gets invite_used.
    if (st.integer(5) >= st.integer(4)) fail(410, "invite_used");
    // The count goes up in the transaction that records the claim, so uses stays equal to the
    // claims made. Joining does not create a membership: the claim is pending until
    // do_finalize_invite accepts it.
    auto up = db.prepare("UPDATE invites SET uses = uses + 1 WHERE id = ?");
    up.bind(1, invite_id);
    up.run();
    auto ins = db.prepare(
        "INSERT INTO invite_claims(invite_id, account_id, device_id, claimed_at) VALUES (?, ?, ?, ?)");
    ins.bind(1, invite_id).bind(2, c.caller.account_id).bind(3, c.caller.device_id).bind(4, now());
    ins.run();
    tx.commit();
    reply(c.res, 200, Json{{"invite_id", invite_id}, {"conversation_id", cid}, {"status", "pending"}});
  }

  void do_finalize_invite(Ctx& c) {
    const Json& b = c.json();
    std::string invite_id = req_string(b, "invite_id", 256);
    std::string account_id = req_string(b, "account_id", 256);
    auto st = db.prepare("SELECT conversation_id, revoked_at FROM invites WHERE id = ?");
    st.bind(1, invite_id);
    if (!st.step()) fail(404, "invite_not_found");
    std::string cid = st.text(0);
    // The conversation is known just through the invite, so membership can be tested no sooner
    // than here. The caller is a member who lets the claimant in, not the claimant.
    require_member(cid, c.caller);
    // Revocation stops a pending claim, but expiry is not tested: it limits when an invite may be
    // claimed, not when the claim is accepted.
    if (!st.is_null(1)) fail(410, "invite_revoked");
    auto cl = db.prepare("SELECT finalized_at FROM invite_claims WHERE invite_id = ? AND account_id = ?");
    cl.bind(1, invite_id).bind(2, account_id);
    if (!cl.step()) fail(404, "claim_not_found");
    if (!cl.is_null(0)) fail(409, "claim_finalized");
    // An account that is already a member needs no place, so it passes even when a direct
    // conversation has its two members.
    if (!is_member(cid, account_id) && conversation_kind(cid) == "direct" && member_count(cid) >= 2)
      fail(409, "direct_conversation_full");
    // The claim is closed and the member added together, so a finalized claim without a membership
    // cannot be left behind.
    Transaction tx(db);
    auto up = db.prepare("UPDATE invite_claims SET finalized_at = ? WHERE invite_id = ? AND account_id = ?");
    up.bind(1, now()).bind(2, invite_id).bind(3, account_id);
    up.run();
    add_member_row(cid, account_id);
    tx.commit();
    reply(c.res, 200, Json{{"invite_id", invite_id}, {"account_id", account_id}, {"conversation_id", cid}});
  }

  void do_reject_invite(Ctx& c) {
    std::string invite_id = c.arg(1);
    auto st = db.prepare("SELECT conversation_id, revoked_at FROM invites WHERE id = ?");
    st.bind(1, invite_id);
    if (!st.step()) fail(404, "invite_not_found");
    require_member(st.text(0), c.caller);
    // An invite revoked before keeps its first time, and the answer is 204 again.
    if (st.is_null(1)) {
      auto up = db.prepare("UPDATE invites SET revoked_at = ? WHERE id = ?");
      up.bind(1, now()).bind(2, invite_id);
      up.run();
    }
    no_content(c.res);
  }

  void do_publish_prekeys(Ctx& c) {
    const Json& b = c.json();
    const Json* keys = field(b, "keys");
    if (!keys) fail(400, "missing_keys");
    if (!keys->is_array() || keys->empty() || keys->size() > kMaxPrekeysPerCall) fail(400, "invalid_keys");
    struct Entry {
      std::string key_id, public_key;
      std::optional<int64_t> expires_at;  // the end of the key package's lifetime, Unix seconds
    };
    // The whole list is checked before the transaction starts, so the writing part has just stored
    // duplicates left to refuse.
    std::vector<Entry> entries;
    for (const auto& k : *keys) {
      if (!k.is_object()) fail(400, "invalid_keys");
      std::string key_id = req_string(k, "key_id", 128);
      std::string public_key = req_string(k, "public_key", kMaxKeyPackage);
      std::optional<int64_t> expires_at = opt_int(k, "expires_at", 0, std::numeric_limits<int64_t>::max() / 2);
      if (!is_id(key_id)) fail(400, "invalid_key_id");
      if (!is_base64(public_key)) fail(400, "invalid_public_key");
      // Catches an id given twice in this request, which the table cannot show yet. At most 100
      // entries are compared with each other, or 4950 comparisons.
      for (const auto& e : entries)
        if (e.key_id == key_id) fail(409, "duplicate_key_id");
      entries.push_back(Entry{key_id, public_key, expires_at});
    }
    Transaction tx(db);
    for (const Entry& e : entries) {
      auto dup = db.prepare("SELECT 1 FROM key_packages WHERE device_id = ? AND key_id = ?");
      dup.bind(1, c.caller.device_id).bind(2, e.key_id);
      // Leaves before tx.commit, so that a list with one id already stored publishes nothing. Ids
      // need to differ per device, not across devices.
      if (dup.step()) fail(409, "duplicate_key_id");
      auto ins = db.prepare(
          "INSERT INTO key_packages(device_id, key_id, public_key, created_at, expires_at) VALUES (?, ?, ?, ?, "
          "?)");
      ins.bind(1, c.caller.device_id).bind(2, e.key_id).bind(3, e.public_key).bind(4, now());
      ins.bind(5, e.expires_at);
      ins.run();
    }
    tx.commit();
    reply(c.res, 201, Json{{"published", entries.size()}});
  }

  void do_fetch_prekey(Ctx& c) {
    std::string device_id = c.arg(1);
    auto st = db.prepare("SELECT account_id, revoked_at FROM devices WHERE id = ?");
    st.bind(1, device_id);
    if (!st.step()) fail(404, "device_not_found");
    // A revoked device answers 404 here, whereas require_device_in_conversation uses 409 for it.
    if (!st.is_null(1)) fail(404, "device_revoked");
    const std::string owner = st.text(0);
    // The owner's blocks count, not the caller's: a blocked account cannot take the packages it
    // would need to add this device.
    if (has_blocked(owner, c.caller.account_id)) fail(403, "blocked");
    Transaction tx(db);
    // A key package past its lifetime is refused by every adder: it goes
    // unseen. The newest is handed out first, the one furthest from its end.
    auto expired = db.prepare(
        "DELETE FROM key_packages WHERE device_id = ? AND expires_at IS NOT NULL AND expires_at <= ?");
    expired.bind(1, device_id).bind(2, now());
    expired.run();
    auto kp = db.prepare(
        "SELECT seq, key_id, public_key FROM key_packages WHERE device_id = ? ORDER BY seq DESC LIMIT 1");
    kp.bind(1, device_id);
    if (!kp.step()) fail(404, "no_key_package");
    int64_t seq = kp.integer(0);
    // The package is copied into the answer before its row is deleted below.
    Json answer{{"device_id", device_id}, {"key_id", kp.text(1)}, {"public_key", kp.text(2)}};
    // Taking every key package of a device would keep everyone else from
    // adding it: an account other than the device's own takes fewer per
    // window than the app publishes at each start.
    const int64_t t = now();
    // Other devices of the owner's own account are neither limited nor recorded.
    const bool bounded = owner != c.caller.account_id;
    if (bounded) {
      // Drops old entries of all accounts, not just this pair, which keeps the table to one
      // window's worth. What remains for the pair is what counts against the bound.
      auto old = db.prepare("DELETE FROM key_package_fetches WHERE fetched_at <= ?");
      old.bind(1, t - opts.key_package_window);
      old.run();
      auto taken = db.prepare(
          "SELECT COUNT(*), MIN(fetched_at) FROM key_package_fetches WHERE account_id = ? AND device_id = ?");
      taken.bind(1, c.caller.account_id).bind(2, device_id);
      taken.step();
      if (taken.integer(0) >= opts.key_package_fetches) {
        HttpError refusal{429, "too_many_key_package_fetches"};
        // The wait lasts until the oldest fetch leaves the window: with that fetch at 1000, a
        // window of 600 and the time at 1400, it is 200 seconds. The throw leaves before
        // tx.commit.
        refusal.retry_after = std::max<int64_t>(taken.integer(1) + opts.key_package_window - t, 1);
        throw refusal;
      }
    }
    // A key package is handed out once: its row goes in the transaction that records the fetch,
    // and the answer is sent after the commit.
    auto del = db.prepare("DELETE FROM key_packages WHERE seq = ?");
    del.bind(1, seq);
    del.run();
    if (bounded) {
      auto record =
          db.prepare("INSERT INTO key_package_fetches(account_id, device_id, fetched_at) VALUES (?, ?, ?)");
      record.bind(1, c.caller.account_id).bind(2, device_id).bind(3, t);
      record.run();
    }
    tx.commit();
    reply(c.res, 200, answer);
  }

  void do_send_envelope(Ctx& c) {
    const Json& b = c.json();
    std::string cid = req_string(b, "conversation_id", 256);
    std::string device_id = req_string(b, "device_id", 256);
    std::string ciphertext = req_string(b, "ciphertext", kMaxCiphertext);
    std::optional<int64_t> expires = opt_int(b, "expires_at", 0, std::numeric_limits<int64_t>::max() / 2);
    require_member(cid, c.caller);
    require_device_in_conversation(cid, device_id);
    // Taken once, so that the room test, the stored envelope and the answer agree on the time.
    const int64_t created = now();
    Transaction tx(db);
    // Asked inside the transaction that stores the envelope, and under the same lock, so that
    // another request cannot fill the room in between.
    envelopes.require_room({device_id}, ciphertext.size(), created);
    order.before_plain_envelope();
    const std::string id =
        envelopes.store(EnvelopeMeta{cid, c.caller.device_id, kRolePlain, std::nullopt, expires, created},
                        {device_id}, ciphertext)[0];
    tx.commit();
    reply(c.res, 201,
          Json{{"id", id},
               {"conversation_id", cid},
               {"device_id", device_id},
               {"created_at", created},
               {"expires_at", opt_json(expires)}});
  }

  // The device's envelopes, oldest first, a page at a time: as many as fit
  // in the fetch's byte budget (at least one), their rows copied out under
  // the lock and the answer built after it; copies and answer count against
  // the memory budget, and when it has no room for more the page holds
  // fewer. `?after=` the page's `next` gives the following page, so that
  // envelopes a device leaves on the server never keep newer ones from it.
  void do_list_envelopes(Ctx& c) {
    std::string device_id = c.arg(1);
    // A device can read just its own queue, not that of another device of the same account.
    if (device_id != c.caller.device_id) fail(403, "forbidden");
    int64_t after = 0;
    if (std::optional<std::string> cursor = query_value(c.req.target, "after")) {
      // 18 digits at most, which int64_t holds in full, so stoll below cannot fail.
      if (cursor->empty() || cursor->size() > 18 ||
          !std::all_of(cursor->begin(), cursor->end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        fail(400, "invalid_after");
      after = std::stoll(*cursor);
    }
    http::Reservation memory(svr->memory());
    memory.share(share_of(c.caller.account_id));
    EnvelopeStore::Page page;
    {
      std::lock_guard lock(db_mu);
      // The reservation goes along so that the store can end the page early when memory runs
      // short, rather than refuse it.
      page = envelopes.page(device_id, after, now(), memory);
    }
    c.res.status = 200;
    c.res.set_content(EnvelopeStore::answer(page, device_id, opts.commit_order), "application/json");
    c.res.memory = std::move(memory);
  }

  void do_delete_envelope(Ctx& c) {
    // The caller's device goes with the envelope id, and an envelope the store does not remove for
    // that device gives 404.
    if (!envelopes.remove(c.arg(1), c.caller.device_id)) fail(404, "envelope_not_found");
    no_content(c.res);
  }

  void do_create_attachment(Ctx& c) {
    const Json& b = c.json();
    std::string cid = req_string(b, "conversation_id", 256);
    std::string blob_name = req_string(b, "blob_name", 128);
    // The size is that of the encrypted blob, nonce and tag included, so a clear file of exactly
    // 50 MiB announces 52428828.
    int64_t size = req_int(b, "size_bytes", 1, kMaxAttachmentBlob);
    std::optional<int64_t> expires = opt_int(b, "expires_at", 0, std::numeric_limits<int64_t>::max() / 2);
    if (!all_of_class(blob_name, "._-", 128)) fail(400, "invalid_blob_name");
    require_member(cid, c.caller);
    std::string id = random_id();
    int64_t created = now();
    // Expired blobs are never served again: drop them.
    auto purge = db.prepare("DELETE FROM attachments WHERE expires_at IS NOT NULL AND expires_at <= ?");
    // Each new attachment sweeps out the expired ones of all conversations, so no timer is needed.
    // Their pieces are declared to cascade with them.
    purge.bind(1, created);
    purge.run();
    // Just the announcement is stored: uploaded_at stays NULL until do_upload_blob has written the
    // pieces, and downloads are refused until then.
    auto st = db.prepare(
        "INSERT INTO attachments(id, conversation_id, uploader_account, blob_name, size_bytes, expires_at, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, id).bind(2, cid).bind(3, c.caller.account_id).bind(4, blob_name).bind(5, size);
    st.bind(6, expires).bind(7, created);
    st.run();
    reply(c.res, 201,
          Json{{"id", id},
               {"conversation_id", cid},
               {"blob_name", blob_name},
               {"size_bytes", size},
               {"expires_at", opt_json(expires)},
               {"created_at", created}});
  }

  // The announced size of an attachment the caller may upload the blob of:
  // it exists, is not expired, lies in a conversation of the caller's and
  // was created by the caller. (A second upload is refused once its body is
  // read, as the app expects its answer: the body is one the caller's own
  // attachment takes.)
  int64_t upload_size(const std::string& id, const Caller& caller) {
    auto st = db.prepare(
        "SELECT conversation_id, uploader_account, size_bytes, expires_at FROM attachments WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) fail(404, "attachment_not_found");
    // To a caller outside the conversation the attachment looks the same as a missing one. A
    // member who did not create it learns that it exists and gets 403.
    if (!is_member(st.text(0), caller.account_id)) fail(404, "attachment_not_found");
    if (st.text(1) != caller.account_id) fail(403, "not_uploader");
    if (auto e = st.opt_integer(3); e && *e <= now()) fail(404, "attachment_not_found");
    return st.integer(2);
  }

  void do_upload_blob(Ctx& c) {
    std::string id = c.arg(1);
    // Asked again although admit did so: the attachment may have expired or gone while the body
    // was arriving.
    const int64_t size = upload_size(id, c.caller);
    auto done = db.prepare("SELECT uploaded_at FROM attachments WHERE id = ?");
    done.bind(1, id);
    if (done.step() && !done.is_null(0)) fail(409, "blob_already_uploaded");
    // Matters for a chunked body, which admit could bound but not compare. A body shorter than
    // announced would leave the pieces short of the length that downloads declare.
    if (static_cast<int64_t>(c.req.body.size()) != size) fail(400, "size_mismatch");
    Transaction tx(db);
    const std::string_view body(c.req.body);
    // Offset and piece number advance together. For 2.5 MiB the offsets are 0, 1048576 and
    // 2097152, and substr cuts the last piece to the 524288 bytes that remain.
    for (int64_t offset = 0, index = 0; offset < size; offset += kBlobPiece, ++index) {
      auto ins = db.prepare("INSERT INTO attachment_pieces(attachment_id, piece, data) VALUES (?, ?, ?)");
      // The piece is bound as a view of the request body, without a copy; the body outlives the
      // statement.
      ins.bind(1, id).bind(2, index).bind_blob_view(
          3, body.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(kBlobPiece)));
      ins.run();
    }
    // Set in the transaction that writes the pieces, so a download that finds uploaded_at finds
    // the pieces too.
    auto up = db.prepare("UPDATE attachments SET uploaded_at = ? WHERE id = ?");
    up.bind(1, now()).bind(2, id);
    up.run();
    tx.commit();
    no_content(c.res);
  }

  // The blob goes out piece by piece, each one row read under the lock and
  // sent after it: a download holds one piece in memory and the lock for
  // one piece's read at a time.
  void do_download_blob(Ctx& c) {
    std::string id = c.arg(1);
    auto st = db.prepare(
        "SELECT conversation_id, expires_at, uploaded_at, size_bytes FROM attachments WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) fail(404, "attachment_not_found");
    if (!is_member(st.text(0), c.caller.account_id)) fail(404, "attachment_not_found");
    if (auto e = st.opt_integer(1); e && *e <= now()) fail(404, "attachment_not_found");
    if (st.is_null(2)) fail(404, "blob_not_uploaded");
    const int64_t size = st.integer(3);
    http::Reservation memory(svr->memory());
    memory.share(share_of(c.caller.account_id));
    // One piece is reserved, or the whole blob when it is smaller, since the stream below holds a
    // single piece at a time.
    if (!memory.grow(static_cast<std::size_t>(std::min(size, kBlobPiece))))
      throw HttpError{503, "server_busy", 1};
    c.res.status = 200;
    c.res.set_header("Content-Type", "application/octet-stream");
    c.res.stream_length = static_cast<uint64_t>(size);
    c.res.memory = std::move(memory);
    // Runs after the handler has returned and its lock is free, so it captures the id and size by
    // value and takes db_mu itself for each piece.
    c.res.stream = [this, id, size](const std::function<bool(std::string_view)>& write) {
      std::string piece;
      for (int64_t offset = 0, index = 0; offset < size; offset += kBlobPiece, ++index) {
        {
          std::lock_guard lock(db_mu);
          // An attachment deleted meanwhile has lost its pieces.
          auto st = db.prepare("SELECT data FROM attachment_pieces WHERE attachment_id = ? AND piece = ?");
          st.bind(1, id).bind(2, index);
          if (!st.step()) return;
          // Read into the same string each time, so its storage can be used again. The lock ends
          // with this block, before the piece is written to the client.
          st.blob_into(0, piece);
        }
        // Each piece must have the length its place calls for; a different one would shift the
        // rest of the file. Returning here, or when the client no longer takes data, ends the
        // stream early.
        if (static_cast<int64_t>(piece.size()) != std::min(kBlobPiece, size - offset) || !write(piece))
          return;
      }
    };
  }

  // ---- test hooks ---------------------------------------------------------

  void install_test_hooks() {
    Router s{*this};
    s.Post("/test/revoke-device",
           wrap(
               [this](Ctx& c) {
                 const Json& b = c.json();
                 std::string device_id = req_string(b, "device_id", 256);
                 Transaction tx(db);
                 auto up =
                     db.prepare("UPDATE devices SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL");
                 up.bind(1, now()).bind(2, device_id);
                 up.run();
                 // Read right after the UPDATE, before another statement changes the count. Zero
                 // rows means that the device is unknown or was revoked earlier, and both give
                 // 404.
                 if (db.changes() == 0) fail(404, "device_not_found");
                 // Sessions and key packages go with the revocation, in one transaction: the
                 // device can no longer sign in with a token, and nobody is handed a package of
                 // it.
                 auto ds = db.prepare("DELETE FROM sessions WHERE device_id = ?");
                 ds.bind(1, device_id);
                 ds.run();
                 auto dk = db.prepare("DELETE FROM key_packages WHERE device_id = ?");
                 dk.bind(1, device_id);
                 dk.run();
                 tx.commit();
                 reply(c.res, 200, Json{{"device_id", device_id}, {"revoked", true}});
               },
               true));
    // Makes a conversation one of those made before the server kept epochs:
    // it forgets the conversation's epoch, its claim and its accepted commits.
    s.Post("/test/forget-commit-epoch", wrap(
                                            [this](Ctx& c) {
                                              const Json& b = c.json();
                                              std::string cid = req_string(b, "conversation_id", 256);
                                              order.forget(cid);
                                              reply(c.res, 200, Json{{"conversation_id", cid}});
                                            },
                                            true));
    s.Post("/test/crash-inside-commit", wrap(
                                            [this](Ctx& c) {
                                              const int64_t rows =
                                                  req_int(c.json(), "after_rows", 0, 1 << 20);
                                              order.crash_inside_next_commit(rows);
                                              reply(c.res, 200, Json{{"after_rows", rows}});
                                              c.res.sent = [this] { order.hook_answered(); };
                                            },
                                            true));
    s.Post("/test/crash-inside-message", wrap(
                                             [this](Ctx& c) {
                                               const int64_t rows =
                                                   req_int(c.json(), "after_rows", 0, 1 << 20);
                                               order.crash_inside_next_message(rows);
                                               reply(c.res, 200, Json{{"after_rows", rows}});
                                               c.res.sent = [this] { order.hook_answered(); };
                                             },
                                             true));
    // Stores one envelope as given, as a hostile relay would: any sender,
    // role and commit epoch, none of them checked.
    s.Post("/test/inject-envelope",
           wrap(
               [this](Ctx& c) {
                 const Json& b = c.json();
                 EnvelopeMeta meta;
                 // The conversation must exist, as tested below; the receiving device is stored as
                 // given.
                 meta.conversation_id = req_string(b, "conversation_id", 256);
                 const std::string device_id = req_string(b, "device_id", 256);
                 meta.sender_device = opt_string(b, "sender_device_id", 256);
                 const std::string ciphertext = req_string(b, "ciphertext", kMaxCiphertext, true);
                 meta.role = opt_string(b, "role", 256);
                 meta.commit_epoch = opt_int(b, "commit_epoch", std::numeric_limits<int64_t>::min(),
                                             std::numeric_limits<int64_t>::max());
                 meta.created_at = now();
                 auto st = db.prepare("SELECT 1 FROM conversations WHERE id = ?");
                 st.bind(1, meta.conversation_id);
                 if (!st.step()) fail(404, "conversation_not_found");
                 reply(c.res, 201, Json{{"id", envelopes.store(meta, {device_id}, ciphertext).at(0)}});
               },
               true));
    s.Post("/test/stall", wrap(
                              [this](Ctx& c) {
                                const Json& b = c.json();
                                Stall st;
                                st.path = req_string(b, "path", 2048);
                                st.method = opt_string(b, "method", 16).value_or("");
                                // An absent delay makes the stall last until it is released; one
                                // that is given ends by itself after at most 120000 ms.
                                st.ms = opt_int(b, "ms", 0, kMaxStallMs);
                                if (const Json* h = field(b, "after_head")) {
                                  if (!h->is_boolean()) fail(400, "invalid_after_head");
                                  st.after_head = h->get<bool>();
                                }
                                {
                                  std::lock_guard lock(hooks_mu);
                                  // The id is taken and the stall listed under one lock, so ids
                                  // stay unique when two stalls are set at once.
                                  st.id = next_stall_id++;
                                  stalls.push_back(st);
                                }
                                reply(c.res, 200, Json{{"stalled", st.path}});
                              },
                              true, true));
    // This hook does not need storage and is registered with both flags, so it runs without db_mu
    // and can free a request even while the lock is held elsewhere.
    s.Post("/test/release", wrap(
                                [this](Ctx& c) {
                                  std::optional<std::string> path;
                                  if (!c.req.body.empty()) path = opt_string(c.json(), "path", 2048);
                                  std::size_t released = 0;
                                  {
                                    std::lock_guard lock(hooks_mu);
                                    // Without a path the test holds for each stall, so all are
                                    // released. remove_if moves the others to the front, and the
                                    // distance from there to the end is the number released, read
                                    // before erase.
                                    auto it = std::remove_if(
                                        stalls.begin(), stalls.end(),
                                        [&](const Stall& st) { return !path || st.path == *path; });
                                    released = static_cast<std::size_t>(stalls.end() - it);
                                    stalls.erase(it, stalls.end());
                                  }
                                  // Each waiting request wakes, looks for its own id and goes back
                                  // to waiting if it is still listed.
                                  hooks_cv.notify_all();
                                  reply(c.res, 200, Json{{"released", released}});
                                },
                                true, true));
    s.Post("/test/canned", wrap(
                               [this](Ctx& c) {
                                 const Json& b = c.json();
                                 CannedResponse cr;
                                 cr.method = req_string(b, "method", 16);
                                 cr.path = req_string(b, "path", 2048);
                                 cr.status = static_cast<int>(req_int(b, "status", 100, 599));
                                 cr.content_type = opt_string(b, "content_type", 256).value_or("");
                                 cr.body = opt_string(b, "body", kMaxJsonBody).value_or("");
                                 // Answers one request unless "times" asks for more, up to 1000.
                                 cr.remaining = static_cast<int>(opt_int(b, "times", 1, 1000).value_or(1));
                                 {
                                   std::lock_guard lock(hooks_mu);
                                   canned.push_back(cr);
                                 }
                                 reply(c.res, 200, Json{{"canned", cr.path}});
                               },
                               true, true));
    s.Post("/test/lose-answer", wrap(
                                    [this](Ctx& c) {
                                      const Json& b = c.json();
                                      LostAnswer lost;
                                      lost.method = req_string(b, "method", 16);
                                      lost.path = req_string(b, "path", 2048);
                                      lost.remaining =
                                          static_cast<int>(opt_int(b, "times", 1, 1000).value_or(1));
                                      {
                                        std::lock_guard lock(hooks_mu);
                                        lost_answers.push_back(lost);
                                      }
                                      reply(c.res, 200, Json{{"lost", lost.path}});
                                    },
                                    true, true));
    s.Post("/test/limits", wrap(
                               [this](Ctx& c) {
                                 const Json& b = c.json();
                                 // Without the field the bound stays as it is, and the answer just
                                 // reports it.
                                 if (auto n = opt_int(b, "registrations", 0, int64_t{1} << 40))
                                   registration_bound = *n;
                                 reply(c.res, 200, Json{{"registrations", registration_bound.load()}});
                               },
                               true, true));
    s.Post("/test/advance-clock", wrap(
                                      [this](Ctx& c) {
                                        const Json& b = c.json();
                                        int64_t secs = req_int(b, "seconds", 0, 10LL * 365 * 86400);
                                        // The clock moves forward, not back, as the seconds cannot
                                        // be negative, and repeated calls add up. Expiry times and
                                        // windows that go by now() follow at once; real waiting
                                        // times such as a stall's do not.
                                        clock_offset += secs;
                                        reply(c.res, 200, Json{{"now", now()}});
                                      },
                                      true, true));
  }
};

RelayServer::RelayServer(const ServerOptions& options) : impl_(std::make_unique<Impl>(options)) {}

// Stops before impl_ is destroyed, while everything the connection threads use is still there.
// stop may have been called already by then.
RelayServer::~RelayServer() { stop(); }

int RelayServer::bind() { return impl_->svr->bind_loopback(impl_->opts.port); }

// Takes db_mu and keeps it: from then on, requests that need storage wait, while hooks that do not
// use it still answer. Nothing in this class unlocks it again.
void RelayServer::freeze() { impl_->db_mu.lock(); }

bool RelayServer::run() { return impl_->svr->run(); }

void RelayServer::stop() {
  // Stalled requests are let go first, so that no connection thread is still waiting on hooks_cv
  // when the server is told to stop.
  impl_->release_all();
  impl_->svr->stop();
}

}  // namespace relay
