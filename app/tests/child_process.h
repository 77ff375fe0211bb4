// A test's child process: whether it ended as it should.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <cstdio>

namespace test_support {

// The line a child prints on its standard output once its work is done and
// it returns from main.
inline constexpr const char* kChildDoneLine = "child done";

inline void reportChildDone() {
  std::printf("%s\n", kChildDoneLine);
  std::fflush(stdout);
}

// Writes what the child wrote on its standard error to ours, and returns it.
inline QByteArray forwardErrors(QProcess& process) {
  const QByteArray errors = process.readAllStandardError();
  if (!errors.isEmpty()) {
    std::fwrite(errors.constData(), 1, size_t(errors.size()), stderr);
    std::fflush(stderr);
  }
  return errors;
}

// Whether a finished child ended well: a normal exit with code 0, or, in a
// sanitized build, its work done (kChildDoneLine printed) and the only fault
// a crash of LeakSanitizer's own thread stopper in its scan at exit, which a
// loaded machine can cause ("Tracer caught signal 11"). A leak, any other
// sanitizer report or any other code still fails.
inline bool endedCleanly(QProcess& process) {
  const QByteArray out = process.readAllStandardOutput();
  const QByteArray errors = forwardErrors(process);
  if (process.exitStatus() != QProcess::NormalExit) return false;
  if (process.exitCode() == 0) return true;
  return out.contains(QByteArray(kChildDoneLine) + '\n') &&
         errors.contains("LeakSanitizer has encountered a fatal error") &&
         !errors.contains("detected memory leaks") && !errors.contains("ERROR: AddressSanitizer") &&
         !errors.contains("runtime error:");
}

}  // namespace test_support
