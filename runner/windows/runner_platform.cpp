/*
 * Fills the table of replaceable system calls and keeps one writable copy, made on first use, for
 * all callers.
 */
#include "runner_platform.h"

#include <dwmapi.h>
#include <io.h>

namespace {

FILE* SystemReopen(const char* path, const char* mode, FILE* stream) {
  return std::freopen(path, mode, stream);
}
int SystemFileNo(FILE* stream) { return _fileno(stream); }
int SystemDup2(int from, int to) { return _dup2(from, to); }

}  // namespace

RunnerPlatform SystemPlatform() {
  // The entries go by position and must follow the field order of RunnerPlatform.
  return RunnerPlatform{
      ::AttachConsole, ::IsDebuggerPresent, ::AllocConsole,    SystemReopen,
      SystemFileNo,    SystemDup2,          ::GetCommandLineW, ::DwmSetWindowAttribute,
  };
}

RunnerPlatform& Platform() {
  static RunnerPlatform platform = SystemPlatform();
  return platform;
}
