/*
 * Checks leaf and tree validation against tables of cases, which pair an input with the expected
 * error text, or with null where it has to pass. make_leaf builds a signed leaf from a one-byte
 * seed, and an optional hook alters it before signing, so a case can break one rule while the
 * signature still holds; a change made afterwards breaks the signature instead. The validators
 * receive ed25519_verify as a callback, which rebuilds the signed bytes with the same sign_content
 * as the signer. Tree cases also pass the tree's own hash, so that a broken rule is not hidden by
 * a hash mismatch.
 */
#include "mls/validation.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <thread>

using namespace mls;

namespace {

// Ed25519 SignWithLabel / VerifyWithLabel over OpenSSL.
Bytes sign_content(std::string_view label, ByteSpan content) {
  Writer w;
  // The prefix is part of the signed label: "LeafNodeTBS" becomes the 19 bytes of "MLS 1.0
  // LeafNodeTBS".
  const std::string full = "MLS 1.0 " + std::string(label);
  w.opaque(reinterpret_cast<const uint8_t*>(full.data()), full.size());
  w.opaque(content);
  return w.take();
}

// A key pair fixed by its seed: the private key is the seed byte repeated 32 times, so equal seeds
// give equal signers. The duplicate key cases rely on this.
struct Ed25519Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  Bytes pub;
  explicit Ed25519Key(uint8_t seed) {
    const Bytes priv(32, seed);
    key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv.data(), priv.size()));
    // In and out parameter: the buffer size going in, the number of bytes written coming out.
    std::size_t n = 32;
    pub.resize(n);
    EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n);
  }
  Bytes sign(std::string_view label, ByteSpan content) const {
    const Bytes msg = sign_content(label, content);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest stays null because Ed25519 does its own hashing; OpenSSL refuses a digest here.
    // For the same reason the message is signed in one call, not in pieces.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    Bytes sig(64);
    std::size_t n = sig.size();
    EVP_DigestSign(ctx.get(), sig.data(), &n, msg.data(), msg.size());
    return sig;
  }
};

Status ed25519_verify(ByteSpan pub, std::string_view label, ByteSpan content, ByteSpan sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()), EVP_PKEY_free);
  // OpenSSL returns null when the raw key does not have the 32 bytes of an Ed25519 public key.
  if (!key) return make_error("bad key");
  const Bytes msg = sign_content(label, content);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
  // Only 1 means a valid signature; 0 is a mismatch and other values are errors. The tests look
  // for the validator's wording, "signature does not verify", not for the text returned here.
  if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) != 1) {
    return make_error("Invalid signature");
  }
  return ok_status();
}

const Bytes kGroup = {'g', 'r', 'p'};

// Leaves with different seeds share neither signature key nor encryption key, since the latter is
// simply the seed repeated 32 times. A hook that assigns another byte therefore picks whose
// encryption key to collide with: assign(32, 2) gives that of the leaf with seed 2.
LeafNode make_leaf(uint8_t seed, LeafNodeSource source, uint32_t index,
                   const std::function<void(LeafNode&)>& change = nullptr) {
  Ed25519Key key(seed);
  LeafNode l;
  l.encryption_key.assign(32, seed);
  l.signature_key = key.pub;
  l.credential = Credential::basic(Bytes{seed});
  l.capabilities.versions = {1};
  l.capabilities.cipher_suites = {1};
  l.capabilities.extensions = {0xFF00};
  l.capabilities.proposals = {proposal_type::self_remove};
  l.capabilities.credentials = {credential_type::basic};
  l.leaf_node_source = source;
  // Only key package leaves carry a lifetime.
  if (source == LeafNodeSource::key_package) l.lifetime = {1000, 2000};
  // The application id is a default extension and needs no listing, while 0xFF00 passes only
  // because it is listed in the capabilities above.
  l.extensions = {ApplicationId{Bytes{'x'}}.to_extension(), Extension{0xFF00, {}}};
  // Must run before signing, so that the signature covers the change. The group and index in the
  // next step count only for sources other than key_package, which is why key package leaves may
  // be made with any index.
  if (change) change(l);
  l.signature = key.sign("LeafNodeTBS", l.tbs(kGroup, index));
  return l;
}

}  // namespace

