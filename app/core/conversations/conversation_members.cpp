/*
 * Turns loosely typed server JSON into values a card or a check can use directly.
 * parseConversationMembers is strict and throws on the first bad entry, while
 * conversationParticipantSubtitle catches that and shows a fallback text instead.
 * activeContactDeviceIds is lenient and skips entries it cannot use. The functions share no state.
 */
#include "core/conversations/conversation_members.h"

#include <QHash>

#include "core/base/app_errors.h"

namespace {

// Compares as a double, so 3600 and 3600.0 both give "1 h". Any other duration gives an empty
// text, which lets callers append the result unconditionally.
QString ttlSuffix(const Json& conversation) {
  const Json* ttl = json_values::member(conversation, "ttl_seconds");
  if (!ttl || !ttl->is_number()) return QString();
  const double seconds = ttl->get<double>();
  QString label;
  if (seconds == 3600)
    label = QStringLiteral("1 h");
  else if (seconds == 86400)
    label = QStringLiteral("24 h");
  else if (seconds == 604800)
    label = QStringLiteral("7 j");
  else if (seconds == 2592000)
    label = QStringLiteral("30 j");
  else
    return QString();
  return QStringLiteral(" · Éphémère ") + label;
}

// Zero takes the "s" too: 0 gives "0 comptes".
QString plural(qint64 n) { return n == 1 ? QString() : QStringLiteral("s"); }

}  // namespace

QList<ConversationMember> parseConversationMembers(const Json& members) {
  if (!members.is_array()) throw FormatException(QStringLiteral("Liste des participants absente"));
  QList<ConversationMember> out;
  QHash<QString, QString> seen;
  for (const Json& entry : members) {
    if (!entry.is_object()) throw FormatException(QStringLiteral("Participant invalide"));
    const Json* id = json_values::member(entry, "id");
    const Json* username = json_values::member(entry, "username");
    if (!id || !id->is_string() || !username || !username->is_string())
      throw FormatException(QStringLiteral("Identité de participant invalide"));
    const QString idText = fromUtf8(id->get_ref<const std::string&>());
    const QString name = fromUtf8(username->get_ref<const std::string&>()).trimmed();
    // A padded id is refused rather than trimmed, while a user name is trimmed first and only
    // refused when nothing is left.
    if (idText.isEmpty() || idText != idText.trimmed() || name.isEmpty())
      throw FormatException(QStringLiteral("Identité de participant invalide"));
    // Names are compared after trimming, so "Ana" and " Ana" under one id count as a repeat and
    // are skipped. A different name rejects the whole list.
    if (auto it = seen.constFind(idText); it != seen.constEnd()) {
      if (it.value() != name) throw FormatException(QStringLiteral("Identité de participant contradictoire"));
      continue;
    }
    seen.insert(idText, name);
    out.append({idText, name});
  }
  return out;
}

QString conversationParticipantSubtitle(const Json& conversation) {
  const QString suffix = ttlSuffix(conversation);
  const Json* members = json_values::member(conversation, "members");
  // A null list counts as missing and falls through to the counts below; a malformed one does not.
  if (members && !members->is_null()) {
    QList<ConversationMember> parsed;
    try {
      parsed = parseConversationMembers(*members);
    } catch (const FormatException&) {
      return QStringLiteral("Participants à vérifier") + suffix;
    }
    if (parsed.isEmpty()) return QStringLiteral("Aucun compte participant") + suffix;
    const qint64 n = parsed.size();
    return QString::number(n) + QStringLiteral(" compte") + plural(n) + QStringLiteral(" participant") +
           plural(n) + suffix;
  }
  const Json* count = json_values::member(conversation, "member_count");
  if (!count || count->is_null()) count = json_values::member(conversation, "members_count");
  if (count && (count->is_number_integer() || count->is_number_unsigned())) {
    // Each number is compared in its own type: an unsigned 2^64-1 read as signed would become -1.
    // Within 0 to 2000 the signed read below is exact; 2001 falls through to the generic text.
    const bool inRange = count->is_number_unsigned()
                             ? count->get<uint64_t>() <= 2000
                             : count->get<int64_t>() >= 0 && count->get<int64_t>() <= 2000;
    if (inRange) {
      const qint64 n = count->get<int64_t>();
      return QString::number(n) + QStringLiteral(" compte") + plural(n) +
             QStringLiteral(" (nombre indicatif)") + suffix;
    }
  }
  return QStringLiteral("Discussion privée chiffrée") + suffix;
}

QStringList activeContactDeviceIds(const Json& devices) {
  QStringList out;
  if (!devices.is_array()) return out;
  for (const Json& entry : devices) {
    if (!entry.is_object()) continue;
    const Json* revoked = json_values::member(entry, "revoked_at");
    // Whatever non-null value stands here marks the device as revoked, even false or an empty
    // text.
    if (revoked && !revoked->is_null()) continue;
    const Json* id = json_values::member(entry, "id");
    if (!id || !id->is_string()) continue;
    const QString text = fromUtf8(id->get_ref<const std::string&>());
    if (text.trimmed().isEmpty() || text != text.trimmed()) continue;
    if (!out.contains(text)) out.append(text);
  }
  return out;
}
