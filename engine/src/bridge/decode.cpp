/*
 * Turns the argument structures of the C interface into C++ values and takes over their memory on
 * the way. Number lists go through one template that checks the count and adopts the element
 * buffer; structures with nested parts are decoded field by field with the same functions. Each
 * nested pointer is swapped for null before an inner decoder receives it, because that decoder
 * disposes of it on success and on fault alike. When a fault interrupts a structure, the matching
 * discard() can therefore free what is left without freeing anything twice.
 */
#include "decode.h"

#include <cstdio>
#include <utility>

namespace kestrel::bridge {

namespace {

// Used where a pointer is mandatory; the optional decoders return nullopt for null instead.
constexpr const char* kNullArgument = "invalid argument: a required pointer is null";

template <typename T>
void free_elements(T* ptr, int32_t len, bool secret) noexcept {
  // The pointer can be non-null and still not come from the allocator, as with
  // empty_placeholder(), so it must not reach std::free. Negative counts stop here too, before the
  // cast below could turn them into a huge size.
  if (len <= 0 || ptr == nullptr) return;  // a count of zero owns nothing
  if (secret) mls::secure_wipe(ptr, static_cast<std::size_t>(len) * sizeof(T));
  std::free(ptr);
}

// Has to run before the count is cast to size_t, where -1 would become the largest possible size.
// A null element pointer is accepted with a count of zero, but a null pointer with a count of 3
// faults.
template <typename H>
void check_count(const H* p) {
  if (p->len < 0) throw Fault("invalid argument: negative element count " + std::to_string(p->len));
  if (p->len > 0 && p->ptr == nullptr)
    throw Fault("invalid argument: null element pointer for " + std::to_string(p->len) + " elements");
}

// Adopts the element buffer of a number list and frees its header.
template <typename T, typename H>
List<T> take_list(H* p, bool secret) {
  if (p == nullptr) throw Fault(kNullArgument);
  try {
    check_count(p);
  } catch (...) {
    free_elements(p->ptr, p->len, secret);
    std::free(p);
    throw;
  }
  List<T> l = List<T>::adopt(p->ptr, static_cast<std::size_t>(p->len), secret);
  // Only the header is freed, since the elements now belong to the list.
  std::free(p);
  return l;
}

// Writes the bytes in decimal for a fault text: 0x68 0xFF becomes "[104, 255]", and no bytes
// become "[]".
std::string describe_bytes(const uint8_t* p, std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(p[i]);
  return s + "]";
}

}  // namespace

void* wire_alloc_zeroed(std::size_t count, std::size_t size) noexcept {
  // Asking for one element when the count is zero means a null result can only be a failed
  // allocation. Memory from calloc also matches the std::free used throughout the decoders.
  void* p = std::calloc(count == 0 ? 1 : count, size);
  if (p == nullptr) std::abort();
  return p;
}

Bytes decode_bytes(wire_cst_list_prim_u_8_strict* p) { return take_list<uint8_t>(p, false); }

SecretBytes decode_secret(wire_cst_list_prim_u_8_strict* p) {
  return SecretBytes(take_list<uint8_t>(p, true));
}

// Walks the text one sequence at a time. The lead byte gives the length, the smallest code point
// that needs that length, and the first payload bits; each continuation byte adds six more. For E2
// 82 AC, cp goes from 0x2 to 0x82 to 0x20AC, which is above the minimum of 0x800 and so valid.
std::optional<std::size_t> first_invalid_utf8(const uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    std::size_t len;
    uint32_t min;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      // A continuation byte in lead position (0x80 to 0xBF) or a byte from 0xF8 up cannot start a
      // sequence.
      return i;
    }
    // Keeps the loop below inside the buffer: a sequence cut off by the end of the text is
    // reported at its lead byte.
    if (n - i < len) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Rejects overlong forms, values past the Unicode limit and surrogates. C0 80, for example,
    // decodes to 0, below the two-byte minimum of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

std::string decode_text(wire_cst_list_prim_u_8_strict* p) {
  // From here b owns the bytes, so a fault below releases them as the exception leaves, and the
  // returned string is a separate copy.
  Bytes b = decode_bytes(p);
  if (auto bad = first_invalid_utf8(b.data(), b.size()))
    throw Fault("text argument is not valid UTF-8: invalid sequence at index " + std::to_string(*bad) +
                " of " + describe_bytes(b.data(), b.size()));
  return std::string(b.begin(), b.end());
}

std::optional<Bytes> decode_opt_bytes(wire_cst_list_prim_u_8_strict* p) {
  // Null means absent, while a list of zero bytes still gives a present, empty value.
  if (p == nullptr) return std::nullopt;
  return decode_bytes(p);
}

std::vector<Bytes> decode_byte_strings(wire_cst_list_list_prim_u_8_strict* p) {
  if (p == nullptr) throw Fault(kNullArgument);
  std::vector<Bytes> out;
  try {
    check_count(p);
    out.reserve(static_cast<std::size_t>(p->len));
    // The entry is nulled before decode_bytes runs, because that call disposes of it even when it
    // throws. If entry 2 faults, entries 0 to 2 are already null and discard(p) frees only the
    // later ones.
    for (int32_t i = 0; i < p->len; ++i) out.push_back(decode_bytes(std::exchange(p->ptr[i], nullptr)));
  } catch (...) {
    discard(p);
    throw;
  }
  // The entries have all been taken by now, so only the pointer array and the header remain.
  free_elements(p->ptr, p->len, false);
  std::free(p);
  return out;
}

List<uint16_t> decode_u16_list(wire_cst_list_prim_u_16_strict* p) { return take_list<uint16_t>(p, false); }

List<uint32_t> decode_u32_list(wire_cst_list_prim_u_32_strict* p) { return take_list<uint32_t>(p, false); }

std::vector<MlsExtension> decode_extensions(wire_cst_list_mls_extension* p) {
  if (p == nullptr) throw Fault(kNullArgument);
  std::vector<MlsExtension> out;
  try {
    check_count(p);
    out.reserve(static_cast<std::size_t>(p->len));
    for (int32_t i = 0; i < p->len; ++i) {
      MlsExtension e;
      e.extension_type = p->ptr[i].extension_type;
      // The data pointer is the only thing an element owns; the type is a plain number and is
      // simply copied.
      e.data = decode_bytes(std::exchange(p->ptr[i].data, nullptr));
      out.push_back(std::move(e));
    }
  } catch (...) {
    discard(p);
    throw;
  }
  free_elements(p->ptr, p->len, false);
  std::free(p);
  return out;
}

std::optional<std::vector<MlsExtension>> decode_opt_extensions(wire_cst_list_mls_extension* p) {
  if (p == nullptr) return std::nullopt;
  return decode_extensions(p);
}

// Decodes one record structure the caller handed over: `fill` moves its
// fields out; on a fault the fields not yet taken are freed with it.
template <typename Out, typename Wire, typename Fill>
Out decode_record(Wire* p, Fill fill) {
  if (p == nullptr) throw Fault(kNullArgument);
  Out out;
  try {
    // `fill` must null each pointer it takes, otherwise the discard(p) below would free it a
    // second time.
    fill(*p, out);
  } catch (...) {
    discard(p);
    throw;
  }
  std::free(p);
  return out;
}

MlsCapabilities decode_capabilities(wire_cst_mls_capabilities* p) {
  return decode_record<MlsCapabilities>(p, [](wire_cst_mls_capabilities& w, MlsCapabilities& c) {
    // All five lists are required: a null one faults, so an empty list has to arrive as a header
    // with a count of zero.
    c.versions = decode_u16_list(std::exchange(w.versions, nullptr));
    c.ciphersuites = decode_u16_list(std::exchange(w.ciphersuites, nullptr));
    c.extensions = decode_u16_list(std::exchange(w.extensions, nullptr));
    c.proposals = decode_u16_list(std::exchange(w.proposals, nullptr));
    c.credentials = decode_u16_list(std::exchange(w.credentials, nullptr));
  });
}

std::optional<MlsCapabilities> decode_opt_capabilities(wire_cst_mls_capabilities* p) {
  if (p == nullptr) return std::nullopt;
  return decode_capabilities(p);
}

MlsGroupConfig decode_config(wire_cst_mls_group_config* p) {
  if (p == nullptr) throw Fault(kNullArgument);
  // The structure holds no pointers, so a plain copy is enough. Freeing the box first means an
  // invalid enumeration index below can throw without leaking it.
  const wire_cst_mls_group_config w = *p;
  std::free(p);
  MlsGroupConfig c;
  c.ciphersuite = decode_ciphersuite(w.ciphersuite);
  c.wire_format_policy = decode_wire_format_policy(w.wire_format_policy);
  c.use_ratchet_tree_extension = w.use_ratchet_tree_extension != 0;
  c.max_past_epochs = w.max_past_epochs;
  c.padding_size = w.padding_size;
  c.sender_ratchet_out_of_order_tolerance = w.sender_ratchet_out_of_order_tolerance;
  c.sender_ratchet_maximum_forward_distance = w.sender_ratchet_maximum_forward_distance;
  c.number_of_resumption_psks = w.number_of_resumption_psks;
  return c;
}

KeyPackageOptions decode_kp_options(wire_cst_key_package_options* p) {
  return decode_record<KeyPackageOptions>(p, [](wire_cst_key_package_options& w, KeyPackageOptions& o) {
    // The four pointer fields may each be null, which leaves that option unset.
    o.lifetime_seconds = decode_opt_u64(std::exchange(w.lifetime_seconds, nullptr));
    o.last_resort = w.last_resort != 0;
    o.capabilities = decode_opt_capabilities(std::exchange(w.capabilities, nullptr));
    o.leaf_node_extensions = decode_opt_extensions(std::exchange(w.leaf_node_extensions, nullptr));
    o.key_package_extensions = decode_opt_extensions(std::exchange(w.key_package_extensions, nullptr));
  });
}

FlexibleCommitOptions decode_fc_options(wire_cst_flexible_commit_options* p) {
  return decode_record<FlexibleCommitOptions>(p, [](wire_cst_flexible_commit_options& w,
                                                    FlexibleCommitOptions& o) {
    // The key packages and leaf indices must be non-null even when empty; the extensions and
    // authenticated data may be null.
    o.key_packages = decode_byte_strings(std::exchange(w.key_packages, nullptr));
    o.remove_leaf_indices = decode_u32_list(std::exchange(w.remove_leaf_indices, nullptr));
    o.force_self_update = w.force_self_update != 0;
    o.include_pending_proposals = w.include_pending_proposals != 0;
    o.group_context_extensions = decode_opt_extensions(std::exchange(w.group_context_extensions, nullptr));
    o.authenticated_data = decode_opt_bytes(std::exchange(w.authenticated_data, nullptr));
    o.create_group_info = w.create_group_info != 0;
    o.include_ratchet_tree = w.include_ratchet_tree != 0;
  });
}

std::optional<uint32_t> decode_opt_u32(uint32_t* p) {
  if (p == nullptr) return std::nullopt;
  const uint32_t v = *p;
  std::free(p);
  return v;
}

std::optional<uint64_t> decode_opt_u64(uint64_t* p) {
  if (p == nullptr) return std::nullopt;
  const uint64_t v = *p;
  std::free(p);
  return v;
}

MlsCiphersuite decode_ciphersuite(int32_t index) {
  // The unsigned cast covers both ends of the range in one comparison: -1 becomes 4294967295 and
  // fails like any index that is too large.
  if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(kCiphersuiteCount))
    throw Fault("internal error: entered unreachable code: Invalid variant for MlsCiphersuite: " +
                std::to_string(index));
  return static_cast<MlsCiphersuite>(index);
}

