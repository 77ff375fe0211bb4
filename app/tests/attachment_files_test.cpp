/*
 * Exercises the attachment steps that need no server: saving clear bytes under a cleaned, unused
 * file name, and preparing a picked file for sending. The picture tests build an image, wrap it
 * with metadata, pass it through `prepared` and then inspect the encoded result, both by its
 * structure and by a raw search for the planted texts. Several of them first assert that the
 * source really holds the metadata, since its absence afterwards would otherwise prove nothing.
 * Wiping is observed through one process-wide hook, so a `WipeLog` must be alive during the call
 * it measures and two must not overlap.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QTemporaryDir>
#include <mutex>
#include <utility>
#include <vector>

#include "core/attachments/attachment_export.h"
#include "core/attachments/attachment_service.h"
#include "core/base/app_errors.h"
#include "core/base/service_errors.h"
#include "image_fixtures.h"

namespace {

using namespace image_fixtures;

// The bytes prepared for sending, as public bytes the checks can read.
QByteArray prepared(const QString& name, const QByteArray& bytes, bool optimize) {
  // The input is copied into a temporary SecureBytes that the call takes over, so the caller's
  // array stays intact and can be compared with the result.
  const mls::SecureBytes out = AttachmentService::optimizeForSend(
      name, mls::SecureBytes(reinterpret_cast<const uint8_t*>(bytes.constData()), std::size_t(bytes.size())),
      optimize);
  return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
}

// The rows fix the order of the steps. Forbidden characters become underscores first, then dots
// and spaces are trimmed at both ends: "../../etc/passwd" turns into ".._.._etc_passwd" and then
// "_.._etc_passwd". A name with nothing left becomes "fichier". Reserved device names match
// without regard to case and only on the whole stem, so "nul.tar.gz", whose stem is "nul.tar", is
// left alone.
TEST(AttachmentExportTest, SafeNameTable) {
  // The stem is cut to 96 UTF-16 units and the extension is kept on top, so 100 x's and ".pdf"
  // give 96 x's and ".pdf". The emoji takes units 96 and 97; cutting between them would leave half
  // a surrogate pair, so it is dropped whole and 95 z's remain.
  const std::pair<QString, QString> cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"a/b.txt", "a_b.txt"},
      {"a\\b:c*d?e\"f<g>h|i.txt", "a_b_c_d_e_f_g_h_i.txt"},
      {QString("tab\there\x01.txt"), "tab_here_.txt"},
      {QString("del") + QChar(0x7f) + ".txt", "del_.txt"},
      {"...", "fichier"},
      {"   ", "fichier"},
      {"", "fichier"},
      {" . .. ", "fichier"},
      {".bashrc", "bashrc"},
      {"..hidden.tar.gz.. ", "hidden.tar.gz"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"CON.txt", "fichier_CON.txt"},
      {"con", "fichier_con"},
      {"Lpt9.log", "fichier_Lpt9.log"},
      {"com0.txt", "com0.txt"},
      {"console.txt", "console.txt"},
      {"nul.tar.gz", "nul.tar.gz"},
      {"report.abcdefghijklmno", "report.abcdefghijklmno"},    // extension of 16 with its dot
      {"report.abcdefghijklmnop", "report.abcdefghijklmnop"},  // 17: no extension, whole name is the stem
      {QString(100, 'x') + ".pdf", QString(96, 'x') + ".pdf"},
      {QString(120, 'y'), QString(96, 'y')},
      {QString(95, 'z') + QString::fromUtf8("😀") + ".png", QString(95, 'z') + ".png"},
      {QString::fromUtf8("Événement été.png"), QString::fromUtf8("Événement été.png")},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name.toStdString());
    EXPECT_EQ(AttachmentExport::safeName(name), expected);
  }
}

TEST(AttachmentExportTest, SavesUnderFreeNamesWithoutOverwriting) {
  QTemporaryDir dir;
  // Neither level exists yet, so the first save has to create the whole path.
  const QString folder = dir.path() + "/nested/MerrowLantern";
  const mls::SecureBytes first(std::string_view("first"));
  const mls::SecureBytes second(std::string_view("second"));
  struct Case {
    QString name;
    // Held by reference, so both buffers must outlive the table.
    const mls::SecureBytes& bytes;
    QString expectedName;
  };
  // The order of the rows matters, because each save leaves a file that later rows can collide
  // with. ".jpg" loses its dot and takes "jpg", which pushes the next row to "jpg (1)"; likewise
  // the empty name takes "fichier" before "..." asks for it.
  const Case cases[] = {
      {"photo.jpg", first, "photo.jpg"},
      {"photo.jpg", second, "photo (1).jpg"},
      {"photo.jpg", second, "photo (2).jpg"},
      {"a/photo.jpg", first, "a_photo.jpg"},
      {".jpg", first, "jpg"},
      {"jpg", first, "jpg (1)"},
      {"CON", first, "fichier_CON"},
      {"", first, "fichier"},
      {"...", first, "fichier (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    const QString path = AttachmentExport::saveClearBytes(c.bytes, folder, c.name);
    EXPECT_EQ(QFileInfo(path).fileName(), c.expectedName);
    // The slash in "a/photo.jpg" must not lead into a subfolder: every file lands directly in the
    // requested folder.
    EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(folder).absoluteFilePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(),
              QByteArray(reinterpret_cast<const char*>(c.bytes.data()), qsizetype(c.bytes.size())));
  }
  // The first file was not touched by the later saves of the same name.
  QFile original(folder + "/photo.jpg");
  ASSERT_TRUE(original.open(QIODevice::ReadOnly));
  EXPECT_EQ(original.readAll(), "first");
}

TEST(AttachmentExportTest, ThousandTakenNamesFail) {
  QTemporaryDir dir;
  // Occupies "n.txt" and "n (1).txt" to "n (999).txt", 1000 names in all. The save must then give
  // up instead of going on to "n (1000).txt".
  for (int i = 0; i < 1000; ++i) {
    QFile f(dir.path() + (i == 0 ? QString("/n.txt") : QString("/n (%1).txt").arg(i)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  try {
    AttachmentExport::saveClearBytes(mls::SecureBytes(std::string_view("x")), dir.path(), "n.txt");
    ADD_FAILURE() << "saved";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "Trop de fichiers portant le même nom");
  }
  // A folder that cannot be created is the platform's failure.
  QFile blocker(dir.path() + "/file");
  // Opening for writing creates a regular file, so no folder "sub" can be made beneath it.
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  EXPECT_THROW(AttachmentExport::saveClearBytes(mls::SecureBytes(std::string_view("x")),
                                                dir.path() + "/file/sub", "n.txt"),
               FileSystemError);
}

QImage gradient(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    // RGB32 stores four bytes per pixel, which is what lets a scan line be written as QRgb values;
    // qRgb also sets the alpha byte to 0xff, as the format expects.
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) line[x] = qRgb((x * 255) / w, (y * 255) / h, 128);
  }
  return image;
}

void expectNoJpegMetadata(const QByteArray& jpeg) {
  for (const Segment& s : jpegSegments(jpeg)) {
    SCOPED_TRACE(int(s.marker));
    // Only the JFIF header may precede the image data; no Exif, XMP, ICC,
    // Photoshop or comment segment.
    EXPECT_FALSE(s.marker >= 0xE1 && s.marker <= 0xEF);
    EXPECT_NE(s.marker, 0xFE);
    if (s.marker == 0xE0) {
      // The explicit length of 5 keeps the terminating NUL in the prefix; a plain C string would
      // stop at "JFIF".
      EXPECT_TRUE(s.payload.startsWith(QByteArray("JFIF\0", 5)));
    }
  }
  // The raw search also catches text that survived outside the segments walked above.
  EXPECT_FALSE(jpeg.contains("Exif"));
  EXPECT_FALSE(jpeg.contains("SpyCam"));
  EXPECT_FALSE(jpeg.contains("secret comment"));
}

TEST(ImagePreparationTest, LargeJpegIsScaledAndStrippedOfExifAndGps) {
  const QByteArray source = jpegWithExif(gradient(4000, 3000), 1);
  // The fixture does carry what must go.
  ASSERT_TRUE(source.contains("SpyCam"));
  ASSERT_TRUE(source.contains("secret comment"));
  ASSERT_EQ(jpegSize(source), QSize(4000, 3000));

  const QByteArray optimized = prepared("IMG_0001.JPG", source, true);
  // The longer side goes from 4000 to 2048, a factor of 0.512, and 3000 * 0.512 = 1536.
  EXPECT_EQ(jpegSize(optimized), QSize(2048, 1536));
  // The quantisation table reveals the encoding quality: 82 when optimizing, 95 when the full size
  // is kept.
  EXPECT_EQ(jpegLuminanceTable(optimized), referenceLuminanceTable(82));
  expectNoJpegMetadata(optimized);

  // Turning optimization off only keeps the dimensions; the picture is still encoded again, which
  // is how its metadata goes.
  const QByteArray original = prepared("photo.jpeg", source, false);
  EXPECT_EQ(jpegSize(original), QSize(4000, 3000));
  EXPECT_EQ(jpegLuminanceTable(original), referenceLuminanceTable(95));
  expectNoJpegMetadata(original);

  // Taken upright (orientation 6): scaled on its longer side, then turned.
  const QByteArray turned = prepared("portrait.jpg", jpegWithExif(gradient(4000, 3000), 6), true);
  EXPECT_EQ(jpegSize(turned), QSize(1536, 2048));
  expectNoJpegMetadata(turned);
}

TEST(ImagePreparationTest, PhotosAboveTheDecodersDefaultLimitAreStrippedToo) {
  // 34.6 megapixels: more than the decoder accepts by default (128 MiB).
  const QByteArray source = jpegWithExif(gradient(6400, 5400), 1);
  ASSERT_TRUE(QImage::fromData(source).isNull());  // the default limit refuses it
  const QByteArray optimized = prepared("big.jpg", source, true);
  EXPECT_EQ(jpegSize(optimized), QSize(2048, 1728));
  expectNoJpegMetadata(optimized);
  const QByteArray original = prepared("big.jpg", source, false);
  EXPECT_EQ(jpegSize(original), QSize(6400, 5400));
  expectNoJpegMetadata(original);
  // The limit is back to what it was.
  EXPECT_TRUE(QImage::fromData(source).isNull());

  // A header claiming 60000 x 60000 pixels over 8 x 8 pixels of data does
  // not decode: it goes out as it is, like any file that is no picture.
  QByteArray bomb = encode(gradient(8, 8), "png");
  // In a PNG the 8-byte signature, 4-byte length and 4-byte "IHDR" type put the width at offset 16
  // and the height at 20, both big-endian. 0x0000EA60 is 60000.
  for (int offset : {16, 20}) {
    bomb[offset] = 0;
    bomb[offset + 1] = 0;
    bomb[offset + 2] = char(0xEA);
    bomb[offset + 3] = char(0x60);
  }
  // The chunk checksum covers the type and the 13 data bytes, 17 bytes from offset 12, and is
  // stored right after them at 29. It is recomputed so that the claimed size, not a bad checksum,
  // is what the decoder meets.
  QByteArray ihdr = bomb.mid(12, 17);
  const uint32_t crc = crc32(ihdr);
  for (int i = 0; i < 4; ++i) bomb[29 + i] = char((crc >> (8 * (3 - i))) & 0xff);
  EXPECT_EQ(prepared("bomb.png", bomb, true), bomb);
}

TEST(ImagePreparationTest, ScalingKeepsProportionsOnTheLongerSide) {
  // The shorter side is rounded down: 10 * 2048 / 2049 is 9.995 and gives 9. A picture whose
  // longer side is exactly 2048 is not scaled.
  const std::pair<QSize, QSize> cases[] = {
      {{3000, 3000}, {2048, 2048}},
      {{1000, 4096}, {500, 2048}},
      {{2049, 10}, {2048, 9}},
      {{2048, 1000}, {2048, 1000}},
  };
  for (const auto& [size, expected] : cases) {
    SCOPED_TRACE(size.width());
    QByteArray jpeg = encode(gradient(size.width(), size.height()), "jpeg", 90);
    EXPECT_EQ(jpegSize(prepared("p.jpg", jpeg, true)), expected);
  }
}

TEST(ImagePreparationTest, OrientationIsAppliedToThePixels) {
  // Left half red, right half blue, stored with orientation 6 (to be turned
  // a quarter clockwise for display).
  QImage image(40, 20, QImage::Format_RGB32);
  image.fill(Qt::blue);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) image.setPixel(x, y, qRgb(255, 0, 0));
  const QByteArray out = prepared("turned.jpg", jpegWithExif(image, 6), true);
  expectNoJpegMetadata(out);
  QImage decoded = QImage::fromData(out);
  ASSERT_EQ(decoded.size(), QSize(20, 40));
  // A quarter turn clockwise brings the left edge to the top, so red fills rows 0 to 19 and blue
  // rows 20 to 39. JPEG is lossy, hence thresholds instead of exact colours and sample points far
  // from the border between the halves.
  EXPECT_GT(qRed(decoded.pixel(10, 5)), 200);
  EXPECT_LT(qBlue(decoded.pixel(10, 5)), 60);
  EXPECT_GT(qBlue(decoded.pixel(10, 35)), 200);
  EXPECT_LT(qRed(decoded.pixel(10, 35)), 60);
}

TEST(ImagePreparationTest, PngKeepsItsSizeAndLosesItsTextChunks) {
  // The width exceeds 2048 on purpose: unlike a JPEG, a PNG is not scaled even when optimizing.
  // The half-transparent fill checks that alpha survives.
  QImage image(2500, 60, QImage::Format_ARGB32);
  image.fill(qRgba(10, 200, 30, 128));
  const QByteArray source = pngWithText(image);
  const QList<QByteArray> sourceChunks = pngChunkTypes(source);
  ASSERT_TRUE(sourceChunks.contains("tEXt"));
  ASSERT_TRUE(sourceChunks.contains("iTXt"));
  ASSERT_TRUE(sourceChunks.contains("eXIf"));
  ASSERT_EQ(QImage::fromData(source).text("Author"), "Eve");

  const QByteArray out = prepared("shot.PNG", source, true);
  QImage decoded = QImage::fromData(out, "PNG");
  EXPECT_EQ(decoded.size(), QSize(2500, 60));
  EXPECT_EQ(decoded.pixel(5, 5), qRgba(10, 200, 30, 128));
  EXPECT_TRUE(decoded.textKeys().isEmpty());
  for (const QByteArray& type : pngChunkTypes(out)) {
    SCOPED_TRACE(type.toStdString());
    // An allow list, so a chunk type nobody thought of fails the test as well.
    EXPECT_TRUE(type == "IHDR" || type == "PLTE" || type == "tRNS" || type == "IDAT" || type == "IEND" ||
                type == "pHYs");
  }
  EXPECT_FALSE(out.contains("Eve"));
  EXPECT_FALSE(out.contains("secret comment"));
}

// The buffers wiped while it lives: address and length of each.
struct WipeLog {
  // The hook is a plain function without a context argument, so the log has to live in static
  // storage, and a mutex guards it in case buffers are wiped on other threads.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<const void*, std::size_t>>& ranges() {
    static std::vector<std::pair<const void*, std::size_t>> r;
    return r;
  }
  // Addresses are kept for comparison only and must not be dereferenced, as the buffer may be
  // freed by then.
  static void observe(const void* p, std::size_t n, bool wiped) {
    if (!wiped) return;
    std::lock_guard<std::mutex> lock(mutex());
    ranges().emplace_back(p, n);
  }
  WipeLog() {
    // Clears what an earlier log left behind, before the observer is installed and can add
    // entries.
    ranges().clear();
    mls::set_wipe_observer(&observe);
  }
  ~WipeLog() { mls::set_wipe_observer(nullptr); }
  // The wipe must start exactly at `p`; a longer one counts, a range that merely contains `p` does
  // not.
  bool covers(const void* p, std::size_t n) const {
    std::lock_guard<std::mutex> lock(mutex());
    for (const auto& r : ranges())
      if (r.first == p && r.second >= n) return true;
    return false;
  }
  // Counts wipes, not distinct buffers: memory reused at one address and wiped twice counts twice.
  int atLeast(std::size_t n) const {
    std::lock_guard<std::mutex> lock(mutex());
    int count = 0;
    for (const auto& r : ranges()) count += r.second >= n ? 1 : 0;
    return count;
  }
};

TEST(ImagePreparationTest, ThePickedBytesAndTheDecodedPixelsAreWiped) {
  struct Case {
    const char* name;
    QByteArray source;
    bool optimize;
    int pixelBuffers;  // decoded, stripped copy, and one more per turn or scaling
  };
  const Case cases[] = {
      {"photo.jpg", jpegWithExif(gradient(300, 200), 1), false, 2},
      {"upright.jpg", jpegWithExif(gradient(300, 200), 6), true, 3},
      {"shot.png", pngWithText(gradient(300, 200)), true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mls::SecureBytes picked(reinterpret_cast<const uint8_t*>(c.source.constData()),
                            std::size_t(c.source.size()));
    // Address and size are noted before the move, after which `picked` no longer describes the
    // buffer. The log starts later still, so wipes made during the setup are left out.
    const void* original = picked.data();
    const std::size_t size = picked.size();
    WipeLog log;
    const mls::SecureBytes out = AttachmentService::optimizeForSend(c.name, std::move(picked), c.optimize);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(log.covers(original, size));
    // 300 * 200 pixels at 4 bytes are 240,000 bytes, the size of one full pixel buffer.
    // "upright.jpg" needs a third one for its turn; at 300 pixels it is not scaled.
    EXPECT_GE(log.atLeast(300 * 200 * 4), c.pixelBuffers);
  }
}

TEST(ImagePreparationTest, OtherFilesAndUndecodablePicturesPassUnchanged) {
  const QByteArray notes("plain notes, not a picture");
  EXPECT_EQ(prepared("notes.txt", notes, true), notes);
  // The name asks for picture handling, but decoding fails and the bytes come back as they were.
  EXPECT_EQ(prepared("fake.jpg", notes, true), notes);
  // A PNG named .txt is sent as picked.
  const QByteArray png = pngWithText(gradient(10, 10));
  EXPECT_EQ(prepared("image.txt", png, true), png);
  // The decoder recognises the format from the content, not from the name.
  const QByteArray jpegAsPng = prepared("photo.png", jpegWithExif(gradient(30, 20), 1), true);
  EXPECT_TRUE(jpegAsPng.startsWith("\x89PNG"));
  EXPECT_FALSE(jpegAsPng.contains("SpyCam"));
}

TEST(ImagePreparationTest, SizeLimitIsCheckedBeforeDecoding) {
  EXPECT_NO_THROW(AttachmentService::checkSendableSize(1));
  // 50 * 1024 * 1024 bytes, the largest size accepted; one more is refused below.
  EXPECT_NO_THROW(AttachmentService::checkSendableSize(52428800));
  for (qint64 size : {qint64(0), qint64(52428801)}) {
    try {
      AttachmentService::checkSendableSize(size);
      ADD_FAILURE() << size;
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.message(), size == 0 ? "Fichier vide" : "Fichier supérieur à 50 Mio");
    }
  }
  QByteArray huge(52428801, '\0');
  // An undecodable picture would otherwise come back unchanged, so the exception shows that
  // `optimizeForSend` applies the limit itself.
  EXPECT_THROW(prepared("huge.png", huge, true), ArgumentError);
}

}  // namespace
