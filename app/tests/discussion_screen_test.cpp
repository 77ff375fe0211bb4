// The discussion screen with real widgets on the offscreen platform, the
// real secure store, the real engine library and two clients signed in on a
// real relay server on loopback.
#include "screens/discussion_screen.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <memory>

#include "core/attachments/attachment_service.h"
#include "core/base/base64_codec.h"
#include "core/base/utf8.h"
#include "image_fixtures.h"
#include "models/message_list_model.h"
#include "relay_fixtures.h"
#include "screens/message_list_view.h"
#include "ui/intervals.h"
#include "ui/lifecycle.h"
#include "ui/navigator.h"
#include "ui/overlay.h"
#include "ui/snack_bar.h"

using mls_test::canned;
using mls_test::Client;
using mls_test::hook;
using mls_test::server;
using namespace image_fixtures;
using test_support::run;
using test_support::spinUntil;

// Texts in failures as they read.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// The stand-in file dialog: answers the file it was given, counting reads.
struct FakePicker : FilePicker {
  std::optional<PickedFile> next;
  int reads = 0;
  void offer(const QString& name, qint64 size, QByteArray bytes) {
    PickedFile f;
    f.name = name;
    f.size = size;
    f.read = [this, bytes] {
      ++reads;
      return mls::SecureBytes(reinterpret_cast<const uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
    };
    next = f;
  }
  QCoro::Task<std::optional<PickedFile>> pick(QWidget*) override {
    std::optional<PickedFile> f = next;
    co_return f;
  }
};

// The stand-in recorder: creates the file when started (as the platform's
// does) and writes the recording into it when stopped.
struct RecorderState {
  bool permission = true;
  QByteArray recording = QByteArray(
      "\x00\x00\x00\x18"
      "ftypM4A voice",
      17);
  QStringList started;
  int stops = 0;
};
struct StandInRecorder : AudioRecorder {
  explicit StandInRecorder(std::shared_ptr<RecorderState> s) : state(std::move(s)) {}
  std::shared_ptr<RecorderState> state;
  QString path;
  QCoro::Task<bool> hasPermission() override { co_return state->permission; }
  QCoro::Task<void> start(QString p) override {
    path = p;
    state->started << p;
    QFile f(p);
    f.open(QIODevice::WriteOnly);
    co_return;
  }
  QCoro::Task<std::optional<QString>> stop() override {
    ++state->stops;
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(state->recording);
    f.close();
    std::optional<QString> p = path;
    co_return p;
  }
};

// A window like the launcher's, with the discussion at the base of its page stack.
struct DiscussionWindow {
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  QPointer<DiscussionScreen> screen;
  std::shared_ptr<FakePicker> picker = std::make_shared<FakePicker>();
  std::shared_ptr<RecorderState> recorder = std::make_shared<RecorderState>();

  DiscussionWindow(Client& client, const QString& conversationId, int width = 1280) {
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* stack = new QStackedWidget(window.get());
    layout->addWidget(stack);
    auto* navigator = new ui::Navigator(stack);
    DiscussionScreenServices services;
    services.storage = client.storage;
    services.context = client.context;
    services.filePicker = picker;
    auto state = recorder;
    services.makeRecorder = [state] { return std::make_unique<StandInRecorder>(state); };
    screen = new DiscussionScreen(*client.api, conversationId, QStringLiteral("Titre donné"), services);
    navigator->setBase(screen);
    window->resize(width, 720);
    window->show();
  }

  bool ready() const {
    return spinUntil([&] { return !screen->isLoading(); }) && screen->isInteractive();
  }
  int rows() const { return screen->listModel()->rowCount(); }
  const MessageBubble& bubble(int row) const { return screen->listModel()->bubble(row); }
  // The row of the first bubble showing `text`, once there (-1 otherwise).
  int waitForBubble(const QString& text) const {
    int row = -1;
    spinUntil([&] {
      for (int i = 0; i < rows(); ++i)
        if (bubble(i).text == text) row = i;
      return row >= 0;
    });
    return row;
  }
  QString snack() const { return ui::SnackBarHost::of(window.get())->currentText(); }
  bool snackShows(const QString& text) const {
    return spinUntil([&] { return snack() == text; });
  }
  bool idle() const {
    return spinUntil([&] { return !screen->isSending(); });
  }
  void type(const QString& text) const {
    screen->composerField()->setFocus();
    screen->composerField()->setPlainText(text);
  }
  QPoint centreOf(int row) const { return screen->listView()->bubbleRect(row).center(); }
  void tap(int row) const {
    screen->listView()->scrollTo(screen->listModel()->index(row));
    QApplication::processEvents();
    QTest::mouseClick(screen->listView()->viewport(), Qt::LeftButton, {}, centreOf(row));
  }
  void rightClick(int row) const {
    screen->listView()->scrollTo(screen->listModel()->index(row));
    QApplication::processEvents();
    QWidget* viewport = screen->listView()->viewport();
    QContextMenuEvent event(QContextMenuEvent::Mouse, centreOf(row), viewport->mapToGlobal(centreOf(row)));
    QApplication::sendEvent(viewport, &event);
  }
  ui::Overlay* overlay() const {
    if (!spinUntil([&] { return ui::Overlay::openIn(window.get()).size() == 1; })) return nullptr;
    return ui::Overlay::openIn(window.get())[0];
  }
  // Presses the entry or button `label` of the open overlay.
  void choose(const QString& label) const {
    ui::Overlay* o = overlay();
    ASSERT_NE(o, nullptr) << label.toStdString();
    for (QPushButton* b : o->findChildren<QPushButton*>())
      if (b->text().trimmed() == label) {
        b->click();
        spinUntil([&] { return ui::Overlay::openIn(window.get()).empty(); });
        // The flow resumes from the event loop.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        return;
      }
    FAIL() << "no entry " << label.toStdString();
  }
  // The texts queued above the field, as their rows read: "text — caption".
  QList<QFrame*> queuedRows() const {
    QList<QFrame*> rows;
    for (QFrame* row : screen->findChildren<QFrame*>(QStringLiteral("queuedText")))
      if (row->isVisibleTo(screen)) rows << row;
    return rows;
  }
  QStringList queued() const {
    QStringList out;
    for (QFrame* row : queuedRows()) {
      const auto* text = row->findChild<QLabel*>(QStringLiteral("queuedTextBody"));
      const auto* caption = row->findChild<QLabel*>(QStringLiteral("queuedTextCaption"));
      out << (text ? text->text() : QString()) + u8(" — ") + (caption ? caption->text() : QString());
    }
    return out;
  }
  // Presses the button `label` of the queued text `index`.
  void pressQueued(int index, const QString& label) const {
    const QList<QFrame*> rows = queuedRows();
    ASSERT_LT(index, rows.size());
    for (QToolButton* b : rows[index]->findChildren<QToolButton*>())
      if (b->toolTip() == label) {
        b->click();
        return;
      }
    FAIL() << "no button " << label.toStdString();
  }
  QStringList overlayTexts() const {
    QStringList out;
    if (ui::Overlay* o = overlay())
      for (QLabel* l : o->findChildren<QLabel*>()) out << l->text();
    return out;
  }
};

struct ResumeAtEnd {
  ~ResumeAtEnd() { ui::LifecycleHub::instance().setState(ui::AppLifecycleState::resumed); }
};

// Waits until no receive pass of the client is under way: a screen closed
// mid-pass leaves it running over the client's REST client.
void settle(const Client& client) {
  spinUntil([&] { return !client.context->receiveLifecycle.isReceiving(); });
  spinUntil([] { return false; }, 100);
}

QStringList voiceFiles() {
  return QDir(QDir::tempPath()).entryList({QStringLiteral("merrowlantern-voice-*")}, QDir::Files);
}

class DiscussionScreenTest : public mls_test::TwoClientSuite {
 protected:
  void TearDown() override {
    hook("/test/release", relay_test::Json::object());
    settle(*a);
    settle(*b);
  }
  QString discussion() { return run(a->mls().createDiscussion(a->contact(*b), QStringLiteral("direct"))); }

