/*
 * Wraps the engine's C handles in C++ objects and forwards calls to the matching C functions.
 * ViewController turns a project into the C description, creates the controller from it, then
 * builds the Engine and View wrappers from handles it asks that controller for. The wrappers only
 * borrow those handles, so they are of no use once the controller is destroyed.
 */
#include "ui_engine/ui_engine_client.h"

#include <iostream>

namespace ui_engine {

void Engine::SetNextFrameCallback(std::function<void()> callback) {
  next_frame_callback_ = std::move(callback);
  // The engine is given this object's address, so the Engine must still exist when the frame is
  // drawn. A second call before then replaces the stored callback.
  UiEngineSetNextFrameCallback(engine_, &Engine::OnNextFrame, this);
}

void Engine::OnNextFrame(void* user_data) {
  auto* self = static_cast<Engine*>(user_data);
  // The callback runs once; it may replace itself while running.
  std::function<void()> callback = std::move(self->next_frame_callback_);
  // A moved-from std::function has an unspecified state, so it is emptied here, before the call,
  // which keeps a callback set from inside.
  self->next_frame_callback_ = nullptr;
  if (callback) callback();
}

void Engine::ReloadSystemFonts() { UiEngineReloadSystemFonts(engine_); }

UiEnginePluginRegistrarRef Engine::GetRegistrarForPlugin(const std::string& plugin_name) {
  return UiEngineGetPluginRegistrar(engine_, plugin_name.c_str());
}

HWND View::GetNativeWindow() const { return UiEngineViewGetHWND(view_); }

ViewController::ViewController(int width, int height, const UiEngineProject& project) {
  std::vector<const char*> argv;
  argv.reserve(project.entrypoint_arguments.size());
  for (const std::string& argument : project.entrypoint_arguments) argv.push_back(argument.c_str());
  UiEngineProjectDesc desc{};
  desc.struct_size = sizeof(desc);
  // These pointers borrow from project and the local argv, so both must outlive the create call.
  desc.assets_path = project.assets_path.c_str();
  desc.icu_data_path = project.icu_data_path.c_str();
  desc.app_library_path = project.app_library_path.c_str();
  desc.entrypoint = project.entrypoint.empty() ? nullptr : project.entrypoint.c_str();
  desc.entrypoint_argc = static_cast<int>(argv.size());
  desc.entrypoint_argv = argv.data();
  for (int i = 0; i < 4; ++i) desc.settings[i] = project.settings[i];
  desc.settings_flag = project.settings_flag;

  controller_ = UiEngineViewControllerCreate(width, height, &desc);
  if (!controller_) {
    std::cerr << "Failed to create view controller." << std::endl;
    return;
  }
  engine_ = std::make_unique<Engine>(UiEngineViewControllerGetEngine(controller_));
  view_ = std::make_unique<View>(UiEngineViewControllerGetView(controller_));
}

ViewController::~ViewController() {
  if (controller_) UiEngineViewControllerDestroy(controller_);
}

void ViewController::ForceRedraw() {
  if (controller_) UiEngineViewControllerForceRedraw(controller_);
}

// An empty optional means the message is still unhandled, which keeps it distinct from a handled
// message whose result is 0.
std::optional<LRESULT> ViewController::HandleTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                                                LPARAM lparam) {
  if (!controller_) return std::nullopt;
  LRESULT result = 0;
  if (UiEngineViewControllerHandleTopLevelWindowProc(controller_, hwnd, message, wparam, lparam, &result)) {
    return result;
  }
  return std::nullopt;
}

UINT GetDpiForMonitor(HMONITOR monitor) { return UiEngineGetDpiForMonitor(monitor); }

void ResyncOutputStreams() { UiEngineResyncOutputStreams(); }

}  // namespace ui_engine
