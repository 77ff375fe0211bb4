// A temporary folder for a test, removed when it goes only once this process
// holds no file in it open (an engine database among them): one still open
// fails the current test, naming the files, and the folder stays.
#pragma once

#include <QTemporaryDir>

#include "test_folder.h"

namespace test_support {

class TemporaryFolder : public QTemporaryDir {
 public:
  ~TemporaryFolder() {
    if (isValid() && !test_folder::nothing_open_under(path().toStdString())) setAutoRemove(false);
  }
};

}  // namespace test_support
