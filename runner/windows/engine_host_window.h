#ifndef RUNNER_ENGINE_HOST_WINDOW_H_
#define RUNNER_ENGINE_HOST_WINDOW_H_

#include <memory>

#include "ui_engine/ui_engine_client.h"
#include "win32_window.h"

// The main window: hosts the UI engine's view as its content, shows itself
// once the engine drew its first frame, and offers the engine every message.
class EngineHostWindow : public Win32Window {
 public:
  explicit EngineHostWindow(const ui_engine::UiEngineProject& project);
  virtual ~EngineHostWindow();

 protected:
  bool OnWindowCreated() override;
  void OnWindowDestroyed() override;
  LRESULT HandleMessage(HWND window, UINT const message, WPARAM const wparam,
                        LPARAM const lparam) noexcept override;

 private:
  void ShowOnFirstFrame();

  ui_engine::UiEngineProject project_;
  std::unique_ptr<ui_engine::ViewController> view_controller_;
};

// Registers the native plugins with the engine, secure storage first.
void RegisterRunnerPlugins(ui_engine::Engine* engine);

#endif  // RUNNER_ENGINE_HOST_WINDOW_H_
