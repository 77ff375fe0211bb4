// The engines' clock in the app's tests: the testing variant of the engine
// library, built as libkestrelcore.so in KESTREL_TESTING_LIBRARY_DIR, moves
// it forward without waiting (lifetimes, past-epoch retention). The program
// is built with app_testing_engine_library (app/engine_binding.cmake), into a
// folder whose neighbour "lib" holds no engine library: the binding looks
// there before the folder a test names.
#pragma once

#include <dlfcn.h>

#include <QByteArray>
#include <QtGlobal>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace mls_test {

// Points the binding at the testing variant of the engine library; call it
// where useBuiltEngineLibrary would be, before Kestrel::init().
inline void useTestingEngineLibrary() {
  qputenv("KESTREL_LOAD_EXTERNAL_LIBRARY_NATIVE_LIB_DIR", KESTREL_TESTING_LIBRARY_DIR);
}

// Moves the clock of every engine of this process `seconds` further; calls
// add up. Throws (failing the test) when the binding did not load the
// testing variant.
inline void advanceEngineClock(int64_t seconds) {
  const std::string path = std::string(KESTREL_TESTING_LIBRARY_DIR) + "/libkestrelcore.so";
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) {
    throw std::runtime_error("The testing engine library " + path +
                             " is not loaded: call useTestingEngineLibrary() before Kestrel::init()");
  }
  auto* advance = reinterpret_cast<void (*)(int64_t)>(dlsym(library, "kestrel_testing_advance_clock"));
  dlclose(library);  // the reference RTLD_NOLOAD took; the binding keeps its own
  if (advance == nullptr) throw std::runtime_error(path + " has no kestrel_testing_advance_clock");
  advance(seconds);
}

}  // namespace mls_test
