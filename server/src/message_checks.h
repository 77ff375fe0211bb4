// What the MLS messages of a request say of themselves, read without any
// state of the group and without any secret: the server stores only the
// commits, welcomes, messages and group information that are what their
// route says they are, for the conversation's group (whose id is the UTF-8
// bytes of the conversation id) and its epoch.
//
// Every envelope's ciphertext is the app's envelope body, the JSON text
// {"v":1,"t":kind,"d":base64} with the MLS message in `d` (padded base64 in
// either alphabet).
//
// What a check decodes is bounded before it is decoded (the bounds below,
// server/README.md "MLS checks"), and the memory it takes is counted in
// `memory` (against the memory budget and the caller's share) before it
// takes it: a check there is no room for is refused with 503 `server_busy`.
// `memory` holds what the check counts while it runs, and nothing after.
// The checks read only PublicMessages of the newcomers' external commits
// and PrivateMessages, which is what the app sends: a member's
// PublicMessage is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_server.h"
#include "route_support.h"

namespace relay {

// The leaves of a group's ratchet tree that a group information can carry:
// it is at most 6 MiB of base64 (4.5 MiB), and each member's leaf takes at
// least 113 bytes of it (an Ed25519 signature key and signature, a basic
// credential that its capabilities list, and little else), so that no epoch
// the server took a commit of held more members' devices; as a new member
// takes the leftmost free leaf, no tree reaches further. Its wire form holds
// at most twice as many nodes, less one.
inline constexpr std::size_t kMaxTreeLeaves = kMaxCiphertext / 4 * 3 / 113;
inline constexpr std::size_t kMaxTreeNodes = 2 * kMaxTreeLeaves - 1;
// The proposals of the one commit whose proposals the server reads, a
// newcomer's external commit: its ExternalInit, the Remove of its former
// leaf, and pre-shared keys (which the app does not use).
inline constexpr std::size_t kMaxCommitProposals = 16;
// The extensions of one list (a group's, a leaf's, a key package's): each
// type is there once, and the app's groups use five types.
inline constexpr std::size_t kMaxExtensions = 32;
// The memory of the values decoded from a message of n bytes, as the MLS
// library counts them (DecodeLimits): at most 4n and 8 KiB. What the app
// sends decodes to less than twice its size; lists of items far larger
// than their encoding (empty references, empty certificates) go past it.
inline constexpr std::size_t kDecodedPerByte = 4;
inline constexpr std::size_t kDecodedBase = 8 * 1024;

// Padded base64 in the standard or the URL-safe alphabet (not both), with
// zero padding bits; none for anything else.
std::optional<std::vector<uint8_t>> decode_base64_padded(std::string_view text);

// The MLS message of an envelope body of that kind; none for any other text.
std::optional<std::vector<uint8_t>> envelope_message(std::string_view body, std::string_view kind);

// A commit of the conversation's group from `epoch`, in an envelope body of
// kind "commit": a PrivateMessage of content type commit, or a PublicMessage
// commit of a newcomer (an external commit).
bool is_commit_of(std::string_view body, const std::string& conversation_id, uint64_t epoch,
                  http::Reservation& memory);

// The base64 of a bare GroupInfo, checked in itself, of the conversation's
// group at `epoch`.
bool is_group_info_of(std::string_view base64, const std::string& conversation_id, uint64_t epoch,
                      http::Reservation& memory);

// An MLSMessage of wire format welcome in an envelope body of kind "welcome".
bool is_welcome(std::string_view body, http::Reservation& memory);

// A message of the message route: a PrivateMessage of the conversation's
// group, of content type application or proposal, in an envelope body of
// kind "mls".
struct GroupMessage {
  uint64_t epoch = 0;
  bool proposal = false;
};
std::optional<GroupMessage> group_message_of(std::string_view body, const std::string& conversation_id,
                                             http::Reservation& memory);

// What ties a commit to its group's chain, read from its group information
// once checked in itself (as `is_group_info_of` checks it): the signature key
// of the leaf that signed it, and each member's leaf and signature key.
struct GroupInfoKeys {
  std::vector<uint8_t> signer_key;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> leaves;
  // Whether `key` is the signature key of one of the leaves.
  bool holds(const std::vector<uint8_t>& key) const;
  // The signature key of that leaf; none for a blank or missing one.
  const std::vector<uint8_t>* key_of(uint32_t leaf) const;
  // Its stored form (the leaves only) and back; none for anything else.
  std::string stored_leaves() const;
  static std::optional<GroupInfoKeys> from_stored_leaves(std::string_view stored);
};
// The keys of the base64 of a bare GroupInfo of the conversation's group at
// `epoch`, checked in itself; none for anything else.
std::optional<GroupInfoKeys> group_info_keys_of(std::string_view base64, const std::string& conversation_id,
                                                uint64_t epoch, http::Reservation& memory);

// What a commit in the clear (a PublicMessage) says of its sender and its
// proposals: a member's commit in a PrivateMessage shows neither. An
// external commit (its sender a new member) is a device's own resync when it
// removes exactly the leaf of its joiner's key and carries no other proposal
// but ExternalInit and PreSharedKey.
struct CommitSender {
  bool in_the_clear = false;
  bool external = false;            // sent by a new member
  bool member_or_joiner = true;     // a commit can come from no one else
  std::vector<uint8_t> joiner_key;  // an external commit's path leaf key (empty without a path)
  std::vector<uint32_t> removed;    // the leaves its Remove proposals name
  bool other_proposals = false;     // any proposal but Remove, ExternalInit, PreSharedKey
};
// The sender of the commit in an envelope body of kind "commit"; none when
// it is no commit.
std::optional<CommitSender> commit_sender_of(std::string_view body, http::Reservation& memory);

}  // namespace relay
