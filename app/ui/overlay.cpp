/*
 * Lays a widget with a scrim over a whole window and places one scrollable panel in it, centred
 * for a dialog or at the bottom edge for a sheet. The free functions fill that panel after
 * construction, so the geometry is computed again when the overlay is shown and when the window is
 * resized. A press outside, Escape, a caller or the owner's end leads to close(), and `finished`
 * is emitted once whichever comes first.
 */
#include "ui/overlay.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "ui/theme.h"

namespace ui {

// The parent is the window, not `owner`, so that the overlay can cover all of it. The owner's
// destruction would therefore not delete the overlay by itself, which is why it is connected to
// close().
Overlay::Overlay(QWidget* owner, Kind kind) : QWidget(owner->window()), kind_(kind) {
  setObjectName(QStringLiteral("overlay"));
  setFocusPolicy(Qt::StrongFocus);
  frame_ = new QScrollArea(this);
  frame_->setObjectName(QStringLiteral("overlayFrame"));
  frame_->setFrameShape(QFrame::NoFrame);
  frame_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  frame_->setWidgetResizable(false);
  frame_->setStyleSheet(QStringLiteral("QScrollArea#overlayFrame { background: transparent; }"));
  frame_->viewport()->setAutoFillBackground(false);
  panel_ = new QFrame();
  panel_->setProperty("role", kind == Kind::Dialog ? QStringLiteral("dialog") : QStringLiteral("sheet"));
  frame_->setWidget(panel_);
  parentWidget()->installEventFilter(this);
  // The owner's end takes the overlay with it (its task then answers nothing).
  connect(owner, &QObject::destroyed, this, &Overlay::close);
  hide();
  place();
}

// Reached without close() when the window deletes its children; a waiting route is still released
// then.
Overlay::~Overlay() {
  if (!finished_) {
    finished_ = true;
    emit finished();
  }
}

void Overlay::close() {
  hide();
  if (!finished_) {
    // Set before the signal, so that a close() called from a slot, or the destructor later, does
    // not announce the end again.
    finished_ = true;
    emit finished();
  }
  deleteLater();
}

std::vector<Overlay*> Overlay::openIn(const QWidget* widget) {
  std::vector<Overlay*> result;
  // A closed overlay remains a child of the window until its deferred deletion runs, hence the
  // check for finished ones.
  for (Overlay* o : widget->window()->findChildren<Overlay*>(QString(), Qt::FindDirectChildrenOnly))
    if (!o->isFinished()) result.push_back(o);
  return result;
}

void Overlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), theme::kScrim);
}

void Overlay::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  place();
  // The first line edit gets the focus. Without one the overlay takes it itself, so that Escape
  // and Return arrive in keyPressEvent().
  if (auto* edit = panel_->findChild<QLineEdit*>()) {
    edit->setFocus();
  } else {
    setFocus();
  }
}

void Overlay::mousePressEvent(QMouseEvent* event) {
  // A press on the panel that no child handles comes up to here as well, so the position decides.
  if (dismissible_ && !frame_->geometry().contains(event->position().toPoint())) {
    emit dismissed();
    close();
  }
}

void Overlay::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    // The key event stays accepted, so Escape does not travel on to the window either.
    if (!dismissible_) return;
    emit dismissed();
    close();
    return;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (QPushButton* button = returnButton()) {
      button->click();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

// The button that has the focus, else the confirming (filled) button, else
// the only button of a dialog; none for a sheet or a disabled button.
QPushButton* Overlay::returnButton() const {
  if (kind_ != Kind::Dialog) return nullptr;
  // A focused but disabled button ends the search with null; Return does not fall back to another
  // button.
  if (auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
      focused && panel_->isAncestorOf(focused))
    return focused->isEnabled() ? focused : nullptr;
  // Of several filled buttons the last one found wins. Two text buttons and no filled one give
  // null, so Return then presses nothing.
  QPushButton* confirming = nullptr;
  std::vector<QPushButton*> buttons;
  for (QPushButton* b : panel_->findChildren<QPushButton*>()) {
    if (!b->isVisibleTo(panel_)) continue;
    const QString role = b->property("role").toString();
    if (role == QLatin1String("filled")) confirming = b;
    if (role == QLatin1String("filled") || role == QLatin1String("text")) buttons.push_back(b);
  }
  if (!confirming && buttons.size() == 1) confirming = buttons.front();
  return confirming && confirming->isEnabled() ? confirming : nullptr;
}

bool Overlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  return QWidget::eventFilter(watched, event);
}

