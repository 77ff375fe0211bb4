// Finding, opening and initialising the engine library (internal to the
// binding and its tests).
#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge_runtime/host_object.h"

namespace engine_binding {

// The library file's name on this platform.
inline constexpr const char* kLibraryFileName = "libkestrelcore.so";
// The variable naming the fallback folder of the search.
inline constexpr const char* kLibraryDirVariable = "KESTREL_LOAD_EXTERNAL_LIBRARY_NATIVE_LIB_DIR";

// An opened library and how it was found ("by open(" path ")", with
// "(after trying " path " but it does not exist)" when the bare name was
// opened as last resort).
struct LoadedLibrary {
  void* handle = nullptr;
  QString debugInfo;
};

// The candidates tried first, in order: ".app_tool/lib/", the executable's
// folder followed by "/../lib/", then "build/native_assets/linux/".
std::vector<std::filesystem::path> nativeAssetSearchPaths();
// The first candidate that exists and opens; a candidate that does not open
// is passed over. Only a missing file is skipped silently: any other error
// of the file system is thrown as a `FileSystemError`.
std::optional<LoadedLibrary> tryLoadNativeAsset(const std::vector<std::filesystem::path>& candidates);
// The folder of the variable (or "native/target/release/" under the current
// folder), else the bare name through the system's search order. A failure to
// open is thrown as an `ArgumentError` with the system's text.
LoadedLibrary loadFallbackLibrary();
// The whole search: the candidates, then the fallback.
LoadedLibrary loadLibrary();

// Looks a symbol up in the library; a missing one is an `ArgumentError`
// that names the symbol and tells how the library was found.
void* lookUp(const LoadedLibrary& library, const char* name);

// The runtime exports, each looked up on its first use and then kept.
class RuntimeBinding {
 public:
  explicit RuntimeBinding(LoadedLibrary library) : library_(std::move(library)) {}

  int32_t contentHash();
  void storePostObject(HostPostObjectFn post);
  intptr_t initHostApi(const HostApiTable* table);
  using ShutdownCallback = void (*)();
  ShutdownCallback createShutdownCallback();
  void freeSyncReplyObject(HostObject* reply);

  const LoadedLibrary& library() const { return library_; }

  // A symbol of the library with its C type, looked up once into `slot`.
  template <typename F>
  F symbol(std::atomic<void*>& slot, const char* name) const {
    void* p = slot.load(std::memory_order_acquire);
    if (p == nullptr) {
      p = lookUp(library_, name);
      slot.store(p, std::memory_order_release);
    }
    return reinterpret_cast<F>(p);
  }

 private:
  LoadedLibrary library_;
  std::atomic<void*> contentHash_{nullptr};
  std::atomic<void*> storePostObject_{nullptr};
  std::atomic<void*> initHostApi_{nullptr};
  std::atomic<void*> createShutdownCallback_{nullptr};
  std::atomic<void*> freeSyncReplyObject_{nullptr};
};

class EngineLibApiImpl;

// The state of the binding: uninitialised, or initialised once for good.
class EngineLib {
 public:
  EngineLib();
  ~EngineLib();
  EngineLib(const EngineLib&) = delete;
  EngineLib& operator=(const EngineLib&) = delete;

  static EngineLib& instance();

  // Checks the library's content hash against `appContentHash` (the table's
  // own, unless a test gives another), registers the reply posting and the
  // host functions, and watches for the end of the application. Fails with a
  // `StateError` when already initialised or on a hash mismatch; a failure
  // leaves the binding uninitialised.
  void init(LoadedLibrary library, int32_t appContentHash);
  void init(LoadedLibrary library);
  static void checkContentHash(RuntimeBinding& runtime, int32_t appContentHash);

  bool isInitialized() const;
  // The API object; a `StateError` while uninitialised.
  EngineLibApiImpl& api() const;
  // Whether the application object has gone (or, without one, the process's
  // exit has begun): what is released from then on is released by the
  // process's teardown.
  static bool hasApplicationEnded();

 private:
  std::atomic<EngineLibApiImpl*> api_{nullptr};
  std::mutex initMutex_;
  std::unique_ptr<EngineLibApiImpl> state_;
};

// An initialisation that succeeds at most once: a call made while an attempt
// runs waits for that attempt and shares its outcome, success or failure; a
// call after a failed attempt starts a new one.
class SingleInitialisation {
 public:
  void run(const std::function<void()>& attempt);
  bool isDone() const;
  // Calls waiting for the running attempt.
  int waiting() const;

 private:
  struct Attempt {
    bool finished = false;
    std::exception_ptr failure;
  };
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::shared_ptr<Attempt> running_;
  int waiting_ = 0;
};

}  // namespace engine_binding