  ui::IntervalOverride poll{ui::Interval::DiscussionPoll, std::chrono::milliseconds(150)};
  ResumeAtEnd resume;
};

}  // namespace

TEST(MessageList, ChangesOnlyTheRowsThatDiffer) {
  auto message = [](const char* id, const char* text) {
    LocalMessage m;
    m.id = QString::fromLatin1(id);
    m.text = u8(text);
    m.sentAt = 1;
    return m;
  };
  MessageListModel model;
  int inserted = 0, removed = 0, changed = 0, resets = 0;
  QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                   [&](auto, int f, int l) { inserted += l - f + 1; });
  QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                   [&](auto, int f, int l) { removed += l - f + 1; });
  QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](auto, auto) { ++changed; });
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });

  QList<LocalMessage> list;
  for (int i = 0; i < 5000; ++i) list << message(QByteArray::number(i).constData(), "x");
  model.setMessages(list);
  EXPECT_EQ(inserted, 5000);
  model.setMessages(list);  // the same list: nothing
  list << message("new", "nouveau");
  list[10].reactionCount = 1;
  model.setMessages(list);
  EXPECT_EQ(inserted, 5001);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(model.bubble(10).reactions, u8("👍 1"));
  list.removeAt(20);
  model.setMessages(list);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(model.rowCount(), 5000);
  EXPECT_EQ(model.bubble(20).id, QStringLiteral("21"));

  // A reply names the first message with the target id, else "Message précédent".
  LocalMessage once = message("once", "secret");
  once.viewOnce = true;
  LocalMessage toOnce = message("r1", "vu");
  toOnce.replyTo = QStringLiteral("once");
  LocalMessage toGone = message("r2", "perdu");
  toGone.replyTo = QStringLiteral("expired");
  const QList<LocalMessage> replies{once, toOnce, toGone};
  EXPECT_EQ(messageBubble(toOnce, replies).replyLine, u8("↪ Message à voir une fois"));
  EXPECT_EQ(messageBubble(toGone, replies).replyLine, u8("↪ Message précédent"));
  EXPECT_EQ(messageBubble(once, replies).content, MessageBubble::Content::ViewOnceReceived);
  once.outgoing = true;
  EXPECT_EQ(messageBubble(once, replies).text, u8("Message à voir une fois envoyé"));

  EXPECT_EQ(MessageBubbleDelegate::maxBubbleWidth(1280), 540);
  EXPECT_EQ(MessageBubbleDelegate::maxBubbleWidth(800), 656);
  EXPECT_EQ(MessageBubbleDelegate::maxBubbleWidth(600), 492);
}

// A new message keeps the reading position of a list scrolled up, and is
// followed by a list at its bottom.
TEST(MessageList, FollowsNewMessagesOnlyFromTheBottom) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  MessageListModel model;
  auto* view = new MessageListView(&model);
  layout->addWidget(view);
  window.resize(600, 400);
  window.show();
  QList<LocalMessage> list;
  auto arrive = [&](int n) {
    LocalMessage m;
    m.id = QStringLiteral("m%1").arg(n);
    m.text = QStringLiteral("Message numéro %1").arg(n);
    m.sentAt = n;
    list << m;
    model.setMessages(list);
  };
  for (int i = 0; i < 40; ++i) arrive(i);
  QScrollBar* bar = view->verticalScrollBar();
  ASSERT_TRUE(spinUntil([&] { return bar->maximum() > 0 && view->isAtBottom(); }));

  struct Case {
    const char* name;
    bool fromBottom;
  };
  const Case cases[] = {{"scrolled up", false}, {"at the bottom", true}, {"scrolled up again", false}};
  int next = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int position = c.fromBottom ? bar->maximum() : bar->maximum() / 3;
    bar->setValue(position);
    const int maximum = bar->maximum();
    arrive(next++);
    ASSERT_TRUE(spinUntil([&] { return bar->maximum() > maximum; }));
    spinUntil([] { return false; }, 100);  // a follow would have happened by now
    if (c.fromBottom) {
      EXPECT_TRUE(view->isAtBottom());
    } else {
      EXPECT_EQ(bar->value(), position);
    }
  }
}

// Stopping a recording waits for the recorder's signal: the wait also ends
// when the recorder goes (with its screen) before the signal comes.
TEST(VoiceRecorder, AWaitForTheRecorderEndsWhenItGoes) {
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "destroyed" : "signalled");
    auto sender = std::make_unique<QTimer>();
    sender->setSingleShot(true);
    std::optional<bool> answer;
    auto wait = [&answer](QTimer* timer) -> QCoro::Task<> {
      answer = co_await signalOrEnd(timer, &QTimer::timeout);
    };
    QCoro::Task<> waiting = wait(sender.get());
    if (destroyed) {
      sender.reset();
    } else {
      sender->start(0);
    }
    EXPECT_TRUE(spinUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer, std::optional<bool>(!destroyed));
  }
}

