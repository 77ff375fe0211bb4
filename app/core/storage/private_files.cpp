#include "core/storage/private_files.h"

#include <QDir>
#include <QFileInfo>

#include "core/base/service_errors.h"

#ifndef _WIN32
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#endif

namespace private_files {

namespace {

#ifndef _WIN32
QString systemText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Takes the access of others (group and world, and the set-id bits) from
// what the path names; false (errno set) when that fails, true when there
// is nothing there.
bool takeOthersAccess(const QByteArray& name) {
  struct stat st;
  if (::stat(name.constData(), &st) != 0) return errno == ENOENT;
  const mode_t mode = st.st_mode & 07777;
  return (mode & ~mode_t(0700)) == 0 || ::chmod(name.constData(), mode & 0700) == 0;
}

// Makes one folder, or takes it as it is when it exists, and makes it its
// user's alone.
void ensureFolder(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  if (::mkdir(name.constData(), 0700) == 0) {
    // Exactly 0700 whatever the umask took off.
    if (::chmod(name.constData(), 0700) != 0)
      throw FileSystemError(QStringLiteral("Cannot restrict directory: ") + systemText(errno), path);
    return;
  }
  const int error = errno;
  if (error != EEXIST)
    throw FileSystemError(QStringLiteral("Cannot create directory: ") + systemText(error), path);
  struct stat st;
  if (::stat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw FileSystemError(QStringLiteral("Cannot create directory"), path);
  if (!takeOthersAccess(name))
    throw FileSystemError(QStringLiteral("Cannot restrict directory: ") + systemText(errno), path);
}
#endif

}  // namespace

QString ensureFolders(const QString& root, const QStringList& below) {
  const QString parent = QFileInfo(root).path();
  if (!QDir().mkpath(parent)) throw FileSystemError(QStringLiteral("Cannot create directory"), parent);
  QString path = root;
#ifdef _WIN32
  for (const QString& folder : below) path += QLatin1Char('/') + folder;
  if (!QDir().mkpath(path)) throw FileSystemError(QStringLiteral("Cannot create directory"), path);
#else
  ensureFolder(path);
  for (const QString& folder : below) {
    path += QLatin1Char('/') + folder;
    ensureFolder(path);
  }
#endif
  return path;
}

void tighten(const QString& path) {
#ifndef _WIN32
  if (!takeOthersAccess(QFile::encodeName(path)))
    throw FileSystemError(QStringLiteral("Cannot restrict file: ") + systemText(errno), path);
#else
  (void)path;
#endif
}

void open(QFile& file, QIODevice::OpenMode mode) {
  if (!file.open(mode, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    throw FileSystemError(file.errorString(), file.fileName());
#ifndef _WIN32
  // Also a file that was there already, of whatever mode.
  if (::fchmod(file.handle(), 0600) != 0) {
    const int error = errno;
    file.close();
    throw FileSystemError(QStringLiteral("Cannot restrict file: ") + systemText(error), file.fileName());
  }
#endif
}

}  // namespace private_files
