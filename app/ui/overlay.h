// In-window modal overlays: a dialog centred over a scrim, or a bottom sheet.
// Each answers a Task<std::optional<T>>: the value it was closed with, or
// nothing when it was dismissed (scrim, Escape) or destroyed with its owner.
// The task completes in every case, resumed from the event loop. In a
// dialog, Return presses the button that has the focus, else the
// confirming (filled) button, else the dialog's only button.
#pragma once

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/completion_signal.h"
#include "ui/icons.h"

class QVBoxLayout;
class QHBoxLayout;
class QPushButton;
class QScrollArea;

namespace ui {

class Overlay : public QWidget {
  Q_OBJECT
 public:
  enum class Kind { Dialog, BottomSheet };

  // Covers the window of `owner`; goes away when `owner` is destroyed.
  Overlay(QWidget* owner, Kind kind);

  Kind kind() const { return kind_; }
  QFrame* panel() const { return panel_; }
  // The panel's place in the overlay: the whole panel, or as much of it as
  // the window holds, the rest reached by scrolling.
  QScrollArea* frame() const { return frame_; }
  ~Overlay() override;
  // Hides the overlay, announces `finished` and deletes it later.
  void close();
  bool isFinished() const { return finished_; }
  // A dialog that must be answered: a press beside it or Escape does nothing.
  void setDismissible(bool dismissible) { dismissible_ = dismissible; }
  bool isDismissible() const { return dismissible_; }

  // The overlays currently open in the window of `widget`, oldest first.
  static std::vector<Overlay*> openIn(const QWidget* widget);

 signals:
  void dismissed();
  // Once, when the overlay is closed or destroyed.
  void finished();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();
  QPushButton* returnButton() const;

  Kind kind_;
  QScrollArea* frame_;
  QFrame* panel_;
  bool finished_ = false;
  bool dismissible_ = true;
};

// The result side of one overlay; every copy shares it.
template <typename T>
class OverlayRoute {
 public:
  OverlayRoute(QWidget* owner, Overlay::Kind kind) : state_(std::make_shared<State>()) {
    state_->overlay = new Overlay(owner, kind);
    auto state = state_;
    QObject::connect(state_->overlay, &Overlay::finished, [state] { state->done.complete(); });
  }

  Overlay* overlay() const { return state_->overlay; }

  // Closes the overlay with `value` (the first close wins).
  void close(T value) const { closeWith(state_, std::optional<T>(std::move(value))); }
  void dismiss() const { closeWith(state_, std::nullopt); }
  // A closer that outlives this object (for buttons).
  std::function<void(std::optional<T>)> closer() const {
    auto state = state_;
    return [state](std::optional<T> value) { closeWith(state, std::move(value)); };
  }

  // Shows the overlay and waits until it is gone.
  QCoro::Task<std::optional<T>> exec() const {
    auto state = state_;
    if (state->overlay) {
      state->overlay->show();
      state->overlay->raise();
    }
    co_await state->done;
    std::optional<T> value = state->value;
    co_return value;
  }

 private:
  struct State {
    QPointer<Overlay> overlay;
    std::optional<T> value;
    bool closed = false;
    CompletionSignal done;
  };
  static void closeWith(const std::shared_ptr<State>& state, std::optional<T> value) {
    if (state->closed) return;
    state->closed = true;
    state->value = std::move(value);
    if (state->overlay) state->overlay->close();
  }
  std::shared_ptr<State> state_;
};

enum class ButtonRole { Text, Filled };

// Building blocks of the templates below.
QVBoxLayout* buildDialogFrame(QFrame* panel, const QString& title, QHBoxLayout** buttons);
QPushButton* addDialogButton(QHBoxLayout* buttons, const QString& label, ButtonRole role,
                             std::function<void()> onClick);
// An entry with `emoji` (when given) drawn in the icon's place.
void addSheetEntry(QFrame* panel, Icon icon, const QString& label, std::function<void()> onClick,
                   const QString& emoji = {});

// An alert dialog: title, content, buttons at the bottom right. Each button
// closes the dialog with the value its function gives (nothing: no result).
template <typename T>
class Dialog {
 public:
  Dialog(QWidget* owner, const QString& title) : route_(owner, Overlay::Kind::Dialog) {
    content_ = buildDialogFrame(route_.overlay()->panel(), title, &buttons_);
  }

  QVBoxLayout* content() const { return content_; }

  QPushButton* addButton(const QString& label, std::function<std::optional<T>()> result,
                         ButtonRole role = ButtonRole::Text) {
    auto close = route_.closer();
    return addDialogButton(buttons_, label, role,
                           [close, result] { close(result ? result() : std::nullopt); });
  }

  QCoro::Task<std::optional<T>> exec() const { return route_.exec(); }
  Overlay* overlay() const { return route_.overlay(); }

 private:
  OverlayRoute<T> route_;
  QVBoxLayout* content_ = nullptr;
  QHBoxLayout* buttons_ = nullptr;
};

// One choice of a bottom sheet.
template <typename T>
struct SheetItem {
  Icon icon;
  QString label;
  T value;
  QString emoji = {};  // shown in the icon's place when given
};

// A bottom sheet listing choices; answers the chosen value.
template <typename T>
QCoro::Task<std::optional<T>> showChoiceSheet(QWidget* owner, std::vector<SheetItem<T>> items) {
  OverlayRoute<T> route(owner, Overlay::Kind::BottomSheet);
  auto close = route.closer();
  for (const SheetItem<T>& item : items) {
    T value = item.value;
    addSheetEntry(
        route.overlay()->panel(), item.icon, item.label, [close, value] { close(value); }, item.emoji);
  }
  std::optional<T> chosen = co_await route.exec();
  co_return chosen;
}

}  // namespace ui
