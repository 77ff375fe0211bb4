// Decoding and encoding a ratchet tree of 1000 members, the largest value
// that every group operation decodes and re-encodes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "mls/messages.h"
#include "mls/tree.h"

namespace {

// Builds the node array in tree order, leaves at even indices and parents at odd ones, and
// serialises it. For 1000 members that is 1000 leaves and 999 parents, 1999 nodes, none blank.
mls::Bytes make_tree(uint32_t members) {
  mls::RatchetTree tree;
  for (uint32_t i = 0; i < members; ++i) {
    mls::LeafNode l;
    // The index is split over two keys, low byte here and next byte below, so leaves 0 and 256
    // differ only in the signature key. Leaf 999 gets 231 and 3.
    l.encryption_key.assign(32, uint8_t(i));
    l.signature_key.assign(32, uint8_t(i >> 8));
    l.credential = mls::Credential::basic(mls::Bytes(24, 'x'));
    l.capabilities.versions = {1};
    l.capabilities.cipher_suites = {1,      2,      3,      0x004D, 0x0042, 0x0906, 0x004E,
                                    0x004F, 0x0050, 0x0052, 0x0051, 0x0907, 0xF042};
    l.capabilities.credentials = {1};
    l.leaf_node_source = mls::LeafNodeSource::commit;
    l.parent_hash.assign(32, 0x5A);
    l.signature.assign(64, 0xA5);
    // std::in_place appends a node that is present, not a blank, so it can be dereferenced at
    // once.
    tree.nodes.emplace_back(std::in_place);
    tree.nodes.back()->value = std::move(l);
    // A parent goes only between two leaves, so the array ends on a leaf.
    if (i + 1 < members) {
      mls::ParentNode p;
      p.encryption_key.assign(32, 1);
      p.parent_hash.assign(32, 2);
      tree.nodes.emplace_back(std::in_place);
      tree.nodes.back()->value = std::move(p);
    }
  }
  return *tree.to_bytes();
}

void BM_DecodeRatchetTree(benchmark::State& state) {
  const mls::Bytes bytes = make_tree(1000);
  for (auto _ : state) {
    auto tree = mls::RatchetTree::from_bytes(bytes);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.counters["tree_bytes"] = double(bytes.size());
}
BENCHMARK(BM_DecodeRatchetTree);

void BM_EncodeRatchetTree(benchmark::State& state) {
  const mls::Bytes bytes = make_tree(1000);
  // Decoded before the loop, so only encoding is timed.
  const auto tree = *mls::RatchetTree::from_bytes(bytes);
  for (auto _ : state) {
    auto out = tree.to_bytes();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_EncodeRatchetTree);

// Decoding the tree into its array form and hashing every node (SHA-256).
void BM_TreeFromBytesAndHash(benchmark::State& state) {
  const mls::Bytes bytes = make_tree(1000);
  const mls::HashFunction sha256 = [](mls::ByteSpan d) {
    // SHA-256 writes exactly 32 bytes, so the buffer needs no resizing.
    mls::Bytes out(32);
    unsigned n = 0;
    EVP_Digest(d.data(), d.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
  };
  // Each iteration decodes afresh, so no hash can carry over from the one before.
  for (auto _ : state) {
    auto tree = mls::Tree::from_bytes(bytes);
    auto hash = tree->tree_hash(sha256);
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_TreeFromBytesAndHash);

}  // namespace

BENCHMARK_MAIN();
