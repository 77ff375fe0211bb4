// Base64url and strict UTF-8 codecs used for keys, file names and archives.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace text_codecs {

// base64url of the UTF-8 bytes of `text`, "=" padding kept.
QString b64Text(const QString& text);
// base64url of the UTF-8 bytes of `text`, every "=" removed.
QString b64TextUnpadded(const QString& text);
// base64url of bytes, padding kept / removed.
QString b64url(const QByteArray& bytes);
QString b64urlUnpadded(const QByteArray& bytes);

// Decodes base64url (or standard) text with its padding; none when the text
// is not a valid encoding.
std::optional<QByteArray> decodeB64(const QString& text);
// Decodes unpadded base64url: the padding is restored first.
std::optional<QByteArray> decodeB64Unpadded(const QString& text);

// Strict UTF-8: none when the bytes are malformed.
std::optional<QString> decodeUtf8(const QByteArray& bytes);

}  // namespace text_codecs
