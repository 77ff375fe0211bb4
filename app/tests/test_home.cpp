/*
 * Confines a test process's files to one temporary folder and checks on the way out that none of
 * them is still open. The constructor only changes the environment; Qt reads it later, when
 * capture() resolves the standard paths. capture() keeps the results in two file-level strings, so
 * supportDirectory() and documentsDirectory() return empty strings until it has run.
 */
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "services_test_support.h"
#include "test_folder.h"

namespace test_support {

namespace {
QString gSupport;
QString gDocuments;
}  // namespace

TestHome::TestHome() {
  if (!dir_.isValid()) return;
  qputenv("HOME", dir_.path().toUtf8());
  qputenv("XDG_DATA_HOME", (dir_.path() + QStringLiteral("/data")).toUtf8());
  qputenv("XDG_CONFIG_HOME", (dir_.path() + QStringLiteral("/config")).toUtf8());
  // Test programs run side by side under ctest: what one leaves in the
  // temporary folder (a voice note's recording, say) must not be seen or
  // removed by another.
  const QString temporary = dir_.path() + QStringLiteral("/tmp");
  // TMPDIR changes only once the folder exists; otherwise the inherited value stays in force.
  if (QDir().mkpath(temporary)) qputenv("TMPDIR", temporary.toUtf8());
}

TestHome::~TestHome() {
  if (!dir_.isValid()) return;
  const std::vector<std::string> open = test_folder::open_files_under(dir_.path().toStdString());
  if (open.empty()) return;
  dir_.setAutoRemove(false);
  for (const std::string& f : open)
    std::fprintf(stderr, "still open when the test home is removed: %s\n", f.c_str());
  std::fflush(stderr);
  // _Exit runs no destructors and need not flush streams, hence the flush before it. Its status
  // replaces the one main was returning.
  std::_Exit(EXIT_FAILURE);
}

bool TestHome::capture() {
  if (!dir_.isValid()) return false;
  // This path includes the application name, so the name must be set first.
  gSupport = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  gDocuments = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  return gSupport.startsWith(dir_.path()) && gDocuments.startsWith(dir_.path());
}

QString supportDirectory() { return gSupport; }
QString documentsDirectory() { return gDocuments; }

// The process id separates programs running side by side, the time separates runs that reuse an
// id, and the counter separates calls within one millisecond: "push" may give
// "push-4211-1700000000000-1".
QString uniqueId(const QString& prefix) {
  static int counter = 0;
  return prefix + QStringLiteral("-%1-%2-%3")
                      .arg(QCoreApplication::applicationPid())
                      .arg(QDateTime::currentMSecsSinceEpoch())
                      .arg(++counter);
}

}  // namespace test_support
