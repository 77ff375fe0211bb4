// TreeKEM: creating an UpdatePath for a member's filtered direct path and
// merging and decrypting one received from another member.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "mls/crypto/cipher_suite.h"
#include "mls/messages.h"
#include "mls/result.h"
#include "mls/suite.h"
#include "mls/tree.h"

namespace mls {

// The HPKE private keys one member holds: its leaf's and those of the
// parents on its direct path that it knows, by node index.
struct TreeKemPrivateKeys {
  uint32_t leaf_index = 0;
  std::map<uint32_t, SecureBytes> keys;

  // Sets the key of `node` from its path secret and checks it against the
  // node's public key in `tree`.
  Status add_path_secret(const crypto::CipherSuite& suite, const Tree& tree, uint32_t node,
                         ByteSpan path_secret);
};

// What the creator of an UpdatePath gets.
struct CreatedUpdatePath {
  UpdatePath path;
  // One path secret per node of the filtered direct path, leaf to root.
  std::vector<SecureBytes> path_secrets;
  SecureBytes commit_secret;
  // The creator's keys for its new leaf and filtered direct path.
  TreeKemPrivateKeys private_keys;
};

// Refreshes the sender's path in `tree` and builds the UpdatePath. `leaf`
// is the sender's new leaf content (credential, capabilities, extensions,
// signature key); its encryption key, source, parent hash and signature are
// set here. `context` is the provisional group context; its tree hash is
// set to the new tree's. Leaves in `excluded` (members added by the same
// commit) get no ciphertext.
Result<CreatedUpdatePath> create_update_path(Tree& tree, const crypto::CipherSuite& suite, uint32_t sender,
                                             LeafNode leaf, const crypto::SignaturePrivateKey& signer,
                                             GroupContext& context, const std::vector<uint32_t>& excluded,
                                             crypto::Rng& rng);

// Merges a received UpdatePath into `tree` (blanks the sender's direct
// path, sets the new keys and checks the leaf's parent hash).
Status merge_update_path(Tree& tree, const crypto::CipherSuite& suite, uint32_t sender,
                         const UpdatePath& path);

// What a receiver learns from an UpdatePath.
struct DecryptedUpdatePath {
  uint32_t node = 0;        // the first node of the path it shares with the sender
  SecureBytes path_secret;  // the path secret of that node
  SecureBytes commit_secret;
  std::map<uint32_t, SecureBytes> new_keys;  // keys of the nodes from `node` up
};

// Merges `path` from `sender` into `tree`, sets the tree hash of `context`
// and decrypts the path secret addressed to `receiver`, whose keys are
// updated to the new path.
Result<DecryptedUpdatePath> process_update_path(Tree& tree, const crypto::CipherSuite& suite, uint32_t sender,
                                                const UpdatePath& path, TreeKemPrivateKeys& receiver,
                                                GroupContext& context, const std::vector<uint32_t>& excluded);

}  // namespace mls
