// The engine operations the app uses, each one row of the operation table
// called through the binding, and the handle objects.
#include <array>
#include <mutex>
#include <vector>

#include "engine_binding/binding_handler.h"
#include "engine_binding/decoders.h"
#include "engine_binding/kestrel.h"

namespace entry = ::kestrel_wire::entry;
using namespace engine_binding;

// ---- Text forms of the enumerations ----------------------------------------

namespace {

// Turns an enumerator into "type.name" by using its numeric value as an index into `names`. The
// value 1 with the wire format table gives "MlsWireFormatPolicy.ciphertext"; a value of 2 there is
// past the end and gives "MlsWireFormatPolicy.?" instead of reading beyond the array.
template <std::size_t N, typename E>
QString textOf(const char* type, const std::array<const char*, N>& names, E value) {
  // A negative value becomes a very large unsigned one here, so the single `i < N` test below
  // covers both ends of the range.
  const auto i = static_cast<std::size_t>(value);
  return QString::fromLatin1(type) + QLatin1Char('.') + QString::fromLatin1(i < N ? names[i] : "?");
}

// The position in this table is the enumerator's numeric value, so a new or moved enumerator needs
// the same change here, or other suites get the wrong name. Too many names for the stated size do
// not compile, but too few do: the missing entries are null pointers, and `textOf` then yields
// nothing after the dot rather than "?".
constexpr std::array<const char*, 13> kCiphersuiteNames = {
    "mls128DhkemX25519Aes128GcmSha256Ed25519",    "mls128DhkemX25519Chacha20Poly1305Sha256Ed25519",
    "mls128DhkemP256Aes128GcmSha256P256",         "mls256XwingChacha20Poly1305Sha256Ed25519",
    "mls192Mlkem1024Aes256GcmSha384P384",         "mls128Mlkem768X25519Aes256GcmSha384Ed25519",
    "mls128Mlkem768X25519Aes128GcmSha256Ed25519", "mls128Mlkem768Aes256GcmSha384P256",
    "mls192Mlkem768Aes256GcmSha384Mldsa65",       "mls128Mlkem768X25519Chacha20Poly1305Sha384Mldsa44",
    "mls256Mlkem1024Aes256GcmSha512Mldsa87",      "mls256Mlkem1024Aes256GcmSha384Mldsa87",
    "mls128Mlkem768Aes256GcmSha384Ed25519",
};
constexpr std::array<const char*, 2> kWireFormatPolicyNames = {"plaintext", "ciphertext"};
constexpr std::array<const char*, 3> kProcessedMessageTypeNames = {"application", "proposal", "stagedCommit"};
// Ordered by numeric value like the tables above. "custom" is an ordinary entry at index 7, not a
// catch-all: a value of 8 or more reads as "?".
constexpr std::array<const char*, 8> kProposalTypeNames = {
    "add", "remove", "update", "preSharedKey", "reinit", "externalInit", "groupContextExtensions", "custom"};

}  // namespace

QString toString(MlsCiphersuite value) { return textOf("MlsCiphersuite", kCiphersuiteNames, value); }
QString toString(MlsWireFormatPolicy value) {
  return textOf("MlsWireFormatPolicy", kWireFormatPolicyNames, value);
}
QString toString(ProcessedMessageType value) {
  return textOf("ProcessedMessageType", kProcessedMessageTypeNames, value);
}
QString toString(MlsProposalType value) { return textOf("MlsProposalType", kProposalTypeNames, value); }

// ---- Handles -----------------------------------------------------------------

namespace {

// Looks up both exports of one handle type, with the empty `Tag` object serving only to choose the
// overload. It keeps nothing itself; the `kStaticData()` functions hold the result so that the
// lookup is not repeated for each handle.
template <typename Tag>
OpaqueTypeData typeData() {
  EngineLibWire& wire = api().wire();
  // Filled by position, retain first. Both members have the same function type, so swapping them
  // would compile, and letting a handle go would then add a reference instead of dropping one.
  return {wire.retain(Tag{}), wire.release(Tag{})};
}

// Stands in the handle position of calls that belong to no library object; methods of a handle
// pass `address()` there. `OpaqueHandle` treats the same zero as nothing to release.
constexpr uintptr_t kNoHandle = 0;

}  // namespace

