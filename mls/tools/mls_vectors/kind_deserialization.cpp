// deserialization: variable-length vector headers decode to their lengths.
#include <string>

#include "kinds.h"
#include "mls/codec.h"

namespace mls_vectors {

void run_deserialization(const nlohmann::json& cases, Reporter& report) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    try {
      const auto header = hex_field(c, "vlbytes_header");
      if (!header) {
        report.fail(i, "vlbytes_header is not hex");
        continue;
      }
      const uint64_t want = c.at("length").get<uint64_t>();
      mls::Reader r(*header);
      uint32_t got = 0;
      if (!r.varint(got) || !r.finish()) {
        report.fail(i, "header does not decode: " + r.error());
        continue;
      }
      if (got != want) {
        report.fail(i, "decoded " + std::to_string(got) + ", expected " + std::to_string(want));
        continue;
      }
      // The minimal encoding is unique: writing the length gives the header back.
      mls::Writer w;
      w.varint(got);
      if (w.bytes() != *header) {
        report.fail(i, "re-encoded header differs");
        continue;
      }
      report.pass();
    } catch (const nlohmann::json::exception& e) {
      report.fail(i, std::string("malformed case: ") + e.what());
    }
  }
}

}  // namespace mls_vectors
