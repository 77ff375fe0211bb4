/*
 * Creates the device's MLS signing key pair when it is missing, keeps it in secure storage as two
 * base64 texts, and loads it as an MlsIdentity with its signer. ensureIdentity reads both halves;
 * if either is missing it runs _createIfMissing through singleFlight, so that callers sharing a
 * ClientContext wait on one creation, then reads again. Intermediate copies of the private key are
 * wiped along the way, while wiping the returned identity is left to the caller.
 */
#include "core/mls/mls_identity.h"

#include "core/base/base64_codec.h"
#include "core/mls/mls_service_internal.h"
#include "core/storage/secure_session.h"
#include "engine_binding/kestrel.h"

using mls_service_internal::kCiphersuite;

// The public key stays readable; the signer does not, so this comes after the last commit built
// with it.
void MlsIdentity::wipe() {
  privateKey.wipe();
  signer.wipe();
}

QCoro::Task<void> singleFlight(std::shared_ptr<ClientContext> context, QString key,
                               std::function<QCoro::Task<void>()> create) {
  if (auto running = context->secretCreations.value(key)) {
    co_await *running;
    co_return;
  }
  auto mine = std::make_shared<SharedResult<bool>>();
  // Nothing suspends between the lookup and this insert, so no other coroutine of the thread can
  // start a second creation in between.
  context->secretCreations.insert(key, mine);
  try {
    co_await create();
    mine->setValue(true);
  } catch (...) {
    // Kept rather than thrown here, so that the entry is erased after a failure too and a later
    // call can try again.
    mine->setFailure(std::current_exception());
  }
  // Erases only its own entry, not one that took its place during the await.
  if (auto it = context->secretCreations.find(key);
      it != context->secretCreations.end() && it.value() == mine)
    context->secretCreations.erase(it);
  co_await *mine;
}

MlsIdentityService::MlsIdentityService(SecureStorage store, std::shared_ptr<ClientContext> context)
    : storage(std::move(store)), context_(std::move(context)) {}

QCoro::Task<void> MlsIdentityService::_createIfMissing() {
  // Read again inside the flight: a creation that ended between the
  // caller's read and now leaves nothing to do.
  const std::optional<QString> publicText = co_await storage.read(SecureStoreKeys::signingPublic());
  std::optional<QString> privateText = co_await storage.read(SecureStoreKeys::signingPrivate());
  if (publicText && privateText) {
    wipeText(*privateText);
    co_return;
  }
  // One half alone counts as missing: both are made anew, since they must belong together.
  auto pair = MlsSignatureKeyPair::generate(kCiphersuite);
  mls::SecureBytes privateKey = pair->privateKey();
  const QByteArray publicKey = pair->publicKey();
  QByteArray raw(reinterpret_cast<const char*>(privateKey.data()), qsizetype(privateKey.size()));
  privateKey.wipe();
  QString privateEncoded = base64UrlEncode(raw);
  wipeBytes(raw);
  std::exception_ptr failure;
  try {
    // The private half goes first: with no public half stored yet, a stop between the writes
    // leaves the pair incomplete, and the next call makes a new one.
    co_await storage.write(SecureStoreKeys::signingPrivate(), privateEncoded);
    co_await storage.write(SecureStoreKeys::signingPublic(), base64UrlEncode(publicKey));
  } catch (...) {
    failure = std::current_exception();
  }
  wipeText(privateEncoded);
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<MlsIdentity> MlsIdentityService::ensureIdentity() {
  co_await Kestrel::init();
  std::optional<QString> publicText = co_await storage.read(SecureStoreKeys::signingPublic());
  std::optional<QString> privateText = co_await storage.read(SecureStoreKeys::signingPrivate());
  if (!publicText || !privateText) {
    if (privateText) wipeText(*privateText);
    auto create = [this]() { return _createIfMissing(); };
    // Keyed by storage service, so that stores of different services do not wait on each other's
    // creation.
    co_await singleFlight(context_, QStringLiteral("identity:") + storage.service(), create);
    publicText = co_await storage.read(SecureStoreKeys::signingPublic());
    privateText = co_await storage.read(SecureStoreKeys::signingPrivate());
    if (!publicText || !privateText) {
      if (privateText) wipeText(*privateText);
      throw StateError(QStringLiteral("MLS identity missing from the secure store"));
    }
  }
  MlsIdentity identity;
  try {
    identity.publicKey = base64DecodePadded(*publicText);
    QByteArray raw = base64DecodePadded(*privateText);
    wipeText(*privateText);
    identity.privateKey =
        mls::SecureBytes(reinterpret_cast<const uint8_t*>(raw.constData()), size_t(raw.size()));
    wipeBytes(raw);
    identity.signer = serializeSigner(kCiphersuite, identity.privateKey, identity.publicKey);
  } catch (...) {
    // Needed here as well: a failed decode skips the wipe above.
    wipeText(*privateText);
    identity.wipe();
    throw;
  }
  identity.publicKeyB64 = *publicText;
  co_return identity;
}
