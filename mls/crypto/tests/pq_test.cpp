// Post-quantum KEMs and signatures: X-Wing vectors, ML-KEM and ML-DSA round
// trips, determinism of DeriveKeyPair and of derandomised operations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mls/crypto/cipher_suite.h"
#include "mls/crypto/hpke.h"
#include "mls/crypto/signature.h"
#include "test_util.h"

namespace mls::crypto {
namespace {

using test::bytes_of;
using test::hex;

// Puts the KEMs and ML-DSA through three kinds of check: published vectors, a direct recomputation
// with xof, and comparison of two runs with the same input. KEM tests go from a derived or
// generated key pair through encap to decap and compare the two shared secrets. Where a result
// must repeat, the randomness comes from Rng::replay, otherwise from the operating system. Tests
// built on kem_only do not seal or open, so its AEAD choice plays no part in them. Results are
// asserted ok before they are dereferenced, because a failed ASSERT leaves the test at once.
Hpke kem_only(KemId kem) { return Hpke(kem, KdfId::HkdfSha256, AeadId::Aes128Gcm); }

TEST(XWing, MatchesVectors) {
  auto doc = test::load_json(std::string(MLS_TEST_DATA_DIR) + "/xwing-test-vectors.json");
  // Pins the number of vectors: an empty array would otherwise pass by running the loop zero
  // times.
  ASSERT_EQ(doc.size(), 3u);
  Hpke xwing = kem_only(KemId::XWing);
  for (const auto& v : doc) {
    // GenerateKeyPairDerand(seed): the private key is the seed itself.
    EXPECT_EQ(hex(v["sk"]), hex(v["seed"]));
    // Because the private key equals the seed, expanding the seed to a public key covers key
    // generation too.
    auto pk = xwing.public_key_of(hex(v["seed"]));
    ASSERT_TRUE(pk.ok()) << pk.error();
    EXPECT_EQ(*pk, hex(v["pk"]));

    // Encap takes its randomness from the vector's eseed, which makes ciphertext and secret fixed
    // values. Drawing those bytes in another order or amount would change the ciphertext.
    Rng eseed = Rng::replay(hex(v["eseed"]));
    auto e = xwing.encap(hex(v["pk"]), eseed);
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ(e->enc, hex(v["ct"]));
    EXPECT_EQ(bytes_of(e->shared_secret), hex(v["ss"]));

    // Decapsulates the vector's own ciphertext rather than e->enc, so this half is checked
    // independently of encap.
    auto ss = xwing.decap(hex(v["ct"]), hex(v["sk"]));
    ASSERT_TRUE(ss.ok()) << ss.error();
    EXPECT_EQ(bytes_of(*ss), hex(v["ss"]));
  }
}

TEST(XWing, DeriveKeyPairIsShakeOfIkm) {
  // DeriveKeyPair(ikm) = GenerateKeyPairDerand(SHAKE256(ikm, 32 bytes)).
  Hpke xwing = kem_only(KemId::XWing);
  const Bytes ikm = test::text("some node secret");
  auto kp = xwing.derive_key_pair(ikm);
  ASSERT_TRUE(kp.ok());
  EXPECT_EQ(bytes_of(kp->private_key), xof(XofId::Shake256, ikm, 32));
  // 1184 bytes of ML-KEM-768 public key plus 32 bytes of X25519 make 1216.
  EXPECT_EQ(kp->public_key.size(), 1216u);
}

struct KemCase {
  KemId kem;
  // Becomes the suffix of the generated test names, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
};

// A row added here runs through each EveryKem test without further code.
const KemCase kAllKems[] = {
    {KemId::DhkemX25519Sha256, "X25519"}, {KemId::DhkemX448Sha512, "X448"}, {KemId::DhkemP256Sha256, "P256"},
    {KemId::DhkemP384Sha384, "P384"},     {KemId::DhkemP521Sha512, "P521"}, {KemId::MlKem768, "MLKEM768"},
    {KemId::MlKem1024, "MLKEM1024"},      {KemId::XWing, "XWing"},
};

class EveryKem : public ::testing::TestWithParam<KemCase> {};

TEST_P(EveryKem, DeriveKeyPairIsDeterministic) {
  Hpke hpke = kem_only(GetParam().kem);
  const KemSizes sz = hpke.kem_sizes();
  // Sized to the private key of the KEM under test, for example 64 bytes for ML-KEM-768 and 32 for
  // X-Wing.
  Bytes ikm(sz.n_sk, 0x5a);
  auto a = hpke.derive_key_pair(ikm);
  auto b = hpke.derive_key_pair(ikm);
  // Changes one bit of the last byte (0x5a becomes 0x5b) after a and b are made. A derivation that
  // ignored the tail of its input would give c the same public key as a.
  ikm.back() ^= 1;
  auto c = hpke.derive_key_pair(ikm);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok()) << (a.ok() ? "" : a.error());
  EXPECT_EQ(a->private_key, b->private_key);
  EXPECT_EQ(a->public_key, b->public_key);
  EXPECT_NE(a->public_key, c->public_key);
  EXPECT_EQ(a->private_key.size(), sz.n_sk);
  EXPECT_EQ(a->public_key.size(), sz.n_pk);
  // The public key must be recoverable from the private key alone, whatever form the KEM stores it
  // in.
  auto pub = hpke.public_key_of(a->private_key);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(*pub, a->public_key);
  EXPECT_TRUE(hpke.validate_public_key(a->public_key).ok());
}

TEST_P(EveryKem, EncapDecapRoundTripAndTamperedEnc) {
  Hpke hpke = kem_only(GetParam().kem);
  Rng rng = Rng::from_os();
  auto kp = hpke.generate_key_pair(rng);
  ASSERT_TRUE(kp.ok()) << kp.error();
  auto e = hpke.encap(kp->public_key, rng);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->enc.size(), hpke.kem_sizes().n_enc);
  auto ss = hpke.decap(e->enc, kp->private_key);
  ASSERT_TRUE(ss.ok()) << ss.error();
  EXPECT_EQ(*ss, e->shared_secret);
  EXPECT_EQ(ss->size(), hpke.kem_sizes().n_secret);

