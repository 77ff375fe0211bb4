// The MLS service's refusals and elections, which end before the engine is
// needed: every request the service makes is recorded by a loopback stub.
#include <gtest/gtest.h>

#include "core/base/app_errors.h"
#include "core/mls/mls_service.h"
#include "loopback_stub.h"
#include "services_test_support.h"

using test_support::run;

namespace {

// The devices value is moved in as it stands, so a null Json ends up as "devices": null; the last
// creation case uses this to show that a contact without any list is refused like one whose
// devices are all revoked.
Json contactWith(Json devices) {
  return Json{{"id", "bob"}, {"username", "bob"}, {"devices", std::move(devices)}};
}

// Its one device carries a revocation time, so no active device is left. A creation with a valid
// kind and name therefore still stops, at the device check, and that StateError is the sign that
// the name was accepted.
const Json kRevokedOnly = Json::array({Json{{"id", "d1"}, {"revoked_at", 1700000000}}});

// Members are built in declaration order: stub must stay above api, whose URL is read from it.
struct StubbedService {
  LoopbackStub stub;
  ApiClient api{QUrl(stub.baseUrl())};
  std::shared_ptr<ClientContext> context = std::make_shared<ClientContext>(test_support::supportDirectory());
  // Each call builds a new service; what successive calls share is api and context.
  MlsService mls() { return MlsService(api, PlatformSecureSessionStore(), context); }
  void answer(const Json& body) {
    stub.enqueue({200, "application/json", QByteArray::fromStdString(body.dump())});
  }
};

}  // namespace

// The refused kinds and names also come with a contact without active devices, so getting the
// ArgumentError shows that kind and name are checked before the devices.
TEST(MlsRulesTest, CreationRefusalsComeBeforeAnyRequest) {
  struct Case {
    QString kind;
    std::optional<QString> name;
    Json devices;
    QString argument;  // empty: a StateError
    QString message;
  };
  // The longest accepted name; one more letter makes 81 and is refused.
  const QString eighty(80, u'a');
  // Characters as shown: a flag is four code units, a letter with its
  // combining accent two.
  QString flags, accents;
  // The loop gives flags 320 UTF-16 code units and accents 160. Both must pass as 80 characters,
  // so a limit counted on QString::size() would break these cases, while an 81st flag must be
  // refused.
  for (int i = 0; i < 80; ++i) {
    flags += QString::fromUtf8("🇫🇷");
    accents += QString::fromUtf8("e\u0301");
  }
  const Case cases[] = {
      {QStringLiteral("secret"), std::nullopt, kRevokedOnly, QStringLiteral("kind"),
       QStringLiteral("Invalid discussion type")},
      {QStringLiteral("group"), eighty + u'a', kRevokedOnly, QStringLiteral("name"),
       QStringLiteral("Invalid discussion name")},
      {QStringLiteral("group"), flags + QString::fromUtf8("🇫🇷"), kRevokedOnly, QStringLiteral("name"),
       QStringLiteral("Invalid discussion name")},
      {QStringLiteral("group"), QStringLiteral("A\tB"), kRevokedOnly, QStringLiteral("name"),
       QStringLiteral("Invalid discussion name")},
      {QStringLiteral("group"), QStringLiteral("A\x7f"), kRevokedOnly, QStringLiteral("name"),
       QStringLiteral("Invalid discussion name")},
      {QStringLiteral("group"), std::nullopt, kRevokedOnly, QStringLiteral("name"),
       QStringLiteral("Group name required")},
      {QStringLiteral("group"), QStringLiteral("   "), kRevokedOnly, QStringLiteral("name"),
       QStringLiteral("Group name required")},
      // Names that pass: 80 characters, surrounding blanks trimmed away.
      {QStringLiteral("group"),
       eighty,
       kRevokedOnly,
       {},
       QStringLiteral("Le contact ne possède aucun appareil actif.")},
      {QStringLiteral("group"),
       flags,
       kRevokedOnly,
       {},
       QStringLiteral("Le contact ne possède aucun appareil actif.")},
      {QStringLiteral("group"),
       accents,
       kRevokedOnly,
       {},
       QStringLiteral("Le contact ne possède aucun appareil actif.")},
      {QStringLiteral("group"),
       QStringLiteral("  ") + eighty + QStringLiteral(" "),
       kRevokedOnly,
       {},
       QStringLiteral("Le contact ne possède aucun appareil actif.")},
      {QStringLiteral("direct"),
       std::nullopt,
       kRevokedOnly,
       {},
       QStringLiteral("Le contact ne possède aucun appareil actif.")},
      {QStringLiteral("direct"),
       std::nullopt,
       Json(),
       {},
       QStringLiteral("Le contact ne possède aucun appareil actif.")},
  };
  // One stub serves all the cases, so the single check after the loop covers the requests of every
  // one.
  StubbedService s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString() + " / " + c.name.value_or(QStringLiteral("<none>")).toStdString());
    try {
      run(s.mls().createDiscussion(contactWith(c.devices), c.kind, c.name));
      // Without this line a creation that throws nothing would pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.name(), c.argument);
      EXPECT_EQ(e.message(), c.message);
    } catch (const StateError& e) {
      // A StateError is right only where the case names no argument.
      EXPECT_TRUE(c.argument.isEmpty());
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_TRUE(s.stub.requests().isEmpty());
}

