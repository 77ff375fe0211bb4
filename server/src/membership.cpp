/*
 * Answers who belongs to a conversation and who may be added to it, through short SQL queries on
 * the caller's database handle. The is_, has_ and device_ lookups return a plain bool, while
 * require_member and add_member report a refusal through fail with an HTTP status. Nothing here
 * takes a lock or opens a transaction: the routes in relay_server.cpp call these functions with
 * the storage lock held.
 */
#include "membership.h"

#include <cstdint>

namespace relay {

bool is_member(Database& db, const std::string& conversation_id, const std::string& account_id) {
  auto st = db.prepare("SELECT 1 FROM members WHERE conversation_id = ? AND account_id = ?");
  st.bind(1, conversation_id).bind(2, account_id);
  return st.step();
}

void require_member(Database& db, const std::string& conversation_id, const Caller& caller) {
  auto st = db.prepare("SELECT 1 FROM conversations WHERE id = ?");
  st.bind(1, conversation_id);
  // Existence is tested first, so an unknown id gives 404 and 403 is kept for a conversation that
  // exists.
  if (!st.step()) fail(404, "conversation_not_found");
  if (!is_member(db, conversation_id, caller.account_id)) fail(403, "not_a_member");
}

bool has_blocked(Database& db, const std::string& blocker, const std::string& blocked) {
  auto st = db.prepare("SELECT 1 FROM blocks WHERE account_id = ? AND blocked_id = ?");
  st.bind(1, blocker).bind(2, blocked);
  return st.step();
}

bool device_may_receive(Database& db, const std::string& conversation_id, const std::string& device_id) {
  auto st = db.prepare("SELECT account_id, revoked_at FROM devices WHERE id = ?");
  st.bind(1, device_id);
  // The order of the && matters: step must have found a row before its columns are read. Column 1
  // is revoked_at, so null means the device is not revoked.
  return st.step() && st.is_null(1) && is_member(db, conversation_id, st.text(0));
}

bool has_group_device(Database& db, const std::string& conversation_id, const std::string& account_id) {
  auto st = db.prepare(
      "SELECT 1 FROM mls_devices md JOIN devices d ON d.id = md.device_id WHERE md.conversation_id = ? AND "
      "d.account_id = ? AND d.revoked_at IS NULL");
  st.bind(1, conversation_id).bind(2, account_id);
  return st.step();
}

void add_member(Database& db, const std::string& conversation_id, const std::string& by,
                const std::string& account_id, int64_t now) {
  {
    auto st = db.prepare("SELECT 1 FROM accounts WHERE id = ?");
    st.bind(1, account_id);
    if (!st.step()) fail(404, "account_not_found");
  }
  // The account being added is the blocker here and `by` the blocked one; a block in the other
  // direction does not stop the addition.
  if (has_blocked(db, account_id, by)) fail(403, "blocked");
  // A member already holds its place, so the room check is skipped: adding again one of the two
  // members of a full direct conversation succeeds.
  if (!is_member(db, conversation_id, account_id)) {
    auto kind = db.prepare("SELECT kind FROM conversations WHERE id = ?");
    kind.bind(1, conversation_id);
    if (!kind.step()) fail(404, "conversation_not_found");
    auto count = db.prepare("SELECT COUNT(*) FROM members WHERE conversation_id = ?");
    count.bind(1, conversation_id);
    count.step();
    if (kind.text(0) == "direct" && count.integer(0) >= 2) fail(409, "direct_conversation_full");
  }
  // OR IGNORE meets the primary key (conversation_id, account_id): a row already there stays, with
  // its first joined_at.
  auto m =
      db.prepare("INSERT OR IGNORE INTO members(conversation_id, account_id, joined_at) VALUES (?, ?, ?)");
  m.bind(1, conversation_id).bind(2, account_id).bind(3, now);
  m.run();
}

std::string account_of_device(Database& db, const std::string& device_id) {
  auto st = db.prepare("SELECT account_id FROM devices WHERE id = ?");
  st.bind(1, device_id);
  return st.step() ? st.text(0) : std::string();
}

}  // namespace relay
