// transcript-hashes: confirmation tag check and both hashes after a commit.
#include <string>

#include "mls/key_schedule.h"
#include "mls/transcript.h"
#include "protocol_cases.h"

namespace mls_vectors {

// Takes an encoded commit and the interim hash from before it, and checks its confirmation tag and
// the two transcript hashes that result. The tag is verified against the expected confirmed hash
// from the vector, not the computed one, so the tag check does not depend on the hash computation.
void run_transcript_hashes(const nlohmann::json& doc, Report& report) {
  using namespace mls;
  for_each_case(
      doc, report, [&](const crypto::CipherSuite& suite, const nlohmann::json& c, const std::string& where) {
        auto ac = AuthenticatedContent::from_bytes(need_hex(c, "authenticated_content"));
        if (!ac.ok()) {
          report.fail(where + ": " + ac.error());
          return;
        }
        report.check(
            ac->content.content_type() == ContentType::commit && ac->auth.confirmation_tag.has_value(),
            where + ": the content is a commit with a confirmation tag");
        const Bytes confirmed_after = need_hex(c, "confirmed_transcript_hash_after");
        // The absence of a tag has been reported by the check above; this test keeps the empty
        // optional from being read.
        if (ac->auth.confirmation_tag) {
          report.check(verify_confirmation_tag(suite, need_hex(c, "confirmation_key"), confirmed_after,
                                               *ac->auth.confirmation_tag)
                           .ok(),
                       where + ": confirmation tag");
        }
        // Starts from the interim hash of the previous epoch, which links the new hashes to all
        // earlier commits.
        auto hashes =
            TranscriptHashes::after_commit(suite, need_hex(c, "interim_transcript_hash_before"), *ac);
        if (!hashes.ok()) {
          report.fail(where + ": " + hashes.error());
          return;
        }
        report.check(hashes->confirmed == confirmed_after, where + ": confirmed_transcript_hash_after");
        report.check(hashes->interim == need_hex(c, "interim_transcript_hash_after"),
                     where + ": interim_transcript_hash_after");
      });
}

}  // namespace mls_vectors
