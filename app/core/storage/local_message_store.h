// The local message archive: one AES-256-GCM encrypted file per account and
// conversation holding the conversation's messages, oldest first, and beside
// it the conversation's journal of received messages not yet folded into it.
#pragma once

#include <mls/secure_bytes.h>

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/base/completion_signal.h"
#include "core/base/json_values.h"
#include "core/context/client_context.h"
#include "core/storage/aes_gcm.h"
#include "core/storage/secure_storage.h"

// One archived message.
struct LocalMessage {
  static constexpr int kMaxReactionIds = 512;

  QString id;
  QString text;  // for an attachment, its file name
  qint64 sentAt = 0;
  bool outgoing = false;
  std::optional<QString> sender;
  std::optional<Json> attachment;  // the attachment descriptor object
  std::optional<qint64> expiresAt;
  bool viewOnce = false;
  std::optional<QString> replyTo;
  qint64 reactionCount = 0;
  QStringList reactionIds;

  // The archive's JSON form, keys in a fixed order, optional keys left out.
  Json toJson() const;
  // Reads the archive's JSON form of one message (an object). A number key
  // holding something else than a number is a TypeFailure.
  static LocalMessage fromJson(const Json& json);

  // An outgoing view-once message keeps neither its text nor its attachment
  // in the sender's archive; every other message is kept as it is.
  LocalMessage sanitizedForLocalStorage() const;
  bool needsSanitizing() const;

  // This message with one more reaction, or the same message when the id is
  // malformed, already counted, or the message holds the maximum of ids.
  LocalMessage withReaction(const QString& reactionId) const;

  // Whether a peer's identifier matches "^[A-Za-z0-9_-]{1,128}$".
  static bool isValidReactionId(const QString& id);

  bool operator==(const LocalMessage& other) const = default;
};

class LocalMessageStore {
 public:
  static constexpr int kMaxMessages = 5000;

  // The archive's files live under the context's directory and its
  // per-conversation order is the context's.
  explicit LocalMessageStore(SecureStorage storage = SecureStorage(),
                             std::shared_ptr<ClientContext> context = ClientContext::process());

  // The conversation's messages, oldest first, with expired ones purged (the
  // file is rewritten when anything was purged or cleaned).
  QCoro::Task<QList<LocalMessage>> load(QString accountId, QString conversationId);
  // Stores a message at the end; false when it has expired or its id is
  // already stored.
  QCoro::Task<bool> append(QString accountId, QString conversationId, LocalMessage message);
  // Stores several messages at the end with one rewrite of the file, as
  // `append` would one after the other; answers for each whether it was
  // stored.
  QCoro::Task<QList<bool>> appendAll(QString accountId, QString conversationId, QList<LocalMessage> batch);
  // Counts a reaction on the first message with the target id; true when it
  // was counted.
  QCoro::Task<bool> addReaction(QString accountId, QString conversationId, QString targetId,
                                QString reactionId);
  // Drops every message with the id.
  QCoro::Task<> remove(QString accountId, QString conversationId, QString messageId);
  // Deletes the conversation's archive file, its temporary file and its
  // older secure-store form.
  QCoro::Task<> clearConversation(QString accountId, QString conversationId);
  // Loads, and so purges, every archive of the account. Files that are not
  // archives of the expected form are passed over.
  QCoro::Task<> purgeExpiredForAccount(QString accountId);

  // A decoded archive must be a list of objects; returns it, or fails with
  // the FormatException "Format d’archive de messages invalide".
  static const Json& validateDecodedArchive(const Json& decoded);

  // Received messages stored one at a time, each flushed to disk at once
  // (below).
  class Journal;

 private:
  template <typename T>
  QCoro::Task<T> _exclusive(QString accountId, QString conversationId,
                            std::function<QCoro::Task<T>()> action);

  // The account's key as one operation uses it: read from the store at the
  // operation's first need, wiped when the operation ends.
  struct OperationKey {
    mls::SecureBytes key;
    bool loaded = false;
  };
  QCoro::Task<> _loadKey(OperationKey& key, QString accountId);

  QCoro::Task<mls::SecureBytes> _accountKey(QString accountId);
  QCoro::Task<mls::SecureBytes> _readOrCreateAccountKey(QString accountId);
  // What a read found besides the messages.
  struct Loaded {
    QList<LocalMessage> messages;
    // The archive is to be written again (messages purged, cleaned, or
    // taken from the journal); the caller writes it when it asked to.
    bool changed = false;
    qint64 journalLength = -1;  // the journal's sound length; -1: none
    qint64 journalRecords = 0;  // the records it holds there
  };
  enum class Rewrite { now, byCaller };
  // Reads the archive and the journal. A journal that belongs to an older
  // form of the archive (already folded in) is deleted; one that does not
  // read whole is never deleted: what it holds before the fault is folded
  // in, and the file is kept aside.
  QCoro::Task<Loaded> _read(QString accountId, QString conversationId, OperationKey& key, Rewrite rewrite);
  QCoro::Task<QList<LocalMessage>> _loadUnlocked(QString accountId, QString conversationId,
                                                 OperationKey& key);
  // Writes the archive, then deletes the journal: every write holds what the
  // journal held. With a fault, the journal is kept aside instead.
  QCoro::Task<> _write(QString accountId, QString conversationId, QList<LocalMessage> messages,
                       OperationKey& key, std::optional<QString> journalFault = std::nullopt);

  static QString _chainKey(const QString& accountId, const QString& conversationId);
  QString _accountDirectory(const QString& accountId) const;
  QString _file(const QString& accountId, const QString& conversationId) const;
  static QString _journalFile(const QString& archiveFile);

  // Lasting, in the context: the last operation queued per conversation, and
  // the pending reading or creation of each account's key.
  std::map<QString, std::shared_ptr<CompletionSignal>>& _pendingWrites();
  QHash<QString, std::shared_ptr<SharedResult<mls::SecureBytes>>>& _keyInitializations();

  SecureStorage storage;
  AesGcm aes;
  std::shared_ptr<ClientContext> context_;
};

// Received messages stored one at a time, each written to its
// conversation's journal and flushed to disk before `append` answers.
// Reads include the journal, and the next write of the archive folds it
// in. The account's key is read once, at the first need, and wiped when
// the journal object goes: one receive pass uses one.
class LocalMessageStore::Journal {
 public:
  Journal(LocalMessageStore store, QString accountId);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Reads what the conversation holds already, and the key, ahead of an
  // append, so that the append itself only writes.
  QCoro::Task<> prepare(QString conversationId);
  // As `LocalMessageStore::append`: false when the message has expired or
  // its id is already stored (archive or journal).
  QCoro::Task<bool> append(QString conversationId, LocalMessage message);
  // Folds the conversation's journal into its archive (one write), when
  // there is one.
  QCoro::Task<> fold(QString conversationId);

 private:
  // What this journal knows of a conversation's files after its last
  // operation there; another operation in between changes the files and
  // makes it read them again.
  struct Known {
    bool read = false;
    QByteArray archiveNonce;    // empty: no archive
    qint64 journalLength = -1;  // -1: no journal
    qint64 records = 0;         // the journal's records
    QSet<QString> ids;
  };

  // What the conversation's files hold now, read again when they changed.
  QCoro::Task<Known> _current(QString conversationId);

  LocalMessageStore store_;
  QString accountId_;
  OperationKey key_;
  QHash<QString, Known> known_;
};
