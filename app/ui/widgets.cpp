/*
 * Builds the widgets that screens share and ties them to the theme. The factory functions mostly
 * just set a "role" property and leave colours, radii and fonts to the application's style sheet,
 * while ElidedLabel and Spinner paint themselves. TextField keeps a "focused" property in step
 * with its inner line edit so that the sheet can highlight it. Children belong to their Qt
 * parents, so a widget made without a parent is the caller's to place or delete.
 */
#include "ui/widgets.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>
#include <QValidator>

#include "core/base/text_length.h"
#include "ui/theme.h"

namespace ui {

// The timer is only configured here; showEvent starts it and hideEvent stops it. A tick every 16
// ms adds 8 degrees, so a full turn takes 45 ticks, about 720 ms, and angle_ stays between 0 and
// 352.
Spinner::Spinner(int size, QColor colour, QWidget* parent) : QWidget(parent), colour_(colour) {
  setObjectName(QStringLiteral("spinner"));
  setFixedSize(size, size);
  timer_.setInterval(16);
  connect(&timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 8) % 360;
    update();
  });
}

namespace {

// Works on its own copy and swaps characters one for one, so the length is kept and "\r\n" becomes
// two spaces.
QString oneLine(QString text) {
  for (QChar& c : text)
    if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::LineSeparator ||
        c == QChar::ParagraphSeparator)
      c = QLatin1Char(' ');
  return text;
}

// Cuts a text to its first `max` characters as shown.
class ShownCharacterLimit : public QValidator {
 public:
  ShownCharacterLimit(int max, QObject* parent) : QValidator(parent), max_(max) {}
  // QLineEdit takes over the text and cursor that validate() changes, so an overlong text is cut
  // rather than refused. With a limit of 3, "abcde" becomes "abc" and a cursor at 5 moves to 3;
  // inserting x into "abc" after the a gives "axb". The result is Acceptable in each case, so the
  // validator never holds back returnPressed.
  State validate(QString& input, int& pos) const override {
    if (shownCharacterCount(input) > max_) {
      input = firstShownCharacters(input, max_);
      // The cursor counts UTF-16 units, not shown characters, so it is clamped to the size of the
      // cut string and not to max_.
      pos = qMin(pos, int(input.size()));
    }
    return Acceptable;
  }

 private:
  int max_;
};

}  // namespace

void limitShownCharacters(QLineEdit* edit, int max) {
  // A line edit holds one validator, so this replaces one set before. The edit does not own its
  // validator; making it the parent ties their lifetimes.
  edit->setValidator(new ShownCharacterLimit(max, edit));
}

// Measures the same one-line string that shownText() elides, so at the hinted width nothing is
// cut. An advance of 100 with margin() 4 and no contents margins gives a width of 108.
QSize ElidedLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  return {fontMetrics().horizontalAdvance(oneLine(text())) + m.left() + m.right() + 2 * margin(),
          fontMetrics().height() + m.top() + m.bottom() + 2 * margin()};
}

QSize ElidedLabel::minimumSizeHint() const { return {24, sizeHint().height()}; }

QString ElidedLabel::shownText() const {
  // contentsRect() already leaves out the contents margins, so only margin() is taken off, once
  // for each side.
  return fontMetrics().elidedText(oneLine(text()), Qt::ElideRight, contentsRect().width() - 2 * margin());
}

// Replaces QLabel's painting entirely: just the elided line is drawn, at the left and vertically
// centred, whatever alignment() says.
void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  p.setPen(palette().color(foregroundRole()));
  p.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}

QToolButton* iconButton(Icon icon, const QString& tooltip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setIcon(makeIcon(icon, theme::kOnSurface));
  b->setIconSize(QSize(24, 24));
  b->setToolTip(tooltip);
  b->setAccessibleName(tooltip);
  b->setObjectName(tooltip);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const int pen = qMax(2, width() / 10);
  p.setPen(QPen(colour_, pen, Qt::SolidLine, Qt::RoundCap));
  // Qt counts arc angles in sixteenths of a degree, anticlockwise, so the negated start turns the
  // arc clockwise; the span is three quarters of a circle. Insetting by the pen width keeps the
  // stroke inside the widget: size 40 gives a pen of 4, and size 16 the minimum of 2.
  p.drawArc(rect().adjusted(pen, pen, -pen, -pen), -angle_ * 16, 270 * 16);
}

