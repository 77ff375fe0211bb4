// Local search over the server's conversation list.
#pragma once

#include <QString>

#include "core/base/json_values.h"

// Lower case, trimmed, accents and ligatures of French folded (é to e, œ to oe).
QString foldConversationSearch(const QString& text);

// Whether the conversation's name, title or display name, or one of its
// members' user names, names or display names, contains the folded query.
bool conversationMatchesSearch(const Json& conversation, const QString& query);

// The conversation objects that match, in order; a blank query gives the
// list unchanged.
Json filterConversationsLocally(const Json& conversations, const QString& query);
