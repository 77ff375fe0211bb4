// Placeholder bodies until the binding's calls land: each one throws.
#include <stdexcept>

#include "engine_binding/kestrel.h"

namespace {
// Gives the engine binding's functions bodies, nearly all of them a single call to unfinished(),
// which throws std::logic_error. [[noreturn]] tells the compiler that control never comes back, so
// functions with a return type need no return statement after it. No body uses co_await or
// co_return, so those returning a QCoro::Task are plain functions: the throw happens in the call
// itself, before there is a task to await. The bodies that do run build exceptions and their text,
// pass handle values to OpaqueHandle, or report that Kestrel is not initialized.
[[noreturn]] void unfinished() { throw std::logic_error("engine binding: not implemented yet"); }
}  // namespace

// Throws for any value, so code that formats a ciphersuite just for a log line or an error text
// fails there too.
QString toString(MlsCiphersuite) { unfinished(); }
QString toString(MlsWireFormatPolicy) { unfinished(); }
QString toString(ProcessedMessageType) { unfinished(); }
QString toString(MlsProposalType) { unfinished(); }
MlsGroupConfig MlsGroupConfig::defaultConfig(MlsCiphersuite) { unfinished(); }
// Puts message() between the class name and a closing parenthesis: "bad state" gives
// "EnginePanicException(bad state)", and an empty message gives "EnginePanicException()".
QString EnginePanicException::text() const {
  return QStringLiteral("EnginePanicException(") + message() + ")";
}
CloseStreamException::CloseStreamException() : AppException(QStringLiteral("close stream")) {}
QCoro::Task<void> Kestrel::init() { unfinished(); }
// Agrees with init(), which throws before it can set anything up. This one answers instead of
// throwing, so it can be asked before or after a failed init().
bool Kestrel::isInitialized() { return false; }
// Must not call unfinished() like its neighbours: a destructor is noexcept by default, so a throw
// from here would end the process.
OpaqueHandle::~OpaqueHandle() {}
// A try block has to enclose the call itself, not just a later co_await of its result.
QCoro::Task<std::shared_ptr<MlsEngine>> MlsEngine::create(const QString&, const mls::SecureBytes&) {
  unfinished();
}
// Passes nullptr instead of going through kStaticData(), whose throw would make each construction
// fail.
MlsEngineImpl::MlsEngineImpl(uintptr_t a, int64_t s) : OpaqueHandle(a, s, nullptr) {}
const OpaqueTypeData& MlsEngineImpl::kStaticData() { unfinished(); }
QCoro::Task<void> MlsEngineImpl::close() { unfinished(); }
QCoro::Task<CreateGroupResult> MlsEngineImpl::createGroup(const MlsGroupConfig&, const mls::SecureBytes&,
                                                          const QByteArray&, const QByteArray&,
                                                          const std::optional<QByteArray>&,
                                                          const std::optional<QByteArray>&) {
  unfinished();
}
QCoro::Task<KeyPackageResult> MlsEngineImpl::createKeyPackage(MlsCiphersuite, const mls::SecureBytes&,
                                                              const QByteArray&, const QByteArray&,
                                                              const std::optional<QByteArray>&) {
  unfinished();
}
QCoro::Task<CreateMessageResult> MlsEngineImpl::createMessage(const QByteArray&, const mls::SecureBytes&,
                                                              const QByteArray&,
                                                              const std::optional<QByteArray>&) {
  unfinished();
}
QCoro::Task<ProcessedMessageResult> MlsEngineImpl::processMessage(const QByteArray&, const QByteArray&) {
  unfinished();
}
QCoro::Task<void> MlsEngineImpl::mergePendingCommit(const QByteArray&) { unfinished(); }
QCoro::Task<JoinGroupResult> MlsEngineImpl::joinGroupFromWelcome(const MlsGroupConfig&, const QByteArray&,
                                                                 const std::optional<QByteArray>&,
                                                                 const mls::SecureBytes&) {
  unfinished();
}
// The arguments are left unnamed because none is read: an empty list of key packages throws just
// as a full one does.
QCoro::Task<AddMembersResult> MlsEngineImpl::addMembers(const QByteArray&, const mls::SecureBytes&,
                                                        const QList<QByteArray>&) {
  unfinished();
}
QCoro::Task<CommitResult> MlsEngineImpl::removeMembers(const QByteArray&, const mls::SecureBytes&,
                                                       const QList<uint32_t>&) {
  unfinished();
}
QCoro::Task<QList<MlsMemberInfo>> MlsEngineImpl::groupMembers(const QByteArray&) { unfinished(); }
QCoro::Task<uint32_t> MlsEngineImpl::groupOwnIndex(const QByteArray&) { unfinished(); }
// Throws rather than returning false, so a caller can't mistake the failure for an inactive group.
QCoro::Task<bool> MlsEngineImpl::groupIsActive(const QByteArray&) { unfinished(); }
std::shared_ptr<MlsSignatureKeyPair> MlsSignatureKeyPair::generate(MlsCiphersuite) { unfinished(); }
MlsSignatureKeyPairImpl::MlsSignatureKeyPairImpl(uintptr_t a, int64_t s) : OpaqueHandle(a, s, nullptr) {}
const OpaqueTypeData& MlsSignatureKeyPairImpl::kStaticData() { unfinished(); }
QByteArray MlsSignatureKeyPairImpl::publicKey() const { unfinished(); }
mls::SecureBytes MlsSignatureKeyPairImpl::privateKey() const { unfinished(); }
mls::SecureBytes serializeSigner(MlsCiphersuite, const mls::SecureBytes&, const QByteArray&) { unfinished(); }
