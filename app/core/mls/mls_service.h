// The app's MLS client: readiness (engine, identity, key packages), the
// receive pass, sending application messages, and the group changes of
// conversations. Service objects are cheap and made anew by each caller; all
// lasting state lives in the ClientContext.
#pragma once

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "core/attachments/attachment_service.h"
#include "core/base/json_value.h"
#include "core/context/client_context.h"
#include "core/mls/mls_identity.h"
#include "core/mls/pending_commits.h"
#include "core/mls/waiting_sends.h"
#include "core/net/api_client.h"
#include "core/storage/local_message_store.h"
#include "core/storage/secure_session.h"
#include "engine_binding/kestrel.h"

// What became of one envelope of a receive pass.
enum class EnvelopeOutcome {
  joined,            // welcome: group joined
  rejoined,          // welcome whose group this device already holds, active
  commitApplied,     // commit processed and merged
  removedFromGroup,  // commit that removed this device: the group is inactive
  proposalStored,    // "mls" proposal kept by the engine for the next commit
  discardedDeleted,  // message of a conversation deleted on this device
  reactionCounted,   // reaction, whether or not its target was found
  messageStored,     // message newly in the archive
  messageNotStored,  // message already stored, or expired
  noticeStored,      // the server's word that messages were not kept for this device, told in the archive
  unreadable,        // can never be processed here: acknowledged and left behind
};

// How the pass treats each outcome: one row per outcome.
struct EnvelopeOutcomeRule {
  EnvelopeOutcome outcome;
  bool activatesDevice;  // tells the server this device holds the group
  bool acknowledges;     // deletes the envelope on the server and counts it
  bool notifies;         // calls the new-message callback
};
const EnvelopeOutcomeRule& envelopeOutcomeRule(EnvelopeOutcome outcome);

// A message the engine took for its group, whose result it keeps (the
// group's last one) until the pass has stored what it carried.
struct KeptMessage {
  QByteArray group;
  QByteArray message;
  bool applicationData = false;  // the result holds the message's plaintext
};

// One receive pass as it goes: the journal its messages are stored in (each
// flushed to disk before the pass makes its next engine call or request),
// the acknowledgements on their way, and what it knows of deleted
// conversations.
struct ReceiveRun {
  ReceiveRun(QString accountId, LocalMessageStore store,
             std::function<QCoro::Task<void>(QString)> onNewMessage);

  // An envelope's deletion on the server, started; the conversation to
  // notify once it is done, for a message newly stored; the message the
  // engine took from it, whose kept result may go once the deletion settled.
  struct Acknowledgement {
    QCoro::Task<bool> deletion;
    std::optional<QString> notify;
    std::optional<KeptMessage> kept;
  };

  QString accountId;
  LocalMessageStore store;
  LocalMessageStore::Journal journal;
  std::function<QCoro::Task<void>(QString)> onNewMessage;
  QHash<QString, bool> deleted;  // per conversation, read once per pass
  QStringList journaled;         // conversations with messages in the journal
  // Conversations with an envelope left on the server in this pass: a later
  // envelope of theirs that fails may need that one first, so it stays too.
  QSet<QString> heldBack;
  // The epochs of this device's commits that were being built when the app
  // last stopped, per conversation (read at the pass's first commit).
  std::optional<QHash<QString, quint64>> commitsBeingBuilt;
  std::deque<Acknowledgement> acknowledging;
  int count = 0;  // envelopes dealt with (acknowledged) so far
  // Per group, the last message whose kept result the end of the pass
  // releases: what it carried is stored and its deletion settled.
  QHash<QByteArray, QByteArray> releasable;
};

// One envelope as the pass reads it, and its message once the engine took it.
struct IncomingEnvelope {
  QString envelopeId;
  QString conversationId;
  std::optional<KeptMessage> kept;
};

