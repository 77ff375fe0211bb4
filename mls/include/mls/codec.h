// The TLS presentation-language codec of MLS: big-endian integers, fixed
// arrays, optional<T> and vectors with variable-length integer headers.
//
// Reader: decodes from a byte span without copying until a value is taken.
// The first failure is kept (with its offset) and every later read fails, so
// a decoder can chain reads and check once. Vectors are bounded: the items of
// a vector are read inside the span its header announces and must fill it
// exactly.
//
// Writer: appends to one growing buffer. A vector whose length is unknown in
// advance is written in place and its header inserted afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace mls {

using ByteSpan = std::span<const uint8_t>;

// Largest value a variable-length integer (and so a vector length) can hold.
inline constexpr uint32_t kMaxVarint = 0x3FFFFFFF;

// Number of bytes of the minimal variable-length encoding of `v` (v <= kMaxVarint).
constexpr std::size_t varint_size(uint32_t v) { return v < 0x40 ? 1 : (v < 0x4000 ? 2 : 4); }

// Bounds of what a decoding builds, for a caller that decodes what anyone may
// send and must know beforehand what that can cost (a server judging what it
// is asked to store). A list longer than its bound, or decoded values past
// `max_memory`, fail the decoding as malformed input does. Zero: no bound,
// which is how every decoding without limits runs.
struct DecodeLimits {
  std::size_t max_tree_nodes = 0;  // nodes of a ratchet tree's wire form, blank ones included
  std::size_t max_proposals = 0;   // proposals of one commit, inline or by reference
  std::size_t max_extensions = 0;  // extensions of one list
  // Memory of the decoded values, as counted: each item of a list at its
  // size, each byte string at its length and the allocator's overhead
  // (kAllocationOverhead). The slots of a ratchet tree's nodes are not
  // counted here: `max_tree_nodes` bounds them, and a caller counts them by
  // the number of nodes.
  std::size_t max_memory = 0;
  // What the decodings under these limits have counted so far.
  std::size_t memory = 0;
};

// What the allocator takes beyond the bytes of one allocation, as
// DecodeLimits counts it.
inline constexpr std::size_t kAllocationOverhead = 16;