TEST_F(DiscussionScreenTest, TextsRepliesReactionsViewOnceAndEphemeralReachTheOtherSide) {
  const QString conversation = discussion();
  DiscussionWindow alba(*a, conversation);
  DiscussionWindow bruno(*b, conversation, 600);
  ASSERT_TRUE(alba.ready());
  ASSERT_TRUE(bruno.ready());  // its start joined the group
  EXPECT_EQ(bruno.screen->body(), DiscussionScreen::Body::Empty);

  // A text, sent with the button; spaces alone send nothing.
  alba.type(QStringLiteral("   "));
  alba.screen->sendButton()->click();
  QApplication::processEvents();
  EXPECT_FALSE(alba.screen->isSending());
  alba.type(u8("Bonjour Bruno, ça va ?"));
  alba.screen->sendButton()->click();
  const int hello = bruno.waitForBubble(u8("Bonjour Bruno, ça va ?"));
  ASSERT_GE(hello, 0);
  EXPECT_FALSE(bruno.bubble(hello).outgoing);
  ASSERT_TRUE(alba.idle());
  EXPECT_TRUE(alba.screen->composerField()->toPlainText().isEmpty());
  EXPECT_TRUE(alba.bubble(alba.waitForBubble(u8("Bonjour Bruno, ça va ?"))).outgoing);

  // A reply, chosen by press and hold, sent with Enter; Shift+Enter breaks the line.
  bruno.screen->listView()->scrollTo(bruno.screen->listModel()->index(hello));
  QApplication::processEvents();
  QTest::mousePress(bruno.screen->listView()->viewport(), Qt::LeftButton, {}, bruno.centreOf(hello));
  ASSERT_NE(bruno.overlay(), nullptr);
  QTest::mouseRelease(bruno.screen->listView()->viewport(), Qt::LeftButton, {}, bruno.centreOf(hello));
  bruno.choose(u8("Répondre"));
  ASSERT_TRUE(spinUntil([&] { return bruno.screen->replyTarget().has_value(); }));
  EXPECT_EQ(bruno.screen->findChild<QLabel*>(QStringLiteral("replyPreview"))->text(),
            u8("Bonjour Bruno, ça va ?"));
  bruno.type(u8("Très bien"));
  bruno.screen->composerField()->moveCursor(QTextCursor::End);
  QTest::keyClick(bruno.screen->composerField(), Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(bruno.screen->composerField(), QStringLiteral("merci"));
  QTest::keyClick(bruno.screen->composerField(), Qt::Key_Return);
  const int reply = alba.waitForBubble(u8("Très bien\nmerci"));
  ASSERT_GE(reply, 0);
  EXPECT_EQ(alba.bubble(reply).replyLine, u8("↪ Bonjour Bruno, ça va ?"));
  ASSERT_TRUE(bruno.idle());
  EXPECT_FALSE(bruno.screen->replyTarget().has_value());

  // A reaction, from the actions of a right click.
  alba.rightClick(reply);
  alba.choose(u8("Réagir"));
  ASSERT_TRUE(spinUntil([&] { return alba.bubble(reply).reactions == u8("👍 1"); }));
  const int reacted = bruno.waitForBubble(u8("Très bien\nmerci"));
  ASSERT_TRUE(spinUntil([&] { return bruno.bubble(reacted).reactions == u8("👍 1"); }));

  // A view-once text: its mode applies to that message only.
  alba.screen->modeButton()->click();
  alba.choose(u8("Voir une fois"));
  ASSERT_TRUE(spinUntil([&] { return alba.screen->viewOnceMode(); }));
  EXPECT_EQ(alba.screen->modeButton()->toolTip(), u8("Mode : voir une fois"));
  alba.type(QStringLiteral("Le code est 4321"));
  alba.screen->sendButton()->click();
  ASSERT_TRUE(alba.idle());
  EXPECT_EQ(alba.screen->modeButton()->toolTip(), u8("Mode : normal"));
  ASSERT_GE(alba.waitForBubble(u8("Message à voir une fois envoyé")), 0);
  const int once = bruno.waitForBubble(u8("Voir une fois"));
  ASSERT_GE(once, 0);
  EXPECT_EQ(bruno.bubble(once).content, MessageBubble::Content::ViewOnceReceived);
  const QString onceId = bruno.bubble(once).id;
  EXPECT_FALSE(bruno.screen->messages()[once].expiresAt.has_value());
  bruno.tap(once);
  ui::Overlay* dialog = bruno.overlay();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(bruno.overlayTexts().contains(u8("Message à voir une fois")));
  EXPECT_TRUE(bruno.overlayTexts().contains(QStringLiteral("Le code est 4321")));
  // Gone from the list and the archive before the text shows.
  EXPECT_EQ(bruno.screen->listModel()->rowOf(onceId), -1);
  for (const LocalMessage& m : b->messages(conversation)) {
    EXPECT_NE(m.id, onceId);
  }
  // Neither a press beside it nor Escape closes it.
  QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(2, 2));
  QTest::keyClick(dialog, Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_EQ(ui::Overlay::openIn(bruno.window.get()).size(), 1u);
  bruno.choose(u8("Fermer"));

  // An ephemeral text carries an expiry an hour ahead; the next one none.
  alba.screen->modeButton()->click();
  alba.choose(u8("Éphémère — 1 heure"));
  ASSERT_TRUE(spinUntil([&] { return alba.screen->messageExpiryMs().has_value(); }));
  EXPECT_EQ(alba.screen->modeButton()->toolTip(), u8("Mode : éphémère"));
  const qint64 before = QDateTime::currentMSecsSinceEpoch();
  alba.type(u8("Éphémère"));
  alba.screen->sendButton()->click();
  ASSERT_TRUE(alba.idle());
  alba.type(QStringLiteral("Permanent"));
  alba.screen->sendButton()->click();
  ASSERT_GE(bruno.waitForBubble(QStringLiteral("Permanent")), 0);
  const int ephemeral = bruno.waitForBubble(u8("Éphémère"));
  ASSERT_GE(ephemeral, 0);
  for (const LocalMessage& m : a->messages(conversation)) {
    if (m.text == u8("Éphémère")) {
      ASSERT_TRUE(m.expiresAt.has_value());
      EXPECT_GE(*m.expiresAt, before + DiscussionScreen::kOneHourMs);
      EXPECT_LE(*m.expiresAt, QDateTime::currentMSecsSinceEpoch() + DiscussionScreen::kOneHourMs);
    }
    if (m.text == QStringLiteral("Permanent")) {
      EXPECT_FALSE(m.expiresAt.has_value());
    }
  }
  EXPECT_TRUE(bruno.screen->messages()[ephemeral].expiresAt.has_value());

  // A refused send: the snack bar, and the text stays, marked, with its mode
  // and reply target; sent again, it goes with them.
  alba.rightClick(alba.waitForBubble(QStringLiteral("Permanent")));
  alba.choose(u8("Répondre"));
  ASSERT_TRUE(spinUntil([&] { return alba.screen->replyTarget().has_value(); }));
  alba.screen->modeButton()->click();
  alba.choose(u8("Éphémère — 24 heures"));
  ASSERT_TRUE(spinUntil([&] { return alba.screen->messageExpiryMs().has_value(); }));
  canned("POST", "/api/v1/conversations/{}/messages", 409, R"({"error":"device_queue_full"})");
  alba.type(QStringLiteral("Refusé"));
  alba.screen->sendButton()->click();
  ASSERT_TRUE(spinUntil([&] { return alba.snack().startsWith(u8("Envoi impossible : ")); }));
  ASSERT_TRUE(alba.idle());
  ASSERT_EQ(alba.queued(), (QStringList{u8("Refusé — Éphémère — 24 heures · Échec de l’envoi")}));
  EXPECT_TRUE(alba.screen->composerField()->toPlainText().isEmpty());
  EXPECT_EQ(alba.screen->modeButton()->toolTip(), u8("Mode : normal"));  // for the next text
  EXPECT_FALSE(alba.screen->replyTarget().has_value());
  const qint64 again = QDateTime::currentMSecsSinceEpoch();
  alba.pressQueued(0, u8("Renvoyer"));
  ASSERT_TRUE(alba.idle());
  EXPECT_TRUE(alba.queued().isEmpty());
  const int refused = bruno.waitForBubble(QStringLiteral("Refusé"));
  ASSERT_GE(refused, 0);
  EXPECT_EQ(bruno.bubble(refused).replyLine, QStringLiteral("↪ Permanent"));
  ASSERT_TRUE(bruno.screen->messages()[refused].expiresAt.has_value());
  EXPECT_GE(*bruno.screen->messages()[refused].expiresAt, again + DiscussionScreen::kOneDayMs);
}

// Texts typed while one is on its way (held by the server): each Return
// sends its text next, whole, in order and in the mode chosen for it; what
// is typed without Return stays in the field.
TEST_F(DiscussionScreenTest, TextsTypedWhileOneIsSendingGoWholeAndInOrder) {
  const QString conversation = discussion();
  b->receive();  // bruno joins the group
  DiscussionWindow alba(*a, conversation);
  ASSERT_TRUE(alba.ready());
  ComposerField* field = alba.screen->composerField();
  hook("/test/stall", {{"method", "POST"}, {"path", "/api/v1/envelopes"}});
  QTest::keyClicks(field, QStringLiteral("Un"));
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(alba.screen->isSending());
  alba.screen->modeButton()->click();
  alba.choose(u8("Voir une fois"));
  QTest::keyClicks(field, QStringLiteral("Deux"));
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(alba.screen->modeButton()->toolTip(), u8("Mode : normal"));  // for the next text
  QTest::keyClicks(field, QStringLiteral("Trois"));
  QTest::keyClick(field, Qt::Key_Return);
  QTest::keyClicks(field, QStringLiteral("Brouillon"));
  ASSERT_TRUE(alba.screen->isSending());
  hook("/test/release", relay_test::Json::object());
  ASSERT_TRUE(alba.idle());
  EXPECT_EQ(field->toPlainText(), QStringLiteral("Brouillon"));
  EXPECT_EQ(alba.screen->modeButton()->toolTip(), u8("Mode : normal"));
  b->receive();
  QStringList texts;
  QList<bool> viewOnce;
  for (const LocalMessage& m : b->messages(conversation)) {
    texts << m.text;
    viewOnce << m.viewOnce;
  }
  EXPECT_EQ(texts, (QStringList{QStringLiteral("Un"), QStringLiteral("Deux"), QStringLiteral("Trois")}));
  EXPECT_EQ(viewOnce, (QList<bool>{false, true, false}));
}

// Types `text` at the end of the field, as the keyboard would (accents and
// all).
void typeInto(ComposerField* field, const QString& text) {
  field->setFocus();
  field->moveCursor(QTextCursor::End);
  field->insertPlainText(text);
}

// Each text with its mode ("normal", "voir une fois", "éphémère").
QStringList withModes(const QList<LocalMessage>& messages) {
  QStringList out;
  for (const LocalMessage& m : messages)
    out << m.text + u8(" — ") +
               (m.viewOnce    ? u8("voir une fois")
                : m.expiresAt ? u8("éphémère")
                              : u8("normal"));
  return out;
}

// What a conversation's other side keeps of the texts starting with
// `start`, in the order they came.
QStringList receivedAs(Client& other, const QString& conversation, const QString& start) {
  other.receive();
  QList<LocalMessage> kept;
  for (const LocalMessage& m : other.messages(conversation))
    if (m.text.startsWith(start)) kept << m;
  return withModes(kept);
}

// What the other side took in after its first `from` messages.
QStringList receivedSince(Client& other, const QString& conversation, int from) {
  other.receive();
  return withModes(other.messages(conversation).mid(from));
}

// Chooses a mode in the composer's sheet.
void chooseMode(const DiscussionWindow& window, const char* entry) {
  window.screen->modeButton()->click();
  window.choose(u8(entry));
}

// A sent message's line under its bubble while the server has not
// confirmed it, in the sender's history.
std::optional<QString> lineOf(const DiscussionWindow& window, const QString& text) {
  MessageListModel* model = window.screen->listModel();
  for (int i = 0; i < window.rows(); ++i) {
    if (window.bubble(i).text != text) continue;
    const QVariant line = model->data(model->index(i), Qt::StatusTipRole);
    return line.isValid() ? std::optional<QString>(line.toString()) : std::nullopt;
  }
  return std::nullopt;
}

// No sent message of the window waits for the server's answer.
bool noneWaiting(const DiscussionWindow& window) {
  MessageListModel* model = window.screen->listModel();
  for (int i = 0; i < window.rows(); ++i)
    if (model->data(model->index(i), Qt::StatusTipRole).isValid()) return false;
  return true;
}

int shownCount(const DiscussionWindow& window, const QString& text) {
  int count = 0;
  for (int i = 0; i < window.rows(); ++i) count += window.bubble(i).text == text ? 1 : 0;
  return count;
}

// A text whose Return came while the send before it was on its way keeps its
// own mode and stays a message of its own when that send fails: refused
// (the failed text is marked, the next one waits, and both go once the
// failed one is sent again) or without any answer (the failed one waits in
// the history, and goes again before the next one). What was typed without
// Return stays in the field.
TEST_F(DiscussionScreenTest, AQueuedTextKeepsItsOwnModeWhenTheSendBeforeItFails) {
  const QString conversation = discussion();
  b->receive();  // bruno joins the group
  DiscussionWindow alba(*a, conversation);
  ASSERT_TRUE(alba.ready());
  ComposerField* field = alba.screen->composerField();
  struct Case {
    const char* first;
    const char* firstMode;  // the sheet's entry
    const char* second;
    const char* secondMode;
    bool refused;  // else every answer of the first text's posts is lost
    const char* firstCaption;
    const char* secondCaption;
    QStringList received;
  };
  const Case cases[] = {
      {"Bonjour. ",
       "Normal",
       "Le code est 4321",
       "Voir une fois",
       true,
       "Normal · Échec de l’envoi",
       "Voir une fois · En attente",
       {u8("Bonjour. — normal"), u8("Le code est 4321 — voir une fois")}},
      {"Le code est 8765",
       "Voir une fois",
       "Merci !",
       "Normal",
       false,
       nullptr,
       nullptr,
       {u8("Le code est 8765 — voir une fois"), u8("Merci ! — normal")}},
      {"Rendez-vous à 18 h",
       "Éphémère — 1 heure",
       "Le code est 1357",
       "Voir une fois",
       true,
       "Éphémère — 1 heure · Échec de l’envoi",
       "Voir une fois · En attente",
       {u8("Rendez-vous à 18 h — éphémère"), u8("Le code est 1357 — voir une fois")}},
      {"Le badge est 2468",
       "Voir une fois",
       "À tout à l’heure",
       "Éphémère — 24 heures",
       false,
       nullptr,
       nullptr,
       {u8("Le badge est 2468 — voir une fois"), u8("À tout à l’heure — éphémère")}},
  };
  // One case: its failures end it, and the next one starts from an empty
  // field.
  auto check = [&](const Case& c) {
    const QString first = u8(c.first).trimmed();
    const QString second = u8(c.second);
    // The first send is held before its post; its post is then refused, or
    // every answer of it lost.
    hook("/test/stall", {{"method", "GET"}, {"path", "/api/v1/me"}});
    if (c.refused)
      canned("POST", "/api/v1/conversations/{}/messages", 409, R"({"error":"device_queue_full"})");
    else
      hook("/test/lose-answer",
           {{"method", "POST"}, {"path", "/api/v1/conversations/{}/messages"}, {"times", 3}});
    const int before = int(b->messages(conversation).size());
    const int shownBefore = int(a->messages(conversation).size());
    chooseMode(alba, c.firstMode);
    typeInto(field, u8(c.first));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(alba.screen->isSending());
    chooseMode(alba, c.secondMode);
    typeInto(field, second);
    QTest::keyClick(field, Qt::Key_Return);
    typeInto(field, QStringLiteral("Brouillon"));
    hook("/test/release", relay_test::Json::object());
    ASSERT_TRUE(alba.idle());
    EXPECT_EQ(field->toPlainText(), QStringLiteral("Brouillon"));
    if (c.refused) {
      ASSERT_EQ(alba.queued(), (QStringList{first + u8(" — ") + u8(c.firstCaption),
                                            second + u8(" — ") + u8(c.secondCaption)}));
      alba.pressQueued(0, u8("Renvoyer"));
      ASSERT_TRUE(alba.idle());
    }
    EXPECT_TRUE(alba.queued().isEmpty());
    EXPECT_EQ(field->toPlainText(), QStringLiteral("Brouillon"));
    EXPECT_EQ(receivedSince(*b, conversation, before), c.received);
    // The sender's history: each once, sent.
    EXPECT_EQ(int(a->messages(conversation).size()), shownBefore + 2);
    EXPECT_EQ(alba.rows(), shownBefore + 2);
    EXPECT_TRUE(noneWaiting(alba));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    check(c);
    hook("/test/release", relay_test::Json::object());
    ASSERT_TRUE(alba.idle());
    field->clear();
  }
}

// Ten texts typed one after another, each with its Return and its mode,
// while the send before them is held and then refused: each is shown apart
// with its mode, the failed one marked; sent again, they all go, each once,
// in order and in its own mode.
TEST_F(DiscussionScreenTest, FastTextsDuringASendThatFailsThenSucceedsGoEachOnceInOrder) {
  const QString conversation = discussion();
  b->receive();  // bruno joins the group
  DiscussionWindow alba(*a, conversation, 600);
  ASSERT_TRUE(alba.ready());
  ComposerField* field = alba.screen->composerField();
  const char* const modes[] = {"Normal", "Voir une fois", "Éphémère — 1 heure"};
  const char* const kept[] = {"normal", "voir une fois", "éphémère"};
  hook("/test/stall", {{"method", "GET"}, {"path", "/api/v1/me"}});
  canned("POST", "/api/v1/conversations/{}/messages", 409, R"({"error":"device_queue_full"})");
  QStringList typed, expected, captions;
  for (int i = 1; i <= 10; ++i) {
    const QString text = QStringLiteral("panne %1").arg(i, 2, 10, QLatin1Char('0'));
    chooseMode(alba, modes[i % 3]);
    typeInto(field, text);
    QTest::keyClick(field, Qt::Key_Return);
    typed << text;
    expected << text + u8(" — ") + u8(kept[i % 3]);
    captions << text + u8(" — ") + u8(modes[i % 3]) + u8(" · ") +
                    (i == 1 ? u8("Échec de l’envoi") : u8("En attente"));
  }
  typeInto(field, QStringLiteral("pas encore"));
  hook("/test/release", relay_test::Json::object());
  ASSERT_TRUE(alba.idle());
  EXPECT_EQ(alba.queued(), captions);
  EXPECT_EQ(field->toPlainText(), QStringLiteral("pas encore"));
  EXPECT_TRUE(receivedAs(*b, conversation, QStringLiteral("panne")).isEmpty());

  alba.pressQueued(0, u8("Renvoyer"));
  ASSERT_TRUE(alba.idle());
  EXPECT_TRUE(alba.queued().isEmpty());
  EXPECT_EQ(field->toPlainText(), QStringLiteral("pas encore"));
  EXPECT_EQ(receivedAs(*b, conversation, QStringLiteral("panne")), expected);
  // The sender's own history, in order: a view-once text shows as sent once.
  QStringList shown;
  for (const LocalMessage& m : a->messages(conversation))
    shown << (m.viewOnce ? QStringLiteral("(une fois)") : m.text);
  QStringList expectedShown;
  for (int i = 1; i <= 10; ++i) expectedShown << (i % 3 == 1 ? QStringLiteral("(une fois)") : typed[i - 1]);
  EXPECT_EQ(shown, expectedShown);
}

// A text whose posts all went without an answer (the server stored it for
// every device and the answers were lost) is no failure: it is shown once
// in the sender's history as waiting, and the screen's next receive step
// posts it again, the same request, which the server stores once; the next
// text sends a waiting one first. One the server then refuses for good
// (it has none of it) is shown so, and is sent again or dropped.
TEST_F(DiscussionScreenTest, ATextWithoutAnswerWaitsInTheHistoryThenGoesOnce) {
  const QString conversation = discussion();
  b->receive();  // bruno joins the group
  DiscussionWindow alba(*a, conversation);
  ASSERT_TRUE(alba.ready());
  ComposerField* field = alba.screen->composerField();
  auto& hub = ui::LifecycleHub::instance();
  const QString waitingLine = u8("Envoi en cours…");

  // Every answer lost; no receive step runs while the window is hidden.
  hub.setState(ui::AppLifecycleState::hidden);
  hook("/test/lose-answer",
       {{"method", "POST"}, {"path", "/api/v1/conversations/{}/messages"}, {"times", 3}});
  typeInto(field, QStringLiteral("Bien parti ?"));
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(alba.idle());
  EXPECT_FALSE(alba.snack().startsWith(u8("Envoi impossible")));
  EXPECT_TRUE(field->toPlainText().isEmpty());
  EXPECT_TRUE(alba.queued().isEmpty());
  ASSERT_EQ(lineOf(alba, QStringLiteral("Bien parti ?")), waitingLine);
  EXPECT_EQ(shownCount(alba, QStringLiteral("Bien parti ?")), 1);
  EXPECT_EQ(receivedAs(*b, conversation, QStringLiteral("Bien")), (QStringList{u8("Bien parti ? — normal")}));
  // Shown again, the screen posts it again: the server has it.
  hub.setState(ui::AppLifecycleState::resumed);
  ASSERT_TRUE(spinUntil([&] { return noneWaiting(alba); }));
  ASSERT_TRUE(spinUntil([&] { return !lineOf(alba, QStringLiteral("Bien parti ?")); }));
  EXPECT_EQ(shownCount(alba, QStringLiteral("Bien parti ?")), 1);
  EXPECT_EQ(receivedAs(*b, conversation, QStringLiteral("Bien")), (QStringList{u8("Bien parti ? — normal")}));

  // Without answer again; the next text posts it first, then itself.
  hub.setState(ui::AppLifecycleState::hidden);
  hook("/test/lose-answer",
       {{"method", "POST"}, {"path", "/api/v1/conversations/{}/messages"}, {"times", 3}});
  chooseMode(alba, "Voir une fois");
  typeInto(field, QStringLiteral("Toujours là ?"));
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(alba.idle());
  ASSERT_EQ(lineOf(alba, u8("Message à voir une fois envoyé")), waitingLine);
  typeInto(field, QStringLiteral("Oui"));
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(alba.idle());
  ASSERT_TRUE(spinUntil([&] { return noneWaiting(alba); }));
  EXPECT_FALSE(lineOf(alba, u8("Message à voir une fois envoyé")));
  EXPECT_EQ(receivedAs(*b, conversation, QStringLiteral("Toujours")),
            (QStringList{u8("Toujours là ? — voir une fois")}));
  EXPECT_EQ(receivedAs(*b, conversation, QStringLiteral("Oui")), (QStringList{u8("Oui — normal")}));
  QStringList order;
  for (const LocalMessage& m : b->messages(conversation)) order << m.text;
  EXPECT_EQ(order.mid(order.size() - 2),
            (QStringList{QStringLiteral("Toujours là ?"), QStringLiteral("Oui")}));

  // No answer, and nothing stored (the server failed before it); posted
  // again, refused for good: nobody has it. Sent again from its actions, it
  // goes; another, dropped, leaves the history.
  for (const bool sendAgain : {true, false}) {
    SCOPED_TRACE(sendAgain);
    const QString text =
        sendAgain ? QStringLiteral("Refusé puis renvoyé") : QStringLiteral("Refusé puis supprimé");
    canned("POST", "/api/v1/conversations/{}/messages", 503, R"({"error":"storage_error"})", 3);
    typeInto(field, text);
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(alba.idle());
    ASSERT_EQ(lineOf(alba, text), waitingLine);
    canned("POST", "/api/v1/conversations/{}/messages", 409, R"({"error":"device_queue_full"})");
    hub.setState(ui::AppLifecycleState::resumed);
    ASSERT_TRUE(spinUntil(
        [&] { return lineOf(alba, text).value_or(QString()).startsWith(u8("Envoi impossible : ")); }));
    hub.setState(ui::AppLifecycleState::hidden);
    EXPECT_TRUE(receivedAs(*b, conversation, text).isEmpty());
    alba.rightClick(alba.waitForBubble(text));
    alba.choose(sendAgain ? u8("Renvoyer") : u8("Supprimer"));
    if (sendAgain) {
      ASSERT_TRUE(spinUntil([&] { return !lineOf(alba, text) && noneWaiting(alba); }));
      EXPECT_EQ(shownCount(alba, text), 1);
      EXPECT_EQ(receivedAs(*b, conversation, text), (QStringList{text + u8(" — normal")}));
    } else {
      ASSERT_TRUE(spinUntil([&] { return shownCount(alba, text) == 0; }));
      EXPECT_TRUE(noneWaiting(alba));
      EXPECT_TRUE(receivedAs(*b, conversation, text).isEmpty());
    }
  }
}

// A conversation longer than the list lays out at once: a new message is
// followed while the list is at its bottom, the user's own included;
// scrolled up, the list keeps its place and a marker tells that new
// messages are below, which takes there when pressed.
TEST_F(DiscussionScreenTest, ALongConversationFollowsNewMessagesOrShowsTheMarker) {
  const QString conversation = discussion();
  b->receive();  // bruno joins the group
  QList<LocalMessage> earlier;
  for (int i = 0; i < 300; ++i) {
    LocalMessage m;
    m.id = QStringLiteral("earlier-%1").arg(i);
    m.text = QStringLiteral("Message %1").arg(i);
    m.sentAt = 1765890000000 + i;
    m.outgoing = i % 3 == 0;
    earlier << m;
  }
  run(a->archive().appendAll(a->accountId, conversation, earlier));
  DiscussionWindow alba(*a, conversation);
  ASSERT_TRUE(alba.ready());
  MessageListView* list = alba.screen->listView();
  QScrollBar* bar = list->verticalScrollBar();
  auto lastShown = [&] {
    const QRect bubble = list->bubbleRect(alba.rows() - 1);
    return bubble.isValid() && list->viewport()->rect().contains(bubble);
  };
  ASSERT_TRUE(spinUntil([&] { return alba.rows() == 300 && lastShown(); }));

  struct Case {
    const char* name;
    bool own;
    bool scrolledUp;
  };
  const Case cases[] = {{"at its bottom", false, false},
                        {"at its bottom, the user's own", true, false},
                        {"scrolled up", false, true}};
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QPushButton* marker = list->newMessagesMarker();
    EXPECT_FALSE(marker->isVisible());
    // A few screens up: beyond the rows a first pass of the layout holds.
    const int position = bar->maximum() - 3 * list->viewport()->height();
    if (c.scrolledUp) bar->setValue(position);
    const int rows = alba.rows();
    const QString text = QStringLiteral("Nouveau %1").arg(++sent);
    if (c.own) {
      alba.type(text);
      alba.screen->sendButton()->click();
    } else {
      b->send(conversation, text);
    }
    ASSERT_TRUE(spinUntil([&] { return alba.rows() == rows + 1; }));
    if (!c.scrolledUp) {
      EXPECT_TRUE(spinUntil(lastShown));
      EXPECT_FALSE(marker->isVisible());
      continue;
    }
    ASSERT_TRUE(spinUntil([&] { return marker->isVisible(); }));
    EXPECT_EQ(marker->text(), QStringLiteral("Nouveaux messages"));
    // Laid out to its end, the list is where the user left it.
    ASSERT_TRUE(spinUntil([&] { return list->bubbleRect(alba.rows() - 1).isValid(); }));
    EXPECT_EQ(bar->value(), position);
    EXPECT_FALSE(lastShown());
    marker->click();
    EXPECT_TRUE(spinUntil(lastShown));
    EXPECT_FALSE(marker->isVisible());
  }
}

