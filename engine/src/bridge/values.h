// The engine-side values of the C interface: owned lists that adopt the
// caller's element buffers without copying, the enumerations, the records of
// the operation table, and the mapping from each kind of the table to its
// C++ value type.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrel_bridge/table.h"
#include "mls/secure_bytes.h"

namespace kestrel::bridge {

// An owned list of numbers. Its storage is either an element buffer adopted
// from an argument structure (allocated by this library's allocators) or a
// vector handed over by the engine; a list marked secret wipes its storage
// before releasing it.
template <typename T>
class List {
 public:
  List() = default;
  List(std::vector<T>&& v) : vec_(std::move(v)) {}  // NOLINT: implicit by design
  // Takes over `count` elements at `p` (malloc'd; nothing to free when count is 0).
  static List adopt(T* p, std::size_t count, bool secret) {
    List l;
    if (count != 0) l.wire_ = p;
    l.wire_len_ = count;
    l.secret_ = secret;
    return l;
  }
  static List copy_of(std::span<const T> s, bool secret = false) {
    List l(std::vector<T>(s.begin(), s.end()));
    l.secret_ = secret;
    return l;
  }
  List(List&& o) noexcept { swap(o); }
  List& operator=(List&& o) noexcept {
    if (this != &o) {
      List tmp(std::move(o));
      swap(tmp);
    }
    return *this;
  }
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List() { reset(); }

