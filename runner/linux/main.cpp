// The Linux launcher: creates the application and the main window titled
// "merrowlantern" at (10, 10), 1280 x 720, loads the app library
// data/app.so beside the program and hands it the window and the
// command-line arguments in UTF-8. Exit code 0 once the window is closed,
// 1 when the app library cannot be loaded or started.
#include <dlfcn.h>

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QEvent>
#include <QStringList>
#include <QWidget>
#include <cstdio>
#include <vector>

namespace {

using AppEntryPoint = int (*)(QWidget* host, int argc, const char* const* argv);
constexpr const char kEntryPoint[] = "merrowlantern_app_main";

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);

  // The arguments after the program's own path, in UTF-8.
  std::vector<QByteArray> arguments;
  const QStringList all = QCoreApplication::arguments();
  for (qsizetype i = 1; i < all.size(); ++i) arguments.push_back(all[i].toUtf8());
  std::vector<const char*> pointers;
  for (const QByteArray& a : arguments) pointers.push_back(a.constData());
  pointers.push_back(nullptr);

  const QString library =
      QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/app.so"));
  // Kept loaded until the process ends: the window's widgets run its code.
  void* handle = dlopen(QFile::encodeName(library).constData(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "merrowlantern: cannot load %s: %s\n", QFile::encodeName(library).constData(),
                 dlerror());
    return 1;
  }
  auto entry = reinterpret_cast<AppEntryPoint>(dlsym(handle, kEntryPoint));
  if (!entry) {
    std::fprintf(stderr, "merrowlantern: %s has no %s\n", QFile::encodeName(library).constData(),
                 kEntryPoint);
    return 1;
  }

  int code = 0;
  {
    QWidget window;
    window.setWindowTitle(QStringLiteral("merrowlantern"));
    window.setGeometry(10, 10, 1280, 720);
    if (entry(&window, static_cast<int>(arguments.size()), pointers.data()) != 0) return 1;
    window.show();
    code = app.exec();
  }
  // The window's end closes its dialogs and answers the flows waiting on
  // them from the event queue. Deliver that queue while the application
  // still exists, so that those flows finish and release what they hold
  // (the client context, its open engine and its keys) instead of being
  // dropped with the queue.
  for (int round = 0; round < 8; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return code;
}
