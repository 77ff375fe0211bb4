// Feeds arbitrary bytes to the app's readers of the server's answers and of a
// downloaded attachment blob. The first byte picks the reader; the rest is
// the body of a 200 answer, read as the REST client reads it
// (ApiClient::readAnswer), then handed to what the app does with that
// answer:
//   0 invite claims ("claims"), each valid claim checked against the
//     contact that approving it resolves (here the answer's "contact");
//   1 a conversation: its member list and its card's subtitle;
//   2 a resolved contact ("contact"): its active device ids;
//   3 a device link;
//   4 a key package of a device ("public_key", padded base64);
//   5 the envelope list ("envelopes"): each envelope's id, conversation and
//     body, as the receive pass reads them;
//   6 the conversation list ("conversations"): each card's subtitle;
//   7 an attachment blob (the raw bytes, not an answer), opened with the
//     key of a descriptor as a download opens it and saved under its name.
// Each must give a value or throw one of the app's failure classes.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <cstdlib>

#include "core/attachments/attachment_export.h"
#include "core/base/app_errors.h"
#include "core/base/base64_codec.h"
#include "core/base/json_value.h"
#include "core/base/json_values.h"
#include "core/conversations/conversation_members.h"
#include "core/conversations/invite_claims.h"
#include "core/mls/mls_service_internal.h"
#include "core/net/api_client.h"
#include "core/net/envelope_body.h"
#include "core/storage/aes_gcm.h"
#include "fuzz_app_key.h"
#include "models/device_link.h"

namespace {

using mls_service_internal::textOf;

void claims(const Json& answer) {
  const QList<PendingInviteClaim> valid = validPendingInviteClaims(requireList(answer, "claims"));
  const Json* contact = json_values::member(answer, "contact");
  for (const PendingInviteClaim& claim : valid) {
    // A valid claim names every part, unpadded.
    if (claim.inviteId.isEmpty() || claim.accountId.isEmpty() || claim.username.isEmpty() ||
        claim.deviceId.isEmpty() || claim.username != claim.username.trimmed()) {
      std::abort();
    }
    if (contact) (void)claim.matchesResolvedContact(*contact);
  }
}

void conversation(const Json& answer) {
  (void)conversationParticipantSubtitle(answer);
  const QList<ConversationMember> members =
      parseConversationMembers(answer.contains("members") ? answer["members"] : Json());
  for (const ConversationMember& m : members) {
    if (m.id.isEmpty() || m.username.isEmpty()) std::abort();
  }
}

// As a new conversation reads the contact it resolved: an account id, then
// the active devices to fetch key packages for.
void contact(const Json& answer) {
  const Json* found = json_values::member(answer, "contact");
  const Json contact = found ? *found : Json();
  if (jsonOptionalText(contact, "id").value_or(QString()).isEmpty()) return;
  const QStringList ids = activeContactDeviceIds(contact.value("devices", Json()));
  for (const QString& id : ids) {
    if (id.trimmed().isEmpty() || id != id.trimmed() || ids.count(id) != 1) std::abort();
  }
}

void key_package(const Json& answer) { (void)base64DecodePadded(textOf(answer, "public_key")); }

void envelopes(const Json& answer) {
  for (const Json& envelope : requireList(answer, "envelopes")) {
    if (!envelope.is_object()) continue;
    (void)textOf(envelope, "id");
    (void)mls_service_internal::groupId(textOf(envelope, "conversation_id"));
    (void)EnvelopeBody::read(textOf(envelope, "ciphertext"));
  }
}

void conversation_list(const Json& answer) {
  for (const Json& c : requireList(answer, "conversations")) (void)conversationParticipantSubtitle(c);
}

// Removed with its files when the process ends.
const QString& save_folder() {
  static QTemporaryDir dir;
  static const QString path = dir.path();
  return path;
}

// The blob as a download reads it: long enough for a nonce and a tag, opened
// with the descriptor's key, its clear bytes saved under the descriptor's
// name inside the save folder.
void blob(const QByteArray& bytes) {
  if (qsizetype(AesGcm::kNonceLength + AesGcm::kTagLength) >= bytes.size()) return;
  const mls::SecureBytes key = app_fuzz::archive_key();
  const mls::SecureBytes clear =
      AesGcm().open(key, reinterpret_cast<const uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
  const QString path =
      AttachmentExport::saveClearBytes(clear, save_folder(), QStringLiteral("photo été.jpg"));
  if (QFileInfo(path).absolutePath() != QDir(save_folder()).absolutePath()) std::abort();
  QFile::remove(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const QByteArray in(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
  try {
    const int reader = data[0] % 8;
    if (reader == 7) {
      blob(in);
      return 0;
    }
    const Json answer = ApiClient::readAnswer(200, in);
    switch (reader) {
      case 0:
        claims(answer);
        break;
      case 1:
        conversation(answer);
        break;
      case 2:
        contact(answer);
        break;
      case 3:
        (void)DeviceLink::fromJson(answer);
        break;
      case 4:
        key_package(answer);
        break;
      case 5:
        envelopes(answer);
        break;
      default:
        conversation_list(answer);
        break;
    }
  } catch (const AppException&) {
  }
  return 0;
}
