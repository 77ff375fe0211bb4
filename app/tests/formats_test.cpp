// The formats exchanged between devices, the base64 rules, device-link
// answers and the secure-store key builders.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

#include "core/base/app_errors.h"
#include "core/base/base64_codec.h"
#include "core/base/json_value.h"
#include "core/net/application_payload.h"
#include "core/net/envelope_body.h"
#include "core/storage/secure_session.h"
#include "models/device_link.h"

namespace {

// Takes ints because a byte such as 0xFB in braces would be a narrowing error where char is
// signed; the cast keeps the low eight bits. Bytes are appended one at a time, so a 0x00 in the
// list is kept instead of ending the data.
QByteArray bytesOf(std::initializer_list<int> values) {
  QByteArray out;
  for (int v : values) out.append(static_cast<char>(v));
  return out;
}

// Compact JSON text. Comparing it with a literal checks the order of the keys and the spacing as
// well as the values.
std::string dump(const Json& value) { return value.dump(); }

}  // namespace

TEST(Base64, PaddedDecodingAcceptsBothAlphabetsAndRejectsTheRest) {
  // These two bytes hit both characters in which the alphabets differ: the bits split into 62, 63
  // and 60, written "-_8" in the URL alphabet and "+/8" in the standard one.
  const QByteArray fbff = bytesOf({0xFB, 0xFF});
  EXPECT_EQ(base64DecodePadded(QStringLiteral("-_8=")), fbff);
  EXPECT_EQ(base64DecodePadded(QStringLiteral("+/8=")), fbff);
  EXPECT_EQ(base64DecodePadded(QStringLiteral("")), QByteArray());
  EXPECT_EQ(base64DecodePadded(QStringLiteral("YWJj")), QByteArray("abc"));
  EXPECT_EQ(base64DecodePadded(QStringLiteral("YQ==")), QByteArray("a"));

  // In turn: padding missing or short, too much of it, data after it, an '=' before the last
  // character, the two alphabets mixed in one text, unused low bits that are not zero, and
  // whitespace. "YR==" would give the same byte as "YQ==", since R is 17 where Q is 16 and only
  // the four dropped bits differ; refusing it leaves one spelling per value within an alphabet.
  for (const char* bad :
       {"YQ", "YWI", "YQ=", "Y===", "YQ==YQ==", "YW=j", "-/8=", "YR==", "YWJ=", "YW J", "YWI\n"}) {
    EXPECT_THROW(base64DecodePadded(QString::fromLatin1(bad)), FormatException) << bad;
  }
}

TEST(Base64, EncodingsKeepOrDropThePadding) {
  EXPECT_EQ(base64UrlEncode(bytesOf({0xFB, 0xFF})), QStringLiteral("-_8="));
  EXPECT_EQ(base64UrlEncode(QByteArray("a")), QStringLiteral("YQ=="));
  EXPECT_EQ(base64UrlEncodeUnpadded(QByteArray("a")), QStringLiteral("YQ"));
}

TEST(EnvelopeBodyFormat, WritesVersionKindAndPaddedDataInOrder) {
  // The whole string is compared, so the key order v, t, d and the URL alphabet of the data are
  // part of the format.
  EXPECT_EQ(EnvelopeBody::encode(QStringLiteral("mls"), bytesOf({0xFB, 0xFF})),
            QStringLiteral(R"({"v":1,"t":"mls","d":"-_8="})"));
  // Every length ends with the padding it needs.
  for (int n = 0; n < 7; ++n) {
    // Lengths 0 to 6 meet each remainder modulo 3 at least twice, the empty message included.
    const QString body = EnvelopeBody::encode(QStringLiteral("commit"), QByteArray(n, '\x01'));
    const Json parsed = decodeJson(body.toUtf8());
    const std::string d = parsed["d"].get<std::string>();
    EXPECT_EQ(d.size() % 4, 0u) << n;
    // One byte over a multiple of three needs two '=', two bytes over need one. The outer modulo
    // turns the 3 obtained for an exact multiple into 0.
    const int expectedPad = (3 - n % 3) % 3;
    EXPECT_EQ(static_cast<int>(std::count(d.begin(), d.end(), '=')), expectedPad) << n;
  }
}

