// deserialization: variable-length vector headers decode to their lengths.
#include <string>

#include "mls/codec.h"
#include "vectors.h"

namespace mls_vectors {

namespace {

// Checks the length header of a variable-length vector in both directions: the given bytes must
// decode to the listed length, and writing that length must reproduce them. Each case adds one
// pass or one failure to the report, and its index goes into the failure text.
std::string case_label(std::size_t i) { return "case " + std::to_string(i) + ": "; }

}  // namespace

void run_deserialization(const nlohmann::json& cases, Report& report) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    try {
      const auto header = hex_member(c, "vlbytes_header");
      if (!header) {
        report.fail(case_label(i) + "vlbytes_header is not hex");
        continue;
      }
      // Read as 64 bits although the decoder yields 32, so an oversized expected length stays a
      // mismatch and is not cut down to fit.
      const uint64_t want = c.at("length").get<uint64_t>();
      mls::Reader r(*header);
      uint32_t got = 0;
      if (!r.varint(got) || !r.finish()) {
        report.fail(case_label(i) + "header does not decode: " + r.error());
        continue;
      }
      if (got != want) {
        report.fail(case_label(i) + "decoded " + std::to_string(got) + ", expected " + std::to_string(want));
        continue;
      }
      // The minimal encoding is unique: writing the length gives the header back.
      mls::Writer w;
      w.varint(got);
      if (w.bytes() != *header) {
        report.fail(case_label(i) + "re-encoded header differs");
        continue;
      }
      report.pass();
    } catch (const nlohmann::json::exception& e) {
      // The catch sits inside the loop, so a missing or mistyped member fails this case and the
      // next one still runs.
      report.fail(case_label(i) + "malformed case: " + e.what());
    }
  }
}

}  // namespace mls_vectors
