// This device's commits that the server has not accepted yet. The engine
// merges a commit of this device when it builds it, so a commit that never
// reached the server leaves this device in an epoch nobody else has. Each
// commit is therefore recorded before the engine is asked to build it, its
// bytes once it is built, and the record goes only when the server has
// accepted the commit: after a crash, a lost answer or a cut network the same
// commit is posted again before anything else happens in the conversation
// (docs/group-commits.md).
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "core/base/json_value.h"
#include "core/context/client_context.h"
#include "core/storage/secure_storage.h"

struct PendingCommit {
  enum class Kind {
    commit,  // a commit of this device's group
    rejoin,  // an external commit that brings this device back into the group
    // An addition of members whose commit never went out: the accounts may
    // be members on the server without their devices in the group. Nothing
    // is built; the addition is made again.
    addition,
  };
  quint64 epoch = 0;  // the epoch it is made from
  Kind kind = Kind::commit;
  // False while the engine builds it: the commit may or may not be merged,
  // and its bytes are not known.
  bool built = false;
  // A rejoin of a device whose state is the group's of an earlier epoch (it
  // could not take the group's next commit): when the group cannot be
  // joined, it may stay where it is.
  bool behind = false;
  // A rejoin of a device one epoch ahead of the server's accepted commit of
  // its epoch's predecessor (the server lost this device's commit): when
  // the group cannot be joined, it stays where it is as well.
  bool ahead = false;
  // A rejoin trusts only group information signed by another member of this
  // device's own last state of the group, of that state's epoch or later:
  // those members' signature keys (base64) and that epoch, kept before the
  // state is deleted.
  QStringList trusted;
  std::optional<quint64> fromEpoch;
  QString commit;                           // the commit's envelope body
  std::optional<QString> groupInfo;         // of the new epoch, base64
  QList<QPair<QString, QString>> welcomes;  // device id, welcome envelope body
  // Accounts the commit makes members of the conversation on the server, in
  // the step that welcomes their devices.
  QStringList addMembers;

  Json toJson() const;
  // None for a record of another form.
  static std::optional<PendingCommit> fromJson(const Json& json);
};

// The records of one account, kept in the secure store under one key; every
// change of them goes through one chain per account.
class PendingCommits {
 public:
  PendingCommits(SecureStorage storage, std::shared_ptr<ClientContext> context, QString accountId);

  QCoro::Task<std::optional<PendingCommit>> get(QString conversationId) const;
  // Every record, by conversation.
  QCoro::Task<QHash<QString, PendingCommit>> all() const;
  QCoro::Task<void> put(QString conversationId, PendingCommit commit) const;
  QCoro::Task<void> remove(QString conversationId) const;

 private:
  QCoro::Task<Json> _read() const;
  QCoro::Task<void> _change(std::function<void(Json&)> edit) const;

  SecureStorage storage_;
  std::shared_ptr<ClientContext> context_;
  QString accountId_;
};