  // A flipped bit either fails (a point off the curve) or gives another secret
  // (ML-KEM's implicit rejection, X25519 points).
  Bytes bad = e->enc;
  // The middle byte avoids the format byte of NIST curve points: a 65-byte P-256 point is hit at
  // index 32, inside the x coordinate. For X-Wing's 1120 bytes it is index 560, inside the ML-KEM
  // part.
  bad[bad.size() / 2] ^= 0x01;
  auto ss_bad = hpke.decap(bad, kp->private_key);
  if (ss_bad.ok()) {
    EXPECT_NE(*ss_bad, e->shared_secret);
  }
}

TEST_P(EveryKem, ReplayedRandomnessGivesTheSameEncapsulation) {
  Hpke hpke = kem_only(GetParam().kem);
  // A derived key pair keeps the whole test free of operating system randomness, so a failure
  // repeats.
  auto kp = hpke.derive_key_pair(Bytes(hpke.kem_sizes().n_sk, 7));
  ASSERT_TRUE(kp.ok());
  // Must cover what encap draws for the hungriest KEM in the table, since a replay source fails
  // when it runs out instead of starting over.
  const Bytes coins(128, 0x42);
  // Two sources with equal bytes are needed because drawing from one uses its bytes up.
  Rng r1 = Rng::replay(coins), r2 = Rng::replay(coins);
  auto a = hpke.encap(kp->public_key, r1);
  auto b = hpke.encap(kp->public_key, r2);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->enc, b->enc);
  EXPECT_EQ(a->shared_secret, b->shared_secret);
}

INSTANTIATE_TEST_SUITE_P(Kems, EveryKem, ::testing::ValuesIn(kAllKems),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MlKem, TamperedCiphertextFailsHpkeOpen) {
  for (KemId kem : {KemId::MlKem768, KemId::MlKem1024}) {
    Hpke hpke(kem, KdfId::HkdfSha384, AeadId::Aes256Gcm);
    Rng rng = Rng::from_os();
    auto kp = hpke.generate_key_pair(rng);
    ASSERT_TRUE(kp.ok());
    auto sealed = hpke.seal(kp->public_key, test::text("info"), {}, test::text("hello"), rng);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    auto opened = hpke.open(sealed->kem_output, kp->private_key, test::text("info"), {}, sealed->ciphertext);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(bytes_of(*opened), test::text("hello"));
    Bytes enc = sealed->kem_output;
    // ML-KEM's implicit rejection turns the altered encapsulation into a different secret instead
    // of an error, so the failure first shows when the AEAD tag is checked. The exact error text
    // below tells this apart from a failure in the KEM.
    enc[10] ^= 0x80;
    auto bad = hpke.open(enc, kp->private_key, test::text("info"), {}, sealed->ciphertext);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "AEAD decryption failed");
  }
}

TEST(MlKem, PrivateKeyIsTheSeedOfShake256) {
  // DeriveKeyPair(ikm): d || z = SHAKE256(ikm, 64 bytes), kept as the private key.
  Hpke hpke = kem_only(KemId::MlKem768);
  const Bytes ikm = test::text("node secret");
  auto kp = hpke.derive_key_pair(ikm);
  ASSERT_TRUE(kp.ok());
  // Recomputes the seed directly with SHAKE256, so a private key stored in expanded form would
  // fail here.
  EXPECT_EQ(bytes_of(kp->private_key), xof(XofId::Shake256, ikm, 64));
  EXPECT_EQ(kp->public_key.size(), 1184u);
}

