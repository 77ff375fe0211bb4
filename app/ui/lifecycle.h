// The application's lifecycle state, in one process-wide hub: the platform's
// application state and the state of the app's windows drive it, tests may
// set it directly.
#pragma once

#include <QObject>

namespace ui {

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

// The state for the platform's application state and whether a window of
// the app is shown (visible, not minimised, mapped by the window system). A
// shown window is in front for its user, with the keyboard focus or without
// it: the application is resumed. Nothing shown: hidden.
AppLifecycleState lifecycleStateFor(Qt::ApplicationState state, bool windowShown);

class LifecycleHub : public QObject {
  Q_OBJECT
 public:
  static LifecycleHub& instance();

  AppLifecycleState state() const { return state_; }
  // Records a new state; observers hear of changes only.
  void setState(AppLifecycleState state);
  // Follows the application's state and its windows from now on.
  void followApplication();
  void stopFollowing();

 signals:
  void stateChanged(ui::AppLifecycleState state);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  LifecycleHub() = default;
  void followLater();

  AppLifecycleState state_ = AppLifecycleState::resumed;
  bool following_ = false;
  bool pending_ = false;
  Qt::ApplicationState applicationState_ = Qt::ApplicationActive;
};

}  // namespace ui
