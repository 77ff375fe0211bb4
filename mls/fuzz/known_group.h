// A small group built the same way in every process: Alice (leaf 0) and Bob
// (leaf 1) in one epoch, Carol holding a key package, Dave outside. Every
// key and secret comes from a generator with a fixed seed, so messages a
// seed maker makes from Alice's state decrypt and verify at Bob's state in
// the fuzzer, welcomes open with Carol's key package and group infos lead
// Dave's external join. Members take both wire formats, so that a member's
// PublicMessage is checked through to its processing.
#pragma once

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "mls/group.h"
#include "mls/key_package.h"

namespace mls_fuzz {

inline constexpr uint64_t kNow = 1'800'000'000;

template <typename T>
T must(mls::Result<T> r) {
  if (!r.ok()) std::abort();
  return std::move(*r);
}
inline void must(const mls::Status& s) {
  if (!s.ok()) std::abort();
}

inline mls::crypto::Rng fixed_rng(uint8_t seed) {
  return must(mls::crypto::Rng::from_seed(mls::crypto::ByteView(std::vector<uint8_t>(32, seed))));
}

struct KnownMember {
  KnownMember(mls::crypto::Rng& rng, uint8_t id)
      : signer(must(mls::crypto::SignaturePrivateKey::generate(mls::crypto::SignatureScheme::Ed25519, rng))),
        credential{mls::Credential::basic(mls::Bytes{'m', id}), signer.public_bytes()} {}
  mls::crypto::SignaturePrivateKey signer;
  mls::CredentialWithKey credential;
  mls::MemoryStore store;
  mls::Storage storage{store};
};

inline mls::MlsGroupJoinConfig known_join_config() {
  mls::MlsGroupJoinConfig join;
  join.use_ratchet_tree_extension = true;
  join.wire_format_policy.incoming = mls::IncomingWireFormatPolicy::Mixed;
  return join;
}

// The same with plaintext handshakes going out (a member's public proposals
// and commits).
inline mls::MlsGroupJoinConfig public_join_config() {
  mls::MlsGroupJoinConfig join = known_join_config();
  join.wire_format_policy.outgoing = mls::OutgoingWireFormatPolicy::AlwaysPlaintext;
  return join;
}

struct KnownGroup {
  KnownGroup() : rng(fixed_rng(7)), alice(rng, 'a'), bob(rng, 'b'), carol(rng, 'c'), dave(rng, 'd') {
    mls::CreateConfig config;
    config.join_config = known_join_config();
    auto group =
        must(mls::Group::create(alice.storage, rng, config, alice.signer, alice.credential, group_id, kNow));
    mls::CommitOptions add;
    add.adds.push_back(
        must(mls::KeyPackageBuilder{}.build(1, bob.signer, bob.credential, bob.storage, rng, kNow))
            .key_package);
    const auto out = group.commit(alice.signer, add, rng, kNow);
    if (!out.ok() || !out->welcome) std::abort();
    must(group.merge_pending_commit());
    const auto* welcome = std::get_if<mls::Welcome>(&out->welcome->body);
    if (welcome == nullptr) std::abort();
    auto staged = mls::StagedWelcome::stage(bob.storage, known_join_config(), *welcome, std::nullopt, kNow);
    if (!staged.ok()) std::abort();
    if (!staged->into_group(bob.storage).ok()) std::abort();
    carol_key_package =
        must(mls::KeyPackageBuilder{}.build(1, carol.signer, carol.credential, carol.storage, rng, kNow))
            .key_package;
    alice_base = alice.store;
    bob_base = bob.store;
    carol_base = carol.store;
  }

  mls::Group load(KnownMember& m, const mls::MemoryStore& base) {
    m.store = base;
    return std::move(*must(mls::Group::load(m.storage, group_id)));
  }

  mls::crypto::Rng rng;
  KnownMember alice, bob, carol, dave;
  const mls::Bytes group_id{'f', 'u', 'z', 'z'};
  mls::KeyPackage carol_key_package;
  mls::MemoryStore alice_base, bob_base, carol_base;
};

}  // namespace mls_fuzz
