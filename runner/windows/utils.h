#ifndef RUNNER_UTILS_H_
#define RUNNER_UTILS_H_

#include <string>
#include <vector>

#include "ui_engine/ui_engine_client.h"

// Attaches to the parent process's console; without one, and with a debugger
// attached, opens a console of the program's own.
void AttachOrOpenConsole();

// Creates a console and points the standard output and error streams at it.
void OpenDebugConsole();

// The process's command-line arguments after the program path, in UTF-8; an
// argument that cannot be converted becomes an empty string.
std::vector<std::string> EntrypointArgumentsFromCommandLine();

// UTF-8 form of a zero-terminated UTF-16 string (of its first 32767 code units);
// empty for null or invalid UTF-16.
std::string Utf8FromWide(const wchar_t* utf16_string);

// The description of the app, with its files under the given folder.
ui_engine::UiEngineProject MakeRunnerProject(const std::wstring& data_folder,
                                             std::vector<std::string> arguments);

#endif  // RUNNER_UTILS_H_
