/*
 * Supplies random bytes from the kernel, from a ChaCha20 stream keyed by a 32-byte seed, or from a
 * given list of bytes. Rng covers the last two, and fill chooses by whether the state holds a
 * cipher. The PQClean hook has no generator parameter, so a thread-local scope tells it which
 * bytes to hand out.
 */
#include "mls/crypto/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ossl.h"
#include "pq_random.h"

namespace mls::crypto {

void os_random(std::span<uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked, so the loop requests the rest.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

struct Rng::State {
  // ChaCha20 keystream (key from the seed, nonce zero) or replayed bytes.
  detail::CipherCtxPtr chacha;
  SecureBytes replay;
  std::size_t pos = 0;
};

namespace {

std::unique_ptr<Rng::State> chacha_state(const uint8_t seed[32]) {
  auto s = std::make_unique<Rng::State>();
  s->chacha.reset(EVP_CIPHER_CTX_new());
  uint8_t iv[16] = {0};
  if (!s->chacha || EVP_EncryptInit_ex(s->chacha.get(), EVP_chacha20(), nullptr, seed, iv) != 1) std::abort();
  return s;
}

}  // namespace

Rng::Rng(std::unique_ptr<State> s) : s_(std::move(s)) {}
// A moved-from Rng has a null state, which fill would dereference.
Rng::Rng(Rng&&) noexcept = default;
Rng& Rng::operator=(Rng&&) noexcept = default;
Rng::~Rng() = default;

Rng Rng::from_os() {
  SecureBytes seed(32);
  os_random(seed);
  return Rng(chacha_state(seed.data()));
}

Result<Rng> Rng::from_seed(ByteView seed) {
  if (seed.size() != 32) return make_error("Random seed must be 32 bytes");
  return Rng(chacha_state(seed.data()));
}

Rng Rng::replay(ByteView bytes) {
  auto s = std::make_unique<State>();
  s->replay.assign(bytes.begin(), bytes.end());
  return Rng(std::move(s));
}

Status Rng::fill(std::span<uint8_t> out) {
  if (out.empty()) return ok_status();
  if (s_->chacha) {
    // Encrypting zeros in place leaves the bare keystream. The cipher keeps its position, so
    // filling 10 and then 20 bytes equals one fill of 30. Chunks fit OpenSSL's int length: 2.5 MiB
    // goes out as 1, 1 and 0.5 MiB.
    std::memset(out.data(), 0, out.size());
    std::size_t done = 0;
    while (done < out.size()) {
      int chunk = static_cast<int>(std::min<std::size_t>(out.size() - done, 1 << 20));
      int len = 0;
      if (EVP_EncryptUpdate(s_->chacha.get(), out.data() + done, &len, out.data() + done, chunk) != 1) {
        std::abort();
      }
      done += static_cast<std::size_t>(len);
    }
    return ok_status();
  }
  // All or nothing: with 8 bytes left, a request for 16 fails and changes neither out nor pos.
  if (s_->replay.size() - s_->pos < out.size()) return make_error("Random source exhausted");
  std::memcpy(out.data(), s_->replay.data() + s_->pos, out.size());
  s_->pos += out.size();
  return ok_status();
}

Result<SecureBytes> Rng::bytes(std::size_t n) {
  SecureBytes out(n);
  MLS_TRY_STATUS(fill(out));
  return out;
}

namespace detail {

namespace {
thread_local PqRandomScope* current_scope = nullptr;
}

PqRandomScope::PqRandomScope(ByteView bytes) : previous_(current_scope), bytes_(bytes) {
  current_scope = this;
}
// Scopes nest, so they must end in reverse order on the thread that made them.
PqRandomScope::~PqRandomScope() { current_scope = previous_; }

int take_pq_random(uint8_t* out, std::size_t n) {
  PqRandomScope* s = current_scope;
  if (s == nullptr) {
    // Code paths that did not pin their randomness use this thread's generator.
    thread_local Rng rng = Rng::from_os();
    if (!rng.fill(std::span<uint8_t>(out, n)).ok()) std::abort();
    return 0;
  }
  // A scope that runs short ends the process; falling back to the thread's generator would
  // silently make a pinned result random.
  if (s->bytes_.size() - s->pos_ < n) std::abort();
  std::memcpy(out, s->bytes_.data() + s->pos_, n);
  s->pos_ += n;
  return 0;
}

}  // namespace detail
}  // namespace mls::crypto

extern "C" int PQCLEAN_randombytes(uint8_t* output, size_t n) {
  return mls::crypto::detail::take_pq_random(output, n);
}
