// One conversation: its messages from the local archive, newest at the
// bottom, and a composer for texts, files and voice notes. Before anything
// can be written the screen checks that this device holds the
// conversation's MLS group and that the server has devices activated in
// it, and brings the group up to date. While it is shown and the
// application is in front it runs a receive pass every 5 seconds.
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QString>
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
class QVBoxLayout;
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

  // A text whose Return was pressed, until it is sent or the user takes it
  // back: shown above the field with its mode, waiting for its turn, on its
  // way, or failed (the queue stops there until the user sends it again or
  // takes it back).
  enum class QueuedState { Waiting, Sending, Failed };
  struct QueuedText {
    QString text;
    std::optional<qint64> expiryMs;
    bool viewOnce = false;
    QueuedState state = QueuedState::Waiting;
  };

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
  // The texts taken by Return and not sent yet, in their order.
  QList<QueuedText> queuedTexts() const;
  // The sent messages that wait for the server's answer (the server may
  // have them), by id: with the server's refusal once it refused one for
  // good.
  const QHash<QString, std::optional<QString>>& waitingMessages() const { return waiting_; }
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
  // The panel of the queued texts (one row each, named "queuedText", with
  // the buttons "Renvoyer" and "Retirer" where they apply).
  QWidget* queuePanel() const { return queuePanel_; }
  QLabel* nameLabel() const { return nameLabel_; }

  // Test seam: each group synchronisation (every 6th receive) and each
  // settings refresh reports itself here.
  std::function<void()> onDeviceSync;
  std::function<void()> onSettingsRefresh;

  // Shows `messages` as a started screen would, without any request
  // (pictures of the screen): those of `waiting` as waiting for the server
  // (or refused), and `queued` above the composer.
  void showPreview(QString accountId, QString deviceId, QList<LocalMessage> messages,
                   QHash<QString, std::optional<QString>> waiting = {}, QList<QueuedText> queued = {});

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
  // A queued text with the options of its Return and the id it is sent
  // under (sent again after a failure, it keeps that id).
  struct OutgoingText {
    QString text;
    TextOptions options;
    QString id;
    QueuedState state = QueuedState::Waiting;
  };

  QCoro::Task<> _tick();
  QCoro::Task<> _resumeReceive();
  QCoro::Task<> _sendOutgoing();
  QCoro::Task<> _resendWaiting();
  QCoro::Task<> _sendWaitingAgain(QString messageId);
  QCoro::Task<> _dropWaiting(QString messageId);
  void takeTypedText();
  void sendQueuedAgain(const QString& id);
  void takeBack(const QString& id);
  TextOptions composerOptions() const;
  void setComposerOptions(TextOptions options);
  void refreshQueue();
  void showMessages(QList<LocalMessage> archived, QList<LocalMessage> unarchived);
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
  QList<OutgoingText> outgoing_;  // in the order of their Return; the first one is on its way
  QHash<QString, std::optional<QString>> waiting_;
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
  QScrollArea* queuePanel_ = nullptr;
  QVBoxLayout* queueRows_ = nullptr;
  QWidget* replyRow_ = nullptr;
  QLabel* replyPreview_ = nullptr;
  QToolButton* modeButton_ = nullptr;
  QToolButton* attachButton_ = nullptr;
  QToolButton* voiceButton_ = nullptr;
  ComposerField* field_ = nullptr;
  QPushButton* sendButton_ = nullptr;
  QWidget* sendSpinner_ = nullptr;
};
