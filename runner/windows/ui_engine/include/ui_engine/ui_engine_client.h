// C++ client layer over the UI engine's C interface, compiled into the program
// that hosts the engine.
#ifndef UI_ENGINE_UI_ENGINE_CLIENT_H_
#define UI_ENGINE_UI_ENGINE_CLIENT_H_

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui_engine/ui_engine.h"

namespace ui_engine {

// The description of the app handed to the engine.
struct UiEngineProject {
  std::wstring assets_path;
  std::wstring icu_data_path;
  std::wstring app_library_path;
  std::string entrypoint;  // empty: the app's default entry point
  std::vector<std::string> entrypoint_arguments;
  int32_t settings[4] = {0, 0, 0, 0};
  uint8_t settings_flag = 0;
};

class Engine {
 public:
  explicit Engine(UiEngineRef engine) : engine_(engine) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void SetNextFrameCallback(std::function<void()> callback);
  void ReloadSystemFonts();
  UiEnginePluginRegistrarRef GetRegistrarForPlugin(const std::string& plugin_name);

 private:
  static void OnNextFrame(void* user_data);

  UiEngineRef engine_;
  std::function<void()> next_frame_callback_;
};

class View {
 public:
  explicit View(UiEngineViewRef view) : view_(view) {}
  HWND GetNativeWindow() const;

 private:
  UiEngineViewRef view_;
};

// Owns the engine's view controller; destroying it ends the engine. When the
// engine cannot make one, the controller has neither engine nor view.
class ViewController {
 public:
  ViewController(int width, int height, const UiEngineProject& project);
  ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  Engine* engine() { return engine_.get(); }
  View* view() { return view_.get(); }

  void ForceRedraw();
  std::optional<LRESULT> HandleTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  UiEngineViewControllerRef controller_ = nullptr;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<View> view_;
};

// The DPI of a monitor as the engine sees it.
UINT GetDpiForMonitor(HMONITOR monitor);
// After the program opened a console: the engine's streams follow it.
void ResyncOutputStreams();

}  // namespace ui_engine

#endif  // UI_ENGINE_UI_ENGINE_CLIENT_H_
