/*
 * Runs the program: it attaches a console, starts COM for this thread, builds the engine project
 * from the data folder and the command line, and pumps messages for the main window until WM_QUIT.
 */
#include <objbase.h>
#include <windows.h>

#include "engine_host_window.h"
#include "utils.h"

int APIENTRY wWinMain(_In_ HINSTANCE instance, _In_opt_ HINSTANCE prev, _In_ wchar_t* command_line,
                      _In_ int show_command) {
  (void)instance;
  (void)prev;
  (void)command_line;
  (void)show_command;

  AttachOrOpenConsole();

  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  ui_engine::UiEngineProject project = MakeRunnerProject(L"data", EntrypointArgumentsFromCommandLine());

  EngineHostWindow window(project);
  if (!window.Create(L"merrowlantern", Win32Window::Point{10, 10}, Win32Window::Size{1280, 720})) {
    return EXIT_FAILURE;
  }
  window.SetQuitWhenClosed(true);

  ::MSG msg;
  // Messages that the engine posts to its view are also dispatched here.
  while (::GetMessageW(&msg, nullptr, 0, 0)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }

  ::CoUninitialize();
  return EXIT_SUCCESS;
}
