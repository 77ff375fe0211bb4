#include "main/app_main.h"

#include <QApplication>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QVBoxLayout>

#include "core/base/app_errors.h"
#include "engine_binding/kestrel.h"
#include "main/merrowlantern_app.h"
#include "ui/lifecycle.h"
#include "ui/theme.h"

namespace {

QCoro::Task<> start(QPointer<QWidget> host) {
  try {
    co_await Kestrel::init();
  } catch (...) {
    // The app starts without the engine library; the binding tries again later.
  }
  if (!host) co_return;
  auto* layout = host->layout();
  if (!layout) {
    layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  QWidget* root = nullptr;
  try {
    root = new MerrowLanternApp(AppEnvironment::fromSettings(), host);
  } catch (const AppException& e) {
    // Server-address settings that cannot be used: say so in the window.
    auto* label = new QLabel(e.text(), host);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    root = label;
  }
  layout->addWidget(root);
  root->show();
}

}  // namespace

extern "C" int merrowlantern_app_main(QWidget* host, int argc, const char* const* argv) {
  (void)argc;
  (void)argv;
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app || !host) return 1;
  // The toolkit's own texts are English; the app's texts are French.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  ui::theme::apply(*app);
  ui::LifecycleHub::instance().followApplication();
  // Engines close while the application still runs, before the window
  // program returns.
  QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { MerrowLanternApp::closeBeforeExit(); });
  start(host);
  return 0;
}
