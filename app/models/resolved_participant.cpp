/*
 * Turns the JSON contact a server gave into a ResolvedParticipant, or throws at the first part
 * that does not fit, so a caller gets a fully checked value or none. The contact's own fields are
 * checked before anything is copied; the devices are checked one by one as they are copied.
 * Sorting the device ids at the end lets sameIdentityAndDevices compare two results whatever order
 * their devices were listed in.
 */
#include "models/resolved_participant.h"

#include <QRegularExpression>
#include <QSet>

#include "core/base/app_errors.h"

namespace {

bool isValidId(const Json& value) {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,128}$"));
  return value.is_string() && pattern.match(fromUtf8(value.get<std::string>())).hasMatch();
}

const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

ResolvedParticipant ResolvedParticipant::fromContact(const Json& contact, const QString& typedUsername) {
  const FormatException identityFailure(QString::fromUtf8("Identité du contact non vérifiable"));
  if (!contact.is_object()) throw identityFailure;
  const Json* id = member(contact, "id");
  const Json* username = member(contact, "username");
  const Json* identityKey = member(contact, "identity_key");
  const Json* devices = member(contact, "devices");
  if (!id || !isValidId(*id)) throw identityFailure;
  if (!username || !username->is_string()) throw identityFailure;
  const QString name = fromUtf8(username->get<std::string>());
  // Case may differ, but outer spaces are forgiven only in the typed name: " Alice " typed matches
  // "alice" from the server, while "alice " from the server is refused.
  if (name.isEmpty() || name != name.trimmed() ||
      name.compare(typedUsername.trimmed(), Qt::CaseInsensitive) != 0)
    throw identityFailure;
  if (!identityKey || !identityKey->is_string() || identityKey->get<std::string>().empty())
    throw identityFailure;
  if (!devices || !devices->is_array() || devices->empty()) throw identityFailure;

  ResolvedParticipant p;
  p.id = fromUtf8(id->get<std::string>());
  p.username = name;
  p.identityKey = fromUtf8(identityKey->get<std::string>());
  QSet<QString> seen;
  for (const Json& device : *devices) {
    const Json* deviceId = device.is_object() ? member(device, "id") : nullptr;
    if (!deviceId || !isValidId(*deviceId))
      throw FormatException(QString::fromUtf8("Appareils du contact non vérifiables"));
    const QString value = fromUtf8(deviceId->get<std::string>());
    if (seen.contains(value))
      throw FormatException(QString::fromUtf8("Appareils du contact non vérifiables"));
    seen.insert(value);
    p.deviceIds << value;
    const Json* revoked = member(device, "revoked_at");
    // A null "revoked_at" counts as active, like an absent one. Revoked devices stay in deviceIds,
    // so revoking one changes this count but not the result of sameIdentityAndDevices.
    if (!revoked || revoked->is_null()) ++p.activeDevices;
  }
  p.deviceIds.sort();
  return p;
}

bool ResolvedParticipant::sameIdentityAndDevices(const ResolvedParticipant& other) const {
  return id == other.id && username == other.username && identityKey == other.identityKey &&
         deviceIds == other.deviceIds;
}