  const T* data() const { return wire_ != nullptr ? wire_ : vec_.data(); }
  T* data() { return wire_ != nullptr ? wire_ : vec_.data(); }
  std::size_t size() const { return wire_ != nullptr ? wire_len_ : vec_.size(); }
  bool empty() const { return size() == 0; }
  bool secret() const { return secret_; }
  std::span<const T> span() const { return {data(), size()}; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  const T& operator[](std::size_t i) const { return data()[i]; }
  std::vector<T> to_vector() const { return {begin(), end()}; }

  void reset() noexcept {
    if (secret_) mls::secure_wipe(data(), size() * sizeof(T));
    if (wire_ != nullptr) std::free(wire_);
    wire_ = nullptr;
    wire_len_ = 0;
    std::vector<T>().swap(vec_);
  }

 protected:
  void mark_secret() { secret_ = true; }

 private:
  void swap(List& o) noexcept {
    std::swap(wire_, o.wire_);
    std::swap(wire_len_, o.wire_len_);
    std::swap(secret_, o.secret_);
    vec_.swap(o.vec_);
  }
  T* wire_ = nullptr;
  std::size_t wire_len_ = 0;
  std::vector<T> vec_;
  bool secret_ = false;
};

using Bytes = List<uint8_t>;

// Bytes holding a private key, a signer or a database key: always wiped.
class SecretBytes : public List<uint8_t> {
 public:
  SecretBytes() { mark_secret(); }
  SecretBytes(List<uint8_t>&& l) : List<uint8_t>(std::move(l)) { mark_secret(); }  // NOLINT
  static SecretBytes copy_of(std::span<const uint8_t> s) {
    return SecretBytes(List<uint8_t>::copy_of(s, true));
  }
};

struct Unit {};

enum class MlsCiphersuite : int32_t {
  mls128DhkemX25519Aes128GcmSha256Ed25519,
  mls128DhkemX25519Chacha20Poly1305Sha256Ed25519,
  mls128DhkemP256Aes128GcmSha256P256,
  mls256XwingChacha20Poly1305Sha256Ed25519,
  mls192Mlkem1024Aes256GcmSha384P384,
  mls128Mlkem768X25519Aes256GcmSha384Ed25519,
  mls128Mlkem768X25519Aes128GcmSha256Ed25519,
  mls128Mlkem768Aes256GcmSha384P256,
  mls192Mlkem768Aes256GcmSha384Mldsa65,
  mls128Mlkem768X25519Chacha20Poly1305Sha384Mldsa44,
  mls256Mlkem1024Aes256GcmSha512Mldsa87,
  mls256Mlkem1024Aes256GcmSha384Mldsa87,
  mls128Mlkem768Aes256GcmSha384Ed25519,
};
inline constexpr int32_t kCiphersuiteCount = 13;
// The 16-bit MLS ciphersuite code of a wire index.
uint16_t ciphersuite_code(MlsCiphersuite suite);

enum class MlsWireFormatPolicy : int32_t { plaintext, ciphertext };
enum class ProcessedMessageType : int32_t { application, proposal, stagedCommit };
enum class MlsProposalType : int32_t {
  add,
  remove,
  update,
  preSharedKey,
  reinit,
  externalInit,
  groupContextExtensions,
  custom,
};

template <typename T>
class NewHandle;
template <typename T>
class HandleRef;

}  // namespace kestrel::bridge

namespace kestrel {
class MlsEngine;
class MlsSignatureKeyPair;
class MlsCredential;
}  // namespace kestrel

namespace kestrel::bridge {

// Kinds of the table that only results and record fields use.
namespace kind {
using namespace ::kestrel_wire::kind;
struct unit {};
struct u16_list {};
struct wire_format_policy {};
struct processed_message_type {};
struct proposal_type {};
struct opt_proposal_type {};
struct opt_text {};
struct secret_bytes {};
struct capabilities {};
struct opt_StagedCommitInfo {};
struct list_MlsMemberInfo {};
struct opt_MlsMemberInfo {};
struct list_MlsPendingProposalInfo {};
struct list_ciphersuite {};
struct handle_MlsEngine {};
struct handle_MlsSignatureKeyPair {};
struct handle_MlsCredential {};
#define KB_RECORD_KIND(Name, ...) \
  struct Name {};
KESTREL_RECORDS(KB_RECORD_KIND)
#undef KB_RECORD_KIND
}  // namespace kind

// Records, declared first so that kinds can name them.
#define KB_RECORD_DECL(Name, ...) struct Name;
KESTREL_RECORDS(KB_RECORD_DECL)
#undef KB_RECORD_DECL

template <typename K>
struct ValueOf;
template <typename K>
using value_t = typename ValueOf<K>::type;
#define KB_VALUE(k, ...)      \
  template <>                 \
  struct ValueOf<kind::k> {   \
    using type = __VA_ARGS__; \
  };
KB_VALUE(unit, Unit)
KB_VALUE(flag, bool)
KB_VALUE(u16, uint16_t)
KB_VALUE(u32, uint32_t)
KB_VALUE(u64, uint64_t)
KB_VALUE(opt_u32, std::optional<uint32_t>)
KB_VALUE(opt_u64, std::optional<uint64_t>)
KB_VALUE(text, std::string)
KB_VALUE(opt_text, std::optional<std::string>)
KB_VALUE(bytes, Bytes)
KB_VALUE(secret, SecretBytes)
KB_VALUE(secret_bytes, SecretBytes)
KB_VALUE(opt_bytes, std::optional<Bytes>)
KB_VALUE(byte_strings, std::vector<Bytes>)
KB_VALUE(u16_list, List<uint16_t>)
KB_VALUE(u32_list, List<uint32_t>)
KB_VALUE(ciphersuite, MlsCiphersuite)
KB_VALUE(list_ciphersuite, std::vector<MlsCiphersuite>)
KB_VALUE(wire_format_policy, MlsWireFormatPolicy)
KB_VALUE(processed_message_type, ProcessedMessageType)
KB_VALUE(proposal_type, MlsProposalType)
KB_VALUE(opt_proposal_type, std::optional<MlsProposalType>)
KB_VALUE(capabilities, MlsCapabilities)
KB_VALUE(opt_capabilities, std::optional<MlsCapabilities>)
KB_VALUE(extensions, std::vector<MlsExtension>)
KB_VALUE(opt_extensions, std::optional<std::vector<MlsExtension>>)
KB_VALUE(config, MlsGroupConfig)
KB_VALUE(kp_options, KeyPackageOptions)
KB_VALUE(fc_options, FlexibleCommitOptions)
KB_VALUE(opt_StagedCommitInfo, std::optional<StagedCommitInfo>)
KB_VALUE(list_MlsMemberInfo, std::vector<MlsMemberInfo>)
KB_VALUE(opt_MlsMemberInfo, std::optional<MlsMemberInfo>)
KB_VALUE(list_MlsPendingProposalInfo, std::vector<MlsPendingProposalInfo>)
KB_VALUE(handle_MlsEngine, NewHandle<MlsEngine>)
KB_VALUE(handle_MlsSignatureKeyPair, NewHandle<MlsSignatureKeyPair>)
KB_VALUE(handle_MlsCredential, NewHandle<MlsCredential>)
#define KB_RECORD_VALUE(Name, ...) KB_VALUE(Name, ::kestrel::bridge::Name)
KESTREL_RECORDS(KB_RECORD_VALUE)
#undef KB_RECORD_VALUE
#undef KB_VALUE

// The record structs, fields in wire order.
#define KB_FIELD_DECL(i, f) KB_FIELD_DECL_I f
#define KB_FIELD_DECL_I(name, k) value_t<kind::k> name{};
#define KB_RECORD_STRUCT(Name, ...)                                   \
  struct Name {                                                       \
    KB_EACH(KB_FIELD_DECL, __VA_ARGS__)                               \
    static constexpr std::size_t field_count = KB_NARGS(__VA_ARGS__); \
  };
KESTREL_RECORDS(KB_RECORD_STRUCT)
#undef KB_RECORD_STRUCT

}  // namespace kestrel::bridge
