// The conversations screen with real widgets on the offscreen platform, the
// real secure store, the real engine library and two clients signed in on a
// real relay server on loopback.
#include "screens/conversations_screen.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "core/base/completion_signal.h"
#include "core/base/utf8.h"
#include "dialogs/conversation_dialogs.h"
#include "models/conversation_list_model.h"
#include "relay_fixtures.h"
#include "screens/conversation_list_view.h"
#include "ui/intervals.h"
#include "ui/lifecycle.h"
#include "ui/navigator.h"
#include "ui/overlay.h"
#include "ui/snack_bar.h"
#include "ui/widgets.h"

using mls_test::Client;
using mls_test::hook;
using mls_test::server;
using test_support::run;
using test_support::spinUntil;

namespace {

Json parse(const char* text) { return Json::parse(text); }

// Searches the whole tree below root and skips invisible buttons, so a label on a page or body
// that is not showing is not found. Returns null when nothing matches; many callers use the result
// at once, so a changed label shows up there as a null pointer.
QPushButton* buttonLabelled(QWidget* root, const QString& text) {
  for (QPushButton* b : root->findChildren<QPushButton*>())
    if (b->isVisible() && (b->text() == text || b->objectName() == text)) return b;
  return nullptr;
}

// The one overlay open in the window, once it is there.
ui::Overlay* openOverlay(QWidget* window) {
  // Exactly one overlay is required, because while one dialog replaces another the window may
  // briefly hold two or none. Null once the wait gives up.
  if (!spinUntil([&] { return ui::Overlay::openIn(window).size() == 1; })) return nullptr;
  return ui::Overlay::openIn(window)[0];
}

// Recognises the title by its "role" property, whatever its place in the dialog; an overlay
// without such a label gives an empty string, which then fails the comparison.
QString overlayTitle(ui::Overlay* overlay) {
  for (QLabel* l : overlay->findChildren<QLabel*>())
    if (l->property("role").toString() == QStringLiteral("dialogTitle")) return l->text();
  return {};
}

// A window like the launcher's: a page stack with the screen at its base.
struct ScreenWindow {
  // The window owns the widgets through Qt's parent links, and the two raw pointers below just
  // refer into it. The screen pointer dangles once the navigator gets another base, which the last
  // test does on purpose.
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  ui::Navigator* navigator = nullptr;
  ConversationsScreen* screen = nullptr;

  // Tests keep this object in a local, so the window and its screen are gone before the fixture's
  // TearDown runs and before the client they were built on. The width decides the layout under
  // test; the height stays 720.
  explicit ScreenWindow(Client& client, int width = 1280) {
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* stack = new QStackedWidget(window.get());
    layout->addWidget(stack);
    navigator = new ui::Navigator(stack);
    screen =
        new ConversationsScreen(*client.api, ConversationsScreenServices{client.storage, client.context});
    navigator->setBase(screen);
    window->resize(width, 720);
    window->show();
  }

  // Waits for both a load and a sync pass to end, as either may still change the cards. False when
  // the wait gives up, hence the ASSERT_TRUE around the calls.
  bool loaded() const {
    return spinUntil([&] { return !screen->isLoading() && !screen->isSyncing(); });
  }
  int cards() const { return screen->listModel()->cardCount(); }
  QStringList titles() const {
    QStringList out;
    // Cards start after the fixed rows: row 0 holds the welcome panel and row 1 the count, so card
    // i sits at row kFixedRows + i.
    for (int i = 0; i < cards(); ++i)
      out << screen->listModel()->card(ConversationListModel::kFixedRows + i).title;
    return out;
  }
  // Looks the card up among the row widgets, by the title it displays. The first match wins when
  // titles repeat, and null means no such card; the pointer should be fetched again after the list
  // changes.
  ConversationCard* card(const QString& title) const {
    for (int i = 0; i < cards(); ++i) {
      auto* c = qobject_cast<ConversationCard*>(
          screen->listView()->rowWidget(ConversationListModel::kFixedRows + i));
      if (c && c->data().title == title) return c;
    }
    return nullptr;
  }
  QString snack() const { return ui::SnackBarHost::of(window.get())->currentText(); }
  bool snackShows(const QString& text) const {
    return spinUntil([&] { return snack() == text; });
  }
  // Picks an entry of a card's menu.
  void chooseInMenu(ConversationCard* c, const char* label) const {
    // The click has to return for the search below to start, so this works with a menu that opens
    // without blocking, by popup rather than exec. An open popup is a window of its own, which is
    // why it is looked for among the top-level widgets and not below the card.
    c->menuButton()->click();
    QMenu* menu = nullptr;
    spinUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible()) menu = m;
      return menu != nullptr;
    });
    // An assertion in a helper leaves the helper alone; the calling test goes on and fails at its
    // next wait.
    ASSERT_NE(menu, nullptr);
    for (QAction* a : menu->actions())
      if (a->text() == u8(label)) {
        // Triggering the action by hand does not close the popup. It is hidden so that the next
        // search for a visible menu cannot pick this one.
        a->trigger();
        menu->hide();
        return;
      }
    ADD_FAILURE() << "no menu entry " << label;
  }
};

// Keeps the lifecycle of the process resumed after each test.
struct ResumeAtEnd {
  // The hub is shared by the whole process, and one test ends while it is still inactive. Without
  // this, the next screen would start paused. A destructor also runs when an assertion has left
  // the test early.
  ~ResumeAtEnd() { ui::LifecycleHub::instance().setState(ui::AppLifecycleState::resumed); }
};

class ConversationsScreenTest : public mls_test::TwoClientSuite {
 protected:
  // Runs after the locals of the test body are destroyed, windows included, and while both clients
  // still exist. The result of the wait is not checked, so a receive that does not end in time
  // gives no failure here.
  void TearDown() override {
    hook("/test/release", relay_test::Json::object());
    // A discussion closed mid-pass leaves its receive running over the
    // client's REST client: it ends before the client goes.
    for (Client* c : {a.get(), b.get()})
      spinUntil([&] { return !c->context->receiveLifecycle.isReceiving(); });
  }

  // Destroyed with the fixture, so after TearDown.
  ResumeAtEnd resume;
};

}  // namespace

