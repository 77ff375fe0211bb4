/*
 * Shows the conversations as real widgets laid over the rows of a list view, instead of painting
 * the items. The view creates and fills each row's widget through the two functions it was given,
 * and the delegate only measures those widgets and places them in a centred column. Since heights
 * come from the widgets, new rows, changed data and resizing each schedule a fresh layout. Cards
 * report taps and menu choices as signals, while PullToRefresh listens in on mouse events as an
 * event filter to recognise a downward drag.
 */
#include "screens/conversation_list_view.h"

#include <QAbstractScrollArea>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/icons.h"
#include "ui/theme.h"

namespace {

// Sizes each row by its widget, at the width of the centred content column.
class RowDelegate : public QStyledItemDelegate {
 public:
  explicit RowDelegate(ConversationListView* view) : QStyledItemDelegate(view), view_(view) {}

  // The 32 pixels leave a margin of 16 on each side: a viewport 400 wide gives a column 368 wide
  // at x = 16, unless kMaxContentWidth is smaller.
  static QRect column(const QRect& row, int viewportWidth) {
    const int width = qMin(ConversationListView::kMaxContentWidth, viewportWidth - 32);
    return QRect((viewportWidth - width) / 2, row.top(), width, row.height());
  }

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    const int viewportWidth = view_->viewport()->width();
    QWidget* widget = view_->rowWidget(index.row());
    // A row can be measured before makeRows() has given it a widget. It gets a height of 1 until
    // the layout scheduled there measures it again.
    if (!widget) return {viewportWidth, 1};
    const int width = column(QRect(), viewportWidth).width();
    const int height =
        widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
    return {viewportWidth, height};
  }

  void paint(QPainter*, const QStyleOptionViewItem&, const QModelIndex&) const override {}

  // Qt places index widgets through the same call as editors, so this is what narrows a row of
  // full viewport width to the centred column.
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                            const QModelIndex&) const override {
    editor->setGeometry(column(option.rect, view_->viewport()->width()));
  }

 private:
  ConversationListView* view_;
};

}  // namespace

AvatarWidget::AvatarWidget(QWidget* parent) : QWidget(parent) {
  setFixedSize(ConversationAvatar::kSize, ConversationAvatar::kSize);
  // Lets presses on the avatar reach the card beneath, which does the tap detection. The card's
  // labels are set the same way.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void AvatarWidget::setAvatar(const ConversationAvatar& avatar) {
  avatar_ = avatar;
  update();
}

void AvatarWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor faded = avatar_.colour;
  faded.setAlphaF(0.68);
  QLinearGradient gradient(0, 0, width(), height());
  gradient.setColorAt(0, avatar_.colour);
  gradient.setColorAt(1, faded);
  QPainterPath path;
  path.addRoundedRect(rect(), 16, 16);
  p.fillPath(path, gradient);
  if (avatar_.groupIcon) {
    const int s = 28;
    p.drawPixmap((width() - s) / 2, (height() - s) / 2, ui::iconPixmap(ui::Icon::Group, s, Qt::white));
    return;
  }
  QFont f = font();
  f.setPixelSize(22);
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(rect(), Qt::AlignCenter, avatar_.initial);
}

const std::vector<std::pair<const char*, const char*>>& ConversationCard::menuEntries() {
  // The first text of a pair is shown; the second is what menuChosen carries.
  static const std::vector<std::pair<const char*, const char*>> entries = {
      {"Masquer sur cet appareil", "hide"},
      {"Supprimer localement", "delete_local"},
  };
  return entries;
}

