// The session store against the real Secret Service; each test uses its own
// service name so tests never see each other's values.
#include "core/storage/secure_session.h"

#include <gtest/gtest.h>

#include <QUuid>

#include "await_task.h"
#include "core/base/app_errors.h"

namespace {

// Checks the session store on top of the platform's secret storage, going through both layers. A
// fixture object is made for each test with a random service name, and `storage` and `store` share
// that service, so a test can act through one and look at the raw values through the other.
// familyKeys() supplies the same keys and values at each call: tests use it to fill the service
// and compare, and TearDown uses it to clean up.
class SecureSessionTest : public ::testing::Test {
 protected:
  SecureSessionTest()
      : storage(QStringLiteral("merrowlantern-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces)),
        store(storage) {}

  // An empty optional means that nothing is stored under the key.
  std::optional<QString> read(const QString& key) { return awaitTask(storage.read(key)); }
  void write(const QString& key, const QString& value) { awaitTask(storage.write(key, value)); }

  // Every key of the family, each with a value of its own.
  static std::vector<std::pair<QString, QString>> familyKeys() {
    namespace K = SecureStoreKeys;
    // The ids hold an underscore, a dash, a space, a slash and an accented letter, so keys built
    // from them also test characters that might need escaping.
    const QString account = QStringLiteral("acc_1");
    const QString device = QStringLiteral("dev-2");
    const QString conversation = QStringLiteral("conv 3/é");
    return {
        {K::sessionBearer(), QStringLiteral("bearer-token")},
        {K::accountUsername(), QStringLiteral("alice")},
        {K::deviceId(), QStringLiteral("device-7")},
        {K::signingPrivate(), QStringLiteral("cHJpdmF0ZQ==")},
        {K::signingPublic(), QStringLiteral("cHVibGlj")},
        {K::databaseKey(account), QStringLiteral("ZGJrZXk=")},
        {K::messagesKey(account), QStringLiteral("bWVzc2FnZXM=")},
        {K::legacyMessages(account, conversation), QStringLiteral(R"([{"id":"m1","text":"é"}])")},
        {K::hiddenConversation(account, conversation), QStringLiteral("1")},
        {K::remotePushConsent(account, device), QStringLiteral("1")},
        {K::genericNotificationsEnabled(account), QStringLiteral("true")},
        {K::unifiedPushRevokePending(account, device), QStringLiteral("pending")},
        {K::unifiedPushFence(account, device), QString(40, u'f')},
        {K::unifiedPushLastIdentity(), account + u'.' + device},
    };
  }

  void TearDown() override {
    // The secrets outlive the process, so they are removed after each test. All keys are tried
    // even when the test wrote few, which relies on removing an absent key being no error.
    for (const auto& [key, value] : familyKeys()) awaitTask(storage.remove(key));
  }

  // Must stay declared before `store`, which is built from it: members are initialized in order of
  // declaration.
  SecureStorage storage;
  PlatformSecureSessionStore store;
};

}  // namespace

TEST_F(SecureSessionTest, FreshStoreHasNoSession) {
  EXPECT_FALSE(awaitTask(store.readBearer()));
  EXPECT_FALSE(awaitTask(store.readDeviceId()));
  // Deleting what is not there is no error.
  EXPECT_NO_THROW(awaitTask(store.clearSession()));
}

TEST_F(SecureSessionTest, EveryKeyOfTheFamilyRoundTrips) {
  // All values are written before any is read. If two keys came out equal, say those for the
  // database and the messages, the later write would replace the first value and the comparison
  // would fail.
  for (const auto& [key, value] : familyKeys()) write(key, value);
  for (const auto& [key, value] : familyKeys()) EXPECT_EQ(read(key), value) << key.toStdString();
  // Writing replaces.
  write(SecureStoreKeys::deviceId(), QStringLiteral("device-8"));
  EXPECT_EQ(read(SecureStoreKeys::deviceId()), QStringLiteral("device-8"));
}

TEST_F(SecureSessionTest, SessionOperationsUseTheirKeys) {
  awaitTask(store.saveBearer(QStringLiteral("tok")));
  awaitTask(store.saveUsername(QStringLiteral("alice")));
  awaitTask(store.saveDeviceId(QStringLiteral("dev-1")));
  EXPECT_EQ(awaitTask(store.readBearer()), QStringLiteral("tok"));
  EXPECT_EQ(awaitTask(store.readDeviceId()), QStringLiteral("dev-1"));
  // The key names are spelled out here, not taken from SecureStoreKeys: renaming one would leave
  // sessions already stored under the old name unreadable, and this makes such a change fail.
  EXPECT_EQ(read(QStringLiteral("merrowlantern.session.bearer")), QStringLiteral("tok"));
  EXPECT_EQ(read(QStringLiteral("merrowlantern.account.username")), QStringLiteral("alice"));
  EXPECT_EQ(read(QStringLiteral("merrowlantern.device.id")), QStringLiteral("dev-1"));
  // Another instance on the same store sees the same values.
  EXPECT_EQ(awaitTask(PlatformSecureSessionStore(SecureStorage(storage.service())).readBearer()),
            QStringLiteral("tok"));
  // Another service does not.
  EXPECT_FALSE(awaitTask(PlatformSecureSessionStore(SecureStorage(storage.service() + u'x')).readBearer()));
}

TEST_F(SecureSessionTest, ClearSessionDeletesExactlyTheBearerAndTheUserName) {
  // Fills the whole family first, so that a deletion reaching too far shows up.
  for (const auto& [key, value] : familyKeys()) write(key, value);
  awaitTask(store.clearSession());
  for (const auto& [key, value] : familyKeys()) {
    const bool removed = key == SecureStoreKeys::sessionBearer() || key == SecureStoreKeys::accountUsername();
    EXPECT_EQ(read(key), removed ? std::nullopt : std::optional<QString>(value)) << key.toStdString();
  }
  EXPECT_FALSE(awaitTask(store.readBearer()));
  // The device id outlives the session.
  EXPECT_EQ(awaitTask(store.readDeviceId()), QStringLiteral("device-7"));
}

TEST_F(SecureSessionTest, VisibilityMovesFromShownToHiddenAndBackButNotFromDeleted) {
  const QString a = QStringLiteral("acc_1");
  const QString c = QStringLiteral("conv 3/é");
  const QString key = PlatformSecureSessionStore::hiddenKey(a, c);
  // Pins the key format: account and conversation id go in as they are, with the space, slash and
  // accent unescaped.
  EXPECT_EQ(key, QStringLiteral("merrowlantern.hidden.acc_1.conv 3/é"));

  // No stored value means shown, and restoring a conversation that was not hidden returns false.
  EXPECT_FALSE(awaitTask(store.readConversationVisibility(a, c)));
  EXPECT_FALSE(awaitTask(store.restoreHiddenConversation(a, c)));
  awaitTask(store.hideConversation(a, c));
  EXPECT_EQ(read(key), QStringLiteral("1"));
  awaitTask(store.hideConversation(a, c));  // hiding twice is allowed
  EXPECT_FALSE(awaitTask(store.isConversationDeleted(a, c)));
  EXPECT_TRUE(awaitTask(store.restoreHiddenConversation(a, c)));
  // Restoring deletes the key and does not store a third value, which brings back the initial
  // state.
  EXPECT_FALSE(read(key));

  awaitTask(store.hideConversation(a, c));
  // Replaces the "1" of a hidden conversation with "2", the deleted state, from which neither
  // restoring nor hiding may lead back.
  awaitTask(store.markConversationDeleted(a, c));
  EXPECT_EQ(awaitTask(store.readConversationVisibility(a, c)), QStringLiteral("2"));
  EXPECT_TRUE(awaitTask(store.isConversationDeleted(a, c)));
  EXPECT_FALSE(awaitTask(store.restoreHiddenConversation(a, c)));
  try {
    awaitTask(store.hideConversation(a, c));
    // FAIL returns from the test and throws nothing, so the handler below cannot swallow it.
    FAIL() << "a deleted conversation was hidden";
  } catch (const StateError& e) {
    EXPECT_EQ(e.text(), QStringLiteral("Bad state: État de discussion protégé : masquage interdit"));
  }
  // The refused restore and the refused hide must both have left the deleted mark in place.
  EXPECT_EQ(read(key), QStringLiteral("2"));
}
