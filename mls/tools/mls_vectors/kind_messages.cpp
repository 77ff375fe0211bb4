// messages: every structure decodes and re-encodes byte for byte.
#include <functional>
#include <string>

#include "mls/messages.h"
#include "vectors.h"

namespace mls_vectors {

namespace {

// Runs each case through a table that pairs a JSON key with the function checking the bytes found
// there. Most entries just decode and re-encode their type; those holding a full MLS message also
// pass a condition on its wire format or content type. Errors travel as strings, with empty
// meaning success, up to the loop, which stops at the first bad field and adds a single result for
// the case.
std::string case_label(std::size_t i) { return "case " + std::to_string(i) + ": "; }

}  // namespace

namespace {

// Decodes `bytes` as T, runs `check` on the value, re-encodes and compares.
template <typename T>
std::string round_trip(const mls::Bytes& bytes, std::function<std::string(const T&)> check = nullptr) {
  auto decoded = T::from_bytes(bytes);
  if (!decoded.ok()) return decoded.error();
  // The extra condition runs before the re-encoding, so a message of the wrong kind is reported as
  // such. An empty std::function, the default, skips it.
  if (check) {
    std::string err = check(*decoded);
    if (!err.empty()) return err;
  }
  auto encoded = decoded->to_bytes();
  if (!encoded.ok()) return encoded.error();
  // Comparing with the input finds what decoding alone would let through, such as a field that is
  // read but written back differently.
  if (*encoded != bytes) return "re-encoding differs from the input";
  return {};
}

std::function<std::string(const mls::MLSMessage&)> wire_format_is(mls::WireFormat wf) {
  // Captures wf by value because the returned function is called after this one has ended.
  return [wf](const mls::MLSMessage& m) -> std::string {
    if (m.wire_format() != wf) return "wire format is not " + std::string(mls::wire_format_name(wf));
    return {};
  };
}

std::function<std::string(const mls::MLSMessage&)> public_with(mls::ContentType type) {
  return [type](const mls::MLSMessage& m) -> std::string {
    // The body must be a public message before its content type can be read; get_if gives null for
    // the other kinds.
    const auto* pm = std::get_if<mls::PublicMessage>(&m.body);
    if (!pm) return "not a public message";
    if (pm->content.content_type() != type) return "unexpected content type";
    return {};
  };
}

// One row of the table. The key is used for looking up the bytes and as the prefix of the error;
// check returns an empty string when the bytes are good.
struct Field {
  const char* key;
  std::function<std::string(const mls::Bytes&)> check;
};

}  // namespace

void run_messages(const nlohmann::json& cases, Report& report) {
  using namespace mls;
  // The order of the rows decides which error a case shows when several of its fields are bad.
  const Field fields[] = {
      {"mls_welcome",
       [](const Bytes& b) { return round_trip<MLSMessage>(b, wire_format_is(WireFormat::welcome)); }},
      {"mls_group_info",
       [](const Bytes& b) { return round_trip<MLSMessage>(b, wire_format_is(WireFormat::group_info)); }},
      {"mls_key_package",
       [](const Bytes& b) { return round_trip<MLSMessage>(b, wire_format_is(WireFormat::key_package)); }},
      {"ratchet_tree", [](const Bytes& b) { return round_trip<RatchetTree>(b); }},
      {"group_secrets", [](const Bytes& b) { return round_trip<GroupSecrets>(b); }},
      {"add_proposal", [](const Bytes& b) { return round_trip<Add>(b); }},
      {"update_proposal", [](const Bytes& b) { return round_trip<Update>(b); }},
      {"remove_proposal", [](const Bytes& b) { return round_trip<Remove>(b); }},
      {"pre_shared_key_proposal", [](const Bytes& b) { return round_trip<PreSharedKey>(b); }},
      {"re_init_proposal", [](const Bytes& b) { return round_trip<ReInit>(b); }},
      {"external_init_proposal", [](const Bytes& b) { return round_trip<ExternalInit>(b); }},
      {"group_context_extensions_proposal",
       [](const Bytes& b) { return round_trip<GroupContextExtensions>(b); }},
      {"commit", [](const Bytes& b) { return round_trip<Commit>(b); }},
      {"public_message_application",
       [](const Bytes& b) { return round_trip<MLSMessage>(b, public_with(ContentType::application)); }},
      {"public_message_proposal",
       [](const Bytes& b) { return round_trip<MLSMessage>(b, public_with(ContentType::proposal)); }},
      {"public_message_commit",
       [](const Bytes& b) { return round_trip<MLSMessage>(b, public_with(ContentType::commit)); }},
      {"private_message",
       [](const Bytes& b) { return round_trip<MLSMessage>(b, wire_format_is(WireFormat::private_message)); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string err;
    for (const auto& f : fields) {
      const auto bytes = hex_member(cases[i], f.key);
      // Every listed field is required, so a case that lacks one fails; it is not skipped.
      if (!bytes) {
        err = std::string(f.key) + ": missing or not hex";
        break;
      }
      err = f.check(*bytes);
      if (!err.empty()) {
        err = std::string(f.key) + ": " + err;
        // Leaves only the inner loop. The error kept in err then makes the case one failure,
        // however many fields would have followed.
        break;
      }
    }
    if (err.empty()) {
      report.pass();
    } else {
      report.fail(case_label(i) + err);
    }
  }
}

}  // namespace mls_vectors
