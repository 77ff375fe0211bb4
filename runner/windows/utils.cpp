/*
 * Start-up helpers that give the process a console, turn its command line into UTF-8 arguments and
 * describe the app to the engine. Opening a console redirects the C streams first and the engine's
 * streams last. Arguments pass through Utf8FromWide one by one, and MakeRunnerProject takes such a
 * list into the project.
 */
#include "utils.h"

#include <shellapi.h>

#include <cwchar>
#include <filesystem>
#include <iostream>

#include "runner_platform.h"

namespace {

// Longest input that takes part in a conversion, in UTF-16 code units.
constexpr size_t kMaxConvertedUnits = 32767;

// After a failed reopen the stream may have lost its descriptor; duplicating
// -1 would end the process in the C runtime's invalid-parameter handler.
void DuplicateStandardOutputTo(int descriptor) {
  RunnerPlatform& platform = Platform();
  const int output = platform.file_no(stdout);
  if (output >= 0) platform.dup2(output, descriptor);
}

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
  return folder + std::filesystem::path::preferred_separator + name;
}

}  // namespace

void AttachOrOpenConsole() {
  RunnerPlatform& platform = Platform();
  if (!platform.attach_console(ATTACH_PARENT_PROCESS) && platform.is_debugger_present()) OpenDebugConsole();
}

void OpenDebugConsole() {
  RunnerPlatform& platform = Platform();
  // Without a new console the streams keep their present targets.
  if (!platform.alloc_console()) return;
  if (platform.reopen("CONOUT$", "w", stdout) == nullptr) DuplicateStandardOutputTo(1);
  if (platform.reopen("CONOUT$", "w", stderr) == nullptr) DuplicateStandardOutputTo(2);
  std::ios::sync_with_stdio(true);
  // Comes last because the engine picks up the standard handles as they are at this moment.
  ui_engine::ResyncOutputStreams();
}

std::vector<std::string> EntrypointArgumentsFromCommandLine() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(Platform().get_command_line(), &argc);
  if (argv == nullptr) return {};
  std::vector<std::string> arguments;
  // Starts at 1 to skip the program path. A failed conversion still adds an empty string, so later
  // arguments keep their positions.
  for (int i = 1; i < argc; ++i) arguments.push_back(Utf8FromWide(argv[i]));
  ::LocalFree(argv);
  return arguments;
}

std::string Utf8FromWide(const wchar_t* utf16_string) {
  if (utf16_string == nullptr) return std::string();
  // The bound keeps the length well within int. The terminator is not counted, so neither call
  // below writes one.
  const int input_length = static_cast<int>(wcsnlen(utf16_string, kMaxConvertedUnits));
  // The first call only measures: L"é" is one UTF-16 unit and gives 2. An unpaired surrogate or an
  // empty input gives 0, and the result is then empty.
  const int target_length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16_string, input_length,
                                                  nullptr, 0, nullptr, nullptr);
  if (target_length <= 0) return std::string();
  std::string utf8_string(static_cast<size_t>(target_length), '\0');
  const int converted = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16_string, input_length,
                                              utf8_string.data(), target_length, nullptr, nullptr);
  if (converted == 0) return std::string();
  utf8_string.resize(static_cast<size_t>(converted));
  return utf8_string;
}

// Leaves entrypoint empty and the settings at 0, so the defaults apply. A folder of L"data" gives
// L"data\\app.so" as the library path.
ui_engine::UiEngineProject MakeRunnerProject(const std::wstring& data_folder,
                                             std::vector<std::string> arguments) {
  ui_engine::UiEngineProject project;
  project.assets_path = JoinPath(data_folder, L"ui_assets");
  project.icu_data_path = JoinPath(data_folder, L"icudtl.dat");
  project.app_library_path = JoinPath(data_folder, L"app.so");
  project.entrypoint_arguments = std::move(arguments);
  return project;
}
