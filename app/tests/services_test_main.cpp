// Test main of the service tests: the user's directories point into a fresh
// temporary directory, and a Qt application provides the event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "services_test_support.h"

namespace {
QString gSupport;
QString gDocuments;
}  // namespace

namespace test_support {
QString supportDirectory() { return gSupport; }
QString uniqueId(const QString& prefix) {
  static int counter = 0;
  return prefix + QStringLiteral("-%1-%2-%3")
                      .arg(QCoreApplication::applicationPid())
                      .arg(QDateTime::currentMSecsSinceEpoch())
                      .arg(++counter);
}
QString documentsDirectory() { return gDocuments; }
}  // namespace test_support

int main(int argc, char** argv) {
  QTemporaryDir home;
  if (!home.isValid()) return 2;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("merrowlantern-test"));
  gSupport = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  gDocuments = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!gSupport.startsWith(home.path()) || !gDocuments.startsWith(home.path())) return 3;
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  test_support::deliverQueuedEvents();
  return code;
}
