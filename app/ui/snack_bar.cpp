/*
 * Shows messages one at a time at the bottom of a window, through a host that is created on first
 * use and found again among the window's children. A message appears at once when the timer is
 * idle and otherwise waits in the queue; each timeout brings the next one or hides the host when
 * none is left.
 */
#include "ui/snack_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "ui/intervals.h"

namespace ui {

SnackBarHost::SnackBarHost(QWidget* window) : QWidget(window) {
  setObjectName(QStringLiteral("snackBarHost"));
  // Covers the children too, so clicks on the bar reach what lies underneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  bar_ = new QFrame(this);
  bar_->setProperty("role", QStringLiteral("snackBar"));
  auto* l = new QHBoxLayout(bar_);
  l->setContentsMargins(16, 14, 16, 14);
  label_ = new QLabel(bar_);
  label_->setWordWrap(true);
  l->addWidget(label_);
  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, &SnackBarHost::next);
  window->installEventFilter(this);
  hide();
}

SnackBarHost* SnackBarHost::of(QWidget* widget) {
  QWidget* window = widget->window();
  if (auto* host = window->findChild<SnackBarHost*>(QString(), Qt::FindDirectChildrenOnly)) return host;
  return new SnackBarHost(window);
}

void SnackBarHost::show(QWidget* anywhere, const QString& text) { of(anywhere)->enqueue(text, std::nullopt); }

void SnackBarHost::show(QWidget* anywhere, const QString& text, std::chrono::milliseconds duration) {
  of(anywhere)->enqueue(text, duration);
}

QString SnackBarHost::currentText() const { return isVisible() ? label_->text() : QString(); }

void SnackBarHost::enqueue(const QString& text, std::optional<std::chrono::milliseconds> duration) {
  queue_.emplace_back(text, duration);
  if (!timer_->isActive()) next();
}

void SnackBarHost::next() {
  if (queue_.empty()) {
    hide();
    return;
  }
  // A copy, since pop_front() destroys the queued element.
  const auto [text, duration] = queue_.front();
  queue_.pop_front();
  label_->setText(text);
  place();
  // Qualified because the static show() overloads of this class hide the inherited one.
  QWidget::show();
  raise();
  // The default duration is read when the message appears, not when it was queued.
  timer_->start(duration.value_or(interval(Interval::SnackBar)));
}

bool SnackBarHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) place();
  // Stays above overlays opened after it.
  if (watched == parentWidget() && event->type() == QEvent::ChildAdded && isVisible()) raise();
  return QWidget::eventFilter(watched, event);
}

void SnackBarHost::place() {
  QWidget* window = parentWidget();
  const QRect area = window->rect();
  const int margin = 16;
  const int w = qMin(area.width() - 2 * margin, 640);
  bar_->setFixedWidth(w);
  // The label wraps, so the height follows from the width; without such a dependence
  // heightForWidth() is not positive and the size hint serves.
  const int h = bar_->heightForWidth(w) > 0 ? bar_->heightForWidth(w) : bar_->sizeHint().height();
  const int left = (area.width() - w) / 2;
  int bottom = area.height() - margin - 8;
  // Above a floating button it would cover.
  for (QPushButton* b : window->findChildren<QPushButton*>()) {
    if (b->property("role").toString() != QStringLiteral("fab") || !b->isVisibleTo(window)) continue;
    const QRect r(b->mapTo(window, QPoint(0, 0)), b->size());
    // Only a button that overlaps the bar sideways lifts it. In a window of 400 by 700 the bar
    // spans 16 to 384, and a button at 328, 628 moves its bottom from 676 to 620.
    if (r.left() < left + w && r.right() > left) bottom = qMin(bottom, r.top() - 8);
  }
  setGeometry(left, bottom - h, w, h);
  bar_->setGeometry(0, 0, w, h);
}

}  // namespace ui