// The new object takes over the reference named in the payload without retaining it again, so a
// payload must be decoded once only: two objects made from it would each release the same
// reference. Copies of the returned pointer are harmless, as they share one handle object.
std::shared_ptr<MlsEngine> engine_binding::dco_decode_handle_MlsEngine::operator()(
    const HostValue& payload) const {
  const HandlePayload h = dco_decode_handle_payload(payload);
  return std::make_shared<MlsEngineImpl>(h.address, h.externalSize);
}

std::shared_ptr<MlsSignatureKeyPair> engine_binding::dco_decode_handle_MlsSignatureKeyPair::operator()(
    const HostValue& payload) const {
  const HandlePayload h = dco_decode_handle_payload(payload);
  return std::make_shared<MlsSignatureKeyPairImpl>(h.address, h.externalSize);
}

// Runs when the last `shared_ptr` to the handle goes, on whichever thread that happens. A null
// function or a zero address releases nothing. Destructors are noexcept, so an exception leaving
// `release_` would end the process.
OpaqueHandle::~OpaqueHandle() {
  if (release_ != nullptr && address_ != 0) release_(address_);
}

// The static is filled on the first call, and the language makes concurrent first calls wait for
// one another. If `typeData` throws because the binding is not initialised, the static stays unset
// and the next call tries again, so a call made too early does no lasting harm.
const OpaqueTypeData& MlsEngineImpl::kStaticData() {
  static const OpaqueTypeData data = typeData<handle_tag::MlsEngine>();
  return data;
}

const OpaqueTypeData& MlsSignatureKeyPairImpl::kStaticData() {
  static const OpaqueTypeData data = typeData<handle_tag::MlsSignatureKeyPair>();
  return data;
}

namespace {

// An engine let go by the process's exit handlers is left to the end of the
// process: the engine library's own teardown may have begun by then, and
// closing the database under it faults. Engines are closed while the app
// runs (`MlsEngine::close`); a closed engine holds no database any more.
void releaseEngine(uintptr_t address) {
  // Asked at the moment of release and not when the handle is made, because an engine created
  // while the app runs may be let go only during exit.
  if (EngineLib::hasApplicationEnded()) {
    // Kept, and seen as kept, until the process ends.
    static auto* mutex = new std::mutex;
    // Allocated with `new` and never deleted on purpose. A plain static vector would be destroyed
    // during exit, perhaps before the last engine handle goes, and the push below would then touch
    // a dead object.
    static auto* kept = new std::vector<uintptr_t>;
    // Handles can go on several threads at once, and the vector has no locking of its own.
    const std::lock_guard lock(*mutex);
    kept->push_back(address);
    return;
  }
  MlsEngineImpl::kStaticData().release(address);
}

}  // namespace

// Passes `releaseEngine` rather than the library's export, so the exit check is made for every
// engine. Nothing is looked up here; the export is fetched when an engine is first really
// released.
MlsEngineImpl::MlsEngineImpl(uintptr_t address, int64_t externalSize)
    : OpaqueHandle(address, externalSize, &releaseEngine) {}

// Unlike an engine, a key pair holds the library's release export directly, so it is released with
// no exit check. The lookup therefore happens while the handle is being constructed, which needs
// an initialised binding.
MlsSignatureKeyPairImpl::MlsSignatureKeyPairImpl(uintptr_t address, int64_t externalSize)
    : OpaqueHandle(address, externalSize, kStaticData().release) {}

// ---- Synchronous operations -------------------------------------------------

MlsGroupConfig MlsGroupConfig::defaultConfig(MlsCiphersuite ciphersuite) {
  // The defaults come from the library's reply; none are set on this side.
  return callSync<entry::mls_group_config_default_config>(dco_decode_mls_group_config{}, false, kNoHandle,
                                                          ciphersuite);
}

std::shared_ptr<MlsSignatureKeyPair> MlsSignatureKeyPair::generate(MlsCiphersuite ciphersuite) {
  // The reply carries a handle, which the decoder wraps in an `MlsSignatureKeyPairImpl`. The
  // private key stays with the library until `privateKey()` asks for a copy.
  return callSync<entry::MlsSignatureKeyPair_generate>(dco_decode_handle_MlsSignatureKeyPair{}, true,
                                                       kNoHandle, ciphersuite);
}

QByteArray MlsSignatureKeyPairImpl::publicKey() const {
  return callSync<entry::MlsSignatureKeyPair_public_key>(dco_decode_list_prim_u_8_strict{}, false, address());
}

