// What the MLS messages of a request say of themselves, read without any
// state of the group and without any secret: the server stores only the
// commits, welcomes, messages and group information that are what their
// route says they are, for the conversation's group (whose id is the UTF-8
// bytes of the conversation id) and its epoch.
//
// Every envelope's ciphertext is the app's envelope body, the JSON text
// {"v":1,"t":kind,"d":base64} with the MLS message in `d` (padded base64 in
// either alphabet).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay {

// Padded base64 in the standard or the URL-safe alphabet (not both), with
// zero padding bits; none for anything else.
std::optional<std::vector<uint8_t>> decode_base64_padded(std::string_view text);

// The MLS message of an envelope body of that kind; none for any other text.
std::optional<std::vector<uint8_t>> envelope_message(std::string_view body, std::string_view kind);

// A commit (PublicMessage or PrivateMessage of content type commit) of the
// conversation's group from `epoch`, in an envelope body of kind "commit".
bool is_commit_of(std::string_view body, const std::string& conversation_id, uint64_t epoch);

// The base64 of a bare GroupInfo, checked in itself, of the conversation's
// group at `epoch`.
bool is_group_info_of(std::string_view base64, const std::string& conversation_id, uint64_t epoch);

// An MLSMessage of wire format welcome in an envelope body of kind "welcome".
bool is_welcome(std::string_view body);

// A message of the message route: a PublicMessage or PrivateMessage of the
// conversation's group, of content type application or proposal, in an
// envelope body of kind "mls".
struct GroupMessage {
  uint64_t epoch = 0;
  bool proposal = false;
};
std::optional<GroupMessage> group_message_of(std::string_view body, const std::string& conversation_id);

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
                                                uint64_t epoch);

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
std::optional<CommitSender> commit_sender_of(std::string_view body);

}  // namespace relay
