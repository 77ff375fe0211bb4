// A page stack over a QStackedWidget: a base page (the root's current
// screen) with pages pushed above it. `push` answers a task that completes
// when the page is popped (or the navigator goes away).
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <vector>

#include "core/base/completion_signal.h"

class QStackedWidget;

namespace ui {

class Navigator : public QObject {
  Q_OBJECT
 public:
  // The navigator lives as a child of `stack` and finds itself from any widget below it.
  explicit Navigator(QStackedWidget* stack);
  ~Navigator() override;

  // The navigator of the page stack that holds `widget`, or null.
  static Navigator* of(const QWidget* widget);

  // Replaces the base page (the old one is deleted); pushed pages stay above it.
  void setBase(QWidget* page);
  QWidget* base() const { return base_; }

  // Shows `page` on top and owns it; completes when it is popped.
  QCoro::Task<> push(QWidget* page);
  // Removes the top pushed page; nothing happens when only the base is left.
  void pop();
  // Pops `page` and every page above it.
  void popPage(QWidget* page);

  bool canPop() const { return !entries_.empty(); }
  int depth() const { return static_cast<int>(entries_.size()) + (base_ ? 1 : 0); }
  QWidget* top() const;

 signals:
  void changed();

 private:
  struct Entry {
    QPointer<QWidget> page;
    std::shared_ptr<CompletionSignal> popped;
  };
  void show(QWidget* page);

  QStackedWidget* stack_;
  QPointer<QWidget> base_;
  std::vector<Entry> entries_;
};

}  // namespace ui
