#include "membership.h"

namespace relay {

bool is_member(Database& db, const std::string& conversation_id, const std::string& account_id) {
  auto st = db.prepare("SELECT 1 FROM members WHERE conversation_id = ? AND account_id = ?");
  st.bind(1, conversation_id).bind(2, account_id);
  return st.step();
}

void require_member(Database& db, const std::string& conversation_id, const Caller& caller) {
  auto st = db.prepare("SELECT 1 FROM conversations WHERE id = ?");
  st.bind(1, conversation_id);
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
  return st.step() && st.is_null(1) && is_member(db, conversation_id, st.text(0));
}

std::string account_of_device(Database& db, const std::string& device_id) {
  auto st = db.prepare("SELECT account_id FROM devices WHERE id = ?");
  st.bind(1, device_id);
  return st.step() ? st.text(0) : std::string();
}

}  // namespace relay
