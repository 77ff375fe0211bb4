// The discussion's message list: bubbles drawn by a delegate over the
// message model, newest at the bottom and anchored there; new messages are
// followed while the list is at its bottom, however long it is, and a list
// scrolled up keeps its place and shows a marker "Nouveaux messages" when
// messages arrive below, which takes there; a tap, and a long press (press
// and hold, or a right click), on a bubble.
#pragma once

#include <QListView>
#include <QPersistentModelIndex>
#include <QPoint>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>

#include "models/message_list_model.h"

// Where the parts of one bubble go, in the row's coordinates.
struct BubbleLayout {
  QRect bubble;
  QRect reply;
  QRect leadingIcon;  // eye or clip
  QRect text;
  QRect trailingIcon;  // download
  QRect reactions;
  QRect status;
  int rowHeight = 0;
};

class MessageBubbleDelegate : public QStyledItemDelegate {
 public:
  static constexpr int kWideBubble = 540;  // over a window wider than 800
  static constexpr int kWideWindow = 800;
  static constexpr double kNarrowShare = 0.82;  // of the window's width otherwise

  explicit MessageBubbleDelegate(QListView* view);

  // The widest a bubble may be in a window `windowWidth` wide.
  static int maxBubbleWidth(int windowWidth);
  BubbleLayout layout(const MessageBubble& bubble, int rowWidth) const;

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  QListView* view_;
};

class MessageListView : public QListView {
  Q_OBJECT
 public:
  static constexpr int kLongPressMs = 500;
  // Rows laid out at a time: a long conversation is laid out in several
  // passes of the event loop, the list growing with each.
  static constexpr int kBatchRows = 200;

  explicit MessageListView(MessageListModel* model, QWidget* parent = nullptr);

  MessageListModel* listModel() const { return model_; }
  MessageBubbleDelegate* bubbleDelegate() const { return delegate_; }
  // The bubble's rectangle of a row, in the viewport's coordinates.
  QRect bubbleRect(int row) const;
  bool isAtBottom() const;
  // "Nouveaux messages": shown while messages arrived below a list scrolled up.
  QPushButton* newMessagesMarker() const { return marker_; }
  // To the last message, following from then on.
  void scrollToLatest();

 signals:
  void tapped(int row);
  void longPressed(int row);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void rowsInserted(const QModelIndex& parent, int start, int end) override;
  void updateGeometries() override;

 private:
  int bubbleAt(const QPoint& viewportPos) const;
  void anchorToBottom();
  void placeMarker();
  void onScrolled(int value);

  MessageListModel* model_;
  MessageBubbleDelegate* delegate_;
  QPushButton* marker_;
  QTimer hold_;
  int pressedRow_ = -1;
  QPoint pressedAt_;
  bool held_ = false;
  bool anchoring_ = false;
  bool laying_ = false;    // the scroll bar moves with the layout, not with the user
  bool following_ = true;  // at the bottom when the user last scrolled
  int readingAt_ = 0;      // where the user scrolled to, when not following
};