mls::SecureBytes MlsSignatureKeyPairImpl::privateKey() const {
  // Uses the secret decoder, which yields `SecureBytes`. The plain one used by `publicKey()` would
  // leave the key in an ordinary `QByteArray`. Each call fetches a fresh copy, so hold the result
  // no longer than needed.
  return callSync<entry::MlsSignatureKeyPair_private_key>(dco_decode_secret_list_prim_u_8_strict{}, false,
                                                          address());
}

mls::SecureBytes serializeSigner(MlsCiphersuite ciphersuite, const mls::SecureBytes& privateKey,
                                 const QByteArray& publicKey) {
  // The private key goes into this document, so the result is decoded as a secret too.
  return callSync<entry::serialize_signer>(dco_decode_secret_list_prim_u_8_strict{}, true, kNoHandle,
                                           ciphersuite, privateKey, publicKey);
}

QString mlsMessageContentType(const QByteArray& message) {
  return callSync<entry::mls_message_content_type>(dco_decode_String{}, true, kNoHandle, message);
}

uint64_t mlsMessageEpoch(const QByteArray& message) {
  return callSync<entry::mls_message_extract_epoch>(dco_decode_u_64{}, true, kNoHandle, message);
}

GroupInfoSummary groupInfoSummary(const QByteArray& groupInfoMessage) {
  return callSync<entry::mls_group_info_summary>(dco_decode_group_info_summary{}, true, kNoHandle,
                                                 groupInfoMessage);
}

KeyPackageLifetime keyPackageLifetime(const QByteArray& keyPackage) {
  // The verdict holds for the moment of the call: the same bytes can pass now and fail once their
  // lifetime has ended, so an earlier success does not replace a new check.
  return callSync<entry::key_package_lifetime>(dco_decode_key_package_lifetime{}, true, kNoHandle,
                                               keyPackage);
}

// ---- Asynchronous operations -----------------------------------------------

QCoro::Task<std::shared_ptr<MlsEngine>> MlsEngine::create(const QString& databasePath,
                                                          const mls::SecureBytes& databaseKey) {
  // Like the operations below, this is a plain function returning the task of `callAsync`, not a
  // coroutine. Adding a `co_await` here would make it one whose frame keeps `databasePath` and
  // `databaseKey` as references, which could dangle after a suspension.
  return callAsync<entry::MlsEngine_create>(dco_decode_handle_MlsEngine{}, kNoHandle, databasePath,
                                            databaseKey);
}

QCoro::Task<void> MlsEngineImpl::close() {
  // Closing does not give up the reference: `address()` stays as it was and the destructor still
  // releases it. Later calls therefore still reach the library, which refuses them.
  return callAsync<entry::MlsEngine_close>(dco_decode_unit{}, address());
}

QCoro::Task<CreateGroupResult> MlsEngineImpl::createGroup(const MlsGroupConfig& config,
                                                          const mls::SecureBytes& signer,
                                                          const QByteArray& identity,
                                                          const QByteArray& signaturePublicKey,
                                                          const std::optional<QByteArray>& groupId,
                                                          const std::optional<QByteArray>& credential) {
  // `identity` and `signaturePublicKey` share a type, as do `groupId` and `credential`. The
  // compiler cannot notice a swap within either pair, so check the order against the table's row
  // when changing this call.
  return callAsync<entry::MlsEngine_create_group>(dco_decode_create_group_result{}, address(), config, signer,
                                                  identity, signaturePublicKey, groupId, credential);
}

QCoro::Task<KeyPackageResult> MlsEngineImpl::createKeyPackage(MlsCiphersuite ciphersuite,
                                                              const mls::SecureBytes& signer,
                                                              const QByteArray& identity,
                                                              const QByteArray& signaturePublicKey,
                                                              const std::optional<QByteArray>& credential) {
  return callAsync<entry::MlsEngine_create_key_package>(dco_decode_key_package_result{}, address(),
                                                        ciphersuite, signer, identity, signaturePublicKey,
                                                        credential);
}

QCoro::Task<CreateMessageResult> MlsEngineImpl::createMessage(
    const QByteArray& groupId, const mls::SecureBytes& signer, const QByteArray& message,
    const std::optional<QByteArray>& authenticatedData) {
  return callAsync<entry::MlsEngine_create_message>(dco_decode_create_message_result{}, address(), groupId,
                                                    signer, message, authenticatedData);
}

