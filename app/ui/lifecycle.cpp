#include "ui/lifecycle.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWindow>

namespace ui {

namespace {

// A window of the app that its user sees: visible, not minimised and mapped
// (a window on another virtual desktop is not).
bool anyWindowShown() {
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (w->type() != Qt::Window && w->type() != Qt::Dialog) continue;
    if (w->isVisible() && w->isExposed() && !(w->windowStates() & Qt::WindowMinimized)) return true;
  }
  return false;
}

}  // namespace

AppLifecycleState lifecycleStateFor(Qt::ApplicationState state, bool windowShown) {
  switch (state) {
    case Qt::ApplicationSuspended:
      return AppLifecycleState::paused;
    case Qt::ApplicationHidden:
      return AppLifecycleState::hidden;
    case Qt::ApplicationInactive:  // no window has the focus
    case Qt::ApplicationActive:
      break;
  }
  return windowShown ? AppLifecycleState::resumed : AppLifecycleState::hidden;
}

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
  applicationState_ = qGuiApp->applicationState();
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    applicationState_ = s;
    followLater();
  });
  // The windows' own changes (shown, hidden, minimised, mapped) reach the
  // application's event filters.
  qGuiApp->installEventFilter(this);
  followLater();
}

void LifecycleHub::stopFollowing() {
  if (!following_) return;
  following_ = false;
  if (!qGuiApp) return;
  disconnect(qGuiApp, nullptr, this, nullptr);
  qGuiApp->removeEventFilter(this);
}

bool LifecycleHub::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Expose:
    case QEvent::WindowStateChange:
      if (watched->isWindowType()) followLater();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

// Once the events at hand are handled, so that the windows' states are
// settled and a burst of them counts once.
void LifecycleHub::followLater() {
  if (pending_) return;
  pending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        pending_ = false;
        if (following_) setState(lifecycleStateFor(applicationState_, anyWindowShown()));
      },
      Qt::QueuedConnection);
}

}  // namespace ui
