// Test main of the widget tests: the user's directories point into a fresh
// temporary directory, and a QApplication with the app's theme provides the
// event loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "services_test_support.h"
#include "ui/theme.h"

namespace {
QString gSupport;
QString gDocuments;
}  // namespace

namespace test_support {
QString supportDirectory() { return gSupport; }
QString documentsDirectory() { return gDocuments; }
QString uniqueId(const QString& prefix) {
  static int counter = 0;
  return prefix + QStringLiteral("-%1-%2-%3")
                      .arg(QCoreApplication::applicationPid())
                      .arg(QDateTime::currentMSecsSinceEpoch())
                      .arg(++counter);
}
}  // namespace test_support

int main(int argc, char** argv) {
  QTemporaryDir home;
  if (!home.isValid()) return 2;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("merrowlantern-test"));
  ui::theme::apply(app);
  gSupport = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  gDocuments = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!gSupport.startsWith(home.path()) || !gDocuments.startsWith(home.path())) return 3;
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  test_support::deliverQueuedEvents();
  return code;
}
