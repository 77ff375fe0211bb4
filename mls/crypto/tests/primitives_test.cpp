// Known answers for the hash, HMAC and HKDF primitives; AEAD round trips
// and tampering; the random sources.
#include "mls/crypto/primitives.h"

#include <gtest/gtest.h>

#include "mls/crypto/random.h"
#include "test_util.h"

namespace mls::crypto {
namespace {

using test::bytes_of;
using test::hex;
using test::text;

// Checks each primitive against fixed expected bytes where they exist, and by behaviour elsewhere.
// Hashes, HMAC and HKDF are compared with published answers, with extract feeding its key into
// expand. AEADs are sealed, opened and then opened again with one input altered at a time. The
// generators are compared with one another, and since each draw advances a generator, the order of
// the draws is part of those tests.
TEST(Hash, KnownAnswers) {
  const Bytes abc = text("abc");
  EXPECT_EQ(hash(HashId::Sha256, abc),
            hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(hash(HashId::Sha384, abc),
            hex("cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072b"
                "a1e7cc2358baeca134c825a7"));
  EXPECT_EQ(hash(HashId::Sha512, abc),
            hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a"
                "274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
  EXPECT_EQ(hash(HashId::Sha3_256, abc),
            hex("3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"));
  // The XOFs run on empty input, and the caller picks the output length, here 32 bytes.
  EXPECT_EQ(xof(XofId::Shake128, {}, 32),
            hex("7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"));
  EXPECT_EQ(xof(XofId::Shake256, {}, 32),
            hex("46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"));
  EXPECT_EQ(hash_size(HashId::Sha3_512), 64u);
}

TEST(Hmac, Rfc4231Case1) {
  auto mac = hmac(HashId::Sha256, Bytes(20, 0x0b), text("Hi There"));
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(*mac, hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
  // HMAC over SHA3-256 is reported as an error, so callers must check the result for the hash they
  // pass.
  EXPECT_FALSE(hmac(HashId::Sha3_256, Bytes(20, 0x0b), text("x")).ok());
}

TEST(Hkdf, Rfc5869Cases) {
  // Test case 1.
  SecureBytes prk = hkdf_extract(KdfId::HkdfSha256, hex("000102030405060708090a0b0c"), Bytes(22, 0x0b));
  EXPECT_EQ(bytes_of(prk), hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  // 42 bytes is more than one 32-byte SHA-256 block, so expand has to chain a second block and cut
  // it to 10 bytes.
  auto okm = hkdf_expand(KdfId::HkdfSha256, prk, hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.ok());
  EXPECT_EQ(bytes_of(*okm),
            hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  // Test case 3: empty salt and info.
  SecureBytes prk3 = hkdf_extract(KdfId::HkdfSha256, {}, Bytes(22, 0x0b));
  // HKDF treats an absent salt as a hash length of zero bytes, so an empty salt is valid input.
  EXPECT_EQ(bytes_of(prk3), hex("19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04"));
  auto okm3 = hkdf_expand(KdfId::HkdfSha256, prk3, {}, 42);
  ASSERT_TRUE(okm3.ok());
  EXPECT_EQ(bytes_of(*okm3),
            hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
}

TEST(Aead, RoundTripAndEveryTamperingFails) {
  for (AeadId a : {AeadId::Aes128Gcm, AeadId::Aes256Gcm, AeadId::ChaCha20Poly1305}) {
    const Bytes key(aead_key_size(a), 0x21), nonce(aead_nonce_size(a), 0x07), aad = text("aad"),
                                                                              pt = text("the plaintext");
    auto ct = aead_seal(a, key, nonce, aad, pt);
    ASSERT_TRUE(ct.ok());
    // The tag is part of the output: 13 bytes of plaintext and a 16-byte tag give 29.
    ASSERT_EQ(ct->size(), pt.size() + kAeadTagSize);
    auto back = aead_open(a, key, nonce, aad, *ct);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(bytes_of(*back), pt);
    // Runs over ciphertext and tag alike, flipping the lowest bit of one byte in a new copy each
    // time.
    for (std::size_t i = 0; i < ct->size(); ++i) {
      Bytes bad = *ct;
      bad[i] ^= 0x01;
      EXPECT_FALSE(aead_open(a, key, nonce, aad, bad).ok()) << "byte " << i;
    }
    Bytes other_key = key;
    other_key[0] ^= 1;
    EXPECT_FALSE(aead_open(a, other_key, nonce, aad, *ct).ok());
    // Differs from the sealed aad in the case of its last letter; the aad is authenticated though
    // it is not in the output.
    EXPECT_FALSE(aead_open(a, key, nonce, text("aaD"), *ct).ok());
    // Empty plaintext and empty aad are fine.
    auto empty = aead_seal(a, key, nonce, {}, {});
    ASSERT_TRUE(empty.ok());
    // Here the sealed value consists of the tag alone, and opening it still verifies the tag.
    EXPECT_TRUE(aead_open(a, key, nonce, {}, *empty).ok());
  }
}

TEST(Rng, SeededGeneratorsAreDeterministic) {
  auto a = Rng::from_seed(Bytes(32, 1));
  auto b = Rng::from_seed(Bytes(32, 1));
  auto c = Rng::from_seed(Bytes(32, 2));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // Each generator is drawn from once, so x, y and z are the starts of their streams.
  auto x = a->bytes(100), y = b->bytes(100), z = c->bytes(100);
  ASSERT_TRUE(x.ok() && y.ok() && z.ok());
  EXPECT_EQ(*x, *y);
  EXPECT_NE(*x, *z);
  // The stream continues instead of repeating.
  auto x2 = a->bytes(100);
  ASSERT_TRUE(x2.ok());
  EXPECT_NE(*x, *x2);
  // A seed one byte short is refused, not padded.
  EXPECT_FALSE(Rng::from_seed(Bytes(31, 1)).ok());
}

TEST(Rng, OsSeededGeneratorsDiffer) {
  Rng a = Rng::from_os(), b = Rng::from_os();
  auto x = a.bytes(32), y = b.bytes(32);
  ASSERT_TRUE(x.ok() && y.ok());
  // Two honest 32-byte draws collide with a chance of 1 in 2^256, so this does not fail by
  // accident.
  EXPECT_NE(*x, *y);
}

TEST(Rng, ReplayHandsOutExactlyItsBytes) {
  Rng r = Rng::replay(Bytes{1, 2, 3, 4, 5});
  auto a = r.bytes(2);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(bytes_of(*a), (Bytes{1, 2}));
  // Three bytes are left, so asking for four fails as a whole. The failed call uses nothing up:
  // the next draw still gets 3, 4 and 5.
  auto b = r.bytes(4);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "Random source exhausted");
  auto c = r.bytes(3);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(bytes_of(*c), (Bytes{3, 4, 5}));
}

}  // namespace
}  // namespace mls::crypto
