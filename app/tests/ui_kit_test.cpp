// The widget kit with real widgets on the offscreen platform: navigation
// tasks, overlay results (also when the owner goes away mid-await), the
// snack-bar queue, the lifecycle hub, icons and emoji rendering.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <memory>

#include "core/base/text_length.h"
#include "services_test_support.h"
#include "ui/icons.h"
#include "ui/intervals.h"
#include "ui/lifecycle.h"
#include "ui/navigator.h"
#include "ui/overlay.h"
#include "ui/page.h"
#include "ui/snack_bar.h"
#include "ui/theme.h"
#include "ui/widgets.h"

using namespace std::chrono_literals;
using test_support::spinUntil;

namespace {

// A detached coroutine's outcome, observable by the test.
template <typename T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
};

template <typename T>
QCoro::Task<> record(QCoro::Task<std::optional<T>> task, std::shared_ptr<Outcome<T>> outcome) {
  outcome->value = co_await std::move(task);
  outcome->done = true;
}

QPushButton* buttonLabelled(QWidget* root, const QString& text) {
  for (QPushButton* b : root->findChildren<QPushButton*>())
    if (b->text() == text || b->text().trimmed() == text) return b;
  return nullptr;
}

struct Window {
  QWidget window;
  Window() {
    window.resize(800, 600);
    window.show();
  }
};

}  // namespace

TEST(Navigator, PushCompletesOnPopAndBackButtonPops) {
  Window w;
  auto* stack = new QStackedWidget(&w.window);
  auto* nav = new ui::Navigator(stack);
  auto* base = new ui::Page();
  nav->setBase(base);
  EXPECT_EQ(ui::Navigator::of(base), nav);

  auto* page = new ui::Page();
  QPointer<ui::Page> guard = page;
  bool popped = false;
  auto waiter = [&]() -> QCoro::Task<> {
    co_await nav->push(page);
    popped = true;
  };
  QCoro::Task<> running = waiter();
  EXPECT_EQ(nav->depth(), 2);
  EXPECT_EQ(stack->currentWidget(), page);
  QCoreApplication::processEvents();
  EXPECT_FALSE(popped);

  // The navigator gave the pushed page a back button.
  QToolButton* back = nullptr;
  for (QToolButton* b : page->findChildren<QToolButton*>())
    if (b->toolTip() == QStringLiteral("Back")) back = b;
  ASSERT_NE(back, nullptr);
  back->click();
  EXPECT_TRUE(spinUntil([&] { return popped; }));
  EXPECT_TRUE(!guard || stack->indexOf(guard) == -1);
  EXPECT_EQ(stack->currentWidget(), base);
  EXPECT_EQ(nav->depth(), 1);
}

TEST(Navigator, PendingPushesCompleteWhenTheNavigatorGoesAway) {
  auto w = std::make_unique<Window>();
  auto* stack = new QStackedWidget(&w->window);
  auto* nav = new ui::Navigator(stack);
  nav->setBase(new QWidget());
  bool finished = false;
  auto waiter = [&]() -> QCoro::Task<> {
    co_await nav->push(new QWidget());
    finished = true;
  };
  QCoro::Task<> running = waiter();
  w.reset();
  EXPECT_TRUE(spinUntil([&] { return finished; }));
}

