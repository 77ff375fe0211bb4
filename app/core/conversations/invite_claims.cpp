/*
 * Validates invite claims and compares them with a resolved contact. Parsing yields a complete
 * claim or none, so the list builder can drop bad entries without failing, and matching reuses the
 * active-device rule of the member code.
 */
#include "core/conversations/invite_claims.h"

#include <QSet>

#include "core/conversations/conversation_members.h"

namespace {

// A number or null gives none; nothing is converted to text.
std::optional<QString> textOf(const Json& object, const char* key) {
  const Json* v = json_values::member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return fromUtf8(v->get_ref<const std::string&>());
}

bool unpadded(const QString& s) { return !s.isEmpty() && s == s.trimmed(); }

}  // namespace

std::optional<PendingInviteClaim> PendingInviteClaim::parse(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto invite = textOf(value, "invite_id");
  auto account = textOf(value, "account_id");
  auto username = textOf(value, "username");
  auto device = textOf(value, "device_id");
  if (!invite || !account || !username || !device) return std::nullopt;
  const QString name = username->trimmed();
  if (!unpadded(*invite) || !unpadded(*account) || name.isEmpty() || !unpadded(*device)) return std::nullopt;
  return PendingInviteClaim{*invite, *account, name, *device};
}

bool PendingInviteClaim::matchesResolvedContact(const Json& contact) const {
  auto id = textOf(contact, "id");
  auto username = textOf(contact, "username");
  const Json* devices = json_values::member(contact, "devices");
  if (!id || *id != accountId) return false;
  // User names are compared without case, whereas the account and device ids must match exactly.
  if (!username || username->trimmed().toLower() != this->username.toLower()) return false;
  if (!devices || !devices->is_array()) return false;
  return activeContactDeviceIds(*devices).contains(deviceId);
}

QList<PendingInviteClaim> validPendingInviteClaims(const Json& claims) {
  QList<PendingInviteClaim> out;
  if (!claims.is_array()) return out;
  QSet<QString> invites;
  QSet<QString> accounts;
  for (const Json& entry : claims) {
    std::optional<PendingInviteClaim> claim = PendingInviteClaim::parse(entry);
    // A dropped claim reserves nothing. With (i1,a1), (i1,a2), (i2,a2), the second goes because i1
    // is taken, but a2 stays free and the third is kept.
    if (!claim || invites.contains(claim->inviteId) || accounts.contains(claim->accountId)) continue;
    invites.insert(claim->inviteId);
    accounts.insert(claim->accountId);
    out.append(*claim);
  }
  return out;
}
