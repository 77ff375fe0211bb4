/*
 * Keeps a list of pushed pages beside the stacked widget: a push appends an entry, shows the page
 * and suspends its caller on that entry's signal, and a pop removes the entry, shows what is then
 * on top and completes the signal. The stacked widget carries its navigator as a property, which a
 * lookup finds by climbing the parents.
 */
#include "ui/navigator.h"

#include <QStackedWidget>

#include "ui/page.h"

namespace ui {

namespace {
constexpr const char* kNavigatorProperty = "ui.navigator";
}

Navigator::Navigator(QStackedWidget* stack) : QObject(stack), stack_(stack) {
  stack_->setProperty(kNavigatorProperty, QVariant::fromValue(static_cast<QObject*>(this)));
}

Navigator::~Navigator() {
  stack_->setProperty(kNavigatorProperty, QVariant());
  for (Entry& e : entries_) e.popped->complete();
}

Navigator* Navigator::of(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    const QVariant v = w->property(kNavigatorProperty);
    if (v.isValid()) return qobject_cast<Navigator*>(v.value<QObject*>());
  }
  return nullptr;
}

QWidget* Navigator::top() const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->page) return it->page;
  return base_;
}

void Navigator::show(QWidget* page) {
  if (!page) return;
  stack_->setCurrentWidget(page);
  page->setFocus();
}

void Navigator::setBase(QWidget* page) {
  QPointer<QWidget> old = base_;
  base_ = page;
  stack_->insertWidget(0, page);
  // The new base is shown before the old one leaves the stack, so no other page comes up in
  // between.
  if (entries_.empty()) show(page);
  if (old) {
    stack_->removeWidget(old);
    old->deleteLater();
  }
  emit changed();
}

QCoro::Task<> Navigator::push(QWidget* page) {
  auto popped = std::make_shared<CompletionSignal>();
  entries_.push_back({page, popped});
  stack_->addWidget(page);
  if (auto* p = qobject_cast<Page*>(page)) {
    QPointer<QWidget> target = page;
    p->setBackAction([this, target] { popPage(target); });
  }
  show(page);
  emit changed();
  co_await *popped;
}

void Navigator::pop() {
  if (entries_.empty()) return;
  // The entry leaves the list first, so that top() below already answers the page underneath.
  Entry e = entries_.back();
  entries_.pop_back();
  if (e.page) {
    stack_->removeWidget(e.page);
    e.page->deleteLater();
  }
  show(top());
  e.popped->complete();
  emit changed();
}

void Navigator::popPage(QWidget* page) {
  // With pages A, B and C, popping B finds i = 1 and pops C, then B. An unknown page changes
  // nothing.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].page != page) continue;
    while (entries_.size() > i) pop();
    return;
  }
}

}  // namespace ui
