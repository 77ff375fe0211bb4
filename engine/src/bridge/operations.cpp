// The initialisation probes of the table.
#include "frame.h"

namespace kestrel::bridge::impl {

Unit init_kestrel(std::string) { return {}; }

bool is_kestrel_initialized() { return true; }

}  // namespace kestrel::bridge::impl

KESTREL_EXPORT_OPERATION(init_kestrel)
KESTREL_EXPORT_OPERATION(is_kestrel_initialized)

namespace kestrel::bridge {

uint16_t ciphersuite_code(MlsCiphersuite suite) {
  // The enum value is the index, so the order here must follow the enum and not the codes: value 1
  // gives 0x0003, value 2 gives 0x0002.
  static constexpr uint16_t kCodes[kCiphersuiteCount] = {
      0x0001, 0x0003, 0x0002, 0x004D, 0x0042, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0906, 0x0907, 0xF042};
  return kCodes[static_cast<int32_t>(suite)];
}

}  // namespace kestrel::bridge
