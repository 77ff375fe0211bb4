#include "core/attachment_service.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include "core/app_errors.h"

namespace {

constexpr int kMaxSide = 2048;
constexpr int kOptimizedQuality = 82;
constexpr int kOriginalQuality = 95;

// A copy that holds the pixels and nothing else: no text chunks or comments,
// no colour profile (the pixels are converted to sRGB first), no density or
// offset of the source.
QImage pixelsOnly(QImage image) {
  if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb))
    image.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
  QImage clean(image.size(), image.format());
  if (clean.isNull()) return clean;
  if (image.format() == QImage::Format_Indexed8 || image.format() == QImage::Format_Mono ||
      image.format() == QImage::Format_MonoLSB)
    clean.setColorTable(image.colorTable());
  const qsizetype lineBytes = qMin(image.bytesPerLine(), clean.bytesPerLine());
  for (int y = 0; y < image.height(); ++y)
    memcpy(clean.scanLine(y), image.constScanLine(y), size_t(lineBytes));
  return clean;
}

// The source bytes still hold their metadata: a picture that decoded but
// cannot be encoded again is a failure, not a reason to send the original.
QByteArray encodeOrFail(const QImage& image, const char* format, int quality) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  if (quality >= 0) writer.setQuality(quality);
  if (!writer.write(image))
    throw StateError(QStringLiteral("Image encoding failed: ") + writer.errorString());
  return out;
}

}  // namespace

void AttachmentService::checkSendableSize(qint64 size) {
  if (size <= 0) throw ArgumentError(QStringLiteral("Fichier vide"));
  if (size > kMaxFileSize) throw ArgumentError(QStringLiteral("Fichier supérieur à 50 Mio"));
}

QByteArray AttachmentService::optimizeForSend(const QString& name, const QByteArray& bytes, bool optimize) {
  const QString lower = name.toLower();
  const bool jpeg = lower.endsWith(QStringLiteral(".jpg")) || lower.endsWith(QStringLiteral(".jpeg"));
  const bool png = lower.endsWith(QStringLiteral(".png"));
  if (!jpeg && !png) return bytes;
  // Nothing above the sending limit is decoded.
  checkSendableSize(bytes.size());

  QBuffer input;
  input.setData(bytes);
  input.open(QIODevice::ReadOnly);
  QImageReader reader(&input);  // the format is recognised from the content
  reader.setAutoTransform(true);
  QImage decoded = reader.read();
  if (decoded.isNull()) return bytes;

  QImage image = pixelsOnly(std::move(decoded));
  if (image.isNull()) throw StateError(QStringLiteral("Image copy failed"));
  if (png) return encodeOrFail(image, "png", -1);
  if (optimize && (image.width() > kMaxSide || image.height() > kMaxSide)) {
    QSize target;
    if (image.width() >= image.height())
      target = QSize(kMaxSide, qMax(1, int(qint64(image.height()) * kMaxSide / image.width())));
    else
      target = QSize(qMax(1, int(qint64(image.width()) * kMaxSide / image.height())), kMaxSide);
    image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  return encodeOrFail(image, "jpeg", optimize ? kOptimizedQuality : kOriginalQuality);
}