TEST(EnvelopeBodyFormat, ReadsWhatItWritesAndTheStandardAlphabet) {
  // The leading zero byte would be lost if the data passed through a C string, and FB FF brings in
  // the characters on which the alphabets differ.
  const QByteArray message = bytesOf({0x00, 0xFB, 0xFF, 0x10});
  auto body = EnvelopeBody::read(EnvelopeBody::encode(QStringLiteral("welcome"), message));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->type, QStringLiteral("welcome"));
  EXPECT_EQ(body->data, message);

  // The reader takes the standard alphabet although the writer uses the URL one, and does not
  // require "v".
  body = EnvelopeBody::read(QStringLiteral(R"({"t":"mls","d":"+/8="})"));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->data, bytesOf({0xFB, 0xFF}));

  // A missing "t" still gives a body, with the type left unset, so callers have to check it before
  // use.
  body = EnvelopeBody::read(QStringLiteral(R"({"d":"YQ=="})"));
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->type);
}

// Two outcomes to keep apart: valid JSON that is no object or has no usable "d" gives an empty
// result, while text that is not JSON, or a "d" that is not strictly padded base64, throws.
TEST(EnvelopeBodyFormat, SkipsOrRefusesBodiesItCannotUse) {
  EXPECT_FALSE(EnvelopeBody::read(QStringLiteral(R"(["mls"])")));
  EXPECT_FALSE(EnvelopeBody::read(QStringLiteral(R"({"v":1,"t":"mls"})")));
  EXPECT_FALSE(EnvelopeBody::read(QStringLiteral(R"({"v":1,"t":"mls","d":null})")));
  EXPECT_THROW(EnvelopeBody::read(QStringLiteral("not json")), FormatException);
  EXPECT_THROW(EnvelopeBody::read(QStringLiteral(R"({"t":"mls","d":"YQ"})")), FormatException);
  EXPECT_THROW(EnvelopeBody::read(QStringLiteral(R"({"t":"mls","d":"Y*=="})")), FormatException);
}

TEST(ApplicationPayloadFormat, TextPayloadsWriteOptionalKeysOnlyWhenGiven) {
  // The spaces around the text are trimmed before writing, and options not given leave no key at
  // all, not a null or false one.
  const Json plain = ApplicationPayload::text(QStringLiteral("m1"), QStringLiteral("  salut  "),
                                              1700000000123, std::nullopt, false, std::nullopt);
  EXPECT_EQ(dump(plain), R"({"v":1,"kind":"text","id":"m1","text":"salut","sent_at":1700000000123})");
  EXPECT_FALSE(plain.contains("view_once"));

  const Json full = ApplicationPayload::text(QStringLiteral("m2"), QStringLiteral("é"), 5, 3600005, true,
                                             QStringLiteral("m1"));
  EXPECT_EQ(
      dump(full),
      R"({"v":1,"kind":"text","id":"m2","text":"é","sent_at":5,"expires_at":3600005,"view_once":true,"reply_to":"m1"})");
  EXPECT_EQ(ApplicationPayload::encode(full), QByteArray::fromStdString(dump(full)));

  // Trimming leaves nothing of this text. The try block, in place of EXPECT_THROW, lets the
  // message be checked too.
  try {
    ApplicationPayload::text(QStringLiteral("m3"), QStringLiteral(" \t\n "), 1, std::nullopt, false,
                             std::nullopt);
    FAIL() << "a blank text was accepted";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Message vide"));
  }
}

TEST(ApplicationPayloadFormat, AttachmentAndReactionPayloads) {
  const QByteArray key(32, '\x07');
  const Json descriptor =
      attachmentDescriptor(QStringLiteral("att-1"), QStringLiteral("photo.jpg"), 1234, key);
  // The nonce and MAC lengths are written by the function itself; the caller passes only id, name,
  // size and key.
  EXPECT_EQ(dump(descriptor), R"({"id":"att-1","name":"photo.jpg","size":1234,"key":")" +
                                  base64UrlEncode(key).toStdString() +
                                  R"(","nonce_length":12,"mac_length":16})");
  // 32 bytes are two over a multiple of three, so one '=' must remain at the end of the key.
  EXPECT_TRUE(base64UrlEncode(key).endsWith(u'='));

  // The message text is taken from the descriptor's name, and expires_at follows the attachment
  // here.
  EXPECT_EQ(dump(ApplicationPayload::attachment(QStringLiteral("m4"), descriptor, 9, 10000)),
            R"({"v":1,"kind":"attachment","id":"m4","text":"photo.jpg","sent_at":9,"attachment":)" +
                dump(descriptor) + R"(,"expires_at":10000})");
  // With no name in the descriptor, the text falls back to a fixed label.
  const Json unnamed =
      ApplicationPayload::attachment(QStringLiteral("m5"), Json{{"id", "x"}}, 9, std::nullopt);
  EXPECT_EQ(unnamed["text"], "Pièce jointe");
  EXPECT_FALSE(unnamed.contains("expires_at"));

  // The emoji is not an argument: the function writes the same one for its callers.
  EXPECT_EQ(dump(ApplicationPayload::reaction(QStringLiteral("r1"), QStringLiteral("m1"), 77)),
            R"({"v":1,"kind":"reaction","id":"r1","target_id":"m1","emoji":"👍","sent_at":77})");
}