TEST(ConversationRules, TitleAvatarIdAndCountFollowTheirRules) {
  // The position counts from 0 while the fallback title counts from 1: position 2 gives
  // "Discussion 3". The initial is left empty where a group icon is expected.
  struct Case {
    const char* conversation;
    int position;
    const char* title;
    bool groupIcon;
    const char* initial;
  };
  // A blank or null name passes on to title or display_name, then to the names of up to four
  // members, blanks skipped before counting: "a", " ", "b", "c", "d", "e" gives "a, b, c, d". A
  // name is trimmed but a member is not, hence the initial " ". The icon takes a boolean is_group
  // or three participants; the entries under "members" do not bring it. The initial is a whole
  // displayed character, so the thumb keeps its skin tone.
  const Case cases[] = {
      {R"({"name":"  Équipe  ","title":"x"})", 0, "Équipe", false, "É"},
      {R"({"name":"   ","title":"Titre"})", 0, "Titre", false, "T"},
      {R"({"name":null,"display_name":"élise"})", 0, "élise", false, "É"},
      {R"({})", 2, "Discussion 3", false, "D"},
      {R"({"members":[]})", 0, "Discussion 1", false, "D"},
      {R"({"members":["a"," ","b","c","d","e"]})", 0, "a, b, c, d", false, "A"},
      {R"({"members":[{"username":"alba"},{"name":"bruno"},{"display_name":"carla"},{},{"username":null}]})",
       0, "alba, bruno, carla", false, "A"},
      {R"({"members":[" zoé ",7,true]})", 0, " zoé , 7, true", false, " "},
      {R"({"name":"👍🏽 fans","participants":["a","b"]})", 0, "👍🏽 fans", false, "👍🏽"},
      {R"({"name":"trio","participants":["a","b","c"]})", 0, "trio", true, ""},
      {R"({"name":"duo","is_group":true})", 0, "duo", true, ""},
      {R"({"name":"duo","is_group":"true"})", 0, "duo", false, "D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conversation);
    const Json conversation = parse(c.conversation);
    const QString title = conversationTitle(conversation, c.position);
    EXPECT_EQ(title, u8(c.title));
    const ConversationAvatar avatar = conversationAvatar(conversation, title);
    EXPECT_EQ(avatar.groupIcon, c.groupIcon);
    if (!c.groupIcon) {
      EXPECT_EQ(avatar.initial, u8(c.initial));
    }
  }
  EXPECT_EQ(conversationAvatar(Json::object(), QString()).initial, QStringLiteral("?"));

  // The colour: h = (h * 31 + code point) mod 2^31 over the title, entry h mod 6.
  struct Colour {
    const char* title;
    QRgb colour;
  };
  // "ab" is 97 * 31 + 98 = 3105, and 3105 mod 6 = 3 picks the fourth colour. The thumb is 128077,
  // and mod 6 = 1 it shares the colour of "a"; read as two UTF-16 units it would be 55357 * 31 +
  // 56397 = 1772464, entry 4, so the row fails if the loop walks over code units.
  const Colour colours[] = {
      {"", 0xFF2563EB},                     // h = 0
      {"a", 0xFF7C3AED},                    // 97
      {"ab", 0xFF0D9488},                   // 3105
      {"Discussion chiffrée", 0xFF2563EB},  // 2135811714, after wrapping past 2^31
      {"👍", 0xFF7C3AED},                    // one code point above U+FFFF: 128077
  };
  for (const Colour& c : colours) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(conversationAvatar(Json::object(), u8(c.title)).colour.rgba(), c.colour);
  }

  // "id" wins over "conversation_id", a number is turned into text, and a null id with no fallback
  // gives an empty string.
  EXPECT_EQ(conversationIdOf(parse(R"({"id":"c1","conversation_id":"c2"})")), QStringLiteral("c1"));
  EXPECT_EQ(conversationIdOf(parse(R"({"conversation_id":42})")), QStringLiteral("42"));
  EXPECT_EQ(conversationIdOf(parse(R"({"id":null})")), QString());
  EXPECT_EQ(conversationCountText(1), QStringLiteral("1 discussion"));
  EXPECT_EQ(conversationCountText(2), QStringLiteral("2 discussions"));
  EXPECT_EQ(conversationCountText(3), QStringLiteral("3 discussions"));
}

TEST(ConversationList, ANewListChangesOnlyTheRowsThatDiffer) {
  ConversationListModel model;
  // Counts the widgets the view asks for, which tells a reused row from a rebuilt one.
  int made = 0;
  ConversationListView view(
      &model,
      [&](int) {
        ++made;
        return new ConversationCard();
      },
      [&](QWidget* w, int row) {
        // The factory above makes a ConversationCard for every row, the two fixed ones included,
        // so the cast holds; the fixed rows have no card data in the model and are left as they
        // are.
        if (row >= ConversationListModel::kFixedRows)
          static_cast<ConversationCard*>(w)->setData(model.card(row));
      });
  view.resize(600, 800);
  view.show();
  model.setConversations(parse(R"([{"id":"a","name":"A"},{"id":"b","name":"B"},{"id":"c","name":"C"}])"));
  ASSERT_EQ(model.rowCount(), 5);
  // Two fixed rows and three cards.
  EXPECT_EQ(made, 5);
  QWidget* cardA = view.rowWidget(2);
  QWidget* cardC = view.rowWidget(4);

  // Attached after the first fill, so the counts cover the later lists alone.
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  // b goes, c moves to the front, a is renamed, d arrives.
  model.setConversations(parse(R"([{"id":"c","name":"C"},{"id":"a","name":"A2"},{"id":"d","name":"D"}])"));
  // A reset would make the view rebuild its rows and lose their widgets; the change has to arrive
  // as separate row signals instead.
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(moved.count(), 1);
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(changed.count(), 1);  // a's card; the count stays 3
  // One more widget, for d. The cards of a and c are the same objects as before at their new rows,
  // which the pointer comparisons below confirm.
  EXPECT_EQ(made, 6);
  EXPECT_EQ(view.rowWidget(2), cardC);
  EXPECT_EQ(view.rowWidget(3), cardA);
  EXPECT_EQ(static_cast<ConversationCard*>(cardA)->data().title, QStringLiteral("A2"));

  // The same list again changes nothing.
  model.setConversations(parse(R"([{"id":"c","name":"C"},{"id":"a","name":"A2"},{"id":"d","name":"D"}])"));
  // One removal, one move, one insertion and one change from the step before make 4; any new
  // signal would raise the sum.
  EXPECT_EQ(removed.count() + moved.count() + inserted.count() + changed.count(), 4);
  // One fewer: the header's count changes too.
  model.setConversations(parse(R"([{"id":"c","name":"C"},{"id":"a","name":"A2"}])"));
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(model.data(model.index(1)).toString(), QStringLiteral("2 discussions"));
}

