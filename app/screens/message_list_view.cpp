#include "screens/message_list_view.h"

#include <QContextMenuEvent>
#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextLayout>
#include <QTextOption>
#include <QtMath>
#include <cmath>
#include <memory>

#include "core/base/utf8.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace {

constexpr int kSideMargin = 16;
constexpr int kRowGap = 6;
constexpr int kPadH = 14;
constexpr int kPadV = 10;
constexpr int kIcon = 20;
constexpr int kIconGap = 8;
constexpr int kLineGap = 4;

QFont textFont(const QFont& base) {
  QFont f = base;
  f.setPixelSize(15);
  return f;
}
QFont smallFont(const QFont& base) {
  QFont f = base;
  f.setPixelSize(13);
  return f;
}
// The content's face: a view-once line reads as a link, or as a note.
QFont contentFont(const QFont& base, MessageBubble::Content content) {
  QFont f = textFont(base);
  if (content == MessageBubble::Content::ViewOnceReceived) f.setUnderline(true);
  if (content == MessageBubble::Content::ViewOnceSent) f.setItalic(true);
  return f;
}
// Where a sent message is, under it: "Envoi en cours…" and the like.
QFont statusFont(const QFont& base) {
  QFont f = smallFont(base);
  f.setPixelSize(12);
  f.setItalic(true);
  return f;
}
QFont replyFont(const QFont& base) {
  QFont f = smallFont(base);
  f.setItalic(true);
  return f;
}

// `text` laid out in lines of at most `width` pixels, broken between words
// where it can be and anywhere in a word longer than a line; at most
// `maxLines` lines (0: any). The lines start at (0, 0).
struct TextBlock {
  std::shared_ptr<QTextLayout> layout;
  QSize size;
};
TextBlock layoutText(const QFont& font, int width, const QString& text, int maxLines = 0) {
  TextBlock block;
  QString lines = text;
  lines.replace(QLatin1Char('\n'), QChar::LineSeparator);
  block.layout = std::make_shared<QTextLayout>(lines, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  block.layout->setTextOption(option);
  const QFontMetrics metrics(font);
  qreal y = 0;
  qreal widest = 0;
  int count = 0;
  block.layout->beginLayout();
  while (maxLines == 0 || count < maxLines) {
    QTextLine line = block.layout->createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    y += metrics.lineSpacing();
    widest = qMax(widest, line.naturalTextWidth());
    ++count;
  }
  block.layout->endLayout();
  block.size = QSize(qMin(width, int(std::ceil(widest))), qMax(metrics.height(), int(std::ceil(y))));
  return block;
}

// The height and width of the text as laid out.
QRect wrapped(const QFont& font, int width, const QString& text, int maxLines = 0) {
  return QRect(QPoint(0, 0), layoutText(font, width, text, maxLines).size);
}

void drawText(QPainter* p, const QFont& font, const QRect& box, const QString& text, int maxLines = 0) {
  const TextBlock block = layoutText(font, box.width(), text, maxLines);
  p->save();
  p->setClipRect(box);
  block.layout->draw(p, box.topLeft());
  p->restore();
}

}  // namespace

MessageBubbleDelegate::MessageBubbleDelegate(QListView* view) : QStyledItemDelegate(view), view_(view) {}

int MessageBubbleDelegate::maxBubbleWidth(int windowWidth) {
  return windowWidth > kWideWindow ? kWideBubble : int(qFloor(windowWidth * kNarrowShare + 1e-9));
}

BubbleLayout MessageBubbleDelegate::layout(const MessageBubble& bubble, int rowWidth) const {
  const QFont base = view_->font();
  const int windowWidth = view_->window() ? view_->window()->width() : rowWidth;
  const int outer = qMax(80, qMin(maxBubbleWidth(windowWidth), rowWidth - 2 * kSideMargin));
  const int inner = outer - 2 * kPadH;
  const bool iconic = bubble.content == MessageBubble::Content::Attachment ||
                      bubble.content == MessageBubble::Content::ViewOnceReceived;
  const bool download = bubble.content == MessageBubble::Content::Attachment;

  BubbleLayout l;
  int y = kPadV;
  int width = 0;
  if (bubble.replyLine) {
    const QRect r = wrapped(replyFont(base), inner, *bubble.replyLine, 2);
    l.reply = QRect(kPadH, y, r.width(), r.height());
    y += r.height() + kLineGap;
    width = qMax(width, r.width());
  }
  const int textRoom = inner - (iconic ? kIcon + kIconGap : 0) - (download ? kIcon + kIconGap : 0);
  const QRect t = wrapped(contentFont(base, bubble.content), qMax(20, textRoom), bubble.text);
  const int lineHeight = qMax(t.height(), iconic ? kIcon : 0);
  int x = kPadH;
  if (iconic) {
    l.leadingIcon =
        QRect(x, y + (qMin(lineHeight, QFontMetrics(textFont(base)).height()) - kIcon) / 2 + 1, kIcon, kIcon);
    x += kIcon + kIconGap;
  }
  l.text = QRect(x, y, t.width(), t.height());
  x += t.width();
  if (download) {
    x += kIconGap;
    l.trailingIcon = QRect(x, l.leadingIcon.top(), kIcon, kIcon);
    x += kIcon;
  }
  width = qMax(width, x - kPadH);
  y += lineHeight;
  if (bubble.reactions) {
    y += kLineGap;
    const QRect r = wrapped(smallFont(base), inner, *bubble.reactions, 1);
    l.reactions = QRect(kPadH, y, r.width(), r.height());
    y += r.height();
    width = qMax(width, r.width());
  }
  if (bubble.status) {
    y += kLineGap;
    const QRect r = wrapped(statusFont(base), inner, *bubble.status, 2);
    l.status = QRect(kPadH, y, r.width(), r.height());
    y += r.height();
    width = qMax(width, r.width());
  }
  const int w = width + 2 * kPadH;
  const int h = y + kPadV;
  const int left = bubble.outgoing ? rowWidth - kSideMargin - w : kSideMargin;
  l.bubble = QRect(left, kRowGap / 2, w, h);
  // The parts move with the bubble.
  const QPoint shift(left, kRowGap / 2);
  for (QRect* r : {&l.reply, &l.leadingIcon, &l.text, &l.trailingIcon, &l.reactions, &l.status})
    if (!r->isNull()) r->translate(shift);
  l.rowHeight = h + kRowGap;
  return l;
}