MlsWireFormatPolicy decode_wire_format_policy(int32_t index) {
  if (index != 0 && index != 1)
    throw Fault("internal error: entered unreachable code: Invalid variant for MlsWireFormatPolicy: " +
                std::to_string(index));
  return static_cast<MlsWireFormatPolicy>(index);
}

void discard(wire_cst_list_prim_u_8_strict* p, bool secret) noexcept {
  if (p == nullptr) return;
  free_elements(p->ptr, p->len, secret);
  std::free(p);
}

void discard(wire_cst_list_list_prim_u_8_strict* p) noexcept {
  if (p == nullptr) return;
  // Entries go before the array that holds their pointers. After an interrupted decode some
  // entries are null, which the inner discard() accepts.
  if (p->len > 0 && p->ptr != nullptr)
    for (int32_t i = 0; i < p->len; ++i) discard(p->ptr[i]);
  free_elements(p->ptr, p->len, false);
  std::free(p);
}

void discard(wire_cst_list_prim_u_16_strict* p) noexcept {
  if (p == nullptr) return;
  free_elements(p->ptr, p->len, false);
  std::free(p);
}

void discard(wire_cst_list_prim_u_32_strict* p) noexcept {
  if (p == nullptr) return;
  free_elements(p->ptr, p->len, false);
  std::free(p);
}

