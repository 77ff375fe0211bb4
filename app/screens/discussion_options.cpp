/*
 * Runs the actions of a discussion's menu and of its add-participant request. run() maps an
 * action's value to a member coroutine and shows whatever it throws in a snack bar behind that
 * action's failure prefix, so the actions can simply throw. They read and change the discussion
 * through the host's callbacks, and copy the host before their first wait so that the ids, store
 * and context outlive the screen. Adding someone asks the server for the current members and
 * contact first, then has MlsService add a new member or finish an addition left halfway.
 */
#include "screens/discussion_options.h"

#include <QMenu>

#include "core/base/app_errors.h"
#include "core/base/utf8.h"
#include "core/conversations/conversation_members.h"
#include "core/conversations/invite_claims.h"
#include "core/mls/mls_service.h"
#include "core/storage/local_message_store.h"
#include "core/storage/secure_session.h"
#include "dialogs/conversation_dialogs.h"
#include "models/resolved_participant.h"
#include "screens/discussion_screen.h"
#include "ui/failure_text.h"
#include "ui/snack_bar.h"
#include "ui/theme.h"

namespace {

StateError conversationGone() { return StateError(u8("Discussion introuvable ou accès révoqué.")); }

// The conversation's map in the server's list: the only one with its id
// (`exactlyOne`), or the first one.
Json conversationIn(const Json& conversations, const QString& conversationId, bool exactlyOne) {
  std::vector<const Json*> found;
  for (const Json& c : conversations)
    if (c.is_object() && c.contains("id") && c["id"].is_string() &&
        fromUtf8(c["id"].get<std::string>()) == conversationId)
      found.push_back(&c);
  // No match always fails. With exactlyOne, two entries sharing the id fail too, since either
  // could hold the right member list; without it the first is taken.
  if (found.empty() || (exactlyOne && found.size() != 1)) throw conversationGone();
  return *found.front();
}

// The id is taken by value because it is used after the wait, when a caller's temporary could be
// gone. Throws when the conversation is not in the server's list; a missing "members" key is
// parsed as JSON null.
QCoro::Task<QList<ConversationMember>> membersOf(const ApiClient& api, QString conversationId,
                                                 bool exactlyOne) {
  const Json conversations = co_await api.conversations();
  const Json conversation = conversationIn(conversations, conversationId, exactlyOne);
  co_return parseConversationMembers(conversation.contains("members") ? conversation["members"] : Json());
}

bool hasMember(const QList<ConversationMember>& members, const QString& accountId) {
  for (const ConversationMember& m : members)
    if (m.id == accountId) return true;
  return false;
}

// Returns the participant and hands out the raw contact it was built from. contactOut must stay
// valid until the task ends, which holds for callers that await it with a local. It is written
// last, so a contact that makes fromContact() throw leaves it untouched.
QCoro::Task<ResolvedParticipant> resolve(const ApiClient& api, QString typed, Json* contactOut) {
  const Json answer = co_await api.resolveContact(typed);
  const auto it = answer.find("contact");
  Json contact = it == answer.end() ? Json() : *it;
  ResolvedParticipant participant = ResolvedParticipant::fromContact(contact, typed);
  *contactOut = std::move(contact);
  co_return participant;
}

}  // namespace

// Tells a new member from an addition that stopped after the membership. An account absent from
// the member list is new. For a member with active devices d1 and d2, a group listing d2 throws,
// as one device in common is enough; a group listing only d9 gives Unfinished.
QCoro::Task<Addition> checkAddition(const ApiClient& api, QString conversationId, QString accountId,
                                    Json contact) {
  const QList<ConversationMember> members = co_await membersOf(api, conversationId, true);
  if (!hasMember(members, accountId)) co_return Addition::NewMember;
  const QStringList devices = activeContactDeviceIds(contact.value("devices", Json()));
  for (const Json& device : co_await api.conversationMlsDevices(conversationId))
    if (device.is_object() && devices.contains(jsonText(device.value("device_id", Json()))))
      throw StateError(u8("Ce compte participe déjà à la discussion."));
  co_return Addition::Unfinished;
}

// The order here is the menu's order. Each value is both the action's data and the key run()
// searches for, so it must be unique. "add" is left out on purpose of the lookup: it has no menu
// item and run() handles it apart.
const std::vector<DiscussionOptions::Entry>& DiscussionOptions::menuEntries() {
  static const std::vector<Entry> entries = {
      {"Messages éphémères", "ttl", &DiscussionOptions::_setDiscussionTtl, "Durée non modifiée : "},
      {"Nom commun de la discussion", "rename", &DiscussionOptions::_renameConversation,
       "Renommage impossible : "},
      {"Créer un code d’invitation", "invite", &DiscussionOptions::_createInvite, "Invitation impossible : "},
      {"Voir les participants", "participants", &DiscussionOptions::_showParticipants,
       "Participants indisponibles : "},
      {"Demandes de participation", "claims", &DiscussionOptions::_reviewInviteClaims,
       "Traitement impossible : "},
      {"Effacer l’historique local", "clear_history", &DiscussionOptions::_clearLocalHistory,
       "Effacement impossible : "},
  };
  return entries;
}

