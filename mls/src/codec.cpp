/*
 * Decodes and encodes TLS-style values with bounds checks. Both Reader and Writer keep the first
 * error they meet: Reader then fails each later read, while Writer goes on writing, so a caller
 * can run a whole sequence and check ok() or finish() once at the end.
 */
#include "mls/codec.h"

#include <algorithm>

namespace mls {

bool Reader::fail(std::string_view what) {
  if (error_.empty()) {
    error_.assign(what);
    error_ += " at offset ";
    error_ += std::to_string(offset());
  }
  // Park the cursor so that no later read can succeed.
  end_ = p_;
  return false;
}

bool Reader::need(std::size_t n) {
  if (!ok()) return false;
  if (static_cast<std::size_t>(end_ - p_) < n) {
    return fail("truncated input: " + std::to_string(n) + " bytes needed, " + std::to_string(end_ - p_) +
                " left");
  }
  return true;
}

bool Reader::finish() {
  if (!ok()) return false;
  if (p_ != end_) return fail(std::to_string(end_ - p_) + " trailing bytes");
  return true;
}

bool Reader::varint(uint32_t& v) {
  uint8_t b0 = 0;
  if (!u8(b0)) return false;
  const unsigned prefix = b0 >> 6;
  if (prefix == 3) return fail("invalid variable-length integer prefix");
  const std::size_t len = std::size_t(1) << prefix;
  uint32_t value = b0 & 0x3F;
  if (!need(len - 1)) return false;
  for (std::size_t i = 1; i < len; ++i) value = (value << 8) | *p_++;
  // Only the shortest form is accepted: two bytes must hold at least 1 << 6 = 64, four bytes at
  // least 1 << 14 = 16384. So 0x40 0x05, the value 5 in two bytes, is refused.
  if (prefix >= 1 && value < (uint32_t(1) << (8 * (len / 2) - 2))) {
    return fail("variable-length integer not minimally encoded");
  }
  v = value;
  return true;
}

bool Reader::presence(bool& present) {
  uint8_t b = 0;
  if (!u8(b)) return false;
  if (b > 1) return fail("invalid optional presence octet " + std::to_string(b));
  present = b == 1;
  return true;
}

void Writer::varint(std::size_t v) {
  if (v > kMaxVarint) {
    if (error_.empty()) error_ = "vector too long to encode: " + std::to_string(v) + " bytes";
    // The output is unusable once this placeholder length is written, so callers must check ok()
    // before using the bytes.
    v = 0;
  }
  if (v < 0x40) {
    u8(uint8_t(v));
  } else if (v < 0x4000) {
    u16(uint16_t(0x4000 | v));
  } else {
    u32(uint32_t(0x80000000u | v));
  }
}

void Writer::enlarge(std::size_t n) {
  buf_.resize(std::max({len_ + n, 2 * buf_.size(), buf_.capacity(), std::size_t(64)}));
}

void Writer::close_vector(std::size_t start) {
  std::size_t n = len_ - start;
  if (n > kMaxVarint) {
    if (error_.empty()) error_ = "vector too long to encode: " + std::to_string(n) + " bytes";
    n = 0;
  }
  uint8_t header[4];
  std::size_t hs = 0;
  if (n < 0x40) {
    header[hs++] = uint8_t(n);
  } else if (n < 0x4000) {
    header[hs++] = uint8_t(0x40 | (n >> 8));
    header[hs++] = uint8_t(n);
  } else {
    header[hs++] = uint8_t(0x80 | (n >> 24));
    header[hs++] = uint8_t(n >> 16);
    header[hs++] = uint8_t(n >> 8);
    header[hs++] = uint8_t(n);
  }
  grow(hs);
  // Taken after grow, which may move the buffer. len_ now counts the header too, so the body is
  // len_ - hs - start bytes; it overlaps its new place, hence memmove.
  uint8_t* body = buf_.data() + start;
  std::memmove(body + hs, body, len_ - hs - start);
  std::memcpy(body, header, hs);
}

}  // namespace mls
