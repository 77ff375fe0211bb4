// Past-epoch message secrets: the maximum, deletions by age, instant and
// missing timestamp, the cap, the stored form, and decrypting a late message
// with a stored past epoch.
#include "mls/message_secrets.h"

#include <gtest/gtest.h>

#include "mls/framing.h"

namespace mls {
namespace {

crypto::CipherSuite suite1() {
  return crypto::CipherSuite(crypto::SuiteId::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519);
}

// Builds filler secrets whose bytes come from the epoch, so entries of different epochs differ in
// content too. The epoch is narrowed to one byte, which stays distinct for the small epochs used
// here; epochs 256 apart would share their filler.
EpochMessageSecrets epoch_secrets(uint64_t epoch, std::optional<uint64_t> added_at) {
  const auto suite = suite1();
  return EpochMessageSecrets{epoch,
                             added_at,
                             Bytes{uint8_t(epoch)},
                             SecureBytes(32, uint8_t(epoch)),
                             SecureBytes(32, 0x40),
                             *SecretTree::create(suite, SecureBytes(32, uint8_t(epoch + 1)), 2)};
}

// One member at leaf 1 with a filler key is enough for the list tests, which never verify a
// signature. Passing `std::nullopt` gives an entry without a timestamp.
PastEpoch past(uint64_t epoch, std::optional<uint64_t> added_at = 1000) {
  return PastEpoch{epoch_secrets(epoch, added_at),
                   {PastEpochMember{1, Bytes(32, 9), Credential::basic({'b'})}}};
}

// Flattens the list in stored order, oldest first, so one comparison checks both which entries
// survive and their order.
std::vector<uint64_t> epochs_of(const PastEpochSecrets& s) {
  std::vector<uint64_t> out;
  for (const auto& e : s.entries()) out.push_back(e.secrets.epoch);
  return out;
}

TEST(PastEpochSecrets, MaximumBoundsTheList) {
  // A maximum of 0 drops an entry as soon as it is added.
  PastEpochSecrets none(0);
  none.add(past(1));
  EXPECT_TRUE(none.entries().empty());

  // No maximum at all is a state of its own, distinct from 0: nothing is dropped.
  PastEpochSecrets all(std::nullopt);
  for (uint64_t e = 1; e <= 6; ++e) all.add(past(e));
  EXPECT_EQ(epochs_of(all), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));

