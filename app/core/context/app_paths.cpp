/*
 * Asks Qt for the user's writable directories; the lookup does not create them.
 */
#include "core/context/app_paths.h"

#include <QStandardPaths>

namespace app_paths {

QString applicationSupport() { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }

QString documents() { return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation); }

}  // namespace app_paths
