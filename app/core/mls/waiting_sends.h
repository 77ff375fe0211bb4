// This device's messages whose post got no answer: the server may have
// stored them for every device of the group, or for none. Each is kept, the
// exact request (its id and envelope body) and what it says, until the
// server answers: posted again under the same request id, the server stores
// it once or answers that it has it already, so that the sender's history
// shows it once, as waiting until then, and never as a failure while the
// others may have it (docs/group-commits.md, "Messages").
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include "core/base/json_value.h"
#include "core/context/client_context.h"
#include "core/storage/local_message_store.h"
#include "core/storage/secure_storage.h"

struct WaitingSend {
  QString requestId;
  QString body;                         // the envelope body as posted
  std::optional<qint64> expiresAtMs;    // the expiry posted with it
  Json payload;                         // the application payload, to encrypt again
  std::optional<LocalMessage> message;  // as the sender's archive keeps it (none for a reaction)
  // The server's answer when it refused the request for good (nobody has
  // the message): the user sends it again or drops it.
  std::optional<QString> refusal;

  // The id of the message the payload carries.
  QString messageId() const;

  Json toJson() const;
  // None for a record of another form.
  static std::optional<WaitingSend> fromJson(const Json& json);
};

// The waiting sends of one account, by conversation in the order they were
// sent, kept in the secure store under one key; every change of them goes
// through one chain per account.
class WaitingSends {
 public:
  WaitingSends(SecureStorage storage, std::shared_ptr<ClientContext> context, QString accountId);

  QCoro::Task<QList<WaitingSend>> list(QString conversationId) const;
  // Replaces the conversation's record of the same message, or adds it at
  // the end.
  QCoro::Task<void> put(QString conversationId, WaitingSend send) const;
  QCoro::Task<void> remove(QString conversationId, QString messageId) const;

 private:
  QCoro::Task<Json> _read() const;
  QCoro::Task<void> _change(std::function<void(Json&)> edit) const;

  SecureStorage storage_;
  std::shared_ptr<ClientContext> context_;
  QString accountId_;
};