  PastEpochSecrets s(5);
  for (uint64_t e = 1; e <= 3; ++e) s.add(past(e));
  // Lowering the maximum trims at once and from the old end: of 1, 2, 3 only 2 and 3 stay.
  s.set_max_epochs(2);
  EXPECT_EQ(epochs_of(s), (std::vector<uint64_t>{2, 3}));
  // Raising it again cannot bring a dropped epoch back.
  s.set_max_epochs(5);
  EXPECT_EQ(epochs_of(s), (std::vector<uint64_t>{2, 3}));
  // Adding 4 to 7 to the two entries left makes six, one above the maximum of 5, so epoch 2 goes.
  for (uint64_t e = 4; e <= 7; ++e) s.add(past(e));
  EXPECT_EQ(epochs_of(s), (std::vector<uint64_t>{3, 4, 5, 6, 7}));
  s.set_max_epochs(0);
  EXPECT_TRUE(s.entries().empty());
  ASSERT_NE(all.find(4), nullptr);
  EXPECT_EQ(all.find(9), nullptr);
}

// `current_added_at` is the timestamp of the epoch in use, which is not in the list but still
// decides some deletions. `kept` lists the surviving epochs, oldest first.
struct DeletionCase {
  const char* name;
  PastEpochDeletion deletion;
  std::optional<uint64_t> current_added_at;
  std::vector<uint64_t> kept;
};

TEST(PastEpochSecrets, Deletions) {
  using K = PastEpochDeletion::Kind;
  // Times are in microseconds, so this is 10 s.
  const uint64_t now = 10'000'000;
  // Oldest first: no timestamp, older than the cutoff, newer than it, and one
  // stamped after `now` (a clock that went back).
  auto make = [&] {
    PastEpochSecrets s(std::nullopt);
    s.add(past(1, std::nullopt));
    s.add(past(2, 1'000'000));
    s.add(past(3, 9'000'000));
    s.add(past(4, 20'000'000));
    return s;
  };
  const std::optional<uint64_t> fresh = 9'500'000;
  // Age and instant deletions look for the newest epoch that qualifies and drop it with everything
  // older, timestamp or not. With `older_than` 5 s the cutoff is 5'000'000: entry 2 qualifies and
  // takes the unstamped entry 1 along. At 9 s the cutoff equals entry 2's stamp, and equal is not
  // older, so all stay. If the current epoch qualifies, the whole list goes, even entry 4. The
  // third value is a cap applied as well, keeping the newest entries.
  const DeletionCase cases[] = {
      {"all", {K::all, 0, std::nullopt}, fresh, {}},
      {"older than 5 s", {K::older_than, 5'000'000, std::nullopt}, fresh, {3, 4}},
      {"older than 5 s, cap 1", {K::older_than, 5'000'000, 1}, fresh, {4}},
      {"older than 9 s: nothing qualifies", {K::older_than, 9'000'000, std::nullopt}, fresh, {1, 2, 3, 4}},
      {"older than 0 s with an old current epoch", {K::older_than, 0, std::nullopt}, 9'999'999, {}},
      // Neither the current epoch nor entry 4 is stamped before now: entry 3 is
      // the newest that qualifies.
      {"timestamps after now are not older", {K::older_than, 0, std::nullopt}, 30'000'000, {4}},
      {"before 5 s", {K::before, 5'000'000, std::nullopt}, fresh, {3, 4}},
      {"before 0 keeps every stamped entry", {K::before, 0, std::nullopt}, fresh, {1, 2, 3, 4}},
      {"before 0, cap 2", {K::before, 0, 2}, fresh, {3, 4}},
      {"before an instant after the current epoch", {K::before, 9'600'000, std::nullopt}, fresh, {}},
      {"without timestamp", {K::without_timestamp, 0, std::nullopt}, fresh, {2, 3, 4}},
      {"without timestamp, cap 0", {K::without_timestamp, 0, 0}, fresh, {}},
  };
  for (const DeletionCase& c : cases) {
    SCOPED_TRACE(c.name);
    PastEpochSecrets s = make();
    s.delete_where(c.deletion, c.current_added_at, now);
    EXPECT_EQ(epochs_of(s), c.kept);
  }
  PastEpochSecrets empty(3);
  empty.delete_where({K::before, 5, 1}, fresh, now);
  EXPECT_TRUE(empty.entries().empty());
}

TEST(PastEpochSecrets, StoredFormAndLateMessage) {
  const auto suite = suite1();
  auto rng = crypto::Rng::from_os();
  const auto signer = *suite.generate_signature_key(rng);
  // Sender and receiver each build their own tree from this secret, so both derive the same
  // message keys while their ratchets advance separately.
  const SecureBytes encryption_secret(32, 0x11);
  const SecureBytes sender_data_secret(32, 0x22);
  const Bytes context{1, 2, 3, 4};

  // A message of epoch 5 sent by leaf 1...
  auto sender_tree = *SecretTree::create(suite, encryption_secret, 2);
  FramedContent fc;
  fc.group_id = Bytes{'g'};
  fc.epoch = 5;
  fc.sender = Sender{SenderType::member, 1};
  fc.content = ApplicationData{Bytes{'l', 'a', 't', 'e'}};
  // The signature covers `context`, so the stored epoch must hold the same bytes or the
  // verification below fails.
  auto ac = *sign_framed_content(suite, WireFormat::private_message, fc, signer, context, rng);
  const PrivateMessage pm = *protect_private(suite, ac, sender_tree, sender_data_secret, 0, rng);

  // ...arrives after the receiver moved to epoch 6 and stored epoch 5.
  PastEpochSecrets store(2);
  store.add(PastEpoch{EpochMessageSecrets{5, 1234, context, sender_data_secret, SecureBytes(32, 0x33),
                                          *SecretTree::create(suite, encryption_secret, 2)},
                      {PastEpochMember{1, signer.public_bytes(), Credential::basic({'a'})}}});
  const Bytes stored = *store.to_bytes();
  auto restored = PastEpochSecrets::from_bytes(stored, suite, {});
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(*restored->to_bytes(), stored);
  EXPECT_EQ(restored->max_epochs(), std::optional<uint32_t>(2));

  PastEpoch* old = restored->find(pm.epoch);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->secrets.added_at, std::optional<uint64_t>(1234));
  // The sender's key comes from the members stored with the old epoch, because the message was
  // signed under that epoch's membership and group context.
  auto verify = [&](const AuthenticatedContent& c) -> Status {
    const PastEpochMember* m = old->member(c.content.sender.index);
    if (m == nullptr) return make_error("unknown sender");
    auto key = crypto::SignaturePublicKey::from_bytes(suite.signature_scheme(), m->signature_key);
    if (!key.ok()) return std::move(key).take_error();
    return verify_framed_content(suite, c, *key, old->secrets.group_context);
  };
  // `old` points into `restored`, so this decryption advances the tree held there.
  auto got = unprotect_private(suite, pm, old->secrets.tree, old->secrets.sender_data_secret, verify);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(std::get<ApplicationData>(got->content.content.content).data, (Bytes{'l', 'a', 't', 'e'}));
  // The consumption is part of the stored state.
  auto again = PastEpochSecrets::from_bytes(*restored->to_bytes(), suite, {});
  ASSERT_TRUE(again.ok());
  // The reloaded tree already counts the message key as used, so the same message does not decrypt
  // twice. The callback still reads `old`, which verified the message before.
  EXPECT_FALSE(unprotect_private(suite, pm, again->find(5)->secrets.tree, sender_data_secret, verify).ok());

  // Hostile stored forms are refused, not crashed on.
  for (std::size_t n = 0; n < stored.size(); n += 7) {
    EXPECT_FALSE(PastEpochSecrets::from_bytes(ByteSpan(stored.data(), n), suite, {}).ok());
  }
  Bytes over = stored;
  // The index follows the stored layout, so a change to the fields ahead of the maximum moves it.
  over[4] = 0;  // maximum 0 with one entry
  EXPECT_FALSE(PastEpochSecrets::from_bytes(over, suite, {}).ok());
}

}  // namespace
}  // namespace mls
