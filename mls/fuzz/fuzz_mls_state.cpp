// Feeds arbitrary bytes to the decoders of the protocol layer's stored forms
// and to the protocol-message reader. The first byte picks the decoder. A
// decoder must fail with a text or give a value that encodes back to exactly
// the input; a decoded secret tree must also survive being used.
#include <cstdlib>

#include "mls/framing.h"
#include "mls/key_schedule.h"
#include "mls/message_secrets.h"
#include "mls/psk.h"
#include "mls/secret_tree.h"
#include "round_trip.h"

namespace {

const mls::crypto::CipherSuite& suite() {
  static const mls::crypto::CipherSuite s(mls::crypto::SuiteId::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519);
  return s;
}

using mls_fuzz::same_or_abort;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const mls::ByteSpan body(data + 1, size - 1);
  const mls::SenderRatchetConfig config{5, 50};
  switch (data[0] % 6) {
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
