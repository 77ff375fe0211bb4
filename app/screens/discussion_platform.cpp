#include "screens/discussion_platform.h"

#include <QAudioDevice>
#include <QAudioInput>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QPointer>
#include <QUrl>

#include "core/attachments/attachment_service.h"
#include "core/base/app_errors.h"

namespace {

class NativeFilePicker : public FilePicker {
 public:
  QCoro::Task<std::optional<PickedFile>> pick(QWidget* parent) override {
    const QString path = QFileDialog::getOpenFileName(parent);
    if (path.isEmpty()) co_return std::nullopt;
    const QFileInfo info(path);
    PickedFile file;
    file.name = info.fileName();
    file.size = info.size();
    file.read = [path] {
      std::optional<mls::SecureBytes> bytes = AttachmentService::readClearFile(path);
      if (!bytes) throw StateError(QStringLiteral("Lecture du fichier impossible"));
      return std::move(*bytes);
    };
    co_return file;
  }
};

// Qt's audio input applies no automatic gain, echo cancellation or noise
// suppression of its own: the note is recorded as the microphone gives it.
class QtAudioRecorder : public AudioRecorder {
 public:
  QtAudioRecorder() {
    session_.setAudioInput(&input_);
    session_.setRecorder(&recorder_);
    QMediaFormat format(QMediaFormat::MPEG4);
    format.setAudioCodec(QMediaFormat::AudioCodec::AAC);
    recorder_.setMediaFormat(format);
    recorder_.setAudioBitRate(128000);
    recorder_.setAudioSampleRate(44100);
    recorder_.setAudioChannelCount(2);
    recorder_.setEncodingMode(QMediaRecorder::ConstantBitRateEncoding);
    recorder_.setQuality(QMediaRecorder::HighQuality);
  }
  ~QtAudioRecorder() override {
    if (recorder_.recorderState() != QMediaRecorder::StoppedState) recorder_.stop();
  }

  // The desktop asks no permission: the microphone is usable when there is one.
  QCoro::Task<bool> hasPermission() override { co_return !QMediaDevices::audioInputs().isEmpty(); }

  QCoro::Task<void> start(QString path) override {
    path_ = path;
    input_.setDevice(QMediaDevices::defaultAudioInput());
    recorder_.setOutputLocation(QUrl::fromLocalFile(path));
    recorder_.record();
    co_return;
  }

  // Ends also when the recorder is destroyed while it stops (the screen
  // closed): then nothing of it is touched and there is no file.
  QCoro::Task<std::optional<QString>> stop() override {
    if (recorder_.recorderState() != QMediaRecorder::StoppedState) {
      recorder_.stop();
      if (recorder_.recorderState() != QMediaRecorder::StoppedState) {
        const QPointer<QMediaRecorder> alive = &recorder_;
        co_await signalOrEnd(&recorder_, &QMediaRecorder::recorderStateChanged);
        if (!alive) co_return std::nullopt;
      }
    }
    const QString actual = recorder_.actualLocation().toLocalFile();
    const QString path = actual.isEmpty() ? path_ : actual;
    if (path.isEmpty() || !QFileInfo::exists(path)) co_return std::nullopt;
    co_return path;
  }

 private:
  QMediaCaptureSession session_;
  QAudioInput input_;
  QMediaRecorder recorder_;
  QString path_;
};

}  // namespace

std::shared_ptr<FilePicker> nativeFilePicker() { return std::make_shared<NativeFilePicker>(); }

std::unique_ptr<AudioRecorder> makeAudioRecorder() { return std::make_unique<QtAudioRecorder>(); }
