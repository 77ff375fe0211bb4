/*
 * Runs ML-KEM-768 key generation, encapsulation and decapsulation through PQClean's C functions
 * and checks that both sides get the same secret.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

extern "C" {
#include <ml-kem-768/clean/api.h>
}

TEST(PQClean, MlKem768EncapsulationRoundTrip) {
  std::array<uint8_t, PQCLEAN_MLKEM768_CLEAN_CRYPTO_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, PQCLEAN_MLKEM768_CLEAN_CRYPTO_SECRETKEYBYTES> sk{};
  std::array<uint8_t, PQCLEAN_MLKEM768_CLEAN_CRYPTO_CIPHERTEXTBYTES> ct{};
  std::array<uint8_t, PQCLEAN_MLKEM768_CLEAN_CRYPTO_BYTES> ss_sender{}, ss_receiver{};

  ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair(pk.data(), sk.data()), 0);
  ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc(ct.data(), ss_sender.data(), pk.data()), 0);
  ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(ss_receiver.data(), ct.data(), sk.data()), 0);
  EXPECT_EQ(ss_sender, ss_receiver);
  // The buffers start as zeros, so equality alone would also hold if neither call had written its
  // secret.
  EXPECT_NE(ss_sender, decltype(ss_sender){});

  // A tampered ciphertext decapsulates (implicit rejection) to another secret.
  ct[0] ^= 1;
  std::array<uint8_t, PQCLEAN_MLKEM768_CLEAN_CRYPTO_BYTES> ss_tampered{};
  // Decapsulation still returns 0 here; only the differing secret shows the change.
  ASSERT_EQ(PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(ss_tampered.data(), ct.data(), sk.data()), 0);
  EXPECT_NE(ss_tampered, ss_sender);
}
