// Spreading independent pieces of one operation over a few threads.
//
// Internal to the MLS implementation: the pieces (signature checks, HPKE
// encryptions, key derivations, subtree hashes) each write their own result
// slot and touch nothing shared, and the caller reads the slots in order
// afterwards, so that results and errors come out exactly as a sequential
// loop would give them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>

namespace mls::detail {

// Runs `work` on the calling thread and on up to `helpers` threads of a
// process-wide set of parked worker threads (started on first use), and
// returns once every run of it has returned. While another operation holds
// the workers, or when none can be started, `work` runs here alone.
void run_on_workers(std::size_t helpers, const std::function<void()>& work);

// The number of threads run_on_workers can use, the calling one included.
std::size_t worker_threads();

// The fewest pieces of public-key work (a signature check, an HPKE
// encryption, a key derivation: tens of microseconds each) worth a thread
// of their own: waking a parked thread, on a busy machine, costs about as
// much as a few of them, so smaller batches (the groups of a few members
// that most conversations are) run on the calling thread.
inline constexpr std::size_t kMinPiecesPerThread = 4;

// Calls `task(i)` once for every i in [0, count), with at least `per_thread`
// pieces per thread; small counts run on the calling thread alone.
template <typename Task>
void parallel_for(std::size_t count, std::size_t per_thread, Task&& task) {
  const std::size_t wanted = count / std::max<std::size_t>(1, per_thread);
  const std::size_t threads = wanted <= 1 ? 1 : std::min(worker_threads(), wanted);
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  run_on_workers(threads - 1, [&] {
    for (std::size_t i = next++; i < count; i = next++) task(i);
  });
}

}  // namespace mls::detail
