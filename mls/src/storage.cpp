/*
 * Maps group state onto a flat key-value store. Each key is a label, a text identifying the
 * record, mostly JSON, and a version suffix; Storage builds the key and passes the record bytes
 * through. Lists are single JSON values, so changing one means reading, decoding and rewriting all
 * of it. Queued proposals use both forms: one record per proposal plus a per-group list of
 * references, which gives the order and is the way the records are found again.
 */
#include "mls/storage.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "mls/json.h"

namespace mls {

namespace {

std::string text_of(const JsonWriter& w) {
  const auto& b = w.buffer();
  return std::string(b.begin(), b.end());
}

// Also used for proposal references, which are stored in the same one-member form.
void write_group_key(JsonWriter& w, ByteSpan group_id) {
  w.begin_object();
  w.key("value");
  w.vec(group_id);
  w.end_object();
}

// These names become part of stored keys, so changing one would make existing entries unreachable.
std::string_view usage_name(ResumptionPskUsage u) {
  switch (u) {
    case ResumptionPskUsage::application:
      return "Application";
    case ResumptionPskUsage::reinit:
      return "Reinit";
    case ResumptionPskUsage::branch:
      return "Branch";
  }
  return "Application";
}

std::string decimal(uint64_t v) { return std::to_string(v); }

}  // namespace

std::string group_key_text(ByteSpan group_id) {
  JsonWriter w;
  write_group_key(w, group_id);
  return text_of(w);
}

std::string encryption_key_text(ByteSpan public_key) {
  JsonWriter w;
  w.begin_object();
  w.key("key");
  w.vec(public_key);
  w.end_object();
  return text_of(w);
}

// Joins the public key, a fixed label and the scheme with its high byte first, so scheme 0x0403
// ends the id with 04 03. The same key under two schemes therefore gets two ids.
Bytes signature_key_id(ByteSpan public_key, uint16_t scheme) {
  Bytes id;
  id.reserve(public_key.size() + kSignatureKeyLabel.size() + 2);
  id.insert(id.end(), public_key.begin(), public_key.end());
  id.insert(id.end(), kSignatureKeyLabel.begin(), kSignatureKeyLabel.end());
  id.push_back(static_cast<uint8_t>(scheme >> 8));
  id.push_back(static_cast<uint8_t>(scheme));
  return id;
}

std::string signature_key_text(ByteSpan public_key, uint16_t scheme) {
  const Bytes id = signature_key_id(public_key, scheme);
  JsonWriter w;
  w.begin_object();
  w.key("value");
  w.bytes(id);
  w.end_object();
  return text_of(w);
}

// The single outer member names the kind of key, which keeps external and resumption entries
// apart. Anything that is not external is written as a resumption key with usage, group and epoch.
std::string psk_key_text(const PreSharedKeyID& id) {
  JsonWriter w;
  w.begin_object();
  if (id.psktype == PskType::external) {
    w.key("External");
    w.begin_object();
    w.key("psk_id");
    w.vec(id.psk_id);
    w.end_object();
  } else {
    w.key("Resumption");
    w.begin_object();
    w.key("usage");
    w.string(usage_name(id.usage));
    w.key("psk_group_id");
    write_group_key(w, id.psk_group_id);
    w.key("psk_epoch");
    w.uint(id.psk_epoch);
    w.end_object();
  }
  w.end_object();
  return text_of(w);
}

// Includes the group as well as the reference, so equal references in different groups do not
// collide. The order of the two elements is part of the key.
std::string queued_proposal_key_text(ByteSpan group_id, ByteSpan proposal_ref) {
  JsonWriter w;
  w.begin_array();
  write_group_key(w, group_id);
  write_group_key(w, proposal_ref);
  w.end_array();
  return text_of(w);
}

// Lays out label, key text and a two-byte version, high byte first, with no separators. A 3-byte
// label and 10-byte text give 15 bytes with the version at 13 and 14. Having the label in front
// lets keys be matched by prefix.
Bytes storage_key(std::string_view label, std::string_view key_text) {
  Bytes key(label.size() + key_text.size() + 2);
  std::memcpy(key.data(), label.data(), label.size());
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!key_text.empty()) std::memcpy(key.data() + label.size(), key_text.data(), key_text.size());
  key[key.size() - 2] = static_cast<uint8_t>(kStorageVersion >> 8);
  key[key.size() - 1] = static_cast<uint8_t>(kStorageVersion);
  return key;
}

Bytes epoch_key_pairs_key(ByteSpan group_id, uint64_t epoch, uint32_t leaf_index) {
  std::string text = group_key_text(group_id);
  text += decimal(epoch);
  // The separator keeps the two numbers apart: epoch 1 with leaf 23 gives 1_23 and epoch 12 with
  // leaf 3 gives 12_3, where both would otherwise read 123.
  text += '_';
  text += decimal(leaf_index);
  return storage_key(label::epoch_key_pairs, text);
}