TEST(LeafNodeValidation, ChecksEachRule) {
  Tree tree;
  tree.add_leaf(make_leaf(1, LeafNodeSource::key_package, 0));
  tree.add_leaf(make_leaf(2, LeafNodeSource::key_package, 1));
  RequiredCapabilities rc;
  rc.extension_types = {0x0002};  // default: needs no listing
  rc.proposal_types = {proposal_type::self_remove};
  rc.credential_types = {credential_type::basic};
  const ExtensionList group_ext = {rc.to_extension()};

  struct Case {
    const char* name;
    LeafNode leaf;
    LeafNodeContext ctx;
    const char* error_part;  // nullptr: valid
  };
  // The context keeps pointers to group_ext and tree, so both must outlive the cases built from
  // it.
  auto kp_ctx = [&](std::optional<uint64_t> now) {
    LeafNodeContext c;
    c.source = LeafNodeSource::key_package;
    c.now = now;
    c.group_extensions = &group_ext;
    c.tree = &tree;
    return c;
  };
  auto upd_ctx = [&](uint32_t index) {
    LeafNodeContext c;
    c.source = LeafNodeSource::update;
    c.group_id = kGroup;
    c.leaf_index = index;
    c.tree = &tree;
    // Names the leaf being replaced. With it, an update that repeats member 1's encryption key is
    // reported as keeping its key, not as a clash with another member.
    c.replaces = index;
    return c;
  };
  LeafNode tampered = make_leaf(3, LeafNodeSource::key_package, 0);
  // Changed after make_leaf has signed, so the content no longer fits the signature.
  tampered.capabilities.versions.push_back(2);
  LeafNode needs_ext = make_leaf(3, LeafNodeSource::key_package, 0);
  RequiredCapabilities rc2;
  // The leaf lists 0xFF00 only, so requiring 0xFF01 (65281) must fail.
  rc2.extension_types = {0xFF01};
  const ExtensionList group_ext2 = {rc2.to_extension()};
  LeafNodeContext ext2_ctx = kp_ctx(1500);
  ext2_ctx.group_extensions = &group_ext2;

  // For the lifetime {1000, 2000} the table fixes both ends: 1000 is accepted, 999 and 2000 are
  // refused, so the end itself is already outside.
  Case cases[] = {
      {"valid key package leaf", make_leaf(3, LeafNodeSource::key_package, 0), kp_ctx(1500), nullptr},
      {"first second of lifetime", make_leaf(3, LeafNodeSource::key_package, 0), kp_ctx(1000), nullptr},
      {"lifetime ended", make_leaf(3, LeafNodeSource::key_package, 0), kp_ctx(2000), "outside its lifetime"},
      {"not yet valid", make_leaf(3, LeafNodeSource::key_package, 0), kp_ctx(999), "outside its lifetime"},
      {"valid update", make_leaf(4, LeafNodeSource::update, 1), upd_ctx(1), nullptr},
      {"update signed for another index", make_leaf(4, LeafNodeSource::update, 0), upd_ctx(1),
       "signature does not verify"},
      {"wrong source", make_leaf(3, LeafNodeSource::update, 0), kp_ctx(1500), "unexpected leaf node source"},
      {"changed after signing", tampered, kp_ctx(1500), "signature does not verify"},
      {"credential type not listed",
       make_leaf(3, LeafNodeSource::key_package, 0, [](LeafNode& l) { l.capabilities.credentials = {2}; }),
       kp_ctx(1500), "credential type not listed"},
      {"extension not listed",
       make_leaf(3, LeafNodeSource::key_package, 0, [](LeafNode& l) { l.capabilities.extensions.clear(); }),
       kp_ctx(1500), "extension 65280 not listed"},
      {"required proposal missing",
       make_leaf(3, LeafNodeSource::key_package, 0, [](LeafNode& l) { l.capabilities.proposals.clear(); }),
       kp_ctx(1500), "required proposal 10 not supported"},
      {"required extension missing", needs_ext, ext2_ctx, "required extension 65281 not supported"},
      {"encryption key of a member",
       make_leaf(3, LeafNodeSource::key_package, 0, [](LeafNode& l) { l.encryption_key.assign(32, 2); }),
       kp_ctx(1500), "encryption key already used by member 1"},
      {"credential type a member lacks",
       make_leaf(3, LeafNodeSource::key_package, 0,
                 [](LeafNode& l) {
                   // The leaf lists the new type in its own capabilities, so its own check passes
                   // and the refusal comes from member 0, the first that supports basic
                   // credentials only.
                   l.credential.credential_type = 0x7A7A;
                   l.credential.data = {1};
                   l.capabilities.credentials = {1, 0x7A7A};
                 }),
       kp_ctx(std::nullopt), "credential type not supported by member 0"},
      {"update keeping its encryption key",
       make_leaf(2, LeafNodeSource::update, 1, [](LeafNode& l) { l.signature_key = Ed25519Key(2).pub; }),
       upd_ctx(1), "keeps the encryption key"},
  };
  for (const auto& c : cases) {
    auto st = validate_leaf_node(c.leaf, c.ctx, ed25519_verify);
    if (!c.error_part) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error();
    } else {
      // Stops the test here, because error() is read next and needs a failed status.
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_NE(st.error().find(c.error_part), std::string::npos) << c.name << ": " << st.error();
    }
  }
}

