// Directories of the current user that the services write into.
#pragma once

#include <QString>

namespace app_paths {

// The application-support directory (per user, not shown to the user).
QString applicationSupport();
// The user's documents directory.
QString documents();

}  // namespace app_paths