QSize MessageBubbleDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  auto* model = static_cast<const MessageListModel*>(index.model());
  const int width = view_->viewport()->width();
  return QSize(width, layout(model->bubble(index.row()), width).rowHeight);
}

void MessageBubbleDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
  auto* model = static_cast<const MessageListModel*>(index.model());
  const MessageBubble& b = model->bubble(index.row());
  const BubbleLayout l = layout(b, option.rect.width());
  p->save();
  p->translate(option.rect.topLeft());
  p->setRenderHint(QPainter::Antialiasing);
  const QColor fill = b.outgoing ? ui::theme::kPrimary : ui::theme::kSurface;
  const QColor ink = b.outgoing ? ui::theme::kOnPrimary : ui::theme::kOnSurface;
  const QColor soft = b.outgoing ? QColor(255, 255, 255, 210) : ui::theme::kOnSurfaceVariant;
  QPainterPath path;
  path.addRoundedRect(QRectF(l.bubble), 18, 18);
  p->fillPath(path, fill);
  if (!b.outgoing) {
    p->setPen(QPen(ui::theme::kOutlineVariant, 1));
    p->drawPath(path);
  }
  const QFont base = view_->font();
  if (b.replyLine) {
    p->setPen(soft);
    drawText(p, replyFont(base), l.reply, *b.replyLine, 2);
  }
  if (!l.leadingIcon.isNull()) {
    const ui::Icon icon = b.content == MessageBubble::Content::Attachment ? ui::Icon::Attach : ui::Icon::Eye;
    p->drawPixmap(l.leadingIcon, ui::iconPixmap(icon, kIcon, ink));
  }
  p->setPen(ink);
  drawText(p, contentFont(base, b.content), l.text, b.text);
  if (!l.trailingIcon.isNull()) p->drawPixmap(l.trailingIcon, ui::iconPixmap(ui::Icon::Download, kIcon, ink));
  if (b.reactions) {
    p->setPen(soft);
    drawText(p, smallFont(base), l.reactions, *b.reactions, 1);
  }
  if (b.status) {
    p->setPen(soft);
    drawText(p, statusFont(base), l.status, *b.status, 2);
  }
  p->restore();
}

MessageListView::MessageListView(MessageListModel* model, QWidget* parent)
    : QListView(parent), model_(model), delegate_(new MessageBubbleDelegate(this)) {
  setObjectName(QStringLiteral("messageList"));
  setModel(model);
  setItemDelegate(delegate_);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  setResizeMode(QListView::Adjust);
  setLayoutMode(QListView::Batched);
  setBatchSize(kBatchRows);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  setMouseTracking(false);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QListView#messageList { background: transparent; }"));
  hold_.setSingleShot(true);
  hold_.setInterval(kLongPressMs);
  connect(&hold_, &QTimer::timeout, this, [this] {
    if (pressedRow_ < 0) return;
    held_ = true;
    emit longPressed(pressedRow_);
  });
  connect(model, &QAbstractItemModel::modelReset, this, [this] { scrollToLatest(); });
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &MessageListView::onScrolled);

  // In the floating button's colours, lifted by a shadow: it stands out over
  // both kinds of bubble.
  marker_ = ui::filledButton(u8("Nouveaux messages"), this);
  marker_->setObjectName(QStringLiteral("newMessages"));
  marker_->setStyleSheet(
      QStringLiteral("QPushButton#newMessages { background: %1; color: %2; }")
          .arg(ui::theme::kPrimaryContainer.name(), ui::theme::kOnPrimaryContainer.name()));
  marker_->setIcon(ui::makeIcon(ui::Icon::ArrowDown, ui::theme::kOnPrimaryContainer));
  auto* shadow = new QGraphicsDropShadowEffect(marker_);
  shadow->setBlurRadius(12);
  shadow->setOffset(0, 2);
  shadow->setColor(QColor(0, 0, 0, 70));
  marker_->setGraphicsEffect(shadow);
  marker_->setCursor(Qt::PointingHandCursor);
  marker_->hide();
  connect(marker_, &QPushButton::clicked, this, &MessageListView::scrollToLatest);
}

