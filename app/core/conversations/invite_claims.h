// Invite claims waiting for a participant's review.
#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "core/base/json_values.h"

struct PendingInviteClaim {
  QString inviteId;
  QString accountId;
  QString username;  // trimmed
  QString deviceId;

  // A claim object whose four keys are non-empty texts (the ids unpadded);
  // none otherwise.
  static std::optional<PendingInviteClaim> parse(const Json& value);

  // Whether the server's fresh description of the claiming account (id, user
  // name and active devices) is the one this claim names.
  bool matchesResolvedContact(const Json& contact) const;

  bool operator==(const PendingInviteClaim&) const = default;
};

// The valid claims in order, the first one per invite and per account.
QList<PendingInviteClaim> validPendingInviteClaims(const Json& claims);
