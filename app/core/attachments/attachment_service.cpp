#include "core/attachments/attachment_service.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QTransform>

#include "core/attachments/attachment_export.h"
#include "core/base/app_errors.h"
#include "core/base/base64_codec.h"
#include "core/base/json_values.h"
#include "core/base/service_errors.h"
#include "core/base/wipe.h"
#include "core/context/app_paths.h"
#include "core/net/application_payload.h"

namespace {

constexpr int kMaxSide = 2048;
constexpr int kOptimizedQuality = 82;
constexpr int kOriginalQuality = 95;

// Zeros an image's pixels and lets the buffer go. Every image handled here
// is the sole holder of its buffer (so `bits()` copies nothing).
void wipePixels(QImage& image) {
  if (!image.isNull() && image.isDetached()) mls::secure_wipe(image.bits(), std::size_t(image.sizeInBytes()));
  image = QImage();
}

// Replaces `image` with `next`, wiping the pixels it replaces.
void replacePixels(QImage& image, QImage next) {
  wipePixels(image);
  image = std::move(next);
}

// A copy that holds the pixels and nothing else: no text chunks or comments,
// no colour profile (the pixels are converted to sRGB first), no density or
// offset of the source. The source's pixels are wiped.
QImage pixelsOnly(QImage& image) {
  if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb))
    image.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
  QImage clean(image.size(), image.format());
  if (!clean.isNull()) {
    if (image.format() == QImage::Format_Indexed8 || image.format() == QImage::Format_Mono ||
        image.format() == QImage::Format_MonoLSB)
      clean.setColorTable(image.colorTable());
    const qsizetype lineBytes = qMin(image.bytesPerLine(), clean.bytesPerLine());
    for (int y = 0; y < image.height(); ++y)
      memcpy(clean.scanLine(y), image.constScanLine(y), size_t(lineBytes));
  }
  wipePixels(image);
  return clean;
}

// Turns the decoded pixels upright as the picture's orientation says (the
// order of the image reader's own transform), wiping each version replaced.
void applyOrientation(QImage& image, QImageIOHandler::Transformations orientation) {
  if (orientation == QImageIOHandler::TransformationNone) return;
  if (orientation == QImageIOHandler::TransformationRotate270) {
    replacePixels(image, image.transformed(QTransform().rotate(270)));
    return;
  }
  const bool mirror = orientation & QImageIOHandler::TransformationMirror;
  const bool flip = orientation & QImageIOHandler::TransformationFlip;
  // In place: the image is the sole holder of its pixels.
  if (mirror || flip) image = std::move(image).mirrored(mirror, flip);
  if (orientation & QImageIOHandler::TransformationRotate90)
    replacePixels(image, image.transformed(QTransform().rotate(90)));
}

// A write-only device appending to zeroizing memory: the encoder's output
// never sits in a buffer that is freed without being wiped (its growth
// included).
class SecureSink : public QIODevice {
 public:
  explicit SecureSink(mls::SecureBytes& out) : out_(out) {
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
  }
  bool isSequential() const override { return true; }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char* data, qint64 size) override {
    const std::size_t at = out_.size();
    out_.resize(at + std::size_t(size));
    memcpy(out_.data() + at, data, std::size_t(size));
    return size;
  }

 private:
  mls::SecureBytes& out_;
};

// The source bytes still hold their metadata: a picture that decoded but
// cannot be encoded again is a failure, not a reason to send the original.
mls::SecureBytes encodeOrFail(const QImage& image, const char* format, int quality) {
  mls::SecureBytes out;
  SecureSink sink(out);
  QImageWriter writer(&sink, format);
  if (quality >= 0) writer.setQuality(quality);
  if (!writer.write(image)) throw StateError(QStringLiteral("Préparation de l’image impossible"));
  return out;
}