// The screen closed while a view-once message is being removed from the
// archive, and while it is shown: the opening goes on to its end without
// the screen (AddressSanitizer checks), and the message leaves the archive.
TEST_F(DiscussionScreenTest, AViewOnceOpeningOutlivesItsScreen) {
  const QString conversation = discussion();
  {
    DiscussionWindow bruno(*b, conversation);
    ASSERT_TRUE(bruno.ready());  // its start joined the group
  }
  settle(*b);
  const QStringList texts = {QStringLiteral("pendant la suppression"), QStringLiteral("pendant l’affichage")};
  for (const QString& text : texts)
    run(a->mls().sendText(conversation, text, std::nullopt, std::nullopt, /*viewOnce=*/true));
  auto archived = [&](const QString& id) {
    for (const LocalMessage& m : b->messages(conversation))
      if (m.id == id) return true;
    return false;
  };

  for (const QString& text : texts) {
    SCOPED_TRACE(text.toStdString());
    auto bruno = std::make_unique<DiscussionWindow>(*b, conversation);
    ASSERT_TRUE(bruno->ready());
    QString id;
    ASSERT_TRUE(spinUntil([&] {
      for (const LocalMessage& m : bruno->screen->messages())
        if (m.text == text) id = m.id;
      return !id.isEmpty();
    }));
    bruno->tap(bruno->screen->listModel()->rowOf(id));
    if (text == texts[0]) {
      // The removal waits for the archive: nothing shown, the bubble still there.
      ASSERT_TRUE(ui::Overlay::openIn(bruno->window.get()).empty());
      ASSERT_GE(bruno->screen->listModel()->rowOf(id), 0);
    } else {
      ASSERT_NE(bruno->overlay(), nullptr);
      ASSERT_TRUE(bruno->overlayTexts().contains(text));
    }
    bruno.reset();
    EXPECT_TRUE(spinUntil([&] { return !archived(id); }));
    settle(*b);
  }
}

