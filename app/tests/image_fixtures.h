// Picture fixtures and inspection of encoded bytes: JPEG segments (with an
// Exif block carrying GPS data spliced in) and PNG chunks.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <QList>
#include <QPainter>
#include <cstdint>
#include <string>
#include <vector>

namespace image_fixtures {

inline QByteArray encode(const QImage& image, const char* format, int quality = -1,
                         const QString& comment = {}) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  if (quality >= 0) writer.setQuality(quality);
  if (!comment.isEmpty()) writer.setText(QStringLiteral("Description"), comment);
  writer.write(image);
  return out;
}

// Little-endian TIFF pieces.
inline void put16(QByteArray& b, uint16_t v) {
  b.append(char(v & 0xff));
  b.append(char(v >> 8));
}
inline void put32(QByteArray& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xff));
}

// An APP1 Exif segment: IFD0 with Make, Orientation and a GPS IFD pointer;
// the GPS IFD with latitude and longitude.
inline QByteArray exifSegment(uint16_t orientation) {
  QByteArray tiff("II*\0", 4);
  put32(tiff, 8);
  // IFD0 at 8: 3 entries (12 bytes each) + next-IFD offset.
  const uint32_t ifd0Size = 2 + 3 * 12 + 4;
  const uint32_t makeOffset = 8 + ifd0Size;   // "SpyCam\0\0"
  const uint32_t gpsOffset = makeOffset + 8;  // GPS IFD
  const uint32_t gpsSize = 2 + 4 * 12 + 4;
  const uint32_t latOffset = gpsOffset + gpsSize;  // 3 rationals
  const uint32_t lonOffset = latOffset + 24;
  put16(tiff, 3);
  put16(tiff, 0x010F);  // Make, ASCII
  put16(tiff, 2);
  put32(tiff, 7);
  put32(tiff, makeOffset);
  put16(tiff, 0x0112);  // Orientation, SHORT
  put16(tiff, 3);
  put32(tiff, 1);
  put16(tiff, orientation);
  put16(tiff, 0);
  put16(tiff, 0x8825);  // GPS IFD pointer, LONG
  put16(tiff, 4);
  put32(tiff, 1);
  put32(tiff, gpsOffset);
  put32(tiff, 0);
  tiff.append("SpyCam\0\0", 8);
  put16(tiff, 4);
  put16(tiff, 0x0001);  // GPSLatitudeRef "N"
  put16(tiff, 2);
  put32(tiff, 2);
  tiff.append("N\0\0\0", 4);
  put16(tiff, 0x0002);  // GPSLatitude
  put16(tiff, 5);
  put32(tiff, 3);
  put32(tiff, latOffset);
  put16(tiff, 0x0003);  // GPSLongitudeRef "E"
  put16(tiff, 2);
  put32(tiff, 2);
  tiff.append("E\0\0\0", 4);
  put16(tiff, 0x0004);  // GPSLongitude
  put16(tiff, 5);
  put32(tiff, 3);
  put32(tiff, lonOffset);
  put32(tiff, 0);
  for (uint32_t v : {48u, 1u, 51u, 1u, 2997u, 100u, 2u, 1u, 17u, 1u, 4050u, 100u}) put32(tiff, v);
  QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
  QByteArray segment("\xFF\xE1", 2);
  const int length = int(payload.size()) + 2;
  segment.append(char(length >> 8));
  segment.append(char(length & 0xff));
  return segment + payload;
}

// A JPEG with an Exif block (orientation and GPS position) and a comment.
inline QByteArray jpegWithExif(const QImage& image, uint16_t orientation) {
  QByteArray plain = encode(image, "jpeg", 90, QStringLiteral("secret comment"));
  return plain.left(2) + exifSegment(orientation) + plain.mid(2);
}

struct Segment {
  uint8_t marker;
  QByteArray payload;
};

