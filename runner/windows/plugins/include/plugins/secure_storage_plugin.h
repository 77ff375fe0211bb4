// Registration of the native secure storage plugin with the UI engine.
#ifndef PLUGINS_SECURE_STORAGE_PLUGIN_H_
#define PLUGINS_SECURE_STORAGE_PLUGIN_H_

#include "ui_engine/ui_engine.h"

#ifdef SECURE_STORAGE_PLUGIN_BUILDING_DLL
#define SECURE_STORAGE_PLUGIN_EXPORT __declspec(dllexport)
#else
#define SECURE_STORAGE_PLUGIN_EXPORT __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

SECURE_STORAGE_PLUGIN_EXPORT void SecureStoragePluginRegisterWithRegistrar(
    UiEnginePluginRegistrarRef registrar);

#ifdef __cplusplus
}
#endif

#endif  // PLUGINS_SECURE_STORAGE_PLUGIN_H_