void MessageListView::scrollToLatest() {
  following_ = true;
  marker_->hide();
  scrollToBottom();
}

// A move of the scroll bar that the layout did not make is the user's (or
// a scroll asked for): the list follows again once it is at its bottom.
void MessageListView::onScrolled(int value) {
  if (laying_) return;
  following_ = isAtBottom();
  readingAt_ = value;
  if (following_) marker_->hide();
}

QRect MessageListView::bubbleRect(int row) const {
  const QRect r = visualRect(model_->index(row));
  if (!r.isValid()) return {};
  return delegate_->layout(model_->bubble(row), r.width()).bubble.translated(r.topLeft());
}

bool MessageListView::isAtBottom() const {
  return verticalScrollBar()->value() >= verticalScrollBar()->maximum() - 4;
}

int MessageListView::bubbleAt(const QPoint& pos) const {
  const QModelIndex index = indexAt(pos);
  if (!index.isValid()) return -1;
  return bubbleRect(index.row()).contains(pos) ? index.row() : -1;
}

void MessageListView::mousePressEvent(QMouseEvent* event) {
  held_ = false;
  pressedRow_ = -1;
  if (event->button() == Qt::LeftButton) {
    pressedAt_ = event->position().toPoint();
    pressedRow_ = bubbleAt(pressedAt_);
    if (pressedRow_ >= 0) hold_.start();
  }
  QListView::mousePressEvent(event);
}

void MessageListView::mouseMoveEvent(QMouseEvent* event) {
  if (pressedRow_ >= 0 && (event->position().toPoint() - pressedAt_).manhattanLength() > 12) {
    hold_.stop();
    pressedRow_ = -1;
  }
  QListView::mouseMoveEvent(event);
}

void MessageListView::mouseReleaseEvent(QMouseEvent* event) {
  const bool wasHolding = hold_.isActive();
  hold_.stop();
  const int row = pressedRow_;
  pressedRow_ = -1;
  if (event->button() == Qt::LeftButton && wasHolding && !held_ && row >= 0 &&
      bubbleAt(event->position().toPoint()) == row)
    emit tapped(row);
  QListView::mouseReleaseEvent(event);
}

void MessageListView::contextMenuEvent(QContextMenuEvent* event) {
  hold_.stop();
  const int row = bubbleAt(event->pos());
  if (row >= 0) emit longPressed(row);
}

void MessageListView::resizeEvent(QResizeEvent* event) {
  QListView::resizeEvent(event);
  placeMarker();
}

// New rows at the end of a list scrolled up show the marker; a list that
// follows is taken to them as they are laid out.
void MessageListView::rowsInserted(const QModelIndex& parent, int start, int end) {
  QListView::rowsInserted(parent, start, end);
  if (!following_ && end == model_->rowCount() - 1) {
    placeMarker();
    marker_->show();
    marker_->raise();
  }
}

// Each pass of the layout sets the scroll bar's range anew (a long list
// grows over several passes): a list that follows goes to its bottom, one
// scrolled up back to where the user left it.
void MessageListView::updateGeometries() {
  const bool outer = laying_;
  laying_ = true;
  QListView::updateGeometries();
  anchorToBottom();
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(following_ ? bar->maximum() : qMin(readingAt_, bar->maximum()));
  laying_ = outer;
}

// At the foot of the list, in its middle, over the bubbles.
void MessageListView::placeMarker() {
  const QSize size = marker_->sizeHint();
  marker_->setGeometry((width() - size.width()) / 2, height() - size.height() - 16, size.width(),
                       size.height());
}

// With fewer bubbles than fill the view, the space stays above them: the
// last message is the lowest bubble.
void MessageListView::anchorToBottom() {
  if (anchoring_) return;
  anchoring_ = true;
  // Bubbles of more than one batch of rows always fill the view (the
  // smallest is 40 pixels high): their height is not looked at while the
  // later batches are not laid out yet.
  int content = 0;
  const int rows = model_->rowCount();
  const bool measured = rows > 0 && rows <= kBatchRows;
  if (measured) {
    const QRect first = rectForIndex(model_->index(0));
    const QRect last = rectForIndex(model_->index(rows - 1));
    content = last.bottom() - first.top() + 1;
  }
  constexpr int kBottom = 8;  // room between the last bubble and the composer
  const int available = height() - kBottom;
  const int top = (measured && content < available) ? available - content : 0;
  if (viewportMargins().top() != top || viewportMargins().bottom() != kBottom)
    setViewportMargins(0, top, 0, kBottom);
  anchoring_ = false;
}
