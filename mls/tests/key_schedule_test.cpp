// Key schedule, exporter, external initialisation, PSKs, resumption
// secrets, transcript hashes and the welcome secrets.
#include "mls/key_schedule.h"

#include <gtest/gtest.h>

#include <string>

#include "mls/psk.h"
#include "mls/transcript.h"
#include "mls/welcome.h"

namespace mls {
namespace {

using crypto::CipherSuite;

// This suite hashes with SHA-256, so its secrets, tags and transcript hashes are 32 bytes long,
// the length the tests below write out as a number.
CipherSuite suite1() { return CipherSuite(crypto::SuiteId::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519); }

// Only the initial secret depends on `seed`: equal seeds give equal epochs and different seeds
// give different ones. The commit secret is all zeros and the PSK secret is left empty.
EpochSecrets some_epoch(const CipherSuite& suite, uint8_t seed = 1) {
  const SecureBytes init(suite.secret_size(), seed);
  const Bytes ctx{0, 1, 2, 3};
  auto joiner = derive_joiner_secret(suite, init, zero_secret(suite), ctx);
  return *derive_epoch_secrets(suite, *joiner, {}, ctx);
}

TEST(KeySchedule, ExporterLengthsAndInputs) {
  const CipherSuite suite = suite1();
  const EpochSecrets e = some_epoch(suite);
  const Bytes ctx{9, 9};
  auto a = mls_exporter(suite, e.exporter_secret, "label", ctx, 32);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size(), 32u);
  // The same inputs must give the same export. Each comparison after this one changes a single
  // input: the label, the context, then the epoch's secret.
  EXPECT_EQ(*mls_exporter(suite, e.exporter_secret, "label", ctx, 32), *a);
  EXPECT_NE(*mls_exporter(suite, e.exporter_secret, "other", ctx, 32), *a);
  EXPECT_NE(*mls_exporter(suite, e.exporter_secret, "label", Bytes{9}, 32), *a);
  EXPECT_NE(*mls_exporter(suite, some_epoch(suite, 2).exporter_secret, "label", ctx, 32), *a);
  // The requested length goes into the derivation label, so a 16-byte export is not the first half
  // of the 32-byte one.
  EXPECT_NE(SecureBytes(a->begin(), a->begin() + 16),
            *mls_exporter(suite, e.exporter_secret, "label", ctx, 16));

