// What the discussion screen takes from the platform: a file-open dialog
// and an audio recorder, each behind a small interface so that tests use
// stand-ins.
#pragma once

#include <mls/secure_bytes.h>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/completion_signal.h"

class QWidget;

// One picked file: its name and size are known before its bytes are read.
struct PickedFile {
  QString name;
  qint64 size = 0;
  std::function<mls::SecureBytes()> read;  // the file's bytes, in zeroizing memory (may throw)
};

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // Asks for one file; nothing when cancelled.
  virtual QCoro::Task<std::optional<PickedFile>> pick(QWidget* parent) = 0;
};

// The platform's file-open dialog.
std::shared_ptr<FilePicker> nativeFilePicker();

class AudioRecorder {
 public:
  virtual ~AudioRecorder() = default;
  virtual QCoro::Task<bool> hasPermission() = 0;
  // Starts recording into the file at `path`.
  virtual QCoro::Task<void> start(QString path) = 0;
  // Stops; answers the recorded file's path, or nothing.
  virtual QCoro::Task<std::optional<QString>> stop() = 0;
};

// The recorder of Qt Multimedia: AAC-LC in MPEG-4, 128,000 bit/s, 44,100 Hz,
// two channels, from the default audio input.
std::unique_ptr<AudioRecorder> makeAudioRecorder();

// Waits until `sender` emits `signal`, or until it is destroyed (a plain wait
// on a signal never ends once its sender is gone); true when the signal came.
// The caller checks that the sender still exists before touching it.
template <typename Sender, typename Signal>
QCoro::Task<bool> signalOrEnd(Sender* sender, Signal signal) {
  auto ended = std::make_shared<CompletionSignal>();
  auto emitted = std::make_shared<bool>(false);
  QObject context;  // the connections go with the wait
  QObject::connect(sender, signal, &context, [ended, emitted] {
    *emitted = true;
    ended->complete();
  });
  QObject::connect(sender, &QObject::destroyed, &context, [ended] { ended->complete(); });
  co_await *ended;
  co_return *emitted;
}
