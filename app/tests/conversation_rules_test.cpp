/*
 * Table-driven checks of the conversation rules that need neither a screen nor a server: sorting
 * by stored visibility, search folding, participant and invite parsing, and the single opening of
 * a view-once message. JSON literals go through J into the functions under test and the results
 * are compared with literals written beside them. The asynchronous functions get coroutine
 * callbacks that log their calls in locals of the test, and run waits for the task and hands back
 * its result or its exception. Those locals and callbacks have to outlive the task that uses them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/app_errors.h"
#include "core/base/completion_signal.h"
#include "core/conversations/conversation_members.h"
#include "core/conversations/conversation_search.h"
#include "core/conversations/conversation_visibility_filter.h"
#include "core/conversations/invite_claims.h"
#include "core/conversations/view_once_policy.h"
#include "services_test_support.h"

using test_support::run;

namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(ConversationVisibilityTest, PartitionSortsConversationsByTheirValue) {
  // Nine entries, one for each way an id can come: plain, padded, null with a conversation_id to
  // fall back on, blank, missing, not in an object at all, and a number.
  Json conversations = J(R"([
    {"id":"shown"}, {"id":" hidden "}, {"id":"deleted"}, {"id":"other"},
    {"id":null,"conversation_id":"by-conversation-id"}, {"id":"  "}, {"name":"no id"}, "not an object", {"id":7}
  ])");
  // Keys are the ids as the reader is asked for them: "hidden" without the spaces of the entry,
  // and "7" as text for the number 7.
  QHash<QString, QString> values{{"hidden", "1"}, {"deleted", "2"}, {"other", "3"}, {"7", "1"}};
  QStringList asked;
  ReadVisibility read = [&](QString id) -> QCoro::Task<std::optional<QString>> {
    asked << id;
    // An empty optional stands for "nothing stored", which is what puts "shown" among the visible
    // ones.
    std::optional<QString> v;
    if (values.contains(id)) v = values.value(id);
    co_return v;
  };
  auto partition = run(partitionConversationsByVisibility("acc", read, conversations));
  // Value 1 hides an entry, while 2 and 3 put it in neither list. The entries come back unchanged,
  // so " hidden " keeps its spaces although its lookup was trimmed.
  EXPECT_EQ(partition.visible, J(R"([{"id":"shown"},{"id":null,"conversation_id":"by-conversation-id"}])"));
  EXPECT_EQ(partition.hidden, J(R"([{"id":" hidden "},{"id":7}])"));
  // Six reads for nine entries: the blank id, the missing id and the bare string are dropped
  // before any lookup, and the order of the list is kept.
  EXPECT_EQ(asked, QStringList({"shown", "hidden", "deleted", "other", "by-conversation-id", "7"}));

  try {
    run(partitionConversationsByVisibility("  ", read, conversations));
    ADD_FAILURE() << "blank account accepted";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "Identité du compte non vérifiée");
  }
}

TEST(ConversationVisibilityTest, DeliveryDiscardsOnlyForDeletedConversations) {
  for (bool deleted : {true, false}) {
    int discards = 0;
    // A coroutine lambda reaches its captures through the closure object, so the closure is kept
    // in a named variable until run returns.
    std::function<QCoro::Task<>()> discard = [&]() -> QCoro::Task<> {
      ++discards;
      co_return;
    };
    std::function<QCoro::Task<bool>()> question = [deleted]() -> QCoro::Task<bool> { co_return deleted; };
    // The result is the answer to the question itself: true after one discard, false with the
    // discard not called.
    EXPECT_EQ(run(HiddenConversationDelivery::discardIfHidden(discard, question)), deleted);
    EXPECT_EQ(discards, deleted ? 1 : 0);
  }
}

TEST(ConversationSearchTest, QueriesMatchFoldedNamesAndMembers) {
  const Json named = J(R"({"name":"Cœur d'écolier"})");
  const Json members = J(R"({"name":5,"members":[{"username":"Zoé"},{"display_name":"Ÿvon Æsir"},"x"]})");
  const Json titled = J(R"({"title":"Équipe"})");
  // The conversation is held by reference, so the three JSON values above must stay alive as long
  // as the table.
  struct Case {
    const Json& conversation;
    const char* query;
    bool matches;
  };
  // Both sides are folded and the query trimmed: "  d'é " becomes "d'e", which is found inside
  // "coeur d'ecolier". "quipé" matches within "equipe", so a match may start mid-word. A blank
  // query matches, and the number 5 as a name is not searched as text.
  const Case cases[] = {
      {named, "coeur", true},      {named, "cœur", true}, {named, "ÉCOL", true},    {named, "  d'é ", true},
      {named, "coeurs", false},    {named, "", true},     {named, "   ", true},     {members, "zoe", true},
      {members, "yvon aes", true}, {members, "5", false}, {titled, "equipe", true}, {titled, "quipé", true},
      {titled, "ekip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(conversationMatchesSearch(c.conversation, QString::fromUtf8(c.query)), c.matches);
  }
  // The ligatures become two letters each, so a folded text can be longer than its source.
  EXPECT_EQ(foldConversationSearch(" ÀÁÂÄÃ ÇÈÉÊË ÌÍÎÏ Ñ ÒÓÔÖ ÙÚÛÜ Ÿ Œ Æ "),
            "aaaaa ceeee iiii n oooo uuuu y oe ae");

  const Json list = J(R"([{"name":"Cœur"},"skip",{"name":"Autre"},{"title":"cœur de pierre"}])");
  EXPECT_EQ(filterConversationsLocally(list, "COEUR"), J(R"([{"name":"Cœur"},{"title":"cœur de pierre"}])"));
  // A blank query gives the list back as it is, "skip" included, whereas a real query above drops
  // the entry that is not an object.
  EXPECT_EQ(filterConversationsLocally(list, "  "), list);
}

TEST(ConversationMembersTest, ParsingTable) {
  struct Case {
    const char* members;
    const char* error;  // nullptr: parsed
    QList<ConversationMember> expected;
  };
  // Names are trimmed but ids are not: " alice " is accepted as "alice", " a" is refused. A
  // repeated id collapses into one member when the trimmed names agree and is an error when they
  // differ. One bad entry fails the whole list, and an empty array is a valid list of nobody.
  const Case cases[] = {
      {R"([{"id":"a","username":" alice "},{"id":"b","username":"bob"}])",
       nullptr,
       {{"a", "alice"}, {"b", "bob"}}},
      {R"([{"id":"a","username":"alice"},{"id":"a","username":" alice"}])", nullptr, {{"a", "alice"}}},
      {R"([{"id":"a","username":"alice"},{"id":"a","username":"eve"}])",
       "Identité de participant contradictoire",
       {}},
      {R"({"id":"a"})", "Liste des participants absente", {}},
      {"null", "Liste des participants absente", {}},
      {R"([{"id":"a","username":"alice"},"b"])", "Participant invalide", {}},
      {R"([{"id":" a","username":"alice"}])", "Identité de participant invalide", {}},
      {R"([{"id":"","username":"alice"}])", "Identité de participant invalide", {}},
      {R"([{"id":"a","username":"  "}])", "Identité de participant invalide", {}},
      {R"([{"id":1,"username":"alice"}])", "Identité de participant invalide", {}},
      {R"([{"id":"a"}])", "Identité de participant invalide", {}},
      {"[]", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    try {
      auto parsed = parseConversationMembers(J(c.members));
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(parsed, c.expected);
    } catch (const FormatException& e) {
      // A row that expected a list ends the test here if parsing refused it; there would be no
      // message to compare.
      ASSERT_NE(c.error, nullptr);
      EXPECT_EQ(e.message(), QString::fromUtf8(c.error));
    }
  }
}

TEST(ConversationMembersTest, SubtitleTable) {
  // A member list takes precedence over a count, even when it cannot be parsed: one member without
  // a username gives "Participants à vérifier" despite member_count 3. A count must be an integer
  // from 0 to 2000, so 2001, -1, 3.0 and "3" fall back to the general text. The lifetime is added
  // for the listed durations, such as 604800 / 86400 = 7 days, but not for 60 or the string
  // "3600".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"ttl_seconds":86400,"members":[]})", "Aucun compte participant · Éphémère 24 h"},
      {R"({"member_count":1})", "1 compte (nombre indicatif)"},
      {R"({"member_count":0})", "0 comptes (nombre indicatif)"},
      {R"({"member_count":2000,"ttl_seconds":3600})", "2000 comptes (nombre indicatif) · Éphémère 1 h"},
      {R"({"member_count":2001})", "Discussion privée chiffrée"},
      {R"({"member_count":-1})", "Discussion privée chiffrée"},
      {R"({"member_count":3.0})", "Discussion privée chiffrée"},
      {R"({"member_count":"3"})", "Discussion privée chiffrée"},
      {R"({"member_count":null,"members_count":4})", "4 comptes (nombre indicatif)"},
      {R"({"members":null,"member_count":2,"ttl_seconds":604800})",
       "2 comptes (nombre indicatif) · Éphémère 7 j"},
      {R"({"members":[{"id":"a","username":"x"}],"ttl_seconds":2592000})",
       "1 compte participant · Éphémère 30 j"},
      {R"({"members":[{"id":"a","username":"x"},{"id":"b","username":"y"},{"id":"c","username":"z"}]})",
       "3 comptes participants"},
      {R"({"members":[{"id":"a"}],"member_count":3,"ttl_seconds":86400})",
       "Participants à vérifier · Éphémère 24 h"},
      {R"({"members":"x"})", "Participants à vérifier"},
      {R"({"ttl_seconds":60})", "Discussion privée chiffrée"},
      {R"({"ttl_seconds":"3600"})", "Discussion privée chiffrée"},
      {R"({})", "Discussion privée chiffrée"},
  };
  for (const auto& [conversation, subtitle] : cases) {
    SCOPED_TRACE(conversation);
    EXPECT_EQ(conversationParticipantSubtitle(J(conversation)), QString::fromUtf8(subtitle));
  }
}

TEST(ConversationMembersTest, ActiveDeviceIdsTable) {
  // A null revoked_at still counts as active. Ids with outer spaces are dropped, not trimmed, and
  // the repeated "ok" is returned once.
  const std::pair<const char*, QStringList> cases[] = {
      {R"([{"id":"d1"},{"id":"d2","revoked_at":null},{"id":"d3","revoked_at":1700000000}])", {"d1", "d2"}},
      {R"([{"id":" a1"},{"id":"a2 "},{"id":"  "},{"id":""},{"id":5},"d",{"id":"ok"},{"id":"ok"}])", {"ok"}},
      {R"({"id":"d1"})", {}},
      {"null", {}},
  };
  for (const auto& [devices, expected] : cases) {
    SCOPED_TRACE(devices);
    EXPECT_EQ(activeContactDeviceIds(J(devices)), expected);
  }
}

TEST(InviteClaimsTest, ValidClaimsKeepTheFirstPerInviteAndPerAccount) {
  // The first claim takes both i1 and a1, so the second falls on its account and the third on its
  // invite. The next four name i3 but are malformed, and a refused claim reserves nothing: the
  // last one still gets i3 and a3.
  const Json claims = J(R"([
    {"invite_id":"i1","account_id":"a1","username":" Alice ","device_id":"d1"},
    {"invite_id":"i2","account_id":"a1","username":"alice","device_id":"d2"},
    {"invite_id":"i1","account_id":"a2","username":"bob","device_id":"d3"},
    {"invite_id":"i3","account_id":" a3","username":"carol","device_id":"d4"},
    {"invite_id":"i3","account_id":"a3","username":" ","device_id":"d4"},
    {"invite_id":"i3","account_id":"a3","username":"carol","device_id":4},
    {"invite_id":"i3","account_id":"a3","username":"carol"},
    "claim",
    {"invite_id":"i3","account_id":"a3","username":"carol","device_id":"d4"}
  ])");
  auto valid = validPendingInviteClaims(claims);
  // Asserted because the next lines index both entries.
  ASSERT_EQ(valid.size(), 2);
  EXPECT_EQ(valid[0], (PendingInviteClaim{"i1", "a1", "Alice", "d1"}));
  EXPECT_EQ(valid[1], (PendingInviteClaim{"i3", "a3", "carol", "d4"}));
  EXPECT_TRUE(validPendingInviteClaims(J("{}")).isEmpty());
}

TEST(InviteClaimsTest, ResolvedContactMustNameTheSameAccountUserAndActiveDevice) {
  const PendingInviteClaim claim{"i1", "a1", "Alice", "d1"};
  // The username is compared trimmed and without case, the account and device ids exactly: " ALICE
  // " matches "Alice", " d1" does not match "d1". A revoked device or an absent device list
  // refuses the contact.
  const std::pair<const char*, bool> cases[] = {
      {R"({"id":"a1","username":" ALICE ","devices":[{"id":"d1"}]})", true},
      {R"({"id":"a2","username":"alice","devices":[{"id":"d1"}]})", false},
      {R"({"id":"a1","username":"alicia","devices":[{"id":"d1"}]})", false},
      {R"({"id":"a1","username":"alice","devices":[{"id":"d1","revoked_at":5}]})", false},
      {R"({"id":"a1","username":"alice","devices":[{"id":" d1"}]})", false},
      {R"({"id":"a1","username":"alice"})", false},
      {R"({"id":"a1","username":7,"devices":[{"id":"d1"}]})", false},
  };
  for (const auto& [contact, matches] : cases) {
    SCOPED_TRACE(contact);
    EXPECT_EQ(claim.matchesResolvedContact(J(contact)), matches);
  }
}

TEST(ViewOnceGateTest, ConsumesBeforeRevealingAndRevealsAtMostOnce) {
  ViewOnceGate gate;
  QStringList events;
  std::function<QCoro::Task<>()> consume = [&]() -> QCoro::Task<> {
    events << "consume";
    // The pause suspends the removal, so that the second call below finds the first one still
    // under way.
    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    events << "consumed";
  };
  std::function<QCoro::Task<>()> reveal = [&]() -> QCoro::Task<> {
    events << "reveal";
    co_return;
  };
  auto first = gate.consumeAndReveal(consume, "m1", reveal);
  // A second opening while the first runs answers false at once.
  auto second = gate.consumeAndReveal(consume, "m1", reveal);
  // Checked before any event loop runs: the refusal did not wait for the first opening.
  EXPECT_TRUE(second.isReady());
  EXPECT_FALSE(run(std::move(second)));
  EXPECT_TRUE(run(std::move(first)));
  EXPECT_EQ(events, QStringList({"consume", "consumed", "reveal"}));
  // After the reveal the id stays spent, and the unchanged event count shows that neither callback
  // ran again.
  EXPECT_FALSE(run(gate.consumeAndReveal(consume, "m1", reveal)));
  EXPECT_EQ(events.size(), 3);
}

TEST(ViewOnceGateTest, FailuresLeaveTheIdAsTheirStepLeftIt) {
  ViewOnceGate gate;
  int reveals = 0;
  bool consumeFails = true;
  std::function<QCoro::Task<>()> consume = [&]() -> QCoro::Task<> {
    if (consumeFails) throw StateError("archive locked");
    co_return;
  };
  std::function<QCoro::Task<>()> reveal = [&]() -> QCoro::Task<> {
    ++reveals;
    // The co_return after the throw makes this lambda a coroutine, so the exception travels in the
    // task instead of leaving the call itself.
    throw StateError("screen gone");
    co_return;
  };
  // The archive removal failed: nothing was shown, and the message may be
  // opened again.
  EXPECT_THROW(run(gate.consumeAndReveal(consume, "m", reveal)), StateError);
  EXPECT_EQ(reveals, 0);
  EXPECT_FALSE(gate.isOpened("m"));
  // Removed, then the reveal failed: it counts as opened.
  consumeFails = false;
  EXPECT_THROW(run(gate.consumeAndReveal(consume, "m", reveal)), StateError);
  EXPECT_EQ(reveals, 1);
  EXPECT_TRUE(gate.isOpened("m"));
  // Refused with false, not with the exception of the reveal, since the reveal is not run a second
  // time.
  EXPECT_FALSE(run(gate.consumeAndReveal(consume, "m", reveal)));
  EXPECT_EQ(reveals, 1);
}

// The gate goes (with its screen) while the removal or the reveal waits: the
// flow ends without touching it (AddressSanitizer checks).
TEST(ViewOnceGateTest, AFlowOutlivesItsGate) {
  for (const bool duringReveal : {false, true}) {
    SCOPED_TRACE(duringReveal ? "reveal" : "consume");
    // Held by pointer so that it can be destroyed while the flow is suspended; the signal and both
    // callbacks stay alive past the end of the flow.
    auto gate = std::make_unique<ViewOnceGate>();
    CompletionSignal release;
    std::function<QCoro::Task<>()> consume = [&]() -> QCoro::Task<> {
      if (!duringReveal) co_await release;
    };
    std::function<QCoro::Task<>()> reveal = [&]() -> QCoro::Task<> {
      if (duringReveal) co_await release;
    };
    QCoro::Task<bool> flow = gate->consumeAndReveal(consume, "m", reveal);
    EXPECT_FALSE(flow.isReady());
    gate.reset();
    release.complete();
    // The flow still finishes with true, as the message was removed and shown even though its gate
    // is gone.
    EXPECT_TRUE(run(std::move(flow)));
  }
}

TEST(ViewOnceGateTest, ReplyPreviewHidesViewOnceText) {
  LocalMessage m;
  m.text = "secret";
  EXPECT_EQ(ViewOnceGate::replyPreview(m), "secret");
  m.viewOnce = true;
  EXPECT_EQ(ViewOnceGate::replyPreview(m), "Message à voir une fois");
}

}  // namespace
