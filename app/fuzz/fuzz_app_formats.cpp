// Feeds arbitrary bytes to the app's readers of what comes from outside: the
// REST client's reading of an answer (status and body), an envelope's body,
// the application payload of a decrypted message, the message archive (its
// clear JSON form, sealed and opened with the archive cipher, and a sealed
// file as found on disk) and an attachment descriptor with the file name it
// leads to. The first byte picks the reader. Each must give a value or throw
// one of the app's failure classes; nothing else may escape.
#include <QString>
#include <cstdlib>

#include "core/attachments/attachment_export.h"
#include "core/base/app_errors.h"
#include "core/base/base64_codec.h"
#include "core/base/json_value.h"
#include "core/base/json_values.h"
#include "core/net/api_client.h"
#include "core/net/application_payload.h"
#include "core/net/envelope_body.h"
#include "core/storage/aes_gcm.h"
#include "core/storage/local_message_store.h"
#include "fuzz_app_key.h"

namespace {

void answer(const QByteArray& in) {
  if (in.size() < 2) return;
  const int status = (static_cast<uint8_t>(in[0]) << 8 | static_cast<uint8_t>(in[1])) % 600;
  const Json value = ApiClient::readAnswer(status, in.mid(2));
  for (const char* key : {"conversations", "envelopes", "devices", "claims"}) {
    try {
      (void)requireList(value, key);
    } catch (const AppException&) {
    }
  }
  for (const char* key : {"id", "token", "error"}) (void)jsonOptionalText(value, key);
}

void envelope(const QByteArray& in) {
  const auto body = EnvelopeBody::read(QString::fromUtf8(in));
  if (!body || !body->type) return;
  // What was read is written back the same way.
  const auto again = EnvelopeBody::read(EnvelopeBody::encode(*body->type, body->data));
  if (!again || again->type != body->type || again->data != body->data) std::abort();
}

void payload(const QByteArray& in) {
  (void)ApplicationPayload::read(in, QStringLiteral("envelope"), 1'800'000'000'000);
}

void archive_json(const uint8_t* clear, std::size_t size) {
  const Json decoded = json_values::parse(clear, size);
  for (const Json& entry : LocalMessageStore::validateDecodedArchive(decoded)) {
    const LocalMessage m = LocalMessage::fromJson(entry).sanitizedForLocalStorage();
    // The archive form of a read message reads back to the same message.
    if (!(LocalMessage::fromJson(m.toJson()) == m)) std::abort();
  }
}

void archive_sealed(const QByteArray& in) {
  const AesGcm aes;
  const mls::SecureBytes key = app_fuzz::archive_key();
  const QByteArray sealed =
      aes.seal(key, reinterpret_cast<const uint8_t*>(in.constData()), std::size_t(in.size()));
  const mls::SecureBytes clear =
      aes.open(key, reinterpret_cast<const uint8_t*>(sealed.constData()), std::size_t(sealed.size()));
  archive_json(clear.data(), clear.size());
}

void archive_file(const QByteArray& in) {
  const AesGcm aes;
  const mls::SecureBytes clear = aes.open(
      app_fuzz::archive_key(), reinterpret_cast<const uint8_t*>(in.constData()), std::size_t(in.size()));
  archive_json(clear.data(), clear.size());
}

// The descriptor as a download reads it, then the name the file gets.
void descriptor(const QByteArray& in) {
  const Json d = decodeJson(in);
  (void)json_values::optionalInt(d, "nonce_length");
  (void)json_values::optionalInt(d, "mac_length");
  if (const Json* id = json_values::member(d, "id")) (void)jsonText(*id);
  const Json* key = json_values::member(d, "key");
  (void)base64DecodePadded(key ? jsonText(*key) : QStringLiteral("null"));
  const QString name = jsonOptionalText(d, "name").value_or(QStringLiteral("fichier"));
  const QString safe = AttachmentExport::safeName(name);
  // A safe name never leaves the save folder.
  if (safe.isEmpty() || safe == QLatin1String(".") || safe == QLatin1String("..") ||
      safe.contains(QLatin1Char('/')) || safe.contains(QLatin1Char('\\')) || safe.contains(QChar(0))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const QByteArray in(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
  try {
    switch (data[0] % 7) {
      case 0:
        answer(in);
        break;
      case 1:
        envelope(in);
        break;
      case 2:
        payload(in);
        break;
      case 3:
        archive_sealed(in);
        break;
      case 4:
        archive_file(in);
        break;
      case 5:
        descriptor(in);
        break;
      default:
        archive_json(data + 1, size - 1);
        break;
    }
  } catch (const AppException&) {
  }
  return 0;
}
