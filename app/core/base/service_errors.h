// Failures of the services' own platform work: files and authenticated
// encryption.
#pragma once

#include "core/base/app_errors.h"

// A failure of the file system (directory, file, rename): the platform's text
// and the path.
class FileSystemError : public AppException {
 public:
  FileSystemError(const QString& message, const QString& path)
      : AppException(message + QStringLiteral(", path = '") + path + QStringLiteral("'")), path_(path) {}
  const QString& path() const { return path_; }
  QString text() const override { return QStringLiteral("FileSystemException: ") + message(); }

 private:
  QString path_;
};

// A failure of AES-GCM: a tag mismatch (wrong key, damaged bytes), a key or
// input of the wrong length, or the random generator.
class CryptoError : public AppException {
 public:
  using AppException::AppException;
  QString text() const override { return QStringLiteral("CryptoError: ") + message(); }
};
