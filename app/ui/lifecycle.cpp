#include "ui/lifecycle.h"

#include <QGuiApplication>

namespace ui {

LifecycleHub& LifecycleHub::instance() {
  static LifecycleHub* hub = new LifecycleHub();  // lives as long as the process
  return *hub;
}

void LifecycleHub::setState(AppLifecycleState state) {
  if (state == state_) return;
  state_ = state;
  emit stateChanged(state);
}

void LifecycleHub::followApplication() {
  if (following_ || !qGuiApp) return;
  following_ = true;
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    switch (s) {
      case Qt::ApplicationActive:
        setState(AppLifecycleState::resumed);
        break;
      case Qt::ApplicationInactive:
        setState(AppLifecycleState::inactive);
        break;
      case Qt::ApplicationHidden:
        setState(AppLifecycleState::hidden);
        break;
      case Qt::ApplicationSuspended:
        setState(AppLifecycleState::paused);
        break;
    }
  });
}

}  // namespace ui
