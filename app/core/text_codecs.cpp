/*
 * Turns bytes and text into base64url and back, and bytes into text; the decoders answer no value
 * for malformed input. The unpadded decoder restores the padding and hands over to the padded one,
 * which checks every character itself before Qt decodes.
 */
#include "core/text_codecs.h"

#include <QStringDecoder>

namespace text_codecs {

QString b64url(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

QString b64urlUnpadded(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString b64Text(const QString& text) { return b64url(text.toUtf8()); }

QString b64TextUnpadded(const QString& text) { return b64urlUnpadded(text.toUtf8()); }

std::optional<QByteArray> decodeB64(const QString& text) {
  // Both alphabets are accepted, the padding is required and nothing else may
  // appear in the text.
  if (text.size() % 4 != 0) return std::nullopt;
  // One byte per UTF-16 unit, so index i means the same place in both.
  QByteArray in = text.toLatin1();
  qsizetype pad = 0;
  for (qsizetype i = 0; i < in.size(); ++i) {
    char c = in[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '+' || c == '/';
    if (c == '=') {
      // Padding fits only in the last two places: "Q=I=" fails here, and "QQ=A" fails below
      // because a letter follows padding.
      if (i < in.size() - 2) return std::nullopt;
      ++pad;
    } else if (!alpha || pad > 0 || text[i].unicode() > 0x7f) {
      return std::nullopt;
    }
  }
  in.replace('+', '-').replace('/', '_');
  auto res = QByteArray::fromBase64Encoding(
      in, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!res) return std::nullopt;
  return res.decoded;
}

std::optional<QByteArray> decodeB64Unpadded(const QString& text) {
  if (text.contains(QLatin1Char('='))) return std::nullopt;
  // "QUI" becomes "QUI="; a lone "Q" becomes "Q===", which decodeB64 refuses.
  QString padded = text;
  while (padded.size() % 4 != 0) padded += QLatin1Char('=');
  return decodeB64(padded);
}

std::optional<QString> decodeUtf8(const QByteArray& bytes) {
  // ConvertInitialBom keeps a leading byte order mark in the text.
  QStringDecoder decoder(QStringDecoder::Utf8,
                         QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  QString out = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return out;
}

}  // namespace text_codecs