  // Two limits apply. The label stores the length in two bytes, hence 65535, and HKDF yields at
  // most 255 blocks of 32 bytes, hence 8160. The value 65536 breaks both, and its message shows
  // that the label limit is checked first.
  EXPECT_EQ(mls_exporter(suite, e.exporter_secret, "label", ctx, 65536).error(),
            "Exporter length 65536 is too large: the derivation label holds at most 65535");
  EXPECT_EQ(mls_exporter(suite, e.exporter_secret, "label", ctx, 8161).error(),
            "Exporter length 8161 exceeds the 8160 bytes that the ciphersuite's key derivation can produce");
  EXPECT_TRUE(mls_exporter(suite, e.exporter_secret, "label", ctx, 8160).ok());
}

TEST(KeySchedule, WelcomeSecretAndEpochSecretsDependOnThePskSecret) {
  const CipherSuite suite = suite1();
  const Bytes ctx{1};
  const SecureBytes joiner(32, 5);
  const SecureBytes psk(32, 6);
  // An empty PSK secret is the all-zero one.
  EXPECT_EQ(*derive_welcome_secret(suite, joiner, {}),
            *derive_welcome_secret(suite, joiner, zero_secret(suite)));
  EXPECT_NE(*derive_welcome_secret(suite, joiner, {}), *derive_welcome_secret(suite, joiner, psk));
  EXPECT_NE(derive_epoch_secrets(suite, joiner, {}, ctx)->init_secret,
            derive_epoch_secrets(suite, joiner, psk, ctx)->init_secret);
  // With the joiner and PSK secrets unchanged, another group context alone must give other epoch
  // secrets.
  EXPECT_NE(derive_epoch_secrets(suite, joiner, {}, ctx)->init_secret,
            derive_epoch_secrets(suite, joiner, {}, Bytes{2})->init_secret);
}

TEST(KeySchedule, EpochSecretsStoredFormIsExact) {
  const EpochSecrets e = some_epoch(suite1());
  const Bytes b = *e.to_bytes();
  EXPECT_EQ(*EpochSecrets::from_bytes(b), e);
  // Decoding has to use up the input exactly, so one byte too many is refused just like one too
  // few.
  Bytes longer = b;
  longer.push_back(0);
  EXPECT_FALSE(EpochSecrets::from_bytes(longer).ok());
  EXPECT_FALSE(EpochSecrets::from_bytes(ByteSpan(b.data(), b.size() - 1)).ok());
}

TEST(KeySchedule, ExternalInitAgreesBetweenJoinerAndMembers) {
  const CipherSuite suite = suite1();
  const EpochSecrets e = some_epoch(suite);
  // The key pair is derived from the epoch's external secret, so each member can compute it alone.
  // A joiner needs only the public half, and its kem_output lets the members reach the same
  // initial secret.
  auto kp = external_key_pair(suite, e.external_secret);
  ASSERT_TRUE(kp.ok());
  auto rng = crypto::Rng::from_os();
  auto joiner = external_init_for_joiner(suite, kp->public_key, rng);
  ASSERT_TRUE(joiner.ok()) << joiner.error();
  auto member = external_init_for_member(suite, joiner->kem_output, kp->private_key);
  ASSERT_TRUE(member.ok()) << member.error();
  EXPECT_EQ(*member, joiner->init_secret);
  EXPECT_EQ(member->size(), suite.secret_size());
  const auto other = *external_key_pair(suite, some_epoch(suite, 3).external_secret);
  auto wrong = external_init_for_member(suite, joiner->kem_output, other.private_key);
  // A KEM may not notice a wrong private key and may return an unrelated secret instead of an
  // error, so both outcomes are accepted.
  EXPECT_TRUE(!wrong.ok() || *wrong != joiner->init_secret);
}

TEST(KeySchedule, ConfirmationTag) {
  const CipherSuite suite = suite1();
  const EpochSecrets e = some_epoch(suite);
  const Bytes cth(32, 4);
  const Bytes tag = *confirmation_tag(suite, e.confirmation_key, cth);
  EXPECT_TRUE(verify_confirmation_tag(suite, e.confirmation_key, cth, tag).ok());
  Bytes bad = tag;
  bad[5] ^= 1;
  EXPECT_EQ(verify_confirmation_tag(suite, e.confirmation_key, cth, bad).error(),
            "Confirmation tag does not match");
  // A tag that is a correct prefix but one byte short must fail; the comparison may not stop at
  // the shorter length.
  EXPECT_FALSE(
      verify_confirmation_tag(suite, e.confirmation_key, cth, Bytes(tag.begin(), tag.end() - 1)).ok());
}

// `id` fills both the identifier and the nonce, and `value` fills the secret, so tests can vary
// the name and the key separately.
PskInput external_psk(uint8_t id, uint8_t value) {
  PskInput in;
  in.id.psktype = PskType::external;
  in.id.psk_id = Bytes{id};
  in.id.psk_nonce = Bytes(32, id);
  in.psk = SecureBytes(32, value);
  return in;
}

TEST(Psk, SecretChainsThePsksInOrder) {
  const CipherSuite suite = suite1();
  // An empty list gives the all-zero secret, which is why other tests can pass {} where no PSK is
  // in use.
  EXPECT_EQ(*derive_psk_secret(suite, {}), zero_secret(suite));
  const std::vector<PskInput> ab = {external_psk(1, 10), external_psk(2, 20)};
  const std::vector<PskInput> ba = {external_psk(2, 20), external_psk(1, 10)};
  // Each step feeds the next, so the committer and the joiner must go through the PSKs in the same
  // order to agree.
  EXPECT_NE(*derive_psk_secret(suite, ab), *derive_psk_secret(suite, ba));
  EXPECT_NE(*derive_psk_secret(suite, ab), *derive_psk_secret(suite, std::vector<PskInput>{ab[0]}));
}

TEST(Psk, ResumptionStoreKeepsTheNewestEpochsUpToItsCapacity) {
  // A store of capacity 0 accepts the call but keeps nothing.
  ResumptionPskStore none(0);
  none.add(1, SecureBytes(32, 1));
  EXPECT_FALSE(none.find(1).has_value());

  ResumptionPskStore store(2);
  // With room for two entries, adding epoch 3 pushes out epoch 1 and leaves 2 and 3.
  for (uint64_t epoch = 1; epoch <= 3; ++epoch)
    store.add(epoch, SecureBytes(32, static_cast<uint8_t>(epoch)));
  EXPECT_FALSE(store.find(1).has_value());
  EXPECT_EQ(*store.find(2), SecureBytes(32, 2));
  EXPECT_EQ(*store.find(3), SecureBytes(32, 3));
  EXPECT_FALSE(store.find(4).has_value());

  const Bytes b = *store.to_bytes();
  auto back = ResumptionPskStore::from_bytes(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->capacity(), 2u);
  EXPECT_EQ(*back->find(3), SecureBytes(32, 3));
  // Lowering the capacity drops the surplus at once, oldest first: epoch 2 goes and epoch 3 stays.
  back->set_capacity(1);
  EXPECT_FALSE(back->find(2).has_value());
  EXPECT_TRUE(back->find(3).has_value());
  // A stored form with more entries than its capacity is refused.
  Bytes over = b;
  // Index 3 is the low byte of the stored capacity, so this turns 2 into 1 and leaves both entries
  // in place.
  over[3] = 1;  // capacity 1 with two entries
  EXPECT_FALSE(ResumptionPskStore::from_bytes(over).ok());
}

TEST(Transcript, OnlyCommitsUpdateTheHashes) {
  const CipherSuite suite = suite1();
  AuthenticatedContent ac;
  ac.content.content = ApplicationData{Bytes{1}};
  EXPECT_FALSE(confirmed_transcript_hash(suite, {}, ac).ok());
  ac.content.content = Commit{};
  // The interim hash takes in the confirmation tag, so after_commit cannot finish without one.
  EXPECT_EQ(TranscriptHashes::after_commit(suite, {}, ac).error(), "The commit carries no confirmation tag");
  ac.auth.confirmation_tag = Bytes(32, 3);
  auto h = TranscriptHashes::after_commit(suite, {}, ac);
  ASSERT_TRUE(h.ok());
  // A joiner has not seen the commit. It starts from the confirmed hash and the tag in the group
  // information and must reach the same interim hash as the members.
  auto joiner = TranscriptHashes::from_group_info(suite, h->confirmed, *ac.auth.confirmation_tag);
  EXPECT_EQ(joiner.interim, h->interim);
  // The same commit on top of another interim hash gives another confirmed hash, so the result
  // depends on the whole history.
  EXPECT_NE(TranscriptHashes::after_commit(suite, h->interim, ac)->confirmed, h->confirmed);
}

// A welcome for one new member, built the way a committer builds it.
struct WelcomeFixture {
  CipherSuite suite = suite1();
  crypto::Rng rng = crypto::Rng::from_os();
  // The keys are made by the initialisers from `suite` and `rng`, so those two must stay declared
  // above them.
  crypto::SignaturePrivateKey committer = *suite.generate_signature_key(rng);
  crypto::HpkeKeyPair init_key = *suite.generate_key_pair(rng);
  Bytes key_package_ref = Bytes(16, 0xAB);
  GroupSecrets secrets;
  GroupInfo info;
  Welcome welcome;
  std::vector<PskInput> psks;

