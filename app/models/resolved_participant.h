// A contact as the server resolved it for adding to a conversation, once
// verified against the user name that was typed.
#pragma once

#include <QString>
#include <QStringList>

#include "core/base/json_value.h"

struct ResolvedParticipant {
  QString id;             // account id
  QString username;       // as the server gave it
  QString identityKey;    // the contact's identity key
  QStringList deviceIds;  // every listed device, sorted ascending, no repeats
  int activeDevices = 0;  // the listed devices without "revoked_at"

  // Fails with the FormatException "Identité du contact non vérifiable" (id,
  // user name, identity key or device list not as expected) or "Appareils
  // du contact non vérifiables" (a device without a valid id, or a repeated one).
  static ResolvedParticipant fromContact(const Json& contact, const QString& typedUsername);

  // Same id, user name, identity key and device ids.
  bool sameIdentityAndDevices(const ResolvedParticipant& other) const;
};