// The marker segments of a JPEG up to the start of scan.
inline std::vector<Segment> jpegSegments(const QByteArray& jpeg) {
  std::vector<Segment> out;
  if (jpeg.size() < 4 || uint8_t(jpeg[0]) != 0xFF || uint8_t(jpeg[1]) != 0xD8) return out;
  qsizetype i = 2;
  while (i + 4 <= jpeg.size() && uint8_t(jpeg[i]) == 0xFF) {
    const uint8_t marker = uint8_t(jpeg[i + 1]);
    const int length = (uint8_t(jpeg[i + 2]) << 8) | uint8_t(jpeg[i + 3]);
    out.push_back({marker, jpeg.mid(i + 4, length - 2)});
    if (marker == 0xDA) break;  // start of scan: entropy-coded data follows
    i += 2 + length;
  }
  return out;
}

inline QSize jpegSize(const QByteArray& jpeg) {
  for (const Segment& s : jpegSegments(jpeg))
    if (s.marker == 0xC0 || s.marker == 0xC2)
      return QSize((uint8_t(s.payload[3]) << 8) | uint8_t(s.payload[4]),
                   (uint8_t(s.payload[1]) << 8) | uint8_t(s.payload[2]));
  return {};
}

// The luminance quantisation table (table 0) in zig-zag order.
inline std::vector<int> jpegLuminanceTable(const QByteArray& jpeg) {
  for (const Segment& s : jpegSegments(jpeg)) {
    if (s.marker != 0xDB) continue;
    qsizetype i = 0;
    while (i < s.payload.size()) {
      const uint8_t pq = uint8_t(s.payload[i]) >> 4, tq = uint8_t(s.payload[i]) & 0xf;
      std::vector<int> table;
      for (int k = 0; k < 64; ++k)
        table.push_back(pq ? (uint8_t(s.payload[i + 1 + 2 * k]) << 8) | uint8_t(s.payload[i + 2 + 2 * k])
                           : uint8_t(s.payload[i + 1 + k]));
      if (tq == 0) return table;
      i += 1 + (pq ? 128 : 64);
    }
  }
  return {};
}

// The table the JPEG reference encoder uses at a quality, in zig-zag order.
inline std::vector<int> referenceLuminanceTable(int quality) {
  static const int base[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                               14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                               18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                               49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  static const int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  std::vector<int> table;
  for (int k = 0; k < 64; ++k) table.push_back(std::clamp((base[zigzag[k]] * scale + 50) / 100, 1, 255));
  return table;
}

inline uint32_t crc32(const QByteArray& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char ch : data) {
    crc ^= uint8_t(ch);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline QByteArray pngChunk(const char* type, const QByteArray& data) {
  QByteArray chunk;
  const uint32_t n = uint32_t(data.size());
  for (int i = 3; i >= 0; --i) chunk.append(char((n >> (8 * i)) & 0xff));
  QByteArray body = QByteArray(type, 4) + data;
  chunk += body;
  const uint32_t crc = crc32(body);
  for (int i = 3; i >= 0; --i) chunk.append(char((crc >> (8 * i)) & 0xff));
  return chunk;
}

// Chunk types of a PNG, in order.
inline QList<QByteArray> pngChunkTypes(const QByteArray& png) {
  QList<QByteArray> out;
  qsizetype i = 8;
  while (i + 12 <= png.size()) {
    const uint32_t n = (uint32_t(uint8_t(png[i])) << 24) | (uint32_t(uint8_t(png[i + 1])) << 16) |
                       (uint32_t(uint8_t(png[i + 2])) << 8) | uint8_t(png[i + 3]);
    out << png.mid(i + 4, 4);
    i += 12 + qsizetype(n);
  }
  return out;
}

// A PNG with text chunks (Qt's own and spliced ones), a time stamp and an
// Exif chunk after its header.
inline QByteArray pngWithText(const QImage& image) {
  QByteArray plain = encode(image, "png", -1, QStringLiteral("secret comment"));
  const qsizetype afterHeader = 8 + 25;  // signature + IHDR chunk
  QByteArray extra = pngChunk("tEXt", QByteArray("Author\0Eve", 10)) +
                     pngChunk("iTXt", QByteArray("GPS\0\0\0\0\0"
                                                 "48.85,2.35",
                                                 18)) +
                     pngChunk("tIME", QByteArray("\x07\xE9\x01\x02\x03\x04\x05", 7)) +
                     pngChunk("eXIf", exifSegment(1).mid(10));
  return plain.left(afterHeader) + extra + plain.mid(afterHeader);
}

}  // namespace image_fixtures
