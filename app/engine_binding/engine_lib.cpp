/*
 * Finds and opens the engine library, resolves its exports, and brings up the one process-wide
 * binding. Kestrel::init goes through SingleInitialisation, which lets one attempt run at a time,
 * and that attempt loads the library and hands it to EngineLib::init. There the content hash is
 * compared first, then the library receives the host's functions, and last the finished API object
 * is published through an atomic pointer. Engine calls read that pointer without a lock and get a
 * StateError until it is set.
 */
#include "engine_binding/engine_lib.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QObject>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <system_error>

#include "bridge_runtime/qt_port.h"
#include "core/base/service_errors.h"
#include "engine_binding/binding_handler.h"
#include "engine_binding/kestrel.h"
#include "kestrel_bridge/table.h"

namespace fs = std::filesystem;

namespace engine_binding {

namespace {

QString pathText(const fs::path& p) { return QString::fromStdString(p.string()); }

QString openedBy(const fs::path& p) { return QStringLiteral("by open(") + pathText(p) + QStringLiteral(")"); }

void* openLibrary(const std::string& name, std::string* error) {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // library's symbols out of the lookup for libraries loaded afterwards.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && error != nullptr) {
    const char* text = dlerror();
    *error = text != nullptr ? text : "cannot open " + name;
  }
  return handle;
}

// Whether a file exists; only its absence is an answer, any other failure of
// the file system is thrown.
bool fileExists(const fs::path& p) {
  std::error_code ec;
  const fs::file_status status = fs::status(p, ec);
  // A missing file or a path component that is not a directory counts as absence. Something like a
  // denied permission throws, so it is not mistaken for a missing library.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw FileSystemError(QString::fromStdString(ec.message()), pathText(p));
  return fs::exists(status);
}

}  // namespace

// The order is the order of preference. The first and last entries are relative to the current
// directory; the middle one follows the executable, so /opt/x/bin/app gives /opt/x/bin/../lib/
// plus the file name. If the link cannot be read, that entry is left out.
std::vector<fs::path> nativeAssetSearchPaths() {
  std::vector<fs::path> paths;
  paths.push_back(fs::path(".app_tool/lib") / kLibraryFileName);
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && executable.has_parent_path())
    paths.push_back(fs::path(executable.parent_path().string() + "/../lib/" + kLibraryFileName));
  paths.push_back(fs::path("build/native_assets/linux") / kLibraryFileName);
  return paths;
}

std::optional<LoadedLibrary> tryLoadNativeAsset(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    if (!fileExists(candidate)) continue;
    // An absolute path contains a slash, so dlopen opens exactly this file instead of searching
    // the system's library directories.
    const fs::path absolute = fs::absolute(candidate);
    // A candidate that exists but does not open is passed over and its error text dropped; the
    // next one is tried.
    if (void* handle = openLibrary(absolute.string(), nullptr))
      return LoadedLibrary{handle, openedBy(absolute)};
  }
  return std::nullopt;
}

LoadedLibrary loadFallbackLibrary() {
  // The variable replaces the default build folder; the two are not tried in turn.
  const char* dir = std::getenv(kLibraryDirVariable);
  const fs::path folder = dir != nullptr ? fs::path(dir) : fs::current_path() / "native/target/release/";
  const fs::path candidate = folder / kLibraryFileName;
  std::string error;
  if (fileExists(candidate)) {
    void* handle = openLibrary(candidate.string(), &error);
    // Unlike in tryLoadNativeAsset, a file that exists but fails to open ends the search with its
    // error.
    if (handle == nullptr) throw ArgumentError(QString::fromStdString(error));
    return {handle, openedBy(candidate)};
  }
  // The bare file name leaves the search to the dynamic linker. The debug text records the path
  // tried before, which lookUp repeats if a symbol is missing.
  void* handle = openLibrary(kLibraryFileName, &error);
  if (handle == nullptr) throw ArgumentError(QString::fromStdString(error));
  return {handle, openedBy(kLibraryFileName) + QStringLiteral("(after trying ") + pathText(candidate) +
                      QStringLiteral(" but it does not exist)")};
}

