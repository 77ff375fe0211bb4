/*
 * Keeps a process-wide, mutex-guarded log of buffer wipes. While a WipeRecorder lives, observe is
 * the mls wipe observer: called before a wipe it copies the content, called after it checks the
 * bytes and marks the entry. Since the log is shared, a second recorder would clear it, and
 * destroying either ends the observing.
 */
#include "wipe_recorder.h"

#include <mutex>

#include "mls/secure_bytes.h"

namespace kestrel::test {

namespace {

std::mutex& records_mutex() {
  static std::mutex m;
  return m;
}

std::vector<WipeRecord>& all_records() {
  static std::vector<WipeRecord> r;
  return r;
}

void observe(const void* p, std::size_t n, bool wiped) {
  std::lock_guard<std::mutex> guard(records_mutex());
  auto& records = all_records();
  const unsigned char* bytes = static_cast<const unsigned char*>(p);
  if (!wiped) {
    records.push_back(WipeRecord{p, n, std::string(reinterpret_cast<const char*>(bytes), n), false});
    return;
  }
  // The newest open entry is taken, since a freed address can be used again by a later buffer of
  // the same size.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->p == p && it->n == n && !it->zeroed) {
      bool zero = true;
      for (std::size_t i = 0; i < n; ++i) zero = zero && bytes[i] == 0;
      it->zeroed = zero;
      return;
    }
  }
}

}  // namespace

WipeRecorder::WipeRecorder() {
  clear();
  mls::set_wipe_observer(&observe);
}

WipeRecorder::~WipeRecorder() {
  mls::set_wipe_observer(nullptr);
  clear();
}

std::vector<WipeRecord> WipeRecorder::records() const {
  std::lock_guard<std::mutex> guard(records_mutex());
  return all_records();
}

int WipeRecorder::zeroed_with_content(const std::string& content) const {
  std::lock_guard<std::mutex> guard(records_mutex());
  int count = 0;
  for (const auto& r : all_records()) {
    // Matches a prefix, since the recorded buffer may be longer than the value it held.
    if (r.zeroed && r.before.compare(0, content.size(), content) == 0 && r.n >= content.size()) ++count;
  }
  return count;
}

bool WipeRecorder::zeroed_at(const void* p, std::size_t n) const {
  std::lock_guard<std::mutex> guard(records_mutex());
  for (const auto& r : all_records()) {
    if (r.p == p && r.n >= n && r.zeroed) return true;
  }
  return false;
}

void WipeRecorder::clear() {
  std::lock_guard<std::mutex> guard(records_mutex());
  all_records().clear();
}

}  // namespace kestrel::test
