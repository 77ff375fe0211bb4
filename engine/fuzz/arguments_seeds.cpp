// Writes the starting corpus of fuzz_engine_arguments from real encodings of
// the known group: signer documents of the engine's own writer, credentials,
// key packages and MLS messages, each prefixed with its selector byte, and a
// few argument structures (a default group configuration, key package
// options with extensions).
#include <cstdio>
#include <fstream>
#include <string>

#include "engine/keys.h"
#include "known_group.h"

namespace {

struct SeedWriter {
  std::string dir;
  int written = 0;
  void operator()(uint8_t selector, const mls::Bytes& bytes) {
    std::ofstream out(dir + "/argument-" + std::to_string(written++), std::ios::binary);
    out.put(char(selector));
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
};

mls::Bytes plain(const mls::SecureBytes& b) { return mls::Bytes(b.begin(), b.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  using mls_fuzz::must;
  SeedWriter write{argv[1]};
  mls_fuzz::KnownGroup k;
  auto rng = mls_fuzz::fixed_rng(5);
  namespace engine = kestrel::engine;

  const mls::Bytes& pub = k.alice.signer.public_bytes();
  auto signer =
      must(engine::serialize_signer(engine::MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519,
                                    mls::SecureBytes(k.alice.signer.bytes()), pub));
  write(11, plain(signer));
  auto pair = engine::MlsSignatureKeyPair::from_raw(
      engine::MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519, mls::SecureBytes(), pub);
  write(12, must(pair->serialize()));
  write(13, must(k.alice.credential.credential.to_bytes()));
  write(14, must(k.carol_key_package.to_bytes()));
  mls::Group alice = k.load(k.alice, k.alice_base);
  const mls::Bytes hello{'h', 'i'};
  write(15, must(must(alice.create_message(k.alice.signer, hello, {}, rng)).to_bytes()));
  write(15, must(must(alice.propose_self_update(k.alice.signer, rng)).to_bytes()));

  // Structures: a configuration (suite 0, policy 0, ratchet tree extension,
  // then the numbers), and key package options (a lifetime, extensions).
  write(7, mls::Bytes{1, 0, 0, 0, 0, 0, 0, 0,   0, 1, 5, 0, 0, 0, 0,
                      0, 0, 0, 5, 0, 0, 0, 232, 3, 0, 0, 0, 0, 0, 0});
  write(8, mls::Bytes{1, 1, 0, 78, 97, 0, 0, 0, 0, 0, 1,    1, 1, 1, 1, 1, 1, 1, 1,
                      1, 1, 1, 1,  1,  1, 1, 1, 1, 1, 0xFF, 2, 1, 1, 2, 3, 1, 0});
  write(0, mls::Bytes{1, 5, 'h', 0xC3, 0xA9, 'l', 'o'});
  std::printf("%d seeds\n", write.written);
  return 0;
}