TEST_F(ConversationsScreenTest, CreatedConversationsReachTheOtherClientSearchHideRestoreAndDelete) {
  // Both intervals are shortened before the screens exist, so the polling of B and the snack bars
  // run on them from the start.
  const ui::IntervalOverride fastPolls(ui::Interval::ConversationsPoll, std::chrono::milliseconds(400));
  const ui::IntervalOverride shortSnackBars(ui::Interval::SnackBar, std::chrono::milliseconds(400));
  ScreenWindow wa(*a);
  ScreenWindow wb(*b);
  ASSERT_TRUE(wa.loaded());
  ASSERT_TRUE(wb.loaded());
  EXPECT_EQ(wb.screen->body(), ConversationsScreen::Body::Empty);

  // A: a direct conversation with B, from the floating button.
  wa.screen->floatingButton()->click();
  ui::Overlay* choice = openOverlay(wa.window.get());
  ASSERT_NE(choice, nullptr);
  EXPECT_EQ(overlayTitle(choice), QStringLiteral("Nouvelle discussion"));
  buttonLabelled(choice, QStringLiteral("Discussion individuelle"))->click();
  // Waits for an overlay that is not the one just answered. The old pointer serves as an address
  // to compare with and is not followed, since that dialog may already be deleted.
  ASSERT_TRUE(spinUntil([&] {
    auto open = ui::Overlay::openIn(wa.window.get());
    return open.size() == 1 && open[0] != choice;
  }));
  ui::Overlay* contact = ui::Overlay::openIn(wa.window.get())[0];
  EXPECT_EQ(overlayTitle(contact), QStringLiteral("Discussion individuelle"));
  auto* field = contact->findChild<ui::TextField*>();
  EXPECT_EQ(field->label()->text(), QStringLiteral("Identifiant du contact"));
  EXPECT_EQ(field->edit()->placeholderText(), QStringLiteral("Ex. tobrin"));
  // Blank: the dialog stays open.
  field->setText(QStringLiteral("   "));
  buttonLabelled(contact, u8("Créer"))->click();
  // Gives a wrongly accepted blank name time to close the dialog before the check.
  QTest::qWait(50);
  EXPECT_FALSE(contact->isFinished());
  // Padded on purpose: the snack bar and the page title below carry the bare username, so the
  // input is trimmed before the lookup. Return confirms the dialog just as its button does.
  field->setText(QStringLiteral("  ") + b->username + QStringLiteral(" "));
  QTest::keyClick(field->edit(), Qt::Key_Return);
  ASSERT_TRUE(wa.snackShows(u8("Discussion créée avec ") + b->username));
  // Depth 2 means the new discussion lies on top of the list; popping it brings the list back and
  // starts a load.
  ASSERT_TRUE(spinUntil([&] { return wa.navigator->depth() == 2; }));
  EXPECT_EQ(wa.navigator->top()->objectName(), QStringLiteral("discussionScreen"));
  EXPECT_EQ(static_cast<ui::Page*>(wa.navigator->top())->title(), b->username);
  wa.navigator->pop();

  // A: a group with a name, from the welcome panel's button (once the full
  // load that follows the closed discussion has ended).
  ASSERT_TRUE(spinUntil([&] { return wa.screen->body() == ConversationsScreen::Body::List; }));
  // Row 0 is the welcome panel, which opens the same choice as the floating button.
  buttonLabelled(wa.screen->listView()->rowWidget(0), QStringLiteral("Nouvelle discussion"))->click();
  choice = openOverlay(wa.window.get());
  ASSERT_NE(choice, nullptr);
  buttonLabelled(choice, QStringLiteral("Discussion de groupe"))->click();
  ASSERT_TRUE(spinUntil([&] {
    auto open = ui::Overlay::openIn(wa.window.get());
    return open.size() == 1 && open[0] != choice;
  }));
  contact = ui::Overlay::openIn(wa.window.get())[0];
  EXPECT_EQ(overlayTitle(contact), QStringLiteral("Premier participant du groupe"));
  contact->findChild<ui::TextField*>()->setText(b->username);
  buttonLabelled(contact, u8("Créer"))->click();
  // The contact is answered first and the name asked afterwards, so this is the third dialog in a
  // row and gets the same wait for a different overlay.
  ASSERT_TRUE(spinUntil([&] {
    auto open = ui::Overlay::openIn(wa.window.get());
    return open.size() == 1 && open[0] != contact;
  }));
  ui::Overlay* naming = ui::Overlay::openIn(wa.window.get())[0];
  EXPECT_EQ(overlayTitle(naming), QStringLiteral("Nom commun du groupe"));
  auto* nameField = naming->findChild<ui::TextField*>();
  EXPECT_EQ(nameField->label()->text(), QStringLiteral("Nom visible par tous les participants"));
  EXPECT_EQ(nameField->edit()->placeholderText(), u8("Ex. Équipe de rugby"));
  // At most 80 characters as shown: an emoji of two code units counts once.
  QString rugby, eightyOne;
  // The first 80 balls go to one string and the last to the other. In a QString the 80 take 160
  // code units, so a limit counted in code units would cut the text at 40 balls.
  for (int i = 0; i < 81; ++i) (i < 80 ? rugby : eightyOne) += u8("🏉");
  nameField->setText(rugby + eightyOne);
  EXPECT_EQ(nameField->text(), rugby);
  EXPECT_EQ(naming->findChild<QLabel*>(QStringLiteral("counter"))->text(), QStringLiteral("80/80"));
  const QString name = u8("Cœur d’écolier");
  // The counter shows the text as typed: 14 characters and two spaces make 16. The snack bar and
  // the title then show the name without those spaces.
  nameField->setText(QStringLiteral(" ") + name + QStringLiteral(" "));
  EXPECT_EQ(naming->findChild<QLabel*>(QStringLiteral("counter"))->text(), QStringLiteral("16/80"));
  buttonLabelled(naming, QStringLiteral("Créer le groupe"))->click();
  ASSERT_TRUE(wa.snackShows(u8("Groupe « ") + name + u8(" » créé avec ") + b->username));
  ASSERT_TRUE(spinUntil([&] { return wa.navigator->depth() == 2; }));
  EXPECT_EQ(static_cast<ui::Page*>(wa.navigator->top())->title(), name);
  wa.navigator->pop();

  // B: both appear after a sync pass, which also joined their groups.
  const QString direct = a->username + QStringLiteral(", ") + b->username;
  ASSERT_TRUE(spinUntil([&] { return wb.cards() == 2; }));
  // The group, created second, is expected first.
  EXPECT_EQ(wb.titles(), (QStringList{name, direct}));
  // The cards come from the server's list, the groups from the engine of B on this device, so the
  // second is awaited separately and with a limit of its own.
  ASSERT_TRUE(spinUntil(
      [&] {
        return run(b->mls().hasLocalGroup(wb.card(name)->data().id)) &&
               run(b->mls().hasLocalGroup(wb.card(direct)->data().id));
      },
      20000));
  EXPECT_TRUE(wb.card(name)->avatarWidget()->avatar().groupIcon);
  EXPECT_FALSE(wb.card(direct)->avatarWidget()->avatar().groupIcon);
  // The title begins with the username of A, and the initial is its first letter in upper case.
  EXPECT_EQ(wb.card(direct)->avatarWidget()->avatar().initial, a->username.left(1).toUpper());
  EXPECT_EQ(wb.card(direct)->subtitleLabel()->text(), QStringLiteral("2 comptes participants"));
  EXPECT_EQ(
      wb.screen->listView()->rowWidget(1)->findChild<QLabel*>(QStringLiteral("conversationCount"))->text(),
      QStringLiteral("2 discussions"));

  // Search, from the app bar: both sides folded.
  wb.screen->searchToggle()->click();
  EXPECT_TRUE(wb.screen->isSearching());
  EXPECT_EQ(wb.screen->searchToggle()->toolTip(), QStringLiteral("Fermer la recherche"));
  ASSERT_TRUE(wb.screen->appBarSearchField()->isVisible());
  EXPECT_EQ(wb.screen->appBarSearchField()->placeholderText(), QStringLiteral("Rechercher une discussion"));
  // Each query differs from the name in case, accents, the ligature or outer spaces, and each must
  // leave the group alone in the list.
  for (const char* query : {"coeur", "CŒUR", "ÉCOL", "  d’éco "}) {
    SCOPED_TRACE(query);
    wb.screen->appBarSearchField()->setText(u8(query));
    EXPECT_EQ(wb.titles(), QStringList{name});
  }
  wb.screen->appBarSearchField()->setText(QStringLiteral("zzz"));
  EXPECT_EQ(wb.screen->body(), ConversationsScreen::Body::NoMatch);
  // Closing the search also clears the query, which brings back both cards.
  wb.screen->searchToggle()->click();
  EXPECT_FALSE(wb.screen->isSearching());
  EXPECT_TRUE(wb.screen->query().isEmpty());
  EXPECT_EQ(wb.cards(), 2);
  // From the field in the list; nothing found replaces the list, field included.
  QLineEdit* inList = wb.screen->listSearchField();
  EXPECT_EQ(inList->placeholderText(), QStringLiteral("Rechercher un contact ou une discussion"));
  inList->setText(QStringLiteral("ECOLIER"));
  EXPECT_EQ(wb.titles(), QStringList{name});
  inList->setText(QStringLiteral("personne"));
  EXPECT_EQ(wb.screen->body(), ConversationsScreen::Body::NoMatch);
  EXPECT_EQ(wb.screen->query(), QStringLiteral("personne"));
  // The search field of the list vanished with the list, so the way out is the app bar. After one
  // full round of the toggle the query typed in the list is gone and both cards are back.
  wb.screen->searchToggle()->click();
  wb.screen->searchToggle()->click();
  EXPECT_EQ(wb.cards(), 2);

  // Hide, after its confirmation; the hidden list brings it back.
  const QString directId = wb.card(direct)->data().id;
  // The action for the hidden list shows up once there is something hidden.
  EXPECT_FALSE(wb.screen->hiddenAction()->isVisible());
  wb.chooseInMenu(wb.card(direct), "Masquer sur cet appareil");
  ui::Overlay* confirm = openOverlay(wb.window.get());
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(overlayTitle(confirm), QStringLiteral("Retirer cette discussion ?"));
  EXPECT_EQ(confirm->findChild<QLabel*>(QStringLiteral("dialogText"))->text(),
            u8("« ") + direct +
                u8(" » sera masquée sur cet appareil. Les messages, les clés de chiffrement et les autres "
                   "participants ne seront pas supprimés."));
  buttonLabelled(confirm, QStringLiteral("Masquer"))->click();
  ASSERT_TRUE(spinUntil([&] { return wb.cards() == 1 && wb.screen->hiddenConversations().size() == 1; }));
  // The store keeps "1" for a hidden conversation, the value the visibility filter sorts into its
  // hidden list.
  EXPECT_EQ(run(b->session.readConversationVisibility(b->accountId, directId)), QStringLiteral("1"));
  ASSERT_TRUE(wb.screen->hiddenAction()->isVisible());
  wb.screen->hiddenAction()->click();
  ui::Overlay* hiddenList = openOverlay(wb.window.get());
  ASSERT_NE(hiddenList, nullptr);
  EXPECT_EQ(overlayTitle(hiddenList), u8("Discussions masquées"));
  buttonLabelled(hiddenList, direct)->click();
  ASSERT_TRUE(spinUntil([&] { return wb.cards() == 2 && wb.screen->hiddenConversations().empty(); }));
  // Restoring removes the stored value instead of writing another one, so the conversation is
  // again as if it had not been hidden.
  EXPECT_FALSE(run(b->session.readConversationVisibility(b->accountId, directId)).has_value());

  // Local deletion: cancelled first, then confirmed.
  wb.chooseInMenu(wb.card(direct), "Supprimer localement");
  confirm = openOverlay(wb.window.get());
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(overlayTitle(confirm), QStringLiteral("Supprimer la discussion de cet appareil ?"));
  buttonLabelled(confirm, QStringLiteral("Annuler"))->click();
  // Time for a deletion that ignored the cancel to show itself.
  QTest::qWait(200);
  EXPECT_EQ(wb.cards(), 2);
  wb.chooseInMenu(wb.card(direct), "Supprimer localement");
  confirm = openOverlay(wb.window.get());
  ASSERT_NE(confirm, nullptr);
  buttonLabelled(confirm, QStringLiteral("Supprimer localement"))->click();
  ASSERT_TRUE(spinUntil([&] { return wb.cards() == 1; }));
  // A deleted conversation leaves the list without joining the hidden ones, so the interface
  // offers no way to bring it back.
  EXPECT_TRUE(wb.screen->hiddenConversations().empty());
  EXPECT_TRUE(run(b->session.isConversationDeleted(b->accountId, directId)));
  // Hiding it later is refused by the store; restoring it too.
  EXPECT_THROW(run(b->session.hideConversation(b->accountId, directId)), StateError);

  // A hidden conversation deleted meanwhile cannot be restored.
  wb.chooseInMenu(wb.card(name), "Masquer sur cet appareil");
  confirm = openOverlay(wb.window.get());
  ASSERT_NE(confirm, nullptr);
  buttonLabelled(confirm, QStringLiteral("Masquer"))->click();
  // With its last card hidden, the screen shows the empty body although the hidden list still has
  // an entry.
  ASSERT_TRUE(spinUntil([&] { return wb.screen->body() == ConversationsScreen::Body::Empty; }));
  const QString groupId = jsonText(wb.screen->hiddenConversations()[0]["id"]);
  // Paused so that no pass reloads the hidden list in the meantime.
  ui::LifecycleHub::instance().setState(ui::AppLifecycleState::inactive);
  // Written straight to the store behind the screen's back: its hidden list is now out of date and
  // still offers the group. The restore has to notice this in the store and report it.
  run(b->session.markConversationDeleted(b->accountId, groupId));
  wb.screen->hiddenAction()->click();
  hiddenList = openOverlay(wb.window.get());
  ASSERT_NE(hiddenList, nullptr);
  buttonLabelled(hiddenList, name)->click();
  EXPECT_TRUE(
      wb.snackShows(u8("Restauration impossible : Bad state: Discussion supprimée ou déjà restaurée")));
}