ConversationCard::ConversationCard(QWidget* parent) : QFrame(parent) {
  setProperty("role", QStringLiteral("card"));
  setObjectName(QStringLiteral("conversationCard"));
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 14, 8, 14);
  row->setSpacing(16);
  avatar_ = new AvatarWidget(this);
  row->addWidget(avatar_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  title_ = new ui::ElidedLabel(this);
  title_->setProperty("role", QStringLiteral("title"));
  subtitle_ = new QLabel(this);
  subtitle_->setProperty("role", QStringLiteral("subtitle"));
  subtitle_->setWordWrap(true);
  // Caps the wrapped subtitle at two lines plus a little slack: a line spacing of 18 gives 2 * 18
  // + 4 = 40 pixels.
  subtitle_->setMaximumHeight(2 * subtitle_->fontMetrics().lineSpacing() + 4);
  for (QLabel* l : {static_cast<QLabel*>(title_), subtitle_}) {
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(l);
  }
  row->addLayout(texts, 1);
  menu_ = new QToolButton(this);
  menu_->setObjectName(QString::fromUtf8(kMenuTooltip));
  menu_->setToolTip(QString::fromUtf8(kMenuTooltip));
  menu_->setAccessibleName(QString::fromUtf8(kMenuTooltip));
  menu_->setIcon(ui::makeIcon(ui::Icon::MoreVert, ui::theme::kOnSurfaceVariant));
  menu_->setIconSize(QSize(24, 24));
  menu_->setCursor(Qt::PointingHandCursor);
  row->addWidget(menu_, 0, Qt::AlignVCenter);
  connect(menu_, &QToolButton::clicked, this, &ConversationCard::openMenu);
}

QLabel* ConversationCard::titleLabel() const { return title_; }

void ConversationCard::setData(const ConversationCardData& data) {
  data_ = data;
  title_->setText(data.title);
  title_->setToolTip(data.title);
  subtitle_->setText(data.subtitle);
  avatar_->setAvatar(data.avatar);
}

void ConversationCard::openMenu() {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("conversationMenu"));
  for (const auto& [label, value] : menuEntries()) {
    QAction* action = menu->addAction(QString::fromUtf8(label));
    action->setData(QString::fromLatin1(value));
  }
  connect(menu, &QMenu::triggered, this,
          [this](QAction* action) { emit menuChosen(action->data().toString()); });
  // popup() returns at once, so the menu has to free itself when it closes. It can hide before
  // `triggered` is emitted; deleteLater() waits for the event loop, which keeps the menu and its
  // actions alive for that signal.
  connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
  menu->popup(menu_->mapToGlobal(QPoint(0, menu_->height())));
}

void ConversationCard::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  pressedAt_ = event->position().toPoint();
  QFrame::mousePressEvent(event);
}

void ConversationCard::mouseReleaseEvent(QMouseEvent* event) {
  // The distance is horizontal plus vertical movement: releasing 6 right and 5 down of the press
  // gives 11 and is a tap, 8 and 5 gives 13 and is not.
  const QPoint at = event->position().toPoint();
  // A press that became a drag (a pull) is no tap.
  const bool tap = pressed_ && rect().contains(at) && (at - pressedAt_).manhattanLength() < 12;
  pressed_ = false;
  QFrame::mouseReleaseEvent(event);
  if (tap) emit tapped();
}

PullToRefresh::PullToRefresh(std::function<void()> onPull, QObject* parent)
    : QObject(parent), onPull_(std::move(onPull)) {}

void PullToRefresh::watch(QWidget* widget, QAbstractScrollArea* scroll) {
  scrolls_[widget] = scroll;
  widget->installEventFilter(this);
  // Removes the entry with its widget, so that a later object at the same address does not inherit
  // the old scroll area.
  connect(widget, &QObject::destroyed, this, [this, widget] { scrolls_.erase(widget); });
}