// The options and the menu are children of the screen, so Qt deletes them with it.
DiscussionOptions::DiscussionOptions(QWidget* screen, DiscussionOptionsHost host)
    : QObject(screen), screen_(screen), host_(std::move(host)) {
  setObjectName(QStringLiteral("discussionOptions"));
  // attach() sets no clipboard, so its options use the system one.
  if (!host_.clipboard) host_.clipboard = Clipboard::system();
  menu_ = new QMenu(screen);
  menu_->setObjectName(u8("Plus d’options"));
  menu_->setStyleSheet(
      QStringLiteral("QMenu { background: %1; border: 1px solid %2; border-radius: 4px; padding: 8px 0; }"
                     "QMenu::item { padding: 12px 28px 12px 16px; font-size: 15px; color: %3; }"
                     "QMenu::item:selected { background: #EDF0FA; }")
          .arg(ui::theme::kSurface.name(), ui::theme::kOutlineVariant.name(), ui::theme::kOnSurface.name()));
  for (const Entry& e : menuEntries()) {
    QAction* action = menu_->addAction(u8(e.label));
    action->setData(QString::fromLatin1(e.value));
    const QString value = QString::fromLatin1(e.value);
    // The task is not awaited; run() catches the action's exceptions itself, as nobody else would
    // receive them.
    connect(action, &QAction::triggered, this, [this, value] { run(value); });
  }
}

// Fills the host from the screen and connects the screen's two requests. The screen owns the
// returned object, so the caller must not delete it.
DiscussionOptions* DiscussionOptions::attach(DiscussionScreen* screen, QWidget* moreButton) {
  DiscussionOptionsHost host;
  host.api = &screen->api_;
  host.conversationId = screen->conversationId_;
  host.title = screen->title_;
  host.storage = screen->services_.storage;
  host.context = screen->services_.context;
  QPointer<DiscussionScreen> s = screen;
  // Each is called only while the screen exists (the options are its child).
  host.accountId = [s] { return s->accountId_; };
  host.isInteractive = [s] { return s->isInteractive(); };
  host.conversationName = [s] { return s->name_; };
  host.setConversationName = [s](std::optional<QString> name) {
    s->name_ = std::move(name);
    s->refresh();
  };
  host.setTtlSeconds = [s](std::optional<qint64> ttl) { s->ttlSeconds_ = ttl; };
  host.clearMessages = [s] {
    s->messages_.clear();
    s->refresh();
  };
  auto* options = new DiscussionOptions(screen, std::move(host));
  // The button may be deleted before the screen; showMenu() then gets null and does nothing.
  QPointer<QWidget> anchor = moreButton;
  connect(screen, &DiscussionScreen::moreOptionsRequested, options,
          [options, anchor] { options->showMenu(anchor); });
  connect(screen, &DiscussionScreen::addParticipantRequested, options,
          [options] { options->run(QStringLiteral("add")); });
  return options;
}

// Aligns the menu's right edge with the button's. With the button's right edge at x = 900 and a
// menu 260 wide, the menu opens at x = 640, just below the button.
void DiscussionOptions::showMenu(QWidget* anchor) {
  if (!anchor) return;
  const QPoint below = anchor->mapToGlobal(QPoint(anchor->width(), anchor->height()));
  menu_->adjustSize();
  menu_->popup(QPoint(below.x() - menu_->sizeHint().width(), below.y()));
}

void DiscussionOptions::snack(const QString& text) {
  if (screen_) ui::SnackBarHost::show(screen_, text);
}

// An unset isInteractive counts as not interactive, and an unknown value does nothing. For
// example, "rename" selects _renameConversation, and its failure is shown as "Renommage impossible
// : " followed by the error text.
QCoro::Task<> DiscussionOptions::run(QString value) {
  QPointer<DiscussionOptions> self = this;
  if (!host_.isInteractive || !host_.isInteractive()) co_return;
  Operation operation = &DiscussionOptions::_addParticipant;
  QString prefix = u8(kAddFailurePrefix);
  if (value != QStringLiteral("add")) {
    const Entry* entry = nullptr;
    for (const Entry& e : menuEntries())
      if (value == QLatin1String(e.value)) entry = &e;
    if (!entry) co_return;
    operation = entry->operation;
    prefix = u8(entry->failurePrefix);
  }
  try {
    // Awaited inside the try so that what the action throws after a wait also ends up in the
    // catch.
    co_await (this->*operation)();
  } catch (...) {
    if (self) self->snack(prefix + ui::failureText(std::current_exception()));
  }
}

