// The list of the account's conversations visible on this device: search,
// opening a discussion, hiding one, deleting its local history, bringing
// hidden ones back, starting or joining a conversation, and the periodic
// receive pass while the screen is shown and the application in front.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/background/private_notifications.h"
#include "core/base/json_value.h"
#include "core/context/client_context.h"
#include "core/net/api_client.h"
#include "core/storage/local_message_store.h"
#include "core/storage/secure_session.h"
#include "ui/lifecycle.h"
#include "ui/page.h"

class QLineEdit;
class QStackedWidget;
class QTimer;
class QToolButton;
class QLabel;
class ConversationListModel;
class ConversationListView;
class PullToRefresh;

// The secure store and client context the screen's services work with (the
// app's own by default).
struct ConversationsScreenServices {
  SecureStorage storage = SecureStorage();
  std::shared_ptr<ClientContext> context = ClientContext::process();
};

class ConversationsScreen : public ui::Page {
  Q_OBJECT
 public:
  using Services = ConversationsScreenServices;
  // What the body shows.
  enum class Body { Spinner, Error, NoMatch, Empty, List };

  explicit ConversationsScreen(ApiClient& api, Services services = {}, QWidget* parent = nullptr);
  ~ConversationsScreen() override;

  // State.
  bool isLoading() const { return loading_; }
  bool isSearching() const { return searching_; }
  const QString& query() const { return query_; }
  const std::optional<QString>& errorText() const { return error_; }
  const Json& visibleConversations() const { return visible_; }
  const Json& hiddenConversations() const { return hidden_; }
  bool isPaused() const { return paused_; }
  bool isSyncing() const { return syncing_; }
  bool isSyncTimerRunning() const;
  int loadGeneration() const { return loadGeneration_; }
  const std::optional<QString>& accountId() const { return accountId_; }
  Body body() const { return body_; }

  // Parts, for tests and screenshots.
  QLineEdit* appBarSearchField() const { return appBarSearch_; }
  QLineEdit* listSearchField() const;
  QToolButton* hiddenAction() const { return hiddenAction_; }
  QToolButton* searchToggle() const { return searchToggle_; }
  ConversationListView* listView() const { return list_; }
  ConversationListModel* listModel() const { return model_; }
  QWidget* bodyWidget(Body body) const;

  // Loading the list: only the most recently started load changes the
  // screen; a silent one that fails changes nothing, unless it overtook a
  // full load whose spinner is still shown (it then shows its failure).
  QCoro::Task<> _load(bool silent = false);
  // The sync timer and its first pass.
  void _startSync();
  void toggleSearch();
  void setQuery(const QString& query);

  // The flows.
  QCoro::Task<> _newConversation();
  QCoro::Task<> _joinWithCode();
  QCoro::Task<> showHidden();
  QCoro::Task<> openConversation(QString id, QString title);
  QCoro::Task<> cardAction(QString id, QString title, QString value);

  // Test seam: awaited by each load between fetching and showing its list,
  // with the load's generation.
  using LoadGate = std::function<QCoro::Task<>(int generation)>;
  void setLoadGate(LoadGate gate) { loadGate_ = std::move(gate); }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QCoro::Task<> _ensureAccount();
  QCoro::Task<> _sync();
  static QCoro::Task<> _onNewMessage(QPointer<ConversationsScreen> self, PlatformSecureSessionStore store,
                                     PrivateNotifications notifications, QString conversationId);
  QCoro::Task<> _firstPass();
  QCoro::Task<> _tick();
  struct DeviceRemoval;
  // Takes a discussion off this device once the user confirms: hidden, or
  // hidden with its local messages cleared.
  QCoro::Task<> _removeFromDevice(QString id, QString title, const DeviceRemoval& removal);
  void onLifecycle(ui::AppLifecycleState state);
  void stopTimer();
  void refresh();
  void pullRefresh();
  QWidget* makeRow(int row);
  void updateRow(QWidget* widget, int row);
  QWidget* buildWelcome();
  QWidget* buildStates();
  void snack(const QString& text);

  ApiClient& api_;
  Services services_;
  PlatformSecureSessionStore sessionStore_;
  LocalMessageStore messageStore_;
  PrivateNotifications notifications_;

  bool loading_ = true;
  bool searching_ = false;
  QString query_;
  std::optional<QString> error_;
  Json visible_ = Json::array();
  Json hidden_ = Json::array();
  bool paused_ = false;
  QPointer<QTimer> timer_;
  bool syncing_ = false;
  int loadGeneration_ = 0;
  std::optional<QString> accountId_;
  std::optional<QString> deviceId_;
  LoadGate loadGate_;
  Body body_ = Body::Spinner;

  QLabel* brand_ = nullptr;
  QLabel* brandIcon_ = nullptr;
  QLineEdit* appBarSearch_ = nullptr;
  QToolButton* hiddenAction_ = nullptr;
  QToolButton* searchToggle_ = nullptr;
  QStackedWidget* states_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  ConversationListModel* model_ = nullptr;
  ConversationListView* list_ = nullptr;
  QPointer<QLineEdit> listSearch_;
  PullToRefresh* pull_ = nullptr;
};
