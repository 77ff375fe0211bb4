/*
 * Reduces a group to an EpochState, either from the bytes of a bare GroupInfo or from the engine's
 * live group, and checks members' credentials against known signature keys. Both stateOf overloads
 * fill the same five fields, so their results compare with ==. Parsing goes through a Reader whose
 * failure sticks: fields are read in order, and atEnd() decides once, at the end, whether they
 * count. The list knownKeys gathers has the form namesKnownDeviceWithAnotherKey takes as its known
 * keys.
 */
#include "core/mls/group_info_checks.h"

#include <mls/secure_bytes.h>

#include <algorithm>

namespace group_info_checks {

namespace {

// A reader of TLS fields with the MLS variable-length size prefix; every
// read past the end, and a prefix of the reserved form, fails the reader.
class Reader {
 public:
  explicit Reader(const QByteArray& bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && at_ == bytes_.size(); }

  quint64 number(int size) {
    quint64 out = 0;
    if (!take(size)) return 0;
    // Big-endian: the bytes 01 02 give 1 << 8 | 2 = 258.
    for (int i = 0; i < size; ++i) out = out << 8 | quint8(bytes_[at_ - size + i]);
    return out;
  }
  QByteArray opaque() {
    if (!take(1)) return {};
    const quint8 first = quint8(bytes_[at_ - 1]);
    // The top two bits of the first byte say how many size bytes follow (0, 1 or 3), the low six
    // begin the size. 0x41 0x05 has one more byte, so the size is 1 << 8 | 5 = 261.
    qsizetype size = first & 0x3f;
    const int more = first >> 6 == 0 ? 0 : first >> 6 == 1 ? 1 : first >> 6 == 2 ? 3 : -1;
    if (more < 0) {
      ok_ = false;
      return {};
    }
    for (int i = 0; i < more; ++i) {
      if (!take(1)) return {};
      size = size << 8 | quint8(bytes_[at_ - 1]);
    }
    if (!take(size)) return {};
    return bytes_.mid(at_ - size, size);
  }

 private:
  bool take(qsizetype size) {
    // Compared with what is left rather than by adding to at_, so a huge size cannot overflow the
    // sum.
    if (!ok_ || size > bytes_.size() - at_) {
      ok_ = false;
      return false;
    }
    at_ += size;
    return true;
  }

  // Held by reference: the array has to outlive the reader.
  const QByteArray& bytes_;
  qsizetype at_ = 0;
  bool ok_ = true;
};

// The MLS variable-length size prefix of `size` bytes.
QByteArray sizePrefix(qsizetype size) {
  QByteArray out;
  if (size < 0x40) {
    out.append(char(size));
  } else if (size < 0x4000) {
    // 300 is 0x12c and becomes 0x41 0x2c.
    out.append(char(0x40 | (size >> 8))).append(char(size & 0xff));
  } else {
    out.append(char(0x80 | ((size >> 24) & 0x3f)))
        .append(char((size >> 16) & 0xff))
        .append(char((size >> 8) & 0xff))
        .append(char(size & 0xff));
  }
  return out;
}

bool sameBytes(const QByteArray& a, const QByteArray& b) {
  return mls::constant_time_equal(reinterpret_cast<const uint8_t*>(a.constData()), size_t(a.size()),
                                  reinterpret_cast<const uint8_t*>(b.constData()), size_t(b.size()));
}

}  // namespace

std::optional<EpochState> stateOf(const QByteArray& bareGroupInfo) {
  Reader r(bareGroupInfo);
  EpochState out;
  // GroupContext: version, ciphersuite, group id, epoch, tree hash,
  // confirmed transcript hash, extensions; then the GroupInfo's extensions,
  // confirmation tag, signer and signature.
  r.number(2);
  r.number(2);
  out.groupId = r.opaque();
  out.epoch = r.number(8);
  out.treeHash = r.opaque();
  out.confirmedTranscriptHash = r.opaque();
  r.opaque();
  r.opaque();
  out.confirmationTag = r.opaque();
  r.number(4);
  r.opaque();
  // A failed read left empty or zero values above, and trailing bytes mean another structure: both
  // give none, never a partial state.
  if (!r.atEnd()) return std::nullopt;
  return out;
}

QCoro::Task<EpochState> stateOf(std::shared_ptr<MlsEngine> engine, QByteArray group) {
  const MlsGroupContextInfo context = co_await engine->exportGroupContext(group);
  const QByteArray tag = co_await engine->groupConfirmationTag(group);
  // The engine's tag carries its size prefix; reading it as an opaque strips that, as for the tag
  // of a GroupInfo, so the two compare equal.
  Reader r(tag);
  EpochState out;
  out.groupId = context.group_id();
  out.epoch = context.epoch();
  out.treeHash = context.tree_hash();
  out.confirmedTranscriptHash = context.confirmed_transcript_hash();
  out.confirmationTag = r.opaque();
  if (!r.atEnd()) throw EngineError(QStringLiteral("Failed to read confirmation tag"));
  co_return out;
}

QByteArray framed(const QByteArray& bareGroupInfo) {
  // The length is given because the literal starts with a zero byte, which would otherwise end it.
  return QByteArray("\x00\x01\x00\x04", 4) + bareGroupInfo;
}

QCoro::Task<QList<QByteArray>> knownKeys(std::shared_ptr<MlsEngine> engine, QList<QByteArray> groups,
                                         QByteArray ownKey) {
  QList<QByteArray> keys{ownKey};
  for (const QByteArray& group : groups) {
    QList<MlsMemberInfo> members;
    try {
      members = co_await engine->groupMembers(group);
    } catch (const EngineError&) {
      continue;  // no such group here, or none this device can read
    }
    for (const MlsMemberInfo& member : members)
      if (!keys.contains(member.signature_key())) keys.append(member.signature_key());
  }
  co_return keys;
}

bool namesKnownDeviceWithAnotherKey(const QList<MlsMemberInfo>& members, const QList<QByteArray>& known) {
  // A basic credential: its type (1), then its identity.
  static const QByteArray kBasic("\x00\x01", 2);
  return std::any_of(members.begin(), members.end(), [&](const MlsMemberInfo& member) {
    return std::any_of(known.begin(), known.end(), [&](const QByteArray& key) {
      // For a 32-byte key the credential looked for is 00 01 20, then the key. A member naming no
      // known key does not count, whatever its signature key.
      return sameBytes(member.credential(), kBasic + sizePrefix(key.size()) + key) &&
             !sameBytes(member.signature_key(), key);
    });
  });
}

}  // namespace group_info_checks
