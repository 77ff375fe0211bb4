/*
 * Encodes bytes with Qt but decodes by hand, so that wrong lengths, stray characters, mixed
 * alphabets and non-zero spare bits are refused.
 */
#include "core/base/base64_codec.h"

#include "core/base/app_errors.h"

QString base64UrlEncode(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

QString base64UrlEncodeUnpadded(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

namespace {

// Gives a digit's value from 0 to 63, or -1 for anything else, and flags which alphabet the last
// two values came from.
int digitValue(QChar c, bool& standard, bool& urlSafe) {
  const char16_t u = c.unicode();
  if (u >= 'A' && u <= 'Z') return u - 'A';
  if (u >= 'a' && u <= 'z') return u - 'a' + 26;
  if (u >= '0' && u <= '9') return u - '0' + 52;
  if (u == '+' || u == '/') {
    standard = true;
    return u == '+' ? 62 : 63;
  }
  if (u == '-' || u == '_') {
    urlSafe = true;
    return u == '-' ? 62 : 63;
  }
  return -1;
}

[[noreturn]] void invalid(const char* why) { throw FormatException(QString::fromLatin1(why)); }

}  // namespace

QByteArray base64DecodePadded(const QString& text) {
  const qsizetype n = text.size();
  if (n % 4 != 0) invalid("Invalid base64 length, must be a multiple of four");
  qsizetype padding = 0;
  // At most two "=" count as padding; a further one stays in the loop and is refused as a
  // character.
  if (n > 0 && text[n - 1] == u'=') padding = (n > 1 && text[n - 2] == u'=') ? 2 : 1;
  bool standard = false;
  bool urlSafe = false;
  QByteArray out;
  out.reserve(n / 4 * 3);
  uint32_t acc = 0;
  for (qsizetype i = 0; i < n - padding; ++i) {
    const int v = digitValue(text[i], standard, urlSafe);
    if (v < 0) invalid("Invalid base64 character");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (i % 4 == 3) {
      out.append(static_cast<char>((acc >> 16) & 0xFF));
      out.append(static_cast<char>((acc >> 8) & 0xFF));
      out.append(static_cast<char>(acc & 0xFF));
      // After the loop acc holds just the digits of an unfinished group.
      acc = 0;
    }
  }
  if (standard && urlSafe) invalid("Invalid base64: mixed alphabets");
  if (padding == 2) {
    // Two digits carry 12 bits, 4 of them spare: "TQ==" gives 19 and 16, so acc is 1232 and the
    // byte 77; "TR==" leaves a spare bit set and fails.
    if ((acc & 0x0F) != 0) invalid("Invalid base64 padding bits");
    out.append(static_cast<char>((acc >> 4) & 0xFF));
  } else if (padding == 1) {
    // Three digits carry 18 bits: two bytes and 2 spare bits.
    if ((acc & 0x03) != 0) invalid("Invalid base64 padding bits");
    out.append(static_cast<char>((acc >> 10) & 0xFF));
    out.append(static_cast<char>((acc >> 2) & 0xFF));
  }
  return out;
}
