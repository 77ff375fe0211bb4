// Reading a conversation's member list and summing it up for its card.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "core/base/json_values.h"

struct ConversationMember {
  QString id;        // account id
  QString username;  // trimmed

  bool operator==(const ConversationMember&) const = default;
};

// The members in first-seen order, one per id. Fails with a FormatException:
// "Liste des participants absente" (not a list), "Participant invalide" (an
// entry not an object), "Identité de participant invalide" (a bad id or user
// name), "Identité de participant contradictoire" (one id, two user names).
QList<ConversationMember> parseConversationMembers(const Json& members);

// The subtitle of a conversation card: member count and time-to-live label.
QString conversationParticipantSubtitle(const Json& conversation);

// The ids of a contact's devices that are not revoked, without blanks,
// padded ids or repeats, in first-seen order.
QStringList activeContactDeviceIds(const Json& devices);
