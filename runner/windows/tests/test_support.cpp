#include "test_support.h"

#include <filesystem>
#include <fstream>

namespace runner_test {

ScopedEnvironment::ScopedEnvironment(const wchar_t* name, const wchar_t* value) : name_(name) {
  wchar_t buffer[1024];
  const DWORD length = ::GetEnvironmentVariableW(name, buffer, 1024);
  if (length > 0 && length < 1024) previous_ = std::wstring(buffer, length);
  ::SetEnvironmentVariableW(name, value);
}

ScopedEnvironment::~ScopedEnvironment() {
  ::SetEnvironmentVariableW(name_.c_str(), previous_ ? previous_->c_str() : nullptr);
}

StandinTrace::StandinTrace() {
  wchar_t folder[MAX_PATH];
  ::GetTempPathW(MAX_PATH, folder);
  wchar_t file[MAX_PATH];
  ::GetTempFileNameW(folder, L"trc", 0, file);
  // GetTempFileNameW with 0 has already created the file, empty, under a unique name.
  path_ = file;
  environment_.emplace(L"UI_ENGINE_STANDIN_TRACE", path_.c_str());
}

StandinTrace::~StandinTrace() {
  // The variable goes back first, so it no longer names the file when that is deleted.
  environment_.reset();
  ::DeleteFileW(path_.c_str());
}

std::vector<std::string> StandinTrace::Lines() const {
  std::vector<std::string> lines;
  std::ifstream stream{std::filesystem::path(path_)};
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> StandinTrace::LinesStartingWith(const std::string& prefix) const {
  std::vector<std::string> matching;
  for (const std::string& line : Lines()) {
    if (line.rfind(prefix, 0) == 0) matching.push_back(line);
  }
  return matching;
}

int StandinTrace::IndexOf(const std::string& prefix) const {
  const std::vector<std::string> lines = Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

bool PumpUntil(const std::function<bool()>& condition) {
  const ULONGLONG deadline = ::GetTickCount64() + 20000;
  while (!condition()) {
    // Checked after the condition, so one that already holds succeeds at once. The 50 ms wait
    // below rechecks conditions that change without a message.
    if (::GetTickCount64() >= deadline) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  return true;
}

}  // namespace runner_test
