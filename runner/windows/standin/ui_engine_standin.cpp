// Stand-in for the UI engine (uiengine.dll). It does what the runner asks of a
// UI engine, writes a trace line for every call, and is steered by the
// environment:
//   UI_ENGINE_STANDIN_TRACE   file the trace lines are appended to
//   UI_ENGINE_STANDIN_FAIL    "view": no view controller is made
//   UI_ENGINE_STANDIN_DPI     the DPI reported for every monitor (else the system's)
//   UI_ENGINE_STANDIN_CLOSE   "first-frame": close the top-level window once the
//                             first frame was shown
//   UI_ENGINE_STANDIN_HANDLE  "MESSAGE:RESULT" (hexadecimal message, decimal
//                             result): top-level messages the engine handles
#include <windows.h>

#include <cwchar>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "standin_trace.h"
#include "ui_engine/ui_engine.h"

// Plugins receive only its address, which the trace lines print to match a registration with its
// registrar.
struct UiEnginePluginRegistrarState {
  std::string plugin_name;
};

// Lives inside the controller, so a pointer to it is valid only until DestroyController runs.
struct UiEngineState {
  // Holds one callback for one frame; OnFrameDrawn empties it before the call.
  UiEngineNextFrameCallback next_frame_callback = nullptr;
  void* next_frame_user_data = nullptr;
  std::map<std::string, std::unique_ptr<UiEnginePluginRegistrarState>> registrars;
  // Stays loaded for the controller's lifetime and is released by DestroyController, also after a
  // failed start.
  HMODULE app_library = nullptr;
  int frames = 0;
  int font_reloads = 0;
  // Copies of the app's arguments, kept so that RenderFrame can show them after the create call
  // has returned.
  std::vector<std::string> arguments;
};

struct UiEngineViewState {
  HWND window = nullptr;
};

// Owns engine and view together. The view window's user data points back to it, which is how
// RenderFrame and ViewProcedure find the state.
struct UiEngineViewControllerState {
  UiEngineState engine;
  UiEngineViewState view;
};

namespace {

using standin::Narrow;
using standin::Trace;

// Posted by the forced redraw and handled in ViewProcedure. Values from WM_APP up don't collide
// with system messages.
constexpr UINT kFrameDrawnMessage = WM_APP + 1;
constexpr wchar_t kViewClassName[] = L"UI_ENGINE_STANDIN_VIEW";
constexpr char kDefaultEntrypoint[] = "ui_app_main";

HMODULE g_module = nullptr;

// Looks for WM_QUIT without removing it, so the runner's message loop still receives it and ends.
// The traces use this to show whether teardown came before or after the quit request.
bool QuitPending() {
  MSG message;
  return ::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) != 0;
}

// Looked up at each use, because the view is created before the host attaches it to its own
// window.
HWND TopLevelOf(HWND view) { return ::GetAncestor(view, GA_ROOT); }

// Folder of the running program, not of this library, without a trailing separator.
std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  const size_t end = folder.find_last_of(L"\\/");
  return end == std::wstring::npos ? std::wstring() : folder.substr(0, end);
}

std::wstring Resolve(const wchar_t* path) {
  if (path == nullptr) return std::wstring();
  if (path[0] != 0 && path[1] == L':') return path;
  return ProgramFolder() + L"\\" + path;
}

