// Per-suite costs of the operations MLS leans on: SignWithLabel,
// VerifyWithLabel, HPKE seal and open (EncryptWithLabel/DecryptWithLabel)
// and DeriveKeyPair, next to bare OpenSSL Ed25519 sign and verify.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "mls/crypto/cipher_suite.h"

namespace {

using mls::Bytes;
using mls::crypto::CipherSuite;
using mls::crypto::Rng;

// Signed as the content in the signature benchmarks, and passed as the context, not the plaintext,
// in the HPKE ones.
const Bytes kContent(256, 0x5c);

// The benchmark argument is the suite's numeric code, as registered by all_suites.
CipherSuite suite_of(const benchmark::State& state) {
  return CipherSuite(static_cast<mls::crypto::SuiteId>(state.range(0)));
}

// After SkipWithError the loop over the state runs no iterations, so a failed setup is reported as
// an error and not as a figure.
void require(bool ok, benchmark::State& state) {
  if (!ok) state.SkipWithError("setup failed");
}

void BM_SignWithLabel(benchmark::State& state) {
  CipherSuite suite = suite_of(state);
  Rng rng = Rng::from_os();
  auto key = suite.generate_signature_key(rng);
  require(key.ok(), state);
  for (auto _ : state) {
    auto sig = suite.sign_with_label(*key, "LeafNodeTBS", kContent, rng);
    benchmark::DoNotOptimize(sig);
  }
  state.SetLabel(suite.name());
}

void BM_VerifyWithLabel(benchmark::State& state) {
  CipherSuite suite = suite_of(state);
  Rng rng = Rng::from_os();
  auto key = suite.generate_signature_key(rng);
  require(key.ok(), state);
  // One signature serves every iteration. The label and content must match those in the loop for
  // the verification to succeed.
  auto sig = suite.sign_with_label(*key, "LeafNodeTBS", kContent, rng);
  auto pub = key->public_key();
  for (auto _ : state) {
    auto ok = suite.verify_with_label(pub, "LeafNodeTBS", kContent, *sig);
    benchmark::DoNotOptimize(ok);
  }
  state.SetLabel(suite.name());
}

void BM_HpkeSeal(benchmark::State& state) {
  CipherSuite suite = suite_of(state);
  Rng rng = Rng::from_os();
  // The key pair comes from a constant secret of the suite's own length, so the recipient key is
  // the same in every run.
  auto kp = suite.derive_key_pair(Bytes(suite.secret_size(), 1));
  require(kp.ok(), state);
  for (auto _ : state) {
    // The plaintext is the 32-byte value. Its small allocation falls inside the timing.
    auto ct = suite.encrypt_with_label(kp->public_key, "UpdatePathNode", kContent, Bytes(32, 2), rng);
    benchmark::DoNotOptimize(ct);
  }
  state.SetLabel(suite.name());
}

// Opens, with `open`, one ciphertext sealed to a derived key pair.
template <typename Open>
void bench_open(benchmark::State& state, Open open) {
  CipherSuite suite = suite_of(state);
  Rng rng = Rng::from_os();
  auto kp = suite.derive_key_pair(Bytes(suite.secret_size(), 1));
  require(kp.ok(), state);
  // Sealed once outside the loop; both open variants receive this same ciphertext along with the
  // key pair.
  auto ct = suite.encrypt_with_label(kp->public_key, "UpdatePathNode", kContent, Bytes(32, 2), rng);
  require(ct.ok(), state);
  for (auto _ : state) {
    auto pt = open(suite, *kp, *ct);
    benchmark::DoNotOptimize(pt);
  }
  state.SetLabel(suite.name());
}

void BM_HpkeOpen(benchmark::State& state) {
  bench_open(state, [](const CipherSuite& suite, const auto& kp, const auto& ct) {
    // The label and context must be those used for sealing, because HPKE binds them into the key
    // schedule and opening fails on a mismatch.
    return suite.decrypt_with_label(kp, "UpdatePathNode", kContent, ct.kem_output, ct.ciphertext);
  });
}

// Open from the private key alone (its public key recomputed at each call).
void BM_HpkeOpenPrivateOnly(benchmark::State& state) {
  bench_open(state, [](const CipherSuite& suite, const auto& kp, const auto& ct) {
    return suite.decrypt_with_label(kp.private_key, "UpdatePathNode", kContent, ct.kem_output, ct.ciphertext);
  });
}

void BM_DeriveKeyPair(benchmark::State& state) {
  CipherSuite suite = suite_of(state);
  Bytes ikm(suite.secret_size(), 3);
  for (auto _ : state) {
    auto kp = suite.derive_key_pair(ikm);
    benchmark::DoNotOptimize(kp);
    // Changes the input each time so that no two successive derivations are alike. The byte wraps
    // from 255 to 0, giving 256 different inputs.
    ++ikm[0];
  }
  state.SetLabel(suite.name());
}

// Adds one run per suite, so a suite added to the library's list is measured without a change
// here.
void all_suites(benchmark::internal::Benchmark* b) {
  for (const auto& s : mls::crypto::all_cipher_suites()) b->Arg(s.code);
}

BENCHMARK(BM_SignWithLabel)->Apply(all_suites);
BENCHMARK(BM_VerifyWithLabel)->Apply(all_suites);
BENCHMARK(BM_HpkeSeal)->Apply(all_suites);
BENCHMARK(BM_HpkeOpen)->Apply(all_suites);
BENCHMARK(BM_HpkeOpenPrivateOnly)->Apply(all_suites);
BENCHMARK(BM_DeriveKeyPair)->Apply(all_suites);

// Baselines: bare OpenSSL Ed25519 with the key imported once, over the same
// 256-byte content.
EVP_PKEY* ed25519_key() {
  // Created on the first call and then shared by both baselines for the life of the process, so
  // callers must not free it.
  static EVP_PKEY* key = [] {
    // The first byte is 7 and the rest are zero. Ed25519 accepts any 32 bytes as a seed, and a
    // constant one gives the same key each run.
    uint8_t seed[32] = {7};
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  }();
  return key;
}

// Signs kContent into `sig` (64 bytes); its length is returned.
std::size_t ed25519_sign(EVP_PKEY* key, uint8_t* sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Holds the buffer's capacity on entry to EVP_DigestSign and the signature's length afterwards.
  std::size_t len = 64;
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL supports it only
  // through the one-shot call, not through update and final.
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx, sig, &len, kContent.data(), kContent.size()) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(ctx);
  return len;
}

void BM_OpenSslEd25519Sign(benchmark::State& state) {
  EVP_PKEY* key = ed25519_key();
  uint8_t sig[64];
  for (auto _ : state) {
    // Each call allocates and frees its own context, so that cost is part of the figure.
    ed25519_sign(key, sig);
    benchmark::DoNotOptimize(sig);
  }
}

void BM_OpenSslEd25519Verify(benchmark::State& state) {
  EVP_PKEY* key = ed25519_key();
  uint8_t sig[64];
  const std::size_t len = ed25519_sign(key, sig);
  for (auto _ : state) {
    // A new context per check mirrors the signing baseline, so the two figures carry the same
    // overhead.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    int ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
             EVP_DigestVerify(ctx, sig, len, kContent.data(), kContent.size()) == 1;
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(ok);
  }
}

BENCHMARK(BM_OpenSslEd25519Sign);
BENCHMARK(BM_OpenSslEd25519Verify);

}  // namespace

BENCHMARK_MAIN();
