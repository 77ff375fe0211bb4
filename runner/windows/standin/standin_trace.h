// Trace of the stand-ins for the UI engine, its plugins and the app: one line
// per call, appended to the file named by UI_ENGINE_STANDIN_TRACE (nothing is
// written without it).
#ifndef STANDIN_STANDIN_TRACE_H_
#define STANDIN_STANDIN_TRACE_H_

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace standin {

// The value of an environment variable, read at the time of the call so that
// a test can change it between calls; empty when unset.
inline std::wstring EnvironmentValue(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD length = ::GetEnvironmentVariableW(name, buffer, sizeof(buffer) / sizeof(buffer[0]));
  if (length == 0 || length >= sizeof(buffer) / sizeof(buffer[0])) return std::wstring();
  return std::wstring(buffer, length);
}

inline void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline void Trace(const char* format, ...) {
  const std::wstring path = EnvironmentValue(L"UI_ENGINE_STANDIN_TRACE");
  if (path.empty()) return;
  va_list arguments;
  va_start(arguments, format);
  va_list copy;
  va_copy(copy, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(line.data(), line.size() + 1, format, arguments);
  va_end(arguments);
  line.push_back('\n');
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::CloseHandle(file);
}

// UTF-8 form of a UTF-16 string, for trace lines.
inline std::string Narrow(const wchar_t* text) {
  if (text == nullptr) return "(null)";
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return std::string();
  std::string result(static_cast<size_t>(length - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), length, nullptr, nullptr);
  return result;
}

// Bytes as lowercase hex, so that a trace line shows a string exactly.
inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string result;
  for (unsigned char c : bytes) {
    result.push_back(kDigits[c >> 4]);
    result.push_back(kDigits[c & 15]);
  }
  return result;
}

}  // namespace standin

#endif  // STANDIN_STANDIN_TRACE_H_