TEST(ApplicationPayloadFormat, ReadsMessagesWithTheReceiverDefaults) {
  using ApplicationPayload::ReceivedMessage;
  // "env-1" and 4242 are the fallbacks for a missing id and sending time, chosen to differ from
  // the values in the payloads. std::get throws if the payload was read as a reaction.
  auto read = [](const char* json) {
    auto received = ApplicationPayload::read(QByteArray(json), QStringLiteral("env-1"), 4242);
    EXPECT_TRUE(received);
    return std::get<ReceivedMessage>(*received);
  };
  ReceivedMessage m = read(
      R"({"v":1,"kind":"text","id":"m1","text":"salut","sent_at":17,"expires_at":99,"view_once":true,"reply_to":"m0"})");
  EXPECT_EQ(m.id, QStringLiteral("m1"));
  EXPECT_EQ(m.text, QStringLiteral("salut"));
  EXPECT_EQ(m.sentAt, 17);
  EXPECT_EQ(m.expiresAt, 99);
  EXPECT_TRUE(m.viewOnce);
  EXPECT_EQ(m.replyTo, QStringLiteral("m0"));
  EXPECT_FALSE(m.attachment);

  // An unknown kind is read as a message. The missing id comes from the envelope, 12.9 is cut to
  // 12, the string "true" does not switch view_once on, and the attachment object is handed over
  // with its numeric id unchanged.
  m = read(R"({"kind":"whatever","view_once":"true","sent_at":12.9,"attachment":{"id":5}})");
  EXPECT_EQ(m.id, QStringLiteral("env-1"));
  EXPECT_EQ(m.text, QString());
  EXPECT_EQ(m.sentAt, 12);
  EXPECT_FALSE(m.viewOnce);
  EXPECT_FALSE(m.expiresAt);
  ASSERT_TRUE(m.attachment);
  EXPECT_EQ((*m.attachment)["id"], 5);

  // A numeric id becomes its text, while an attachment that is no object and a null reply_to count
  // as absent.
  m = read(R"({"id":7,"text":null,"attachment":"x","reply_to":null})");
  EXPECT_EQ(m.id, QStringLiteral("7"));
  EXPECT_EQ(m.sentAt, 4242);
  EXPECT_FALSE(m.attachment);
  EXPECT_FALSE(m.replyTo);
}

TEST(ApplicationPayloadFormat, ReadsReactionsAndRefusesBadPayloads) {
  auto reaction = ApplicationPayload::read(R"({"kind":"reaction","id":"r1","target_id":"m1","emoji":"x"})",
                                           QStringLiteral("e"), 0);
  ASSERT_TRUE(reaction);
  const auto& r = std::get<ApplicationPayload::ReceivedReaction>(*reaction);
  EXPECT_EQ(r.reactionId, QStringLiteral("r1"));
  EXPECT_EQ(r.targetId, QStringLiteral("m1"));

  // A reaction lacking a text target or an id gives an empty result. Unlike a message, it does not
  // borrow the envelope's id.
  EXPECT_FALSE(
      ApplicationPayload::read(R"({"kind":"reaction","id":"r1","target_id":5})", QStringLiteral("e"), 0));
  EXPECT_FALSE(ApplicationPayload::read(R"({"kind":"reaction","target_id":"m1"})", QStringLiteral("e"), 0));
  EXPECT_FALSE(ApplicationPayload::read(R"([1,2])", QStringLiteral("e"), 0));
  // A time that is present with the wrong type throws; the fallback serves only a missing one.
  // 1e300 below is a number, but beyond any 64-bit integer.
  EXPECT_THROW(ApplicationPayload::read(R"({"sent_at":"17"})", QStringLiteral("e"), 0), TypeFailure);
  EXPECT_THROW(ApplicationPayload::read(R"({"expires_at":true})", QStringLiteral("e"), 0), TypeFailure);
  EXPECT_THROW(ApplicationPayload::read(R"({"sent_at":1e300})", QStringLiteral("e"), 0), TypeFailure);
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so the payload is refused as
  // malformed.
  EXPECT_THROW(ApplicationPayload::read(QByteArray("{\"text\":\"\xC3\x28\"}"), QStringLiteral("e"), 0),
               FormatException);
  EXPECT_THROW(ApplicationPayload::read(QByteArray("{\"text\":\"a\"} x"), QStringLiteral("e"), 0),
               FormatException);
}

