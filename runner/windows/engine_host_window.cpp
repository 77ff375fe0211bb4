/*
 * Hosts the UI engine's view inside a Win32 window. OnWindowCreated builds the controller,
 * registers the plugins and attaches the view, and ShowOnFirstFrame shows the window when the
 * engine reports a frame. While the controller exists, HandleMessage offers it each message before
 * the base class; OnWindowDestroyed takes the controller down before the base class cleans up.
 */
#include "engine_host_window.h"

#include "plugins/audio_recorder_plugin.h"
#include "plugins/secure_storage_plugin.h"

EngineHostWindow::EngineHostWindow(const ui_engine::UiEngineProject& project) : project_(project) {}

EngineHostWindow::~EngineHostWindow() {
  if (view_controller_) view_controller_ = nullptr;
}

bool EngineHostWindow::OnWindowCreated() {
  if (!Win32Window::OnWindowCreated()) return false;

  const RECT frame = ClientBounds();
  view_controller_ = std::make_unique<ui_engine::ViewController>(frame.right - frame.left,
                                                                 frame.bottom - frame.top, project_);
  if (!view_controller_->engine() || !view_controller_->view()) return false;

  RegisterRunnerPlugins(view_controller_->engine());
  AttachContentWindow(view_controller_->view()->GetNativeWindow());

  // Set before ForceRedraw, so the frame requested there already has its callback.
  view_controller_->engine()->SetNextFrameCallback([this]() { ShowOnFirstFrame(); });
  view_controller_->ForceRedraw();
  return true;
}

void EngineHostWindow::ShowOnFirstFrame() { Show(); }

void EngineHostWindow::OnWindowDestroyed() {
  if (view_controller_) {
    // Cleared before the controller goes, so messages sent while the engine
    // shuts down are not offered to it.
    std::unique_ptr<ui_engine::ViewController> controller = std::move(view_controller_);
    controller.reset();
  }
  Win32Window::OnWindowDestroyed();
}

LRESULT EngineHostWindow::HandleMessage(HWND hwnd, UINT const message, WPARAM const wparam,
                                        LPARAM const lparam) noexcept {
  // The controller is null before creation and during teardown, when messages go straight to the
  // base class. A result from the engine ends the handling here.
  if (view_controller_) {
    std::optional<LRESULT> result = view_controller_->HandleTopLevelWindowProc(hwnd, message, wparam, lparam);
    if (result) return *result;
  }

  switch (message) {
    case WM_FONTCHANGE:
      if (view_controller_) view_controller_->engine()->ReloadSystemFonts();
      break;
  }

  return Win32Window::HandleMessage(hwnd, message, wparam, lparam);
}

void RegisterRunnerPlugins(ui_engine::Engine* engine) {
  SecureStoragePluginRegisterWithRegistrar(engine->GetRegistrarForPlugin("SecureStoragePlugin"));
  AudioRecorderPluginRegisterWithRegistrar(engine->GetRegistrarForPlugin("AudioRecorderPlugin"));
}
