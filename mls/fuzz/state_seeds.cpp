// Writes the starting corpus of fuzz_mls_state: real messages of the known
// group, each prefixed with the selector byte of the path that takes it
// (6: Bob processes it, 7: Carol stages it, 8: Dave joins from it).
#include <cstdio>
#include <fstream>
#include <string>

#include "known_group.h"

namespace {

using namespace mls;
using mls_fuzz::must;

struct SeedWriter {
  std::string dir;
  int written = 0;
  void operator()(uint8_t selector, const Bytes& bytes) {
    std::ofstream out(dir + "/state-" + std::to_string(written++), std::ios::binary);
    out.put(char(selector));
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  SeedWriter write{argv[1]};
  mls_fuzz::KnownGroup k;
  auto rng = mls_fuzz::fixed_rng(3);
  auto alice = [&] { return k.load(k.alice, k.alice_base); };
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};

  write(6, must(must(alice().create_message(k.alice.signer, hello, Bytes{'a', 'd'}, rng)).to_bytes()));
  write(6, must(must(alice().propose_self_update(k.alice.signer, rng)).to_bytes()));
  write(6,
        must(must(alice().propose_add(k.alice.signer, k.carol_key_package, rng, mls_fuzz::kNow)).to_bytes()));
  write(6, must(must(alice().propose_remove(k.alice.signer, 1, rng)).to_bytes()));
  // Group context extensions of every typed kind the readers know.
  RequiredCapabilities required;
  required.extension_types = {extension_type::external_senders};
  ExternalSenders senders;
  senders.senders.push_back(ExternalSender{k.dave.signer.public_bytes(), k.dave.credential.credential});
  const ExtensionList extensions{required.to_extension(), senders.to_extension(),
                                 ApplicationId{Bytes{'i', 'd'}}.to_extension()};
  write(6, must(must(alice().propose_group_context_extensions(k.alice.signer, extensions, rng)).to_bytes()));
  CommitOptions gce;
  gce.group_context_extensions = extensions;
  write(6, must(must(alice().commit(k.alice.signer, gce, rng, mls_fuzz::kNow)).commit.to_bytes()));
  write(6,
        must(must(alice().commit(k.alice.signer, CommitOptions{}, rng, mls_fuzz::kNow)).commit.to_bytes()));

  CommitOptions add;
  add.adds.push_back(k.carol_key_package);
  add.create_group_info = true;
  auto added = must(alice().commit(k.alice.signer, add, rng, mls_fuzz::kNow));
  write(6, must(added.commit.to_bytes()));
  write(7, must(std::get<Welcome>(added.welcome->body).to_bytes()));
  if (added.group_info) write(8, must(added.group_info->to_bytes()));
  write(8, must(must(alice().export_group_info(k.alice.signer, rng)).to_bytes()));
  std::printf("%d seeds\n", write.written);
  return 0;
}
