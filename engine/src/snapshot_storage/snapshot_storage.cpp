#include "snapshot_storage/snapshot_storage.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestrel {

namespace {

// Wipes every value, then releases values and keys.
void wipe_and_clear(ValueMap& map) noexcept {
  for (auto& [key, value] : map) value.wipe();
  map.clear();
}

}  // namespace

mls::SecureBytes secure_copy(const uint8_t* p, std::size_t n) { return mls::SecureBytes(p, n); }

SnapshotStorage::SnapshotStorage(ValueMap baseline) : baseline_(std::move(baseline)) {
  entries_.reserve(baseline_.size());
  for (const auto& [key, value] : baseline_) entries_.emplace(key, secure_copy(value));
}

SnapshotStorage::~SnapshotStorage() {
  wipe_and_clear(baseline_);
  wipe_and_clear(entries_);
}

std::optional<mls::SecureBytes> SnapshotStorage::snapshot_get(const mls::Bytes& key) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return secure_copy(it->second);
}

void SnapshotStorage::snapshot_insert(mls::Bytes key, mls::SecureBytes value) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::move(key), std::move(value));
  } else {
    it->second.wipe();
    it->second = std::move(value);
  }
}

void SnapshotStorage::snapshot_remove(const mls::Bytes& key) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  it->second.wipe();
  entries_.erase(it);
}

std::vector<mls::Bytes> SnapshotStorage::snapshot_keys_with_prefix(std::span<const uint8_t> prefix) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<mls::Bytes> keys;
  for (const auto& [key, value] : entries_) {
    if (key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin()))
      keys.push_back(key);
  }
  return keys;
}

std::unique_ptr<SnapshotStorage> snapshot_from_rows(Rows rows) {
  ValueMap baseline;
  baseline.reserve(rows.size());
  for (Row& row : rows) baseline.insert_or_assign(std::move(row.key), std::move(row.value));
  return std::unique_ptr<SnapshotStorage>(new SnapshotStorage(std::move(baseline)));
}

WriteSet snapshot_delta(std::unique_ptr<SnapshotStorage> storage) {
  WriteSet set;
  for (const auto& [key, value] : storage->entries_) {
    auto base = storage->baseline_.find(key);
    if (base != storage->baseline_.end() && base->second == value) continue;
    set.upserts.push_back(Row{key, secure_copy(value)});
  }
  for (const auto& [key, value] : storage->baseline_) {
    if (storage->entries_.find(key) == storage->entries_.end()) set.deletes.push_back(key);
  }
  wipe_and_clear(storage->baseline_);
  wipe_and_clear(storage->entries_);
  storage.reset();
  return set;
}

}  // namespace kestrel