// The frame: what the app would draw, here a picture of the engine's state.
void RenderFrame(HWND view, HDC dc) {
  // Both WM_PAINT and the off-screen redraw draw through here, so the picture depends only on the
  // view's size and the engine's state.
  RECT bounds;
  ::GetClientRect(view, &bounds);
  HBRUSH background = ::CreateSolidBrush(RGB(0x1d, 0x26, 0x3b));
  ::FillRect(dc, &bounds, background);
  ::DeleteObject(background);

  auto* controller = reinterpret_cast<UiEngineViewControllerState*>(::GetWindowLongPtrW(view, GWLP_USERDATA));
  // The icon comes from the program's resources, not this library's; without it the picture is
  // drawn with no icon. It is loaded unshared, so it has to be destroyed after use.
  HICON icon = static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101), IMAGE_ICON,
                                               128, 128, LR_DEFAULTCOLOR));
  if (icon != nullptr) {
    ::DrawIconEx(dc, 48, 48, icon, 128, 128, 0, nullptr, DI_NORMAL);
    ::DestroyIcon(icon);
  }

  // A negative height asks for the height of the characters rather than of the whole text cell.
  HFONT title_font =
      ::CreateFontW(-36, 0, 0, 0, FW_SEMIBOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                    CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH, L"Tahoma");
  HFONT text_font =
      ::CreateFontW(-20, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                    CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH, L"Tahoma");
  ::SetBkMode(dc, TRANSPARENT);
  // Kept so that it can be selected again at the end, since a font must not be deleted while the
  // device context holds it.
  HGDIOBJ previous_font = ::SelectObject(dc, title_font);
  ::SetTextColor(dc, RGB(0xf4, 0xc4, 0x6a));
  const wchar_t title[] = L"UI engine stand-in";
  ::TextOutW(dc, 208, 64, title, static_cast<int>(wcslen(title)));

  ::SelectObject(dc, text_font);
  ::SetTextColor(dc, RGB(0xe6, 0xe9, 0xf0));
  std::vector<std::wstring> lines;
  lines.push_back(L"View " + std::to_wstring(bounds.right) + L" x " + std::to_wstring(bounds.bottom) +
                  L" pixels, hosted by the runner's main window");
  if (controller != nullptr) {
    // The picture counts itself, as the counter rises only later in OnFrameDrawn: the first redraw
    // is drawn at 0 and shows 1.
    lines.push_back(L"Frames drawn: " + std::to_wstring(controller->engine.frames + 1) +
                    L"    font reloads: " + std::to_wstring(controller->engine.font_reloads));
    lines.push_back(L"Plugins registered: " + std::to_wstring(controller->engine.registrars.size()));
    lines.push_back(L"App arguments: " + std::to_wstring(controller->engine.arguments.size()));
    for (const std::string& argument : controller->engine.arguments) {
      // Zeroed and one element larger than the conversion limit of 511, so the text is terminated
      // even if the conversion fails.
      wchar_t wide[512] = {0};
      ::MultiByteToWideChar(CP_UTF8, 0, argument.c_str(), -1, wide, 511);
      lines.push_back(std::wstring(L"    \u201c") + wide + L"\u201d");
    }
  }
  int y = 136;
  for (const std::wstring& line : lines) {
    ::TextOutW(dc, 208, y, line.c_str(), static_cast<int>(line.size()));
    y += 30;
  }
  ::SelectObject(dc, previous_font);
  ::DeleteObject(title_font);
  ::DeleteObject(text_font);
}

// Counts the frame and runs the waiting callback, if there is one. Visibility is traced before and
// after the call, so a test can see whether the callback showed the window.
void OnFrameDrawn(HWND view, UiEngineViewControllerState* controller) {
  ++controller->engine.frames;
  Trace("frame-drawn %d", controller->engine.frames);
  UiEngineNextFrameCallback callback = controller->engine.next_frame_callback;
  void* user_data = controller->engine.next_frame_user_data;
  // Cleared before the call, so the callback runs once and can set a new one for the next frame
  // without losing it.
  controller->engine.next_frame_callback = nullptr;
  controller->engine.next_frame_user_data = nullptr;
  if (callback == nullptr) return;
  HWND top_level = TopLevelOf(view);
  Trace("next-frame-callback before visible=%d", ::IsWindowVisible(top_level) ? 1 : 0);
  callback(user_data);
  RECT frame;
  ::GetWindowRect(top_level, &frame);
  Trace("next-frame-callback after visible=%d window=%ld,%ld,%ld,%ld", ::IsWindowVisible(top_level) ? 1 : 0,
        frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top);
  // The close is posted, so it is handled from the message loop after this frame's work. A frame
  // without a callback has returned above and does not reach this.
  if (standin::EnvironmentValue(L"UI_ENGINE_STANDIN_CLOSE") == L"first-frame") {
    ::PostMessageW(top_level, WM_CLOSE, 0, 0);
  }
}

LRESULT CALLBACK ViewProcedure(HWND view, UINT message, WPARAM wparam, LPARAM lparam) {
  // Still null for messages that arrive while CreateWindowExW runs, because the pointer is stored
  // only afterwards.
  auto* controller = reinterpret_cast<UiEngineViewControllerState*>(::GetWindowLongPtrW(view, GWLP_USERDATA));
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      // BeginPaint also marks the area as painted; without it Windows would keep sending WM_PAINT.
      HDC dc = ::BeginPaint(view, &paint);
      RenderFrame(view, dc);
      ::EndPaint(view, &paint);
      Trace("view-painted");
      return 0;
    }
    case WM_ERASEBKGND:
      // Claims the background is erased, as RenderFrame fills the whole client area itself;
      // erasing first would only flicker.
      return 1;
    // The picture prints the view's size, so a resize makes all of it outdated, not just the newly
    // exposed strip.
    case WM_SIZE:
      ::InvalidateRect(view, nullptr, FALSE);
      return 0;
    case kFrameDrawnMessage:
      if (controller != nullptr) OnFrameDrawn(view, controller);
      return 0;
    case WM_DESTROY:
      Trace("view-destroyed quit-pending=%d", QuitPending() ? 1 : 0);
      return 0;
  }
  return ::DefWindowProcW(view, message, wparam, lparam);
}

