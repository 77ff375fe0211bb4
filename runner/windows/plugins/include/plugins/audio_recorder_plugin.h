// Registration of the native audio recorder plugin with the UI engine.
#ifndef PLUGINS_AUDIO_RECORDER_PLUGIN_H_
#define PLUGINS_AUDIO_RECORDER_PLUGIN_H_

#include "ui_engine/ui_engine.h"

#ifdef AUDIO_RECORDER_PLUGIN_BUILDING_DLL
#define AUDIO_RECORDER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define AUDIO_RECORDER_PLUGIN_EXPORT __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

AUDIO_RECORDER_PLUGIN_EXPORT void AudioRecorderPluginRegisterWithRegistrar(
    UiEnginePluginRegistrarRef registrar);

#ifdef __cplusplus
}
#endif

#endif  // PLUGINS_AUDIO_RECORDER_PLUGIN_H_
