// Small widgets the screens share: filled text fields with a label, buttons
// and labels of the theme's roles, cards.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/icons.h"

namespace ui {

// A filled text field: its label above the text, an optional trailing button.
class TextField : public QFrame {
  Q_OBJECT
 public:
  TextField(const QString& label, QWidget* parent = nullptr);

  QLineEdit* edit() const { return edit_; }
  QLabel* label() const { return label_; }
  QString text() const { return edit_->text(); }
  void setText(const QString& text) { edit_->setText(text); }
  void setHint(const QString& hint) { edit_->setPlaceholderText(hint); }
  // A button at the right end of the field (owned by the field).
  QToolButton* addTrailingButton();
  QToolButton* trailingButton() const { return trailing_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QLabel* label_;
  QLineEdit* edit_;
  QToolButton* trailing_ = nullptr;
};

// A label that shows its text on one line (line breaks shown as spaces),
// cut with an ellipsis when it is wider than the label; it asks for no
// more width than a few characters. `text()` stays the whole text.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  // The text as painted at the label's present width.
  QString shownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A turning arc that shows work in progress; it turns only while shown.
class Spinner : public QWidget {
 public:
  Spinner(int size, QColor colour, QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent*) override { timer_.start(); }
  void hideEvent(QHideEvent*) override { timer_.stop(); }
  void paintEvent(QPaintEvent*) override;

 private:
  QColor colour_;
  QTimer timer_;
  int angle_ = 0;
};

// Keeps the field's text to at most `max` characters as shown (an emoji or
// an accented letter counts once, whatever its code units): typing stops
// there and a longer text set or pasted is cut to that length.
void limitShownCharacters(QLineEdit* edit, int max);

// A 24-pixel icon button in the surface colour, its tooltip also its
// accessible and object name.
QToolButton* iconButton(Icon icon, const QString& tooltip, QWidget* parent);

QPushButton* filledButton(const QString& text, QWidget* parent = nullptr);
QPushButton* textButton(const QString& text, QWidget* parent = nullptr);
QLabel* roleLabel(const QString& text, const char* role, QWidget* parent = nullptr);
// A label showing an icon.
QLabel* iconLabel(Icon icon, int size, const QColor& colour, QWidget* parent = nullptr);
QFrame* card(QWidget* parent = nullptr);
QFrame* divider(QWidget* parent = nullptr);
// A page body that scrolls: `column` lays out the content of `canvas` with
// 16-pixel sides, 8 pixels above, `bottomMargin` below (room for what floats
// over the page) and 12 between.
struct ScrollingBody {
  QScrollArea* scroll;
  QWidget* canvas;
  QVBoxLayout* column;
};
ScrollingBody scrollingBody(int bottomMargin);
// The banner at the head of a page: a white icon on the primary gradient
// beside a heading and a line of text.
QFrame* banner(Icon icon, const QString& heading, const QString& line, QWidget* parent);

}  // namespace ui
