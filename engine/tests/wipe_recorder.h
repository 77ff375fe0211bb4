// Records every call of mls::secure_wipe while alive: what the buffer held
// just before and whether it was all zeros just after.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrel::test {

struct WipeRecord {
  const void* p = nullptr;
  std::size_t n = 0;
  std::string before;
  bool zeroed = false;
};

class WipeRecorder {
 public:
  WipeRecorder();
  ~WipeRecorder();
  WipeRecorder(const WipeRecorder&) = delete;
  WipeRecorder& operator=(const WipeRecorder&) = delete;

  std::vector<WipeRecord> records() const;
  // Wipes that found a buffer starting with `content` and left it zeroed.
  int zeroed_with_content(const std::string& content) const;
  // Whether the buffer at `p` was zeroed over at least `n` bytes.
  bool zeroed_at(const void* p, std::size_t n) const;
  void clear();
};

}  // namespace kestrel::test