// The size whose longer side is 2048 pixels, proportions kept (a square is
// scaled by its width).
QSize scaledToMaxSide(const QSize& size) {
  if (size.width() >= size.height())
    return QSize(kMaxSide, qMax(1, int(qint64(size.height()) * kMaxSide / size.width())));
  return QSize(qMax(1, int(qint64(size.width()) * kMaxSide / size.height())), kMaxSide);
}

// Raises the decoder's allocation limit for one picture of `size` (8 bytes a
// pixel at most) so that any picture within the sending limit decodes; the
// user picked the file, and one that still cannot be allocated simply does
// not decode. Restores the limit afterwards.
struct AllocationLimit {
  int previous;
  explicit AllocationLimit(const QSize& size) : previous(QImageReader::allocationLimit()) {
    if (!size.isValid() || previous <= 0) return;
    const qint64 neededMiB = qint64(size.width()) * size.height() * 8 / (1024 * 1024) + 1;
    if (neededMiB > previous) QImageReader::setAllocationLimit(int(qMin<qint64>(neededMiB, INT_MAX)));
  }
  ~AllocationLimit() { QImageReader::setAllocationLimit(previous); }
};

const QString kInvalidBlob = QStringLiteral("Pièce jointe chiffrée invalide");

}  // namespace

QString AttachmentService::saveFolder() {
  return QDir(app_paths::documents()).filePath(QStringLiteral("MerrowLantern"));
}

QString AttachmentService::_opaqueName() {
  return base64UrlEncodeUnpadded(AesGcm::randomBytes(24)) + QStringLiteral(".blob");
}

QCoro::Task<LocalMessage> AttachmentService::send(mls::SecureBytes clearBytes, QString conversationId,
                                                  QString fileName, std::optional<qint64> expiresAtMs) {
  checkSendableSize(qint64(clearBytes.size()));
  const qint64 clearSize = qint64(clearBytes.size());
  mls::SecureBytes key = AesGcm::newKey();
  const QByteArray blob = aes.seal(key, clearBytes.data(), clearBytes.size());
  // The clear bytes are no longer needed once encrypted.
  clearBytes.wipe();
  const QString blobName = _opaqueName();
  const Json created = co_await api.createAttachment(blobName, conversationId, expiresAtMs, blob.size());
  const Json* id = json_values::member(created, "id");
  const QString attachmentId = id ? jsonText(*id) : QStringLiteral("null");
  co_await api.uploadAttachmentBlob(attachmentId, blob);

  QByteArray keyBytes(reinterpret_cast<const char*>(key.data()), qsizetype(key.size()));
  key.wipe();
  Json descriptor = attachmentDescriptor(attachmentId, fileName, clearSize, keyBytes);
  wipeBytes(keyBytes);
  LocalMessage message =
      co_await mls.sendAttachmentMessage(conversationId, std::move(descriptor), expiresAtMs);
  co_return message;
}

QCoro::Task<QString> AttachmentService::download(Json descriptor) {
  // Only the lengths this system writes are accepted: a peer must not be able
  // to choose a truncated tag.
  const qint64 nonceLength = json_values::optionalInt(descriptor, "nonce_length").value_or(12);
  const qint64 tagLength = json_values::optionalInt(descriptor, "mac_length").value_or(16);
  if (nonceLength != qint64(AesGcm::kNonceLength) || tagLength != qint64(AesGcm::kTagLength))
    throw StateError(kInvalidBlob);

  // (Arguments of a co_await are named first: GCC 12 destroys a temporary of
  // a conditional expression inside a co_await expression twice.)
  const Json* id = json_values::member(descriptor, "id");
  const QString attachmentId = id ? jsonText(*id) : QStringLiteral("null");
  const QByteArray blob = co_await api.downloadAttachmentBlob(attachmentId);
  if (nonceLength + tagLength >= blob.size()) throw StateError(kInvalidBlob);

  const Json* keyValue = json_values::member(descriptor, "key");
  QByteArray keyBytes = base64DecodePadded(keyValue ? jsonText(*keyValue) : QStringLiteral("null"));
  mls::SecureBytes key(reinterpret_cast<const uint8_t*>(keyBytes.constData()), std::size_t(keyBytes.size()));
  wipeBytes(keyBytes);
  mls::SecureBytes clear;
  try {
    clear = aes.open(key, reinterpret_cast<const uint8_t*>(blob.constData()), std::size_t(blob.size()));
    key.wipe();
    const QString name = jsonOptionalText(descriptor, "name").value_or(QStringLiteral("fichier"));
    const QString path = AttachmentExport::saveClearBytes(clear, saveFolder(), name);
    clear.wipe();
    co_return path;
  } catch (...) {
    key.wipe();
    clear.wipe();
    throw;
  }
}