bool PullToRefresh::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* e = static_cast<QMouseEvent*>(event);
      const auto it = scrolls_.find(watched);
      const QAbstractScrollArea* scroll = it == scrolls_.end() ? nullptr : it->second.data();
      // A pull may begin only where the content cannot scroll up any further. A widget with no
      // scroll area counts as being at the top.
      const bool atTop =
          !scroll || scroll->verticalScrollBar()->value() == scroll->verticalScrollBar()->minimum();
      start_.reset();
      if (e->button() == Qt::LeftButton && atTop) start_ = e->globalPosition();
      fired_ = false;
      break;
    }
    case QEvent::MouseMove: {
      auto* e = static_cast<QMouseEvent*>(event);
      // Fires during the move, without waiting for the release, and once per press, as fired_
      // stays set until the next one. Global positions keep the distance right even if the widget
      // moves under the pointer. Upward and sideways movement does not count.
      if (start_ && !fired_ && (e->buttons() & Qt::LeftButton) &&
          e->globalPosition().y() - start_->y() >= kDistance) {
        fired_ = true;
        if (onPull_) onPull_();
      }
      break;
    }
    case QEvent::MouseButtonRelease:
      start_.reset();
      break;
    default:
      break;
  }
  // The base class returns false, so the watched widget still receives the event and its own taps
  // and scrolling go on working.
  return QObject::eventFilter(watched, event);
}

ConversationListView::ConversationListView(ConversationListModel* model, RowFactory make, RowUpdate update,
                                           QWidget* parent)
    : QListView(parent), model_(model), make_(std::move(make)), update_(std::move(update)) {
  setObjectName(QStringLiteral("conversationList"));
  setFrameShape(QFrame::NoFrame);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setResizeMode(QListView::Adjust);
  setSpacing(5);
  setUniformItemSizes(false);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setMouseTracking(false);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
  setItemDelegate(new RowDelegate(this));
  setModel(model);
  // Rows already in the model cause no rowsInserted() call, so their widgets are made here. For an
  // empty model the range is 0 to -1 and the loop does not run.
  makeRows(0, model->rowCount() - 1);
}

QWidget* ConversationListView::rowWidget(int row) const { return indexWidget(model_->index(row)); }

void ConversationListView::makeRows(int start, int end) {
  for (int row = start; row <= end; ++row) {
    const QModelIndex index = model_->index(row);
    if (indexWidget(index)) continue;
    QWidget* widget = make_(row);
    // The view takes ownership of the widget here. It is filled only afterwards, so update_ works
    // on a widget that already belongs to its row.
    setIndexWidget(index, widget);
    update_(widget, row);
  }
  scheduleDelayedItemsLayout();
}

void ConversationListView::rowsInserted(const QModelIndex& parent, int start, int end) {
  // The base class goes first, so the view knows the new rows before widgets are attached to them.
  QListView::rowsInserted(parent, start, end);
  makeRows(start, end);
}

void ConversationListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                       const QList<int>& roles) {
  QListView::dataChanged(topLeft, bottomRight, roles);
  // Existing widgets are refilled in place, not rebuilt; a row that has none is skipped. New text
  // can change a height, hence the layout scheduled below.
  for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
    if (QWidget* widget = rowWidget(row)) update_(widget, row);
  scheduleDelayedItemsLayout();
}

void ConversationListView::resizeEvent(QResizeEvent* event) {
  QListView::resizeEvent(event);
  // A new width can wrap a subtitle differently, so the row heights have to be asked for again.
  scheduleDelayedItemsLayout();
}

void ConversationListView::setBottomRoom(int pixels) {
  bottomRoom_ = qMax(0, pixels);
  updateGeometries();
}

void ConversationListView::updateGeometries() {
  // The list view sets the range of its rows alone, which cuts a position
  // within the room back: that position is restored once the room is added.
  QScrollBar* bar = verticalScrollBar();
  // For example, with 1000 pixels of rows, a viewport of 600 and a room of 80, the base class ends
  // the range at 400 and would pull a position of 450 back to it. The range set below ends at 480,
  // so 450 can be restored; a position beyond the new end is clamped by setValue().
  const int position = bar->value();
  QListView::updateGeometries();
  // The scrolled range ends `bottomRoom_` pixels below the last row.
  bar->setRange(0, qMax(0, contentsSize().height() + bottomRoom_ - viewport()->height()));
  bar->setValue(position);
}
