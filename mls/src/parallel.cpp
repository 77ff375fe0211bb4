#include "parallel.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "mls/threads.h"

namespace mls::detail {

namespace {

constexpr std::size_t kMaxThreads = 8;

// The caller's limit on the threads one operation uses (set_max_threads).
std::atomic<std::size_t> g_limit{kMaxThreads};

// Set while this thread runs a piece of a job: a piece that spreads work of
// its own runs it on its thread alone.
thread_local bool in_job = false;

struct JobScope {
  JobScope() { in_job = true; }
  ~JobScope() { in_job = false; }
};

// Worker threads parked on a condition variable. A job is offered to the
// first `wanted` workers that wake; the caller takes part and then waits
// for the ones that joined. Starting threads costs far more than waking
// parked ones, so they stay parked between jobs; the pool stops and joins
// them when it is destroyed (at exit, or when the library is unloaded), so
// that no thread outlives the code it runs.
class WorkerPool {
 public:
  WorkerPool() {
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    const std::size_t workers = std::min(cores, kMaxThreads) - 1;
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back(&WorkerPool::loop, this);
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      ++generation_;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  std::size_t threads() const { return threads_.size() + 1; }

  void run(std::size_t helpers, const std::function<void()>& work) {
    if (in_job) {
      work();
      return;
    }
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    helpers = std::min(helpers, threads_.size());
    if (!busy.owns_lock() || helpers == 0) {
      JobScope scope;
      work();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &work;
      wanted_ = helpers;
      running_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    {
      JobScope scope;
      work();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Workers that have not taken the job yet will find nothing to do.
    wanted_ = 0;
    done_.wait(lock, [&] { return running_ == 0; });
    job_ = nullptr;
  }

 private:
  void loop() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (stopping_) return;
      if (wanted_ == 0 || job_ == nullptr) continue;
      --wanted_;
      ++running_;
      const std::function<void()>* job = job_;
      lock.unlock();
      {
        JobScope scope;
        (*job)();
      }
      lock.lock();
      if (--running_ == 0) done_.notify_all();
    }
  }

  std::vector<std::thread> threads_;
  bool stopping_ = false;
  std::mutex busy_;  // held by the one operation using the workers
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void()>* job_ = nullptr;
  std::size_t wanted_ = 0;
  std::size_t running_ = 0;
  std::uint64_t generation_ = 0;
};

WorkerPool& pool() {
  static WorkerPool p;
  return p;
}

}  // namespace

std::size_t worker_threads() {
  const std::size_t limit = g_limit.load(std::memory_order_relaxed);
  return limit <= 1 ? 1 : std::min(pool().threads(), limit);
}

void run_on_workers(std::size_t helpers, const std::function<void()>& work) { pool().run(helpers, work); }

}  // namespace mls::detail

namespace mls {

void set_max_threads(std::size_t threads) {
  detail::g_limit.store(std::max<std::size_t>(1, threads), std::memory_order_relaxed);
}

std::size_t max_threads() { return detail::worker_threads(); }

}  // namespace mls
