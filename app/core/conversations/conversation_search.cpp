/*
 * Matches a query against conversations already held in memory. Query and candidate texts go
 * through the same folding, so a plain substring test ignores case and the listed accents. The
 * filter checks for a blank query first, then tests the entries one by one.
 */
#include "core/conversations/conversation_search.h"

namespace {

// Each letter and what it becomes.
QString foldLetter(char16_t c) {
  switch (c) {
    case u'à':
    case u'á':
    case u'â':
    case u'ä':
    case u'ã':
      return QStringLiteral("a");
    case u'ç':
      return QStringLiteral("c");
    case u'è':
    case u'é':
    case u'ê':
    case u'ë':
      return QStringLiteral("e");
    case u'ì':
    case u'í':
    case u'î':
    case u'ï':
      return QStringLiteral("i");
    case u'ñ':
      return QStringLiteral("n");
    case u'ò':
    case u'ó':
    case u'ô':
    case u'ö':
      return QStringLiteral("o");
    case u'ù':
    case u'ú':
    case u'û':
    case u'ü':
      return QStringLiteral("u");
    case u'ÿ':
      return QStringLiteral("y");
    case u'œ':
      return QStringLiteral("oe");
    case u'æ':
      return QStringLiteral("ae");
    // An empty result means the letter has no replacement, and the caller then keeps it as it is.
    default:
      return QString();
  }
}

// The query must arrive already folded; only the candidate is folded here.
bool candidateMatches(const Json& holder, const char* key, const QString& folded) {
  const Json* v = json_values::member(holder, key);
  if (!v || !v->is_string()) return false;
  return foldConversationSearch(fromUtf8(v->get_ref<const std::string&>())).contains(folded);
}

}  // namespace

QString foldConversationSearch(const QString& text) {
  // Lowering comes first because the table lists lower-case letters only: "Œuvre" becomes "œuvre",
  // then "oeuvre". Trimming affects the ends, so inner spaces still have to match.
  const QString lower = text.toLower().trimmed();
  QString out;
  out.reserve(lower.size());
  for (QChar c : lower) {
    QString replacement = foldLetter(c.unicode());
    if (replacement.isEmpty())
      out += c;
    else
      out += replacement;
  }
  return out;
}

bool conversationMatchesSearch(const Json& conversation, const QString& query) {
  const QString folded = foldConversationSearch(query);
  if (folded.isEmpty()) return true;
  for (const char* key : {"name", "title", "display_name"})
    if (candidateMatches(conversation, key, folded)) return true;
  const Json* members = json_values::member(conversation, "members");
  if (members && members->is_array()) {
    for (const Json& member : *members) {
      if (!member.is_object()) continue;
      for (const char* key : {"username", "name", "display_name"})
        if (candidateMatches(member, key, folded)) return true;
    }
  }
  return false;
}

Json filterConversationsLocally(const Json& conversations, const QString& query) {
  // The input comes back as it is here, even when it is not an array; with a real query, a
  // non-array gives an empty array.
  if (query.trimmed().isEmpty()) return conversations;
  Json out = Json::array();
  if (!conversations.is_array()) return out;
  for (const Json& entry : conversations)
    if (entry.is_object() && conversationMatchesSearch(entry, query)) out.push_back(entry);
  return out;
}
