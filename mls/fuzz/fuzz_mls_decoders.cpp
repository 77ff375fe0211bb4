// Feeds arbitrary bytes to every decoder. The first byte picks the
// structure, the rest is its input. A decoder must either fail with a text or
// give a value that encodes back to exactly the input.
#include <cstdio>
#include <cstdlib>

#include "mls/messages.h"
#include "mls/tree.h"
#include "mls/tree_math.h"
#include "round_trip.h"

namespace {

// Dispatches on the first input byte to one decoder and checks the rest of the input against it.
// Plain structures go through check, those with extensions also have their payloads read, and
// private content, tree math and whole trees have their own checks. A rejected input is a normal
// outcome and returns quietly. A broken property calls std::abort, which the fuzzer records as a
// crash.
template <typename T>
void check(mls::ByteSpan data) {
  mls_fuzz::same_or_abort(T::from_bytes(data), data);
}

// The typed readers of extension payloads, each on the extensions of its type.
void read_typed(const mls::ExtensionList& extensions) {
  // The results are dropped because a payload may well be malformed; what is tested is that
  // reading it does not crash.
  for (const mls::Extension& e : extensions) {
    switch (e.extension_type) {
      case mls::ApplicationId::kType:
        (void)mls::ApplicationId::from_extension(e);
        break;
      case mls::RequiredCapabilities::kType:
        (void)mls::RequiredCapabilities::from_extension(e);
        break;
      case mls::ExternalPub::kType:
        (void)mls::ExternalPub::from_extension(e);
        break;
      case mls::ExternalSenders::kType:
        (void)mls::ExternalSenders::from_extension(e);
        break;
      case mls::LastResort::kType:
        (void)mls::LastResort::from_extension(e);
        break;
      case mls::RatchetTree::kType:
        (void)mls::RatchetTree::from_extension(e);
        break;
      // Other extension types have no typed reader here and stay opaque bytes.
      default:
        break;
    }
  }
}

// A structure that carries extensions: decoded, round-tripped, and its
// extensions read by the typed readers.
template <typename T, typename Extensions>
void check_with_extensions(mls::ByteSpan data, Extensions extensions_of) {
  auto decoded = T::from_bytes(data);
  mls_fuzz::same_or_abort(decoded, data);
  // The value is dereferenced after a successful decode only. The list returned by extensions_of
  // is a temporary that lives until read_typed returns.
  if (decoded.ok()) read_typed(extensions_of(*decoded));
}

// The content type is not part of the encoded bytes, so the caller supplies it and from_bytes
// takes a second argument. That is why this has its own round trip instead of using check.
void check_private_content(mls::ByteSpan data, mls::ContentType type) {
  auto decoded = mls::PrivateMessageContent::from_bytes(data, type);
  if (!decoded.ok()) return;
  mls::Writer w;
  decoded->encode(w);
  // The sizes must be compared first: this form of std::equal reads as many bytes from data as the
  // writer holds.
  if (w.bytes().size() != data.size() || !std::equal(w.bytes().begin(), w.bytes().end(), data.begin())) {
    std::abort();
  }
}

void check_tree_math(mls::ByteSpan data) {
  // Four bytes for x, one for the tree size and three for y.
  if (data.size() < 8) return;
  namespace tmath = mls::tree_math;
  const uint32_t x =
      (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
  // Keeps the leaf count a power of two between 1 and 2^19. A byte of 23 gives shift 3 and so 8
  // leaves.
  const uint32_t shift = data[4] % 20;
  const uint32_t n = uint32_t(1) << shift;
  // Changes the low 24 bits of x at most, so both nodes share their top byte.
  const uint32_t y = x ^ ((uint32_t(data[5]) << 16) | (uint32_t(data[6]) << 8) | data[7]);
  (void)tmath::level(x);
  (void)tmath::left(x);
  (void)tmath::right(x);
  (void)tmath::common_ancestor(x, y);
  // Paths are defined for nodes inside the tree, while x can be any 32-bit value. With 8 leaves
  // the width is 15, so x from 0 to 14 gets through.
  if (x < tmath::node_width(n)) {
    const auto path = tmath::direct_path(x, n);
    const auto co = tmath::copath(x, n);
    // Each step towards the root has one sibling. Node 0 in a tree of 4 leaves has direct path 1,
    // 3 and copath 2, 5.
    if (path.size() != co.size()) std::abort();
    // A path ends at the root; it is empty when x is the root itself.
    if (!path.empty() && path.back() != tmath::root(n)) std::abort();
  }
}

// A ratchet tree: decoding, the structural checks, resolutions and the
// re-encoding of the truncated form.
void check_tree(mls::ByteSpan data) {
  auto tree = mls::Tree::from_bytes(data);
  if (!tree.ok()) return;
  // Visits leaves and parents alike, so blank nodes are resolved as well.
  for (uint32_t n = 0; n < tree->width(); ++n) (void)tree->resolution(n);
  for (uint32_t l = 0; l < tree->leaf_count(); ++l) (void)tree->filtered_direct_path(l);
  // A tree that was accepted must also encode, so a failure here aborts just like differing bytes.
  auto again = tree->to_wire().to_bytes();
  if (!again.ok() || again->size() != data.size() ||
      !std::equal(again->begin(), again->end(), data.begin())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no structure to pick, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const mls::ByteSpan in(data + 1, size - 1);
  using namespace mls;
  // The modulus must equal the number of cases: byte 42 selects case 0. Changing it or renumbering
  // cases alters what saved inputs decode as.
  switch (data[0] % 21) {
    case 0:
      check<MLSMessage>(in);
      break;
    case 1:
      check<RatchetTree>(in);
      break;
    case 2:
      check_with_extensions<KeyPackage>(in, [](const KeyPackage& k) {
        // A key package has extensions of its own and in its leaf node; joining them in a copy
        // lets one pass read both lists.
        ExtensionList all = k.extensions;
        all.insert(all.end(), k.leaf_node.extensions.begin(), k.leaf_node.extensions.end());
        return all;
      });
      break;
    case 3:
      check_with_extensions<LeafNode>(in, [](const LeafNode& l) { return l.extensions; });
      break;
    case 4:
      check<Commit>(in);
      break;
    case 5:
      check<Proposal>(in);
      break;
    case 6:
      check_with_extensions<GroupInfo>(in, [](const GroupInfo& g) {
        // Likewise joins the group info's own extensions with those of the group context inside
        // it.
        ExtensionList all = g.extensions;
        all.insert(all.end(), g.group_context.extensions.begin(), g.group_context.extensions.end());
        return all;
      });
      break;
    case 7:
      check<Welcome>(in);
      break;
    case 8:
      check<GroupSecrets>(in);
      break;
    case 9:
      check<UpdatePath>(in);
      break;
    case 10:
      check_with_extensions<GroupContext>(in, [](const GroupContext& c) { return c.extensions; });
      break;
    case 11:
      check<AuthenticatedContent>(in);
      break;
    case 12:
      check<ExternalSenders>(in);
      break;
    case 13:
      check<RequiredCapabilities>(in);
      break;
    case 14:
      check<PreSharedKeyID>(in);
      break;
    case 15:
      check<Credential>(in);
      break;
    case 16:
      check_private_content(in, ContentType::application);
      break;
    case 17:
      check_private_content(in, ContentType::proposal);
      break;
    case 18:
      check_private_content(in, ContentType::commit);
      break;
    case 19:
      check_tree_math(in);
      break;
    case 20:
      check_tree(in);
      break;
  }
  return 0;
}
