/*
 * Drives the app's background notification code from the native side of its method channel and
 * checks what comes back. Wake-ups go through the real call handler to a coordinator whose passes
 * are recorded by the test, so overlapping, cancelled and malformed requests can be told apart by
 * their answers and by the recorded runs. The remaining tests call the notification-open policy,
 * the session match, the storage key builders, the consent lookup, the revocation journal and the
 * inert facades directly. Those that need stored values share a test keychain and erase what they
 * leave under fixed keys. Channel handlers are also removed at the end, because they capture
 * objects that live only as long as the test.
 */
#include <gtest/gtest.h>

#include <QVariantMap>

#include "core/background/background_delivery_policy.h"
#include "core/background/background_wake_coordinator.h"
#include "core/background/method_channel.h"
#include "core/background/notification_open_policy.h"
#include "core/background/private_background_sync.h"
#include "core/background/private_notifications.h"
#include "core/background/private_notifications_channel.h"
#include "core/background/remote_push_consent.h"
#include "core/background/unifiedpush_revocation_journal.h"
#include "core/base/app_errors.h"
#include "core/storage/secure_session.h"
#include "services_test_support.h"

using test_support::run;

namespace {

QVariantMap ids(const QString& account, const QString& device) {
  return {{"accountId", account}, {"deviceId", device}};
}

// The native side of the channel as a test drives it, with the app's real
// handler installed on the other end.
class WakeChannelTest : public ::testing::Test {
 protected:
  MethodChannel channel{kPrivateNotificationsChannel};
  QStringList runs;
  // While set, a pass waits until the test releases it.
  std::shared_ptr<CompletionSignal> gate;
  // The ids are taken by value so that they live in the coroutine while it is suspended. The gate
  // is copied to a local pointer, because release() moves the member away while the pass still
  // waits on the signal. The result is computed after the wait, from the number of runs recorded
  // by then: false with one run, true with two, false again with three.
  std::function<QCoro::Task<bool>(QString, QString)> pass = [this](QString a,
                                                                   QString d) -> QCoro::Task<bool> {
    runs << a + "/" + d;
    if (auto g = gate) co_await *g;
    co_return runs.size() == 2;  // only the second pass delivers something
  };
  // Must stay below `pass`: members are initialised in declaration order, and the coordinator is
  // built from that function.
  BackgroundWakeCoordinator coordinator{pass};
  NotificationOpenPolicy openPolicy;
  int scheduled = 0;

  void SetUp() override {
    channel.setMethodCallHandler(
        privateNotificationsCallHandler(coordinator, openPolicy, [this] { ++scheduled; }));
  }
  // The handler refers to the coordinator, the policy and this fixture, so it has to go before
  // they are destroyed.
  void TearDown() override { channel.setMethodCallHandler({}); }

