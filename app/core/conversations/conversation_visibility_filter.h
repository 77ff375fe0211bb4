// Splitting the server's conversation list by the visibility stored on this
// device, and dropping messages of conversations deleted here.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "core/base/json_value.h"

// The server's conversation objects split into the main and the hidden list,
// each in the server's order.
struct ConversationVisibilityPartition {
  Json visible = Json::array();
  Json hidden = Json::array();
};

using ReadVisibility = std::function<QCoro::Task<std::optional<QString>>(QString conversationId)>;

// Conversations deleted on this device ("2"), or with an unknown value, are
// in neither list. A blank account id fails with the StateError
// "Identité du compte non vérifiée".
QCoro::Task<ConversationVisibilityPartition> partitionConversationsByVisibility(QString accountId,
                                                                                ReadVisibility readVisibility,
                                                                                Json conversations);

struct HiddenConversationDelivery {
  // Runs the discard action when the question answers true; answers whether
  // the message was discarded.
  static QCoro::Task<bool> discardIfHidden(std::function<QCoro::Task<>()> discard,
                                           std::function<QCoro::Task<bool>()> isDeleted);
};