TEST(Overlay, DialogAnswersItsButtonsValueOrNothingWhenDismissed) {
  Window w;
  struct Case {
    // A button label, "escape", "scrim", or "return" with the focus in
    // "overlay", "field" or on the button "Non".
    const char* press;
    const char* focus;
    std::optional<QString> expected;
  };
  const Case cases[] = {
      {"Oui", "", QStringLiteral("yes")},
      {"Non", "", std::nullopt},
      {"escape", "overlay", std::nullopt},
      {"scrim", "", std::nullopt},
      // Return takes the confirming action, or the focused button's.
      {"return", "overlay", QStringLiteral("yes")},
      {"return", "field", QStringLiteral("yes")},
      {"return", "Non", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.press) + " " + c.focus);
    ui::Dialog<QString> dialog(&w.window, QStringLiteral("Question"));
    auto* field = new QLineEdit();
    dialog.content()->addWidget(field);
    dialog.addButton(QStringLiteral("Non"), nullptr);
    dialog.addButton(
        QStringLiteral("Oui"), [] { return std::optional<QString>(QStringLiteral("yes")); },
        ui::ButtonRole::Filled);
    QPointer<ui::Overlay> overlay = dialog.overlay();
    auto outcome = std::make_shared<Outcome<QString>>();
    QCoro::Task<> running = record(dialog.exec(), outcome);
    ASSERT_TRUE(overlay->isVisible());
    EXPECT_EQ(ui::Overlay::openIn(&w.window).size(), 1u);
    const QString press = QString::fromLatin1(c.press);
    const QString focus = QString::fromLatin1(c.focus);
    QWidget* target = focus == QStringLiteral("field")     ? static_cast<QWidget*>(field)
                      : focus == QStringLiteral("overlay") ? static_cast<QWidget*>(overlay.data())
                                                           : buttonLabelled(overlay, focus);
    if (target) {
      target->setFocus();
      ASSERT_TRUE(spinUntil([&] { return target->hasFocus(); }));
    }
    if (press == QStringLiteral("escape")) {
      QTest::keyClick(target, Qt::Key_Escape);
    } else if (press == QStringLiteral("return")) {
      QTest::keyClick(target, Qt::Key_Return);
    } else if (press == QStringLiteral("scrim")) {
      QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(3, 3));
    } else {
      buttonLabelled(overlay, press)->click();
    }
    EXPECT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_EQ(outcome->value, c.expected);
    EXPECT_TRUE(!overlay || overlay->isHidden());
  }
}

TEST(Overlay, DialogDestroyedWithItsOwnerMidAwaitCompletesWithNothing) {
  Window w;
  auto* owner = new QWidget(&w.window);
  bool resumed = false;
  std::optional<int> answer = 7;
  QPointer<QWidget> ownerGuard = owner;
  auto screenFlow = [&]() -> QCoro::Task<> {
    ui::Dialog<int> dialog(owner, QStringLiteral("Titre"));
    dialog.addButton(QStringLiteral("Un"), [] { return std::optional<int>(1); });
    answer = co_await dialog.exec();
    resumed = true;
    // The owner is gone: the flow must see it and stop here.
    EXPECT_TRUE(ownerGuard.isNull());
  };
  QCoro::Task<> running = screenFlow();
  EXPECT_EQ(ui::Overlay::openIn(&w.window).size(), 1u);
  delete owner;
  EXPECT_TRUE(spinUntil([&] { return resumed; }));
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_TRUE(spinUntil([&] { return ui::Overlay::openIn(&w.window).empty(); }));
}

TEST(Overlay, BottomSheetAnswersTheChosenItem) {
  Window w;
  auto outcome = std::make_shared<Outcome<int>>();
  QCoro::Task<> running =
      record(ui::showChoiceSheet<int>(&w.window, {{ui::Icon::Lock, QStringLiteral("Un"), 1},
                                                  {ui::Icon::Block, QStringLiteral("Deux"), 2}}),
             outcome);
  const auto open = ui::Overlay::openIn(&w.window);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]->kind(), ui::Overlay::Kind::BottomSheet);
  // The sheet sits at the bottom of the window.
  EXPECT_EQ(open[0]->frame()->geometry().bottom(), w.window.rect().bottom());
  buttonLabelled(open[0], QStringLiteral("Deux"))->click();
  EXPECT_TRUE(spinUntil([&] { return outcome->done; }));
  EXPECT_EQ(outcome->value, 2);
}

