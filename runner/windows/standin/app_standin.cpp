// Stand-in for the app library (data\app.so): records the arguments it is
// started with.
#include <string>

#include "standin_trace.h"

extern "C" __declspec(dllexport) int ui_app_main(int argc, const char** argv) {
  standin::Trace("app-main argc=%d", argc);
  for (int i = 0; i < argc; ++i) standin::Trace("app-argument %d %s", i, standin::Hex(argv[i]).c_str());
  return 0;
}
