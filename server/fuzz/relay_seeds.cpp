// Writes the starting corpus of fuzz_relay_requests: the requests of every
// route with the bodies the app sends, some pipelined on one connection, and
// the framings the request reader must handle (HTTP/1.0 keep-alive, HEAD,
// an expected 100-continue, chunked and refused framings, a query and
// percent-encoded path). The server's values are placeholders
// (placeholders.h).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "placeholders.h"

namespace {

using namespace relay_fuzz;

// Seeds are built by adding strings, and the standard library has no operator+ for a std::string
// and a std::string_view before C++26, so each placeholder is copied into a std::string first.
std::string str(std::string_view s) { return std::string(s); }

// One request with the body's length; `token` empty: none.
std::string req(const std::string& method, const std::string& path, std::string_view token,
                const std::string& body = {}, const std::string& headers = {}) {
  // `headers` goes in as it is, right after Host, so every header line passed in must bring its
  // own \r\n. Without it the next header would run into the same line. Nothing in `path` is
  // escaped either.
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  // An empty token leaves the whole header out rather than sending an empty Bearer value. The
  // login, register and device-links/complete seeds are built that way.
  if (!token.empty()) r += "Authorization: Bearer " + str(token) + "\r\n";
  // POST and PATCH state a length even for an empty body (Content-Length: 0), while a GET, HEAD or
  // DELETE without one states none. The length counts bytes with the placeholder still in the
  // body: {"account_id":"..."} around a 22-character id is 39 bytes, and still 39 once a real id
  // of that length replaces it.
  if (!body.empty() || method == "POST" || method == "PATCH")
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // The blank line ends the headers and nothing follows the body, so the result of another req()
  // can be appended directly and starts exactly where this request ends.
  return r + "\r\n" + body;
}

}  // namespace