LoadedLibrary loadLibrary() {
  if (auto found = tryLoadNativeAsset(nativeAssetSearchPaths())) return std::move(*found);
  return loadFallbackLibrary();
}

void* lookUp(const LoadedLibrary& library, const char* name) {
  // Clears an error left by an earlier call, so that the text read after a failed dlsym belongs to
  // this lookup. With a null handle dlsym is skipped and the symbol's name stands in for the text.
  dlerror();
  void* p = library.handle != nullptr ? dlsym(library.handle, name) : nullptr;
  if (p == nullptr) {
    const char* text = dlerror();
    throw ArgumentError(QString::fromUtf8(text != nullptr ? text : name) +
                        QStringLiteral("\nFailed to look up symbol '") + QString::fromUtf8(name) +
                        QStringLiteral("': this is often because the engine library is not loaded correctly. "
                                       "The library was loaded ") +
                        library.debugInfo);
  }
  return p;
}

// ---- Runtime exports -------------------------------------------------------

int32_t RuntimeBinding::contentHash() {
  // decltype takes just the function's type from its declaration, so the pointer found by name is
  // called with the declared signature. The name string must match that declaration; the compiler
  // does not check it. The wrappers below follow the same pattern.
  return symbol<decltype(&kestrel_content_hash)>(contentHash_, "kestrel_content_hash")();
}
void RuntimeBinding::storePostObject(HostPostObjectFn post) {
  symbol<decltype(&kestrel_store_post_object)>(storePostObject_, "kestrel_store_post_object")(post);
}
intptr_t RuntimeBinding::initHostApi(const HostApiTable* table) {
  return symbol<decltype(&kestrel_init_host_api)>(initHostApi_,
                                                  "kestrel_init_host_api")(const_cast<HostApiTable*>(table));
}
RuntimeBinding::ShutdownCallback RuntimeBinding::createShutdownCallback() {
  return symbol<decltype(&kestrel_create_shutdown_callback)>(createShutdownCallback_,
                                                             "kestrel_create_shutdown_callback")();
}
void RuntimeBinding::freeSyncReplyObject(HostObject* reply) {
  symbol<decltype(&kestrel_free_sync_reply_object)>(freeSyncReplyObject_,
                                                    "kestrel_free_sync_reply_object")(reply);
}

// ---- The binding's state ---------------------------------------------------

namespace {

const QString kNotInitialized = QStringLiteral(
    "The engine binding is not initialized yet. Await Kestrel::init() before calling the engine.");

std::atomic<bool> applicationEnded{false};

// Runs the library's shutdown callback when the application ends. The app
// has one application object; without one, the end of the process counts.
void watchShutdown(RuntimeBinding::ShutdownCallback callback) {
  // The plain flag has no lock of its own; init calls this with initMutex_ held. It keeps the
  // callback from being registered twice.
  static bool watching = false;
  if (watching) return;
  watching = true;
  auto end = [callback] {
    // Set before the callback runs, so that code asking hasApplicationEnded during the shutdown
    // already gets true.
    applicationEnded.store(true, std::memory_order_release);
    callback();
  };
  if (QCoreApplication* app = QCoreApplication::instance()) {
    // The signal is sent from the QObject destructor, when the application part of the object is
    // already gone.
    QObject::connect(app, &QObject::destroyed, end);
  } else {
    struct AtExit {
      std::function<void()> end;
      ~AtExit() { end(); }
    };
    // A function-local static is destroyed at normal process exit, which runs the callback then.
    static AtExit atExit{end};
  }
}

}  // namespace

EngineLib::EngineLib() = default;
EngineLib::~EngineLib() = default;

EngineLib& EngineLib::instance() {
  // Kept for the process's life: handles may be released during exit.
  static EngineLib* lib = new EngineLib;
  return *lib;
}

void EngineLib::checkContentHash(RuntimeBinding& runtime, int32_t appContentHash) {
  const int32_t libraryHash = runtime.contentHash();
  if (libraryHash != appContentHash)
    throw StateError(
        QStringLiteral("Content hash on the app side (%1) is different from the engine library side "
                       "(%2), indicating out-of-sync code between the two sides. Rebuild both "
                       "from the same interface definition.")
            .arg(appContentHash)
            .arg(libraryHash));
}

