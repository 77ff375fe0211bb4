// The engine as the app sees it: initialisation of the binding, the engine
// and signature key pair handles, and the engine operations the app uses.
//
// `Kestrel::init()` must have completed before any other call; until then
// every call fails with a `StateError` and reaches nothing of the library.
// Asynchronous operations return a `QCoro::Task` that completes from the Qt
// event loop of the calling thread; synchronous ones return at once.
// Failures: `EngineError` (the engine's error text), `EnginePanicException`
// (a fault in the library), `StateError`, `ArgumentError`, and
// `EngineReplyException` for a reply of the wrong shape ("unexpected arr length: expect N but see M").
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine_binding/api_types.h"
#include "engine_binding/engine_errors.h"
#include "mls/secure_bytes.h"

class Kestrel {
 public:
  // Locates, loads and checks the engine library, then registers the reply
  // posting. Completes at once once done; a failed attempt leaves nothing
  // behind, so the next call tries again. Calls overlapping a running
  // attempt share its outcome.
  static QCoro::Task<void> init();
  // Whether `init()` has completed in this process.
  static bool isInitialized();
};

// A handle owning one reference to an object of the engine library; the
// reference is released exactly once, when the handle object goes.
class OpaqueHandle {
 public:
  using ReleaseFn = void (*)(uintptr_t);
  OpaqueHandle(uintptr_t address, int64_t externalSize, ReleaseFn release)
      : address_(address), externalSize_(externalSize), release_(release) {}
  ~OpaqueHandle();
  OpaqueHandle(const OpaqueHandle&) = delete;
  OpaqueHandle& operator=(const OpaqueHandle&) = delete;

  uintptr_t address() const { return address_; }
  // The engine's estimate of the object's size.
  int64_t externalSize() const { return externalSize_; }

 private:
  uintptr_t address_;
  int64_t externalSize_;
  ReleaseFn release_;
};

// The retain and release exports of one handle type, looked up once the
// binding is initialised (before that: the not-initialised `StateError`).
struct OpaqueTypeData {
  void (*retain)(uintptr_t);
  void (*release)(uintptr_t);
};

class MlsEngine {
 public:
  virtual ~MlsEngine() = default;

  // Opens (or creates) the engine database at `databasePath` with the
  // 32-byte `databaseKey`.
  static QCoro::Task<std::shared_ptr<MlsEngine>> create(const QString& databasePath,
                                                        const mls::SecureBytes& databaseKey);

