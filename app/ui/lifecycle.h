// The application's lifecycle state, in one process-wide hub: the platform's
// application state drives it, tests may set it directly.
#pragma once

#include <QObject>

namespace ui {

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

class LifecycleHub : public QObject {
  Q_OBJECT
 public:
  static LifecycleHub& instance();

  AppLifecycleState state() const { return state_; }
  // Records a new state; observers hear of changes only.
  void setState(AppLifecycleState state);
  // Follows the application's state from now on.
  void followApplication();

 signals:
  void stateChanged(ui::AppLifecycleState state);

 private:
  LifecycleHub() = default;
  AppLifecycleState state_ = AppLifecycleState::resumed;
  bool following_ = false;
};

}  // namespace ui