  QCoro::Task<QVariant> wake(const QString& account, const QString& device) {
    return channel.callApp("backgroundEnvelopeIndexChanged", ids(account, device));
  }
  // Needs a gate that is set. The member is emptied before the signal completes, so a pass that
  // starts as a result finds no gate and runs straight through.
  void release() {
    auto g = std::move(gate);
    g->complete();
  }
};

// The first request's pass is held at the gate while three more arrive for the same ids. They
// answer false at once and together cause a single extra pass. The first pass returns false with
// one run recorded, the extra one returns true with two, and the first caller gets that true.
TEST_F(WakeChannelTest, WakeUpsDuringARunCoalesceIntoOneMoreRun) {
  gate = std::make_shared<CompletionSignal>();
  auto first = wake("acc", "dev");
  // The later wake-ups count as overlapping only if the first pass has really started, so the test
  // waits for its entry in `runs`.
  ASSERT_TRUE(test_support::spinUntil([&] { return runs.size() == 1; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(wake("acc", "dev")), QVariant(false));
  // Another identity while a run is under way is dropped.
  EXPECT_EQ(run(wake("other", "dev")), QVariant(false));
  release();
  EXPECT_EQ(run(std::move(first)), QVariant(true));
  EXPECT_EQ(runs, QStringList({"acc/dev", "acc/dev"}));
  EXPECT_FALSE(coordinator.isRunning());
}

// Each pass asks for another one, which would loop forever without a limit. The coordinator stops
// after three, and since every pass ends in an exception the outer request answers false instead
// of throwing.
TEST_F(WakeChannelTest, ARequestNeverMakesMoreThanThreeRuns) {
  // The pass needs the coordinator and the coordinator is built from the pass, so the pass reaches
  // it through a pointer filled in afterwards.
  BackgroundWakeCoordinator* busy = nullptr;
  std::function<QCoro::Task<bool>(QString, QString)> eager = [&](QString a, QString d) -> QCoro::Task<bool> {
    runs << a;
    // Each pass sees a new wake-up for the same ids.
    bool again = co_await busy->request(a, d);
    EXPECT_FALSE(again);
    throw StateError("pass failed");  // failures are swallowed
  };
  BackgroundWakeCoordinator coordinatorUnderTest(eager);
  busy = &coordinatorUnderTest;
  EXPECT_FALSE(run(busy->request("acc", "dev")));
  EXPECT_EQ(runs.size(), 3);
}

// The second wake-up would normally lead to another pass, as in the coalescing test.
// cancelPending() withdraws it but leaves the current pass to finish, so one run is recorded and
// the answer is false. The request at the end makes the second entry in `runs`, which is why it
// answers true.
TEST_F(WakeChannelTest, CancelDuringARunEndsTheLoopAfterIt) {
  gate = std::make_shared<CompletionSignal>();
  auto first = wake("acc", "dev");
  ASSERT_TRUE(test_support::spinUntil([&] { return runs.size() == 1; }));
  EXPECT_EQ(run(wake("acc", "dev")), QVariant(false));
  coordinator.cancelPending();
  release();
  EXPECT_EQ(run(std::move(first)), QVariant(false));
  EXPECT_EQ(runs.size(), 1);
  // A later request runs again.
  EXPECT_EQ(run(wake("acc", "dev")), QVariant(true));
}

TEST_F(WakeChannelTest, ArgumentsMustBeTextIdsAndOtherMethodsAnswerNone) {
  // In order: no arguments, text instead of a map, a missing device, a number as device, an empty
  // account and an empty device. Each is answered with false rather than an error, and no pass
  // starts.
  const QVariant bad[] = {QVariant(),
                          QVariant("acc"),
                          QVariant(QVariantMap{{"accountId", "a"}}),
                          QVariant(QVariantMap{{"accountId", "a"}, {"deviceId", 5}}),
                          QVariant(ids("", "dev")),
                          QVariant(ids("acc", ""))};
  for (const QVariant& arguments : bad)
    EXPECT_EQ(run(channel.callApp("backgroundEnvelopeIndexChanged", arguments)), QVariant(false));
  EXPECT_TRUE(runs.isEmpty());

  // An unknown method gives an invalid QVariant, which differs from the false given for bad
  // arguments. "openDiscussions" also answers none, but it marks the policy as pending and calls
  // the scheduling callback once.
  EXPECT_FALSE(run(channel.callApp("somethingElse", ids("a", "b"))).isValid());
  EXPECT_FALSE(run(channel.callApp("openDiscussions")).isValid());
  EXPECT_TRUE(openPolicy.isPending());
  EXPECT_EQ(scheduled, 1);
}

// Without a native handler the call throws an exception naming both method and channel. With one,
// the call is answered even through a second MethodChannel object, so handlers belong to the
// channel name and not to the object they were set on.
TEST(MethodChannelTest, AppCallsFailWithoutANativeSideAndReachItOtherwise) {
  MethodChannel channel(kPrivateNotificationsChannel);
  try {
    run(channel.invokeMethod("unifiedPushRefresh", ids("a", "b")));
    ADD_FAILURE() << "no native side, yet an answer";
  } catch (const MissingPluginException& e) {
    EXPECT_EQ(e.text(),
              "MissingPluginException(No implementation found for method unifiedPushRefresh on channel "
              "merrowlantern/private_notifications)");
  }
  QString seen;
  channel.setNativeHandler([&](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
    seen = method + ":" + arguments.toMap().value("deviceId").toString();
    co_return QVariant(true);
  });
  EXPECT_EQ(
      run(MethodChannel(kPrivateNotificationsChannel).invokeMethod("unifiedPushRefresh", ids("a", "b"))),
      QVariant(true));
  EXPECT_EQ(seen, "unifiedPushRefresh:b");
  // The handler captures `seen` by reference and is not tied to one channel object, so it is
  // cleared before the test returns.
  channel.setNativeHandler({});
  // Without an app handler, native calls answer none.
  EXPECT_FALSE(run(MethodChannel("merrowlantern/other").callApp("openDiscussions")).isValid());
}

// A request survives calls made before sign-in or without a navigator and is handed out once when
// both are there. If an opening is already under way it is used up without a true answer, so it
// cannot open the list a second time later.
TEST(NotificationOpenPolicyTest, RequestWaitsUntilReadyAndIsTakenOnce) {
  NotificationOpenPolicy policy;
  EXPECT_FALSE(policy.takeIfReady(true, true, false));  // nothing asked
  policy.request();
  EXPECT_FALSE(policy.takeIfReady(false, true, false));  // not signed in yet
  EXPECT_FALSE(policy.takeIfReady(true, false, false));  // no navigator
  EXPECT_TRUE(policy.isPending());
  EXPECT_TRUE(policy.takeIfReady(true, true, false));
  EXPECT_FALSE(policy.takeIfReady(true, true, false));
  policy.request();
  EXPECT_FALSE(policy.takeIfReady(true, true, true));  // opening under way: dropped
  EXPECT_FALSE(policy.isPending());
  policy.request();
  policy.clear();
  EXPECT_FALSE(policy.takeIfReady(true, true, false));
}

TEST(BackgroundDeliveryPolicyTest, MatchesOnlyTheSessionsOwnIds) {
  struct Case {
    const char *account, *device, *sessionAccount, *sessionDevice;
    bool matches;
  };
  // Both ids have to be equal, including their case, and neither may be empty. The fourth and
  // fifth rows have equal ids on both sides and still do not match, so a session without ids never
  // accepts a delivery.
  const Case cases[] = {
      {"a", "d", "a", "d", true}, {"a", "d", "a", "e", false}, {"a", "d", "b", "d", false},
      {"", "d", "", "d", false},  {"a", "", "a", "", false},   {"A", "d", "a", "d", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        BackgroundDeliveryPolicy::matchesSession(c.account, c.device, c.sessionAccount, c.sessionDevice),
        c.matches);
}

// The dot separates the parts of a key, so an id containing one is refused. Otherwise account
// "a.b" with device "c" and account "a" with device "b.c" would both end in "a.b.c" and share one
// entry.
TEST(PushKeysTest, KeyBuildersRefuseIdsOutsideThePattern) {
  EXPECT_EQ(RemotePushConsent::keyFor("acc_1", "dev-2"), "merrowlantern.remote_push.consent.v3.acc_1.dev-2");
  EXPECT_EQ(PrivateNotifications::consentKey("acc"), "merrowlantern.notifications.generic.enabled.acc");
  EXPECT_EQ(UnifiedPushRevocationJournal::keyFor("acc", "dev"),
            "merrowlantern.unifiedpush.revoke_pending.v1.acc.dev");

  struct Case {
    std::function<void()> build;
    const char* message;
    const char* name;
  };
  // An account of 129 characters is refused, as are empty ids, spaces, dots and accented letters.
  // The journal reports one message for both ids and leaves the argument name empty.
  const Case cases[] = {
      {[] { RemotePushConsent::keyFor("acc", "dev.1"); }, "Invalid device", "deviceId"},
      {[] { RemotePushConsent::keyFor("", "dev"); }, "Invalid account", "accountId"},
      {[] { RemotePushConsent::keyFor(QString(129, 'a'), "dev"); }, "Invalid account", "accountId"},
      {[] { PrivateNotifications::consentKey("a b"); }, "Compte non vérifié", "accountId"},
      {[] { UnifiedPushRevocationJournal::keyFor("acc", "é"); }, "Invalid account or device identity", ""},
      {[] { UnifiedPushRevocationJournal::keyFor("a.c", "dev"); }, "Invalid account or device identity", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.build();
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
      EXPECT_EQ(e.name(), QString::fromUtf8(c.name));
    }
  }
}

// Only the exact text "1" is consent; a missing entry and "true" both count as none. The key is
// spelled out here instead of built with keyFor(), so a change of format that would lose stored
// consents makes the test fail.
TEST(PushKeysTest, ConsentIsTheStoredValueOne) {
  test_support::TestKeychain keychain;
  const QString account = test_support::uniqueId("acc");
  const QString key = "merrowlantern.remote_push.consent.v3." + account + ".dev";
  RemotePushConsent consent(keychain.storage);
  EXPECT_FALSE(run(consent.hasConsent(account, "dev")));
  keychain.set(key, "true");
  EXPECT_FALSE(run(consent.hasConsent(account, "dev")));
  keychain.set(key, "1");
  EXPECT_TRUE(run(consent.hasConsent(account, "dev")));
  keychain.erase(key);
  EXPECT_THROW(run(consent.hasConsent(account, "d.v")), ArgumentError);
}

TEST(RevocationJournalTest, RegistrationRunsOnlyWithoutARevocationMarker) {
  test_support::TestKeychain keychain;
  const QString account = test_support::uniqueId("acc");
  UnifiedPushRevocationJournal journal(keychain.storage);
  const QString key = UnifiedPushRevocationJournal::keyFor(account, "dev");
  int registrations = 0;
  std::size_t runningDuring = 0;
  // Reads the running count from inside the registration, the one moment when it should be 1. It
  // is back to 0 once the registration has ended, also when it ended by throwing.
  std::function<QCoro::Task<>()> registration = [&]() -> QCoro::Task<> {
    ++registrations;
    runningDuring = UnifiedPushRevocationJournal::runningRegistrations(key);
    co_return;
  };
  EXPECT_TRUE(run(journal.registerIfNotRevoking(account, "dev", registration)));
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(runningDuring, 1u);
  EXPECT_EQ(UnifiedPushRevocationJournal::runningRegistrations(key), 0u);

  // With a marker stored under the key, the call answers false without invoking the registration,
  // so the counter stays at 1.
  keychain.set(key, "revoking");
  EXPECT_FALSE(run(journal.registerIfNotRevoking(account, "dev", registration)));
  EXPECT_EQ(registrations, 1);
  keychain.erase(key);

  std::function<QCoro::Task<>()> failing = [&]() -> QCoro::Task<> {
    throw StateError("unifiedpush_register_unconfirmed");
    // Never reached, but it makes the lambda a coroutine, so the exception travels through the
    // returned task instead of leaving the call itself.
    co_return;
  };
  EXPECT_THROW(run(journal.registerIfNotRevoking(account, "dev", failing)), StateError);
  EXPECT_EQ(UnifiedPushRevocationJournal::runningRegistrations(key), 0u);
  EXPECT_THROW(run(journal.registerIfNotRevoking(account, "d/v", registration)), ArgumentError);
  EXPECT_EQ(registrations, 1);
}

// The identity is stored under one fixed key as account and device joined by a dot. A refused id
// throws before anything is written, so the earlier value is still there.
TEST(RevocationJournalTest, RememberIdentityChecksBothIds) {
  test_support::TestKeychain keychain;
  UnifiedPushRevocationJournal journal(keychain.storage);
  run(journal.rememberIdentity("acc", "dev"));
  EXPECT_EQ(keychain.get("merrowlantern.unifiedpush.last_identity.v1"), QString("acc.dev"));
  EXPECT_THROW(run(journal.rememberIdentity("acc", "")), ArgumentError);
  EXPECT_EQ(keychain.get("merrowlantern.unifiedpush.last_identity.v1"), QString("acc.dev"));
  keychain.erase("merrowlantern.unifiedpush.last_identity.v1");
}

// Consent and the notification setting are stored as "1" first, so the false answers cannot come
// from missing entries. onMessageReceived() also accepts an account id that consentKey() would
// refuse and completes without throwing.
TEST(InertFacadesTest, EveryAnswerIsFixedOnThisPlatform) {
  test_support::TestKeychain keychain;
  PrivateBackgroundSync sync{RemotePushConsent(keychain.storage)};
  keychain.set("merrowlantern.remote_push.consent.v3.acc.dev", "1");
  EXPECT_FALSE(run(sync.isRunning("acc", "dev")));
  EXPECT_FALSE(run(sync.isActive("acc", "dev")));
  EXPECT_FALSE(run(sync.isConsented("acc", "dev")));
  EXPECT_FALSE(run(sync.transportStatus("acc", "dev")).has_value());
  EXPECT_FALSE(run(sync.lastSuccessfulCheck("acc", "dev")).has_value());
  EXPECT_FALSE(run(sync.powerStatus()).has_value());
  run(sync.refreshAllowlist("acc", "dev", {"c1"}));
  run(sync.suspend());
  PrivateNotifications notifications(keychain.storage);
  keychain.set("merrowlantern.notifications.generic.enabled.acc", "1");
  EXPECT_FALSE(run(notifications.isEnabled("acc")));
  run(notifications.onMessageReceived("acc"));
  run(notifications.onMessageReceived("not valid"));
  keychain.erase("merrowlantern.remote_push.consent.v3.acc.dev");
  keychain.erase("merrowlantern.notifications.generic.enabled.acc");
}

}  // namespace