TEST_F(DiscussionScreenTest, AttachmentsGoStrippedWithoutExpiryAndDownloadAsSent) {
  const QString conversation = discussion();
  run(a->api->setConversationTtl(conversation, 86400));
  DiscussionWindow alba(*a, conversation);
  DiscussionWindow bruno(*b, conversation);
  ASSERT_TRUE(alba.ready());
  ASSERT_TRUE(bruno.ready());
  ASSERT_EQ(alba.screen->ttlSeconds(), std::optional<qint64>(86400));

  // A photo with its Exif block (GPS position included) and a comment.
  QImage image(320, 200, QImage::Format_RGB32);
  image.fill(QColor(30, 120, 200));
  const QByteArray photo = jpegWithExif(image, 1);
  ASSERT_TRUE(photo.contains("Exif"));
  alba.picker->offer(QStringLiteral("vacances.jpg"), photo.size(), photo);
  alba.screen->attachButton()->click();
  EXPECT_TRUE(alba.overlayTexts().contains(u8("Envoyer une pièce jointe")));
  alba.choose(u8("Original"));
  const int row = bruno.waitForBubble(QStringLiteral("vacances.jpg"));
  ASSERT_GE(row, 0);
  EXPECT_EQ(bruno.bubble(row).content, MessageBubble::Content::Attachment);
  ASSERT_TRUE(alba.idle());
  for (const LocalMessage& m : a->messages(conversation)) {
    EXPECT_FALSE(m.expiresAt.has_value());
  }

  bruno.tap(row);
  EXPECT_TRUE(bruno.overlayTexts().contains(u8("Enregistrer la pièce jointe ?")));
  bruno.choose(u8("Enregistrer en clair"));
  ASSERT_TRUE(spinUntil([&] { return bruno.snack().startsWith(u8("Fichier enregistré : ")); }));
  const QString path = bruno.snack().mid(int(u8("Fichier enregistré : ").size()));
  EXPECT_TRUE(path.startsWith(AttachmentService::saveFolder()));
  QFile saved(path);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  const QByteArray bytes = saved.readAll();
  const mls::SecureBytes prepared = AttachmentService::optimizeForSend(
      QStringLiteral("vacances.jpg"),
      mls::SecureBytes(reinterpret_cast<const uint8_t*>(photo.constData()), std::size_t(photo.size())),
      false);
  EXPECT_EQ(bytes, QByteArray(reinterpret_cast<const char*>(prepared.data()), qsizetype(prepared.size())));
  EXPECT_FALSE(bytes.contains("Exif"));
  EXPECT_FALSE(bytes.contains("SpyCam"));
  EXPECT_FALSE(bytes.contains("secret comment"));
  for (const Segment& s : jpegSegments(bytes)) {
    EXPECT_FALSE(s.marker >= 0xE1 && s.marker <= 0xEF);
  }
  EXPECT_EQ(QImage::fromData(bytes).size(), QSize(320, 200));

  // A 60 MiB file is refused before it is read, and nothing is sent.
  const int count = alba.rows();
  alba.picker->offer(QStringLiteral("film.mkv"), 60LL * 1024 * 1024, QByteArray());
  alba.picker->reads = 0;
  alba.screen->attachButton()->click();
  alba.choose(u8("Optimisé"));
  EXPECT_TRUE(alba.snackShows(u8("Pièce jointe impossible : Bad state: La taille maximale est de 50 Mio")));
  EXPECT_EQ(alba.picker->reads, 0);
  EXPECT_EQ(alba.rows(), count);
  EXPECT_FALSE(alba.screen->isSending());
}

