// Protecting and unprotecting a 100-byte application message with suite
// 0x0001 in a 1000-member group, as an operation does it: the sender's and
// the receiver's secret trees are decoded from their stored form, used once
// and encoded again.
#include <benchmark/benchmark.h>

#include "mls/framing.h"
#include "mls/secret_tree.h"

namespace {

using namespace mls;

// Holds the inputs the benchmarks share: keys, the serialised group context that signatures cover,
// and a stored secret tree. Members are initialised in the order they are declared, so suite and
// rng must stay above signer, which is generated from both.
struct Setup {
  crypto::CipherSuite suite{crypto::SuiteId::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519};
  crypto::Rng rng = crypto::Rng::from_os();
  crypto::SignaturePrivateKey signer = *suite.generate_signature_key(rng);
  Bytes context;
  SecureBytes sender_data_secret = SecureBytes(32, 0x22);
  Bytes stored_tree;
  Bytes payload = Bytes(100, 'x');

  Setup() {
    GroupContext ctx;
    ctx.cipher_suite = suite.code();
    ctx.group_id = Bytes(36, 'g');
    ctx.epoch = 42;
    ctx.tree_hash = Bytes(32, 1);
    ctx.confirmed_transcript_hash = Bytes(32, 2);
    context = *ctx.to_bytes();
    // A tree in which a handful of members already spoke.
    auto tree = *SecretTree::create(suite, SecureBytes(32, 0x11), 1024);
    // Each of these leaves draws one application key before the tree is stored. Leaf 517 is the
    // sender in the benchmarks below, so its ratchet is already in use when they start.
    for (uint32_t leaf : {3u, 100u, 517u, 999u}) (void)tree.next_sending_key(leaf, RatchetType::application);
    stored_tree = *tree.to_bytes();
  }

  // The group id and epoch repeat those put in the context by the constructor; change them
  // together, or the content and the signed context describe different groups.
  FramedContent framed(uint32_t leaf) const {
    FramedContent fc;
    fc.group_id = Bytes(36, 'g');
    fc.epoch = 42;
    fc.sender = Sender{SenderType::member, leaf};
    fc.content = ApplicationData{payload};
    return fc;
  }
};

void BM_ProtectApplication100(benchmark::State& state) {
  Setup s;
  // A local copy that moves forward with each message, while the one in Setup stays as built.
  Bytes stored = s.stored_tree;
  for (auto _ : state) {
    auto tree = SecretTree::from_bytes(s.suite, stored);
    auto ac =
        sign_framed_content(s.suite, WireFormat::private_message, s.framed(517), s.signer, s.context, s.rng);
    auto pm = protect_private(s.suite, *ac, *tree, s.sender_data_secret, 0, s.rng);
    MLSMessage m;
    m.body = std::move(*pm);
    benchmark::DoNotOptimize(m.to_bytes());
    // Encoding is part of the timed work, and keeping the result makes the next iteration draw the
    // sender's next key instead of the same one again.
    stored = *tree->to_bytes();
  }
}
BENCHMARK(BM_ProtectApplication100);

void BM_UnprotectApplication100(benchmark::State& state) {
  Setup s;
  // Enough messages from one sender for every iteration.
  auto sender = *SecretTree::from_bytes(s.suite, s.stored_tree);
  std::vector<Bytes> messages;
  for (int i = 0; i < 20000; ++i) {
    auto ac =
        sign_framed_content(s.suite, WireFormat::private_message, s.framed(517), s.signer, s.context, s.rng);
    MLSMessage m;
    m.body = *protect_private(s.suite, *ac, sender, s.sender_data_secret, 0, s.rng);
    messages.push_back(*m.to_bytes());
  }
  const auto key = s.signer.public_key();
  Bytes stored = s.stored_tree;
  std::size_t i = 0;
  for (auto _ : state) {
    // Each message is opened once, in the order it was made, so the receiver's ratchet moves in
    // step with the sender's. Running out ends the run with an error instead of reading past the
    // vector.
    if (i == messages.size()) {
      state.SkipWithError("out of messages");
      break;
    }
    auto tree = SecretTree::from_bytes(s.suite, stored);
    auto pm = parse_protocol_message(messages[i++]);
    // The callback checks the signature on the recovered content, so the figure covers both
    // decryption and verification.
    auto out = unprotect_private(
        s.suite, *pm->private_message(), *tree, s.sender_data_secret,
        [&](const AuthenticatedContent& ac) { return verify_framed_content(s.suite, ac, key, s.context); });
    if (!out.ok()) {
      state.SkipWithError(out.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
    stored = *tree->to_bytes();
  }
}
// The fixed count keeps the run within the 20000 messages prepared; an automatically chosen count
// could exceed them.
BENCHMARK(BM_UnprotectApplication100)->Iterations(10000);

void BM_SecretTreeStoredFormRoundTrip(benchmark::State& state) {
  Setup s;
  // Every iteration decodes the same bytes and draws no key, so the tree does not change between
  // rounds.
  for (auto _ : state) {
    auto tree = SecretTree::from_bytes(s.suite, s.stored_tree);
    benchmark::DoNotOptimize(tree->to_bytes());
  }
}
BENCHMARK(BM_SecretTreeStoredFormRoundTrip);

// Everything of protecting but the signature: the framing layer's own cost.
void BM_ProtectWithoutSignature(benchmark::State& state) {
  Setup s;
  Bytes stored = s.stored_tree;
  // Signed once before the loop and protected again each time; only the secret tree advances.
  const auto ac =
      *sign_framed_content(s.suite, WireFormat::private_message, s.framed(517), s.signer, s.context, s.rng);
  for (auto _ : state) {
    auto tree = SecretTree::from_bytes(s.suite, stored);
    auto pm = protect_private(s.suite, ac, *tree, s.sender_data_secret, 0, s.rng);
    MLSMessage m;
    m.body = std::move(*pm);
    benchmark::DoNotOptimize(m.to_bytes());
    stored = *tree->to_bytes();
  }
}
BENCHMARK(BM_ProtectWithoutSignature);

// The signature and its check alone, for comparison with the two above.
void BM_SignatureAlone(benchmark::State& state) {
  Setup s;
  for (auto _ : state)
    benchmark::DoNotOptimize(s.suite.sign_with_label(s.signer, "FramedContentTBS", s.payload, s.rng));
}
BENCHMARK(BM_SignatureAlone);

void BM_VerificationAlone(benchmark::State& state) {
  Setup s;
  // The label and payload must equal those passed to the check below, or it would time a failing
  // verification.
  const Bytes sig = *s.suite.sign_with_label(s.signer, "FramedContentTBS", s.payload, s.rng);
  const auto key = s.signer.public_key();
  for (auto _ : state)
    benchmark::DoNotOptimize(s.suite.verify_with_label(key, "FramedContentTBS", s.payload, sig));
}
BENCHMARK(BM_VerificationAlone);

}  // namespace

BENCHMARK_MAIN();
