// Writing a received attachment's clear bytes under a safe, still free name.
#pragma once

#include <mls/secure_bytes.h>

#include <QString>

struct AttachmentExport {
  // A file name safe to create: no path separators, reserved characters or
  // control characters, no leading or trailing dots and spaces, a bounded
  // length, and no device name of Windows.
  static QString safeName(const QString& name);

  // Creates a new file in `folder` (made with its parents) named after
  // `name`, "stem (1).ext" and so on when the name is taken, and writes the
  // bytes into it. Returns the file's path. After 1000 taken names: the
  // StateError "Trop de fichiers portant le même nom".
  static QString saveClearBytes(const mls::SecureBytes& bytes, const QString& folder, const QString& name);
};
