#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_host_window.h"
#include "runner_platform.h"
#include "test_support.h"
#include "utils.h"
#include "win32_window.h"

namespace {

using runner_test::PumpUntil;
using runner_test::ScopedEnvironment;
using runner_test::ScopedPlatform;
using runner_test::StandinTrace;

constexpr wchar_t kClassName[] = L"ENGINE_RUNNER_WIN32_WINDOW";
constexpr wchar_t kViewClassName[] = L"UI_ENGINE_STANDIN_VIEW";
constexpr wchar_t kThemeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kLightTheme[] = L"AppsUseLightTheme";

bool ClassRegistered() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  // GetClassInfoExW answers zero for a class that is not registered, which is how the tests see it
  // come and go.
  return ::GetClassInfoExW(::GetModuleHandleW(nullptr), kClassName, &window_class) != 0;
}

// Holds position and size instead of the edges of a RECT, so expected values read like the
// arguments of Create.
struct Rect {
  long x, y, width, height;
  bool operator==(const Rect&) const = default;
};
// GoogleTest uses this to print both rectangles when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << "(" << r.x << "," << r.y << "," << r.width << "," << r.height << ")";
}
Rect WindowRect(HWND window) {
  RECT r;
  ::GetWindowRect(window, &r);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}
Rect ClientRect(HWND window) {
  RECT r;
  ::GetClientRect(window, &r);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// Looks among the direct children only and gives null when there is no view.
HWND ViewOf(HWND window) { return ::FindWindowExW(window, nullptr, kViewClassName, nullptr); }

// The main window as the entry point makes it.
std::unique_ptr<EngineHostWindow> CreateMainWindow(std::vector<std::string> arguments = {}) {
  auto window = std::make_unique<EngineHostWindow>(MakeRunnerProject(L"data", std::move(arguments)));
  // On failure the window object is destroyed here and the caller gets null, so the tests assert
  // on the pointer first.
  if (!window->Create(L"merrowlantern", {10, 10}, {1280, 720})) return nullptr;
  return window;
}

TEST(Win32Window, ScaledToTheMonitorDpi) {
  struct Case {
    const wchar_t* dpi;
    Rect rect;
  };
  // Position and size are both multiplied by dpi / 96 and fractions are cut off: at 120 the factor
  // is 1.25, so 10 becomes 12.5 and then 12, while 1280 becomes 1600.
  for (const Case& c : {Case{L"96", {10, 10, 1280, 720}}, Case{L"120", {12, 12, 1600, 900}},
                        Case{L"144", {15, 15, 1920, 1080}}}) {
    StandinTrace trace;
    // Set before the window is made, because the scaling takes place during creation.
    ScopedEnvironment dpi(L"UI_ENGINE_STANDIN_DPI", c.dpi);
    std::unique_ptr<EngineHostWindow> window = CreateMainWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(WindowRect(window->GetHandle()), c.rect) << "at " << std::string(c.dpi, c.dpi + 3);
    EXPECT_EQ(trace.LinesStartingWith("dpi-for-monitor").size(), 1u);
    EXPECT_TRUE(trace.Has("dpi-for-monitor monitor=1"));
  }
}

TEST(Win32Window, SecondCreateDestroysTheFirstWindow) {
  Win32Window window;
  ASSERT_TRUE(window.Create(L"first", {10, 10}, {300, 200}));
  HWND first = window.GetHandle();
  ASSERT_TRUE(::IsWindow(first));
  ASSERT_TRUE(window.Create(L"second", {20, 20}, {300, 200}));
  // The same object can be created again: the old handle is dead and the new one differs from it.
  EXPECT_FALSE(::IsWindow(first));
  EXPECT_TRUE(::IsWindow(window.GetHandle()));
  EXPECT_NE(window.GetHandle(), first);
}

TEST(Win32Window, ClassUnregisteredWithTheLastWindowObject) {
  // Depends on no window object from an earlier test being alive, since the class is shared by the
  // whole process.
  ASSERT_FALSE(ClassRegistered());
  {
    Win32Window first;
    ASSERT_TRUE(first.Create(L"first", {10, 10}, {300, 200}));
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    ASSERT_TRUE(::GetClassInfoExW(::GetModuleHandleW(nullptr), kClassName, &window_class));
    EXPECT_EQ(window_class.style, static_cast<UINT>(CS_HREDRAW | CS_VREDRAW));
    EXPECT_NE(window_class.hIcon, nullptr);
    EXPECT_EQ(window_class.hbrBackground, nullptr);
    EXPECT_EQ(window_class.hCursor, ::LoadCursorW(nullptr, IDC_ARROW));
    EXPECT_EQ(window_class.cbClsExtra, 0);
    EXPECT_EQ(window_class.cbWndExtra, 0);
    {
      Win32Window second;
      ASSERT_TRUE(second.Create(L"second", {10, 10}, {300, 200}));
    }
    // one object is still alive
    EXPECT_TRUE(ClassRegistered());
    // Destroying the window is not enough: the class stays until the last object itself is gone,
    // as the check after the scope shows.
    first.Destroy();
    EXPECT_TRUE(ClassRegistered());
  }
  EXPECT_FALSE(ClassRegistered());
  // After the class was unregistered, a new object has to be able to register it again.
  Win32Window again;
  ASSERT_TRUE(again.Create(L"again", {10, 10}, {300, 200}));
  EXPECT_TRUE(ClassRegistered());
}

TEST(Win32Window, ChildContentFillsTheClientArea) {
  Win32Window window;
  ASSERT_TRUE(window.Create(L"host", {10, 10}, {400, 300}));
  // Starts as a 5 by 5 child of the message-only parent, so the parent and size checked below can
  // only come from attaching it.
  HWND content = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 5, 5, HWND_MESSAGE,
                                   nullptr, nullptr, nullptr);
  ASSERT_NE(content, nullptr);
  window.AttachContentWindow(content);
  EXPECT_EQ(::GetParent(content), window.GetHandle());
  EXPECT_EQ(ClientRect(content), ClientRect(window.GetHandle()));
  EXPECT_EQ(::GetFocus(), content);

  // WM_SIZE
  ::SetWindowPos(window.GetHandle(), nullptr, 0, 0, 640, 480, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // SetWindowPos sends WM_SIZE before it returns, so no message loop is needed here.
  EXPECT_EQ(ClientRect(content), ClientRect(window.GetHandle()));
  EXPECT_EQ(ClientRect(content).width, ClientRect(window.GetHandle()).width);

  // WM_ACTIVATE
  ::SetFocus(nullptr);
  ::SendMessageW(window.GetHandle(), WM_ACTIVATE, WA_ACTIVE, 0);
  // The focus was taken away first, so activation must have handed it back to the content.
  EXPECT_EQ(::GetFocus(), content);

  // WM_DPICHANGED
  RECT suggested = {100, 50, 900, 650};
  EXPECT_EQ(::SendMessageW(window.GetHandle(), WM_DPICHANGED, MAKEWPARAM(144, 144),
                           reinterpret_cast<LPARAM>(&suggested)),
            0);
  EXPECT_EQ(WindowRect(window.GetHandle()), (Rect{100, 50, 800, 600}));
}

TEST(Win32Window, ShowAnswersWhetherItWasVisible) {
  Win32Window window;
  ASSERT_TRUE(window.Create(L"host", {10, 10}, {400, 300}));
  EXPECT_FALSE(::IsWindowVisible(window.GetHandle()));
  // The answer is the state before the call, as with ShowWindow: false the first time, true once
  // the window is visible.
  EXPECT_FALSE(window.Show());
  EXPECT_TRUE(::IsWindowVisible(window.GetHandle()));
  EXPECT_TRUE(window.Show());
}

// The window manager attribute calls, as the theme code makes them.
struct AttributeCall {
  HWND window;
  DWORD attribute;
  BOOL value;
  DWORD size;
};
std::vector<AttributeCall> g_attribute_calls;

HRESULT WINAPI RecordAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size) {
  // The value is copied during the call, as the pointer need not stay valid later. A size other
  // than that of BOOL records -1, which equals neither TRUE nor FALSE.
  g_attribute_calls.push_back(
      {window, attribute, size == sizeof(BOOL) ? *static_cast<const BOOL*>(value) : -1, size});
  return S_OK;
}