class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : begin_(data), p_(data), end_(data + size) {}
  explicit Reader(ByteSpan s) : Reader(s.data(), s.size()) {}
  // A reader whose decodings keep to `limits` (which must outlive it).
  Reader(ByteSpan s, DecodeLimits* limits) : Reader(s) { limits_ = limits; }

  // The limits of this reader's decodings, if any: a reader of bytes read
  // from this one's (a nested encoding) takes the same.
  DecodeLimits* limits() const { return limits_; }
  // Counts `bytes` of decoded memory; fails past the limits' `max_memory`.
  bool count(std::size_t bytes) {
    if (!limits_) return true;
    limits_->memory += bytes;
    if (limits_->max_memory == 0 || limits_->memory <= limits_->max_memory) return true;
    return fail("decoded values beyond " + std::to_string(limits_->max_memory) + " bytes");
  }
  // Fails when a list of `what` reaches `most` items before another is
  // added (0: no bound).
  bool room_for(std::size_t items, std::size_t most, std::string_view what) {
    if (most == 0 || items < most) return true;
    return fail("more than " + std::to_string(most) + " " + std::string(what));
  }

  bool ok() const { return error_.empty(); }
  // The first failure: what went wrong and at which offset of the input.
  const std::string& error() const { return error_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  // Bytes left inside the current bound (the innermost vector, or the input).
  std::size_t remaining() const { return ok() ? static_cast<std::size_t>(end_ - p_) : 0; }
  bool at_end() const { return p_ == end_; }

  // Records a failure (only the first one is kept) and returns false.
  bool fail(std::string_view what);
  // Fails unless the whole input (or current bound) has been consumed.
  bool finish();

  bool u8(uint8_t& v) {
    if (!need(1)) return false;
    v = *p_++;
    return true;
  }
  bool u16(uint16_t& v) {
    if (!need(2)) return false;
    v = static_cast<uint16_t>((p_[0] << 8) | p_[1]);
    p_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (!need(4)) return false;
    v = (uint32_t(p_[0]) << 24) | (uint32_t(p_[1]) << 16) | (uint32_t(p_[2]) << 8) | uint32_t(p_[3]);
    p_ += 4;
    return true;
  }
  bool u64(uint64_t& v) {
    uint32_t hi = 0, lo = 0;
    if (!u32(hi) || !u32(lo)) return false;
    v = (uint64_t(hi) << 32) | lo;
    return true;
  }
  // A minimal-length variable-length integer (RFC 9420 section 2.1.2).
  bool varint(uint32_t& v);
  // Raw bytes of a fixed size.
  bool fixed(uint8_t* out, std::size_t n) {
    if (!need(n)) return false;
    if (n) std::memcpy(out, p_, n);
    p_ += n;
    return true;
  }
  // A view of the next `n` bytes (valid while the input lives).
  bool view(std::size_t n, ByteSpan& out) {
    if (!need(n)) return false;
    out = ByteSpan(p_, n);
    p_ += n;
    return true;
  }

  // opaque data<V>, copied into `out` (Bytes or SecureBytes) in one piece.
  template <typename Container>
  bool opaque(Container& out) {
    uint32_t n = 0;
    if (!varint(n) || !need(n) || (n > 0 && !count(n + kAllocationOverhead))) return false;
    out.assign(p_, p_ + n);
    p_ += n;
    return true;
  }
  // opaque data<V> as a view into the input.
  bool opaque_view(ByteSpan& out) {
    uint32_t n = 0;
    return varint(n) && view(n, out);
  }

  // The presence octet of optional<T>: 0 or 1, anything else is malformed.
  bool presence(bool& present);

  // T items<V>: reads the header, then calls `item()` until the announced
  // bytes are used up; an item that crosses the end fails.
  template <typename F>
  bool vector(F&& item) {
    uint32_t n = 0;
    if (!varint(n) || !need(n)) return false;
    const uint8_t* saved_end = end_;
    end_ = p_ + n;
    while (p_ < end_) {
      const uint8_t* before = p_;
      if (!item()) break;
      if (p_ == before) {
        fail("empty vector item");
        break;
      }
    }
    end_ = saved_end;
    return ok();
  }

  // Vector of 16-bit codes.
  bool u16_vector(std::vector<uint16_t>& out) {
    out.clear();
    return vector([&] {
      uint16_t v = 0;
      if (!u16(v) || !count(sizeof v)) return false;
      out.push_back(v);
      return true;
    });
  }
  bool u32_vector(std::vector<uint32_t>& out) {
    out.clear();
    return vector([&] {
      uint32_t v = 0;
      if (!u32(v) || !count(sizeof v)) return false;
      out.push_back(v);
      return true;
    });
  }

 private:
  bool need(std::size_t n);

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  std::string error_;
  DecodeLimits* limits_ = nullptr;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { buf_.reserve(reserve); }

  // Writing fails only for a vector longer than kMaxVarint bytes.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  void u8(uint8_t v) { *grow(1) = v; }
  void u16(uint16_t v) {
    uint8_t* b = grow(2);
    b[0] = uint8_t(v >> 8);
    b[1] = uint8_t(v);
  }
  void u32(uint32_t v) {
    uint8_t* b = grow(4);
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
  }
  void u64(uint64_t v) {
    u32(uint32_t(v >> 32));
    u32(uint32_t(v));
  }
  void varint(std::size_t v);
  void fixed(const uint8_t* p, std::size_t n) {
    if (n) std::memcpy(grow(n), p, n);
  }
  void fixed(ByteSpan s) { fixed(s.data(), s.size()); }
  void opaque(const uint8_t* p, std::size_t n) {
    varint(n);
    fixed(p, n);
  }
  void opaque(ByteSpan s) { opaque(s.data(), s.size()); }
  void presence(bool present) { u8(present ? 1 : 0); }

  // T items<V>: `body()` writes the items; the header is inserted before them.
  template <typename F>
  void vector(F&& body) {
    const std::size_t start = len_;
    body();
    close_vector(start);
  }
  void u16_vector(const std::vector<uint16_t>& v) {
    varint(v.size() * 2);
    uint8_t* b = grow(v.size() * 2);
    for (uint16_t x : v) {
      *b++ = uint8_t(x >> 8);
      *b++ = uint8_t(x);
    }
  }
  void u32_vector(const std::vector<uint32_t>& v) {
    varint(v.size() * 4);
    for (uint32_t x : v) u32(x);
  }

  std::size_t size() const { return len_; }
  const Bytes& bytes() const {
    buf_.resize(len_);
    return buf_;
  }
  // Empties the buffer (keeping its capacity) and forgets any error.
  void clear() {
    len_ = 0;
    error_.clear();
  }
  Bytes take() {
    buf_.resize(len_);
    len_ = 0;
    return std::move(buf_);
  }

 private:
  // Appends `n` bytes and returns where they start. The buffer grows ahead
  // of the written length, so that small writes do not resize it each time.
  uint8_t* grow(std::size_t n) {
    if (buf_.size() - len_ < n) enlarge(n);
    uint8_t* p = buf_.data() + len_;
    len_ += n;
    return p;
  }
  // Makes room for `n` more bytes (at least doubling the buffer).
  void enlarge(std::size_t n);
  void close_vector(std::size_t start);

  // The written bytes are the first len_ of buf_.
  mutable Bytes buf_;
  std::size_t len_ = 0;
  std::string error_;
};

// Decodes exactly one T from `data` (T::decode(Reader&)); leftover bytes,
// short input or a malformed field give an error text naming `what`.
// Under `limits` when given.
template <typename T>
Result<T> decode_exact(ByteSpan data, std::string_view what, DecodeLimits* limits = nullptr) {
  Reader r(data, limits);
  T value{};
  if (!value.decode(r) || !r.finish()) {
    return make_error("Failed to decode " + std::string(what) + ": " + r.error());
  }
  return value;
}

// Encodes one T (T::encode(Writer&)).
template <typename T>
Result<Bytes> encode_tls(const T& value) {
  Writer w;
  value.encode(w);
  if (!w.ok()) return make_error(w.error());
  return w.take();
}

}  // namespace mls
