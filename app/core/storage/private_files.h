// The app's own files (the engine database, the message archives and their
// journals) are their user's alone, encrypted or not: their folders 0700,
// the files 0600, whatever the process's umask, and a file or folder made
// looser before is tightened when the app opens it. Files the user saves on
// purpose (an exported attachment) are not the app's own: they keep the
// user's umask.
#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

namespace private_files {

// Makes `root`, then each folder of `below` in turn inside it, when missing
// (the parents of `root` as the umask leaves them), and takes every access
// of others from each of them. Returns the path of the last one. A
// FileSystemError when a folder cannot be made or tightened.
QString ensureFolders(const QString& root, const QStringList& below = {});

// Takes every access of others from the file, when it exists; a
// FileSystemError when that fails.
void tighten(const QString& path);

// Opens the file in a writing mode (made when missing) as its user's alone:
// 0600, whatever the umask or the mode of a file already there. A
// FileSystemError when it cannot be opened or restricted.
void open(QFile& file, QIODevice::OpenMode mode);

}  // namespace private_files
