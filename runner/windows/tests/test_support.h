// Helpers of the in-process tests: the stand-in engine's trace, environment
// values, the platform calls in force and a message pump with a deadline.
#ifndef RUNNER_TESTS_TEST_SUPPORT_H_
#define RUNNER_TESTS_TEST_SUPPORT_H_

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runner_platform.h"

namespace runner_test {

// Sets an environment variable for the scope (unset when value is null).
class ScopedEnvironment {
 public:
  ScopedEnvironment(const wchar_t* name, const wchar_t* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> previous_;
};

// A fresh trace file of the stand-ins for the scope.
class StandinTrace {
 public:
  StandinTrace();
  ~StandinTrace();
  std::vector<std::string> Lines() const;
  // Lines starting with the prefix, in order.
  std::vector<std::string> LinesStartingWith(const std::string& prefix) const;
  // Index of the first line starting with the prefix, or -1.
  int IndexOf(const std::string& prefix) const;
  bool Has(const std::string& prefix) const { return IndexOf(prefix) >= 0; }

 private:
  std::wstring path_;
  std::optional<ScopedEnvironment> environment_;
};

// Restores the platform calls in force at construction when it goes.
class ScopedPlatform {
 public:
  ScopedPlatform() : saved_(Platform()) {}
  ~ScopedPlatform() { Platform() = saved_; }

 private:
  RunnerPlatform saved_;
};

// Dispatches the thread's messages until the condition holds or twenty seconds
// passed; answers the condition.
bool PumpUntil(const std::function<bool()>& condition);

}  // namespace runner_test

#endif  // RUNNER_TESTS_TEST_SUPPORT_H_
