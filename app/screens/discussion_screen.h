// One conversation: its messages from the local archive, newest at the
// bottom, and a composer for texts, files and voice notes. Before anything
// can be written the screen checks that this device holds the
// conversation's MLS group and that the server has devices activated in
// it, and brings the group up to date. While it is shown and the
// application is in front it runs a receive pass every 5 seconds.
#pragma once

#include <QCoro/QCoroTask>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QTextCursor>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "core/context/client_context.h"
#include "core/conversations/view_once_policy.h"
#include "core/net/api_client.h"
#include "core/storage/local_message_store.h"
#include "core/storage/secure_session.h"
#include "screens/discussion_platform.h"
#include "ui/lifecycle.h"
#include "ui/page.h"

class QLabel;
class QStackedWidget;
class QTimer;
class QToolButton;
class QPushButton;
class MessageListModel;
class MessageListView;
class DiscussionOptions;

// The services and platform parts the screen works with (the app's own by
// default; tests give their own).
struct DiscussionScreenServices {
  SecureStorage storage = SecureStorage();
  std::shared_ptr<ClientContext> context = ClientContext::process();
  std::shared_ptr<FilePicker> filePicker;                        // the native dialog when null
  std::function<std::unique_ptr<AudioRecorder>()> makeRecorder;  // Qt's recorder when empty
  bool autoStart = true;  // runs the start when opened (off only for pictures of the screen)
};

// The composer's field: one to five lines; Enter sends, Shift+Enter breaks
// the line.
class ComposerField : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit ComposerField(QWidget* parent = nullptr);

 signals:
  void submitted();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void fitLines();
};

class DiscussionScreen : public ui::Page {
  Q_OBJECT
 public:
  using Services = DiscussionScreenServices;
  static constexpr qint64 kOneHourMs = 3600000;
  static constexpr qint64 kOneDayMs = 86400000;
  static constexpr int kDeviceSyncEvery = 6;
  static constexpr int kSettingsRefreshEvery = 12;

  enum class Body { Spinner, Error, Empty, List };

  DiscussionScreen(ApiClient& api, QString conversationId, QString title, Services services = {},
                   QWidget* parent = nullptr);
  ~DiscussionScreen() override;

  // State.
  const QString& conversationId() const { return conversationId_; }
  bool isLoading() const { return loading_; }
  bool isSending() const { return sending_; }
  bool isRecording() const { return recording_; }
  bool isPaused() const { return paused_; }
  bool isReceiving() const { return receiving_; }
  bool isInteractive() const { return !loading_ && !error_ && accountId_ && deviceId_; }
  bool isPolling() const;
  const std::optional<QString>& errorText() const { return error_; }
  const std::optional<QString>& accountId() const { return accountId_; }
  const QList<LocalMessage>& messages() const { return messages_; }
  int receiveCounter() const { return receiveCounter_; }
  const std::optional<qint64>& messageExpiryMs() const { return messageExpiryMs_; }
  bool viewOnceMode() const { return viewOnce_; }
  const std::optional<LocalMessage>& replyTarget() const { return replyTo_; }
  const std::optional<QString>& conversationName() const { return name_; }
  const std::optional<qint64>& ttlSeconds() const { return ttlSeconds_; }
  Body body() const { return body_; }
  // The path of the voice note being recorded (empty when none).
  const QString& recordingPath() const { return recordingPath_; }

  // Parts, for tests and screenshots.
  ComposerField* composerField() const { return field_; }
  QWidget* composer() const { return composer_; }
  QToolButton* modeButton() const { return modeButton_; }
  QToolButton* attachButton() const { return attachButton_; }
  QToolButton* voiceButton() const { return voiceButton_; }
  QPushButton* sendButton() const { return sendButton_; }
  QToolButton* refreshAction() const { return refreshAction_; }
  MessageListView* listView() const { return list_; }
  MessageListModel* listModel() const { return model_; }
  QLabel* nameLabel() const { return nameLabel_; }

  // Test seam: each group synchronisation (every 6th receive) and each
  // settings refresh reports itself here.
  std::function<void()> onDeviceSync;
  std::function<void()> onSettingsRefresh;

  // Shows `messages` as a started screen would, without any request
  // (pictures of the screen).
  void showPreview(QString accountId, QString deviceId, QList<LocalMessage> messages);