// Resolves and checks the typed account, asks for confirmation, then resolves and checks again
// before touching the group, because the dialog can stay open for any length of time.
QCoro::Task<> DiscussionOptions::_addParticipant() {
  QPointer<DiscussionOptions> self = this;
  const DiscussionOptionsHost host = host_;
  const ApiClient& api = *host.api;
  const std::optional<QString> typed = co_await showTextFieldDialog(screen_, kAddParticipantDialog);
  if (!typed || !self) co_return;

  Json firstContact;
  const ResolvedParticipant participant = co_await resolve(api, *typed, &firstContact);
  if (!self) co_return;
  if (participant.id == host_.accountId().value_or(QString()))
    throw StateError(u8("Impossible de vous ajouter vous-même."));
  // The result is dropped here: this call only serves to stop, before the confirmation, when the
  // account already takes part.
  co_await checkAddition(api, host.conversationId, participant.id, firstContact);
  if (!self) co_return;

  const bool confirmed = co_await showParticipantConfirmationDialog(screen_, participant);
  // The screen may have stopped being interactive while the dialog was open.
  if (!confirmed || !self || !host_.isInteractive()) co_return;

  // The account and its devices must not have changed since they were shown.
  Json contact;
  const ResolvedParticipant again = co_await resolve(api, *typed, &contact);
  if (!participant.sameIdentityAndDevices(again))
    throw StateError(u8("Le compte ou ses appareils ont changé. Recommencez l’ajout."));
  // This second answer decides the path, since the membership too may have changed since the first
  // check.
  const Addition addition = co_await checkAddition(api, host.conversationId, again.id, contact);
  // From here to the snack bar nothing needs the screen: the work uses the host copy and goes on
  // if the screen closes. The API client must therefore outlive the screen.
  MlsService mls(api, PlatformSecureSessionStore(host.storage), host.context);
  if (addition == Addition::Unfinished) {
    co_await mls.completeParticipant(host.conversationId, contact);
  } else {
    co_await mls.addParticipant(host.conversationId, contact);
  }
  if (self) self->snack(participant.username + u8(" a été ajouté à la discussion."));
}

QCoro::Task<> DiscussionOptions::_showParticipants() {
  QPointer<DiscussionOptions> self = this;
  const DiscussionOptionsHost host = host_;
  // A list for display only, so the first entry with the id will do; adding by hand insists on
  // exactly one.
  const QList<ConversationMember> members = co_await membersOf(*host.api, host.conversationId, false);
  if (!self) co_return;
  co_await showParticipantsDialog(screen_, members, host_.accountId().value_or(QString()));
}

QCoro::Task<> DiscussionOptions::_createInvite() {
  QPointer<DiscussionOptions> self = this;
  const DiscussionOptionsHost host = host_;
  const std::optional<QString> reserved = co_await showTextFieldDialog(screen_, kCreateInviteDialog);
  if (!reserved || !self) co_return;
  const Json answer = co_await host.api->createConversationInvite(host.conversationId, *reserved);
  const auto code = answer.find("invite_code");
  // A code made only of spaces counts as missing. The dialog gets the trimmed text, so " AB12 " is
  // shown as "AB12".
  if (code == answer.end() || !code->is_string() || fromUtf8(code->get<std::string>()).trimmed().isEmpty())
    throw StateError(u8("Le serveur n’a pas fourni de code d’invitation."));
  if (!self) co_return;
  co_await showInviteCodeDialog(screen_, fromUtf8(code->get<std::string>()).trimmed(), *reserved,
                                host.clipboard);
}