  // Set `psks` before the call, and call this once per fixture, because it appends to the secret
  // lists. The order matters: the epoch gives the confirmation tag, the signature covers the tag,
  // the signed group info is encrypted, and the group secrets are sealed last.
  void build() {
    secrets.joiner_secret = SecureBytes(32, 0x44);
    for (const auto& p : psks) secrets.psks.push_back(p.id);
    const SecureBytes psk_secret = *derive_psk_secret(suite, psks);
    info.group_context.cipher_suite = suite.code();
    info.group_context.group_id = Bytes{'g'};
    info.group_context.epoch = 3;
    info.group_context.tree_hash = Bytes(32, 1);
    info.group_context.confirmed_transcript_hash = Bytes(32, 2);
    const Bytes ctx = *info.group_context.to_bytes();
    const EpochSecrets epoch = *derive_epoch_secrets(suite, secrets.joiner_secret, psk_secret, ctx);
    info.confirmation_tag =
        *confirmation_tag(suite, epoch.confirmation_key, info.group_context.confirmed_transcript_hash);
    info.signer = 0;
    ASSERT_TRUE(sign_group_info(suite, info, committer, rng).ok());
    const SecureBytes welcome_secret = *derive_welcome_secret(suite, secrets.joiner_secret, psk_secret);
    welcome.cipher_suite = suite.code();
    welcome.encrypted_group_info = *encrypt_group_info(suite, info, welcome_secret);
    // Sealing the group secrets takes the encrypted group info as an input, which ties the two
    // together, so that field must already be filled.
    welcome.secrets.push_back(EncryptedGroupSecrets{
        key_package_ref,
        *encrypt_group_secrets(suite, init_key.public_key, welcome.encrypted_group_info, secrets, rng)});
  }