// Tests only the front of the key, so a label that merely begins with one of these four would
// count as global too.
bool is_global_key(ByteSpan key) {
  static constexpr std::array<std::string_view, 4> kGlobal = {
      label::key_package, label::psk, label::encryption_key_pair, label::signature_key_pair};
  for (std::string_view prefix : kGlobal) {
    // The length test comes first so that memcmp never reads past a short key.
    if (key.size() >= prefix.size() && std::memcmp(key.data(), prefix.data(), prefix.size()) == 0) {
      return true;
    }
  }
  return false;
}

Error serialization_error(std::string_view cause) {
  return make_error("Serialization error: " + std::string(cause));
}

// ---- MemoryStore ----------------------------------------------------------------

std::optional<SecureBytes> MemoryStore::get(const Bytes& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

namespace {

// Returns at most length bytes from offset, with the full size in total. For a 10-byte value,
// offset 8 and length 5 give 2 bytes and total 10; offset 10 gives no bytes but still total 10,
// which tells the end of a value from a missing one.
ValuePart cut(const SecureBytes& value, std::size_t offset, std::size_t length) {
  ValuePart part;
  part.total = value.size();
  if (offset < value.size()) {
    const std::size_t n = std::min(length, value.size() - offset);
    part.bytes = SecureBytes(value.data() + offset, n);
  }
  return part;
}

}  // namespace

// Fallback for stores without partial reads: it fetches the whole value and slices it. MemoryStore
// overrides it to copy only the requested part.
std::optional<ValuePart> KeyValueStore::get_part(const Bytes& key, std::size_t offset,
                                                 std::size_t length) const {
  auto value = get(key);
  if (!value) return std::nullopt;
  return cut(*value, offset, length);
}

std::optional<ValuePart> MemoryStore::get_part(const Bytes& key, std::size_t offset,
                                               std::size_t length) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return cut(it->second, offset, length);
}

void MemoryStore::insert(Bytes key, SecureBytes value) { entries_[std::move(key)] = std::move(value); }

void MemoryStore::remove(const Bytes& key) { entries_.erase(key); }

std::vector<Bytes> MemoryStore::keys_with_prefix(ByteSpan prefix) const {
  std::vector<Bytes> keys;
  // Keys sharing a prefix are adjacent in the ordered map, so the scan starts at the first key not
  // below the prefix and stops at the first mismatch. An empty prefix returns every key.
  for (auto it = entries_.lower_bound(Bytes(prefix.begin(), prefix.end())); it != entries_.end(); ++it) {
    if (it->first.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), it->first.begin()))
      break;
    keys.push_back(it->first);
  }
  return keys;
}

// ---- Lists ----------------------------------------------------------------------------

SecureBytes encode_list(const std::vector<SecureBytes>& items) {
  // Reserves four characters per byte and three more per item: items of 10 and 20 bytes give 2 +
  // 43 + 83 = 128. The writer's initial capacity is the lower limit.
  std::size_t total = 2;
  for (const auto& item : items) total += 3 + 4 * item.size();
  JsonWriter w(total < JsonWriter::kInitialCapacity ? JsonWriter::kInitialCapacity : total);
  w.begin_array();
  for (const auto& item : items) w.bytes(item);
  w.end_array();
  return w.take();
}

Result<std::vector<SecureBytes>> decode_list(ByteSpan value) {
  JsonReader r(value);
  std::vector<SecureBytes> items;
  if (r.begin_array()) {
    while (r.next_element()) {
      SecureBytes item;
      if (!r.bytes(item)) break;
      items.push_back(std::move(item));
    }
  }
  // A bad element only breaks the loop; the error surfaces here, so a partly decoded list is never
  // returned.
  if (!r.finish()) return serialization_error(r.error());
  return items;
}

// ---- Storage ---------------------------------------------------------------------------

Status Storage::write_key(Bytes key, SecureBytes value) {
  store_.insert(std::move(key), std::move(value));
  return ok_status();
}

Status Storage::write(std::string_view label, std::string_view key_text, SecureBytes record) {
  return write_key(storage_key(label, key_text), std::move(record));
}

// A missing entry is a success holding an empty optional, not an error.
Result<std::optional<SecureBytes>> Storage::read(std::string_view label, std::string_view key_text) const {
  return store_.get(storage_key(label, key_text));
}

Status Storage::remove(std::string_view label, std::string_view key_text) {
  store_.remove(storage_key(label, key_text));
  return ok_status();
}

// Adds an item to the end of a group's list, starting a new list if none is stored. Duplicates are
// kept. If the stored list cannot be decoded, the error is returned and the old value stays.
Status Storage::append(std::string_view label, ByteSpan group_id, ByteSpan item) {
  Bytes key = storage_key(label, group_key_text(group_id));
  std::vector<SecureBytes> items;
  if (auto stored = store_.get(key)) {
    auto decoded = decode_list(*stored);
    if (!decoded) return std::move(decoded).take_error();
    items = std::move(*decoded);
  }
  items.emplace_back(item.data(), item.size());
  return write_key(std::move(key), encode_list(items));
}

