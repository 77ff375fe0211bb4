// The lasting state of one client: what the service objects share beyond
// their own lifetime. The app has one for the whole process
// (`ClientContext::process()`); tests make one per simulated device so that
// several clients run side by side in one process, each with its own
// directory, engine, receive lifecycle and chains.
#pragma once

#include <mls/secure_bytes.h>

#include <QHash>
#include <QSet>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/base/completion_signal.h"
#include "core/context/mls_receive_lifecycle.h"

class MlsEngine;
class MlsGroupConfig;

class ClientContext {
 public:
  // An empty directory means the platform's application-support directory,
  // looked up at each use.
  explicit ClientContext(QString supportDirectory = {});
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  // The context of the running app.
  static const std::shared_ptr<ClientContext>& process();

  // Where the engine database and the message archive live.
  QString supportDirectory() const;

  // The client's clock, in milliseconds since the Unix epoch: the system's,
  // moved by `clockOffsetMs` (tests move it forward instead of waiting).
  qint64 nowMs() const;
  qint64 clockOffsetMs = 0;

  // The open engine and the account it belongs to.
  std::shared_ptr<MlsEngine> engine;
  QString engineAccountId;
  // The group configuration, computed on first use.
  std::shared_ptr<MlsGroupConfig> config;

  MlsReceiveLifecycle receiveLifecycle;

  // Archive: the last operation queued per account and conversation, and the
  // pending reading or creation of each account's key.
  std::map<QString, std::shared_ptr<CompletionSignal>> archiveWrites;
  QHash<QString, std::shared_ptr<SharedResult<mls::SecureBytes>>> archiveKeyInitializations;

  // Group changes (member additions and removals, commits of pending
  // proposals, and the encryption that follows them): the last change queued
  // per conversation, so that two of them never build commits on one epoch.
  std::map<QString, std::shared_ptr<CompletionSignal>> groupChanges;
  // When the running group change of a conversation must have got its
  // epoch's claim.
  std::map<QString, std::chrono::steady_clock::time_point> groupChangeDeadlines;
  // Sends of messages: the last one queued per conversation, so that a
  // message whose answer was lost goes again before the next one, once.
  std::map<QString, std::shared_ptr<CompletionSignal>> messageSends;
  // The records of this device's commits not yet accepted (and of its
  // messages waiting for an answer): the last change queued per account.
  std::map<QString, std::shared_ptr<CompletionSignal>> pendingCommitWrites;

  // The conversations whose stopped additions are being finished.
  QSet<QString> finishingAdditions;
  // When this process first held back a commit that refers to a proposal
  // not here yet, by envelope id.
  QHash<QString, qint64> heldSinceMs;
  // When this process last published the device's key packages (its own
  // clock, `nowMs`).
  std::optional<qint64> keyPackagesPublishedAtMs;

  // Single flights of the creation of secrets kept in the secure store, per
  // store key: the device identity and each account's database key.
  QHash<QString, std::shared_ptr<SharedResult<bool>>> secretCreations;

  // Test hook, never set by the app: called in the receive pass right after
  // the engine has answered a message it took, before anything of that
  // message is stored. The crash tests end the process there.
  std::function<void()> afterMessageProcessed;

 private:
  QString supportDirectory_;
};