  // The returned function captures `this`, so the fixture must outlive it. It compares the whole
  // identifier, nonce included, and reads `psks` at the time of the call.
  PskLookup lookup() const {
    return [this](const PreSharedKeyID& id) -> Result<SecureBytes> {
      for (const auto& p : psks) {
        if (p.id == id) return p.psk;
      }
      return make_error("Unknown PSK");
    };
  }
};

TEST(Welcome, OpensWithAndWithoutPsks) {
  for (bool with_psk : {false, true}) {
    SCOPED_TRACE(with_psk);
    WelcomeFixture f;
    if (with_psk) f.psks = {external_psk(1, 10), external_psk(2, 20)};
    f.build();
    auto opened = open_welcome(f.suite, f.welcome, f.key_package_ref, f.init_key.private_key, f.lookup());
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened->group_info, f.info);
    EXPECT_EQ(opened->group_secrets.psks.size(), f.psks.size());
    // open_welcome is given no signature key, so the signer has to be checked by this separate
    // call.
    EXPECT_TRUE(verify_group_info_signature(f.suite, opened->group_info, f.committer.public_key()).ok());
    const auto stranger = *f.suite.generate_signature_key(f.rng);
    EXPECT_EQ(verify_group_info_signature(f.suite, opened->group_info, stranger.public_key()).error(),
              "Invalid signature on the group info");
  }
}

TEST(Welcome, RefusesWhatIsNotForThisMember) {
  WelcomeFixture f;
  f.psks = {external_psk(1, 10)};
  f.build();
  // No entry carries this reference, so the call fails before the private key or the PSKs matter.
  EXPECT_EQ(open_welcome(f.suite, f.welcome, Bytes(16, 0xCD), f.init_key.private_key, f.lookup()).error(),
            "The welcome holds no group secrets for this key package");
  const auto other_key = *f.suite.generate_key_pair(f.rng);
  // Here the reference matches but the private key does not, so the entry is found and cannot be
  // decrypted.
  EXPECT_FALSE(open_welcome(f.suite, f.welcome, f.key_package_ref, other_key.private_key, f.lookup()).ok());
  // An empty lookup function is allowed and counts as holding no PSK; it becomes an error only
  // because this welcome names one.
  EXPECT_EQ(open_welcome(f.suite, f.welcome, f.key_package_ref, f.init_key.private_key, nullptr).error(),
            "The welcome names a pre-shared key that this member does not hold");
  // A member holding another value for the PSK derives another welcome key.
  const PskLookup other_value = [](const PreSharedKeyID&) -> Result<SecureBytes> {
    return SecureBytes(32, 99);
  };
  EXPECT_FALSE(open_welcome(f.suite, f.welcome, f.key_package_ref, f.init_key.private_key, other_value).ok());
  Welcome other_suite = f.welcome;
  // The welcome's own suite code must agree with the suite the caller passes in.
  other_suite.cipher_suite = 2;
  EXPECT_FALSE(
      open_welcome(f.suite, other_suite, f.key_package_ref, f.init_key.private_key, f.lookup()).ok());
}

TEST(Welcome, ConfirmationTagIsChecked) {
  WelcomeFixture f;
  f.build();
  // Re-encrypt a group info whose tag was altered (and re-signed): only the tag check catches it.
  f.info.confirmation_tag[0] ^= 1;
  ASSERT_TRUE(sign_group_info(f.suite, f.info, f.committer, f.rng).ok());
  // This fixture has no PSKs, so {} gives the same welcome secret that build() used.
  const SecureBytes welcome_secret = *derive_welcome_secret(f.suite, f.secrets.joiner_secret, {});
  f.welcome.encrypted_group_info = *encrypt_group_info(f.suite, f.info, welcome_secret);
  // The group secrets are tied to the encrypted group info, so they must be sealed again. The old
  // ones would fail to open, and the tag check would never be reached.
  f.welcome.secrets[0].encrypted_group_secrets = *encrypt_group_secrets(
      f.suite, f.init_key.public_key, f.welcome.encrypted_group_info, f.secrets, f.rng);
  EXPECT_EQ(open_welcome(f.suite, f.welcome, f.key_package_ref, f.init_key.private_key, f.lookup()).error(),
            "Confirmation tag does not match");
}

}  // namespace
}  // namespace mls
