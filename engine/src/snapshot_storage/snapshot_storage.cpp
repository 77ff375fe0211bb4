/*
 * Overlays an operation's writes on the rows it loaded and reduces the two to a write set at the
 * end. Reads look in the changes first, then in the baseline, then ask the row source, if there is
 * one. A source failure reads as an absent key, so the caller has to check source_failure before
 * it trusts the results or takes the delta, which consumes the storage. Even const reads can alter
 * the baseline and the fetch records, so they hold the mutex too.
 */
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

void wipe_and_clear(
    std::unordered_map<mls::Bytes, std::optional<mls::SecureBytes>, BytesHash>& map) noexcept {
  for (auto& [key, value] : map) {
    if (value) value->wipe();
  }
  map.clear();
}

}  // namespace

mls::SecureBytes secure_copy(const uint8_t* p, std::size_t n) { return mls::SecureBytes(p, n); }

SnapshotStorage::SnapshotStorage(ValueMap baseline, std::unique_ptr<RowSource> source)
    : baseline_(std::move(baseline)), source_(std::move(source)) {}

void SnapshotStorage::fetch_locked(const mls::Bytes& key) const {
  // The insertion is tested last, so a key is marked only when the source is about to be asked.
  // The mark stays even if no row is found or the read fails, and the key is not asked for again.
  if (!source_ || baseline_.count(key) != 0 || !fetched_keys_.insert(key).second) return;
  auto row = source_->row(key);
  if (!row.ok()) {
    if (!source_failure_) source_failure_ = row.error();
    return;
  }
  if (*row) baseline_.emplace(key, std::move(**row));
}

std::optional<std::string> SnapshotStorage::source_failure() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return source_failure_;
}

SnapshotStorage::~SnapshotStorage() {
  wipe_and_clear(baseline_);
  wipe_and_clear(changes_);
}

std::optional<mls::SecureBytes> SnapshotStorage::snapshot_get(const mls::Bytes& key) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (auto it = changes_.find(key); it != changes_.end()) {
    if (!it->second) return std::nullopt;
    return secure_copy(*it->second);
  }
  // Reached only when the operation has neither written nor removed the key, so a removed row
  // cannot reappear from the source.
  fetch_locked(key);
  auto it = baseline_.find(key);
  if (it == baseline_.end()) return std::nullopt;
  return secure_copy(it->second);
}

namespace {

mls::ValuePart cut(const mls::SecureBytes& value, std::size_t offset, std::size_t length) {
  mls::ValuePart part;
  part.total = value.size();
  // For a 10-byte value, offset 8 and length 5 give min(5, 2) = 2 bytes; offset 10 gives none,
  // with total still 10. Comparing against the remainder avoids computing offset + length, which
  // could overflow.
  if (offset < value.size())
    part.bytes = secure_copy(value.data() + offset, std::min(length, value.size() - offset));
  return part;
}

}  // namespace

mls::Result<std::optional<mls::ValuePart>> RowSource::row_part(const mls::Bytes& key, std::size_t offset,
                                                               std::size_t length) {
  MLS_TRY_ASSIGN(auto value, row(key));
  if (!value) return std::optional<mls::ValuePart>();
  return std::optional<mls::ValuePart>(cut(*value, offset, length));
}

std::optional<mls::ValuePart> SnapshotStorage::snapshot_get_part(const mls::Bytes& key, std::size_t offset,
                                                                 std::size_t length) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (auto it = changes_.find(key); it != changes_.end()) {
    if (!it->second) return std::nullopt;
    return cut(*it->second, offset, length);
  }
  if (auto it = baseline_.find(key); it != baseline_.end()) return cut(it->second, offset, length);
  // A marked key missing from the baseline had no row or failed to load. This path sets no mark
  // itself, because a later snapshot_get must still fetch the whole value.
  if (!source_ || fetched_keys_.count(key) != 0) return std::nullopt;
  auto part = source_->row_part(key, offset, length);
  if (!part.ok()) {
    if (!source_failure_) source_failure_ = part.error();
    return std::nullopt;
  }
  return std::move(*part);
}

void SnapshotStorage::snapshot_insert(mls::Bytes key, mls::SecureBytes value) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = changes_.find(key);
  if (it == changes_.end()) {
    changes_.emplace(std::move(key), std::move(value));
    return;
  }
  if (it->second) it->second->wipe();
  it->second = std::move(value);
}

void SnapshotStorage::snapshot_remove(const mls::Bytes& key) {
  std::lock_guard<std::mutex> guard(mutex_);
  fetch_locked(key);  // whether a row holds the key decides what the removal writes
  if (auto it = changes_.find(key); it != changes_.end()) {
    if (it->second) it->second->wipe();
    // A key the operation itself wrote and no row holds is simply forgotten.
    if (baseline_.count(key) == 0) {
      changes_.erase(it);
    } else {
      // The empty entry hides the baseline row from reads and becomes a delete in snapshot_delta.
      it->second.reset();
    }
    return;
  }
  if (baseline_.count(key) != 0) changes_.emplace(key, std::nullopt);
}

std::vector<mls::Bytes> SnapshotStorage::snapshot_keys_with_prefix(std::span<const uint8_t> prefix) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (source_ && fetched_prefixes_.insert(mls::Bytes(prefix.begin(), prefix.end())).second) {
    auto rows = source_->rows_with_prefix(prefix);
    if (!rows.ok()) {
      if (!source_failure_) source_failure_ = rows.error();
    } else {
      for (Row& row : *rows) {
        // The key is marked before the next line moves it away. A row already in the baseline is
        // kept as first loaded.
        fetched_keys_.insert(row.key);
        baseline_.try_emplace(std::move(row.key), std::move(row.value));
      }
    }
  }
  auto matches = [&](const mls::Bytes& key) {
    return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
  };
  std::vector<mls::Bytes> keys;
  for (const auto& [key, value] : baseline_) {
    // Changed keys are left to the second loop, so a rewritten key is listed once and a removed
    // one not at all.
    if (matches(key) && changes_.count(key) == 0) keys.push_back(key);
  }
  for (const auto& [key, value] : changes_) {
    if (value && matches(key)) keys.push_back(key);
  }
  return keys;
}

std::unique_ptr<SnapshotStorage> snapshot_from_rows(Rows rows, std::unique_ptr<RowSource> source) {
  ValueMap baseline;
  baseline.reserve(rows.size());
  for (Row& row : rows) baseline.insert_or_assign(std::move(row.key), std::move(row.value));
  return std::unique_ptr<SnapshotStorage>(new SnapshotStorage(std::move(baseline), std::move(source)));
}

WriteSet snapshot_delta(std::unique_ptr<SnapshotStorage> storage) {
  WriteSet set;
  for (auto& [key, value] : storage->changes_) {
    auto base = storage->baseline_.find(key);
    const bool loaded = base != storage->baseline_.end();
    if (!value) {
      if (loaded) set.deletes.push_back(key);
      continue;
    }
    // Rewriting a loaded 01 02 as 01 02 yields nothing, as 01 03 an upsert. snapshot_insert does
    // not consult the source, so a key never fetched is upserted without comparison.
    if (loaded && base->second == *value) continue;
    set.upserts.push_back(Row{key, std::move(*value)});
  }
  storage.reset();  // wipes every value left in either map
  return set;
}

}  // namespace kestrel