void Overlay::place() {
  const QRect area = parentWidget()->rect();
  setGeometry(area);
  const bool dialog = kind_ == Kind::Dialog;
  // A dialog in a window 1000 wide gets 560, in one 400 wide 352, and in one 300 wide the minimum
  // of 280. A sheet takes the full width up to 640.
  const int w = dialog ? qMin(560, qMax(280, area.width() - 48)) : qMin(640, area.width());
  // A dialog keeps 24 pixels above and below, a sheet 24 above; a taller
  // panel scrolls within that room, its scroll bar beside it.
  const int room = qMax(1, area.height() - (dialog ? 48 : 24));
  // Fixes the width before measuring, since wrapped text makes the height depend on it.
  const auto heightAt = [this](int width) {
    panel_->setFixedWidth(width);
    panel_->adjustSize();
    return panel_->sizeHint().height();
  };
  int h = heightAt(w);
  int bar = 0;
  if (h > room) {
    // The bar takes its width from the panel, and the narrower panel may wrap into more lines, so
    // the height is measured again. With a bar of 14 in a 560 dialog the panel is 546 wide.
    bar = frame_->verticalScrollBar()->sizeHint().width();
    h = heightAt(w - bar);
  }
  frame_->setVerticalScrollBarPolicy(bar ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  panel_->resize(w - bar, h);
  const int shown = qMin(h, room);
  // In a window 600 high, a panel of 300 starts at 150 as a dialog and at 300 as a sheet.
  const int y = dialog ? qMax(24, (area.height() - shown) / 2) : area.height() - shown;
  frame_->setGeometry((area.width() - w) / 2, y, w, shown);
}

// Returns the content layout and hands out the button row through `buttons`. The stretch put first
// in that row pushes the buttons added later to the right.
QVBoxLayout* buildDialogFrame(QFrame* panel, const QString& title, QHBoxLayout** buttons) {
  auto* outer = new QVBoxLayout(panel);
  outer->setContentsMargins(24, 24, 24, 20);
  outer->setSpacing(16);
  auto* heading = new QLabel(title, panel);
  heading->setProperty("role", QStringLiteral("dialogTitle"));
  heading->setWordWrap(true);
  outer->addWidget(heading);
  auto* content = new QVBoxLayout();
  content->setSpacing(12);
  outer->addLayout(content);
  *buttons = new QHBoxLayout();
  (*buttons)->setSpacing(8);
  (*buttons)->addStretch(1);
  outer->addLayout(*buttons);
  return content;
}

QPushButton* addDialogButton(QHBoxLayout* buttons, const QString& label, ButtonRole role,
                             std::function<void()> onClick) {
  auto* b = new QPushButton(label);
  b->setProperty("role", role == ButtonRole::Filled ? QStringLiteral("filled") : QStringLiteral("text"));
  b->setCursor(Qt::PointingHandCursor);
  buttons->addWidget(b);
  // The button is also the context object, so the connection and what the callback captured go
  // away with it.
  QObject::connect(b, &QPushButton::clicked, b, std::move(onClick));
  return b;
}

namespace {

QIcon emojiIcon(const QString& emoji) {
  const qreal ratio = 2.0;
  // 48 by 48 real pixels for a 24 by 24 icon, with a font of 38 pixels, so that the emoji stays
  // sharp on dense screens.
  QPixmap pixmap(int(24 * ratio), int(24 * ratio));
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  QFont font;
  font.setFamilies(theme::fontFamilies());
  font.setPixelSize(int(19 * ratio));
  p.setFont(font);
  p.drawText(pixmap.rect(), Qt::AlignCenter, emoji);
  p.end();
  // Set after painting, since the painter would otherwise scale the already doubled font and
  // rectangle once more.
  pixmap.setDevicePixelRatio(ratio);
  return QIcon(pixmap);
}

}  // namespace

void addSheetEntry(QFrame* panel, Icon icon, const QString& label, std::function<void()> onClick,
                   const QString& emoji) {
  // The first entry installs the layout; later ones find it and append below.
  auto* layout = qobject_cast<QVBoxLayout*>(panel->layout());
  if (!layout) {
    layout = new QVBoxLayout(panel);
    layout->setContentsMargins(12, 20, 12, 20);
    layout->setSpacing(0);
  }
  auto* b = new QPushButton(emoji.isEmpty() ? makeIcon(icon, theme::kOnSurfaceVariant) : emojiIcon(emoji),
                            QStringLiteral("  ") + label, panel);
  b->setProperty("role", QStringLiteral("listTile"));
  b->setIconSize(QSize(24, 24));
  layout->addWidget(b);
  QObject::connect(b, &QPushButton::clicked, b, std::move(onClick));
}

}  // namespace ui
