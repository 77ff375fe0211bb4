/*
 * Folds a list of pre-shared keys into one secret, and keeps a bounded list of resumption secrets,
 * one per epoch. The list drops entries from its front when it outgrows the capacity, so both
 * adding and lowering the capacity end in a trim. Its encoded form is the capacity followed by the
 * entries, and decoding rejects a list that breaks the bound or is not in rising epoch order.
 */
#include "mls/psk.h"

#include <algorithm>
#include <string>

namespace mls {

Result<SecureBytes> derive_psk_secret(const crypto::CipherSuite& suite, std::span<const PskInput> psks) {
  if (psks.size() > 0xFFFF) {
    return make_error("Too many pre-shared keys: " + std::to_string(psks.size()) + " (at most 65535)");
  }
  const uint16_t count = static_cast<uint16_t>(psks.size());
  const SecureBytes zero(suite.secret_size(), 0);
  SecureBytes secret = zero;
  // The size check above keeps the count at 65535 or less, so the 16-bit index reaches it without
  // wrapping.
  for (uint16_t i = 0; i < count; ++i) {
    const SecureBytes extracted = suite.extract(zero, psks[i].psk);
    Writer label;
    encode_psk_label(label, psks[i].id, i, count);
    if (!label.ok()) return make_error("Failed to encode PSKLabel: " + label.error());
    MLS_TRY_ASSIGN(const SecureBytes input,
                   suite.expand_with_label(extracted, "derived psk", label.bytes(),
                                           static_cast<uint16_t>(suite.secret_size())));
    // Each round feeds the previous secret back in, so the order of the keys matters; an empty
    // list yields the zero secret.
    secret = suite.extract(input, secret);
  }
  return secret;
}

void ResumptionPskStore::add(uint64_t epoch, const SecureBytes& secret) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.epoch == epoch; });
  if (it != entries_.end()) entries_.erase(it);
  if (capacity_ == 0) return;
  entries_.push_back(Entry{epoch, secret});
  trim();
}

std::optional<SecureBytes> ResumptionPskStore::find(uint64_t epoch) const {
  for (const Entry& e : entries_) {
    if (e.epoch == epoch) return e.secret;
  }
  return std::nullopt;
}

std::vector<uint64_t> ResumptionPskStore::epochs() const {
  std::vector<uint64_t> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.epoch);
  return out;
}

void ResumptionPskStore::set_capacity(uint32_t capacity) {
  capacity_ = capacity;
  trim();
}

void ResumptionPskStore::trim() {
  if (entries_.size() > capacity_) {
    // With 5 entries and a capacity of 3, the first 2 go.
    entries_.erase(entries_.begin(),
                   entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - capacity_));
  }
}

void ResumptionPskStore::encode(Writer& w) const {
  w.u32(capacity_);
  w.vector([&] {
    for (const Entry& e : entries_) {
      w.u64(e.epoch);
      w.opaque(e.secret);
    }
  });
}

bool ResumptionPskStore::decode(Reader& r) {
  entries_.clear();
  if (!r.u32(capacity_)) return false;
  if (!r.vector([&] {
        Entry e{};
        if (!r.u64(e.epoch) || !r.opaque(e.secret)) return false;
        entries_.push_back(std::move(e));
        return true;
      })) {
    return false;
  }
  if (entries_.size() > capacity_) return r.fail("more resumption secrets than the store's capacity");
  // Strictly rising order also rules out a repeated epoch.
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i].epoch <= entries_[i - 1].epoch) return r.fail("resumption secrets out of epoch order");
  }
  return true;
}

}  // namespace mls
