// The archive key of the app's fuzz target and its seed maker.
#pragma once

#include <mls/secure_bytes.h>

namespace app_fuzz {

inline mls::SecureBytes archive_key() { return mls::SecureBytes(mls::Bytes(32, 0x4B)); }

}  // namespace app_fuzz