TextField::TextField(const QString& label, QWidget* parent) : QFrame(parent) {
  setProperty("role", QStringLiteral("field"));
  setProperty("focused", false);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 8, 8);
  row->setSpacing(4);
  auto* column = new QVBoxLayout();
  column->setSpacing(2);
  label_ = new QLabel(label, this);
  edit_ = new QLineEdit(this);
  edit_->setMinimumHeight(26);
  column->addWidget(label_);
  column->addWidget(edit_);
  row->addLayout(column, 1);
  setMinimumHeight(60);
  // Focus events go to the line edit, not to this frame, so the frame has to watch them through a
  // filter.
  edit_->installEventFilter(this);
}

// Makes the button on the first call and returns the same one afterwards. The cast relies on the
// constructor having installed a QHBoxLayout.
QToolButton* TextField::addTrailingButton() {
  if (!trailing_) {
    trailing_ = new QToolButton(this);
    trailing_->setIconSize(QSize(22, 22));
    // Clicking the button leaves the focus in the edit, so the field keeps its highlight.
    trailing_->setFocusPolicy(Qt::NoFocus);
    trailing_->setCursor(Qt::PointingHandCursor);
    static_cast<QHBoxLayout*>(layout())->addWidget(trailing_);
  }
  return trailing_;
}

bool TextField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    setProperty("focused", event->type() == QEvent::FocusIn);
    // A changed property does not restyle a widget by itself; unpolish and polish make the style
    // match the sheet again. The children need it too, since the label's colour depends on the
    // frame's "focused" value.
    style()->unpolish(this);
    style()->polish(this);
    for (QWidget* child : findChildren<QWidget*>()) {
      style()->unpolish(child);
      style()->polish(child);
    }
  }
  return QFrame::eventFilter(watched, event);
}

void TextField::mousePressEvent(QMouseEvent* event) {
  edit_->setFocus();
  QFrame::mousePressEvent(event);
}

QPushButton* filledButton(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setProperty("role", QStringLiteral("filled"));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QPushButton* textButton(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setProperty("role", QStringLiteral("text"));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QLabel* roleLabel(const QString& text, const char* role, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setProperty("role", QString::fromLatin1(role));
  l->setWordWrap(true);
  return l;
}

QLabel* iconLabel(Icon icon, int size, const QColor& colour, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setPixmap(iconPixmap(icon, size, colour));
  l->setFixedSize(size, size);
  return l;
}

QFrame* card(QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setProperty("role", QStringLiteral("card"));
  return f;
}

QFrame* divider(QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setProperty("role", QStringLiteral("divider"));
  return f;
}

ScrollingBody scrollingBody(int bottomMargin) {
  auto* scroll = new QScrollArea();
  // The sheet selects the page background by this name, and reaches the canvas as the grandchild
  // of the scroll area, below its viewport. Another widget in between would break that match.
  scroll->setObjectName(QStringLiteral("pageScroll"));
  scroll->setWidgetResizable(true);
  auto* canvas = new QWidget();
  auto* column = new QVBoxLayout(canvas);
  column->setContentsMargins(16, 8, 16, bottomMargin);
  column->setSpacing(12);
  // The scroll area takes ownership of the canvas. It has no parent itself until the caller places
  // it.
  scroll->setWidget(canvas);
  return {scroll, canvas, column};
}

QFrame* banner(Icon icon, const QString& heading, const QString& line, QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setProperty("role", QStringLiteral("banner"));
  auto* row = new QHBoxLayout(f);
  row->setContentsMargins(24, 24, 24, 24);
  row->setSpacing(18);
  row->addWidget(iconLabel(icon, 40, Qt::white, f), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(6);
  auto* headingLabel = new QLabel(heading, f);
  // Sets the font only; the white text comes from the sheet's rule for labels inside a banner.
  headingLabel->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700;"));
  headingLabel->setWordWrap(true);
  auto* lineLabel = new QLabel(line, f);
  lineLabel->setStyleSheet(QStringLiteral("font-size: 15px;"));
  lineLabel->setWordWrap(true);
  texts->addWidget(headingLabel);
  texts->addWidget(lineLabel);
  row->addLayout(texts, 1);
  return f;
}

}  // namespace ui
