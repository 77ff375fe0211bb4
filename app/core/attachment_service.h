// Attachments: pictures prepared before sending, files encrypted with a fresh
// key per file and moved as blobs through the server.
#pragma once

#include <QByteArray>
#include <QString>

class AttachmentService {
 public:
  // A file of 1 to 52428800 bytes (50 MiB) can be sent.
  static constexpr qint64 kMaxFileSize = 52428800;

  // Checks a file's size before it is read or decoded: the ArgumentError
  // "Fichier vide" for 0 bytes, "Fichier supérieur à 50 Mio" above the limit.
  static void checkSendableSize(qint64 size);

  // The bytes to send for a picked file. JPEG and PNG pictures (by name) are
  // decoded with their orientation applied and encoded again without any
  // metadata; with `optimize`, a JPEG whose longer side is above 2048 pixels
  // is scaled down to 2048 and encoded at quality 82 (95 otherwise). Other
  // files, and pictures that do not decode, are returned unchanged.
  static QByteArray optimizeForSend(const QString& name, const QByteArray& bytes, bool optimize);
};
