// Feeds arbitrary bytes to the decoders of the protocol layer's stored forms,
// to the protocol-message reader, and to a known group (known_group.h): Bob
// processes a message (private or public, a newcomer's external commit
// among them), Carol stages a welcome, Dave joins from a group info, and
// Alice merges a pending commit read from her stored group state. The seeds
// (fuzz_mls_state_seeds) are real messages and records of that group, so the
// fuzzer starts past decryption and signature checks. The first byte picks
// the decoder. A decoder must fail with a text or give a value that encodes
// back to exactly the input; a decoded secret tree must also survive being
// used.
#include <cstdlib>
#include <memory>

#include "known_group.h"
#include "mls/framing.h"
#include "mls/key_schedule.h"
#include "mls/message_secrets.h"
#include "mls/psk.h"
#include "mls/records.h"
#include "mls/secret_tree.h"
#include "mls/storage.h"
#include "round_trip.h"

namespace {

const mls::crypto::CipherSuite& suite() {
  static const mls::crypto::CipherSuite s(mls::crypto::SuiteId::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519);
  return s;
}

using mls_fuzz::same_or_abort;

mls_fuzz::KnownGroup& known() {
  static auto* g = new mls_fuzz::KnownGroup();
  return *g;
}

void process_at_bob(mls::ByteSpan body) {
  // Decoded in place: the same decoder as MLSMessage::from_bytes.
  auto message = std::make_unique<mls::MLSMessage>();
  mls::Reader reader(body);
  if (!message->decode(reader) || !reader.finish()) return;
  auto& k = known();
  mls::Group bob = k.load(k.bob, k.bob_base);
  auto processed = bob.process_message(*message, mls_fuzz::kNow);
  if (processed.ok() && processed->staged) (void)bob.merge_staged_commit(*processed->staged);
}

void welcome_at_carol(mls::ByteSpan body) {
  auto welcome = mls::Welcome::from_bytes(body);
  if (!welcome.ok()) return;
  auto& k = known();
  k.carol.store = k.carol_base;
  auto staged = mls::StagedWelcome::stage(k.carol.storage, mls_fuzz::known_join_config(), *welcome,
                                          std::nullopt, mls_fuzz::kNow);
  if (staged.ok()) (void)staged->into_group(k.carol.storage);
}

void external_join_of_dave(mls::ByteSpan body) {
  auto info = mls::GroupInfo::from_bytes(body);
  if (!info.ok()) return;
  auto& k = known();
  k.dave.store = mls::MemoryStore();
  auto rng = mls_fuzz::fixed_rng(9);
  (void)mls::ExternalCommitBuilder{}
      .with_join_config(mls_fuzz::known_join_config())
      .build(k.dave.storage, rng, k.dave.signer, k.dave.credential, *info, mls_fuzz::kNow);
}

// Alice's stored group state names `body` as the staged commit of her own
// pending commit: the merge decodes it and writes the epoch it describes,
// which the reloaded group then works in.
void pending_commit_of_alice(mls::ByteSpan body) {
  auto& k = known();
  k.alice.store = k.alice_base;
  const mls::GroupStateRecord state{
      mls::GroupStateRecord::Kind::PendingCommit,
      mls::PendingCommitState{mls::PendingCommitKind::Member, mls::SecureBytes(body.data(), body.size())}};
  mls_fuzz::must(k.alice.storage.write_group(mls::label::group_state, k.group_id, state.to_json()));
  auto loaded = mls::Group::load(k.alice.storage, k.group_id);
  if (!loaded.ok() || !*loaded || !(*loaded)->merge_pending_commit().ok()) return;
  auto merged = mls::Group::load(k.alice.storage, k.group_id);
  if (!merged.ok() || !*merged) return;
  mls::Group& alice = **merged;
  auto rng = mls_fuzz::fixed_rng(5);
  (void)alice.members();
  (void)alice.create_message(k.alice.signer, mls::Bytes{'h', 'i'}, mls::Bytes{}, rng);
  (void)alice.commit(k.alice.signer, mls::CommitOptions{}, rng, mls_fuzz::kNow);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)known();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const mls::ByteSpan body(data + 1, size - 1);
  const mls::SenderRatchetConfig config{5, 50};
  switch (data[0] % 10) {
    case 0: {
      auto tree = mls::SecretTree::from_bytes(suite(), body, config);
      same_or_abort(tree, body);
      if (tree.ok()) {
        for (uint32_t leaf = 0; leaf < std::min<uint32_t>(tree->leaf_count(), 4); ++leaf) {
          (void)tree->take_receiving_key(leaf, mls::RatchetType::application, 3);
          (void)tree->next_sending_key(leaf, mls::RatchetType::handshake);
        }
      }
      break;
    }
    case 1:
      same_or_abort(mls::EpochSecrets::from_bytes(body), body);
      break;
    case 2:
      same_or_abort(mls::ResumptionPskStore::from_bytes(body), body);
      break;
    case 3:
      same_or_abort(mls::PastEpochSecrets::from_bytes(body, suite(), config), body);
      break;
    case 4:
      same_or_abort(mls::EpochMessageSecrets::from_bytes(body, suite(), config), body);
      break;
    case 6:
      process_at_bob(body);
      break;
    case 7:
      welcome_at_carol(body);
      break;
    case 8:
      external_join_of_dave(body);
      break;
    case 9:
      pending_commit_of_alice(body);
      break;
    default: {
      auto pm = mls::parse_protocol_message(body);
      if (pm.ok() && pm->private_message()) {
        auto tree = mls::SecretTree::create(suite(), mls::SecureBytes(32, 1), 2, config);
        (void)mls::unprotect_private(suite(), *pm->private_message(), *tree, mls::SecureBytes(32, 2),
                                     nullptr);
      }
      break;
    }
  }
  return 0;
}