TEST(RandomIds, AreTwentyFourUrlSafeCharactersAndDiffer) {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{24}$"));
  QSet<QString> seen;
  for (int i = 0; i < 500; ++i) {
    const QString id = randomId();
    EXPECT_TRUE(pattern.match(id).hasMatch()) << id.toStdString();
    EXPECT_FALSE(id.contains(u'='));
    seen.insert(id);
  }
  // A repeated id would leave the set smaller than the number of draws.
  EXPECT_EQ(seen.size(), 500);
}

TEST(JsonText, GivesTheTextFormOfEachValue) {
  // A string comes out without the quotes that dump() would put around it.
  EXPECT_EQ(jsonText(Json("abc")), QStringLiteral("abc"));
  EXPECT_EQ(jsonText(Json::parse("1700000000")), QStringLiteral("1700000000"));
  EXPECT_EQ(jsonText(Json::parse("-3")), QStringLiteral("-3"));
  EXPECT_EQ(jsonText(Json(true)), QStringLiteral("true"));
  EXPECT_EQ(jsonText(Json(nullptr)), QStringLiteral("null"));
  EXPECT_EQ(jsonText(Json::parse("1.5")), QStringLiteral("1.5"));
}

TEST(DeviceLinkAnswer, NeedsATextTokenAndIntegerSeconds) {
  const DeviceLink link =
      DeviceLink::fromJson(Json::parse(R"({"link_token":"ABC123","expires_at":1700000000})"));
  EXPECT_EQ(link.linkToken, QStringLiteral("ABC123"));
  // The number counts seconds, not milliseconds, and the result is in local time.
  EXPECT_EQ(link.expiresAt, QDateTime::fromSecsSinceEpoch(1700000000, Qt::LocalTime));
  EXPECT_EQ(link.expiresAt.timeSpec(), Qt::LocalTime);

  // All of these parse as JSON, so the refusal comes from fromJson. 1700000000.0 fails for being a
  // floating-point number despite its whole value. 9000000000000000 fits a signed 64-bit integer
  // even when multiplied by 1000, so an overflow check alone would not refuse it;
  // 18446744073709551615 does not fit one at all.
  for (const char* bad : {R"({"link_token":"ABC","expires_at":"1700000000"})",
                          R"({"link_token":"ABC","expires_at":1700000000.0})", R"({"link_token":"ABC"})",
                          R"({"link_token":7,"expires_at":1700000000})",
                          R"({"link_token":"ABC","expires_at":9000000000000000})",
                          R"({"link_token":"ABC","expires_at":18446744073709551615})", R"([1])"}) {
    EXPECT_THROW(DeviceLink::fromJson(Json::parse(bad)), TypeFailure) << bad;
  }
}

