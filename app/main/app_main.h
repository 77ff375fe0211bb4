// The app library's entry point, called by the launcher once it has made the
// QApplication and the host window.
#pragma once

class QWidget;

extern "C" {
// Prepares the toolkit (theme, fonts, lifecycle), initialises the engine
// binding (a failure is swallowed: the binding tries again on first use) and
// then runs the application root inside `host`. The arguments (UTF-8) are
// not used. Answers 0, or 1 when there is no QApplication or no host.
__attribute__((visibility("default"))) int merrowlantern_app_main(QWidget* host, int argc,
                                                                  const char* const* argv);
}

// The entry point's name, for the launcher's symbol lookup.
inline constexpr const char* kAppEntryPoint = "merrowlantern_app_main";
