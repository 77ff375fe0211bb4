// Writes the starting corpus of fuzz_app_answers: answers in the shapes the
// relay server gives them (claims with the resolved contact, a conversation,
// a contact, a device link, a key package, an envelope list, a conversation
// list) and an attachment blob sealed with the target's key, each prefixed
// with its selector byte.
#include <QByteArray>
#include <QFile>
#include <cstdio>
#include <string>

#include "core/base/base64_codec.h"
#include "core/base/json_value.h"
#include "core/net/envelope_body.h"
#include "core/storage/aes_gcm.h"
#include "fuzz_app_key.h"

// Builds one input for each of the eight readers in fuzz_app_answers.cpp and writes them into the
// directory given as the only argument. Small JSON pieces are built first and reused: the device
// list goes into the contact, the contact into the claims answer, and the conversation stands
// alone and in a list. Selectors run from 0 to 7 in writing order, so answer-0 to answer-7 each
// carry the selector of their number.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  int written = 0;
  // The directory must already exist, since QFile doesn't create it; a failed open ends the run
  // with status 1. WriteOnly truncates, so a second run replaces the same names. QByteArray(1,
  // selector) keeps selector 0 as a real byte.
  auto write = [&](char selector, const QByteArray& bytes) {
    QFile f(dir + QStringLiteral("/answer-") + QString::number(written++));
    if (!f.open(QIODevice::WriteOnly)) std::exit(1);
    f.write(QByteArray(1, selector) + bytes);
  };

  // One active device and one revoked, so the reader of active device ids has something to keep
  // and something to leave out.
  const QByteArray devices =
      R"([{"id":"dev-b1","name":"Portable","public_key":"cGs","created_at":1800000000,"revoked_at":null,)"
      R"("is_current":false},{"id":"dev-b2","name":"Ancien","public_key":"cGs","created_at":1700000000,)"
      R"("revoked_at":1750000000,"is_current":false}])";
  const QByteArray contact = R"({"id":"acc-b","username":"bob","devices":)" + devices + "}";
  // The first claim names the contact's account and an active device of it; the second names
  // another account and has a padded username, which the target requires to come out trimmed.
  write(0, R"({"claims":[{"invite_id":"inv-1","account_id":"acc-b","username":"bob","device_id":"dev-b1",)"
           R"("created_at":1800000000},{"invite_id":"inv-2","account_id":"acc-c","username":" carole ",)"
           R"("device_id":"dev-c1","created_at":1800000100}],"contact":)" +
               contact + "}");
  const QByteArray conversation =
      R"({"id":"conv-1","kind":"group","name":"Équipe","ttl_seconds":86400,"created_by":"acc-a",)"
      R"("created_at":1800000000,"is_group":true,"member_count":2,"members":[{"id":"acc-a","username":"alice"},)"
      R"({"id":"acc-b","username":"bob"}]})";
  write(1, conversation);
  write(2, R"({"contact":)" + contact + "}");
  write(3, R"({"link_token":"ABCD-EFGH-JKLM","expires_at":1800000300})");

  // The length is explicit because the first byte is NUL, where a C string would end. 22 bytes
  // make 32 base64 characters ending in "==", so the padded decoder meets real padding.
  const QByteArray keyPackage("\x00\x01\x00\x01 key package bytes", 22);
  write(4, R"({"device_id":"dev-b1","key_id":"kp-1","public_key":")" + keyPackage.toBase64() + R"("})");

  const QByteArray mls("\x00\x01\x00\x02hello", 9);
  Json envelopes = Json::array();
  int n = 0;
  // n runs from 1 to 3, giving env-1 to env-3 with rising times. Only the first has a null expiry;
  // the others expire 86400 seconds after 1800000000.
  for (const char* type : {EnvelopeBody::kMls, EnvelopeBody::kCommit, EnvelopeBody::kWelcome}) {
    ++n;
    envelopes.push_back(
        Json{{"id", "env-" + std::to_string(n)},
             {"conversation_id", "conv-1"},
             {"sender_device_id", "dev-a1"},
             {"ciphertext", EnvelopeBody::encode(QString::fromLatin1(type), mls).toStdString()},
             {"created_at", 1800000000 + n},
             {"expires_at", n == 1 ? Json(nullptr) : Json(1800086400)}});
  }
  write(5, encodeJson(Json{{"envelopes", envelopes}}));
  write(6, R"({"conversations":[)" + conversation +
               R"(,{"id":"conv-2","kind":"direct","name":null,"ttl_seconds":null,"created_by":"acc-b",)"
               R"("created_at":1800000000,"is_group":false,"member_count":2}]})");

  // Sealed with the key the target opens with, because bytes that fail the GCM tag check never
  // reach the saving step.
  const QByteArray clear = "JFIF clear bytes of a picture";
  write(7, AesGcm().seal(app_fuzz::archive_key(), reinterpret_cast<const uint8_t*>(clear.constData()),
                         std::size_t(clear.size())));
  std::printf("%d seeds\n", written);
  return 0;
}