// Removes the first item whose bytes match exactly. Without a stored list there is nothing to do;
// a list that becomes empty is stored as an empty array rather than deleted.
Status Storage::remove_item(std::string_view label, ByteSpan group_id, ByteSpan item) {
  Bytes key = storage_key(label, group_key_text(group_id));
  auto stored = store_.get(key);
  if (!stored) return ok_status();
  auto decoded = decode_list(*stored);
  if (!decoded) return std::move(decoded).take_error();
  auto& items = *decoded;
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->size() == item.size() && std::equal(it->begin(), it->end(), item.begin())) {
      items.erase(it);
      break;
    }
  }
  // Written back also when nothing matched: the bytes are then unchanged and
  // the snapshot's delta drops the entry.
  return write_key(std::move(key), encode_list(items));
}

Result<std::vector<SecureBytes>> Storage::read_list(std::string_view label, ByteSpan group_id) const {
  auto stored = store_.get(storage_key(label, group_key_text(group_id)));
  if (!stored) return std::vector<SecureBytes>{};
  return decode_list(*stored);
}

Status Storage::queue_proposal(ByteSpan group_id, ByteSpan proposal_ref, SecureBytes record) {
  // The record is written before its reference, so a listed reference already has a record behind
  // it.
  MLS_TRY_STATUS(
      write(label::queued_proposal, queued_proposal_key_text(group_id, proposal_ref), std::move(record)));
  const std::string item = group_key_text(proposal_ref);
  return append(label::proposal_queue_refs, group_id,
                ByteSpan(reinterpret_cast<const uint8_t*>(item.data()), item.size()));
}

Status Storage::remove_proposal(ByteSpan group_id, ByteSpan proposal_ref) {
  MLS_TRY_STATUS(remove(label::queued_proposal, queued_proposal_key_text(group_id, proposal_ref)));
  // Must be built exactly as in queue_proposal, since remove_item compares the encoded bytes and
  // not the decoded reference.
  const std::string item = group_key_text(proposal_ref);
  return remove_item(label::proposal_queue_refs, group_id,
                     ByteSpan(reinterpret_cast<const uint8_t*>(item.data()), item.size()));
}

namespace {

// A list item holding a reference in the form of G.
Result<Bytes> decode_ref_item(ByteSpan item) {
  JsonReader r(item);
  Bytes ref;
  std::string name;
  // Accepts exactly one member, named value. A wrong name, a second member or an empty object
  // marks the reader as failed, and finish then reports it.
  if (r.begin_object() && r.next_member(name)) {
    if (name != "value") {
      r.fail("expected member \"value\"");
    } else if (r.vec(ref) && r.next_member(name)) {
      r.fail("unexpected member \"" + name + "\"");
    }
  } else if (r.ok()) {
    r.fail("expected member \"value\"");
  }
  if (!r.finish()) return serialization_error(r.error());
  return ref;
}

}  // namespace

// References come back in the order they were queued. One undecodable item fails the whole call.
Result<std::vector<Bytes>> Storage::queued_proposal_refs(ByteSpan group_id) const {
  MLS_TRY_ASSIGN(auto items, read_list(label::proposal_queue_refs, group_id));
  std::vector<Bytes> refs;
  refs.reserve(items.size());
  for (const auto& item : items) {
    MLS_TRY_ASSIGN(auto ref, decode_ref_item(item));
    refs.push_back(std::move(ref));
  }
  return refs;
}

Result<std::vector<QueuedProposalEntry>> Storage::queued_proposals(ByteSpan group_id) const {
  MLS_TRY_ASSIGN(auto refs, queued_proposal_refs(group_id));
  std::vector<QueuedProposalEntry> out;
  for (auto& ref : refs) {
    MLS_TRY_ASSIGN(auto record, read(label::queued_proposal, queued_proposal_key_text(group_id, ref)));
    // A reference whose record is gone is skipped, not treated as an error.
    if (!record) continue;
    out.push_back(QueuedProposalEntry{std::move(ref), std::move(*record)});
  }
  return out;
}

Status Storage::clear_proposal_queue(ByteSpan group_id) {
  MLS_TRY_ASSIGN(auto refs, queued_proposal_refs(group_id));
  // Records go first because the list is what locates them; if a removal fails, the list is still
  // there for another attempt.
  for (const auto& ref : refs) {
    MLS_TRY_STATUS(remove(label::queued_proposal, queued_proposal_key_text(group_id, ref)));
  }
  return remove_group(label::proposal_queue_refs, group_id);
}

// Stores the whole array under group, epoch and leaf, replacing an earlier one. Reading and
// removing need the same three values.
Status Storage::write_epoch_key_pairs(ByteSpan group_id, uint64_t epoch, uint32_t leaf_index,
                                      SecureBytes array) {
  return write_key(epoch_key_pairs_key(group_id, epoch, leaf_index), std::move(array));
}

Result<std::optional<SecureBytes>> Storage::read_epoch_key_pairs(ByteSpan group_id, uint64_t epoch,
                                                                 uint32_t leaf_index) const {
  return store_.get(epoch_key_pairs_key(group_id, epoch, leaf_index));
}

Status Storage::remove_epoch_key_pairs(ByteSpan group_id, uint64_t epoch, uint32_t leaf_index) {
  store_.remove(epoch_key_pairs_key(group_id, epoch, leaf_index));
  return ok_status();
}

}  // namespace mls
