// The device's MLS signature identity: one Ed25519 key pair kept in the
// secure store, and the serialized signer every signing engine call takes.
#pragma once

#include <mls/secure_bytes.h>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

#include "core/context/client_context.h"
#include "core/storage/secure_storage.h"

// The identity as one call returns it. Its owner overwrites `privateKey` and
// `signer` with zeros (`wipe`) when done, on success and failure alike.
struct MlsIdentity {
  QString publicKeyB64;  // the stored base64url text of the public key
  QByteArray publicKey;
  mls::SecureBytes privateKey;
  mls::SecureBytes signer;

  void wipe();
};

class MlsIdentityService {
 public:
  explicit MlsIdentityService(SecureStorage storage = SecureStorage(),
                              std::shared_ptr<ClientContext> context = ClientContext::process());

  SecureStorage storage;

  // Reads the identity from the secure store, creating it when either key
  // is missing. Creation runs at most once at a time per store: concurrent
  // first calls share it. Nothing is cached: each call reads the store again.
  QCoro::Task<MlsIdentity> ensureIdentity();

 private:
  QCoro::Task<void> _createIfMissing();

  std::shared_ptr<ClientContext> context_;
};

// Runs `create` once for `key` of the context at a time: a caller arriving
// while it runs waits for its outcome instead of running its own.
QCoro::Task<void> singleFlight(std::shared_ptr<ClientContext> context, QString key,
                               std::function<QCoro::Task<void>()> create);