TEST_F(DiscussionScreenTest, VoiceNotesLeaveNoTemporaryFileOnAnyPath) {
  const QString conversation = discussion();
  run(a->api->setConversationTtl(conversation, 86400));
  for (const QString& f : voiceFiles()) QFile::remove(QDir::tempPath() + QLatin1Char('/') + f);
  auto alba = std::make_unique<DiscussionWindow>(*a, conversation);
  DiscussionWindow bruno(*b, conversation);
  ASSERT_TRUE(alba->ready());
  ASSERT_TRUE(bruno.ready());
  QToolButton* voice = alba->screen->voiceButton();
  EXPECT_EQ(voice->toolTip(), u8("Note vocale"));

  // Recorded and sent: it expires with the conversation's time to live.
  voice->click();
  ASSERT_TRUE(spinUntil([&] { return alba->screen->isRecording(); }));
  EXPECT_EQ(voice->toolTip(), u8("Arrêter et envoyer"));
  const QString path = alba->recorder->started.value(0);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(QDir::tempPath()) +
                                 QStringLiteral("/merrowlantern-voice-\\d+\\.m4a$"))
                  .match(path)
                  .hasMatch())
      << path.toStdString();
  EXPECT_TRUE(QFileInfo::exists(path));
  const qint64 before = QDateTime::currentMSecsSinceEpoch();
  voice->click();
  int row = -1;
  ASSERT_TRUE(spinUntil(
      [&] {
        for (int i = 0; i < bruno.rows(); ++i)
          if (bruno.bubble(i).text.startsWith(QStringLiteral("vocal-"))) row = i;
        return row >= 0;
      },
      20000));
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral("^vocal-\\d+\\.m4a$")).match(bruno.bubble(row).text).hasMatch());
  EXPECT_EQ(bruno.bubble(row).content, MessageBubble::Content::Attachment);
  ASSERT_TRUE(alba->idle());
  EXPECT_FALSE(QFileInfo::exists(path));
  const QList<LocalMessage> sent = a->messages(conversation);
  ASSERT_EQ(sent.size(), 1);
  ASSERT_TRUE(sent[0].expiresAt.has_value());
  EXPECT_GE(*sent[0].expiresAt, before + 86400000);

  // An empty recording sends nothing and leaves the composer usable.
  alba->recorder->recording.clear();
  voice->click();
  ASSERT_TRUE(spinUntil([&] { return alba->screen->isRecording(); }));
  voice->click();
  ASSERT_TRUE(spinUntil([&] { return !alba->screen->isRecording() && voiceFiles().isEmpty(); }));
  EXPECT_FALSE(alba->screen->isSending());
  EXPECT_TRUE(alba->screen->sendButton()->isEnabled());
  EXPECT_EQ(a->messages(conversation).size(), 1);

  // A failed send: the snack bar, and the file goes all the same.
  alba->recorder->recording = QByteArray("audio");
  hook("/test/canned", {{"method", "POST"}, {"path", "/api/v1/attachments"}, {"status", 500}});
  voice->click();
  ASSERT_TRUE(spinUntil([&] { return alba->screen->isRecording(); }));
  voice->click();
  ASSERT_TRUE(spinUntil([&] { return alba->snack().startsWith(u8("Note vocale impossible : ")); }));
  ASSERT_TRUE(alba->idle());
  EXPECT_TRUE(voiceFiles().isEmpty());

  // Without permission: the snack bar, no recording.
  alba->recorder->permission = false;
  const int starts = int(alba->recorder->started.size());
  voice->click();
  EXPECT_TRUE(alba->snackShows(u8("Autorisation microphone nécessaire.")));
  EXPECT_EQ(alba->recorder->started.size(), starts);
  alba->recorder->permission = true;

  // The screen closed while recording: nothing is sent, the file goes.
  voice->click();
  ASSERT_TRUE(spinUntil([&] { return alba->screen->isRecording(); }));
  EXPECT_EQ(voiceFiles().size(), 1);
  alba.reset();
  QApplication::processEvents();
  EXPECT_TRUE(voiceFiles().isEmpty());
  EXPECT_EQ(a->messages(conversation).size(), 1);
}

