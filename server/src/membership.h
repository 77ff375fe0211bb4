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

// The device's account; empty when the device is unknown.
std::string account_of_device(Database& db, const std::string& device_id);

}  // namespace relay
