// Base64 in the forms the app exchanges.
#pragma once

#include <QByteArray>
#include <QString>

// URL-safe alphabet with "=" padding.
QString base64UrlEncode(const QByteArray& bytes);

// URL-safe alphabet with every "=" removed.
QString base64UrlEncodeUnpadded(const QByteArray& bytes);

// Decodes padded base64 in either alphabet (standard "+/" or URL-safe "-_",
// not mixed within one text). The length must be a multiple of four, padding
// appears only at the end and unused bits are zero; anything else is a
// FormatException.
QByteArray base64DecodePadded(const QString& text);
