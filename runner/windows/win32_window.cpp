/*
 * Implements a top-level window whose messages reach a C++ object. Create passes the object's
 * pointer to CreateWindowExW, WindowProcedure stores it in the window's user data on WM_NCCREATE,
 * and later messages go through it to the virtual HandleMessage. Closing by the user and calling
 * Destroy both lead through WM_DESTROY, so teardown is written to be entered twice. The count of
 * live objects decides when the shared window class is unregistered.
 */
#include "win32_window.h"

#include "resource.h"
#include "runner_platform.h"
#include "ui_engine/ui_engine_client.h"

namespace {

// Not in every SDK's headers.
constexpr DWORD kImmersiveDarkModeAttribute = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE

constexpr const wchar_t kWindowClassName[] = L"ENGINE_RUNNER_WIN32_WINDOW";
constexpr const wchar_t kThemeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr const wchar_t kLightThemeValue[] = L"AppsUseLightTheme";

// Live Win32Window objects: the class is unregistered when the last one goes.
int32_t g_active_window_count = 0;

using EnableNonClientDpiScalingFunction = BOOL(WINAPI*)(HWND);

// Looks the function up at run time because older Windows versions lack it; a direct import would
// keep the program from starting there.
void EnableFullDpiSupportIfAvailable(HWND window) {
  HMODULE user32 = ::LoadLibraryW(L"User32.dll");
  if (user32 == nullptr) return;
  auto enable_non_client_dpi_scaling = reinterpret_cast<EnableNonClientDpiScalingFunction>(
      reinterpret_cast<void*>(::GetProcAddress(user32, "EnableNonClientDpiScaling")));
  if (enable_non_client_dpi_scaling != nullptr) enable_non_client_dpi_scaling(window);
  ::FreeLibrary(user32);
}

// The cast drops the fraction: 10 at a factor of 1.25 is 12.5 and becomes 12.
int32_t Scale(int32_t source, double scale_factor) { return static_cast<int32_t>(source * scale_factor); }

// The window class, registered on first use and unregistered with the last
// window object.
class RunnerWindowClass {
 public:
  static RunnerWindowClass& Get() {
    static RunnerWindowClass instance;
    return instance;
  }

  // The procedure is used only when the class gets registered; while it stays registered, later
  // calls ignore the argument and just return the name.
  const wchar_t* Name(WNDPROC window_procedure) {
    if (!registered_) {
      WNDCLASSW window_class{};
      window_class.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
      window_class.lpszClassName = kWindowClassName;
      window_class.style = CS_HREDRAW | CS_VREDRAW;
      window_class.cbClsExtra = 0;
      window_class.cbWndExtra = 0;
      window_class.hInstance = ::GetModuleHandleW(nullptr);
      window_class.hIcon = ::LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
      // With no background brush, Windows does not paint the client area itself before the content
      // draws.
      window_class.hbrBackground = nullptr;
      window_class.lpszMenuName = nullptr;
      window_class.lpfnWndProc = window_procedure;
      ::RegisterClassW(&window_class);
      registered_ = true;
    }
    return kWindowClassName;
  }

  void Unregister() {
    ::UnregisterClassW(kWindowClassName, ::GetModuleHandleW(nullptr));
    // Cleared so that a window created later registers the class again.
    registered_ = false;
  }

 private:
  bool registered_ = false;
};

}  // namespace

Win32Window::Win32Window() { ++g_active_window_count; }

Win32Window::~Win32Window() {
  // Counted down before Destroy, whose check for zero must no longer include this object. Inside
  // this destructor, Destroy reaches the base OnWindowDestroyed, not an override in a derived
  // class.
  --g_active_window_count;
  Destroy();
}

bool Win32Window::Create(const std::wstring& title, const Point& origin, const Size& size) {
  Destroy();

  const wchar_t* window_class = RunnerWindowClass::Get().Name(&Win32Window::WindowProcedure);

  const POINT target_point = {static_cast<LONG>(origin.x), static_cast<LONG>(origin.y)};
  HMONITOR monitor = ::MonitorFromPoint(target_point, MONITOR_DEFAULTTONEAREST);
  const UINT dpi = ui_engine::GetDpiForMonitor(monitor);
  // Dividing by 96.0 keeps the fraction: 144 DPI gives 1.5, so a width of 1280 becomes 1920
  // pixels, while integer division would give 1.
  const double scale_factor = dpi / 96.0;

  // The last argument, this, comes back as lpCreateParams in WM_NCCREATE, which is sent before
  // this call returns. So window_handle_ is already set by the time OnWindowCreated runs.
  HWND window = ::CreateWindowExW(0, window_class, title.c_str(), WS_OVERLAPPEDWINDOW,
                                  Scale(origin.x, scale_factor), Scale(origin.y, scale_factor),
                                  Scale(size.width, scale_factor), Scale(size.height, scale_factor), nullptr,
                                  nullptr, ::GetModuleHandleW(nullptr), this);
  if (!window) return false;

  ApplySystemTheme(window);
  return OnWindowCreated();
}