// Wheel turns over the middle of the window, `notches` each (negative:
// down), until `target` is wholly shown (at most `turns` of them). A wheel event made here does not travel up to
// the parents as the platform's own do, so it goes to the scroll area under
// the middle of the window, if there is one.
void wheelUntilShown(QWidget* window, QWidget* target, int notches, int turns = 200) {
  const QPoint centre = window->rect().center();
  QAbstractScrollArea* scroll = nullptr;
  for (QWidget* w = window->childAt(centre); w && !scroll; w = w->parentWidget())
    scroll = qobject_cast<QAbstractScrollArea*>(w);
  if (!scroll) return;
  QWidget* viewport = scroll->viewport();
  for (int i = 0; i < turns && target->visibleRegion().boundingRect() != target->rect(); ++i) {
    const QPoint at = viewport->mapFrom(window, centre);
    QWheelEvent wheel(at, window->mapToGlobal(centre), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
    QApplication::processEvents();
  }
}

TEST(Overlay, AnOverlayTallerThanTheWindowScrollsToItsLastEntryAndButtons) {
  struct Case {
    ui::Overlay::Kind kind;
    const char* last;  // the lowest button
  };
  for (const Case c :
       {Case{ui::Overlay::Kind::Dialog, "Fermer"}, Case{ui::Overlay::Kind::BottomSheet, "Entrée 24"}}) {
    SCOPED_TRACE(c.last);
    Window w;
    w.window.resize(800, 400);
    auto outcome = std::make_shared<Outcome<int>>();
    std::optional<QCoro::Task<>> running;
    std::optional<ui::Dialog<int>> dialog;
    if (c.kind == ui::Overlay::Kind::Dialog) {
      dialog.emplace(&w.window, QStringLiteral("Discussions masquées"));
      for (int i = 0; i < 25; ++i) {
        auto* entry = new QPushButton(QStringLiteral("Entrée %1").arg(i));
        entry->setMinimumHeight(64);
        dialog->content()->addWidget(entry);
      }
      dialog->addButton(QStringLiteral("Fermer"), [] { return std::optional<int>(7); });
      running.emplace(record(dialog->exec(), outcome));
    } else {
      std::vector<ui::SheetItem<int>> items;
      for (int i = 0; i < 25; ++i) items.push_back({ui::Icon::Lock, QStringLiteral("Entrée %1").arg(i), 7});
      running.emplace(record(ui::showChoiceSheet<int>(&w.window, items), outcome));
    }
    const auto open = ui::Overlay::openIn(&w.window);
    ASSERT_EQ(open.size(), 1u);
    QApplication::processEvents();
    QPushButton* last = buttonLabelled(open[0], QString::fromUtf8(c.last));
    ASSERT_NE(last, nullptr);
    QPushButton* first = buttonLabelled(open[0], QStringLiteral("Entrée 0"));
    // What fits is shown at first, from the top; both ends can be scrolled to.
    EXPECT_EQ(first->visibleRegion().boundingRect(), first->rect());
    EXPECT_TRUE(last->visibleRegion().isEmpty());
    wheelUntilShown(&w.window, last, -1);
    EXPECT_EQ(last->visibleRegion().boundingRect(), last->rect());
    EXPECT_TRUE(w.window.rect().contains(QRect(last->mapTo(&w.window, QPoint(0, 0)), last->size())));
    EXPECT_TRUE(first->visibleRegion().isEmpty());
    wheelUntilShown(&w.window, first, 1);
    EXPECT_EQ(first->visibleRegion().boundingRect(), first->rect());
    EXPECT_TRUE(w.window.rect().contains(QRect(first->mapTo(&w.window, QPoint(0, 0)), first->size())));
    wheelUntilShown(&w.window, last, -1);
    QTest::mouseClick(last, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return outcome->done; }));
    EXPECT_EQ(outcome->value, 7);
  }
}