class MlsService : public AttachmentMessageSender {
 public:
  // The group configuration the app creates and joins groups with: the
  // engine's default for the ciphersuite, keeping this many past epochs so a
  // message sent just before a concurrent commit still decrypts.
  static constexpr uint32_t kMaxPastEpochs = 5;
  // A group change or message whose commit another device's overtook: this
  // device has rejoined the group, and the action did not happen.
  static constexpr const char* kCommitOvertaken =
      "Un autre appareil a modifié la discussion au même moment ; cet appareil l’a rejointe à nouveau. "
      "Réessayez.";
  // A rejoin refused: the server offered no group information that another
  // member of this device's own state of the group signed.
  static constexpr const char* kRejoinUntrusted =
      "Le serveur ne présente aucune information de groupe signée par un autre membre de la "
      "discussion : cet appareil ne l’a pas rejointe à nouveau.";
  // A group change that did not get its epoch's claim within its deadline.
  static constexpr const char* kGroupChangeBusy =
      "D’autres appareils modifient la discussion en ce moment : la modification n’a pas été faite. "
      "Réessayez plus tard.";
  // How long one group change (an addition, a removal, the commit of
  // proposals before a message) may wait for its epoch's claim in all,
  // across the epochs other devices' commits move the group to.
  static constexpr std::chrono::seconds kGroupChangeDeadline{120};
  // How old the published key packages may grow in a running app before it
  // publishes fresh ones; they last 84 days.
  static constexpr std::chrono::hours kKeyPackageRenewal{24 * 14};
  // The notice put into a conversation's archive when this device rejoined
  // its group.
  static constexpr const char* kRejoinedNotice =
      "Cet appareil a rejoint la discussion à nouveau : les messages envoyés entre-temps ne peuvent pas "
      "être lus ici.";
  // The notice put into a conversation's archive when the server tells that
  // it kept messages of the conversation from this device (its queue was
  // full: the device had not fetched them for too long).
  static constexpr const char* kMissedMessagesNotice =
      "Cet appareil n’a pas relevé ses messages à temps : des messages envoyés entre-temps ne peuvent pas "
      "être lus ici.";
  // The notice put into a conversation's archive when the group information
  // a member posted with its commit is not that of the state the commit
  // leads to: a device it welcomed may be in a group of that member's own.
  static constexpr const char* kGroupInfoMismatchNotice =
      "Un membre a publié avec sa dernière modification de la discussion des informations de groupe qui ne "
      "lui correspondent pas : un appareil ajouté par cette modification pourrait ne pas lire les messages.";

  explicit MlsService(const ApiClient& api,
                      PlatformSecureSessionStore sessionStore = PlatformSecureSessionStore(),
                      std::shared_ptr<ClientContext> context = ClientContext::process());

  const ApiClient& api;
  PlatformSecureSessionStore sessionStore;

  // Readiness.
  QCoro::Task<void> ensureReady();
  QCoro::Task<void> close();
  // The close at the end of the process: the running receive pass is asked
  // to stop after the envelope in hand and waited for at most `patience`,
  // then the engine is closed.
  static QCoro::Task<void> closeForExit(std::shared_ptr<ClientContext> context,
                                        std::chrono::milliseconds patience);

  // One receive pass: the number of envelopes dealt with, or 0 at once while
  // another pass or a close runs.
  using NewMessageCallback = std::function<QCoro::Task<void>(QString conversationId)>;
  QCoro::Task<int> receivePending(QString accountId, QString deviceId, LocalMessageStore store,
                                  NewMessageCallback onNewMessage = {});

  // Sending. Proposals of other members that the engine holds for the group
  // are committed first (see docs/group-commits.md). A message whose post got
  // no answer (the server may have it) is no failure: it waits, kept in the
  // secure store, and goes again under the same request before the next
  // message of its conversation (see `waitingMessages`). `messageId` sends
  // the text again under the id of a send that failed: should the failed one
  // have reached some device after all, that device keeps one of the two;
  // the id of a waiting message sends that one again, as it was.
  QCoro::Task<LocalMessage> sendText(QString conversationId, QString text,
                                     std::optional<qint64> expiresAtMs = std::nullopt,
                                     std::optional<QString> replyTo = std::nullopt, bool viewOnce = false,
                                     std::optional<QString> messageId = std::nullopt);
  QCoro::Task<LocalMessage> sendAttachmentMessage(QString conversationId, Json descriptor,
                                                  std::optional<qint64> expiresAtMs = std::nullopt) override;
  QCoro::Task<QString> sendReaction(QString conversationId, QString targetMessageId);

