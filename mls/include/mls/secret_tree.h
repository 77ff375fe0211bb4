// The secret tree of one epoch (RFC 9420 section 9) with the handshake and
// application sender ratchets of every leaf.
//
// The tree is derived lazily: it starts from the encryption secret at the
// root, and a leaf's ratchets are derived only when that leaf is first used.
// Every node secret that was used to derive its children is deleted at once,
// as is every ratchet secret, key and nonce once consumed, so a replayed
// message finds no key. A 1000-member group in which three members spoke
// holds a few dozen node secrets and three pairs of ratchets.
//
// Receiving is done in two steps so that a message that fails after its key
// was found (a bad tag, a bad signature) consumes nothing:
//
//   auto pending = tree.prepare_receive(leaf, RatchetType::application, generation);
//   ... open the ciphertext with pending->key, verify the content ...
//   tree.consume(std::move(*pending));
//
// The sender ratchet limits (out-of-order tolerance and maximum forward
// distance) come from the group's configuration; they are not part of the
// stored form, so a changed configuration applies to stored trees at once.
// The stored form is described in docs/mls-state.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "mls/codec.h"
#include "mls/crypto/cipher_suite.h"
#include "mls/messages.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"

namespace mls {

enum class RatchetType : uint8_t { handshake = 0, application = 1 };

// Application content uses the application ratchet, proposals and commits
// the handshake ratchet.
constexpr RatchetType ratchet_type_for(ContentType type) {
  return type == ContentType::application ? RatchetType::application : RatchetType::handshake;
}

struct SenderRatchetConfig {
  // How many generations below the newest one a ratchet has reached may still
  // be decrypted (each once).
  uint32_t out_of_order_tolerance = 5;
  // How many generations a message may skip ahead of the ratchet's position.
  uint32_t maximum_forward_distance = 1000;
  bool operator==(const SenderRatchetConfig&) const = default;
};

// One key and nonce of a sender ratchet.
struct RatchetKey {
  uint32_t generation = 0;
  SecureBytes key;
  SecureBytes nonce;
  bool operator==(const RatchetKey&) const = default;
};

class SecretTree {
 public:
  // A fresh tree for `leaf_count` leaves (a power of two, as the ratchet
  // tree's width always is) under `encryption_secret`.
  static Result<SecretTree> create(const crypto::CipherSuite& suite, ByteSpan encryption_secret,
                                   uint32_t leaf_count, SenderRatchetConfig config = {});
  // Restores a stored tree (see encode).
  static Result<SecretTree> from_bytes(const crypto::CipherSuite& suite, ByteSpan data,
                                       SenderRatchetConfig config = {});

  uint32_t leaf_count() const { return leaf_count_; }
  const SenderRatchetConfig& config() const { return config_; }
  void set_config(SenderRatchetConfig config) { config_ = config; }

  // The key of the next generation of this leaf's ratchet, for sending; the
  // ratchet moves past it.
  Result<RatchetKey> next_sending_key(uint32_t leaf, RatchetType type);

  // What receiving a generation would take: the key, and how the ratchet
  // changes when it is consumed.
  struct PendingKey {
    uint32_t leaf = 0;
    RatchetType type = RatchetType::application;
    RatchetKey key;

   private:
    friend class SecretTree;
    bool retained = false;            // the key was kept for an out-of-order message
    uint32_t base_generation = 0;     // the ratchet's position when prepared
    SecureBytes next_secret;          // the ratchet secret of generation key.generation + 1
    std::vector<RatchetKey> skipped;  // keys of skipped generations that stay available
  };

  // Finds or derives the key of `generation`. Fails with a text for a leaf
  // outside the tree, a generation beyond the maximum forward distance, one
  // below the out-of-order tolerance and one already consumed. Derives the
  // leaf's ratchets on first use but changes no ratchet.
  Result<PendingKey> prepare_receive(uint32_t leaf, RatchetType type, uint32_t generation);
  // Deletes the prepared key (and what led to it) and keeps the skipped keys
  // within the tolerance. Fails if the ratchet moved since prepare_receive.
  Status consume(PendingKey&& pending);
  // Both steps at once.
  Result<RatchetKey> take_receiving_key(uint32_t leaf, RatchetType type, uint32_t generation);

  // The stored form (TLS encoding, docs/mls-state.md). `read` decodes one
  // stored tree inside a larger structure.
  void encode(Writer& w) const;
  Result<Bytes> to_bytes() const;
  static bool read(Reader& r, const crypto::CipherSuite& suite, const SenderRatchetConfig& config,
                   std::optional<SecretTree>& out);

  // For tests and inspection: node secrets and derived leaves currently held.
  std::size_t stored_node_count() const { return nodes_.size(); }
  std::size_t derived_leaf_count() const { return leaves_.size(); }

 private:
  struct Ratchet {
    uint32_t next_generation = 0;
    SecureBytes secret;
    std::vector<RatchetKey> retained;  // ascending generations
  };
  struct LeafRatchets {
    uint32_t leaf = 0;
    Ratchet handshake;
    Ratchet application;
    Ratchet& get(RatchetType t) { return t == RatchetType::handshake ? handshake : application; }
  };
  struct NodeSecret {
    uint32_t node = 0;
    SecureBytes secret;
  };

  SecretTree(const crypto::CipherSuite& suite, uint32_t leaf_count, SenderRatchetConfig config)
      : suite_(suite), leaf_count_(leaf_count), config_(config) {}

  Result<LeafRatchets*> leaf_ratchets(uint32_t leaf);
  Result<RatchetKey> derive_key(const SecureBytes& secret, uint32_t generation) const;
  Result<SecureBytes> derive_next(const SecureBytes& secret, uint32_t generation) const;
  bool decode(Reader& r);

  crypto::CipherSuite suite_;
  uint32_t leaf_count_ = 0;
  SenderRatchetConfig config_;
  std::vector<NodeSecret> nodes_;     // ascending node index
  std::vector<LeafRatchets> leaves_;  // ascending leaf index
};

}  // namespace mls