// The user's theme setting for the scope, restored afterwards.
class ScopedThemeSetting {
 public:
  ScopedThemeSetting() {
    DWORD size = sizeof(saved_value_);
    // Any registry type is accepted, so that the destructor can write back the same type, bytes
    // and size. If the read fails, saved_ stays false and the destructor removes the value.
    saved_ = ::RegGetValueW(HKEY_CURRENT_USER, kThemeKey, kLightTheme, RRF_RT_ANY, &saved_type_, saved_value_,
                            &size) == ERROR_SUCCESS;
    saved_size_ = size;
  }
  ~ScopedThemeSetting() {
    if (saved_) {
      ::RegSetKeyValueW(HKEY_CURRENT_USER, kThemeKey, kLightTheme, saved_type_, saved_value_, saved_size_);
    } else {
      Remove();
    }
  }
  void SetNumber(DWORD value) {
    // A failed assertion leaves just this method; the test that called it carries on with the
    // failure recorded.
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kThemeKey, kLightTheme, REG_DWORD, &value, sizeof(value)),
              ERROR_SUCCESS);
  }
  void SetText(const wchar_t* text) {
    // The size is in bytes and includes the terminating zero: "0" takes 4 bytes.
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kThemeKey, kLightTheme, REG_SZ, text,
                                static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  void Remove() { ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kThemeKey, kLightTheme); }

 private:
  bool saved_ = false;
  DWORD saved_type_ = 0;
  BYTE saved_value_[256] = {};
  DWORD saved_size_ = 0;
};