bool Win32Window::Show() { return ::ShowWindow(window_handle_, SW_SHOWNORMAL); }

LRESULT CALLBACK Win32Window::WindowProcedure(HWND const window, UINT const message, WPARAM const wparam,
                                              LPARAM const lparam) noexcept {
  // Messages that arrive before WM_NCCREATE find no object in the user data and get default
  // handling. WM_NCCREATE itself also falls through to DefWindowProcW, whose answer lets creation
  // go on.
  if (message == WM_NCCREATE) {
    auto* create_struct = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create_struct->lpCreateParams));
    EnableFullDpiSupportIfAvailable(window);
    static_cast<Win32Window*>(create_struct->lpCreateParams)->window_handle_ = window;
  } else if (Win32Window* that = GetThisFromHandle(window)) {
    return that->HandleMessage(window, message, wparam, lparam);
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT const message, WPARAM const wparam,
                                   LPARAM const lparam) noexcept {
  switch (message) {
    case WM_DESTROY:
      // The window is already being destroyed, so the handle is cleared first to keep Destroy from
      // calling DestroyWindow on it again.
      window_handle_ = nullptr;
      Destroy();
      if (quit_when_closed_) ::PostQuitMessage(0);
      return 0;

    case WM_DPICHANGED: {
      // Windows supplies a rectangle already sized for the new DPI, so it is applied without
      // further scaling.
      auto* suggested = reinterpret_cast<RECT*>(lparam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }

    case WM_SIZE: {
      if (child_content_ != nullptr) {
        const RECT bounds = ClientBounds();
        ::MoveWindow(child_content_, bounds.left, bounds.top, bounds.right - bounds.left,
                     bounds.bottom - bounds.top, TRUE);
      }
      return 0;
    }

    case WM_ACTIVATE:
      // Activation puts the focus on the top-level window; handing it on lets the content receive
      // keyboard input.
      if (child_content_ != nullptr) ::SetFocus(child_content_);
      return 0;

    case WM_DWMCOLORIZATIONCOLORCHANGED:
      ApplySystemTheme(window);
      return 0;
  }
  return ::DefWindowProcW(window_handle_, message, wparam, lparam);
}

void Win32Window::Destroy() {
  // Runs on every call, even with no window. When Destroy closes a live window, DestroyWindow
  // sends WM_DESTROY at once and that handler calls Destroy again, so overrides must tolerate
  // repeated calls.
  OnWindowDestroyed();
  if (window_handle_) {
    ::DestroyWindow(window_handle_);
    window_handle_ = nullptr;
  }
  // The count reaches zero only through a destructor, so Create's own call to Destroy leaves the
  // class registered.
  if (g_active_window_count == 0) RunnerWindowClass::Get().Unregister();
}

Win32Window* Win32Window::GetThisFromHandle(HWND const window) noexcept {
  return reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

void Win32Window::AttachContentWindow(HWND content) {
  // Remembered so that later WM_SIZE and WM_ACTIVATE messages can resize and focus it. The window
  // must exist by now, since its handle becomes the parent.
  child_content_ = content;
  ::SetParent(content, window_handle_);
  const RECT bounds = ClientBounds();
  ::MoveWindow(content, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top,
               TRUE);
  ::SetFocus(child_content_);
}

// Client coordinates start at 0,0, so right and bottom equal the width and height.
RECT Win32Window::ClientBounds() {
  RECT bounds;
  ::GetClientRect(window_handle_, &bounds);
  return bounds;
}

void ApplySystemTheme(HWND window) {
  DWORD light_mode = 0;
  DWORD light_mode_size = sizeof(light_mode);
  const LSTATUS result = ::RegGetValueW(HKEY_CURRENT_USER, kThemeKey, kLightThemeValue, RRF_RT_REG_DWORD,
                                        nullptr, &light_mode, &light_mode_size);
  if (result != ERROR_SUCCESS) return;
  // The registry value says whether apps use the light theme, so it is inverted: 0 turns the dark
  // title bar on, 1 turns it off.
  const BOOL enable_dark_mode = light_mode == 0;
  Platform().set_window_attribute(window, kImmersiveDarkModeAttribute, &enable_dark_mode,
                                  sizeof(enable_dark_mode));
}