// The directory must exist already, since std::ofstream creates files but not directories. Seeds
// are numbered by their place in the list, so a new run overwrites files of the same number and
// leaves the others in the directory alone.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::string api = "/api/v1";
  // For paths only, as it already starts with the API prefix. JSON bodies take the bare id in C.
  const std::string conv = api + "/conversations/" + str(kConversation);
  const std::string C = str(kConversation);
  // A comma starts a new seed file; a plus adds a request to the same connection. Seeds written
  // out by hand need what req() cannot give: HTTP/1.0, chunked bodies or irregular headers. Chunk
  // sizes are hexadecimal, so the two chunks of size 14 carry 20 bytes each, the 40 that the
  // attachment's size_bytes declares; chunks 5 and 2 join into {"a":1}. %65 is "e", which makes
  // that path /conversations. Backslashes in raw strings reach the JSON unchanged, so a commit or
  // ciphertext there is a string that itself holds JSON.
  std::vector<std::string> seeds = {
      req("GET", api + "/me", kTokenA),
      req("GET", api + "/devices", kTokenA) + req("GET", api + "/me", kTokenB),
      req("POST", api + "/devices/" + str(kDeviceA) + "/rename", kTokenA, R"({"name":"Bureau"})"),
      req("POST", api + "/device-links", kTokenA, "{}") +
          req("POST", api + "/device-links/complete", "",
              R"({"link_token":"ABCD-EFGH-JKLM","device_name":"Tablette","device_public_key":"ZGV2aWNl"})"),
      req("POST", api + "/contacts/resolve", kTokenA, R"({"username":"Bob"})"),
      req("POST", api + "/blocks", kTokenA, R"({"username":"bob"})") +
          req("POST", api + "/blocks/remove", kTokenA, R"({"username":"bob"})"),
      req("GET", api + "/conversations", kTokenB),
      req("POST", api + "/conversations", kTokenA, R"({"kind":"direct","name":null})"),
      req("POST", conv + "/members", kTokenA, R"({"account_id":")" + str(kAccountB) + R"("})"),
      req("DELETE", conv + "/uninitialized", kTokenA),
      req("POST", conv + "/mls-devices", kTokenA, R"({"device_id":")" + str(kDeviceA) + R"("})") +
          req("GET", conv + "/mls-devices", kTokenA) + req("GET", conv + "/mls-removed", kTokenB),
      req("PATCH", conv + "/name", kTokenA, R"({"name":"Équipe \u00e9t\u00e9"})") +
          req("PATCH", conv + "/ttl", kTokenA, R"({"ttl_seconds":3600})") +
          req("PATCH", conv + "/ttl", kTokenA, R"({"ttl_seconds":null})"),
      req("POST", conv + "/invites", kTokenA,
          R"({"ttl_seconds":900,"max_uses":1,"reserved_username":"carol"})") +
          req("POST", conv + "/invite-claims", kTokenA, "{}"),
      req("POST", api + "/group-invites/join", kTokenB, R"({"invite_token":"ABCD-EFGH-JKLM"})") +
          req("POST", api + "/group-invites/finalize", kTokenA,
              R"({"invite_id":"inv","account_id":")" + str(kAccountB) + R"("})") +
          req("DELETE", api + "/conversation-invites/inv", kTokenA),
      req("POST", api + "/prekeys", kTokenB,
          R"({"keys":[{"key_id":"k1","public_key":"AAEAAWtleSBwYWNrYWdl"},{"key_id":"k2","public_key":"AAEAAg"}]})") +
          req("GET", api + "/prekeys/" + str(kDeviceB), kTokenA),
      req("POST", api + "/envelopes", kTokenA,
          R"({"conversation_id":")" + C + R"(","device_id":")" + str(kDeviceB) +
              R"(","ciphertext":"eyJ0eXBlIjoibWxzIiwiZGF0YSI6IkFBRUFBZyJ9","expires_at":1900000000})") +
          req("GET", api + "/envelopes/" + str(kDeviceB), kTokenB) +
          req("DELETE", api + "/envelopes/env", kTokenB),
      req("POST", conv + "/commit-claims", kTokenA, R"({"epoch":1})") +
          req("POST", conv + "/commits", kTokenA,
              R"({"epoch":1,"commit":"{\"v\":1,\"t\":\"commit\",\"d\":\"AAEAAQ==\"}","group_info":"AAEAAQ==",)"
              R"("welcomes":[{"device_id":")" +
                  str(kDeviceB) +
                  R"(","ciphertext":"{\"v\":1,\"t\":\"welcome\",\"d\":\"AAEAAw==\"}"}],)"
                  R"("add_members":[")" +
                  str(kAccountB) + R"("]})") +
          req("GET", conv + "/group-info", kTokenB),
      req("POST", conv + "/messages", kTokenA,
          R"({"request_id":"m-1","ciphertext":"{\"v\":1,\"t\":\"mls\",\"d\":\"AAEAAg==\"}","expires_at":1900000000})"),
      req("POST", api + "/attachments", kTokenA,
          R"({"conversation_id":")" + C + R"(","blob_name":"photo.jpg","size_bytes":40,"expires_at":null})"),
      req("PUT", api + "/attachments/" + str(kAttachment) + "/blob", kTokenA, std::string(40, '\x5a'),
          "Content-Type: application/octet-stream\r\n") +
          req("GET", api + "/attachments/" + str(kAttachment) + "/blob", kTokenB),
      "PUT " + api + "/attachments/" + str(kAttachment) +
          "/blob HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + str(kTokenA) +
          "\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + std::string(20, 'a') + "\r\n14;ext=1\r\n" +
          std::string(20, 'b') + "\r\n0\r\nTrailer: x\r\n\r\n",
      req("GET", api + "/push/unified/config", kTokenA) +
          req("POST", api + "/push/unified/register", kTokenA, R"({"device_id":"x","endpoint":"https://e"})"),
      req("POST", api + "/auth/login", "",
          R"({"username":"bob","password":")" + str(kPasswordB) + R"(","device_id":")" + str(kDeviceB) +
              R"("})"),
      req("POST", api + "/auth/register", "",
          R"({"username":"carol","password":"short","identity_key":"aWs","device_name":"","device_public_key":"ZGs"})"),
      req("POST", api + "/auth/logout", kTokenB, "{}"),
      // Framings.
      "GET " + api + "/me HTTP/1.0\r\nConnection: keep-alive\r\nAuthorization: Bearer " + str(kTokenA) +
          "\r\n\r\nHEAD " + api + "/devices HTTP/1.0\r\nAuthorization: Bearer " + str(kTokenA) + "\r\n\r\n",
      req("HEAD", api + "/me", kTokenA),
      req("POST", api + "/contacts/resolve", kTokenA, R"({"username":"alice"})", "Expect: 100-continue\r\n"),
      "POST " + api + "/contacts/resolve HTTP/1.1\r\nAuthorization: Bearer " + str(kTokenA) +
          "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n",
      "POST " + api +
          "/contacts/resolve HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
      "GET " + api + "/conv%65rsations?x=1&y=%2F HTTP/1.1\r\nauthorization:   bearer " + str(kTokenA) +
          "  \r\nX-Empty:\r\n\r\n",
      req("POST", api + "/contacts/resolve", kTokenA, "\xEF\xBB\xBF{\"username\":\"bob\"}"),
      req("POST", api + "/contacts/resolve", kTokenA, std::string(64, '[') + std::string(64, ']')),
      req("POST", api + "/conversations", kTokenA, R"({"kind":"group","name":"a","kind":"direct"})"),
      "GARBAGE\r\n\r\n",
  };
  int written = 0;
  for (const std::string& s : seeds) {
    // The increment happens after use: the first file is request-0, and `written` ends as the
    // number of seeds. Binary mode keeps each \r\n as those two bytes on platforms that translate
    // line ends. The stream is local to the loop body, so each file is flushed and closed before
    // the next one opens.
    std::ofstream out(std::string(argv[1]) + "/request-" + std::to_string(written++), std::ios::binary);
    // The length is passed explicitly, so the file holds the seed's exact bytes with no newline
    // added, which would otherwise count as input after the last request.
    out.write(s.data(), std::streamsize(s.size()));
  }
  std::printf("%d seeds\n", written);
  return 0;
}