TEST_F(ConversationsScreenTest, AJoinCodeSendsItsRequestAndShowsItsSnackBarForFourSeconds) {
  ScreenWindow wa(*a);
  ASSERT_TRUE(wa.loaded());
  // B's group and its one-time code.
  const Json group = run(b->api->createConversation(QStringLiteral("group"), QStringLiteral("Rugby")));
  const QString groupId = jsonText(group["id"]);
  const QString code = jsonText(run(b->api->createConversationInvite(groupId, QString()))["invite_code"]);

  struct Case {
    const char* way;
    QString typed;
    QString snack;
    bool timed;  // the real snack-bar time, else a short one
  };
  // The refused code runs with a short snack bar to save time; the accepted one keeps the real
  // duration and is measured. Both are typed with outer spaces, and the real one has to be trimmed
  // to be accepted.
  const Case cases[] = {
      {"app bar", QStringLiteral(" ZZZZ-ZZZZ "),
       u8("Code non accepté. Vérifiez les 8 caractères et sa validité (15 minutes). Détail : "
          "ApiException(404, invite_not_found)"),
       false},
      {"choice", QStringLiteral("  ") + code + QStringLiteral(" "),
       u8("Demande envoyée. Un participant doit maintenant l’accepter."), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    // Emplaced for the untimed row alone and destroyed at the end of each pass, so the timed row
    // runs without any override.
    std::optional<ui::IntervalOverride> shortSnackBar;
    if (!c.timed) shortSnackBar.emplace(ui::Interval::SnackBar, std::chrono::milliseconds(300));
    if (QString::fromLatin1(c.way) == QStringLiteral("app bar")) {
      wa.screen->findChild<QToolButton*>(QStringLiteral("Rejoindre une discussion avec un code"))->click();
    } else {
      wa.screen->floatingButton()->click();
      ui::Overlay* choice = openOverlay(wa.window.get());
      ASSERT_NE(choice, nullptr);
      buttonLabelled(choice, QStringLiteral("Rejoindre avec un code"))->click();
      // The choice gives way to the code dialog, so the swap is awaited here. From the app bar the
      // dialog opens directly and is expected to be there as soon as the click returns.
      ASSERT_TRUE(spinUntil([&] {
        auto open = ui::Overlay::openIn(wa.window.get());
        return open.size() == 1 && open[0] != choice;
      }));
    }
    ui::Overlay* dialog = ui::Overlay::openIn(wa.window.get()).at(0);
    EXPECT_EQ(overlayTitle(dialog), QStringLiteral("Rejoindre avec un code"));
    auto* field = dialog->findChild<ui::TextField*>();
    EXPECT_EQ(field->label()->text(), u8("Code reçu"));
    EXPECT_EQ(field->edit()->placeholderText(), QStringLiteral("AB12-CD34"));
    QStringList lines;
    for (QLabel* l : dialog->findChildren<QLabel*>()) lines << l->text();
    EXPECT_TRUE(lines.contains(u8("Demandez ce code à un participant de la discussion.")));
    field->setText(c.typed);
    // The snack bar stays its time: at least that long after the press,
    // which comes before it, and not much longer after it was seen, which
    // comes after it (the request in between takes what a busy machine
    // gives it).
    QElapsedTimer pressed;
    pressed.start();
    buttonLabelled(dialog, QStringLiteral("Rejoindre"))->click();
    ASSERT_TRUE(wa.snackShows(c.snack));
    QElapsedTimer seen;
    seen.start();
    ASSERT_TRUE(spinUntil([&] { return wa.snack() != c.snack; }));
    // Four seconds less 5 % is 4000 - 200 = 3800. The upper bound is wide because it guards
    // against a bar that stays, not against a slow machine.
    if (c.timed) {
      // Qt's coarse timers may fire up to 5 % early.
      EXPECT_GE(pressed.elapsed(), 3800);
      EXPECT_LT(seen.elapsed(), 9000);
    }
  }
  // The request reached the conversation: B sees A's claim; nothing was reloaded.
  const Json claims = run(b->api->conversationInviteClaims(groupId));
  // A single claim: the refused code left none behind.
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(jsonText(claims[0]["account_id"]), a->accountId);
  // A still has no conversation, since a claim gives no membership until a participant accepts it.
  EXPECT_EQ(wa.screen->body(), ConversationsScreen::Body::Empty);
}

TEST_F(ConversationsScreenTest, OnlyTheNewestLoadShowsAndAFailedSilentLoadKeepsTheList) {
  const QString first = run(a->mls().createDiscussion(a->contact(*b), QStringLiteral("direct")));
  ScreenWindow wb(*b);
  ASSERT_TRUE(wb.loaded());
  ASSERT_EQ(wb.cards(), 1);

  // A silent load held after its fetch, then a full one after a second conversation.
  CompletionSignal release;
  bool held = false;
  // Each load takes the next generation number, so the one about to start is known in advance and
  // the gate can hold that load while letting the others pass.
  const int delayed = wb.screen->loadGeneration() + 1;
  wb.screen->setLoadGate([&, delayed](int generation) -> QCoro::Task<> {
    if (generation != delayed) co_return;
    held = true;
    co_await release;
  });
  bool olderDone = false;
  auto older = [&]() -> QCoro::Task<> {
    co_await wb.screen->_load(true);
    olderDone = true;
  };
  // A task starts as soon as it is called and runs up to its first suspension. It is kept in a
  // variable because the load is still in progress when the next lines run.
  QCoro::Task<> olderTask = older();
  ASSERT_TRUE(spinUntil([&] { return held; }));
  // Created after the held load had fetched its list. That load therefore carries one conversation
  // and the full load two; if the older result were applied on release, the count would fall back
  // from 2 to 1.
  run(a->mls().createDiscussion(a->contact(*b), QStringLiteral("group"), QStringLiteral("Deuxième")));
  run(wb.screen->_load(false));
  EXPECT_EQ(wb.titles().size(), 2);
  release.complete();
  ASSERT_TRUE(spinUntil([&] { return olderDone; }));
  EXPECT_EQ(wb.titles().size(), 2);
  // An empty gate lets the loads below run without being held.
  wb.screen->setLoadGate({});

  // A silent load that fails changes nothing; a full one shows its error.
  hook("/test/canned", {{"method", "GET"},
                        {"path", "/api/v1/conversations"},
                        {"status", 500},
                        {"content_type", "application/json"},
                        {"body", R"({"error":"boom"})"},
                        {"times", 2}});
  // The two canned answers are used up by this load and the full one after it, so the retry
  // reaches the server's real list. A silent failure leaves no trace here because a list is
  // already on show.
  run(wb.screen->_load(true));
  EXPECT_EQ(wb.screen->body(), ConversationsScreen::Body::List);
  EXPECT_EQ(wb.cards(), 2);
  EXPECT_FALSE(wb.screen->errorText().has_value());
  run(wb.screen->_load(false));
  EXPECT_EQ(wb.screen->body(), ConversationsScreen::Body::Error);
  EXPECT_EQ(wb.screen->errorText(), QStringLiteral("ApiException(500, boom)"));
  EXPECT_TRUE(wb.screen->bodyWidget(ConversationsScreen::Body::Error)->isVisible());
  buttonLabelled(wb.screen, u8("Réessayer"))->click();
  ASSERT_TRUE(spinUntil([&] { return wb.screen->body() == ConversationsScreen::Body::List; }));
  EXPECT_EQ(wb.cards(), 2);
  EXPECT_FALSE(first.isEmpty());

  // Pulling the list down from its top, or F5, runs a full load; a short drag does not.
  struct Pull {
    const char* way;
    int distance;  // 0: F5
    bool loads;
  };
  // The two drags lie on either side of the distance that triggers a load: 30 pixels is too short,
  // 120 is enough. F5 is sent to the search field, so it must work while the user is typing there.
  for (const Pull& p : {Pull{"F5", 0, true}, Pull{"short drag", 30, false}, Pull{"pull", 120, true}}) {
    SCOPED_TRACE(p.way);
    ASSERT_TRUE(wb.loaded());
    // Taken after everything has settled, so that a difference of one comes from the gesture.
    const int before = wb.screen->loadGeneration();
    QWidget* target = wb.screen->listView()->rowWidget(1);
    if (p.distance == 0) {
      QTest::keyClick(wb.screen->listSearchField(), Qt::Key_F5);
    } else {
      QTest::mousePress(target, Qt::LeftButton, {}, QPoint(20, 10));
      // Moved in steps of 10 pixels, so the row sees a drag in progress and not one jump.
      for (int y = 10; y <= 10 + p.distance; y += 10) QTest::mouseMove(target, QPoint(20, y));
      QTest::mouseRelease(target, Qt::LeftButton, {}, QPoint(20, 10 + p.distance));
    }
    // Checked without waiting: the load must have started by the time the key or mouse event
    // returns, and as a full one, which isLoading shows.
    EXPECT_EQ(wb.screen->loadGeneration(), before + (p.loads ? 1 : 0));
    EXPECT_EQ(wb.screen->isLoading(), p.loads);
  }
  ASSERT_TRUE(wb.loaded());
  EXPECT_EQ(wb.cards(), 2);
}

TEST_F(ConversationsScreenTest, ASilentLoadThatOvertakesAFullOneAndFailsEndsTheSpinnerWithItsError) {
  run(a->mls().createDiscussion(a->contact(*b), QStringLiteral("direct")));
  ScreenWindow wb(*b);
  ASSERT_TRUE(wb.loaded());

  // A full load held after its fetch, its spinner shown.
  CompletionSignal release;
  bool held = false;
  // The number the next load will take, so the gate holds the full load and lets the silent one
  // through.
  const int full = wb.screen->loadGeneration() + 1;
  wb.screen->setLoadGate([&, full](int generation) -> QCoro::Task<> {
    if (generation != full) co_return;
    held = true;
    co_await release;
  });
  bool fullDone = false;
  auto fullLoad = [&]() -> QCoro::Task<> {
    co_await wb.screen->_load(false);
    fullDone = true;
  };
  QCoro::Task<> fullTask = fullLoad();
  ASSERT_TRUE(spinUntil([&] { return held; }));
  // The full load has its list in hand but has not shown it, so the spinner is still up.
  EXPECT_EQ(wb.screen->body(), ConversationsScreen::Body::Spinner);

  // A silent load overtakes it and fails: its error replaces the spinner.
  hook("/test/canned", {{"method", "GET"},
                        {"path", "/api/v1/conversations"},
                        {"status", 500},
                        {"content_type", "application/json"},
                        {"body", R"({"error":"boom"})"}});
  // The silent load takes the next generation, which makes the held one outdated. As the held one
  // may no longer touch the screen, nobody else could end the spinner, and the failure has to be
  // shown although the load was silent.
  run(wb.screen->_load(true));
  EXPECT_FALSE(wb.screen->isLoading());
  EXPECT_EQ(wb.screen->body(), ConversationsScreen::Body::Error);
  EXPECT_EQ(wb.screen->errorText(), QStringLiteral("ApiException(500, boom)"));
  ASSERT_NE(buttonLabelled(wb.screen, u8("Réessayer")), nullptr);

  // The overtaken load changes nothing when it ends; "Réessayer" loads the list.
  release.complete();
  ASSERT_TRUE(spinUntil([&] { return fullDone; }));
  // The released load did fetch a valid list, yet it is dropped because a newer load has already
  // decided what the screen shows.
  EXPECT_EQ(wb.screen->body(), ConversationsScreen::Body::Error);
  wb.screen->setLoadGate({});
  buttonLabelled(wb.screen, u8("Réessayer"))->click();
  ASSERT_TRUE(spinUntil([&] { return wb.screen->body() == ConversationsScreen::Body::List; }));
  EXPECT_EQ(wb.cards(), 1);
}

TEST_F(ConversationsScreenTest, ScrolledToItsEndTheListKeepsTheLastCardsMenuClearOfTheFloatingButton) {
  // Conversations on the server only: the list needs no group to show them.
  const int count = 8;
  for (int i = 0; i < count; ++i) {
    const Json created =
        run(a->api->createConversation(QStringLiteral("group"), QStringLiteral("Groupe %1").arg(i + 1)));
    // Created by A, so B has to be added before the group appears in the list of B.
    run(a->api->addConversationMember(jsonText(created["id"]), b->accountId));
  }
  // Run at a narrow and a wide window, as the place of the floating button relative to the cards
  // depends on the width.
  for (const int width : {600, 1000}) {
    SCOPED_TRACE(width);
    ScreenWindow wb(*b, width);
    ASSERT_TRUE(wb.loaded());
    ASSERT_EQ(wb.cards(), count);
    QScrollBar* bar = wb.screen->listView()->verticalScrollBar();
    // Without a list longer than its viewport there would be nothing to scroll and the check below
    // would prove little.
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    // Lets the scroll and its layout take effect before positions are read.
    QApplication::processEvents();
    auto* last = qobject_cast<ConversationCard*>(
        wb.screen->listView()->rowWidget(ConversationListModel::kFixedRows + count - 1));
    ASSERT_NE(last, nullptr);
    QToolButton* menu = last->menuButton();
    // The menu button and the viewport are brought into the coordinates of the screen. geometry()
    // of the floating button is relative to its parent, so the comparison below counts on that
    // parent being the screen.
    const QRect menuRect(menu->mapTo(wb.screen, QPoint(0, 0)), menu->size());
    const QRect viewport(wb.screen->listView()->viewport()->mapTo(wb.screen, QPoint(0, 0)),
                         wb.screen->listView()->viewport()->size());
    // Checked first, since a menu button scrolled out of view would also avoid the floating
    // button.
    EXPECT_TRUE(viewport.contains(menuRect));
    EXPECT_FALSE(menuRect.intersects(wb.screen->floatingButton()->geometry()));
  }
}

TEST_F(ConversationsScreenTest, TheTimerStopsInTheBackgroundAndResumesWithAPass) {
  const QString conversation = run(a->mls().createDiscussion(a->contact(*b), QStringLiteral("direct")));
  // An optional, so that the interval can be replaced in the middle of the test.
  std::optional<ui::IntervalOverride> fastPolls(std::in_place, ui::Interval::ConversationsPoll,
                                                std::chrono::milliseconds(250));
  ScreenWindow wb(*b);
  ASSERT_TRUE(wb.loaded());
  EXPECT_TRUE(wb.screen->isSyncTimerRunning());
  // The first pass joined the welcome: B's queue is empty.
  ASSERT_TRUE(spinUntil([&] { return b->queue().empty(); }));

  // The states follow one another without a resume in between, and each one must leave the screen
  // paused with its timer stopped.
  for (const ui::AppLifecycleState state :
       {ui::AppLifecycleState::inactive, ui::AppLifecycleState::hidden, ui::AppLifecycleState::paused}) {
    ui::LifecycleHub::instance().setState(state);
    EXPECT_TRUE(wb.screen->isPaused());
    EXPECT_FALSE(wb.screen->isSyncTimerRunning());
  }
  // A pass begun before the pause may still be running and would fetch the message sent next, so
  // it is waited out first.
  ASSERT_TRUE(spinUntil([&] { return !wb.screen->isSyncing(); }));
  a->send(conversation, QStringLiteral("pendant la pause"));
  ASSERT_EQ(b->queue().size(), 1u);
  QTest::qWait(1000);  // four intervals
  // The message still waits on the server, and nothing was stored locally either.
  EXPECT_EQ(b->queue().size(), 1u);
  EXPECT_TRUE(b->texts(conversation).isEmpty());

  // Back in front with an interval no tick of this test reaches: a pass at once.
  fastPolls.reset();
  fastPolls.emplace(ui::Interval::ConversationsPoll, std::chrono::hours(1));
  ui::LifecycleHub::instance().setState(ui::AppLifecycleState::resumed);
  EXPECT_FALSE(wb.screen->isPaused());
  // The timer restarts with an interval of an hour, so the emptied queue below can be the work of
  // the resume alone.
  EXPECT_TRUE(wb.screen->isSyncTimerRunning());
  ASSERT_TRUE(spinUntil([&] { return b->queue().empty(); }));
  EXPECT_EQ(b->texts(conversation), QStringList{QStringLiteral("pendant la pause")});
}

TEST_F(ConversationsScreenTest, CreationFailuresDismissalsAndOpeningACard) {
  const ui::IntervalOverride shortSnackBars(ui::Interval::SnackBar, std::chrono::milliseconds(300));
  ScreenWindow wa(*a);
  ASSERT_TRUE(wa.loaded());
  // Walks the dialogs of a new conversation up to the contact.
  auto startDirect = [&](const QString& typed) {
    wa.screen->_newConversation();
    ui::Overlay* choice = openOverlay(wa.window.get());
    ASSERT_NE(choice, nullptr);
    buttonLabelled(choice, QStringLiteral("Discussion individuelle"))->click();
    ASSERT_TRUE(spinUntil([&] {
      auto open = ui::Overlay::openIn(wa.window.get());
      return open.size() == 1 && open[0] != choice;
    }));
    ui::Overlay* contact = ui::Overlay::openIn(wa.window.get())[0];
    contact->findChild<ui::TextField*>()->setText(typed);
    buttonLabelled(contact, u8("Créer"))->click();
  };

  struct Case {
    const char* resolveAnswer;  // canned body of the contact lookup, or null for the server's own
    QString typed;
    QString snack;
  };
  // An id that is null and an id that is the text "null" both count as an incomplete answer. The
  // last row has no canned body, so the server itself refuses the unknown name with its 404.
  const Case cases[] = {
      {R"({"contact":{"username":"x","id":null}})", QStringLiteral("x"),
       u8("Impossible de créer la discussion : Exception: Réponse serveur incomplète")},
      {R"({"contact":{"username":"x","account_id":"null"}})", QStringLiteral("x"),
       u8("Impossible de créer la discussion : Exception: Réponse serveur incomplète")},
      {nullptr, QStringLiteral("personne-inconnue"),
       u8("Impossible de créer la discussion : ApiException(404, contact_not_found)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    if (c.resolveAnswer)
      hook("/test/canned", {{"method", "POST"},
                            {"path", "/api/v1/contacts/resolve"},
                            {"status", 200},
                            {"content_type", "application/json"},
                            {"body", c.resolveAnswer}});
    startDirect(c.typed);
    ASSERT_TRUE(wa.snackShows(c.snack));
    // Still at the list: a failed creation opens no discussion.
    EXPECT_EQ(wa.navigator->depth(), 1);
  }

  // A group whose name dialog is dismissed: nothing is created.
  ASSERT_TRUE(spinUntil([&] { return wa.snack().isEmpty(); }));
  wa.screen->_newConversation();
  ui::Overlay* choice = openOverlay(wa.window.get());
  ASSERT_NE(choice, nullptr);
  buttonLabelled(choice, QStringLiteral("Discussion de groupe"))->click();
  ASSERT_TRUE(spinUntil([&] {
    return ui::Overlay::openIn(wa.window.get()).size() == 1 &&
           ui::Overlay::openIn(wa.window.get())[0] != choice;
  }));
  ui::Overlay* contact = ui::Overlay::openIn(wa.window.get())[0];
  contact->findChild<ui::TextField*>()->setText(b->username);
  buttonLabelled(contact, u8("Créer"))->click();
  ASSERT_TRUE(spinUntil([&] {
    return ui::Overlay::openIn(wa.window.get()).size() == 1 &&
           ui::Overlay::openIn(wa.window.get())[0] != contact;
  }));
  // Escape goes to the name dialog, after the contact was already accepted. The creation must
  // therefore wait for the name and not begin with the contact.
  QTest::keyClick(ui::Overlay::openIn(wa.window.get())[0], Qt::Key_Escape);
  ASSERT_TRUE(spinUntil([&] { return ui::Overlay::openIn(wa.window.get()).empty(); }));
  // Time for a creation begun by mistake to reach the server, whose list is then read directly.
  // Its emptiness also covers the failed attempts above.
  QTest::qWait(300);
  EXPECT_TRUE(run(a->api->conversations()).empty());
  EXPECT_TRUE(wa.snack().isEmpty());

  // A card opens its discussion with its title; closing it loads the list again.
  run(a->mls().createDiscussion(a->contact(*b), QStringLiteral("group"), QStringLiteral("Atelier")));
  // A full load run by hand, so the card is there without waiting for a poll.
  run(wa.screen->_load(false));
  ConversationCard* card = wa.card(QStringLiteral("Atelier"));
  ASSERT_NE(card, nullptr);
  QTest::mouseClick(card, Qt::LeftButton);
  // The page is expected on the stack as soon as the click returns.
  ASSERT_EQ(wa.navigator->depth(), 2);
  EXPECT_EQ(static_cast<ui::Page*>(wa.navigator->top())->title(), QStringLiteral("Atelier"));
  EXPECT_EQ(wa.navigator->top()->property("conversationId").toString(), card->data().id);
  // Taken while the discussion is open, to tell the load started by closing it from earlier ones.
  const int before = wa.screen->loadGeneration();
  // The load is held until the test has seen it under way: on loopback it
  // can end before a look after it started.
  CompletionSignal release;
  bool held = false;
  wa.screen->setLoadGate([&](int) -> QCoro::Task<> {
    held = true;
    co_await release;
  });
  wa.navigator->pop();
  ASSERT_TRUE(spinUntil([&] { return held; }));
  EXPECT_GT(wa.screen->loadGeneration(), before);
  EXPECT_TRUE(wa.screen->isLoading());
  // Removed before the release, so that a load started from here on is not held; the one already
  // waiting goes on when the signal completes.
  wa.screen->setLoadGate({});
  release.complete();
  ASSERT_TRUE(wa.loaded());
  EXPECT_EQ(wa.titles(), QStringList{QStringLiteral("Atelier")});
}

TEST_F(ConversationsScreenTest, ResultsArrivingAfterTheScreenClosedAreDropped) {
  run(a->mls().createDiscussion(a->contact(*b), QStringLiteral("direct")));
  ScreenWindow wb(*b);
  ASSERT_TRUE(wb.loaded());
  CompletionSignal release;
  bool held = false;
  wb.screen->setLoadGate([&](int) -> QCoro::Task<> {
    held = true;
    co_await release;
  });
  bool loadEnded = false;
  // The pointer is copied into the closure, and after the load ends the lambda touches nothing but
  // loadEnded, so it can finish once the screen is gone.
  auto loading = [&, screen = wb.screen]() -> QCoro::Task<> {
    co_await screen->_load(false);
    loadEnded = true;
  };
  QCoro::Task<> load = loading();
  ASSERT_TRUE(spinUntil([&] { return held; }));
  // A confirmation open on a card, then the screen goes.
  wb.chooseInMenu(wb.card(a->username + QStringLiteral(", ") + b->username), "Masquer sur cet appareil");
  ASSERT_NE(openOverlay(wb.window.get()), nullptr);
  // A QPointer turns null when its object is destroyed, which the raw pointer in wb cannot tell.
  QPointer<ConversationsScreen> gone = wb.screen;
  wb.navigator->setBase(new QWidget());
  // A deleteLater waits for the event loop. Sending the deferred deletions by hand destroys the
  // screen here, while the load is still held at the gate.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(gone.isNull());
  // The load resumes with its screen destroyed and has to end without applying its list.
  release.complete();
  ASSERT_TRUE(spinUntil([&] { return loadEnded; }));
  // The dialog went with the screen and nothing was hidden.
  EXPECT_TRUE(spinUntil([&] { return ui::Overlay::openIn(wb.window.get()).empty(); }));
  // Time for a hide that outlived its dialog to reach the store.
  QTest::qWait(100);
  const Json list = run(b->api->conversations());
  ASSERT_EQ(list.size(), 1u);
  // No stored value means the conversation is still visible: the dialog closed with the screen
  // counted as a refusal.
  EXPECT_FALSE(run(b->session.readConversationVisibility(b->accountId, jsonText(list[0]["id"]))).has_value());
}
