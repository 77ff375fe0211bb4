// Proposals made as a member using another client may make them: through a
// headless client's engine directly, by the binding's call path to engine
// operations the app does not bind.
#pragma once

#include "core/net/envelope_body.h"
#include "engine_binding/binding_handler.h"
#include "engine_binding/decoders.h"
#include "mls_clients.h"

// The absent capabilities and extensions of a self-update proposal: the app
// binds no call that passes them, so only "none" is encoded here.
template <>
struct engine_binding::Encoder<engine_binding::kind::opt_capabilities> {
  static void prepare(EngineLibWire&) {}
  static kind::opt_capabilities::wire encode(EngineLibWire&, std::nullopt_t) { return nullptr; }
};
template <>
struct engine_binding::Encoder<engine_binding::kind::opt_extensions> {
  static void prepare(EngineLibWire&) {}
  static kind::opt_extensions::wire encode(EngineLibWire&, std::nullopt_t) { return nullptr; }
};

namespace mls_test {

struct ProposalDecoder {
  static constexpr std::string_view kind = "ProposalResult";
  QByteArray operator()(const engine_binding::HostValue& payload) const {
    return engine_binding::dco_decode_bytes_value(engine_binding::expectList(payload, 1)[0]);
  }
};

struct LeaveDecoder {
  static constexpr std::string_view kind = "LeaveGroupResult";
  QByteArray operator()(const engine_binding::HostValue& payload) const {
    return engine_binding::dco_decode_bytes_value(engine_binding::expectList(payload, 1)[0]);
  }
};

// A renewal of the member's own leaf, or its leaving (a proposal to remove
// its own leaf: the group's messages are private, so a self-remove proposal,
// which must travel in the clear, cannot be sent in it).
enum class Proposal { selfUpdate, leave };

// A proposal of `member` made through its engine directly.
inline QByteArray proposalOf(Client& member, const QString& conversation, Proposal kind) {
  namespace entry = ::kestrel_wire::entry;
  using test_support::run;
  auto engine = run(member.mls()._ensureEngine());
  const uintptr_t handle = dynamic_cast<MlsEngineImpl&>(*engine).address();
  const QByteArray group = conversation.toUtf8();
  MlsIdentity identity = run(member.identityService().ensureIdentity());
  const QByteArray message =
      kind == Proposal::selfUpdate
          ? run(engine_binding::callAsync<entry::MlsEngine_propose_self_update>(
                ProposalDecoder{}, handle, group, identity.signer, std::nullopt, std::nullopt))
          : run(engine_binding::callAsync<entry::MlsEngine_leave_group>(LeaveDecoder{}, handle, group,
                                                                        identity.signer));
  identity.wipe();
  return message;
}

// A proposal of `member` to add the device whose key package it is, made
// through its engine directly (which checks the key package as it is now).
inline QByteArray addProposalOf(Client& member, const QString& conversation, const QByteArray& keyPackage) {
  using test_support::run;
  auto engine = run(member.mls()._ensureEngine());
  MlsIdentity identity = run(member.identityService().ensureIdentity());
  std::optional<QByteArray> message;
  try {
    message = run(engine_binding::callAsync<::kestrel_wire::entry::MlsEngine_propose_add>(
        ProposalDecoder{}, dynamic_cast<MlsEngineImpl&>(*engine).address(), conversation.toUtf8(),
        identity.signer, keyPackage));
  } catch (...) {
    identity.wipe();
    throw;
  }
  identity.wipe();
  return *message;
}

// The proposal posted to each of `to` as a plain "mls" envelope of its own,
// as a member may post to some devices only.
inline void proposeTo(Client& member, const QString& conversation, const QByteArray& proposal,
                      const std::vector<Client*>& to) {
  for (const Client* recipient : to)
    test_support::run(member.api->sendEnvelope(EnvelopeBody::encode(QStringLiteral("mls"), proposal),
                                               conversation, recipient->deviceId, std::nullopt));
}

// A proposal of `member`, posted once for every device of the group, as the
// app posts its messages; a server without that route takes one envelope
// for each of `to`.
inline void postProposal(Client& member, const QString& conversation, const QByteArray& proposal,
                         const std::vector<Client*>& to) {
  try {
    test_support::run(member.api->postMessage(conversation, test_support::uniqueId(QStringLiteral("proposal")),
                                              EnvelopeBody::encode(QStringLiteral("mls"), proposal),
                                              std::nullopt));
    return;
  } catch (const ApiException& e) {
    if (e.statusCode() != 404 || e.error() == QLatin1String("conversation_not_found")) throw;
  }
  proposeTo(member, conversation, proposal, to);
}

inline void propose(Client& member, const QString& conversation, Proposal kind,
                    const std::vector<Client*>& to) {
  postProposal(member, conversation, proposalOf(member, conversation, kind), to);
}

inline uint64_t epochOf(Client& client, const QString& conversation) {
  return test_support::run(
      test_support::run(client.mls()._ensureEngine())->groupEpoch(conversation.toUtf8()));
}

}  // namespace mls_test