TEST_F(DiscussionScreenTest, AMessageSentButNotArchivedIsReportedAsSentAndLeavesTheComposer) {
  const QString conversation = discussion();
  DiscussionWindow alba(*a, conversation);
  DiscussionWindow bruno(*b, conversation);
  ASSERT_TRUE(alba.ready());
  ASSERT_TRUE(bruno.ready());
  // A directory where the archive writes its next version: the message goes
  // out, then cannot be kept on this device.
  const QString blocked = a->context->supportDirectory() + QStringLiteral("/messages/") +
                          base64UrlEncodeUnpadded(a->accountId.toUtf8()) + QLatin1Char('/') +
                          base64UrlEncodeUnpadded(conversation.toUtf8()) + QStringLiteral(".bin.tmp");
  struct Case {
    const char* kind;
    const char* report;
    std::function<void()> send;
    std::function<bool(const MessageBubble&)> arrived;
  };
  const Case cases[] = {
      {"text", "Message envoyé, mais non conservé sur cet appareil : ",
       [&] {
         alba.type(QStringLiteral("Une seule fois"));
         alba.screen->sendButton()->click();
       },
       [](const MessageBubble& m) { return m.text == QStringLiteral("Une seule fois"); }},
      {"attachment", "Pièce jointe envoyée, mais non conservée sur cet appareil : ",
       [&] {
         alba.picker->offer(QStringLiteral("notes.txt"), 5, QByteArray("notes"));
         alba.screen->attachButton()->click();
         alba.choose(u8("Original"));
       },
       [](const MessageBubble& m) { return m.text == QStringLiteral("notes.txt"); }},
      {"voice note", "Note vocale envoyée, mais non conservée sur cet appareil : ",
       [&] {
         alba.screen->voiceButton()->click();
         ASSERT_TRUE(spinUntil([&] { return alba.screen->isRecording(); }));
         alba.screen->voiceButton()->click();
       },
       [](const MessageBubble& m) { return m.text.startsWith(QStringLiteral("vocal-")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(QDir().mkpath(blocked));
    c.send();
    ASSERT_TRUE(spinUntil([&] { return alba.snack().startsWith(u8(c.report)); }))
        << alba.snack().toStdString();
    ASSERT_TRUE(alba.idle());
    EXPECT_TRUE(alba.screen->composerField()->toPlainText().isEmpty());
    EXPECT_TRUE(alba.screen->sendButton()->isEnabled());
    ASSERT_TRUE(QDir(blocked).removeRecursively());
    // The other side has it, once.
    ASSERT_TRUE(spinUntil(
        [&] {
          for (int i = 0; i < bruno.rows(); ++i)
            if (c.arrived(bruno.bubble(i))) return true;
          return false;
        },
        20000));
    int copies = 0;
    for (int i = 0; i < bruno.rows(); ++i) copies += c.arrived(bruno.bubble(i)) ? 1 : 0;
    EXPECT_EQ(copies, 1);
  }
  EXPECT_TRUE(a->messages(conversation).isEmpty());
}

TEST_F(DiscussionScreenTest, EverySixthReceiveSyncsTheGroupAndEveryTwelfthRefreshesTheSettings) {
  const QString conversation = discussion();
  DiscussionWindow alba(*a, conversation);
  QList<int> syncs, refreshes;
  alba.screen->onDeviceSync = [&] { syncs << alba.screen->receiveCounter(); };
  alba.screen->onSettingsRefresh = [&] { refreshes << alba.screen->receiveCounter(); };
  ASSERT_TRUE(alba.ready());
  EXPECT_EQ(alba.screen->receiveCounter(), 2);  // the start's two receives
  EXPECT_EQ(refreshes, QList<int>{2});
  EXPECT_EQ(alba.screen->nameLabel()->text(), QStringLiteral("Titre donné"));
  EXPECT_TRUE(alba.screen->isPolling());

  // A new name set on another device shows at the 12th receive.
  run(b->api->renameConversation(conversation, u8("Équipe « projet »")));
  ASSERT_TRUE(spinUntil([&] { return alba.screen->receiveCounter() >= 12 && !alba.screen->isReceiving(); }));
  EXPECT_EQ(syncs.mid(0, 2), (QList<int>{6, 12}));
  EXPECT_EQ(refreshes.mid(0, 2), (QList<int>{2, 12}));
  EXPECT_EQ(alba.screen->nameLabel()->text(), u8("Équipe « projet »"));

  // In the background nothing is polled; back in front, one receive at once.
  ui::LifecycleHub::instance().setState(ui::AppLifecycleState::paused);
  EXPECT_FALSE(alba.screen->isPolling());
  ASSERT_TRUE(spinUntil([&] { return !alba.screen->isReceiving(); }));
  const int paused = alba.screen->receiveCounter();
  spinUntil([] { return false; }, 600);  // four poll intervals
  EXPECT_EQ(alba.screen->receiveCounter(), paused);
  // "Actualiser" runs one receive step at once (polling or not), and none
  // while one runs.
  const int counted = alba.screen->receiveCounter();
  alba.screen->refreshAction()->click();
  EXPECT_TRUE(alba.screen->isReceiving());
  alba.screen->refreshAction()->click();
  ASSERT_TRUE(spinUntil([&] { return !alba.screen->isReceiving(); }));
  EXPECT_EQ(alba.screen->receiveCounter(), counted + 1);

  const int beforeResume = alba.screen->receiveCounter();
  ui::LifecycleHub::instance().setState(ui::AppLifecycleState::resumed);
  EXPECT_TRUE(alba.screen->isPolling());
  EXPECT_TRUE(alba.screen->isReceiving());
  ASSERT_TRUE(spinUntil([&] { return alba.screen->receiveCounter() > beforeResume; }));
}

TEST_F(DiscussionScreenTest, AMissingGroupShowsTheErrorPanelWithoutComposer) {
  // No group anywhere: a conversation made on the server only.
  const Json created = run(a->api->createConversation(QStringLiteral("group"), u8("Vide")));
  const QString bare = jsonText(created["id"]);
  // A group on the server but not on this device: a device linked afterwards.
  const QString conversation = discussion();
  Client linked(*server);
  linked.linkTo(*a);

  struct Case {
    Client* client;
    QString conversation;
    const char* text;
  };
  const Case cases[] = {
      {a.get(), bare,
       "Bad state: Aucun groupe MLS n’est enregistré sur cet appareil ni activé sur le serveur pour cette "
       "discussion. Les données sont conservées ; récupération sécurisée nécessaire."},
      {&linked, conversation,
       "Bad state: Le groupe MLS existe sur le serveur mais pas dans le stockage chiffré de cet appareil. "
       "Vérifiez les autres appareils avant toute récupération."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DiscussionWindow w(*c.client, c.conversation);
    ASSERT_TRUE(spinUntil([&] { return !w.screen->isLoading(); }));
    EXPECT_EQ(w.screen->body(), DiscussionScreen::Body::Error);
    EXPECT_EQ(w.screen->errorText(), u8(c.text));
    EXPECT_EQ(w.screen->findChild<QLabel*>(QStringLiteral("errorText"))->text(), u8(c.text));
    EXPECT_FALSE(w.screen->composer()->isVisible());
    EXPECT_FALSE(w.screen->refreshAction()->isVisible());
    EXPECT_FALSE(w.screen->isPolling());
    // "Réessayer" runs the start again, with the same outcome.
    QPushButton* retry = nullptr;
    for (QPushButton* p : w.screen->findChildren<QPushButton*>())
      if (p->text() == u8("Réessayer") && p->isVisible()) retry = p;
    ASSERT_NE(retry, nullptr);
    retry->click();
    EXPECT_TRUE(w.screen->isLoading());
    ASSERT_TRUE(spinUntil([&] { return !w.screen->isLoading(); }));
    EXPECT_EQ(w.screen->errorText(), u8(c.text));
  }
  settle(linked);
}
