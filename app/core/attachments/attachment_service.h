// Attachments: pictures prepared before sending, files encrypted with a fresh
// key per file and moved as blobs through the server, and received files
// decrypted into the user's documents.
#pragma once

#include <mls/secure_bytes.h>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

#include "core/base/json_value.h"
#include "core/net/api_client.h"
#include "core/storage/aes_gcm.h"
#include "core/storage/local_message_store.h"

// What the messaging service does for an attachment once its blob is on the
// server: sends the descriptor to the conversation as an attachment message
// and answers the outgoing message to archive.
class AttachmentMessageSender {
 public:
  virtual ~AttachmentMessageSender() = default;
  virtual QCoro::Task<LocalMessage> sendAttachmentMessage(QString conversationId, Json descriptor,
                                                          std::optional<qint64> expiresAtMs) = 0;
};

class AttachmentService {
 public:
  // A file of 1 to 52428800 bytes (50 MiB) can be sent.
  static constexpr qint64 kMaxFileSize = 52428800;

  AttachmentService(const ApiClient& api, AttachmentMessageSender& mls) : api(api), mls(mls) {}

  // Encrypts the file with a new key, uploads the blob under a random name
  // and sends its descriptor; answers the outgoing message. Empty or too
  // large files fail before anything is sent (see checkSendableSize). The
  // clear bytes are wiped once encrypted.
  QCoro::Task<LocalMessage> send(mls::SecureBytes clearBytes, QString conversationId, QString fileName,
                                 std::optional<qint64> expiresAtMs);

  // Downloads and decrypts the blob a descriptor names and saves the clear
  // file in the save folder; answers the saved file's path. A descriptor
  // with other lengths than a 12-byte nonce and a 16-byte tag, or a blob not
  // longer than both, fails with the StateError "Pièce jointe chiffrée
  // invalide". The key and the clear bytes are wiped in every case.
  QCoro::Task<QString> download(Json descriptor);

  // The documents directory + "/MerrowLantern".
  static QString saveFolder();

  // Checks a file's size before it is read or decoded: the ArgumentError
  // "Fichier vide" for 0 bytes, "Fichier supérieur à 50 Mio" above the limit.
  static void checkSendableSize(qint64 size);

  // The bytes to send for a picked file. JPEG and PNG pictures (by name) are
  // decoded with their orientation applied and encoded again without any
  // metadata; with `optimize`, a JPEG whose longer side is above 2048 pixels
  // is scaled down to 2048 and encoded at quality 82 (95 otherwise). The
  // decoder's allocation limit is raised for the picture, so every picture
  // within the sending limit is decoded and stripped. Other files, and
  // pictures that still do not decode, are returned unchanged. The picked
  // bytes (metadata included), the decoded pixels and every encoded buffer
  // are wiped when they are no longer needed; only the image codecs' own
  // working memory is out of reach.
  static mls::SecureBytes optimizeForSend(const QString& name, mls::SecureBytes bytes, bool optimize);

  // A whole file read into zeroizing memory (a clear file about to be
  // sent); nothing when it cannot be opened or read.
  static std::optional<mls::SecureBytes> readClearFile(const QString& path);

 private:
  // 24 random bytes as unpadded base64url, then ".blob": nothing of the
  // file's own name.
  static QString _opaqueName();

  const ApiClient& api;
  AttachmentMessageSender& mls;
  AesGcm aes;
};
