/*
 * Stores and restores the secrets needed to process an epoch's messages, and keeps a list of them
 * for past epochs. The list runs from oldest to newest, so trimming and timed deletion cut from
 * the front. Decoding takes the ciphersuite and ratchet configuration from the caller, and refuses
 * epochs or members out of order because the trimming and the member lookup depend on that order.
 */
#include "mls/message_secrets.h"

#include <algorithm>
#include <limits>

namespace mls {

// ---- EpochMessageSecrets --------------------------------------------------------

void EpochMessageSecrets::encode(Writer& w) const {
  w.u64(epoch);
  // The flag keeps a missing timestamp distinct from the time 0.
  w.presence(added_at.has_value());
  if (added_at) w.u64(*added_at);
  w.opaque(group_context);
  w.opaque(sender_data_secret);
  w.opaque(membership_key);
  tree.encode(w);
}

bool EpochMessageSecrets::decode(Reader& r, const crypto::CipherSuite& suite,
                                 const SenderRatchetConfig& config, std::optional<EpochMessageSecrets>& out) {
  // Fields are read into locals, so a failed decode leaves the caller's out as it was.
  uint64_t epoch = 0;
  bool has_time = false;
  uint64_t added_at = 0;
  Bytes context;
  SecureBytes sender_data, membership;
  std::optional<SecretTree> tree;
  if (!r.u64(epoch) || !r.presence(has_time)) return false;
  if (has_time && !r.u64(added_at)) return false;
  if (!r.opaque(context) || !r.opaque(sender_data) || !r.opaque(membership)) return false;
  if (sender_data.size() != suite.secret_size() || membership.size() != suite.secret_size()) {
    return r.fail("epoch secret of the wrong size");
  }
  if (!SecretTree::read(r, suite, config, tree)) return false;
  out.emplace(EpochMessageSecrets{epoch, has_time ? std::optional<uint64_t>(added_at) : std::nullopt,
                                  std::move(context), std::move(sender_data), std::move(membership),
                                  std::move(*tree)});
  return true;
}

Result<EpochMessageSecrets> EpochMessageSecrets::from_bytes(ByteSpan data, const crypto::CipherSuite& suite,
                                                            const SenderRatchetConfig& config) {
  Reader r(data);
  std::optional<EpochMessageSecrets> out;
  if (!decode(r, suite, config, out) || !r.finish()) {
    return make_error("Failed to decode EpochMessageSecrets: " + r.error());
  }
  return std::move(*out);
}

// ---- PastEpochSecrets -------------------------------------------------------------

const PastEpochMember* PastEpoch::member(uint32_t leaf_index) const {
  // Binary search needs members in ascending leaf order, which whoever fills a PastEpoch must
  // keep. With leaves 0, 2 and 5, a search for 3 stops at 5 and returns null.
  auto it = std::lower_bound(members.begin(), members.end(), leaf_index,
                             [](const PastEpochMember& m, uint32_t v) { return m.leaf_index < v; });
  return it != members.end() && it->leaf_index == leaf_index ? &*it : nullptr;
}

void PastEpochSecrets::trim_to(uint32_t n) {
  if (entries_.size() > n) {
    // The oldest entries go: of 5 with n = 3, the first 2 are erased.
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - n));
  }
}

void PastEpochSecrets::set_max_epochs(std::optional<uint32_t> max_epochs) {
  max_ = max_epochs;
  // A lower maximum takes effect at once; nullopt lifts the limit and removes nothing.
  if (max_) trim_to(*max_);
}

void PastEpochSecrets::add(PastEpoch entry) {
  // Must come before the next line, where 0 - 1 would wrap to 4294967295 and the entry would be
  // kept.
  if (max_ && *max_ == 0) return;
  // Makes room first: at a maximum of 3 with 3 entries, trim to 2, then append. Callers must add
  // epochs in ascending order, since from_bytes refuses any other.
  if (max_ && entries_.size() >= *max_) trim_to(*max_ - 1);
  entries_.push_back(std::move(entry));
}

PastEpoch* PastEpochSecrets::find(uint64_t epoch) {
  for (PastEpoch& e : entries_) {
    // The pointer refers into the list, so do not hold it across a call that adds or removes
    // entries.
    if (e.secrets.epoch == epoch) return &e;
  }
  return nullptr;
}

