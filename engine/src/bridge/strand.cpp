#include "strand.h"

namespace kestrel::bridge {

// The strand's running task; when it has ended, the next waiting one is
// queued on the pool behind whatever other work arrived meanwhile.
class Strand::Turn final : public Task {
 public:
  Turn(std::shared_ptr<State> state, std::unique_ptr<Task> task)
      : state_(std::move(state)), task_(std::move(task)) {}
  void run() noexcept override {
    task_->run();
    task_.reset();  // the task ends before the next one starts
    std::unique_ptr<Task> next;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->waiting.empty()) {
        state_->running = false;
        return;
      }
      next = std::move(state_->waiting.front());
      state_->waiting.pop_front();
    }
    submit_to_pool(std::make_unique<Turn>(state_, std::move(next)));
  }

  static void submit_to_pool(std::unique_ptr<Task> t) { ::kestrel::bridge::submit(std::move(t)); }

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<Task> task_;
};

void Strand::submit(std::unique_ptr<Task> task) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running) {
      state_->waiting.push_back(std::move(task));
      return;
    }
    state_->running = true;
  }
  ::kestrel::bridge::submit(std::make_unique<Turn>(state_, std::move(task)));
}

}  // namespace kestrel::bridge