QCoro::Task<ProcessedMessageResult> MlsEngineImpl::processMessage(const QByteArray& groupId,
                                                                  const QByteArray& message) {
  return callAsync<entry::MlsEngine_process_message>(dco_decode_processed_message_result{}, address(),
                                                     groupId, message);
}

QCoro::Task<ProcessedMessageResult> MlsEngineImpl::processMessageWithOptions(const QByteArray& groupId,
                                                                             const QByteArray& message,
                                                                             bool externalCommitsResyncOnly,
                                                                             bool checkProposedKeyPackages) {
  // The two switches are both `bool` and stand side by side, so exchanging them compiles and
  // silently applies the wrong check.
  return callAsync<entry::MlsEngine_process_message_with_options>(
      dco_decode_processed_message_result{}, address(), groupId, message, externalCommitsResyncOnly,
      checkProposedKeyPackages);
}

QCoro::Task<ProcessedMessageResult> MlsEngineImpl::processMessageKeepingResult(
    const QByteArray& groupId, const QByteArray& message, bool externalCommitsResyncOnly,
    bool checkProposedKeyPackages) {
  // Callers store what the result carries first and call `releaseKeptResult` with the same bytes
  // afterwards; releasing first would give up the chance to ask again after a crash.
  return callAsync<entry::MlsEngine_process_message_keeping_result>(
      dco_decode_processed_message_result{}, address(), groupId, message, externalCommitsResyncOnly,
      checkProposedKeyPackages);
}

QCoro::Task<void> MlsEngineImpl::releaseKeptResult(const QByteArray& groupId, const QByteArray& message) {
  // The message bytes tell the library which result is meant. If A was processed and then B in the
  // same group, the kept result is B's, and a late release for A leaves it in place.
  return callAsync<entry::MlsEngine_release_kept_result>(dco_decode_unit{}, address(), groupId, message);
}

QCoro::Task<void> MlsEngineImpl::mergePendingCommit(const QByteArray& groupId) {
  // Completes a join made by external commit. `commitToPendingProposals` merges its own commit and
  // needs no call here.
  return callAsync<entry::MlsEngine_merge_pending_commit>(dco_decode_unit{}, address(), groupId);
}

QCoro::Task<void> MlsEngineImpl::deleteGroup(const QByteArray& groupId) {
  return callAsync<entry::MlsEngine_delete_group>(dco_decode_unit{}, address(), groupId);
}

QCoro::Task<ExternalCommitResult> MlsEngineImpl::joinGroupExternalCommit(
    const MlsGroupConfig& config, const QByteArray& groupInfo, const std::optional<QByteArray>& ratchetTree,
    const mls::SecureBytes& signer, const QByteArray& identity, const QByteArray& signaturePublicKey,
    const std::optional<QByteArray>& credential) {
  return callAsync<entry::MlsEngine_join_group_external_commit>(
      dco_decode_external_commit_result{}, address(), config, groupInfo, ratchetTree, signer, identity,
      signaturePublicKey, credential);
}

// The table's row takes the credential before the lifetime switch and the
// authenticated data.
QCoro::Task<ExternalCommitResult> MlsEngineImpl::joinGroupExternalCommitV2(
    const MlsGroupConfig& config, const QByteArray& groupInfo, const std::optional<QByteArray>& ratchetTree,
    const mls::SecureBytes& signer, const QByteArray& identity, const QByteArray& signaturePublicKey,
    const std::optional<QByteArray>& authenticatedData, bool ignoreLeafLifetimes,
    const std::optional<QByteArray>& credential) {
  // Passing the last three in this method's own order would also compile, since either way they
  // are an optional array, a `bool` and an optional array. The credential would then be sent as
  // authenticated data and the other way round.
  return callAsync<entry::MlsEngine_join_group_external_commit_v2>(
      dco_decode_external_commit_result{}, address(), config, groupInfo, ratchetTree, signer, identity,
      signaturePublicKey, credential, ignoreLeafLifetimes, authenticatedData);
}

QCoro::Task<JoinGroupResult> MlsEngineImpl::joinGroupFromWelcome(const MlsGroupConfig& config,
                                                                 const QByteArray& welcome,
                                                                 const std::optional<QByteArray>& ratchetTree,
                                                                 const mls::SecureBytes& signer) {
  return callAsync<entry::MlsEngine_join_group_from_welcome>(dco_decode_join_group_result{}, address(),
                                                             config, welcome, ratchetTree, signer);
}