const SignatureScheme kMlDsa[] = {SignatureScheme::MlDsa44, SignatureScheme::MlDsa65,
                                  SignatureScheme::MlDsa87};

TEST(MlDsa, SignVerifyRoundTripAndTampering) {
  for (SignatureScheme s : kMlDsa) {
    SCOPED_TRACE(signature_scheme_name(s));
    Rng rng = Rng::from_os();
    auto key = SignaturePrivateKey::generate(s, rng);
    ASSERT_TRUE(key.ok()) << key.error();
    // The private key is held as its 32-byte seed for each of the three parameter sets, not in
    // expanded form.
    EXPECT_EQ(key->bytes().size(), 32u);
    const Bytes msg = test::text("group context");
    auto sig = key->sign(msg, rng);
    ASSERT_TRUE(sig.ok()) << sig.error();
    // Rebuilds the public key from its encoding, so that the import path is tested along with
    // verification.
    auto pub = SignaturePublicKey::from_bytes(s, key->public_bytes());
    ASSERT_TRUE(pub.ok());
    EXPECT_TRUE(pub->verify(msg, *sig).ok());

    Bytes bad_sig = *sig;
    // The signature keeps its length, so the rejection comes from its content; the truncated copy
    // below covers a wrong length.
    bad_sig[5] ^= 1;
    EXPECT_EQ(pub->verify(msg, bad_sig).error(), "Invalid signature");
    Bytes bad_msg = msg;
    bad_msg[0] ^= 1;
    EXPECT_FALSE(pub->verify(bad_msg, *sig).ok());
    EXPECT_FALSE(pub->verify(msg, Bytes(sig->begin(), sig->end() - 1)).ok());
  }
}

TEST(MlDsa, KeyFromSeedIsDeterministicAndSigningIsHedged) {
  for (SignatureScheme s : kMlDsa) {
    const Bytes seed(32, 0x11);
    auto a = SignaturePrivateKey::from_bytes(s, seed);
    auto b = SignaturePrivateKey::from_bytes(s, seed);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->public_bytes(), b->public_bytes());
    // The same key and message with other signing randomness: other signature, both valid.
    Rng r1 = Rng::replay(Bytes(32, 1)), r2 = Rng::replay(Bytes(32, 2)), r1b = Rng::replay(Bytes(32, 1));
    auto s1 = a->sign(test::text("m"), r1);
    auto s2 = a->sign(test::text("m"), r2);
    // Signs with the second key object and a new source holding r1's bytes, since r1 was already
    // drawn from. Equality with s1 shows that the signature depends on seed, message and
    // randomness, not on the object.
    auto s1b = b->sign(test::text("m"), r1b);
    ASSERT_TRUE(s1.ok() && s2.ok() && s1b.ok());
    EXPECT_NE(*s1, *s2);
    EXPECT_EQ(*s1, *s1b);
    EXPECT_TRUE(a->public_key().verify(test::text("m"), *s2).ok());
  }
}

TEST(PqRandomness, ConcurrentDerandomisedCallsStayOnTheirThread) {
  // Each thread pins PQClean's randomness to its own bytes: concurrent
  // key derivations and signatures must give the same results as alone.
  Hpke xwing = kem_only(KemId::XWing);
  // The reference results are made before any thread starts, so they come from undisturbed calls.
  auto expected_pk = xwing.derive_key_pair(Bytes(32, 1));
  auto key = SignaturePrivateKey::from_bytes(SignatureScheme::MlDsa44, Bytes(32, 2));
  ASSERT_TRUE(expected_pk.ok() && key.ok());
  Rng r0 = Rng::replay(Bytes(32, 3));
  auto expected_sig = key->sign(test::text("m"), r0);
  ASSERT_TRUE(expected_sig.ok());
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  // Four threads of ten rounds give 40 chances for one call to pick up another's bytes.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto kp = xwing.derive_key_pair(Bytes(32, 1));
        // Made anew in each round: a shared source would be a data race, and a used one would no
        // longer start at the first byte.
        Rng r = Rng::replay(Bytes(32, 3));
        auto sig = key->sign(test::text("m"), r);
        // The ok() tests come before the dereferences and short-circuit them. Mismatches go into
        // an atomic counter and are asserted once on the main thread.
        if (!kp.ok() || kp->public_key != expected_pk->public_key || !sig.ok() || *sig != *expected_sig) {
          ++mismatches;
        }
      }
    });
  }
  // Joining must come before the counter is read and before the locals captured by reference go
  // out of scope. Destroying a joinable std::thread would also terminate the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace mls::crypto
