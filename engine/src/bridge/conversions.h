// Conversions between the C interface's values and the engine core's, shared
// by the files of engine operations.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/messages.h"
#include "engine/types.h"
#include "handles.h"
#include "mls/result.h"
#include "mls/secure_bytes.h"
#include "values.h"

namespace kestrel::bridge::convert {

// ---- Into the engine's values ------------------------------------------

inline mls::Bytes core_bytes(const Bytes& b) { return b.to_vector(); }

inline std::optional<mls::Bytes> core_bytes(const std::optional<Bytes>& b) {
  if (!b) return std::nullopt;
  return core_bytes(*b);
}

// The secret is copied into the engine's wiping buffer and wiped here at once.
inline mls::SecureBytes core_secret(SecretBytes& s) {
  mls::SecureBytes out(s.data(), s.size());
  s.reset();
  return out;
}

inline engine::MlsCiphersuite core_suite(MlsCiphersuite suite) {
  return static_cast<engine::MlsCiphersuite>(static_cast<uint32_t>(suite));
}

inline engine::MlsCapabilities core_capabilities(const MlsCapabilities& c) {
  return engine::MlsCapabilities{c.versions.to_vector(), c.ciphersuites.to_vector(), c.extensions.to_vector(),
                                 c.proposals.to_vector(), c.credentials.to_vector()};
}

inline std::optional<engine::MlsCapabilities> core_capabilities(const std::optional<MlsCapabilities>& c) {
  if (!c) return std::nullopt;
  return core_capabilities(*c);
}

inline std::vector<mls::Bytes> core_byte_strings(const std::vector<Bytes>& list) {
  std::vector<mls::Bytes> out;
  out.reserve(list.size());
  for (const Bytes& b : list) out.push_back(core_bytes(b));
  return out;
}

inline std::vector<engine::MlsExtension> core_extensions(const std::vector<MlsExtension>& list) {
  std::vector<engine::MlsExtension> out;
  out.reserve(list.size());
  for (const MlsExtension& e : list)
    out.push_back(engine::MlsExtension{e.extension_type, core_bytes(e.data)});
  return out;
}

inline std::optional<std::vector<engine::MlsExtension>> core_extensions(
    const std::optional<std::vector<MlsExtension>>& list) {
  if (!list) return std::nullopt;
  return core_extensions(*list);
}

inline engine::MlsGroupConfig core_config(const MlsGroupConfig& c) {
  engine::MlsGroupConfig out;
  out.ciphersuite = core_suite(c.ciphersuite);
  out.wire_format_policy =
      static_cast<engine::MlsWireFormatPolicy>(static_cast<uint32_t>(c.wire_format_policy));
  out.use_ratchet_tree_extension = c.use_ratchet_tree_extension;
  out.max_past_epochs = c.max_past_epochs;
  out.padding_size = c.padding_size;
  out.sender_ratchet_out_of_order_tolerance = c.sender_ratchet_out_of_order_tolerance;
  out.sender_ratchet_maximum_forward_distance = c.sender_ratchet_maximum_forward_distance;
  out.number_of_resumption_psks = c.number_of_resumption_psks;
  return out;
}

inline engine::KeyPackageOptions core_options(const KeyPackageOptions& o) {
  engine::KeyPackageOptions out;
  out.lifetime = o.lifetime_seconds;
  out.last_resort = o.last_resort;
  if (o.capabilities) out.capabilities = core_capabilities(*o.capabilities);
  out.leaf_node_extensions = core_extensions(o.leaf_node_extensions);
  out.key_package_extensions = core_extensions(o.key_package_extensions);
  return out;
}

// ---- Out of the engine's values ----------------------------------------

inline MlsCiphersuite wire_suite(engine::MlsCiphersuite suite) {
  return static_cast<MlsCiphersuite>(static_cast<uint32_t>(suite));
}

inline MlsWireFormatPolicy wire_policy(engine::MlsWireFormatPolicy policy) {
  return static_cast<MlsWireFormatPolicy>(static_cast<uint32_t>(policy));
}

// A key copied out of the engine's buffer, which wipes itself when it goes.
inline SecretBytes wire_secret(const mls::SecureBytes& s) {
  return SecretBytes::copy_of(std::span(s.data(), s.size()));
}

// The same error, or the value mapped by `f`.
template <typename T, typename F>
auto map_result(mls::Result<T>&& r, F&& f) -> mls::Result<decltype(f(std::move(r).value()))> {
  if (!r.ok()) return std::move(r).take_error();
  return f(std::move(r).value());
}

template <typename H, typename T>
NewHandle<H> new_handle(std::shared_ptr<T> core) {
  return NewHandle<H>::make(std::move(core));
}

// Bytes that leave as a plain byte string but hold a secret (exported
// secrets): wiped when released.
inline Bytes wire_secret_bytes(const mls::SecureBytes& s) {
  return Bytes::copy_of(std::span(s.data(), s.size()), true);
}

inline Bytes wire_bytes(mls::Bytes b) { return Bytes(std::move(b)); }

inline std::optional<Bytes> wire_bytes(std::optional<mls::Bytes> b) {
  if (!b) return std::nullopt;
  return Bytes(std::move(*b));
}

// The two enumerations list the kinds in the same order.
inline MlsProposalType wire_proposal_type(engine::MlsProposalType t) {
  return static_cast<MlsProposalType>(static_cast<uint32_t>(t));
}

inline std::optional<MlsProposalType> wire_proposal_type(std::optional<engine::MlsProposalType> t) {
  if (!t) return std::nullopt;
  return wire_proposal_type(*t);
}

}  // namespace kestrel::bridge::convert
