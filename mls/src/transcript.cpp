/*
 * Advances two chained hashes across a commit. The confirmed hash covers the previous interim hash
 * and the signed commit, and the interim hash then covers that confirmed hash and the confirmation
 * tag. after_commit runs both steps in this order, while from_group_info starts from a confirmed
 * hash it is given and computes just the interim one.
 */
#include "mls/transcript.h"

namespace mls {

Result<Bytes> confirmed_transcript_hash(const crypto::CipherSuite& suite, ByteSpan interim_before,
                                        const AuthenticatedContent& commit) {
  if (commit.content.content_type() != ContentType::commit) {
    return make_error("The transcript hash is updated by commits only");
  }
  Writer w(interim_before.size() + 256);
  w.fixed(interim_before);
  encode_confirmed_transcript_hash_input(w, commit.wire_format, commit.content, commit.auth.signature);
  if (!w.ok()) return make_error("Failed to encode ConfirmedTranscriptHashInput: " + w.error());
  return suite.hash(w.bytes());
}

Bytes interim_transcript_hash(const crypto::CipherSuite& suite, ByteSpan confirmed,
                              ByteSpan confirmation_tag) {
  Writer w(confirmed.size() + confirmation_tag.size() + 4);
  w.fixed(confirmed);
  encode_interim_transcript_hash_input(w, confirmation_tag);
  return suite.hash(w.bytes());
}

Result<TranscriptHashes> TranscriptHashes::after_commit(const crypto::CipherSuite& suite,
                                                        ByteSpan interim_before,
                                                        const AuthenticatedContent& commit) {
  // Checked before hashing because the tag is dereferenced below; the confirmed hash itself does
  // not cover it.
  if (!commit.auth.confirmation_tag) return make_error("The commit carries no confirmation tag");
  MLS_TRY_ASSIGN(Bytes confirmed, confirmed_transcript_hash(suite, interim_before, commit));
  // This interim hash is what the next commit must pass as interim_before.
  Bytes interim = interim_transcript_hash(suite, confirmed, *commit.auth.confirmation_tag);
  return TranscriptHashes{std::move(confirmed), std::move(interim)};
}

TranscriptHashes TranscriptHashes::from_group_info(const crypto::CipherSuite& suite, ByteSpan confirmed,
                                                   ByteSpan confirmation_tag) {
  return TranscriptHashes{Bytes(confirmed.begin(), confirmed.end()),
                          interim_transcript_hash(suite, confirmed, confirmation_tag)};
}

}  // namespace mls
