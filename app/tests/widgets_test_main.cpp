// Test main of the widget tests: the user's directories point into a fresh
// temporary directory, and a QApplication with the app's theme provides the
// event loop.
#include <gtest/gtest.h>

#include <QApplication>

#include "services_test_support.h"
#include "ui/theme.h"

int main(int argc, char** argv) {
  test_support::TestHome home;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("merrowlantern-test"));
  ui::theme::apply(app);
  if (!home.capture()) return 3;
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  test_support::deliverQueuedEvents();
  return code;
}
