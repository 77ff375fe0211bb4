// The widgets of the conversations list: the avatar, the card, a gesture
// that runs a refresh when the content is pulled down from its top, and the
// list view that keeps one widget per row of the model, made when its row
// appears and updated only when its row changes.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QListView>
#include <QPoint>
#include <QPointer>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "models/conversation_list_model.h"
#include "ui/widgets.h"

class QLabel;
class QToolButton;
class QAbstractScrollArea;

// A rounded square with a gradient of the avatar's colour, showing the group
// icon or the initial.
class AvatarWidget : public QWidget {
 public:
  explicit AvatarWidget(QWidget* parent = nullptr);
  void setAvatar(const ConversationAvatar& avatar);
  const ConversationAvatar& avatar() const { return avatar_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ConversationAvatar avatar_;
};

class ConversationCard : public QFrame {
  Q_OBJECT
 public:
  static constexpr const char* kMenuTooltip = "Options de discussion";

  explicit ConversationCard(QWidget* parent = nullptr);
  void setData(const ConversationCardData& data);
  const ConversationCardData& data() const { return data_; }

  QLabel* titleLabel() const;
  QLabel* subtitleLabel() const { return subtitle_; }
  AvatarWidget* avatarWidget() const { return avatar_; }
  QToolButton* menuButton() const { return menu_; }

  // The menu's entries: label and value.
  static const std::vector<std::pair<const char*, const char*>>& menuEntries();

 signals:
  void tapped();
  void menuChosen(const QString& value);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void openMenu();

  ConversationCardData data_;
  AvatarWidget* avatar_;
  ui::ElidedLabel* title_;
  QLabel* subtitle_;
  QToolButton* menu_;
  QPoint pressedAt_;
  bool pressed_ = false;
};

// Runs `onPull` once when a press on a watched widget is dragged down far
// enough while the scroll area (if any) is at its top.
class PullToRefresh : public QObject {
 public:
  static constexpr int kDistance = 72;

  PullToRefresh(std::function<void()> onPull, QObject* parent);
  void watch(QWidget* widget, QAbstractScrollArea* scroll = nullptr);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void()> onPull_;
  std::map<QObject*, QPointer<QAbstractScrollArea>> scrolls_;
  std::optional<QPointF> start_;
  bool fired_ = false;
};

class ConversationListView : public QListView {
  Q_OBJECT
 public:
  static constexpr int kMaxContentWidth = 860;

  using RowFactory = std::function<QWidget*(int row)>;
  using RowUpdate = std::function<void(QWidget* widget, int row)>;

  ConversationListView(ConversationListModel* model, RowFactory make, RowUpdate update,
                       QWidget* parent = nullptr);

  QWidget* rowWidget(int row) const;
  ConversationListModel* listModel() const { return model_; }
  // Room below the last row, so that what floats over the list's end (the
  // screen's floating button) covers none of it once scrolled to the end.
  void setBottomRoom(int pixels);
  int bottomRoom() const { return bottomRoom_; }

 protected:
  void rowsInserted(const QModelIndex& parent, int start, int end) override;
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                   const QList<int>& roles = QList<int>()) override;
  void resizeEvent(QResizeEvent* event) override;
  void updateGeometries() override;

 private:
  void makeRows(int start, int end);

  int bottomRoom_ = 0;
  ConversationListModel* model_;
  RowFactory make_;
  RowUpdate update_;
};
