/*
 * Makes MLS commits, welcomes, messages and group information and encodes them as the strings that
 * tests post to the server. A TestGroup keeps one creator with in-memory storage, and its
 * operations load the group from storage, work on it and return encoded bytes. An ordinary commit
 * is merged and moves that stored group on, while rival commits are built in a copy of the storage
 * and external joins in a new member's own. The free functions at the end fill in or write MLS
 * structures directly, with filler for signatures and tags and with sizes chosen by the caller.
 */
#include "mls_fixture.h"

#include <mls/group.h>
#include <mls/inspect.h>
#include <mls/key_package.h>
#include <mls/storage.h>
#include <mls/tree.h>
#include <mls/tree_math.h>
#include <mls/welcome.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace relay_test {

namespace {

// One fixed time for all the library calls that take one, so that a key package and the commit
// adding it agree whatever the machine's clock says.
constexpr uint64_t kNow = 1'800'000'000;

// Unwraps a library result by moving its value out, or throws with the name of the step, so a
// broken fixture fails the test at the call that went wrong.
template <typename T>
T must(mls::Result<T> r, const char* what) {
  if (!r.ok()) throw std::runtime_error(std::string(what) + ": " + r.error());
  return std::move(*r);
}

// The same for calls that return no value.
void must(const mls::Status& s, const char* what) {
  if (!s.ok()) throw std::runtime_error(std::string(what) + ": " + s.error());
}

// One member's keys and storage.
struct Member {
  // Members are initialised in the order of their declaration, so the generator is ready before
  // the signing key is drawn from it.
  explicit Member(const std::string& name) : rng(mls::crypto::Rng::from_os()) {
    signer.emplace(
        must(mls::crypto::SignaturePrivateKey::generate(mls::crypto::SignatureScheme::Ed25519, rng), "key"));
    credential = mls::CredentialWithKey{mls::Credential::basic(mls::Bytes(name.begin(), name.end())),
                                        signer->public_bytes()};
  }
  mls::KeyPackage key_package() {
    // Suite 0x0001 signs with Ed25519, the scheme the signer is generated for.
    return must(mls::KeyPackageBuilder().build(0x0001, *signer, credential, storage, rng, kNow),
                "key package")
        .key_package;
  }
  mls::crypto::Rng rng;
  std::optional<mls::crypto::SignaturePrivateKey> signer;
  mls::CredentialWithKey credential;
  mls::MemoryStore store;
  // Built on the store above, which must therefore be declared first.
  mls::Storage storage{store};
};

}  // namespace