TEST(TextField, KeepsAtMostItsLimitOfCharactersAsShown) {
  const auto times = [](const char* piece, int n) {
    QString out;
    for (int i = 0; i < n; ++i) out += QString::fromUtf8(piece);
    return out;
  };
  struct Case {
    QString set;
    QString kept;
  };
  const Case cases[] = {
      {QStringLiteral("abcdef"), QStringLiteral("abcde")},
      {times("🏉", 5), times("🏉", 5)},                                    // two code units each
      {times("🇫🇷", 6), times("🇫🇷", 5)},                                  // four code units each
      {times("e\u0301", 6), times("e\u0301", 5)},                        // a letter and its accent
      {times("👨‍👩‍👧", 6), times("👨‍👩‍👧", 5)},  // one family, five code points
      {QStringLiteral("ab") + times("👍🏽", 4), QStringLiteral("ab") + times("👍🏽", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set.toStdString());
    QLineEdit edit;
    ui::limitShownCharacters(&edit, 5);
    edit.setText(c.set);
    EXPECT_EQ(edit.text(), c.kept);
    EXPECT_EQ(shownCharacterCount(edit.text()), qMin<qsizetype>(5, shownCharacterCount(c.set)));
    // Full, it takes no more; Return still answers.
    QSignalSpy returned(&edit, &QLineEdit::returnPressed);
    edit.end(false);
    QTest::keyClicks(&edit, QStringLiteral("z"));
    EXPECT_EQ(edit.text(), c.kept);
    QTest::keyClick(&edit, Qt::Key_Return);
    EXPECT_EQ(returned.count(), 1);
  }
}

TEST(ElidedLabel, CutsALongTextWithAnEllipsisOnOneLine) {
  QWidget window;
  auto* layout = new QHBoxLayout(&window);
  const QString text = QStringLiteral("Une discussion au nom vraiment très long\net sur deux lignes");
  auto* label = new ui::ElidedLabel(text, &window);
  layout->addWidget(label);
  // A long text asks for no width of its own: the window can be narrow.
  EXPECT_LT(label->minimumSizeHint().width(), 40);
  EXPECT_EQ(label->sizeHint().height(), label->minimumSizeHint().height());
  window.resize(160, 40);
  window.show();
  QApplication::processEvents();
  EXPECT_EQ(label->text(), text);
  EXPECT_TRUE(label->shownText().endsWith(QChar(0x2026))) << label->shownText().toStdString();
  EXPECT_FALSE(label->shownText().contains(QLatin1Char('\n')));
  EXPECT_LE(label->fontMetrics().horizontalAdvance(label->shownText()), label->contentsRect().width());
  // Wide enough, it is whole, its line break shown as a space.
  window.resize(1200, 40);
  QApplication::processEvents();
  EXPECT_EQ(label->shownText(), QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
}

TEST(SnackBar, ShowsOneAtATimeInOrderForItsInterval) {
  EXPECT_EQ(ui::interval(ui::Interval::SnackBar), 4000ms);
  ui::IntervalOverride fast(ui::Interval::SnackBar, 60ms);
  Window w;
  ui::SnackBarHost::show(&w.window, QStringLiteral("premier"));
  ui::SnackBarHost::show(&w.window, QStringLiteral("deuxième"));
  ui::SnackBarHost::show(&w.window, QStringLiteral("troisième"));
  ui::SnackBarHost* host = ui::SnackBarHost::of(&w.window);
  EXPECT_EQ(host->currentText(), QStringLiteral("premier"));
  EXPECT_EQ(host->waiting(), 2u);
  // Floating: inside the window, clear of its edges.
  EXPECT_GT(host->geometry().left(), 0);
  EXPECT_LT(host->geometry().bottom(), w.window.height() - 1);
  EXPECT_TRUE(spinUntil([&] { return host->currentText() == QStringLiteral("deuxième"); }));
  EXPECT_EQ(host->waiting(), 1u);
  EXPECT_TRUE(spinUntil([&] { return host->currentText() == QStringLiteral("troisième"); }));
  EXPECT_TRUE(spinUntil([&] { return host->currentText().isEmpty(); }));

  // Over a page with a floating button in its way, the bar floats above it.
  auto* page = new ui::Page(&w.window);
  page->setGeometry(w.window.rect());
  page->setFloatingButton(new QPushButton(QStringLiteral("Action")));
  page->show();
  w.window.resize(500, 400);
  page->resize(500, 400);
  ui::SnackBarHost::show(&w.window, QStringLiteral("au-dessus"));
  const QRect fab(page->floatingButton()->mapTo(&w.window, QPoint(0, 0)), page->floatingButton()->size());
  EXPECT_LT(host->geometry().bottom(), fab.top());
}

TEST(Lifecycle, ObserversHearEachChangeOnce) {
  ui::LifecycleHub& hub = ui::LifecycleHub::instance();
  hub.setState(ui::AppLifecycleState::resumed);
  QSignalSpy spy(&hub, &ui::LifecycleHub::stateChanged);
  hub.setState(ui::AppLifecycleState::paused);
  hub.setState(ui::AppLifecycleState::paused);
  hub.setState(ui::AppLifecycleState::resumed);
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy.at(0).at(0).value<ui::AppLifecycleState>(), ui::AppLifecycleState::paused);
  EXPECT_EQ(hub.state(), ui::AppLifecycleState::resumed);
}

// A shown window is in front with the keyboard focus or without it;
// minimised or hidden, the application is in the background.
TEST(Lifecycle, AShownWindowIsInFrontWithOrWithoutTheFocus) {
  using State = ui::AppLifecycleState;
  struct Case {
    Qt::ApplicationState platform;
    bool windowShown;
    State expected;
  };
  const Case cases[] = {
      {Qt::ApplicationActive, true, State::resumed},    {Qt::ApplicationInactive, true, State::resumed},
      {Qt::ApplicationActive, false, State::hidden},    {Qt::ApplicationInactive, false, State::hidden},
      {Qt::ApplicationHidden, true, State::hidden},     {Qt::ApplicationSuspended, true, State::paused},
      {Qt::ApplicationSuspended, false, State::paused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.platform) << " " << c.windowShown);
    EXPECT_EQ(ui::lifecycleStateFor(c.platform, c.windowShown), c.expected);
  }

  // A real window, followed by the hub.
  ui::LifecycleHub& hub = ui::LifecycleHub::instance();
  Window w;
  hub.setState(State::paused);
  hub.followApplication();
  auto reaches = [&](State state) { return spinUntil([&] { return hub.state() == state; }); };
  EXPECT_TRUE(reaches(State::resumed));
  w.window.showMinimized();
  EXPECT_TRUE(reaches(State::hidden));
  // The focus goes to another program. (The offscreen platform never says
  // so: the test announces it as a desktop's window system does.)
  emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
  // Restored, still without the focus: in front again.
  w.window.showNormal();
  EXPECT_TRUE(reaches(State::resumed));
  w.window.hide();
  EXPECT_TRUE(reaches(State::hidden));
  w.window.show();
  EXPECT_TRUE(reaches(State::resumed));
  hub.stopFollowing();
}