  // A message of this device whose post got no answer, as the sender's
  // history shows it: waiting for the server, or, once the server refused it
  // for good when it was posted again (nobody has it), with that refusal.
  struct WaitingMessage {
    LocalMessage message;  // as the archive keeps it
    std::optional<QString> refusal;
  };
  // (Read from the secure store alone: shown also while the server is out
  // of reach.)
  QCoro::Task<QList<WaitingMessage>> waitingMessages(QString accountId, QString conversationId);
  // Posts the conversation's waiting messages again, in their order, each
  // under its own request: the server stores it once, or answers that it
  // has it; each one it has goes into the archive and stops waiting. One
  // the server refuses for its epoch (it has none of it) is encrypted again
  // in the server's epoch; one refused otherwise keeps the refusal and waits
  // for the user, unless it is `messageId`, which the user sends again (as a
  // new request: nobody has it). A post still without an answer stops there,
  // with its failure.
  QCoro::Task<void> resendWaiting(QString conversationId, std::optional<QString> messageId = std::nullopt);
  // The user gives up a waiting message the server refused: it leaves the
  // records and the archive.
  QCoro::Task<void> dropWaiting(QString conversationId, QString messageId);

  // Conversations and their groups.
  QCoro::Task<QString> createDiscussion(Json contact, QString kind,
                                        std::optional<QString> name = std::nullopt);
  QCoro::Task<void> addParticipant(QString conversationId, Json contact);
  // Finishes the addition of a contact that is already a member on the
  // server: its active devices missing from the conversation's MLS devices
  // (an addition that stopped after the membership, before its activations
  // and welcomes) are added, once the leaves this device's group may already
  // hold for them (from a commit whose welcome never went out) are removed.
  // Nothing changes when every device is there.
  QCoro::Task<void> completeParticipant(QString conversationId, Json contact);
  QCoro::Task<void> syncOwnDevices(QString conversationId);
  QCoro::Task<void> syncRevocations(QString conversationId);
  QCoro::Task<bool> hasLocalGroup(QString conversationId);

  // The engine of the account the server reports for the current token.
  QCoro::Task<std::shared_ptr<MlsEngine>> _ensureEngine();
  // The group configuration (computed once per context).
  const MlsGroupConfig& _config();
  const std::shared_ptr<ClientContext>& context() const { return context_; }

  // A new identifier for a message, a reaction or a key package: 24
  // base64url characters.
  static QString _randomId();

  // The engine database of an account, under `supportDirectory`.
  static QString engineDatabasePath(const QString& supportDirectory, const QString& accountId);

