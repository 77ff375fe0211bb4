// Who belongs to a conversation: the lookups every route unit shares.
#pragma once

#include <string>

#include "database.h"
#include "route_support.h"

namespace relay {

bool is_member(Database& db, const std::string& conversation_id, const std::string& account_id);

// The conversation must exist (404) and the caller must be a member (403).
void require_member(Database& db, const std::string& conversation_id, const Caller& caller);

bool has_blocked(Database& db, const std::string& blocker, const std::string& blocked);

// Whether the device exists, is not revoked and belongs to a member.
bool device_may_receive(Database& db, const std::string& conversation_id, const std::string& device_id);

// Whether one of the account's devices (not revoked) is an MLS device of the
// conversation: a member whose addition stopped halfway has none.
bool has_group_device(Database& db, const std::string& conversation_id, const std::string& account_id);

// Adds `account_id` to the conversation for the account `by`, with the
// checks of an addition: the account exists (404 account_not_found), has not
// blocked `by` (403 blocked), and a direct conversation has room for it (409
// direct_conversation_full; a member takes none). A member already gets no
// second row.
void add_member(Database& db, const std::string& conversation_id, const std::string& by,
                const std::string& account_id, int64_t now);

// The device's account; empty when the device is unknown.
std::string account_of_device(Database& db, const std::string& device_id);

}  // namespace relay
