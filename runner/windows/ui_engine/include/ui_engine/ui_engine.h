// C interface of the UI engine that the Windows runner hosts: the operations
// the runner calls, and nothing else. The engine lives in its own DLL
// (uiengine.dll); the runner links against its import library.
#ifndef UI_ENGINE_UI_ENGINE_H_
#define UI_ENGINE_UI_ENGINE_H_

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#ifdef UI_ENGINE_BUILDING_DLL
#define UI_ENGINE_EXPORT __declspec(dllexport)
#else
#define UI_ENGINE_EXPORT __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UiEngineViewControllerState* UiEngineViewControllerRef;
typedef struct UiEngineState* UiEngineRef;
typedef struct UiEngineViewState* UiEngineViewRef;
typedef struct UiEnginePluginRegistrarState* UiEnginePluginRegistrarRef;

// Everything the engine needs to start the app. Paths may be relative; the
// engine resolves them against the folder of the running program.
typedef struct {
  size_t struct_size;               // sizeof(UiEngineProjectDesc)
  const wchar_t* assets_path;       // folder of the app's assets
  const wchar_t* icu_data_path;     // ICU data file
  const wchar_t* app_library_path;  // the app library
  const char* entrypoint;           // null: the app's default entry point
  int entrypoint_argc;              // UTF-8 arguments handed to the entry point
  const char** entrypoint_argv;
  int32_t settings[4];  // other engine settings, 0 for the defaults
  uint8_t settings_flag;
} UiEngineProjectDesc;

typedef void (*UiEngineNextFrameCallback)(void* user_data);

// Creates an engine from the project and a view controller of the given size in
// pixels. Answers null when either cannot be created.
UI_ENGINE_EXPORT UiEngineViewControllerRef UiEngineViewControllerCreate(int width, int height,
                                                                        const UiEngineProjectDesc* project);
// Destroys the controller, its view and its engine.
UI_ENGINE_EXPORT void UiEngineViewControllerDestroy(UiEngineViewControllerRef controller);
UI_ENGINE_EXPORT UiEngineRef UiEngineViewControllerGetEngine(UiEngineViewControllerRef controller);
UI_ENGINE_EXPORT UiEngineViewRef UiEngineViewControllerGetView(UiEngineViewControllerRef controller);
UI_ENGINE_EXPORT void UiEngineViewControllerForceRedraw(UiEngineViewControllerRef controller);
// Offers a message of the top-level window to the engine. Answers true when the
// engine handled it, with the message result in *result.
UI_ENGINE_EXPORT bool UiEngineViewControllerHandleTopLevelWindowProc(UiEngineViewControllerRef controller,
                                                                     HWND hwnd, UINT message, WPARAM wparam,
                                                                     LPARAM lparam, LRESULT* result);

UI_ENGINE_EXPORT HWND UiEngineViewGetHWND(UiEngineViewRef view);

// Runs the callback once, after the next frame has been drawn.
UI_ENGINE_EXPORT void UiEngineSetNextFrameCallback(UiEngineRef engine, UiEngineNextFrameCallback callback,
                                                   void* user_data);
UI_ENGINE_EXPORT void UiEngineReloadSystemFonts(UiEngineRef engine);
UI_ENGINE_EXPORT UiEnginePluginRegistrarRef UiEngineGetPluginRegistrar(UiEngineRef engine,
                                                                       const char* plugin_name);

UI_ENGINE_EXPORT UINT UiEngineGetDpiForMonitor(HMONITOR monitor);
// Points the engine's own output streams at the process's current standard
// handles (after the program created a console).
UI_ENGINE_EXPORT void UiEngineResyncOutputStreams(void);

#ifdef __cplusplus
}
#endif

#endif  // UI_ENGINE_UI_ENGINE_H_