std::string base64(const std::vector<uint8_t>& bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a final zero, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::vector<uint8_t> unbase64(const std::string& text) {
  std::vector<uint8_t> out(3 * (text.size() / 4));
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("not base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "YWI=" decodes
  // to 3 bytes, less one for the "=", leaving "ab". For empty text, npos wraps round to a padding
  // of 0.
  const std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string envelope_body(const std::string& kind, const std::vector<uint8_t>& message) {
  return nlohmann::json{{"v", 1}, {"t", kind}, {"d", base64(message)}}.dump();
}

// Defined here so that the header needs none of the MLS library's types.
struct TestGroup::State {
  using Commit = TestGroup::Commit;
  mls::Bytes group_id;
  Member creator{"creator"};
  // Numbers the joiners across calls, external ones included, so that no two share a name.
  int joined = 0;

  // Loads the group anew for each call, from the creator's storage unless another is given, so
  // work always starts from the stored epoch. The result is returned by value and must not refer
  // to the group, which is gone afterwards.
  template <typename F>
  auto op(F&& f, mls::Storage* storage = nullptr) {
    auto g = must(mls::Group::load(storage ? *storage : creator.storage, group_id), "load");
    if (!g) throw std::runtime_error("no group");
    return f(*g);
  }

  // A commit from the group's epoch in `storage`, merged there or not.
  Commit build(mls::Storage& storage, int added_members, std::size_t padding, bool merge = true) {
    mls::CommitOptions options;
    // Held by pointer so that each member stays at its address while the list grows, since its
    // storage is built on its own store.
    std::vector<std::unique_ptr<Member>> joiners;
    for (int i = 0; i < added_members; ++i) {
      joiners.push_back(std::make_unique<Member>("joiner " + std::to_string(joined++)));
      options.adds.push_back(joiners.back()->key_package());
    }
    // Without this the commit would bring no group information, which is dereferenced below.
    options.create_group_info = true;
    // Authenticated data travels inside the commit, so this sets its size without changing the
    // group.
    options.authenticated_data.assign(padding, 0x61);
    return op(
        [&](mls::Group& g) {
          Commit out;
          // Read before the merge, which moves the group to the next epoch: a commit made from
          // epoch 5 must say 5, though its group information describes epoch 6.
          out.epoch = g.epoch();
          mls::CommitOutput built = must(g.commit(*creator.signer, options, creator.rng, kNow), "commit");
          if (merge) must(g.merge_pending_commit(), "merge");
          out.commit = envelope_body("commit", must(built.commit.to_bytes(), "commit bytes"));
          out.group_info = base64(must(built.group_info->to_bytes(), "group info bytes"));
          if (built.welcome)
            out.welcome = envelope_body("welcome", must(built.welcome->to_bytes(), "welcome bytes"));
          return out;
        },
        &storage);
  }
};

TestGroup::TestGroup(const std::string& conversation_id) : state_(std::make_unique<State>()) {
  state_->group_id = mls::Bytes(conversation_id.begin(), conversation_id.end());
  mls::CreateConfig config;
  // Puts the ratchet tree into the group information, so that an external joiner needs nothing
  // else to build the group.
  config.join_config.use_ratchet_tree_extension = true;
  Member& c = state_->creator;
  // The returned group is dropped, because later calls load it from the creator's storage.
  must(mls::Group::create(c.storage, c.rng, config, *c.signer, c.credential, state_->group_id, kNow),
       "create");
}

// Defaulted here, where State is complete, because unique_ptr needs the whole type to delete it.
TestGroup::~TestGroup() = default;

uint64_t TestGroup::epoch() const {
  return state_->op([](mls::Group& g) { return g.epoch(); });
}

TestGroup::Commit TestGroup::commit(int added_members, std::size_t padding) {
  return state_->build(state_->creator.storage, added_members, padding);
}

// Works on a copy of the creator's entries, so the real group keeps its epoch. With the group at
// epoch 5 and `later` 2, the copy merges commits to 6 and 7, and the one returned is made from 7
// and left unmerged.
TestGroup::Commit TestGroup::rival(int later) {
  mls::MemoryStore copy;
  copy.entries() = state_->creator.store.entries();
  mls::Storage storage{copy};
  for (int i = 0; i < later; ++i) state_->build(storage, 0, 0);
  return state_->build(storage, 0, 0, false);
}

TestGroup::Commit TestGroup::external(Join kind, bool member_signs) {
  Member& c = state_->creator;
  const mls::GroupInfo info = state_->op(
      [&](mls::Group& g) { return must(g.export_group_info(*c.signer, c.rng, true), "group info"); });
  // The join is kept in this new member's storage even for a resync, so the creator's stored group
  // is not touched.
  Member joiner("joiner " + std::to_string(state_->joined++));
  mls::CredentialWithKey credential = joiner.credential;
  const mls::crypto::SignaturePrivateKey* signer = &*joiner.signer;
  if (kind == Join::resync) {
    credential = c.credential;
    signer = &*c.signer;
  } else if (kind == Join::posing) {
    // Only the credential is taken over; the signature key stays the joiner's, matching the signer
    // that makes the commit.
    credential.credential = c.credential.credential;
  }
  mls::ExternalCommitOptions options;
  options.join_config.use_ratchet_tree_extension = true;
  mls::ExternalJoin joined = must(mls::Group::join_by_external_commit(joiner.storage, joiner.rng, *signer,
                                                                      credential, info, options, kNow),
                                  "external join");
  // A copy, because the signer and signature may be replaced below.
  mls::GroupInfo next = *joined.group_info;
  if (member_signs) {
    // The creator keeps its leaf in a join that removes nobody.
    const auto before = must(mls::inspect_group_info(info), "inspect");
    bool found = false;
    // Leaves and signature keys are parallel lists. The creator is found by its key, as a
    // credential alone does not tell two members apart.
    for (std::size_t i = 0; i < before.member_leaves.size(); ++i)
      if (before.member_signature_keys[i] == c.credential.signature_key) {
        next.signer = before.member_leaves[i];
        found = true;
      }
    if (!found) throw std::runtime_error("the creator is no member");
    const auto suite = must(mls::crypto::CipherSuite::from_code(next.group_context.cipher_suite), "suite");
    must(mls::sign_group_info(suite, next, *c.signer, c.rng), "sign");
  }
  Commit out;
  // The epoch the join starts from; `next` already describes the one after.
  out.epoch = info.group_context.epoch;
  out.commit = envelope_body("commit", must(joined.commit.to_bytes(), "commit bytes"));
  out.group_info = base64(must(next.to_bytes(), "group info bytes"));
  return out;
}

// The welcome is left out; a test that needs it takes it from the struct.
nlohmann::json TestGroup::Commit::request() const {
  return nlohmann::json{{"epoch", epoch}, {"commit", commit}, {"group_info", group_info}};
}

std::string TestGroup::message(const std::string& text) {
  Member& c = state_->creator;
  return state_->op([&](mls::Group& g) {
    const mls::Bytes data(text.begin(), text.end());
    // The inner must checks that the message was made, the outer one that it could be encoded.
    return envelope_body("mls", must(must(g.create_message(*c.signer, data, {}, c.rng), "message").to_bytes(),
                                     "message bytes"));
  });
}

std::string TestGroup::proposal() {
  Member& c = state_->creator;
  return state_->op([&](mls::Group& g) {
    mls::MLSMessage proposal = must(g.propose_self_update(*c.signer, c.rng), "proposal");
    // Drops the proposal from the creator's own state, so that later commits are built without it.
    must(g.clear_pending_proposals(), "clear");
    return envelope_body("mls", must(proposal.to_bytes(), "proposal bytes"));
  });
}

namespace {

// What every hand-made GroupInfo below carries besides its tree: the
// group's context at the epoch (ciphersuite 1), an external public key, a
// tag and a signature of the right sizes.
std::string group_info_with_tree(const std::string& conversation_id, uint64_t epoch, mls::Bytes tree,
                                 mls::Bytes tree_hash) {
  // The tree comes already encoded and its hash is taken as given, not compared here, so a caller
  // can pair a tree with a filler hash.
  mls::GroupInfo gi;
  gi.group_context.cipher_suite = 0x0001;
  gi.group_context.group_id = mls::Bytes(conversation_id.begin(), conversation_id.end());
  gi.group_context.epoch = epoch;
  gi.group_context.tree_hash = std::move(tree_hash);
  gi.group_context.confirmed_transcript_hash.assign(32, 0x42);
  gi.extensions.push_back(mls::Extension{mls::extension_type::ratchet_tree, std::move(tree)});
  gi.extensions.push_back(mls::ExternalPub{mls::Bytes(32, 0x43)}.to_extension());
  gi.confirmation_tag.assign(32, 0x44);
  gi.signature.assign(64, 0x45);
  return base64(must(gi.to_bytes(), "group info bytes"));
}

// A small leaf of a commit's path, as a tree of many leaves holds them.
mls::LeafNode small_leaf(uint32_t index) {
  mls::LeafNode leaf;
  leaf.encryption_key.assign(4, 0x01);
  // The index in big-endian bytes gives each leaf a signature key of its own: leaf 258 gets 0, 0,
  // 1, 2.
  leaf.signature_key = {uint8_t(index >> 24), uint8_t(index >> 16), uint8_t(index >> 8), uint8_t(index)};
  leaf.credential = mls::Credential::basic({});
  // Lists the type of credential the leaf itself carries, which MLS requires of a leaf.
  leaf.capabilities.credentials = {mls::credential_type::basic};
  leaf.leaf_node_source = mls::LeafNodeSource::commit;
  leaf.signature.assign(4, 0x02);
  return leaf;
}

mls::Bytes sha256_of(mls::ByteSpan data) {
  mls::Bytes out(32);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

}  // namespace

std::string group_info_of_blank_nodes(const std::string& conversation_id, uint64_t epoch,
                                      std::size_t blanks) {
  // Room for one byte per blank, with the rest for the length prefix and the leaf.
  mls::Writer w(blanks + 256);
  w.vector([&] {
    for (std::size_t i = 0; i < blanks; ++i) w.presence(false);
    // An encoded tree may not end in a blank node, so a leaf closes the list. With 4 blanks it
    // sits at position 4, the third leaf's place, as leaves take the even positions.
    w.presence(true);
    mls::Node{small_leaf(0)}.encode(w);
  });
  return group_info_with_tree(conversation_id, epoch, w.take(), mls::Bytes(32, 0x46));
}

std::string group_info_of_one_parent(const std::string& conversation_id, uint64_t epoch, uint32_t leaves) {
  mls::RatchetTree wire;
  // Leaves take the even positions and parents the odd ones between them. With 8 leaves there are
  // 15 nodes, the root is node 7, its right child is node 11 and the left half is leaves 0 to 3.
  // Nodes not filled below stay blank.
  wire.nodes.resize(2 * std::size_t(leaves) - 1);
  for (uint32_t i = 0; i < leaves; ++i) {
    mls::Node leaf;
    leaf.value = small_leaf(i);
    wire.nodes[2 * i] = std::move(leaf);
  }
  const uint32_t root = leaves - 1;
  mls::ParentNode parent;
  parent.encryption_key.assign(4, 0x03);
  mls::Node parent_node;
  parent_node.value = std::move(parent);
  wire.nodes[root] = std::move(parent_node);
  mls::Tree tree = must(mls::Tree::from_wire(std::move(wire)), "tree");
  const mls::HashFunction hash = [](mls::ByteSpan d) { return sha256_of(d); };
  // The parent hash covers the root and the subtree on its other side, here the right half.
  // Changing the left leaves afterwards does not alter it, so one value serves them all.
  const mls::Bytes linked =
      tree.parent_hash(hash, root, *mls::tree_math::right(root), tree.tree_hashes(hash));
  for (uint32_t i = 0; i < leaves / 2; ++i) {
    mls::LeafNode leaf = *tree.leaf(i);
    leaf.parent_hash = linked;
    tree.set_leaf(i, std::move(leaf));
  }
  // The tree hash covers the leaves with their parent hashes, so it must be computed after the
  // loop has set them.
  return group_info_with_tree(conversation_id, epoch, must(tree.to_wire_bytes(), "tree bytes"),
                              tree.tree_hash(hash));
}

// Writes the fields one by one in the order of the MLS wire format, so the number of references is
// free of what a real group would hold.
std::string commit_of_references(const std::string& conversation_id, uint64_t epoch, std::size_t references,
                                 const std::string& kind) {
  mls::Writer w(2 * references + 256);
  w.u16(mls::kMls10);
  w.u16(static_cast<uint16_t>(mls::WireFormat::public_message));
  w.opaque(mls::Bytes(conversation_id.begin(), conversation_id.end()));  // FramedContent
  w.u64(epoch);
  // Claims to come from the member at leaf 0.
  mls::Sender{mls::SenderType::member, 0}.encode(w);
  w.opaque(mls::Bytes{});  // authenticated data
  w.u8(static_cast<uint8_t>(mls::ContentType::commit));
  w.vector([&] {
    for (std::size_t i = 0; i < references; ++i) {
      // The type byte and the zero length of an empty value make two bytes, so 1000 references
      // take 2000.
      w.u8(2);  // a reference
      w.opaque(mls::Bytes{});
    }
  });
  w.presence(false);               // no path
  w.opaque(mls::Bytes(64, 0x51));  // signature
  // A confirmation tag belongs only to commits and a membership tag only to messages sent by
  // members; this is both, so the two follow the signature in this order.
  w.opaque(mls::Bytes(32, 0x52));  // confirmation tag
  w.opaque(mls::Bytes(32, 0x53));  // membership tag
  return envelope_body(kind, w.take());
}

}  // namespace relay_test