void EngineLib::init(LoadedLibrary library) { init(std::move(library), ::kestrel_wire::kContentHash); }

void EngineLib::init(LoadedLibrary library, int32_t appContentHash) {
  // The lock covers the whole set-up, so of two overlapping calls the second sees state_ set and
  // throws.
  std::lock_guard lock(initMutex_);
  if (state_) throw StateError(QStringLiteral("Should not initialize the engine binding twice."));
  auto state = std::make_unique<EngineLibApiImpl>(std::move(library));
  // Runs before the library is given any host function; on a mismatch the exception destroys the
  // local state and leaves the binding uninitialised.
  checkContentHash(state->runtime(), appContentHash);
  state->runtime().storePostObject(&bridge::post_object);
  state->runtime().initHostApi(bridge::host_api_table());
  watchShutdown(state->runtime().createShutdownCallback());
  state_ = std::move(state);
  // Published last. The release store pairs with the acquire loads in api() and isInitialized(),
  // so a thread that sees the pointer also sees the completed set-up.
  api_.store(state_.get(), std::memory_order_release);
}

bool EngineLib::hasApplicationEnded() { return applicationEnded.load(std::memory_order_acquire); }

bool EngineLib::isInitialized() const { return api_.load(std::memory_order_acquire) != nullptr; }

EngineLibApiImpl& EngineLib::api() const {
  EngineLibApiImpl* impl = api_.load(std::memory_order_acquire);
  if (impl == nullptr) throw StateError(kNotInitialized);
  return *impl;
}

}  // namespace engine_binding

// ---- Kestrel::init -------------------------------------------------------

namespace engine_binding {

// Runs the attempt until one succeeds; later calls then return at once. The attempt must not call
// run on the same object, since it would wait for its own end.
void SingleInitialisation::run(const std::function<void()>& attempt) {
  std::unique_lock lock(mutex_);
  if (done_) return;
  // The local shared pointer keeps this attempt's outcome readable after the running thread has
  // reset running_, even if a new attempt has begun since.
  if (std::shared_ptr<Attempt> running = running_) {
    // Its outcome is this call's, success or failure alike: a call that
    // overlapped a failed attempt never starts one of its own.
    ++waiting_;
    finished_.wait(lock, [&] { return running->finished; });
    --waiting_;
    if (running->failure) std::rethrow_exception(running->failure);
    return;
  }
  auto mine = std::make_shared<Attempt>();
  running_ = mine;
  // The attempt runs unlocked, so other threads can join the wait or ask isDone() meanwhile;
  // running_, set beforehand, keeps them from starting a second one.
  lock.unlock();
  std::exception_ptr failure;
  try {
    attempt();
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  // The outcome is stored under the lock before the waiters wake. Clearing running_ while done_
  // stays false after a failure lets a later call try again: if A fails while B waits, both throw,
  // and a subsequent C starts afresh.
  mine->failure = failure;
  mine->finished = true;
  running_.reset();
  if (!failure) done_ = true;
  finished_.notify_all();
  if (failure) std::rethrow_exception(failure);
}

bool SingleInitialisation::isDone() const {
  std::lock_guard lock(mutex_);
  return done_;
}

int SingleInitialisation::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace engine_binding

namespace {

engine_binding::SingleInitialisation& initialisation() {
  // Not deleted, so it stays usable while other statics are destroyed at exit.
  static auto* once = new engine_binding::SingleInitialisation;
  return *once;
}

}  // namespace

// Nothing is awaited inside, so loading, or waiting for another thread's attempt, blocks the
// calling thread. A failure is held in the task and rethrown to whoever awaits it.
QCoro::Task<void> Kestrel::init() {
  initialisation().run([] {
    auto& lib = engine_binding::EngineLib::instance();
    // If EngineLib was already initialised directly, loading is skipped and the attempt counts as
    // a success.
    if (!lib.isInitialized()) lib.init(engine_binding::loadLibrary());
  });
  co_return;
}

// Reports whether an attempt made through Kestrel::init has succeeded; EngineLib::isInitialized
// reads the published pointer instead.
bool Kestrel::isInitialized() { return initialisation().isDone(); }