TEST(Win32Window, TitleBarFollowsTheThemeSetting) {
  struct Case {
    const char* name;
    std::function<void(ScopedThemeSetting&)> set;
    std::optional<BOOL> dark;  // nothing: the attribute is not set
  };
  // Zero means dark and any other number light. A missing value, or one stored as text, must lead
  // to no attribute call at all, even when the text is "0".
  const std::vector<Case> cases = {
      {"dark", [](ScopedThemeSetting& s) { s.SetNumber(0); }, TRUE},
      {"light", [](ScopedThemeSetting& s) { s.SetNumber(1); }, FALSE},
      {"other number", [](ScopedThemeSetting& s) { s.SetNumber(7); }, FALSE},
      {"absent", [](ScopedThemeSetting& s) { s.Remove(); }, std::nullopt},
      {"text", [](ScopedThemeSetting& s) { s.SetText(L"0"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both guards live inside the loop, so each case starts from the real calls and the user's own
    // setting.
    ScopedPlatform restore;
    ScopedThemeSetting setting;
    Platform().set_window_attribute = RecordAttribute;
    g_attribute_calls.clear();
    c.set(setting);

    Win32Window window;
    ASSERT_TRUE(window.Create(L"themed", {10, 10}, {300, 200}));
    // a colour change message applies it again
    ::SendMessageW(window.GetHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);

    // One call comes from creation and one from the colour change message.
    const size_t expected_calls = c.dark ? 2 : 0;
    ASSERT_EQ(g_attribute_calls.size(), expected_calls);
    for (const AttributeCall& call : g_attribute_calls) {
      EXPECT_EQ(call.window, window.GetHandle());
      EXPECT_EQ(call.attribute, 20u);
      EXPECT_EQ(call.size, 4u);
      EXPECT_EQ(call.value, *c.dark);
    }
  }
}

TEST(Win32Window, SwitchingBackToLightIsApplied) {
  ScopedPlatform restore;
  ScopedThemeSetting setting;
  Platform().set_window_attribute = RecordAttribute;
  g_attribute_calls.clear();
  setting.SetNumber(0);
  Win32Window window;
  ASSERT_TRUE(window.Create(L"themed", {10, 10}, {300, 200}));
  // The setting changes while the window is open, so the second call must carry a freshly read
  // value, and light has to be applied explicitly as FALSE.
  setting.SetNumber(1);
  ::SendMessageW(window.GetHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
  ASSERT_EQ(g_attribute_calls.size(), 2u);
  EXPECT_EQ(g_attribute_calls[0].value, TRUE);
  EXPECT_EQ(g_attribute_calls[1].value, FALSE);
}

TEST(EngineHostWindow, HostsTheViewAndShowsOnTheFirstFrame) {
  StandinTrace trace;
  // The trace gives the arguments as the hex of their bytes: "a" is 61 and "b c" is 62 20 63.
  std::unique_ptr<EngineHostWindow> window = CreateMainWindow({"a", "b c"});
  ASSERT_TRUE(window);
  HWND host = window->GetHandle();
  HWND view = ViewOf(host);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(ClientRect(view), ClientRect(host));
  EXPECT_TRUE(trace.Has("create-view-controller width=" + std::to_string(ClientRect(host).width) +
                        " height=" + std::to_string(ClientRect(host).height)));

  // hidden until the engine reports its first frame
  EXPECT_FALSE(::IsWindowVisible(host));
  EXPECT_TRUE(trace.Has("force-redraw"));
  // The frame callback needs the message loop to run. Waiting for the "after" line means the
  // "before" line is there too.
  ASSERT_TRUE(PumpUntil([&] { return trace.Has("next-frame-callback after"); }));
  EXPECT_TRUE(trace.Has("next-frame-callback before visible=0"));
  EXPECT_TRUE(trace.Has("next-frame-callback after visible=1"));
  EXPECT_TRUE(::IsWindowVisible(host));
  // The callback must be in place before the redraw is forced, or the frame that shows the window
  // could pass unnoticed.
  EXPECT_LT(trace.IndexOf("set-next-frame-callback"), trace.IndexOf("force-redraw"));

  // the app got its arguments
  EXPECT_EQ(trace.LinesStartingWith("app-"),
            (std::vector<std::string>{"app-main argc=2", "app-argument 0 61", "app-argument 1 622063"}));
}

TEST(EngineHostWindow, PluginsRegisteredInOrderWithTheirRegistrars) {
  StandinTrace trace;
  std::unique_ptr<EngineHostWindow> window = CreateMainWindow();
  ASSERT_TRUE(window);
  std::vector<std::string> lines;
  for (const std::string& line : trace.Lines()) {
    if (line.rfind("plugin-", 0) == 0) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 4u);
  // Takes the text from "registrar=" to the end of the line, so equal strings mean that a plugin
  // was registered with the registrar made for it.
  auto registrar = [](const std::string& line) { return line.substr(line.find("registrar=")); };
  EXPECT_EQ(lines[0].rfind("plugin-registrar SecureStoragePlugin ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("plugin-registered secure-storage ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("plugin-registrar AudioRecorderPlugin ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("plugin-registered audio-recorder ", 0), 0u);
  EXPECT_EQ(registrar(lines[0]), registrar(lines[1]));
  EXPECT_EQ(registrar(lines[2]), registrar(lines[3]));
  // Each plugin has a registrar of its own.
  EXPECT_NE(registrar(lines[0]), registrar(lines[2]));
  // registered before the view is attached and the first frame asked for
  EXPECT_LT(trace.IndexOf("plugin-registered audio-recorder"), trace.IndexOf("set-next-frame-callback"));
}

TEST(EngineHostWindow, EngineOfferedEveryMessageFirst) {
  StandinTrace trace;
  std::unique_ptr<EngineHostWindow> window = CreateMainWindow();
  ASSERT_TRUE(window);
  HWND host = window->GetHandle();

  ::SendMessageW(host, WM_FONTCHANGE, 0, 0);
  // 0x001d is WM_FONTCHANGE. The offer has to stand before the font reload in the trace, which
  // shows that the engine saw the message first.
  const int offered = trace.IndexOf("offered 0x001d");
  ASSERT_GE(offered, 0);
  EXPECT_GT(trace.IndexOf("reload-system-fonts"), offered);

  // A message the engine handles gets the engine's result, and the window's
  // own handling does not run: the view keeps its size.
  const Rect view_before = WindowRect(ViewOf(host));
  {
    // The value pairs a message with the result to give: 0x0005 is WM_SIZE, answered with 42 while
    // this scope lasts.
    ScopedEnvironment handled(L"UI_ENGINE_STANDIN_HANDLE", L"0x0005:42");
    EXPECT_EQ(::SendMessageW(host, WM_SIZE, SIZE_RESTORED, MAKELPARAM(300, 200)), 42);
    ::SetWindowPos(host, nullptr, 0, 0, 700, 500, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // The host really was resized to 700 by 500, so an unchanged view shows that the window's own
    // WM_SIZE handling was skipped.
    EXPECT_EQ(WindowRect(ViewOf(host)), view_before);
  }
  EXPECT_TRUE(trace.Has("handled 0x0005"));
  // not handled by the engine: the view follows
  ::SetWindowPos(host, nullptr, 0, 0, 640, 480, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_EQ(ClientRect(ViewOf(host)), ClientRect(host));
}

TEST(EngineHostWindow, RefusedViewFailsCreation) {
  StandinTrace trace;
  ScopedEnvironment refuse(L"UI_ENGINE_STANDIN_FAIL", L"view");
  HWND host = nullptr;
  {
    EngineHostWindow window(MakeRunnerProject(L"data", {}));
    EXPECT_FALSE(window.Create(L"merrowlantern", {10, 10}, {1280, 720}));
    // Read while the object is alive and checked after it is gone: a failed creation must leave no
    // window behind, whether the handle was already null or not.
    host = window.GetHandle();
    EXPECT_FALSE(::IsWindowVisible(host));
  }
  EXPECT_FALSE(::IsWindow(host));
  EXPECT_TRUE(trace.Has("view-controller-refused"));
  // A refused view stops creation before plugins are registered and before a first frame is asked
  // for.
  EXPECT_FALSE(trace.Has("plugin-"));
  EXPECT_FALSE(trace.Has("set-next-frame-callback"));
}

TEST(EngineHostWindow, ClosingDestroysTheViewBeforeTheQuitMessage) {
  StandinTrace trace;
  std::unique_ptr<EngineHostWindow> window = CreateMainWindow();
  ASSERT_TRUE(window);
  // Without this the close would not have to end in a quit message, which the loop below waits
  // for.
  window->SetQuitWhenClosed(true);
  ASSERT_TRUE(PumpUntil([&] { return trace.Has("next-frame-callback after"); }));
  HWND host = window->GetHandle();
  ::PostMessageW(host, WM_CLOSE, 0, 0);

  MSG message;
  int result;
  // the timer wakes the loop up, should the quit message never come
  const UINT_PTR timer = ::SetTimer(nullptr, 0, 100, nullptr);
  const ULONGLONG deadline = ::GetTickCount64() + 20000;
  // GetMessageW gives 0 for the quit message and -1 for an error. Both end the loop, so the
  // assertion on result tells them apart.
  while ((result = ::GetMessageW(&message, nullptr, 0, 0)) > 0 && ::GetTickCount64() < deadline) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  ::KillTimer(nullptr, timer);
  ASSERT_EQ(result, 0) << "no quit message";
  // The quit message carries the exit code in wParam.
  EXPECT_EQ(message.wParam, 0u);
  EXPECT_FALSE(::IsWindow(host));
  // The object outlives its window and must have dropped the dead handle.
  EXPECT_EQ(window->GetHandle(), nullptr);
  // Both lines record that no quit message was pending yet, so the controller and its view went
  // away before it was posted.
  EXPECT_TRUE(trace.Has("destroy-view-controller quit-pending=0"));
  EXPECT_TRUE(trace.Has("view-destroyed quit-pending=0"));
}

}  // namespace
