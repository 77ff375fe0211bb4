// What ties a group this device joined or took a commit into to what the
// server accepted with that commit: the state of an epoch as a group
// information tells it, and as this device's engine holds it.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <memory>
#include <optional>

#include "engine_binding/kestrel.h"

namespace group_info_checks {

// The state an epoch's group information says the group is in: its group
// context's group, epoch, tree hash and confirmed transcript hash, and the
// epoch's confirmation tag (made with the epoch's own secrets, so that two
// equal tags are made of equal epoch secrets). Equal states are one group.
struct EpochState {
  QByteArray groupId;
  quint64 epoch = 0;
  QByteArray treeHash;
  QByteArray confirmedTranscriptHash;
  QByteArray confirmationTag;
  bool operator==(const EpochState&) const = default;
};

// The state of a bare GroupInfo (its TLS encoding, as the server keeps it),
// read exactly; none for anything else. Nothing is verified here: what it
// says is the signer's word once `groupInfoSummary` checked the same bytes.
std::optional<EpochState> stateOf(const QByteArray& bareGroupInfo);

// The state of the epoch the engine's group is in.
QCoro::Task<EpochState> stateOf(std::shared_ptr<MlsEngine> engine, QByteArray group);

// The group information as the external joins and `groupInfoSummary` take
// it: an MLSMessage of wire format mls_group_info around the bare one.
QByteArray framed(const QByteArray& bareGroupInfo);

// The signature keys of this device's own and of the members of the groups
// it holds under `groups` (those it cannot read are passed over): keys it
// knows for their devices from its own state, not from the server.
QCoro::Task<QList<QByteArray>> knownKeys(std::shared_ptr<MlsEngine> engine, QList<QByteArray> groups,
                                         QByteArray ownKey);

// Whether one of the members names a known device (its basic credential is
// that device's key, as every credential this app makes) with another
// signature key than that device's: a leaf made by someone who holds no
// key of that device.
bool namesKnownDeviceWithAnotherKey(const QList<MlsMemberInfo>& members, const QList<QByteArray>& known);

}  // namespace group_info_checks
