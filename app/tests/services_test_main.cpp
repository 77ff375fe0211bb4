// Test main of the service tests: the user's directories point into a fresh
// temporary directory, and a Qt application provides the event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "services_test_support.h"

int main(int argc, char** argv) {
  test_support::TestHome home;
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("merrowlantern-test"));
  if (!home.capture()) return 3;
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  test_support::deliverQueuedEvents();
  return code;
}
