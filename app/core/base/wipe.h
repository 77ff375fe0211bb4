// Overwrites a text or bytes that held a secret, then empties it. The
// overwrite goes through the MLS library's wipe, which the compiler cannot
// leave out; the holder must link the MLS base library.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>

#include "mls/secure_bytes.h"

inline void wipeText(QString& text) {
  if (!text.isEmpty()) mls::secure_wipe(text.data(), std::size_t(text.size()) * sizeof(QChar));
  text.clear();
}

inline void wipeBytes(QByteArray& bytes) {
  if (!bytes.isEmpty()) mls::secure_wipe(bytes.data(), std::size_t(bytes.size()));
  bytes.clear();
}
