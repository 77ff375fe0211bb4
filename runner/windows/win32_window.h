#ifndef RUNNER_WIN32_WINDOW_H_
#define RUNNER_WIN32_WINDOW_H_

#include <windows.h>

#include <cstdint>
#include <string>

// A DPI-aware top-level window with one child content window filling its
// client area, and a title bar that follows the user's light or dark setting.
class Win32Window {
 public:
  struct Point {
    int32_t x;
    int32_t y;
  };
  struct Size {
    int32_t width;
    int32_t height;
  };

  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the window, hidden, with origin and size in 96-DPI units scaled to
  // the DPI of the nearest monitor. Destroys any window made before. True when
  // the window exists and OnWindowCreated answered true.
  bool Create(const std::wstring& title, const Point& origin, const Size& size);
  // ShowWindow's answer: true when the window was visible before.
  bool Show();
  void Destroy();

  // Makes the window the parent of content, sized to the client area.
  void AttachContentWindow(HWND content);
  RECT ClientBounds();
  HWND GetHandle() const { return window_handle_; }
  // Posts the quit message when the window is destroyed.
  void SetQuitWhenClosed(bool quit_when_closed) { quit_when_closed_ = quit_when_closed; }

 protected:
  virtual LRESULT HandleMessage(HWND window, UINT const message, WPARAM const wparam,
                                LPARAM const lparam) noexcept;
  virtual bool OnWindowCreated() { return true; }
  virtual void OnWindowDestroyed() {}

 private:
  static LRESULT CALLBACK WindowProcedure(HWND const window, UINT const message, WPARAM const wparam,
                                          LPARAM const lparam) noexcept;
  static Win32Window* GetThisFromHandle(HWND const window) noexcept;

  bool quit_when_closed_ = false;
  HWND window_handle_ = nullptr;
  HWND child_content_ = nullptr;
};

// Sets the window's dark-mode title bar from the user's app theme setting; does
// nothing when the setting cannot be read.
void ApplySystemTheme(HWND window);

#endif  // RUNNER_WIN32_WINDOW_H_