  // The flows.
  QCoro::Task<> _start();
  QCoro::Task<> _receive();
  QCoro::Task<> _reload();
  QCoro::Task<> _refreshConversationSettings();
  void _startPolling();
  QCoro::Task<> refreshNow();  // "Actualiser"
  QCoro::Task<> _send();
  QCoro::Task<> _chooseMessageMode();
  QCoro::Task<> _attachFile();
  QCoro::Task<> _toggleVoiceNote();
  QCoro::Task<> _downloadAttachment(LocalMessage message);
  QCoro::Task<> _viewOnce(LocalMessage message);
  QCoro::Task<> _messageActions(LocalMessage message);
  void setReplyTarget(std::optional<LocalMessage> message);

 signals:
  // The entry points of the conversation's settings and participants.
  void moreOptionsRequested();
  void addParticipantRequested();

 private:
  friend class DiscussionOptions;  // the conversation's settings and participants
  // What the composer sends a text with: the per-message expiry, the
  // view-once flag and the reply target.
  struct TextOptions {
    std::optional<qint64> expiryMs;
    bool viewOnce = false;
    std::optional<LocalMessage> replyTo;
    bool operator==(const TextOptions& other) const;
  };
  // A text whose Return was pressed, waiting for its turn or on its way: the
  // part of the field that holds it (between two cursors that move with the
  // user's edits, so that what is typed at either end stays out of it), its
  // options, and the id it is sent under.
  struct OutgoingText {
    QTextCursor start;
    QTextCursor end;
    TextOptions options;
    QString id;
  };
  // The text of a send that failed, kept with its options and id while they
  // stay as they were: sent again, it goes under the same id.
  struct FailedText {
    QString text;
    TextOptions options;
    QString id;
  };

  QCoro::Task<> _tick();
  QCoro::Task<> _resumeReceive();
  QCoro::Task<> _sendOutgoing();
  void takeTypedText();
  QString textOf(const OutgoingText& outgoing) const;
  TextOptions composerOptions() const;
  void setComposerOptions(TextOptions options);
  void forgetFailedTextIfChanged();
  QCoro::Task<> _sendVoiceNote(QString path);
  QCoro::Task<> _reloadAfterSend();
  void onLifecycle(ui::AppLifecycleState state);
  void stopPolling();
  void refresh();
  void refreshComposer();
  void onTapped(int row);
  void onLongPressed(int row);
  void snack(const QString& text);
  QWidget* buildBody();
  QWidget* buildComposer();
  void discardRecording();

  ApiClient& api_;
  QString conversationId_;
  QString title_;
  Services services_;
  PlatformSecureSessionStore sessionStore_;
  LocalMessageStore messageStore_;
  ViewOnceGate viewOnceGate_;
  std::unique_ptr<AudioRecorder> recorder_;
  std::shared_ptr<FilePicker> picker_;

  QList<LocalMessage> messages_;
  std::optional<QString> accountId_;
  std::optional<QString> deviceId_;
  bool loading_ = true;
  bool sending_ = false;
  bool recording_ = false;
  bool paused_ = false;
  bool receiving_ = false;
  bool reviewingClaims_ = false;
  std::optional<QString> error_;
  std::optional<qint64> messageExpiryMs_;
  bool viewOnce_ = false;
  std::optional<LocalMessage> replyTo_;
  std::deque<OutgoingText> outgoing_;  // in the order of their Return; the first one is on its way
  std::optional<FailedText> failed_;
  QPointer<QTimer> pollTimer_;
  int receiveCounter_ = 0;
  std::optional<QString> name_;
  std::optional<qint64> ttlSeconds_;
  QString recordingPath_;
  Body body_ = Body::Spinner;

  QLabel* nameLabel_ = nullptr;
  QWidget* actions_ = nullptr;
  QToolButton* refreshAction_ = nullptr;
  QStackedWidget* states_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  MessageListModel* model_ = nullptr;
  MessageListView* list_ = nullptr;
  QWidget* composer_ = nullptr;
  QWidget* replyRow_ = nullptr;
  QLabel* replyPreview_ = nullptr;
  QToolButton* modeButton_ = nullptr;
  QToolButton* attachButton_ = nullptr;
  QToolButton* voiceButton_ = nullptr;
  ComposerField* field_ = nullptr;
  QPushButton* sendButton_ = nullptr;
  QWidget* sendSpinner_ = nullptr;
};
