// The operations of the table that need no engine.
#include "frame.h"

namespace kestrel::bridge::impl {

Unit init_kestrel(std::string) { return {}; }

bool is_kestrel_initialized() { return true; }

std::vector<MlsCiphersuite> supported_ciphersuites() {
  std::vector<MlsCiphersuite> all;
  for (int32_t i = 0; i < kCiphersuiteCount; ++i) all.push_back(static_cast<MlsCiphersuite>(i));
  return all;
}

MlsGroupConfig mls_group_config_default_config(MlsCiphersuite suite) {
  MlsGroupConfig c;
  c.ciphersuite = suite;
  c.wire_format_policy = MlsWireFormatPolicy::ciphertext;
  c.use_ratchet_tree_extension = true;
  c.max_past_epochs = 0;
  c.padding_size = 0;
  c.sender_ratchet_out_of_order_tolerance = 5;
  c.sender_ratchet_maximum_forward_distance = 1000;
  c.number_of_resumption_psks = 0;
  return c;
}

uint32_t MlsEngine_schema_version(MlsEngine&) { return 1; }

}  // namespace kestrel::bridge::impl

KESTREL_EXPORT_OPERATION(init_kestrel)
KESTREL_EXPORT_OPERATION(is_kestrel_initialized)
KESTREL_EXPORT_OPERATION(supported_ciphersuites)
KESTREL_EXPORT_OPERATION(mls_group_config_default_config)
KESTREL_EXPORT_OPERATION(MlsEngine_schema_version)

namespace kestrel::bridge {

uint16_t ciphersuite_code(MlsCiphersuite suite) {
  static constexpr uint16_t kCodes[kCiphersuiteCount] = {
      0x0001, 0x0003, 0x0002, 0x004D, 0x0042, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0906, 0x0907, 0xF042};
  return kCodes[static_cast<int32_t>(suite)];
}

}  // namespace kestrel::bridge
