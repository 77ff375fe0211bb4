// The in-memory copy of one operation's stored rows, and the changes it yields.
//
// Every operation loads the rows it needs into a fresh SnapshotStorage, lets
// the MLS implementation read and write only that copy, and at the end either
// turns it into a WriteSet (changed and vanished keys) that is written back in
// one transaction, or destroys it unsaved. Values are secret material: every
// value buffer the storage lets go of is wiped first. Keys hold labels, group
// identifiers, public keys and references, and are never wiped.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mls/result.h"
#include "mls/secure_bytes.h"
#include "mls/storage.h"

namespace kestrel {

// One row of the storage table: its key and its (secret) value.
struct Row {
  mls::Bytes key;
  mls::SecureBytes value;
};

using Rows = std::vector<Row>;

// A copy of `n` bytes at `p` made as one block copy. The element-wise copy
// of SecureBytes goes byte by byte through its allocator, which dominates
// loading a large group's rows.
mls::SecureBytes secure_copy(const uint8_t* p, std::size_t n);
inline mls::SecureBytes secure_copy(const mls::SecureBytes& b) { return secure_copy(b.data(), b.size()); }

// The changes of one operation against the rows it loaded. No key occurs twice
// in either list, nor in both. Upsert values are wiped when the set is
// destroyed; keys are released without wiping.
struct WriteSet {
  Rows upserts;
  std::vector<mls::Bytes> deletes;

  bool empty() const { return upserts.empty() && deletes.empty(); }
};

struct BytesHash {
  std::size_t operator()(const mls::Bytes& b) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};

// Key to value; values are wiped whenever the map releases them.
using ValueMap = std::unordered_map<mls::Bytes, mls::SecureBytes, BytesHash>;

// Where a snapshot finds, on first need, the rows without a group that were
// not loaded with it: the database, read by key or by key prefix.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual mls::Result<std::optional<mls::SecureBytes>> row(const mls::Bytes& key) = 0;
  virtual mls::Result<Rows> rows_with_prefix(std::span<const uint8_t> prefix) = 0;
  // Bytes [offset, offset + length) of a row's value, and its size; the
  // default cuts row().
  virtual mls::Result<std::optional<mls::ValuePart>> row_part(const mls::Bytes& key, std::size_t offset,
                                                              std::size_t length);
};

class SnapshotStorage {
 public:
  SnapshotStorage(const SnapshotStorage&) = delete;
  SnapshotStorage& operator=(const SnapshotStorage&) = delete;
  // Wipes every value of both maps.
  ~SnapshotStorage();

  // An independent copy of the key's current value, or nothing when absent.
  // The caller wipes the copy once used (SecureBytes does so on release).
  std::optional<mls::SecureBytes> snapshot_get(const mls::Bytes& key) const;
  // A part of the key's current value (mls::KeyValueStore::get_part). A row
  // not read yet is asked of the source for that part only and is not
  // kept: a large value read in parts is never copied whole.
  std::optional<mls::ValuePart> snapshot_get_part(const mls::Bytes& key, std::size_t offset,
                                                  std::size_t length) const;
  // Sets the key's value, taking ownership of both buffers; a replaced value
  // is wiped.
  void snapshot_insert(mls::Bytes key, mls::SecureBytes value);
  // Removes the key and wipes its value; an absent key changes nothing.
  void snapshot_remove(const mls::Bytes& key);
  // The keys of the working map that start with `prefix`, in no order.
  std::vector<mls::Bytes> snapshot_keys_with_prefix(std::span<const uint8_t> prefix) const;

  // The first failure of the row source, if any: the operation must then
  // fail with it (what it read may be incomplete) and write nothing.
  std::optional<std::string> source_failure() const;

 private:
  SnapshotStorage(ValueMap baseline, std::unique_ptr<RowSource> source);

  friend std::unique_ptr<SnapshotStorage> snapshot_from_rows(Rows rows, std::unique_ptr<RowSource> source);
  friend WriteSet snapshot_delta(std::unique_ptr<SnapshotStorage> storage);

  // With the mutex held: makes sure the baseline holds the source's row of
  // `key` if there is one (asked once per key).
  void fetch_locked(const mls::Bytes& key) const;

  // The rows as loaded, and those fetched from the source since; a row is
  // only ever added, never changed, while the operation runs.
  mutable ValueMap baseline_;
  mutable std::mutex mutex_;
  std::unique_ptr<RowSource> source_;
  // Keys and prefixes already asked of the source.
  mutable std::unordered_set<mls::Bytes, BytesHash> fetched_keys_;
  mutable std::unordered_set<mls::Bytes, BytesHash> fetched_prefixes_;
  mutable std::optional<std::string> source_failure_;
  // The working state is the baseline overlaid with the operation's writes:
  // a key here holds its written value, or nothing once removed. Loaded rows
  // that the operation only reads are thus never copied, nor compared when
  // the changes are computed (a large group's tree is most of its rows).
  std::unordered_map<mls::Bytes, std::optional<mls::SecureBytes>, BytesHash> changes_;
};

// A new storage whose baseline takes the rows; its working state starts
// equal to them. With a source, a key or prefix the rows do not cover is
// looked up there when first read, removed or listed.
std::unique_ptr<SnapshotStorage> snapshot_from_rows(Rows rows, std::unique_ptr<RowSource> source = nullptr);

// Consumes the storage: every key whose value is new or differs from the
// loaded one becomes an upsert with its current value, every loaded key that
// is gone becomes a delete. Every value not moved into the set is wiped.
WriteSet snapshot_delta(std::unique_ptr<SnapshotStorage> storage);

}  // namespace kestrel
