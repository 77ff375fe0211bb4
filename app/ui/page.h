// A screen's frame: an app bar (back or menu button, title, actions), a body,
// an optional floating button at the bottom right and an optional side
// drawer that slides over the page with a scrim.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>
#include <functional>

class QLabel;
class QHBoxLayout;
class QToolButton;
class QPushButton;
class QVBoxLayout;

namespace ui {

class Page : public QWidget {
  Q_OBJECT
 public:
  explicit Page(QWidget* parent = nullptr);

  void setTitle(const QString& title);
  void setAppBarVisible(bool visible);
  QString title() const;
  QLabel* titleLabel() const { return title_; }
  // Shows `widget` (owned by the page) in the title's place.
  void setTitleWidget(QWidget* widget);
  // Adds a widget at the right end of the app bar.
  void addAction(QWidget* action);

  // The body fills the page below the app bar (owned by the page).
  void setBody(QWidget* body);
  QWidget* body() const { return body_; }

  // The floating button, kept at the bottom right. A body that scrolls
  // leaves this much room under its end, so that the button covers nothing
  // once the body is scrolled to its end.
  static constexpr int kFloatingButtonRoom = 96;
  void setFloatingButton(QPushButton* button);
  QPushButton* floatingButton() const { return fab_; }

  // A side drawer: its width is `widthFraction` of the page's width. The app
  // bar then shows a menu button that opens it.
  void setDrawer(QWidget* content, double widthFraction);
  void openDrawer();
  void closeDrawer();
  bool isDrawerOpen() const;
  QWidget* drawer() const;

  // Set by the navigator for pushed pages: the back button in the app bar.
  void setBackAction(std::function<void()> back);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void layoutFloating();

  QWidget* appBar_;
  QHBoxLayout* appBarLayout_;
  QToolButton* leading_;
  QLabel* title_;
  QHBoxLayout* actions_;
  QVBoxLayout* layout_;
  QWidget* body_ = nullptr;
  QPushButton* fab_ = nullptr;
  QWidget* drawerScrim_ = nullptr;
  QFrame* drawerPanel_ = nullptr;
  double drawerFraction_ = 0.82;
  std::function<void()> back_;
};

}  // namespace ui