// Takes the claims one at a time. reviewingClaims_ makes a second call return at once while a
// first one waits on a dialog or the server.
QCoro::Task<> DiscussionOptions::_reviewInviteClaims() {
  if (reviewingClaims_) co_return;
  QPointer<DiscussionOptions> self = this;
  const DiscussionOptionsHost host = host_;
  reviewingClaims_ = true;
  // The exception is kept so that the flag is cleared on failure too, then passed on to run() for
  // its message. Without the reset, no later review would start.
  std::exception_ptr failure;
  try {
    const Json claims = co_await host.api->conversationInviteClaims(host.conversationId);
    const QList<PendingInviteClaim> valid =
        self ? validPendingInviteClaims(claims) : QList<PendingInviteClaim>();
    if (self && valid.isEmpty()) {
      // Tells an empty answer from one whose claims were all rejected by validation: two claims
      // received and none valid gives the second text.
      snack(claims.empty() ? u8("Aucune demande en attente.")
                           : u8("Demandes reçues, mais leurs données sont invalides."));
    }
    for (int i = 0; self && i < valid.size(); ++i) {
      // The reference stays good across the waits because valid lives in the coroutine's frame and
      // is not changed.
      const PendingInviteClaim& claim = valid[i];
      const std::optional<InviteClaimDecision> decision =
          co_await showInviteClaimDialog(screen_, i + 1, static_cast<int>(valid.size()), claim.username);
      if (!self) break;
      // Any other result, such as a dialog closed without a decision, leaves the claim untouched
      // and goes on to the next. An exception ends the loop, so the remaining claims are not
      // shown.
      if (decision == InviteClaimDecision::reject) {
        co_await host.api->rejectConversationInvite(claim.inviteId);
        if (self) self->snack(u8("Demande de ") + claim.username + u8(" refusée. Code invalidé."));
      } else if (decision == InviteClaimDecision::approve) {
        co_await _approveClaim(claim);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (self) self->reviewingClaims_ = false;
  if (failure) std::rethrow_exception(failure);
}

// The claim is compared with a freshly resolved contact before any key operation, so a claimant
// whose account or device no longer matches stops here with the group unchanged.
QCoro::Task<> DiscussionOptions::_approveClaim(PendingInviteClaim claim) {
  QPointer<DiscussionOptions> self = this;
  const DiscussionOptionsHost host = host_;
  const ApiClient& api = *host.api;
  const QList<ConversationMember> members = co_await membersOf(api, host.conversationId, false);
  const Json answer = co_await api.resolveContact(claim.username);
  const auto found = answer.find("contact");
  if (found == answer.end() || !claim.matchesResolvedContact(*found))
    throw StateError(u8(
        "La demande ne correspond plus au compte ou à l’appareil actif. Aucune clé MLS n’a été modifiée."));
  const Json contact = *found;
  MlsService mls(api, PlatformSecureSessionStore(host.storage), host.context);
  // A claimant already a member on the server may still miss its devices in
  // the group (an earlier approval stopped after the membership): the
  // addition is finished, not taken as done.
  if (hasMember(members, claim.accountId)) {
    co_await mls.completeParticipant(host.conversationId, contact);
  } else {
    co_await mls.addParticipant(host.conversationId, contact);
  }
  // Comes last: if the MLS step throws, the claim is not finalized, and a later approval can take
  // the completing branch above.
  co_await api.finalizeConversationInvite(claim.inviteId, claim.accountId);
  if (self) self->snack(claim.username + u8(" a rejoint la discussion."));
}

QCoro::Task<> DiscussionOptions::_renameConversation() {
  QPointer<DiscussionOptions> self = this;
  const DiscussionOptionsHost host = host_;
  // The dialog starts from the common name, or from the title when there is none.
  const QString current = host.conversationName ? host.conversationName().value_or(host.title) : host.title;
  const std::optional<QString> name =
      co_await showTextFieldDialog(screen_, kRenameConversationDialog, current);
  // No value means the dialog was cancelled; an empty text is a real answer that removes the
  // common name.
  if (!name || !self) co_return;
  co_await host.api->renameConversation(host.conversationId, *name);
  // The screen changes only after the server has accepted. An empty name is stored as no name, so
  // the next rename starts from the title again.
  if (self && host_.setConversationName)
    host_.setConversationName(name->isEmpty() ? std::nullopt : std::optional<QString>(*name));
}

QCoro::Task<> DiscussionOptions::_setDiscussionTtl() {
  QPointer<DiscussionOptions> self = this;
  const DiscussionOptionsHost host = host_;
  // The outer optional is empty when the sheet is closed without a choice; the inner one is empty
  // when the choice carries no duration. Choosing 3600 seconds sends 3600, while closing the sheet
  // sends nothing.
  const std::optional<std::optional<qint64>> choice = co_await showTtlSheet(screen_);
  if (!choice || !self) co_return;
  co_await host.api->setConversationTtl(host.conversationId, *choice);
  if (self && host_.setTtlSeconds) host_.setTtlSeconds(*choice);
}

QCoro::Task<> DiscussionOptions::_clearLocalHistory() {
  QPointer<DiscussionOptions> self = this;
  const DiscussionOptionsHost host = host_;
  const bool confirmed = co_await showConfirmDialog(screen_, u8("Effacer l’historique local ?"),
                                                    u8("Les messages de cette discussion seront supprimés de "
                                                       "cet appareil. Les autres participants et les clés "
                                                       "de chiffrement ne seront pas affectés."),
                                                    u8("Effacer"));
  if (!confirmed || !self) co_return;
  // Messages are stored per account, so without an account id there is nothing to address and the
  // action ends silently.
  const std::optional<QString> accountId = host_.accountId();
  if (!accountId) co_return;
  // The store is cleared before the screen, so a failure leaves the messages on display instead of
  // hiding ones that still exist. No server call is made.
  co_await LocalMessageStore(host.storage, host.context).clearConversation(*accountId, host.conversationId);
  if (self && host_.clearMessages) host_.clearMessages();
}
