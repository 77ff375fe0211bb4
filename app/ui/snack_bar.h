// Snack bars: short messages floating at the bottom of the window, shown one
// at a time for the snack-bar interval each, in the order they were asked.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QString>
#include <chrono>
#include <deque>
#include <optional>
#include <utility>

class QLabel;
class QTimer;

namespace ui {

class SnackBarHost : public QWidget {
  Q_OBJECT
 public:
  // Queues `text` in the window of `anywhere`.
  static void show(QWidget* anywhere, const QString& text);
  // Queues `text` to stay `duration` instead of the snack-bar interval.
  static void show(QWidget* anywhere, const QString& text, std::chrono::milliseconds duration);
  // The host of the window of `widget`, made on first use.
  static SnackBarHost* of(QWidget* widget);

  // The text on screen (empty when none) and the texts still waiting.
  QString currentText() const;
  std::size_t waiting() const { return queue_.size(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit SnackBarHost(QWidget* window);
  void enqueue(const QString& text, std::optional<std::chrono::milliseconds> duration);
  void next();
  void place();

  QFrame* bar_;
  QLabel* label_;
  QTimer* timer_;
  std::deque<std::pair<QString, std::optional<std::chrono::milliseconds>>> queue_;
};

}  // namespace ui