QCoro::Task<JoinGroupResult> MlsEngineImpl::joinGroupFromWelcomeWithOptions(
    const MlsGroupConfig& config, const QByteArray& welcome, const std::optional<QByteArray>& ratchetTree,
    const mls::SecureBytes& signer, bool ignoreLeafLifetimes) {
  // The lifetime switch ends this row, whereas in the external join's second form the
  // authenticated data still follows it.
  return callAsync<entry::MlsEngine_join_group_from_welcome_with_options>(
      dco_decode_join_group_result{}, address(), config, welcome, ratchetTree, signer, ignoreLeafLifetimes);
}

QCoro::Task<MlsWelcomeInfo> MlsEngineImpl::inspectWelcome(const MlsGroupConfig& config,
                                                          const QByteArray& welcome) {
  return callAsync<entry::MlsEngine_inspect_welcome>(dco_decode_mls_welcome_info{}, address(), config,
                                                     welcome);
}

QCoro::Task<AddMembersResult> MlsEngineImpl::addMembers(const QByteArray& groupId,
                                                        const mls::SecureBytes& signer,
                                                        const QList<QByteArray>& keyPackages) {
  // The list goes to the library whole; an empty one is not caught here.
  return callAsync<entry::MlsEngine_add_members>(dco_decode_add_members_result{}, address(), groupId, signer,
                                                 keyPackages);
}

QCoro::Task<CommitResult> MlsEngineImpl::removeMembers(const QByteArray& groupId,
                                                       const mls::SecureBytes& signer,
                                                       const QList<uint32_t>& leafIndices) {
  // Leaf indices are places in the MLS ratchet tree, not positions in a member list. With leaf 1
  // blank, members at leaves 0, 2 and 3 are the first, second and third, and removing the third
  // takes the index 3.
  return callAsync<entry::MlsEngine_remove_members>(dco_decode_commit_result{}, address(), groupId, signer,
                                                    leafIndices);
}

QCoro::Task<CommitResult> MlsEngineImpl::commitToPendingProposals(const QByteArray& groupId,
                                                                  const mls::SecureBytes& signer) {
  return callAsync<entry::MlsEngine_commit_to_pending_proposals>(dco_decode_commit_result{}, address(),
                                                                 groupId, signer);
}

QCoro::Task<bool> MlsEngineImpl::groupHasPendingProposals(const QByteArray& groupId) {
  return callAsync<entry::MlsEngine_group_has_pending_proposals>(dco_decode_bool{}, address(), groupId);
}

QCoro::Task<uint64_t> MlsEngineImpl::groupEpoch(const QByteArray& groupId) {
  // The answer is a snapshot: the task completes later from the event loop, and another operation
  // on the group may have moved the epoch by then.
  return callAsync<entry::MlsEngine_group_epoch>(dco_decode_u_64{}, address(), groupId);
}

QCoro::Task<MlsGroupContextInfo> MlsEngineImpl::exportGroupContext(const QByteArray& groupId) {
  return callAsync<entry::MlsEngine_export_group_context>(dco_decode_mls_group_context_info{}, address(),
                                                          groupId);
}

QCoro::Task<QByteArray> MlsEngineImpl::groupConfirmationTag(const QByteArray& groupId) {
  // Fetched apart from `exportGroupContext`. If a commit is merged between the two calls, the tag
  // and the context belong to different epochs and must not be paired.
  return callAsync<entry::MlsEngine_group_confirmation_tag>(dco_decode_list_prim_u_8_strict{}, address(),
                                                            groupId);
}

QCoro::Task<QList<MlsMemberInfo>> MlsEngineImpl::groupMembers(const QByteArray& groupId) {
  return callAsync<entry::MlsEngine_group_members>(dco_decode_list_mls_member_info{}, address(), groupId);
}

QCoro::Task<uint32_t> MlsEngineImpl::groupOwnIndex(const QByteArray& groupId) {
  return callAsync<entry::MlsEngine_group_own_index>(dco_decode_u_32{}, address(), groupId);
}

QCoro::Task<bool> MlsEngineImpl::groupIsActive(const QByteArray& groupId) {
  // A closed engine makes the task fail rather than answer false, so callers must keep an inactive
  // group apart from a failed call.
  return callAsync<entry::MlsEngine_group_is_active>(dco_decode_bool{}, address(), groupId);
}
