// Writes the starting corpus of fuzz_app_formats with the app's own writers:
// REST answers, envelope bodies, application payloads, an archive (clear and
// sealed with the target's key) and an attachment descriptor, each prefixed
// with its selector byte.
#include <QByteArray>
#include <QFile>
#include <cstdio>

#include "core/base/json_value.h"
#include "core/net/application_payload.h"
#include "core/net/envelope_body.h"
#include "core/storage/aes_gcm.h"
#include "core/storage/local_message_store.h"
#include "fuzz_app_key.h"

// Writes thirteen inputs, app-0 to app-12, covering the seven selectors of fuzz_app_formats.cpp.
// Values are built once and shared: the attachment descriptor serves as a payload, as an input of
// its own and inside an archived message, and the archive's clear JSON is written under two
// selectors, then sealed for a third. The app's own encoders produce the envelopes, payloads,
// descriptor and archive, so a change of format reaches the corpus when this is run again.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  int written = 0;
  auto write = [&](char selector, const QByteArray& bytes) {
    QFile f(dir + QStringLiteral("/app-") + QString::number(written++));
    if (!f.open(QIODevice::WriteOnly)) std::exit(1);
    f.write(QByteArray(1, selector) + bytes);
  };
  // High byte first, as the target reads it: 401 is 0x0191, written as 0x01 0x91, and read back as
  // 256 + 145 = 401. The target then takes the value modulo 600, which leaves these codes
  // unchanged.
  auto status = [](int code) { return QByteArray(1, char(code >> 8)) + QByteArray(1, char(code & 0xFF)); };

  write(0,
        status(200) + R"({"conversations":[{"id":"c1","kind":"direct","name":null,"members":["a","b"]}]})");
  write(0, status(200) + R"({"envelopes":[{"id":"e1","ciphertext":"x","created_at":1800000000}]})");
  write(0, status(401) + R"({"error":"unauthorized"})");
  // Two status bytes and no body: the shortest input the target's answer reader doesn't drop.
  write(0, status(204));

  const QByteArray mls("\x00\x01\x00\x02hello", 9);
  write(1, EnvelopeBody::encode(QString::fromLatin1(EnvelopeBody::kMls), mls).toUtf8());
  write(1, EnvelopeBody::encode(QString::fromLatin1(EnvelopeBody::kWelcome), mls).toUtf8());

  // The space and accents in the name give the target's file name check more than plain ASCII to
  // work on. The key is 32 equal bytes.
  const Json descriptor = attachmentDescriptor(QStringLiteral("att1"), QStringLiteral("photo été.jpg"), 1234,
                                               QByteArray(32, '\x11'));
  // Times here are in milliseconds, unlike the seconds in the REST answers above: the two values
  // differ by 600,000, or ten minutes.
  write(2, ApplicationPayload::encode(
               ApplicationPayload::text(QStringLiteral("m1"), QStringLiteral("Bonjour !"), 1'800'000'000'000,
                                        1'800'000'600'000, true, QStringLiteral("m0"))));
  write(2, ApplicationPayload::encode(ApplicationPayload::attachment(QStringLiteral("m2"), descriptor,
                                                                     1'800'000'000'000, std::nullopt)));
  write(2, ApplicationPayload::encode(
               ApplicationPayload::reaction(QStringLiteral("r1"), QStringLiteral("m1"), 1'800'000'000'000)));
  write(5, encodeJson(descriptor));

  // Two contrasting entries: this one fills the text, expiry, reply and reaction fields, with a
  // count that matches its single reaction id, while the next is outgoing, carries an attachment
  // and keeps the defaults elsewhere.
  LocalMessage text;
  text.id = QStringLiteral("m1");
  text.text = QStringLiteral("Bonjour");
  text.sentAt = 1'800'000'000'000;
  text.sender = QStringLiteral("alice");
  text.expiresAt = 1'900'000'000'000;
  text.replyTo = QStringLiteral("m0");
  text.reactionCount = 1;
  text.reactionIds = {QStringLiteral("r1")};
  LocalMessage file;
  file.id = QStringLiteral("m2");
  file.text = QStringLiteral("photo.jpg");
  file.outgoing = true;
  file.attachment = descriptor;
  Json archive = Json::array();
  archive.push_back(text.toJson());
  archive.push_back(file.toJson());
  const QByteArray clear = encodeJson(archive);
  // Selector 3 takes clear bytes too: the target seals and reopens them itself before parsing,
  // while selector 6 parses them directly.
  write(3, clear);
  write(6, clear);
  const mls::SecureBytes key = app_fuzz::archive_key();
  // Selector 4 opens its input as it stands, so it has to be sealed here with the target's own key
  // to get past authentication to the JSON.
  write(4,
        AesGcm().seal(key, reinterpret_cast<const uint8_t*>(clear.constData()), std::size_t(clear.size())));
  std::printf("%d seeds\n", written);
  return 0;
}