void AttachmentService::checkSendableSize(qint64 size) {
  if (size <= 0) throw ArgumentError(QStringLiteral("Fichier vide"));
  if (size > kMaxFileSize) throw ArgumentError(QStringLiteral("Fichier supérieur à 50 Mio"));
}

std::optional<mls::SecureBytes> AttachmentService::readClearFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // Read in place, growing only if the file grew since its size was taken
  // (every buffer given up on the way is wiped).
  mls::SecureBytes bytes(std::size_t(qMax<qint64>(file.size(), 0)) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const qint64 n = file.read(reinterpret_cast<char*>(bytes.data() + used), qint64(bytes.size() - used));
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += std::size_t(n);
  }
  bytes.resize(used);
  return bytes;
}

mls::SecureBytes AttachmentService::optimizeForSend(const QString& name, mls::SecureBytes bytes,
                                                    bool optimize) {
  const QString lower = name.toLower();
  const bool jpeg = lower.endsWith(QStringLiteral(".jpg")) || lower.endsWith(QStringLiteral(".jpeg"));
  const bool png = lower.endsWith(QStringLiteral(".png"));
  if (!jpeg && !png) return bytes;
  // Nothing above the sending limit is decoded.
  checkSendableSize(qint64(bytes.size()));

  QImage decoded;
  QImageIOHandler::Transformations orientation = QImageIOHandler::TransformationNone;
  {
    // The decoder reads the picked bytes where they are (no copy of them);
    // it and its device are gone before those bytes are wiped.
    QBuffer input;
    input.setData(
        QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
    input.open(QIODevice::ReadOnly);
    QImageReader reader(&input);  // the format is recognised from the content
    // The orientation is applied below, so that no turned copy is left unwiped.
    reader.setAutoTransform(false);
    const QSize stored = reader.size();
    if (!stored.isValid()) return bytes;  // not a picture the decoder knows
    orientation = reader.transformation();
    const bool downscale = jpeg && optimize && (stored.width() > kMaxSide || stored.height() > kMaxSide);
    // A large photo is decoded straight at its target size (the decoder
    // scales while decoding); the orientation is applied afterwards, and
    // the longer side stays the longer side.
    if (downscale) reader.setScaledSize(scaledToMaxSide(stored));
    // The decoder refuses pictures above its allocation limit; today's
    // cameras exceed its default, and such a photo must not go out with its
    // metadata.
    AllocationLimit limit(downscale ? QSize() : stored);
    decoded = reader.read();
  }
  if (decoded.isNull()) return bytes;

  QImage image = pixelsOnly(decoded);
  if (image.isNull()) return bytes;  // no memory for the copy: as a picture that does not decode
  // The picked original, metadata included, is no longer needed.
  bytes.wipe();
  applyOrientation(image, orientation);
  mls::SecureBytes out;
  try {
    if (png) {
      out = encodeOrFail(image, "png", -1);
    } else {
      if (optimize && (image.width() > kMaxSide || image.height() > kMaxSide))
        replacePixels(image, image.scaled(scaledToMaxSide(image.size()), Qt::IgnoreAspectRatio,
                                          Qt::SmoothTransformation));
      out = encodeOrFail(image, "jpeg", optimize ? kOptimizedQuality : kOriginalQuality);
    }
  } catch (...) {
    wipePixels(image);
    throw;
  }
  wipePixels(image);
  return out;
}
