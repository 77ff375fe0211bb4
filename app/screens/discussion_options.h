// The conversation-level operations of a discussion: its "Plus d’options"
// menu (time to live, renaming, invite code, participant list, join
// requests, clearing the local history) and adding a participant. Each
// operation runs only while the discussion is interactive and reports its
// failure in a snack bar that names it.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/json_value.h"
#include "core/context/client_context.h"
#include "core/conversations/invite_claims.h"
#include "core/net/api_client.h"
#include "core/storage/secure_storage.h"
#include "dialogs/participant_dialogs.h"

class DiscussionScreen;
class QMenu;
class QWidget;

// What the operations read from and change in their discussion screen.
struct DiscussionOptionsHost {
  ApiClient* api = nullptr;
  QString conversationId;
  QString title;  // the screen's title
  SecureStorage storage = SecureStorage();
  std::shared_ptr<ClientContext> context = ClientContext::process();
  std::function<std::optional<QString>()> accountId;
  std::function<bool()> isInteractive;
  // The name read from the server, when known.
  std::function<std::optional<QString>()> conversationName;
  std::function<void(std::optional<QString>)> setConversationName;
  std::function<void(std::optional<qint64>)> setTtlSeconds;
  std::function<void()> clearMessages;
  std::shared_ptr<Clipboard> clipboard;  // the system's when null
};

class DiscussionOptions : public QObject {
  Q_OBJECT
 public:
  using Operation = QCoro::Task<> (DiscussionOptions::*)();
  struct Entry {
    const char* label;
    const char* value;
    Operation operation;
    const char* failurePrefix;
  };
  // The menu's entries in order.
  static const std::vector<Entry>& menuEntries();
  static constexpr const char* kAddFailurePrefix = "Ajout impossible : ";

  // Lives as a child of `screen`; "still shown" means `screen` still exists.
  DiscussionOptions(QWidget* screen, DiscussionOptionsHost host);
  // The options of a discussion screen: "Plus d’options" (`moreButton`)
  // opens the menu, "Ajouter un participant" runs the addition.
  static DiscussionOptions* attach(DiscussionScreen* screen, QWidget* moreButton);

  // Opens the menu under `anchor`; a chosen entry runs its operation.
  void showMenu(QWidget* anchor);
  QMenu* menu() const { return menu_; }
  bool isReviewingClaims() const { return reviewingClaims_; }

  // Runs the menu entry `value` ("ttl", "rename", ...), or the addition
  // ("add"), with its failure reported.
  QCoro::Task<> run(QString value);

  // The operations themselves; their failures go to the caller.
  QCoro::Task<> _addParticipant();
  QCoro::Task<> _showParticipants();
  QCoro::Task<> _createInvite();
  QCoro::Task<> _reviewInviteClaims();
  QCoro::Task<> _renameConversation();
  QCoro::Task<> _setDiscussionTtl();
  QCoro::Task<> _clearLocalHistory();

 private:
  QCoro::Task<> _approveClaim(PendingInviteClaim claim);
  void snack(const QString& text);

  QPointer<QWidget> screen_;
  DiscussionOptionsHost host_;
  QMenu* menu_ = nullptr;
  bool reviewingClaims_ = false;
};

// What adding a contact does: make it a member, or finish an addition that
// stopped once it was a member on the server, before any of its devices
// joined the conversation's group (a window closed in the middle).
enum class Addition { NewMember, Unfinished };

// The addition of the contact `contact` (its map as the server resolved
// it, account `accountId`), from the conversation's own map in the
// server's list, unless exactly one matches: then the state error
// "Discussion introuvable ou accès révoqué.". Fails with "Ce compte
// participe déjà à la discussion." when the account is a member with one
// of its active devices among the conversation's MLS devices.
QCoro::Task<Addition> checkAddition(const ApiClient& api, QString conversationId, QString accountId,
                                    Json contact);
