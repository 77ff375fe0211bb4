/*
 * Stacks a 64-pixel app bar and a body in a vertical layout, and places the floating button, the
 * drawer and its scrim by hand above them. Since the layout knows nothing of those three,
 * layoutFloating() sets their geometry on every resize and before the drawer opens, and raise()
 * keeps them over the body. One leading button in the app bar serves as both back and menu button.
 */
#include "ui/page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/icons.h"
#include "ui/theme.h"

namespace ui {

namespace {

// The dimmed layer under a drawer; a press on it closes the drawer.
class Scrim : public QWidget {
 public:
  Scrim(QWidget* parent, std::function<void()> onPress) : QWidget(parent), onPress_(std::move(onPress)) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), theme::kScrim);
  }
  // The event stays accepted, so the press does not go on to the page.
  void mousePressEvent(QMouseEvent*) override {
    if (onPress_) onPress_();
  }

 private:
  std::function<void()> onPress_;
};

}  // namespace

Page::Page(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("page"));
  // A QWidget subclass needs this attribute for a style sheet background to be painted.
  setAttribute(Qt::WA_StyledBackground);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);

  appBar_ = new QWidget(this);
  appBar_->setObjectName(QStringLiteral("appBar"));
  appBar_->setAttribute(Qt::WA_StyledBackground);
  appBar_->setFixedHeight(64);
  appBarLayout_ = new QHBoxLayout(appBar_);
  appBarLayout_->setContentsMargins(8, 0, 12, 0);
  appBarLayout_->setSpacing(8);
  leading_ = new QToolButton(appBar_);
  leading_->setIconSize(QSize(24, 24));
  leading_->hide();
  title_ = new QLabel(appBar_);
  title_->setObjectName(QStringLiteral("appBarTitle"));
  actions_ = new QHBoxLayout();
  actions_->setSpacing(4);
  appBarLayout_->addWidget(leading_);
  appBarLayout_->addSpacing(8);
  appBarLayout_->addWidget(title_, 1);
  appBarLayout_->addLayout(actions_);
  layout_->addWidget(appBar_);

  // The choice is made at click time: a back action wins over the drawer, whichever of them was
  // set first.
  connect(leading_, &QToolButton::clicked, this, [this] {
    if (back_) {
      back_();
    } else if (drawerPanel_) {
      openDrawer();
    }
  });
}

void Page::setTitle(const QString& title) { title_->setText(title); }
void Page::setTitleWidget(QWidget* widget) {
  // The label is hidden but stays in the layout: its index gives the new widget's position, and
  // title() still answers its text.
  title_->hide();
  widget->setParent(appBar_);
  appBarLayout_->insertWidget(appBarLayout_->indexOf(title_), widget, 1);
}

void Page::setAppBarVisible(bool visible) { appBar_->setVisible(visible); }
QString Page::title() const { return title_->text(); }

void Page::addAction(QWidget* action) { actions_->addWidget(action); }

void Page::setBody(QWidget* body) {
  if (body_) {
    layout_->removeWidget(body_);
    body_->deleteLater();
  }
  body_ = body;
  body_->setParent(this);
  layout_->addWidget(body_, 1);
  // A newly adopted child lies on top of its siblings, so the others are raised again in this
  // order. setDrawer() creates scrim and panel together, so one check covers both.
  if (fab_) fab_->raise();
  if (drawerScrim_) {
    drawerScrim_->raise();
    drawerPanel_->raise();
  }
}

void Page::setFloatingButton(QPushButton* button) {
  fab_ = button;
  fab_->setParent(this);
  fab_->setProperty("role", QStringLiteral("fab"));
  fab_->setCursor(Qt::PointingHandCursor);
  fab_->adjustSize();
  fab_->raise();
  // setParent() hides a widget when it changes its parent, hence the explicit show().
  fab_->show();
  layoutFloating();
}

void Page::setDrawer(QWidget* content, double widthFraction) {
  drawerFraction_ = widthFraction;
  drawerScrim_ = new Scrim(this, [this] { closeDrawer(); });
  drawerScrim_->hide();
  drawerPanel_ = new QFrame(this);
  drawerPanel_->setProperty("role", QStringLiteral("drawer"));
  auto* l = new QVBoxLayout(drawerPanel_);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(content);
  drawerPanel_->hide();
  drawerPanel_->installEventFilter(this);
  // A back arrow that is already set stays; setBackAction() in turn replaces the menu icon set
  // here.
  if (!back_) {
    leading_->setIcon(makeIcon(Icon::Menu, theme::kOnSurface));
    leading_->setToolTip(QStringLiteral("Open navigation menu"));
    leading_->show();
  }
}

void Page::openDrawer() {
  if (!drawerPanel_) return;
  // setDrawer() gives the scrim and the panel no geometry, so it is computed before they are
  // shown.
  layoutFloating();
  drawerScrim_->show();
  drawerScrim_->raise();
  drawerPanel_->show();
  drawerPanel_->raise();
  drawerPanel_->setFocus();
}

void Page::closeDrawer() {
  if (!drawerPanel_) return;
  drawerPanel_->hide();
  drawerScrim_->hide();
}

bool Page::isDrawerOpen() const { return drawerPanel_ && drawerPanel_->isVisible(); }
QWidget* Page::drawer() const { return drawerPanel_; }

void Page::setBackAction(std::function<void()> back) {
  back_ = std::move(back);
  leading_->setIcon(makeIcon(Icon::ArrowBack, theme::kOnSurface));
  leading_->setToolTip(QStringLiteral("Back"));
  leading_->show();
}

void Page::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutFloating();
}

// Escape arrives at the panel because openDrawer() gives it the focus, or because a focused child
// inside left the key unhandled. Returning true ends the event here.
bool Page::eventFilter(QObject* watched, QEvent* event) {
  if (watched == drawerPanel_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    closeDrawer();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void Page::layoutFloating() {
  if (fab_) {
    // At least 56 by 56, more if the button's own hint or a layout placed inside it asks for more.
    // On a page of 400 by 700 the smallest button sits at 328, 628.
    QSize s = fab_->sizeHint().expandedTo(QSize(56, 56));
    if (fab_->layout()) s = s.expandedTo(fab_->layout()->totalSizeHint());
    fab_->setGeometry(width() - s.width() - 16, height() - s.height() - 16, s.width(), s.height());
  }
  if (drawerPanel_) {
    drawerScrim_->setGeometry(rect());
    // A page 400 wide with a fraction of 0.82 gives a drawer of 328.
    drawerPanel_->setGeometry(0, 0, qRound(width() * drawerFraction_), height());
  }
}

}  // namespace ui
