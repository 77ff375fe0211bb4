// Feeds arbitrary bytes to the C interface's argument decoders and to the
// engine's readers of documents the app hands over (signers, public key
// pairs, credentials, key packages, MLS messages). The first byte picks the
// decoder; for the argument structures the rest describes one structure,
// built with the library's own allocators exactly as a host would build it
// (element counts, element bytes, null pointers). Every structure must be
// decoded or refused with a fault text, and freed either way (the leak
// checker sees the rest).
#include <cstdlib>
#include <cstring>
#include <string>

#include "decode.h"
#include "engine/credential.h"
#include "engine/key_packages.h"
#include "engine/keys.h"
#include "engine/message.h"
#include "kestrel_bridge/exports.h"

namespace {

using namespace kestrel::bridge;

// Reads the structure description: numbers and byte runs, zeros once the
// input is used up.
class Input {
 public:
  Input(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  uint8_t u8() { return n_ == 0 ? 0 : (--n_, *p_++); }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
  uint64_t u64() { return u32() | (static_cast<uint64_t>(u32()) << 32); }
  bool flag() { return (u8() & 1) != 0; }
  size_t count(size_t max) { return u8() % (max + 1); }
  // The rest of the input.
  mls::Bytes rest() {
    mls::Bytes out(p_, p_ + n_);
    n_ = 0;
    return out;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

// A byte list: absent (null) one time in 16, else a count and its bytes.
wire_cst_list_prim_u_8_strict* bytes(Input& in) {
  if ((in.u8() & 15) == 0) return nullptr;
  const size_t n = in.count(64);
  auto* l = kestrel_cst_new_list_prim_u_8_strict(static_cast<int32_t>(n));
  for (size_t i = 0; i < n; ++i) l->ptr[i] = in.u8();
  return l;
}

wire_cst_list_prim_u_16_strict* u16s(Input& in) {
  if ((in.u8() & 15) == 0) return nullptr;
  const size_t n = in.count(8);
  auto* l = kestrel_cst_new_list_prim_u_16_strict(static_cast<int32_t>(n));
  for (size_t i = 0; i < n; ++i) l->ptr[i] = in.u16();
  return l;
}

wire_cst_list_prim_u_32_strict* u32s(Input& in) {
  if ((in.u8() & 15) == 0) return nullptr;
  const size_t n = in.count(8);
  auto* l = kestrel_cst_new_list_prim_u_32_strict(static_cast<int32_t>(n));
  for (size_t i = 0; i < n; ++i) l->ptr[i] = in.u32();
  return l;
}

wire_cst_list_list_prim_u_8_strict* byte_strings(Input& in) {
  if ((in.u8() & 15) == 0) return nullptr;
  const size_t n = in.count(4);
  auto* l = kestrel_cst_new_list_list_prim_u_8_strict(static_cast<int32_t>(n));
  for (size_t i = 0; i < n; ++i) l->ptr[i] = bytes(in);
  return l;
}

wire_cst_list_mls_extension* extensions(Input& in) {
  if ((in.u8() & 15) == 0) return nullptr;
  const size_t n = in.count(4);
  auto* l = kestrel_cst_new_list_mls_extension(static_cast<int32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    l->ptr[i].extension_type = in.u16();
    l->ptr[i].data = bytes(in);
  }
  return l;
}

wire_cst_mls_capabilities* capabilities(Input& in) {
  if ((in.u8() & 15) == 0) return nullptr;
  auto* c = kestrel_cst_new_box_autoadd_mls_capabilities();
  c->versions = u16s(in);
  c->ciphersuites = u16s(in);
  c->extensions = u16s(in);
  c->proposals = u16s(in);
  c->credentials = u16s(in);
  return c;
}

wire_cst_mls_group_config* config(Input& in) {
  if ((in.u8() & 15) == 0) return nullptr;
  auto* c = kestrel_cst_new_box_autoadd_mls_group_config();
  c->ciphersuite = static_cast<int32_t>(in.u32());
  c->wire_format_policy = static_cast<int32_t>(in.u32());
  c->use_ratchet_tree_extension = in.u8();
  c->max_past_epochs = in.u32();
  c->padding_size = in.u32();
  c->sender_ratchet_out_of_order_tolerance = in.u32();
  c->sender_ratchet_maximum_forward_distance = in.u32();
  c->number_of_resumption_psks = in.u32();
  return c;
}

wire_cst_key_package_options* kp_options(Input& in) {
  if ((in.u8() & 15) == 0) return nullptr;
  auto* o = kestrel_cst_new_box_autoadd_key_package_options();
  if (in.flag()) o->lifetime_seconds = kestrel_cst_new_box_autoadd_u_64(in.u64());
  o->last_resort = in.u8();
  o->capabilities = capabilities(in);
  o->leaf_node_extensions = extensions(in);
  o->key_package_extensions = extensions(in);
  return o;
}

wire_cst_flexible_commit_options* fc_options(Input& in) {
  if ((in.u8() & 15) == 0) return nullptr;
  auto* o = kestrel_cst_new_box_autoadd_flexible_commit_options();
  o->key_packages = byte_strings(in);
  o->remove_leaf_indices = u32s(in);
  o->force_self_update = in.u8();
  o->include_pending_proposals = in.u8();
  o->group_context_extensions = extensions(in);
  o->authenticated_data = bytes(in);
  o->create_group_info = in.u8();
  o->include_ratchet_tree = in.u8();
  return o;
}

// Decodes one argument kind from a structure built from the input; a fault
// must carry a text.
template <typename K, typename Build>
void argument(Input& in, Build build) {
  auto w = build(in);
  try {
    (void)Codec<K>::decode(w);
  } catch (const Fault& f) {
    if (f.what()[0] == '\0') std::abort();
  }
}

// An engine reader of a document: a value or an error text.
template <typename R>
void document(const R& r) {
  if (!r.ok() && r.error().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Input in(data + 1, size - 1);
  namespace engine = kestrel::engine;
  switch (data[0] % 18) {
    case 0:
      argument<kind::text>(in, [](Input& i) { return bytes(i); });
      break;
    case 1:
      argument<kind::secret>(in, [](Input& i) { return bytes(i); });
      break;
    case 2:
      argument<kind::opt_bytes>(in, [](Input& i) { return bytes(i); });
      break;
    case 3:
      argument<kind::byte_strings>(in, byte_strings);
      break;
    case 4:
      argument<kind::u32_list>(in, u32s);
      break;
    case 5:
      argument<kind::opt_extensions>(in, extensions);
      break;
    case 6:
      argument<kind::opt_capabilities>(in, capabilities);
      break;
    case 7:
      argument<kind::config>(in, config);
      break;
    case 8:
      argument<kind::kp_options>(in, kp_options);
      break;
    case 9:
      argument<kind::fc_options>(in, fc_options);
      break;
    case 10: {
      const int32_t index = static_cast<int32_t>(in.u32());
      try {
        (void)decode_ciphersuite(index);
        (void)decode_wire_format_policy(index);
      } catch (const Fault&) {
      }
      break;
    }
    case 11: {
      auto r = engine::signer_from_json(mls::SecureBytes(in.rest()));
      document(r);
      // A refused signer's text never quotes the input.
      if (!r.ok() && r.error().find("last read") != std::string::npos) std::abort();
      break;
    }
    case 12:
      document(engine::MlsSignatureKeyPair::deserialize_public(in.rest()));
      break;
    case 13: {
      auto c = engine::MlsCredential::deserialize(in.rest());
      document(c);
      if (c.ok()) {
        (void)(*c)->identity();
        (void)(*c)->certificates();
      }
      break;
    }
    case 14:
      document(engine::key_package_lifetime(in.rest()));
      break;
    case 15: {
      const mls::Bytes message = in.rest();
      document(engine::mls_message_content_type(message));
      document(engine::mls_message_extract_epoch(message));
      document(engine::mls_message_extract_group_id(message));
      break;
    }
    case 16: {
      // credential_with_key: identity, key, then an optional serialized credential.
      mls::Bytes identity(in.count(32));
      for (uint8_t& b : identity) b = in.u8();
      const bool with_credential = in.flag();
      const mls::Bytes rest = in.rest();
      document(engine::credential_with_key(identity, mls::Bytes(32, 7),
                                           with_credential ? std::optional<mls::Bytes>(rest) : std::nullopt));
      break;
    }
    default:
      argument<kind::extensions>(in, extensions);
      break;
  }
  return 0;
}
