// One engine's tasks, run one after another on the shared worker pool. An
// engine runs one operation at a time (its op_lock); a task queued behind a
// running one waits here, not on a worker thread, so calls piled up on one
// engine never take the workers that other engines' calls need.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "runtime.h"

namespace kestrel::bridge {

class Strand {
 public:
  Strand() : state_(std::make_shared<State>()) {}

  // Runs the task on the pool once every task submitted before it has
  // ended.
  void submit(std::unique_ptr<Task> task) const;

 private:
  struct State {
    std::mutex mutex;
    std::deque<std::unique_ptr<Task>> waiting;
    bool running = false;
  };
  class Turn;
  // Shared with the task on the pool, which may outlive the strand's owner.
  std::shared_ptr<State> state_;
};

}  // namespace kestrel::bridge