TEST(LeafNodeValidation, DuplicateSignatureKeyIsRefused) {
  // The same signer as member 0, properly signed.
  Tree tree;
  tree.add_leaf(make_leaf(1, LeafNodeSource::key_package, 0));
  // The encryption key is replaced with one not in the tree, which leaves the signature key as the
  // sole clash.
  LeafNode dup =
      make_leaf(1, LeafNodeSource::key_package, 0, [](LeafNode& l) { l.encryption_key.assign(32, 7); });
  LeafNodeContext c;
  c.tree = &tree;
  auto st = validate_leaf_node(dup, c, ed25519_verify);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("signature key already used by member 0"), std::string::npos) << st.error();
}

namespace {

HashFunction sha256() {
  return [](ByteSpan d) {
    Bytes out(32);
    unsigned n = 0;
    EVP_Digest(d.data(), d.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
  };
}

}  // namespace

TEST(TreeValidation, RefusesTreesThatBreakGroupRules) {
  // Leaves take their index from their place in the list, so the third one is leaf 2 and node 4,
  // the two numbers seen in the expected errors.
  auto make_tree = [](std::vector<LeafNode> leaves) {
    Tree t;
    for (auto& l : leaves) t.add_leaf(std::move(l));
    return t;
  };
  const LeafNode a = make_leaf(1, LeafNodeSource::key_package, 0);
  const LeafNode b = make_leaf(2, LeafNodeSource::key_package, 1);
  const LeafNode c = make_leaf(3, LeafNodeSource::key_package, 2);
  struct Case {
    const char* name;
    Tree tree;
    const char* error_part;  // nullptr: valid
  } cases[] = {
      {"valid", make_tree({a, b, c}), nullptr},
      {"same signature key twice",
       make_tree({a, b,
                  make_leaf(1, LeafNodeSource::key_package, 2,
                            [](LeafNode& l) { l.encryption_key.assign(32, 9); })}),
       "Leaf 2: Invalid leaf node: signature key already used"},
      {"same encryption key twice",
       make_tree({a, b,
                  make_leaf(3, LeafNodeSource::key_package, 2,
                            [](LeafNode& l) { l.encryption_key.assign(32, 1); })}),
       "encryption key of node 4 is not unique"},
      {"credential type another member lacks",
       make_tree({a, b,
                  make_leaf(3, LeafNodeSource::key_package, 2,
                            [](LeafNode& l) {
                              // The error names leaf 0, not leaf 2 which brings in the type: leaf
                              // 0 is the first whose capabilities lack 0x7A7A (31354).
                              l.credential.credential_type = 0x7A7A;
                              l.capabilities.credentials = {1, 0x7A7A};
                            })}),
       "Leaf 0: Invalid leaf node: credential type 31354 of another member not supported"},
      {"broken signature",
       make_tree({a, b,
                  [&] {
                    LeafNode x = c;
                    // Flipping one bit of the finished signature leaves the content intact, so no
                    // other rule is touched.
                    x.signature[5] ^= 1;
                    return x;
                  }()}),
       "Leaf 2: Invalid leaf node: signature does not verify"},
  };
  for (const auto& cs : cases) {
    // Computed from the very tree under test, broken or not, so the hash check holds and the rule
    // in question decides.
    const Bytes root = cs.tree.tree_hash(sha256());
    auto st = validate_tree(cs.tree, sha256(), ed25519_verify, kGroup, root, nullptr);
    if (!cs.error_part) {
      EXPECT_TRUE(st.ok()) << cs.name << ": " << st.error();
      Bytes other = root;
      // The same valid tree with one bit of the expected hash flipped must be refused.
      other[0] ^= 1;
      auto wrong = validate_tree(cs.tree, sha256(), ed25519_verify, kGroup, other, nullptr);
      ASSERT_FALSE(wrong.ok());
      EXPECT_NE(wrong.error().find("tree hash does not match"), std::string::npos) << wrong.error();
    } else {
      ASSERT_FALSE(st.ok()) << cs.name;
      EXPECT_NE(st.error().find(cs.error_part), std::string::npos) << cs.name << ": " << st.error();
    }
  }
}

// The leaf signatures of a large tree are checked side by side; the error is
// still the one of the first leaf in index order that breaks a rule, whatever
// rule it is, and two validations at the same time both hold.
TEST(TreeValidation, LargeTreeReportsItsFirstBrokenLeaf) {
  std::vector<LeafNode> leaves;
  for (uint32_t i = 0; i < 100; ++i)
    leaves.push_back(make_leaf(uint8_t(i + 1), LeafNodeSource::key_package, i));
  auto make_tree = [&](const std::function<void(std::vector<LeafNode>&)>& change) {
    // Each case alters its own copy, so the 100 signed leaves are made just once.
    std::vector<LeafNode> copy = leaves;
    change(copy);
    Tree t;
    for (auto& l : copy) t.add_leaf(std::move(l));
    return t;
  };
  auto break_signature = [](LeafNode& l) { l.signature[3] ^= 1; };
  struct Case {
    const char* name;
    Tree tree;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"valid", make_tree([](auto&) {}), nullptr},
      {"two broken signatures", make_tree([&](auto& v) {
         // Leaf 70 is broken too, yet leaf 40 has to be reported, whichever check finishes first.
         break_signature(v[70]);
         break_signature(v[40]);
       }),
       "Leaf 40: Invalid leaf node: signature does not verify"},
      {"an earlier leaf breaks a later rule", make_tree([&](auto& v) {
         break_signature(v[40]);
         // Same seed as the original leaf 20, signed again with an unlisted extension: its
         // signature holds but its capabilities do not. It must win over the bad signature of leaf
         // 40.
         v[20] = make_leaf(21, LeafNodeSource::key_package, 20, [](LeafNode& l) {
           l.extensions.push_back(Extension{0xFF01, {}});
         });
       }),
       "Leaf 20: Invalid leaf node: extension 65281 not listed in its capabilities"},
  };
  for (const auto& cs : cases) {
    const Bytes root = cs.tree.tree_hash(sha256());
    Status results[2];
    // Two validations at once: one may find the worker threads busy.
    const Tree copy = cs.tree;
    // The lambda refers to locals of this loop pass, so the thread must be joined before they go
    // out of scope. Each thread writes its own element of results.
    std::thread other(
        [&] { results[1] = validate_tree(copy, sha256(), ed25519_verify, kGroup, root, nullptr); });
    results[0] = validate_tree(cs.tree, sha256(), ed25519_verify, kGroup, root, nullptr);
    // Has to precede the reads below, and also the assertions: one that returned early with the
    // thread still joinable would end the program.
    other.join();
    for (const Status& st : results) {
      if (!cs.error) {
        EXPECT_TRUE(st.ok()) << cs.name << ": " << st.error();
      } else {
        ASSERT_FALSE(st.ok()) << cs.name;
        // Compares the whole message, not a part, so that the leaf number is pinned as well.
        EXPECT_EQ(st.error(), cs.error) << cs.name;
      }
    }
  }
}
