// Writes the starting corpus of fuzz_engine_records: every row the known
// group's members keep (group records, key packages, signers' key pairs),
// and Alice's group state while a commit of hers is pending, each prefixed
// with the selector byte of its record family.
#include <cstdio>
#include <fstream>
#include <string>

#include "known_group.h"
#include "record_labels.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  mls_fuzz::KnownGroup k;
  int written = 0;
  auto write = [&](int family, const mls::SecureBytes& value) {
    std::ofstream out(std::string(argv[1]) + "/record-" + std::to_string(written++), std::ios::binary);
    out.put(char(family));
    out.write(reinterpret_cast<const char*>(value.data()), std::streamsize(value.size()));
  };
  for (const mls::MemoryStore* store : {&k.alice_base, &k.bob_base, &k.carol_base}) {
    for (const auto& [key, value] : store->entries()) {
      const int family =
          engine_fuzz::family_of_key(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
      if (family >= 0) write(family, value);
    }
  }
  // Alice's group state while a commit of hers is pending.
  mls::Group alice = k.load(k.alice, k.alice_base);
  auto rng = mls_fuzz::fixed_rng(3);
  (void)mls_fuzz::must(alice.commit(k.alice.signer, mls::CommitOptions{}, rng, mls_fuzz::kNow));
  const auto state = mls_fuzz::must(k.alice.storage.read_group(mls::label::group_state, k.group_id));
  if (!state) return 1;
  write(engine_fuzz::family_of_key(std::string(mls::label::group_state) + "{"), *state);
  std::printf("%d seeds\n", written);
  return written > 0 ? 0 : 1;
}