void discard(wire_cst_list_mls_extension* p) noexcept {
  if (p == nullptr) return;
  if (p->len > 0 && p->ptr != nullptr)
    for (int32_t i = 0; i < p->len; ++i) discard(p->ptr[i].data);
  free_elements(p->ptr, p->len, false);
  std::free(p);
}

void discard(wire_cst_mls_capabilities* p) noexcept {
  if (p == nullptr) return;
  discard(p->versions);
  discard(p->ciphersuites);
  discard(p->extensions);
  discard(p->proposals);
  discard(p->credentials);
  std::free(p);
}

void discard(wire_cst_mls_group_config* p) noexcept { std::free(p); }

void discard(wire_cst_key_package_options* p) noexcept {
  // Each nested part has to be released before the structure itself, as its pointers are read from
  // there.
  if (p == nullptr) return;
  std::free(p->lifetime_seconds);
  discard(p->capabilities);
  discard(p->leaf_node_extensions);
  discard(p->key_package_extensions);
  std::free(p);
}

void discard(wire_cst_flexible_commit_options* p) noexcept {
  if (p == nullptr) return;
  discard(p->key_packages);
  discard(p->remove_leaf_indices);
  discard(p->group_context_extensions);
  discard(p->authenticated_data);
  std::free(p);
}

}  // namespace kestrel::bridge
