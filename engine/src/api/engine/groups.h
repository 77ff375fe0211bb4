// Results of the operations that create and leave groups. The operations are
// members of MlsEngine.
#pragma once

#include "mls/secure_bytes.h"

namespace kestrel::engine {

struct CreateGroupResult {
  // The requested identifier byte for byte, or the one the MLS implementation chose.
  mls::Bytes group_id;
};

struct LeaveGroupResult {
  // The proposal as an MLSMessage in its wire encoding.
  mls::Bytes message;
};

}  // namespace kestrel::engine