namespace {
// Pixels that differ clearly from white.
int inkedPixels(const QImage& image) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qGray(image.pixel(x, y)) < 200) ++n;
  return n;
}
}  // namespace

TEST(Theme, IconsAndEmojiRender) {
  for (int i = 0; i <= static_cast<int>(ui::Icon::Close); ++i) {
    SCOPED_TRACE(i);
    QImage image(48, 48, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.drawPixmap(0, 0, ui::iconPixmap(static_cast<ui::Icon>(i), 48, Qt::black, 1.0));
    p.end();
    EXPECT_GT(inkedPixels(image), 40);
  }
  EXPECT_TRUE(QFontDatabase::families().contains(QStringLiteral("Noto Color Emoji")));
  // A colour emoji draws coloured pixels (a missing glyph would be a grey box or nothing).
  for (const QString& emoji : {QStringLiteral("🔒"), QStringLiteral("👍")}) {
    QLabel label(emoji);
    label.setStyleSheet(QStringLiteral("font-size: 32px; background: white;"));
    label.resize(64, 64);
    const QImage image = label.grab().toImage();
    int coloured = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (qAbs(c.red() - c.blue()) > 40 || qAbs(c.red() - c.green()) > 40) ++coloured;
      }
    EXPECT_GT(coloured, 50) << emoji.toStdString();
  }
}