 private:
  // The account's database key, made on first use; its stored text is read
  // once and wiped.
  QCoro::Task<mls::SecureBytes> _databaseKey(QString keyName);
  QCoro::Task<EnvelopeOutcome> _handleEnvelope(std::shared_ptr<MlsEngine> engine, const Json& envelope,
                                               IncomingEnvelope& incoming, QString accountId,
                                               const MlsIdentity& identity, ReceiveRun& run);
  // A commit of another device from `epoch` was taken in: this device's own
  // commit from that epoch, recorded but perhaps never built, was not merged.
  QCoro::Task<void> _dropUnbuiltCommit(ReceiveRun& run, QString conversationId, quint64 epoch);
  // The server's accepted commit from `commitEpoch`, the epoch this device's
  // group is in, was refused by the engine for good: unless a commit of this
  // device is recorded already, a rejoin is recorded, which the end of the
  // pass (or the group change running) carries out.
  QCoro::Task<void> _recordCannotFollow(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                        quint64 commitEpoch);
  // The start of a pass: every recorded rejoin whose external commit is
  // built is posted again (one try each); the conversations whose rejoin is
  // still not settled.
  QCoro::Task<QStringList> _settleRecordedRejoins(std::shared_ptr<MlsEngine> engine);
  // Whether the conversation is deleted on this device, read once per pass.
  QCoro::Task<bool> _isDeleted(ReceiveRun& run, QString conversationId);
  // A notice of this device's, into the conversation's journal once (by its
  // id).
  QCoro::Task<void> _storeNotice(ReceiveRun& run, QString conversationId, QString noticeId, const char* text);
  // The group information (bare) the server accepted with the commit that
  // opened `epoch`; none when the server keeps none of it.
  QCoro::Task<std::optional<QByteArray>> _acceptedGroupInfo(QString conversationId, quint64 epoch);
  // Whether the group this device just joined from a welcome is the group
  // the others are in, as far as this device can tell: none of its leaves
  // names a device this device knows with another key, and its state is
  // that of the group information the server accepted with the welcome's
  // commit (`accepted`, when the server keeps it).
  QCoro::Task<bool> _joinedTheOthersGroup(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                          std::optional<QByteArray> accepted, QByteArray ownKey);
  // After a commit from `commitEpoch` was merged: the group information its
  // committer posted with it, when it disagrees with the state this device
  // reached, is told in the conversation.
  QCoro::Task<void> _checkPostedGroupInfo(std::shared_ptr<MlsEngine> engine, ReceiveRun& run,
                                          QString conversationId, quint64 commitEpoch,
                                          std::optional<uint32_t> committer);
  // Starts the envelope's deletion; waits for the oldest ones while too many
  // are on their way.
  QCoro::Task<void> _acknowledge(ReceiveRun& run, QString envelopeId, std::optional<QString> notify,
                                 std::optional<KeptMessage> kept);
  // Waits for the oldest deletion on its way, then counts and notifies, and
  // marks the kept result of its message for release.
  QCoro::Task<void> _settleAcknowledgement(ReceiveRun& run);
  // The end of a pass: every deletion settled, every journal folded.
  QCoro::Task<void> _finishRun(ReceiveRun& run);
  // Sends a payload to every other device of the group, after the
  // conversation's waiting messages and in turn with its other sends
  // (`shown`: the message as the archive keeps it). Then, beside the caller,
  // this account's devices not yet in the group are added.
  QCoro::Task<void> _sendApplication(QString conversationId, Json payload,
                                     std::optional<LocalMessage> shown = std::nullopt);
  // After `_finishRun`: the engine lets go of the kept results of the
  // messages the pass stored.
  QCoro::Task<void> _releaseKeptResults(std::shared_ptr<MlsEngine> engine, ReceiveRun& run);
  // Encrypts and posts a payload for every other device of the group at
  // once, under `requestId`; a message the server refuses for its epoch is
  // encrypted again once this device took in what it lacked. A post that got
  // no answer leaves the message waiting (recorded): its failure is
  // answered, none once the server has the message.
  struct Posted {
    std::exception_ptr unanswered;
  };
  QCoro::Task<Posted> _encryptAndPost(std::shared_ptr<MlsEngine> engine, QString conversationId, Json payload,
                                      std::optional<LocalMessage> shown, QString requestId);
  // `resendWaiting` in the conversation's turn of sends: whether
  // `messageId` was one of the waiting messages.
  QCoro::Task<bool> _resendWaitingInTurn(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                         std::optional<QString> messageId);
  // A waiting message the server has: into the archive, out of the records.
  QCoro::Task<void> _waitingSent(QString conversationId, const WaitingSend& send);
  WaitingSends _waitingSends() const;
  // Whether this account has active devices not yet in the group that this
  // device is the one to add (see `syncOwnDevices`).
  QCoro::Task<bool> _ownDevicesMissing(QString conversationId);
  // Posts one message body for every device under `requestId` (the same
  // request again when no answer came back); false for a server without the
  // message route.
  QCoro::Task<bool> _postMessage(QString conversationId, QString requestId, QString body,
                                 std::optional<qint64> expiresAtMs);
  // Receive passes until the group left `epoch`, for a bounded time.
  QCoro::Task<void> _catchUp(std::shared_ptr<MlsEngine> engine, QString conversationId, uint64_t epoch);
  // Encrypts a payload for the group once the proposals the engine holds for
  // it are committed (a group change: run chained).
  QCoro::Task<CreateMessageResult> _encryptAfterProposals(std::shared_ptr<MlsEngine> engine,
                                                          QString conversationId, const MlsIdentity& identity,
                                                          QByteArray plaintext);
  // Runs one group change of a conversation after the ones queued before it.
  QCoro::Task<void> _chainedGroupChange(QString conversationId, std::function<QCoro::Task<void>()> change);
  // The order of this device's commits (docs/group-commits.md).
  //
  // The claim of the group's current epoch on the server for a commit of
  // this device, after this device's own unaccepted commit of the
  // conversation, if any, is settled. While another device holds the epoch,
  // takes that device's commit in (receive passes) and asks again. None when
  // the group moved to another epoch meanwhile: nothing is claimed then, and
  // the caller looks at the group again. `ordered` is false for a server that
  // keeps no commit order (it does not know the claim route): the commit then
  // goes out unclaimed, envelope by envelope.
  struct EpochClaim {
    uint64_t epoch = 0;
    bool ordered = true;
  };
  QCoro::Task<std::optional<EpochClaim>> _claimEpoch(std::shared_ptr<MlsEngine> engine,
                                                     QString conversationId);
  // The end of the running group change's time in the conversation (or of
  // one that would start now).
  std::chrono::steady_clock::time_point _changeDeadline(const QString& conversationId) const;
  // Asks for the claim of `epoch` until the server grants it, answers that
  // the epoch is not its current one, or `deadline` passes (then the
  // server's last refusal, an ApiException). Between two asks it waits as
  // the server's Retry-After says and runs `between`, whose true ends the
  // wait (`moved`).
  enum class ClaimAnswer { granted, behind, ahead, unordered, moved };
  QCoro::Task<ClaimAnswer> _waitForClaim(QString conversationId, quint64 epoch,
                                         std::chrono::steady_clock::time_point deadline,
                                         std::function<QCoro::Task<bool>()> between = {});
  // What a commit operation of the engine gave.
  struct BuiltCommit {
    QByteArray commit;
    std::optional<QByteArray> welcome;
    std::optional<QByteArray> groupInfo;
  };
  // Records the commit this device is about to make from `epoch`, builds it
  // (the engine merges it), records its bytes and posts it with the welcomes
  // for `welcomed` until the server has accepted it. On a server without the
  // commit route the commit goes to `present` (but `ownDevice`) and each
  // welcomed device is activated and sent its welcome, as envelopes.
  // `addMembers` are made members of the conversation on the server once the
  // commit is recorded and before it is built (a refusal then leaves
  // nothing done); the record keeps them, so that an addition stopped after
  // that is finished at the next settle.
  QCoro::Task<void> _commitInOrder(std::shared_ptr<MlsEngine> engine, QString conversationId, uint64_t epoch,
                                   std::function<QCoro::Task<BuiltCommit>()> build, QStringList welcomed,
                                   Json present, QString ownDevice,
                                   QStringList addMembers = {});
  // A recorded commit given to a server without the commit route: the
  // commit to `present` (fetched when `ownDevice` is empty) and each welcome
  // as envelopes, then the record goes.
  QCoro::Task<void> _postUnordered(QString conversationId, PendingCommit record, Json present,
                                   QString ownDevice);
  // Posts the conversation's recorded commit of this device again, if there
  // is one, until the server has accepted it; a commit another device's
  // overtook (or one whose bytes were lost after the engine merged it) is
  // given up: this device rejoins the group and the call fails with
  // `kCommitOvertaken`. True when there was a record. Not `patient`, it
  // waits for no other device's claim: one try, the rest is left to the
  // next pass or group change.
  QCoro::Task<bool> _settlePendingCommit(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                         bool patient = true);
  // The end of a receive pass: the recorded commits of the conversations in
  // which no group change of this device is running are settled.
  QCoro::Task<void> _settlePendingCommits(std::shared_ptr<MlsEngine> engine);
  enum class PostOutcome {
    accepted,    // the server has it (now or before); the record is gone
    superseded,  // another device's commit took the epoch
    claimLost,   // another device holds the epoch's claim now
    unordered,   // the server keeps no commit order
  };
  // A rejoin's external commit the server accepted: merged (once), and the
  // rejoin told in the conversation's archive.
  QCoro::Task<void> _completeRejoin(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                    PendingCommit record);
  QCoro::Task<PostOutcome> _postRecorded(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                         PendingCommit record);
  // Posts a built record until the server accepted it or another device's
  // commit overtook it (then rejoins and fails with `kCommitOvertaken`). A
  // conversation or place in it that is gone drops the record and fails.
  QCoro::Task<PostOutcome> _settleRecorded(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                           PendingCommit record, bool patient = true);
  // Brings this device back into the group after its state left the others':
  // what can still be read is taken in first, then the device rejoins by an
  // external commit from the group information of the server's current
  // epoch, and a notice in the conversation's archive says that messages of
  // the meantime may be missing here.
  // True once rejoined. Fails with the server's last refusal when no
  // attempt got through. When the group information cannot be joined from,
  // a device that was merely behind (its record says so) keeps its state and
  // stays in its epoch: false; any other fails with the engine's refusal.
  QCoro::Task<bool> _rejoin(std::shared_ptr<MlsEngine> engine, QString conversationId, bool patient = true);
  PendingCommits _pendingCommits() const;
  // Commits the proposals the engine holds for the group, if any, and posts
  // the commit to the conversation's other devices.
  QCoro::Task<void> _commitPendingProposals(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                            const MlsIdentity& identity);
  // One receive pass of this device with the app's archive; failures ignored.
  QCoro::Task<void> _receiveQuietly();
  QCoro::Task<void> _addParticipant(QString conversationId, Json contact);
  QCoro::Task<void> _completeParticipant(QString conversationId, Json contact);
  // Removes the leaves in the epoch this device claimed; the commit goes to
  // the conversation's other devices (`present` on a server without the
  // commit route).
  QCoro::Task<void> _removeLeaves(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                  QList<uint32_t> leaves, const Json& present, QString ownDevice,
                                  EpochClaim claim);
  QCoro::Task<void> _syncOwnDevices(QString conversationId);
  struct KeyPackages;
  // Adds the packages' devices to the group: the commit goes to the
  // conversation's other devices, a welcome to each new one, which the server
  // then lists as a device of the conversation.
  // `addMembers`: accounts made members of the conversation on the server
  // with this addition (see `_commitInOrder`).
  QCoro::Task<void> _addDevices(std::shared_ptr<MlsEngine> engine, QString conversationId,
                                const KeyPackages& packages, const Json& present, QString ownDevice,
                                QStringList addMembers = {});
  QCoro::Task<void> _syncRevocations(QString conversationId);
  static std::function<QCoro::Task<BuiltCommit>()> _additionOf(std::shared_ptr<MlsEngine> engine,
                                                               QByteArray group, const MlsIdentity& identity,
                                                               const KeyPackages& packages);
  // Key packages of one device fetched in one change, at most, while the
  // server hands out expired ones.
  static constexpr int kKeyPackageFetches = 3;
  QCoro::Task<QByteArray> _fetchKeyPackage(QString deviceId);
  QCoro::Task<void> _renewKeyPackagesIfDue();
  // The key packages of a conversation's first commit: the contacts' active
  // devices and this account's other ones (but this device).
  QCoro::Task<KeyPackages> _firstAdditionPackages(Json me, QList<Json> contacts);
  // Makes the account a member of the conversation on the server (a member
  // already is fine).
  QCoro::Task<void> _addMember(QString conversationId, QString accountId);
  // Records an addition of these accounts to be finished (see
  // PendingCommit::Kind::addition), and finishes it: an account that is a
  // member on the server gets its missing devices added; one that is not
  // was never added, and is left out.
  QCoro::Task<void> _recordAddition(QString conversationId, QStringList accounts);
  QCoro::Task<void> _finishAdditions(QString conversationId, PendingCommit record);
  // The creator's first commit of the group, stopped inside its build (its
  // welcomes never went out): the group is made again, and the commit.
  QCoro::Task<void> _remakeFirstCommit(std::shared_ptr<MlsEngine> engine, QString conversationId);
  // Posts the body to every device of the list except `exceptDeviceId`.
  QCoro::Task<void> _postToDevices(QString body, QString conversationId, const Json& devices,
                                   QString exceptDeviceId, std::optional<qint64> expiresAtMs);
  MlsIdentityService _identityService() const;

  std::shared_ptr<ClientContext> context_;
};