void RegisterViewClass() {
  WNDCLASSW view_class{};
  // The class outlives a controller, so a second controller in the same process finds it already
  // registered.
  if (::GetClassInfoW(g_module, kViewClassName, &view_class)) return;
  view_class.lpfnWndProc = ViewProcedure;
  view_class.hInstance = g_module;
  view_class.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  view_class.lpszClassName = kViewClassName;
  ::RegisterClassW(&view_class);
}

// Loads the app library, finds its entry point and runs it to its end on the calling thread,
// before the view window exists. On failure the caller must still call DestroyController, which
// frees whatever was loaded.
bool StartApp(UiEngineState& engine, const UiEngineProjectDesc& project) {
  const std::wstring library_path = Resolve(project.app_library_path);
  engine.app_library = ::LoadLibraryW(library_path.c_str());
  if (engine.app_library == nullptr) {
    Trace("app-library-missing %s", Narrow(library_path.c_str()).c_str());
    return false;
  }
  const char* entrypoint = project.entrypoint != nullptr ? project.entrypoint : kDefaultEntrypoint;
  using AppMain = int (*)(int, const char**);
  auto app_main =
      reinterpret_cast<AppMain>(reinterpret_cast<void*>(::GetProcAddress(engine.app_library, entrypoint)));
  if (app_main == nullptr) {
    Trace("app-entrypoint-missing %s", entrypoint);
    return false;
  }
  for (int i = 0; i < project.entrypoint_argc; ++i) engine.arguments.emplace_back(project.entrypoint_argv[i]);
  app_main(project.entrypoint_argc, project.entrypoint_argv);
  return true;
}

// Also takes down a half-built controller, hence the null checks. The window goes first, because
// its procedure still reads the controller pointer while it is being destroyed; the memory goes
// last.
void DestroyController(UiEngineViewControllerState* controller) {
  if (controller->view.window != nullptr) ::DestroyWindow(controller->view.window);
  if (controller->engine.app_library != nullptr) ::FreeLibrary(controller->engine.app_library);
  delete controller;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  // Remembered because GetModuleHandleW(nullptr) would name the program, while the view class
  // belongs to this library.
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  return TRUE;
}

extern "C" {

// Traces the request, starts the app and then creates the view, returning null if a step fails.
// The trace lines come before the forced refusal, so they are written for refused requests too.
UiEngineViewControllerRef UiEngineViewControllerCreate(int width, int height,
                                                       const UiEngineProjectDesc* project) {
  Trace(
      "create-view-controller width=%d height=%d assets=%s icu=%s app=%s entrypoint=%s argc=%d "
      "settings=%d,%d,%d,%d,%d",
      width, height, Narrow(project->assets_path).c_str(), Narrow(project->icu_data_path).c_str(),
      Narrow(project->app_library_path).c_str(), project->entrypoint ? project->entrypoint : "(default)",
      project->entrypoint_argc, project->settings[0], project->settings[1], project->settings[2],
      project->settings[3], project->settings_flag);
  // what the program's manifest asked of the system
  Trace("dpi-awareness %d",
        static_cast<int>(::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext())));
  if (standin::EnvironmentValue(L"UI_ENGINE_STANDIN_FAIL") == L"view") {
    Trace("view-controller-refused");
    return nullptr;
  }
  auto* controller = new UiEngineViewControllerState();
  if (!StartApp(controller->engine, *project)) {
    DestroyController(controller);
    return nullptr;
  }
  RegisterViewClass();
  // A child window needs a parent at creation. The message-only parent keeps the view off the
  // screen until the host gives it a real one.
  controller->view.window = ::CreateWindowExW(0, kViewClassName, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS,
                                              0, 0, width, height, HWND_MESSAGE, nullptr, g_module, nullptr);
  if (controller->view.window == nullptr) {
    Trace("view-window-failed %lu", ::GetLastError());
    DestroyController(controller);
    return nullptr;
  }
  ::SetWindowLongPtrW(controller->view.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(controller));
  Trace("view-created");
  return controller;
}

void UiEngineViewControllerDestroy(UiEngineViewControllerRef controller) {
  Trace("destroy-view-controller quit-pending=%d", QuitPending() ? 1 : 0);
  DestroyController(controller);
}

