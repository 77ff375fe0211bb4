// The system calls of the runner that tests stand in for: the console calls,
// the command line and the window manager attribute. Every other call goes to
// the system directly.
#ifndef RUNNER_RUNNER_PLATFORM_H_
#define RUNNER_RUNNER_PLATFORM_H_

#include <windows.h>

#include <cstdio>

struct RunnerPlatform {
  BOOL(WINAPI* attach_console)(DWORD process_id);
  BOOL(WINAPI* is_debugger_present)();
  BOOL(WINAPI* alloc_console)();
  FILE* (*reopen)(const char* path, const char* mode, FILE* stream);
  int (*file_no)(FILE* stream);
  int (*dup2)(int from, int to);
  LPWSTR(WINAPI* get_command_line)();
  HRESULT(WINAPI* set_window_attribute)(HWND hwnd, DWORD attribute, LPCVOID value, DWORD size);
};

// The calls in force; the system's own unless a test replaced them.
RunnerPlatform& Platform();
// The system's own calls.
RunnerPlatform SystemPlatform();

#endif  // RUNNER_RUNNER_PLATFORM_H_
