// The ciphersuite table and the labeled functions on every suite.
#include "mls/crypto/cipher_suite.h"

#include <gtest/gtest.h>

#include <set>

#include "test_util.h"

namespace mls::crypto {
namespace {

using test::bytes_of;
using test::text;

// Compares the ciphersuite table with codes and rows written out by hand, and the labeled
// functions with inputs encoded byte by byte. The EverySuite tests take their parameters from
// all_cipher_suites(), so a new table row runs through signing, encryption, export and size checks
// without further work, while the expected code set here must be extended by hand. Single tests at
// the end cover the MAC comparison, keys of a foreign scheme, the DER form of ECDSA signatures and
// the import of key pairs.
TEST(CipherSuiteTable, HoldsTheSeventeenCodes) {
  const std::set<uint16_t> expected = {0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0042, 0x004D,
                                       0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0906, 0x0907, 0xF042};
  std::set<uint16_t> codes;
  for (const auto& s : all_cipher_suites()) codes.insert(s.code);
  EXPECT_EQ(codes, expected);
  // The set above swallows duplicates, so the row count is what shows a code entered twice.
  EXPECT_EQ(all_cipher_suites().size(), 17u);
}

// Looks up a sample of rows by code and compares each primitive with a value written out here, so
// a slip in the table is not checked against itself.
TEST(CipherSuiteTable, RowsNameTheirPrimitives) {
  struct Row {
    uint16_t code;
    const char* name;
    KemId kem;
    // Not implied by the KEM: X-Wing is paired with HKDF-SHA256 in 0x004D and with HKDF-SHA384 in
    // 0x0052.
    KdfId kdf;
    AeadId aead;
    HashId hash;
    SignatureScheme sig;
  };
  const Row rows[] = {
      {0x0001, "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519", KemId::DhkemX25519Sha256, KdfId::HkdfSha256,
       AeadId::Aes128Gcm, HashId::Sha256, SignatureScheme::Ed25519},
      {0x0004, "MLS_256_DHKEMX448_AES256GCM_SHA512_Ed448", KemId::DhkemX448Sha512, KdfId::HkdfSha512,
       AeadId::Aes256Gcm, HashId::Sha512, SignatureScheme::Ed448},
      {0x0007, "MLS_256_DHKEMP384_AES256GCM_SHA384_P384", KemId::DhkemP384Sha384, KdfId::HkdfSha384,
       AeadId::Aes256Gcm, HashId::Sha384, SignatureScheme::EcdsaSecp384r1Sha384},
      {0x004D, "MLS_256_XWING_CHACHA20POLY1305_SHA256_Ed25519", KemId::XWing, KdfId::HkdfSha256,
       AeadId::ChaCha20Poly1305, HashId::Sha256, SignatureScheme::Ed25519},
      {0x0052, "MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44", KemId::XWing, KdfId::HkdfSha384,
       AeadId::ChaCha20Poly1305, HashId::Sha384, SignatureScheme::MlDsa44},
      {0x0906, "MLS_256_MLKEM1024_AES256GCM_SHA512_MLDSA87", KemId::MlKem1024, KdfId::HkdfSha512,
       AeadId::Aes256Gcm, HashId::Sha512, SignatureScheme::MlDsa87},
      {0xF042, "MLS_128_MLKEM768_AES256GCM_SHA384_Ed25519", KemId::MlKem768, KdfId::HkdfSha384,
       AeadId::Aes256Gcm, HashId::Sha384, SignatureScheme::Ed25519},
  };
  for (const Row& r : rows) {
    auto s = CipherSuite::from_code(r.code);
    // Stops the test before a failed lookup is dereferenced below.
    ASSERT_TRUE(s.ok());
    // Compares the characters; EXPECT_EQ on two C strings would compare addresses.
    EXPECT_STREQ(s->name(), r.name);
    EXPECT_EQ(s->info().kem, r.kem);
    EXPECT_EQ(s->info().kdf, r.kdf);
    EXPECT_EQ(s->info().aead, r.aead);
    EXPECT_EQ(s->info().hash, r.hash);
    EXPECT_EQ(s->signature_scheme(), r.sig);
    EXPECT_EQ(cipher_suite_name(r.code), r.name);
  }
}

// Tries codes right beside valid ones: 0x0000 and 0x0008 enclose the run from 1 to 7, and 0x0041
// comes just before 0x0042.
TEST(CipherSuiteTable, UnknownCodesAreRefused) {
  auto s = CipherSuite::from_code(0x1234);
  ASSERT_FALSE(s.ok());
  // The error prints the code in decimal, 0x1234 being 4660, whereas cipher_suite_name below
  // prints four hex digits.
  EXPECT_EQ(s.error(), "4660 is not a valid ciphersuite value");
  EXPECT_FALSE(CipherSuite::from_code(0x0000).ok());
  EXPECT_FALSE(CipherSuite::from_code(0x0008).ok());
  EXPECT_EQ(find_cipher_suite(0x0041), nullptr);
  EXPECT_EQ(cipher_suite_name(0x0041), "Unknown(0x0041)");
}

// Builds each encoding by hand and feeds it to the plain hash or HKDF, so a wrong prefix, length
// or byte order shows up as a different output.
TEST(LabeledFunctions, EncodeTheLabelsOfRfc9420) {
  CipherSuite suite(SuiteId::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519);
  const Bytes secret(32, 0x01);
  // KDFLabel = uint16 length || opaque label<V> ("MLS 1.0 " + label) || opaque context<V>.
  Bytes info = {0x00, 0x10, 13,  'M', 'L', 'S', ' ', '1',  '.', '0',
                ' ',  'l',  'a', 'b', 'e', 'l', 2,   0xaa, 0xbb};
  // The length 16 appears twice, as 0x0010 inside info and as the output size here, and the two
  // must agree. The label length 13 is 8 for "MLS 1.0 " plus 5 for "label".
  auto expected = hkdf_expand(KdfId::HkdfSha256, secret, info, 16);
  auto got = suite.expand_with_label(secret, "label", Bytes{0xaa, 0xbb}, 16);
  ASSERT_TRUE(expected.ok() && got.ok());
  EXPECT_EQ(*got, *expected);

  // DeriveTreeSecret's context is the big-endian 32-bit generation.
  auto tree = suite.derive_tree_secret(secret, "tree", 0x01020304, 32);
  // Four different bytes make the order visible: a little-endian encoding would give 4, 3, 2, 1.
  auto manual = suite.expand_with_label(secret, "tree", Bytes{1, 2, 3, 4}, 32);
  ASSERT_TRUE(tree.ok() && manual.ok());
  EXPECT_EQ(*tree, *manual);

  // RefHash hashes opaque label<V> || opaque value<V>, the label used as given.
  Bytes ref_input = {4, 'a', 'b', 'c', 'd', 1, 0x7f};
  // The leading 4 and the 1 are the lengths of label and value. No "MLS 1.0 " is put in front,
  // which is why the two reference labels below spell it out.
  EXPECT_EQ(suite.ref_hash("abcd", Bytes{0x7f}), hash(HashId::Sha256, ref_input));
  EXPECT_EQ(suite.make_key_package_ref(Bytes{0x7f}),
            suite.ref_hash("MLS 1.0 KeyPackage Reference", Bytes{0x7f}));
  EXPECT_EQ(suite.make_proposal_ref(Bytes{0x7f}), suite.ref_hash("MLS 1.0 Proposal Reference", Bytes{0x7f}));
}

// Lengths up to 63 take one byte, up to 16383 two and above that four, with the top two bits
// naming the form. 300 is 0x012c and becomes 0x41 0x2c with the bits 01; 70000 is 0x00011170 and
// becomes 0x80 0x01 0x11 0x70 with the bits 10.
TEST(LabeledFunctions, LongVectorsUseTwoAndFourByteLengths) {
  CipherSuite suite(SuiteId::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519);
  Bytes value(300, 0x11);
  Bytes input = {3, 'x', 'y', 'z', 0x41, 0x2c};
  input.insert(input.end(), value.begin(), value.end());
  EXPECT_EQ(suite.ref_hash("xyz", value), hash(HashId::Sha256, input));
  Bytes big(70000, 0x22);
  Bytes input4 = {1, 'q', 0x80, 0x01, 0x11, 0x70};
  input4.insert(input4.end(), big.begin(), big.end());
  EXPECT_EQ(suite.ref_hash("q", big), hash(HashId::Sha256, input4));
}

// The parameter is a whole table row; each test builds its own suite from the row's code, so
// nothing is shared between tests.
class EverySuite : public ::testing::TestWithParam<CipherSuiteInfo> {};

// Signs once, then changes label, content and signature one at a time, so each refusal has a
// single cause.
TEST_P(EverySuite, SignAndVerifyWithLabel) {
  CipherSuite suite(static_cast<SuiteId>(GetParam().code));
  Rng rng = Rng::from_os();
  auto key = suite.generate_signature_key(rng);
  ASSERT_TRUE(key.ok()) << key.error();
  const Bytes content = text("leaf node to be signed");
  auto sig = suite.sign_with_label(*key, "LeafNodeTBS", content, rng);
  ASSERT_TRUE(sig.ok()) << sig.error();
  // The raw bytes and the parsed key go through separate overloads, and both must accept the same
  // signature.
  EXPECT_TRUE(suite.verify_with_label(key->public_bytes(), "LeafNodeTBS", content, *sig).ok());
  EXPECT_TRUE(suite.verify_with_label(key->public_key(), "LeafNodeTBS", content, *sig).ok());
  // Another label, other content or a flipped signature bit fail.
  EXPECT_FALSE(suite.verify_with_label(key->public_bytes(), "KeyPackageTBS", content, *sig).ok());
  EXPECT_FALSE(suite.verify_with_label(key->public_bytes(), "LeafNodeTBS", text("other"), *sig).ok());
  Bytes bad = *sig;
  // Flipping a bit keeps the length, so a size check alone cannot catch the change.
  bad[bad.size() / 2] ^= 0x04;
  EXPECT_FALSE(suite.verify_with_label(key->public_bytes(), "LeafNodeTBS", content, bad).ok());
  // A key reloaded from its bytes signs for the same public key.
  auto again = SignaturePrivateKey::from_bytes(suite.signature_scheme(), key->bytes());
  ASSERT_TRUE(again.ok());
  // from_bytes was given the private half alone, so the public key had to be derived from it
  // again.
  EXPECT_EQ(again->public_bytes(), key->public_bytes());
}

// Encrypts to a derived key pair, then shows that label, context and ciphertext are each bound:
// changing any one of them makes decryption fail.
TEST_P(EverySuite, EncryptAndDecryptWithLabel) {
  CipherSuite suite(static_cast<SuiteId>(GetParam().code));
  // Seed length follows the suite's secret size, and the fixed byte makes the pair repeatable.
  auto kp = suite.derive_key_pair(Bytes(suite.secret_size(), 0x33));
  ASSERT_TRUE(kp.ok()) << kp.error();
  Rng rng = Rng::from_os();
  const Bytes context = text("group context"), pt = text("path secret");
  auto ct = suite.encrypt_with_label(kp->public_key, "UpdatePathNode", context, pt, rng);
  ASSERT_TRUE(ct.ok()) << ct.error();
  auto back =
      suite.decrypt_with_label(kp->private_key, "UpdatePathNode", context, ct->kem_output, ct->ciphertext);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(bytes_of(*back), pt);
  // The label is part of what the HPKE keys are derived from, so the wrong one yields another key
  // and the tag does not match.
  EXPECT_FALSE(
      suite.decrypt_with_label(kp->private_key, "Welcome", context, ct->kem_output, ct->ciphertext).ok());
  EXPECT_FALSE(suite
                   .decrypt_with_label(kp->private_key, "UpdatePathNode", text("other"), ct->kem_output,
                                       ct->ciphertext)
                   .ok());
  Bytes bad = ct->ciphertext;
  bad[0] ^= 1;
  EXPECT_FALSE(
      suite.decrypt_with_label(kp->private_key, "UpdatePathNode", context, ct->kem_output, bad).ok());

  // With the stored key pair. DHKEM takes its public key into the KEM
  // context, so a public key of another pair fails; the post-quantum KEMs
  // decapsulate from the private key alone.
  auto with_pair = suite.decrypt_with_label(*kp, "UpdatePathNode", context, ct->kem_output, ct->ciphertext);
  ASSERT_TRUE(with_pair.ok()) << with_pair.error();
  EXPECT_EQ(bytes_of(*with_pair), pt);
  auto other = suite.derive_key_pair(Bytes(suite.secret_size(), 0x44));
  ASSERT_TRUE(other.ok());
  // The right private key beside a foreign public key, both well formed, so only the use made of
  // the public half decides the outcome.
  HpkeKeyPair mixed{kp->private_key, other->public_key};
  const KemId kem = GetParam().kem;
  // X-Wing belongs here although it contains X25519. A KEM added to the table must be put on the
  // right side of this test.
  const bool pq = kem == KemId::MlKem768 || kem == KemId::MlKem1024 || kem == KemId::XWing;
  // Expects success exactly when pq is true, so the DHKEM suites are required to fail, not merely
  // allowed to.
  EXPECT_EQ(suite.decrypt_with_label(mixed, "UpdatePathNode", context, ct->kem_output, ct->ciphertext).ok(),
            pq);
}

// Just the KEM output, sent->first, passes from sender to receiver; each side derives the secret
// itself and no ciphertext exists. Info is empty and the label string serves as the exporter
// context, as in MLS external init, so both sides must pass the same string and length.
TEST_P(EverySuite, HpkeExportAgreesOnBothSides) {
  CipherSuite suite(static_cast<SuiteId>(GetParam().code));
  auto kp = suite.derive_key_pair(Bytes(suite.secret_size(), 0x55));
  ASSERT_TRUE(kp.ok());
  Rng rng = Rng::from_os();
  auto sent = suite.hpke().send_export(kp->public_key, {}, text("MLS 1.0 external init secret"),
                                       suite.secret_size(), rng);
  ASSERT_TRUE(sent.ok()) << sent.error();
  auto received = suite.hpke().receive_export(sent->first, kp->private_key, {},
                                              text("MLS 1.0 external init secret"), suite.secret_size());
  ASSERT_TRUE(received.ok()) << received.error();
  EXPECT_EQ(sent->second, *received);
  EXPECT_EQ(received->size(), suite.secret_size());
}

// The sizes a suite reports must be those its primitives produce and accept: hash and derived
// secret are measured, key and nonce sizes are proved by a seal and open.
TEST_P(EverySuite, SizesMatchThePrimitives) {
  CipherSuite suite(static_cast<SuiteId>(GetParam().code));
  EXPECT_EQ(suite.hash(text("x")).size(), suite.hash_size());
  auto s = suite.derive_secret(Bytes(suite.secret_size(), 1), "x");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->size(), suite.secret_size());
  auto sealed = suite.seal(Bytes(suite.key_size(), 2), Bytes(suite.nonce_size(), 3), {}, text("pt"));
  ASSERT_TRUE(sealed.ok());
  auto opened = suite.open(Bytes(suite.key_size(), 2), Bytes(suite.nonce_size(), 3), {}, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(bytes_of(*opened), text("pt"));
}

INSTANTIATE_TEST_SUITE_P(Suites, EverySuite,
                         ::testing::ValuesIn(all_cipher_suites().begin(), all_cipher_suites().end()),
                         [](const auto& info) {
                           char buf[8];
                           // A 16-bit code gives at most four digits, which fits with the
                           // terminator. 0x004D becomes "x004D"; the codes differ, so the test
                           // names do too.
                           std::snprintf(buf, sizeof buf, "%04X", info.param.code);
                           return std::string("x") + buf;
                         });

TEST(Mac, VerifyMacComparesTheWholeTag) {
  CipherSuite suite(SuiteId::MLS_256_DHKEMP521_AES256GCM_SHA512_P521);
  const Bytes key(64, 9), data = text("confirmed transcript hash");
  auto tag = suite.mac(key, data);
  ASSERT_TRUE(tag.ok());
  // HMAC with SHA-512 gives 64 bytes.
  EXPECT_EQ(tag->size(), 64u);
  EXPECT_TRUE(suite.verify_mac(key, data, *tag).ok());
  Bytes last = *tag;
  // Changes the very last byte, so a comparison that stopped early would accept the tag and fail
  // the test.
  last.back() ^= 1;
  EXPECT_EQ(suite.verify_mac(key, data, last).error(), "Invalid MAC");
  // A correct but shortened tag must fail as well: comparing over the length of the given tag
  // would accept it, and would accept the empty one below too.
  EXPECT_FALSE(suite.verify_mac(key, data, Bytes(tag->begin(), tag->end() - 1)).ok());
  EXPECT_FALSE(suite.verify_mac(key, data, {}).ok());
}

// The key carries its own scheme and could sign by itself, so the suite has to compare that scheme
// with its own before using it.
TEST(SignWithLabel, RefusesAKeyOfAnotherScheme) {
  CipherSuite suite(SuiteId::MLS_128_DHKEMP256_AES128GCM_SHA256_P256);
  Rng rng = Rng::from_os();
  auto ed = SignaturePrivateKey::generate(SignatureScheme::Ed25519, rng);
  ASSERT_TRUE(ed.ok());
  EXPECT_FALSE(suite.sign_with_label(*ed, "x", {}, rng).ok());
  EXPECT_FALSE(suite.verify_with_label(ed->public_key(), "x", {}, Bytes(64, 0)).ok());
}

TEST(Ecdsa, SignaturesAreDer) {
  for (SignatureScheme s : {SignatureScheme::EcdsaSecp256r1Sha256, SignatureScheme::EcdsaSecp384r1Sha384,
                            SignatureScheme::EcdsaSecp521r1Sha512}) {
    Rng rng = Rng::from_os();
    auto key = SignaturePrivateKey::generate(s, rng);
    ASSERT_TRUE(key.ok());
    auto sig = key->sign(text("m"));
    ASSERT_TRUE(sig.ok());
    // SEQUENCE { INTEGER r, INTEGER s }, length in one byte or 0x81 nn.
    ASSERT_GE(sig->size(), 8u);
    EXPECT_EQ((*sig)[0], 0x30);
    // Contents over 127 bytes need the 0x81 form. P-521 can reach 2 * (2 + 66) = 136, which gives
    // a 3-byte header and 139 bytes in total; P-384 stays at 102 or less.
    const std::size_t hdr = (*sig)[1] == 0x81 ? 3 : 2;
    const std::size_t len = (*sig)[1] == 0x81 ? (*sig)[2] : (*sig)[1];
    // Equality also rules out bytes after the SEQUENCE.
    EXPECT_EQ(hdr + len, sig->size());
    EXPECT_EQ((*sig)[hdr], 0x02);
  }
}

// A key pair for signing: ECDSA takes both halves as given (a wrong public
// point is not recomputed, its signatures just do not verify under it);
// EdDSA and ML-DSA always sign under the private key's own public key, so
// that no signature is ever made under a foreign one. Malformed halves fail.
TEST(SignatureKeyPairImport, EcdsaTakesBothHalvesEdDsaItsOwnPublicKey) {
  for (SignatureScheme s : {SignatureScheme::Ed25519, SignatureScheme::Ed448,
                            SignatureScheme::EcdsaSecp256r1Sha256, SignatureScheme::EcdsaSecp384r1Sha384,
                            SignatureScheme::EcdsaSecp521r1Sha512, SignatureScheme::MlDsa65}) {
    SCOPED_TRACE(static_cast<int>(s));
    // Decided by exclusion, so a further scheme in the list that is not ECDSA must be named here
    // as well.
    const bool ecdsa =
        s != SignatureScheme::Ed25519 && s != SignatureScheme::Ed448 && s != SignatureScheme::MlDsa65;
    Rng rng = Rng::from_os();
    auto key = SignaturePrivateKey::generate(s, rng);
    auto other = SignaturePrivateKey::generate(s, rng);
    ASSERT_TRUE(key.ok() && other.ok());
    // With matching halves all schemes behave alike; the differences begin with the mixed pair
    // below.
    auto pair = SignaturePrivateKey::from_key_pair(s, key->bytes(), key->public_bytes());
    ASSERT_TRUE(pair.ok()) << pair.error();
    EXPECT_EQ(pair->public_bytes(), key->public_bytes());
    auto sig = pair->sign(text("m"), rng);
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(key->public_key().verify(text("m"), *sig).ok());
    EXPECT_TRUE(pair->public_key().verify(text("m"), *sig).ok());

    // Both halves are valid on their own, so import succeeds for each scheme, even where they do
    // not belong together.
    auto mixed = SignaturePrivateKey::from_key_pair(s, key->bytes(), other->public_bytes());
    ASSERT_TRUE(mixed.ok()) << mixed.error();
    // ECDSA reports the public half it was handed, the others the one that belongs to the private
    // key.
    EXPECT_EQ(mixed->public_bytes(), ecdsa ? other->public_bytes() : key->public_bytes());
    auto mixed_sig = mixed->sign(text("m"), rng);
    ASSERT_TRUE(mixed_sig.ok());
    // The private half alone determines the signature. For ECDSA this means that the mixed pair's
    // own public_key() does not verify what the pair signs.
    EXPECT_EQ(key->public_key().verify(text("m"), *mixed_sig).ok(), true) << "signed by the private key";
    EXPECT_FALSE(other->public_key().verify(text("m"), *mixed_sig).ok());

    SecureBytes short_private = key->bytes();
    short_private.pop_back();
    EXPECT_FALSE(SignaturePrivateKey::from_key_pair(s, short_private, key->public_bytes()).ok());
    // A malformed public half is tested for ECDSA alone, where that half is actually kept.
    if (ecdsa) {
      Bytes short_public = key->public_bytes();
      short_public.pop_back();
      EXPECT_FALSE(SignaturePrivateKey::from_key_pair(s, key->bytes(), short_public).ok());
    }
  }
  Rng rng = Rng::from_os();
  auto p256 = SignaturePrivateKey::generate(SignatureScheme::EcdsaSecp256r1Sha256, rng);
  ASSERT_TRUE(p256.ok());
  Bytes off_curve = p256->public_bytes();
  // The last byte is the low end of Y. For a given X just two Y values lie on the curve, so in
  // practice a neighbouring one does not.
  off_curve.back() ^= 1;
  EXPECT_FALSE(
      SignaturePrivateKey::from_key_pair(SignatureScheme::EcdsaSecp256r1Sha256, p256->bytes(), off_curve)
          .ok());
}

}  // namespace
}  // namespace mls::crypto