  // Closes the database once running operations have finished; later
  // operations fail with "MlsEngine is closed".
  virtual QCoro::Task<void> close() = 0;
  virtual QCoro::Task<CreateGroupResult> createGroup(const MlsGroupConfig& config,
                                                     const mls::SecureBytes& signer,
                                                     const QByteArray& identity,
                                                     const QByteArray& signaturePublicKey,
                                                     const std::optional<QByteArray>& groupId,
                                                     const std::optional<QByteArray>& credential) = 0;
  virtual QCoro::Task<KeyPackageResult> createKeyPackage(MlsCiphersuite ciphersuite,
                                                         const mls::SecureBytes& signer,
                                                         const QByteArray& identity,
                                                         const QByteArray& signaturePublicKey,
                                                         const std::optional<QByteArray>& credential) = 0;
  virtual QCoro::Task<CreateMessageResult> createMessage(
      const QByteArray& groupId, const mls::SecureBytes& signer, const QByteArray& message,
      const std::optional<QByteArray>& authenticatedData) = 0;
  virtual QCoro::Task<ProcessedMessageResult> processMessage(const QByteArray& groupId,
                                                             const QByteArray& message) = 0;
  // `processMessage`; with `externalCommitsResyncOnly` an external commit
  // is taken only as its joiner's resync (exactly one Remove, of the leaf
  // whose signature key signs the commit, and no proposal but that Remove,
  // ExternalInit and PreSharedKey); with `checkProposedKeyPackages` an Add
  // proposal is queued only when its key package is valid, its lifetime
  // aside (left to the committer). Any other is refused with an `EngineError` "Failed to process
  // message: ...".
  virtual QCoro::Task<ProcessedMessageResult> processMessageWithOptions(const QByteArray& groupId,
                                                                        const QByteArray& message,
                                                                        bool externalCommitsResyncOnly,
                                                                        bool checkProposedKeyPackages) = 0;
  // `processMessageWithOptions`, its result kept by the engine, saved with
  // the message's ratchet step, until `releaseKeptResult` for these bytes,
  // the next message processed in the group or a new state of the group:
  // the same bytes given here again meanwhile answer that result once more,
  // so that a process stopped between the engine's answer and the storing
  // of what it carried loses nothing.
  virtual QCoro::Task<ProcessedMessageResult> processMessageKeepingResult(const QByteArray& groupId,
                                                                          const QByteArray& message,
                                                                          bool externalCommitsResyncOnly,
                                                                          bool checkProposedKeyPackages) = 0;
  // What `message` carried is stored: the group's kept result goes when it
  // was kept for these bytes (the message's plaintext with it), and the
  // bytes are refused as used from then on. A result kept for other bytes
  // stays; with none, nothing is written.
  virtual QCoro::Task<void> releaseKeptResult(const QByteArray& groupId, const QByteArray& message) = 0;
  virtual QCoro::Task<void> mergePendingCommit(const QByteArray& groupId) = 0;
  // Removes every row of the group from this engine.
  virtual QCoro::Task<void> deleteGroup(const QByteArray& groupId) = 0;
  // Joins the group from its group information (an MLSMessage) by an
  // external commit, left pending until `mergePendingCommit`. A member whose
  // signature key is in the group already takes its earlier leaf again.
  virtual QCoro::Task<ExternalCommitResult> joinGroupExternalCommit(
      const MlsGroupConfig& config, const QByteArray& groupInfo, const std::optional<QByteArray>& ratchetTree,
      const mls::SecureBytes& signer, const QByteArray& identity, const QByteArray& signaturePublicKey,
      const std::optional<QByteArray>& credential) = 0;
  // The same join step by step, with the commit's authenticated data, and
  // with `ignoreLeafLifetimes` the tree's leaves not held to their
  // lifetimes. Its result's group information, unlike the first form's
  // bare GroupInfo, is an MLSMessage (wire format mls_group_info), as the
  // external joins and `groupInfoSummary` take it.
  virtual QCoro::Task<ExternalCommitResult> joinGroupExternalCommitV2(
      const MlsGroupConfig& config, const QByteArray& groupInfo, const std::optional<QByteArray>& ratchetTree,
      const mls::SecureBytes& signer, const QByteArray& identity, const QByteArray& signaturePublicKey,
      const std::optional<QByteArray>& authenticatedData, bool ignoreLeafLifetimes,
      const std::optional<QByteArray>& credential) = 0;
  virtual QCoro::Task<JoinGroupResult> joinGroupFromWelcome(const MlsGroupConfig& config,
                                                            const QByteArray& welcome,
                                                            const std::optional<QByteArray>& ratchetTree,
                                                            const mls::SecureBytes& signer) = 0;
  // The same join; with `ignoreLeafLifetimes` the tree's leaves are not held
  // to their lifetimes (a group whose members' leaves expired long ago).
  virtual QCoro::Task<JoinGroupResult> joinGroupFromWelcomeWithOptions(
      const MlsGroupConfig& config, const QByteArray& welcome, const std::optional<QByteArray>& ratchetTree,
      const mls::SecureBytes& signer, bool ignoreLeafLifetimes) = 0;
  // What a welcome for one of this engine's key packages says of its group,
  // without joining: nothing is written and the key package stays usable.
  virtual QCoro::Task<MlsWelcomeInfo> inspectWelcome(const MlsGroupConfig& config,
                                                     const QByteArray& welcome) = 0;
  virtual QCoro::Task<AddMembersResult> addMembers(const QByteArray& groupId, const mls::SecureBytes& signer,
                                                   const QList<QByteArray>& keyPackages) = 0;
  virtual QCoro::Task<CommitResult> removeMembers(const QByteArray& groupId, const mls::SecureBytes& signer,
                                                  const QList<uint32_t>& leafIndices) = 0;
  // One commit of the proposals the group holds, merged at once.
  virtual QCoro::Task<CommitResult> commitToPendingProposals(const QByteArray& groupId,
                                                             const mls::SecureBytes& signer) = 0;
  virtual QCoro::Task<bool> groupHasPendingProposals(const QByteArray& groupId) = 0;
  virtual QCoro::Task<uint64_t> groupEpoch(const QByteArray& groupId) = 0;
  // The group context of the group's epoch, and that epoch's confirmation
  // tag (as a TLS opaque: its length, then its bytes).
  virtual QCoro::Task<MlsGroupContextInfo> exportGroupContext(const QByteArray& groupId) = 0;
  virtual QCoro::Task<QByteArray> groupConfirmationTag(const QByteArray& groupId) = 0;
  virtual QCoro::Task<QList<MlsMemberInfo>> groupMembers(const QByteArray& groupId) = 0;
  virtual QCoro::Task<uint32_t> groupOwnIndex(const QByteArray& groupId) = 0;
  virtual QCoro::Task<bool> groupIsActive(const QByteArray& groupId) = 0;
};