void PastEpochSecrets::delete_where(const PastEpochDeletion& deletion,
                                    std::optional<uint64_t> current_added_at, uint64_t now) {
  using Kind = PastEpochDeletion::Kind;
  auto qualifies = [&](const std::optional<uint64_t>& t) {
    // An entry without a timestamp does not qualify by itself, but still goes when a newer one
    // does.
    if (!t) return false;
    // The first test keeps the unsigned subtraction from wrapping for times after now. The age
    // must exceed the limit: with now 100 and micros 10, time 89 qualifies and 90 does not.
    if (deletion.kind == Kind::older_than) return *t <= now && now - *t > deletion.micros;
    // Here micros is a point in time, not an age.
    return *t < deletion.micros;  // before
  };
  switch (deletion.kind) {
    case Kind::all:
      entries_.clear();
      return;
    case Kind::without_timestamp:
      entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                    [](const PastEpoch& e) { return !e.secrets.added_at.has_value(); }),
                     entries_.end());
      break;
    case Kind::older_than:
    case Kind::before: {
      // The current epoch is newer than the past ones, so once it qualifies they all go.
      if (qualifies(current_added_at)) {
        entries_.clear();
        break;
      }
      // The newest qualifying entry and everything older than it go.
      for (std::size_t i = entries_.size(); i-- > 0;) {
        // Example for before 10: with times none, 5, none, 20 the scan from the end stops at index
        // 1 and erases entries 0 and 1.
        if (qualifies(entries_[i].secrets.added_at)) {
          entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i + 1));
          break;
        }
      }
      break;
    }
  }
  // The cap applies to what the deletion above has left.
  if (deletion.cap) trim_to(*deletion.cap);
}

void PastEpochSecrets::encode(Writer& w) const {
  w.presence(max_.has_value());
  if (max_) w.u32(*max_);
  w.vector([&] {
    for (const PastEpoch& e : entries_) {
      e.secrets.encode(w);
      w.vector([&] {
        for (const PastEpochMember& m : e.members) {
          w.u32(m.leaf_index);
          w.opaque(m.signature_key);
          m.credential.encode(w);
        }
      });
    }
  });
}

Result<PastEpochSecrets> PastEpochSecrets::from_bytes(ByteSpan data, const crypto::CipherSuite& suite,
                                                      const SenderRatchetConfig& config) {
  Reader r(data);
  bool has_max = false;
  uint32_t max = 0;
  PastEpochSecrets out;
  auto fail = [&]() -> Result<PastEpochSecrets> {
    return make_error("Failed to decode PastEpochSecrets: " + r.error());
  };
  if (!r.presence(has_max) || (has_max && !r.u32(max))) return fail();
  out.max_ = has_max ? std::optional<uint32_t>(max) : std::nullopt;
  const bool ok = r.vector([&] {
    std::optional<EpochMessageSecrets> secrets;
    if (!EpochMessageSecrets::decode(r, suite, config, secrets)) return false;
    // Strictly ascending epochs also rule out duplicates, of which find would return only the
    // first.
    if (!out.entries_.empty() && secrets->epoch <= out.entries_.back().secrets.epoch) {
      return r.fail("past epochs out of order");
    }
    PastEpoch entry{std::move(*secrets), {}};
    if (!r.vector([&] {
          PastEpochMember m;
          if (!r.u32(m.leaf_index) || !r.opaque(m.signature_key) || !m.credential.decode(r)) return false;
          // PastEpoch::member searches by bisection and would miss leaves in an unsorted list.
          if (!entry.members.empty() && m.leaf_index <= entry.members.back().leaf_index) {
            return r.fail("past epoch members out of order");
          }
          entry.members.push_back(std::move(m));
          return true;
        })) {
      return false;
    }
    out.entries_.push_back(std::move(entry));
    return true;
  });
  if (!ok || !r.finish()) return fail();
  if (out.max_ && out.entries_.size() > *out.max_) {
    return make_error("Failed to decode PastEpochSecrets: more past epochs than the maximum");
  }
  return out;
}

}  // namespace mls
