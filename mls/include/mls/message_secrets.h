// What a member keeps to read and write the messages of one epoch, and the
// list of such secrets it keeps for past epochs so that late application
// messages still decrypt after the group moved on.
//
// Every past epoch kept weakens forward secrecy; the list is bounded by the
// group's policy (a maximum number of past epochs, or all of them) and can
// be cut on demand by age, by instant, for entries without a timestamp, and
// to a count. Timestamps are microseconds since 1970-01-01T00:00:00Z (UTC),
// which holds every instant up to 9999-12-31T23:59:59Z.
//
// Stored forms are described in docs/mls-state.md.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mls/codec.h"
#include "mls/crypto/cipher_suite.h"
#include "mls/messages.h"
#include "mls/result.h"
#include "mls/secret_tree.h"
#include "mls/secure_bytes.h"

namespace mls {

// The message secrets of one epoch.
struct EpochMessageSecrets {
  uint64_t epoch = 0;
  // When this member installed the epoch's secrets (created or joined the
  // group, or moved into the epoch); absent when unknown.
  std::optional<uint64_t> added_at;
  Bytes group_context;  // TLS encoding of the epoch's GroupContext (signatures cover it)
  SecureBytes sender_data_secret;
  SecureBytes membership_key;
  SecretTree tree;

  void encode(Writer& w) const;
  static bool decode(Reader& r, const crypto::CipherSuite& suite, const SenderRatchetConfig& config,
                     std::optional<EpochMessageSecrets>& out);
  Result<Bytes> to_bytes() const { return encode_tls(*this); }
  static Result<EpochMessageSecrets> from_bytes(ByteSpan data, const crypto::CipherSuite& suite,
                                                const SenderRatchetConfig& config);
};

// A member of a past epoch, as needed to check its messages' signatures.
struct PastEpochMember {
  uint32_t leaf_index = 0;
  Bytes signature_key;
  Credential credential;
  bool operator==(const PastEpochMember&) const = default;
};

struct PastEpoch {
  EpochMessageSecrets secrets;
  std::vector<PastEpochMember> members;  // ascending leaf index
  const PastEpochMember* member(uint32_t leaf_index) const;
};

// What a deletion removes from the past-epoch list.
struct PastEpochDeletion {
  enum class Kind : uint8_t {
    all,                // every entry; the cap is not used
    older_than,         // entries up to the newest whose age exceeds `micros`
    before,             // entries up to the newest installed before the instant `micros`
    without_timestamp,  // every entry without a timestamp
  };
  Kind kind = Kind::all;
  uint64_t micros = 0;
  // Afterwards, at most this many entries remain (the newest).
  std::optional<uint32_t> cap;
};

class PastEpochSecrets {
 public:
  // `max_epochs` nullopt keeps every past epoch; 0 keeps none.
  explicit PastEpochSecrets(std::optional<uint32_t> max_epochs = 0) : max_(max_epochs) {}

  std::optional<uint32_t> max_epochs() const { return max_; }
  // A lower maximum drops the oldest entries at once; a higher one brings
  // nothing back.
  void set_max_epochs(std::optional<uint32_t> max_epochs);

  // The secrets of the epoch just left, appended as the newest entry; with a
  // maximum of 0 they are dropped, and a full list drops its oldest first.
  void add(PastEpoch entry);

  PastEpoch* find(uint64_t epoch);
  const std::vector<PastEpoch>& entries() const { return entries_; }

  // Applies a deletion. `current_added_at` is the current epoch's timestamp:
  // when it qualifies under `older_than` or `before`, every entry goes. `now`
  // is the clock read for `older_than`. A timestamp later than `now` never
  // counts as older.
  void delete_where(const PastEpochDeletion& deletion, std::optional<uint64_t> current_added_at,
                    uint64_t now);

  // Storage form: the maximum, then the entries oldest first.
  void encode(Writer& w) const;
  Result<Bytes> to_bytes() const { return encode_tls(*this); }
  static Result<PastEpochSecrets> from_bytes(ByteSpan data, const crypto::CipherSuite& suite,
                                             const SenderRatchetConfig& config);

 private:
  void trim_to(uint32_t n);
  std::optional<uint32_t> max_;
  std::vector<PastEpoch> entries_;  // oldest first
};

}  // namespace mls