// The keys are spelled out in full because a changed name would no longer find values stored under
// the former one.
TEST(SecureStoreKeyFamily, BuildsEveryKeyOfTheFamily) {
  namespace K = SecureStoreKeys;
  EXPECT_EQ(K::sessionBearer(), QStringLiteral("merrowlantern.session.bearer"));
  EXPECT_EQ(K::accountUsername(), QStringLiteral("merrowlantern.account.username"));
  EXPECT_EQ(K::deviceId(), QStringLiteral("merrowlantern.device.id"));
  EXPECT_EQ(K::signingPrivate(), QStringLiteral("merrowlantern.mls.signing.private"));
  EXPECT_EQ(K::signingPublic(), QStringLiteral("merrowlantern.mls.signing.public"));
  EXPECT_EQ(K::databaseKey(QStringLiteral("ab")), QStringLiteral("merrowlantern.mls.dbkey.ab"));
  // The id is base64-encoded here ("ab" gives "YWI="), whereas databaseKey above inserts it as it
  // is.
  EXPECT_EQ(K::messagesKey(QStringLiteral("ab")), QStringLiteral("merrowlantern.messages.key.YWI="));
  // Each id is encoded separately; the dot between them is not a base64 character, so the two
  // parts cannot run together.
  EXPECT_EQ(K::legacyMessages(QStringLiteral("ab"), QStringLiteral("c?")),
            QStringLiteral("merrowlantern.messages.YWI=.Yz8="));
  EXPECT_EQ(K::hiddenConversation(QStringLiteral("a"), QStringLiteral("c")),
            QStringLiteral("merrowlantern.hidden.a.c"));
  EXPECT_EQ(K::remotePushConsent(QStringLiteral("a"), QStringLiteral("d")),
            QStringLiteral("merrowlantern.remote_push.consent.v3.a.d"));
  EXPECT_EQ(K::genericNotificationsEnabled(QStringLiteral("a")),
            QStringLiteral("merrowlantern.notifications.generic.enabled.a"));
  EXPECT_EQ(K::unifiedPushRevokePending(QStringLiteral("a"), QStringLiteral("d")),
            QStringLiteral("merrowlantern.unifiedpush.revoke_pending.v1.a.d"));
  // The fence key is the revoke_pending key of the same pair with ".fence" appended.
  EXPECT_EQ(K::unifiedPushFence(QStringLiteral("a"), QStringLiteral("d")),
            QStringLiteral("merrowlantern.unifiedpush.revoke_pending.v1.a.d.fence"));
  EXPECT_EQ(K::unifiedPushLastIdentity(), QStringLiteral("merrowlantern.unifiedpush.last_identity.v1"));
}

TEST(SecureStoreKeyFamily, PushKeysRefuseUnsafeIds) {
  namespace K = SecureStoreKeys;
  const QString ok = QStringLiteral("Ab_-9");
  // The dot matters because it separates the parts of a key: a device "d.fence" would give the
  // revoke_pending key that is the fence key of "d". The trailing newline catches a pattern whose
  // end anchor also matches before a final line break.
  for (const QString& bad : {QStringLiteral(""), QStringLiteral("a/b"), QStringLiteral("a.b"),
                             QStringLiteral("a\n"), QString(129, u'a'), QStringLiteral("é")}) {
    EXPECT_THROW(K::remotePushConsent(bad, ok), ArgumentError);
    EXPECT_THROW(K::remotePushConsent(ok, bad), ArgumentError);
    EXPECT_THROW(K::genericNotificationsEnabled(bad), ArgumentError);
    EXPECT_THROW(K::unifiedPushRevokePending(bad, ok), ArgumentError);
    EXPECT_THROW(K::unifiedPushFence(ok, bad), ArgumentError);
  }
  // 128 characters is the longest id accepted, next to the 129 refused above.
  EXPECT_NO_THROW(K::remotePushConsent(QString(128, u'a'), ok));
  try {
    K::remotePushConsent(ok, QStringLiteral("x/y"));
    FAIL();
  } catch (const ArgumentError& e) {
    // The error names the parameter at fault, here the second argument.
    EXPECT_EQ(e.name(), QStringLiteral("deviceId"));
    EXPECT_EQ(e.message(), QStringLiteral("Invalid device"));
  }
}

TEST(JsonDecoding, RefusesHostileNestingAndAcceptsOrdinaryDepth) {
  // Nesting this deep could exhaust the stack of a recursive parser, so it has to end in an
  // exception.
  const QByteArray deep = QByteArray(200000, '[') + QByteArray(200000, ']');
  EXPECT_THROW(decodeJson(deep), FormatException);
  // Objects count towards the depth as arrays do: a hundred levels are already too many.
  const QByteArray deepObjects = QByteArray("{\"a\":").repeated(100) + "1" + QByteArray(100, '}');
  EXPECT_THROW(decodeJson(deepObjects), FormatException);
  // The limit is inclusive: exactly kMaxJsonDepth levels pass and one more is refused.
  const QByteArray fine = QByteArray(kMaxJsonDepth, '[') + QByteArray(kMaxJsonDepth, ']');
  EXPECT_NO_THROW(decodeJson(fine));
  EXPECT_THROW(decodeJson(QByteArray(kMaxJsonDepth + 1, '[') + QByteArray(kMaxJsonDepth + 1, ']')),
               FormatException);
}
