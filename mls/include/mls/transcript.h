// The confirmed and interim transcript hashes (RFC 9420 section 8.2).
//
//   confirmed_[n] = Hash(interim_[n-1] || ConfirmedTranscriptHashInput_[n])
//   interim_[n]   = Hash(confirmed_[n] || InterimTranscriptHashInput_[n])
//
// Both start as empty strings in epoch 0.
#pragma once

#include "mls/codec.h"
#include "mls/crypto/cipher_suite.h"
#include "mls/messages.h"
#include "mls/result.h"

namespace mls {

// The confirmed hash after a commit; `commit` must hold a Commit.
Result<Bytes> confirmed_transcript_hash(const crypto::CipherSuite& suite, ByteSpan interim_before,
                                        const AuthenticatedContent& commit);
// The interim hash from a confirmed hash and the commit's confirmation tag.
Bytes interim_transcript_hash(const crypto::CipherSuite& suite, ByteSpan confirmed,
                              ByteSpan confirmation_tag);

struct TranscriptHashes {
  Bytes confirmed;
  Bytes interim;

  // Both hashes after `commit`, which must carry its confirmation tag.
  static Result<TranscriptHashes> after_commit(const crypto::CipherSuite& suite, ByteSpan interim_before,
                                               const AuthenticatedContent& commit);
  // A joiner's hashes from the GroupInfo's confirmed hash and confirmation tag.
  static TranscriptHashes from_group_info(const crypto::CipherSuite& suite, ByteSpan confirmed,
                                          ByteSpan confirmation_tag);
};

}  // namespace mls
