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

}  // namespace relay