class MlsEngineImpl final : public MlsEngine, public OpaqueHandle {
 public:
  // Takes over the one reference that a reply handed to the app.
  MlsEngineImpl(uintptr_t address, int64_t externalSize);

  static const OpaqueTypeData& kStaticData();

  QCoro::Task<void> close() override;
  QCoro::Task<CreateGroupResult> createGroup(const MlsGroupConfig& config, const mls::SecureBytes& signer,
                                             const QByteArray& identity, const QByteArray& signaturePublicKey,
                                             const std::optional<QByteArray>& groupId,
                                             const std::optional<QByteArray>& credential) override;
  QCoro::Task<KeyPackageResult> createKeyPackage(MlsCiphersuite ciphersuite, const mls::SecureBytes& signer,
                                                 const QByteArray& identity,
                                                 const QByteArray& signaturePublicKey,
                                                 const std::optional<QByteArray>& credential) override;
  QCoro::Task<CreateMessageResult> createMessage(const QByteArray& groupId, const mls::SecureBytes& signer,
                                                 const QByteArray& message,
                                                 const std::optional<QByteArray>& authenticatedData) override;
  QCoro::Task<ProcessedMessageResult> processMessage(const QByteArray& groupId,
                                                     const QByteArray& message) override;
  QCoro::Task<ProcessedMessageResult> processMessageWithOptions(const QByteArray& groupId,
                                                                const QByteArray& message,
                                                                bool externalCommitsResyncOnly,
                                                                bool checkProposedKeyPackages) override;
  QCoro::Task<ProcessedMessageResult> processMessageKeepingResult(const QByteArray& groupId,
                                                                  const QByteArray& message,
                                                                  bool externalCommitsResyncOnly,
                                                                  bool checkProposedKeyPackages) override;
  QCoro::Task<void> releaseKeptResult(const QByteArray& groupId, const QByteArray& message) override;
  QCoro::Task<void> mergePendingCommit(const QByteArray& groupId) override;
  QCoro::Task<void> deleteGroup(const QByteArray& groupId) override;
  QCoro::Task<ExternalCommitResult> joinGroupExternalCommit(
      const MlsGroupConfig& config, const QByteArray& groupInfo, const std::optional<QByteArray>& ratchetTree,
      const mls::SecureBytes& signer, const QByteArray& identity, const QByteArray& signaturePublicKey,
      const std::optional<QByteArray>& credential) override;
  QCoro::Task<ExternalCommitResult> joinGroupExternalCommitV2(
      const MlsGroupConfig& config, const QByteArray& groupInfo, const std::optional<QByteArray>& ratchetTree,
      const mls::SecureBytes& signer, const QByteArray& identity, const QByteArray& signaturePublicKey,
      const std::optional<QByteArray>& authenticatedData, bool ignoreLeafLifetimes,
      const std::optional<QByteArray>& credential) override;
  QCoro::Task<JoinGroupResult> joinGroupFromWelcome(const MlsGroupConfig& config, const QByteArray& welcome,
                                                    const std::optional<QByteArray>& ratchetTree,
                                                    const mls::SecureBytes& signer) override;
  QCoro::Task<JoinGroupResult> joinGroupFromWelcomeWithOptions(const MlsGroupConfig& config,
                                                               const QByteArray& welcome,
                                                               const std::optional<QByteArray>& ratchetTree,
                                                               const mls::SecureBytes& signer,
                                                               bool ignoreLeafLifetimes) override;
  QCoro::Task<MlsWelcomeInfo> inspectWelcome(const MlsGroupConfig& config,
                                             const QByteArray& welcome) override;
  QCoro::Task<AddMembersResult> addMembers(const QByteArray& groupId, const mls::SecureBytes& signer,
                                           const QList<QByteArray>& keyPackages) override;
  QCoro::Task<CommitResult> removeMembers(const QByteArray& groupId, const mls::SecureBytes& signer,
                                          const QList<uint32_t>& leafIndices) override;
  QCoro::Task<CommitResult> commitToPendingProposals(const QByteArray& groupId,
                                                     const mls::SecureBytes& signer) override;
  QCoro::Task<bool> groupHasPendingProposals(const QByteArray& groupId) override;
  QCoro::Task<uint64_t> groupEpoch(const QByteArray& groupId) override;
  QCoro::Task<MlsGroupContextInfo> exportGroupContext(const QByteArray& groupId) override;
  QCoro::Task<QByteArray> groupConfirmationTag(const QByteArray& groupId) override;
  QCoro::Task<QList<MlsMemberInfo>> groupMembers(const QByteArray& groupId) override;
  QCoro::Task<uint32_t> groupOwnIndex(const QByteArray& groupId) override;
  QCoro::Task<bool> groupIsActive(const QByteArray& groupId) override;
};