UiEngineRef UiEngineViewControllerGetEngine(UiEngineViewControllerRef controller) {
  return &controller->engine;
}

UiEngineViewRef UiEngineViewControllerGetView(UiEngineViewControllerRef controller) {
  return &controller->view;
}

// Draws one picture into a bitmap that is then thrown away; what appears on screen comes from
// WM_PAINT. The frame is reported by a posted message, so the next-frame callback never runs
// inside this call.
void UiEngineViewControllerForceRedraw(UiEngineViewControllerRef controller) {
  Trace("force-redraw");
  // The frame is drawn off screen, as a rendering thread would, and reported
  // from the message loop once it is complete.
  HWND view = controller->view.window;
  HDC screen = ::GetDC(view);
  HDC frame_dc = ::CreateCompatibleDC(screen);
  RECT bounds;
  ::GetClientRect(view, &bounds);
  // The client area can be empty, so each side is at least one pixel.
  HBITMAP frame = ::CreateCompatibleBitmap(screen, bounds.right > 0 ? bounds.right : 1,
                                           bounds.bottom > 0 ? bounds.bottom : 1);
  HGDIOBJ previous = ::SelectObject(frame_dc, frame);
  RenderFrame(view, frame_dc);
  ::SelectObject(frame_dc, previous);
  ::DeleteObject(frame);
  ::DeleteDC(frame_dc);
  ::ReleaseDC(view, screen);
  ::PostMessageW(view, kFrameDrawnMessage, 0, 0);
}

// Lets a test claim one message: with the variable set to 10:5, message 0x10 is reported as
// handled with result 5. Without a colon or a match the result is left untouched and the message
// stays with the host.
bool UiEngineViewControllerHandleTopLevelWindowProc(UiEngineViewControllerRef, HWND, UINT message, WPARAM,
                                                    LPARAM, LRESULT* result) {
  Trace("offered 0x%04x", message);
  const std::wstring handled = standin::EnvironmentValue(L"UI_ENGINE_STANDIN_HANDLE");
  const size_t colon = handled.find(L':');
  if (colon == std::wstring::npos) return false;
  if (std::wcstoul(handled.substr(0, colon).c_str(), nullptr, 16) != message) return false;
  *result = static_cast<LRESULT>(std::wcstoll(handled.substr(colon + 1).c_str(), nullptr, 10));
  Trace("handled 0x%04x", message);
  return true;
}

HWND UiEngineViewGetHWND(UiEngineViewRef view) { return view->window; }

// There is a single slot, so a second call before the next frame replaces the first callback.
void UiEngineSetNextFrameCallback(UiEngineRef engine, UiEngineNextFrameCallback callback, void* user_data) {
  Trace("set-next-frame-callback");
  engine->next_frame_callback = callback;
  engine->next_frame_user_data = user_data;
}

void UiEngineReloadSystemFonts(UiEngineRef engine) {
  ++engine->font_reloads;
  Trace("reload-system-fonts");
}

UiEnginePluginRegistrarRef UiEngineGetPluginRegistrar(UiEngineRef engine, const char* plugin_name) {
  // The lookup adds an empty entry for a new name, and the reference lets the next step fill it in
  // place. Asking again for the same name returns the same registrar.
  std::unique_ptr<UiEnginePluginRegistrarState>& registrar = engine->registrars[plugin_name];
  if (!registrar)
    registrar = std::make_unique<UiEnginePluginRegistrarState>(UiEnginePluginRegistrarState{plugin_name});
  Trace("plugin-registrar %s registrar=%p", plugin_name, static_cast<void*>(registrar.get()));
  return registrar.get();
}

// The monitor doesn't affect the value: a forced 144 is reported for each one, and otherwise the
// screen's own DPI is.
UINT UiEngineGetDpiForMonitor(HMONITOR monitor) {
  const std::wstring forced = standin::EnvironmentValue(L"UI_ENGINE_STANDIN_DPI");
  UINT dpi = 96;
  if (!forced.empty()) {
    dpi = static_cast<UINT>(std::wcstoul(forced.c_str(), nullptr, 10));
  } else {
    HDC screen = ::GetDC(nullptr);
    dpi = static_cast<UINT>(::GetDeviceCaps(screen, LOGPIXELSX));
    ::ReleaseDC(nullptr, screen);
  }
  Trace("dpi-for-monitor monitor=%d dpi=%u", monitor != nullptr ? 1 : 0, dpi);
  return dpi;
}

void UiEngineResyncOutputStreams(void) { Trace("resync-output-streams"); }

}  // extern "C"
