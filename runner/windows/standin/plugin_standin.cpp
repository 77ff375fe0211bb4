// Stand-in for the runner's native plugins: records that it was registered,
// and with which registrar. Built once per plugin.
#include "plugins/audio_recorder_plugin.h"
#include "plugins/secure_storage_plugin.h"
#include "standin_trace.h"

namespace {

void RecordRegistration(const char* plugin, UiEnginePluginRegistrarRef registrar) {
  standin::Trace("plugin-registered %s registrar=%p", plugin, static_cast<void*>(registrar));
}

}  // namespace

#if defined(SECURE_STORAGE_PLUGIN_BUILDING_DLL)
void SecureStoragePluginRegisterWithRegistrar(UiEnginePluginRegistrarRef registrar) {
  RecordRegistration("secure-storage", registrar);
}
#elif defined(AUDIO_RECORDER_PLUGIN_BUILDING_DLL)
void AudioRecorderPluginRegisterWithRegistrar(UiEnginePluginRegistrarRef registrar) {
  RecordRegistration("audio-recorder", registrar);
}
#else
#error "built for neither plugin"
#endif