TEST(MlsRulesTest, BlankTextAndDevicelessParticipantSendNothing) {
  StubbedService s;
  // Space, tab and newline count as blank, so nothing is left to send.
  const ArgumentError blank =
      expectThrows<ArgumentError>(s.mls().sendText(QStringLiteral("c"), QStringLiteral(" \t\n ")));
  EXPECT_EQ(blank.message(), QStringLiteral("Message vide"));
  const StateError none =
      expectThrows<StateError>(s.mls().addParticipant(QStringLiteral("c"), contactWith(kRevokedOnly)));
  EXPECT_EQ(none.message(), QStringLiteral("Le contact ne possède aucun appareil actif."));
  EXPECT_TRUE(s.stub.requests().isEmpty());
}

// Device sync that finds nothing to do, or is not this device's to do, asks
// the server twice and goes no further (no key package is taken).
TEST(MlsRulesTest, SyncsThatAreNotThisDevicesStopAfterTwoQuestions) {
  // This device is d2, and none of the account's three devices is revoked; what varies between
  // cases is who is in the group.
  const Json me{{"account", {{"id", "acc"}}},
                {"current_device_id", "d2"},
                {"devices", Json::array({Json{{"id", "d1"}, {"revoked_at", nullptr}},
                                         Json{{"id", "d2"}, {"revoked_at", nullptr}},
                                         Json{{"id", "d3"}, {"revoked_at", nullptr}}})}};
  struct Case {
    const char* name;
    Json inConversation;
    // True runs syncRevocations, false syncOwnDevices.
    bool revocations;
  };
  // Where another device is elected, d2 is listed ahead of the smaller id, so an election that
  // took the first entry instead of comparing ids would wrongly pick d2.
  const Case cases[] = {
      // d1 is the smallest own device in the group: d2 does not add d3.
      {"own devices, another elected", Json::array({Json{{"device_id", "d2"}}, Json{{"device_id", "d1"}}}),
       false},
      // d2 is elected but every own device is in already.
      {"own devices, all present",
       Json::array({Json{{"device_id", "d3"}}, Json{{"device_id", "d2"}}, Json{{"device_id", "d1"}},
                    Json{{"device_id", "x9"}}}),
       false},
      // d2 is not yet in the group itself.
      {"own devices, not in the group", Json::array({Json{{"device_id", "x1"}}}), false},
      // a0 (another account's device) has the smallest id.
      {"revocations, another elected", Json::array({Json{{"device_id", "d2"}}, Json{{"device_id", "a0"}}}),
       true},
      {"revocations, empty group", Json::array(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stub for each case starts the request count at zero and leaves no unused answer
    // behind.
    StubbedService s;
    // Answers carry no path, so they are queued in the order the service asks: the account first,
    // then the group's devices.
    s.answer(me);
    s.answer(Json{{"devices", c.inConversation}});
    if (c.revocations)
      run(s.mls().syncRevocations(QStringLiteral("conv")));
    else
      run(s.mls().syncOwnDevices(QStringLiteral("conv")));
    // A third request would fail here too. It has to be an ASSERT, since the lines below index
    // both entries.
    ASSERT_EQ(s.stub.requests().size(), 2);
    EXPECT_EQ(s.stub.requests()[0].target, QByteArray("/api/v1/me"));
    EXPECT_EQ(s.stub.requests()[1].target, QByteArray("/api/v1/conversations/conv/mls-devices"));
  }
}

TEST(MlsRulesTest, EngineDatabaseIsNamedAfterTheAccount) {
  // The account id's UTF-8 bytes are written in base64 without padding: "ab" is 61 62, which gives
  // YWI= and then YWI.
  EXPECT_EQ(MlsService::engineDatabasePath(QStringLiteral("/d"), QStringLiteral("ab")),
            QStringLiteral("/d/merrowlantern_mls_YWI.db"));
  // The accented letter pins the encoding: in UTF-8 it is C3 A9, hence w6k, where Latin-1's single
  // byte E9 would give 6Q and so another file name.
  EXPECT_EQ(MlsService::engineDatabasePath(QStringLiteral("/d"), QStringLiteral("é")),
            QStringLiteral("/d/merrowlantern_mls_w6k.db"));
}
