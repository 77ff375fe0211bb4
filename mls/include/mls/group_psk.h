// Pre-shared keys as a group uses them: external PSKs kept in the global
// "Psk" records, resumption PSKs taken from a group's ring of recent epochs
// ("ResumptionPsk", sized by number_of_resumption_psks) or from its current
// epoch.
#pragma once

#include <cstdint>
#include <vector>

#include "mls/messages.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"
#include "mls/storage.h"

namespace mls {

// Stores (or replaces) the secret of the external PSK `psk_id`.
Status store_external_psk(Storage& storage, ByteSpan psk_id, const SecureBytes& secret);
Status remove_external_psk(Storage& storage, ByteSpan psk_id);

// The secret a PSK identifier names: "Missing pre-shared key: ..." when this
// member does not hold it.
Result<SecureBytes> load_psk(const Storage& storage, const PreSharedKeyID& id);

// The epochs whose resumption secrets the group `group_id` still holds,
// oldest first.
Result<std::vector<uint64_t>> resumption_psk_epochs(const Storage& storage, ByteSpan group_id);

}  // namespace mls