// What an MLS message's outer header claims, read without any key
// (synchronous): its content type ("application", "proposal" or "commit")
// and its epoch. An `EngineError` for bytes that are no protocol message.
QString mlsMessageContentType(const QByteArray& message);
uint64_t mlsMessageEpoch(const QByteArray& message);

// A group information (an MLSMessage of wire format mls_group_info, as the
// external joins take it) checked in itself, synchronously: the signer's key
// is the key an external join of the same bytes verifies them with. An
// `EngineError` "Invalid group info: ..." otherwise.
GroupInfoSummary groupInfoSummary(const QByteArray& groupInfoMessage);

// The validity of a key package (synchronous). An `EngineError` "Failed to
// validate key package: ..." for one that is invalid or outside its
// lifetime now.
KeyPackageLifetime keyPackageLifetime(const QByteArray& keyPackage);

class MlsSignatureKeyPair {
 public:
  virtual ~MlsSignatureKeyPair() = default;

  // A new key pair for the ciphersuite's signature scheme (synchronous).
  static std::shared_ptr<MlsSignatureKeyPair> generate(MlsCiphersuite ciphersuite);

  virtual QByteArray publicKey() const = 0;
  // A copy of the private key in app memory, wiped when released.
  virtual mls::SecureBytes privateKey() const = 0;
};

class MlsSignatureKeyPairImpl final : public MlsSignatureKeyPair, public OpaqueHandle {
 public:
  MlsSignatureKeyPairImpl(uintptr_t address, int64_t externalSize);

  static const OpaqueTypeData& kStaticData();

  QByteArray publicKey() const override;
  mls::SecureBytes privateKey() const override;
};

// The `SerializableSigner` document of a key pair (synchronous), wiped when
// released.
mls::SecureBytes serializeSigner(MlsCiphersuite ciphersuite, const mls::SecureBytes& privateKey,
                                 const QByteArray& publicKey);
