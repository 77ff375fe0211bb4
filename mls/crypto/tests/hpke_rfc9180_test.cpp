// RFC 9180 Appendix A base-mode vectors for the DHKEM suites (X25519 and
// P-256 with AES-128-GCM and ChaCha20-Poly1305, P-256 with HKDF-SHA512,
// P-521 with AES-256-GCM), copied from the RFC text into tests/data.
#include <gtest/gtest.h>

#include "mls/crypto/hpke.h"
#include "test_util.h"

namespace mls::crypto {
namespace {

using test::bytes_of;
using test::hex;

// Replays published HPKE vectors, one JSON object per test, and compares each intermediate value
// so that a mismatch points to the stage that broke. Key derivation comes first, then setup on
// both sides, then messages in sequence, exports and the single-shot calls. Sender and receiver
// contexts count their messages, so both must process the same ones in the same order.
class Rfc9180Base : public ::testing::TestWithParam<nlohmann::json> {};

TEST_P(Rfc9180Base, MatchesVector) {
  const auto& v = GetParam();
  Hpke hpke(static_cast<KemId>(v["kem_id"].get<int>()), static_cast<KdfId>(v["kdf_id"].get<int>()),
            static_cast<AeadId>(v["aead_id"].get<int>()));
  const Bytes info = hex(v["info"]);

  auto eph = hpke.derive_key_pair(hex(v["ikmE"]));
  ASSERT_TRUE(eph.ok()) << eph.error();
  EXPECT_EQ(bytes_of(eph->private_key), hex(v["skEm"]));
  EXPECT_EQ(eph->public_key, hex(v["pkEm"]));
  auto rcp = hpke.derive_key_pair(hex(v["ikmR"]));
  ASSERT_TRUE(rcp.ok()) << rcp.error();
  EXPECT_EQ(bytes_of(rcp->private_key), hex(v["skRm"]));
  EXPECT_EQ(rcp->public_key, hex(v["pkRm"]));

  // Encap draws its ephemeral key from ikmE.
  Rng rng = Rng::replay(hex(v["ikmE"]));
  auto sender = hpke.setup_base_s(hex(v["pkRm"]), info, rng);
  ASSERT_TRUE(sender.ok()) << sender.error();
  EXPECT_EQ(sender->first, hex(v["enc"]));
  // Refers into the result above; each seal through it advances the sender's sequence number.
  HpkeContext& s = sender->second;
  EXPECT_EQ(bytes_of(s.key()), hex(v["key"]));
  EXPECT_EQ(bytes_of(s.base_nonce()), hex(v["base_nonce"]));
  EXPECT_EQ(bytes_of(s.exporter_secret()), hex(v["exporter_secret"]));

  // Decapsulation alone, so a wrong shared secret is told apart from a wrong key schedule.
  auto ss = hpke.decap(hex(v["enc"]), hex(v["skRm"]));
  ASSERT_TRUE(ss.ok()) << ss.error();
  EXPECT_EQ(bytes_of(*ss), hex(v["shared_secret"]));

  auto receiver = hpke.setup_base_r(hex(v["enc"]), hex(v["skRm"]), info);
  ASSERT_TRUE(receiver.ok()) << receiver.error();
  HpkeContext& r = *receiver;

  // Walk the sequence numbers, checking the ones the vector lists.
  std::size_t next = 0;
  const auto& encs = v["encryptions"];
  // The counter visits every number while next marks the coming listed entry. With entries 0, 1, 2
  // and 4, number 3 takes the else branch. Entries must be in ascending order, since one that has
  // been passed would never match and the loop would not end.
  for (uint64_t seq = 0; next < encs.size(); ++seq) {
    const auto& e = encs[next];
    if (e["seq"].get<uint64_t>() == seq) {
      auto ct = s.seal(hex(e["aad"]), hex(e["pt"]));
      ASSERT_TRUE(ct.ok()) << ct.error();
      EXPECT_EQ(*ct, hex(e["ct"])) << "seq " << seq;
      auto pt = r.open(hex(e["aad"]), hex(e["ct"]));
      ASSERT_TRUE(pt.ok()) << pt.error();
      EXPECT_EQ(bytes_of(*pt), hex(e["pt"]));
      ++next;
    } else {
      // An empty message sealed and opened moves both contexts on by one, keeping their nonces in
      // step.
      auto ct = s.seal({}, {});
      ASSERT_TRUE(ct.ok());
      ASSERT_TRUE(r.open({}, *ct).ok());
    }
  }

  // Exports derive from the exporter secret, so the messages already sent do not affect them.
  for (const auto& x : v["exports"]) {
    auto a = s.export_secret(hex(x["context"]), x["L"].get<std::size_t>());
    auto b = r.export_secret(hex(x["context"]), x["L"].get<std::size_t>());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(bytes_of(*a), hex(x["value"]));
    EXPECT_EQ(bytes_of(*b), hex(x["value"]));
  }

  // The single-shot forms agree with the contexts.
  Rng rng2 = Rng::replay(hex(v["ikmE"]));
  // A single-shot call uses sequence number 0, so the first entry has to be the one for 0. The
  // replayed randomness starts afresh because setup consumed the first copy.
  const auto& e0 = encs[0];
  auto sealed = hpke.seal(hex(v["pkRm"]), info, hex(e0["aad"]), hex(e0["pt"]), rng2);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->kem_output, hex(v["enc"]));
  EXPECT_EQ(sealed->ciphertext, hex(e0["ct"]));
  auto opened = hpke.open(hex(v["enc"]), hex(v["skRm"]), info, hex(e0["aad"]), hex(e0["ct"]));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(bytes_of(*opened), hex(e0["pt"]));
}

// Called to supply the test parameters, outside any test body. The top level of the JSON is a
// list, and each element becomes one test.
std::vector<nlohmann::json> vectors() {
  auto doc = test::load_json(std::string(CRYPTO_TEST_DATA_DIR) + "/rfc9180-base.json");
  return std::vector<nlohmann::json>(doc.begin(), doc.end());
}

// Gives names such as "kem32_kdf1_aead1". Test names must be unique, so no two vectors may share
// all three identifiers.
std::string vector_name(const ::testing::TestParamInfo<nlohmann::json>& info) {
  const auto& v = info.param;
  return "kem" + std::to_string(v["kem_id"].get<int>()) + "_kdf" + std::to_string(v["kdf_id"].get<int>()) +
         "_aead" + std::to_string(v["aead_id"].get<int>());
}

INSTANTIATE_TEST_SUITE_P(AppendixA, Rfc9180Base, ::testing::ValuesIn(vectors()), vector_name);

}  // namespace
}  // namespace mls::crypto
