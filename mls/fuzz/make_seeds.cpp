// Writes the starting corpus of fuzz_mls_decoders: the structures of the
// interop vectors' messages.json, and those of the known group (a key
// package with its extensions, a ratchet tree, a group info with the tree
// and external-key extensions, a welcome, a commit), each prefixed with the
// selector byte of its decoder.
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "known_group.h"

namespace {

std::string from_hex(const std::string& hex) {
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = char(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::string data = MLS_TEST_DATA_DIR, corpus = argv[1];
  int written = 0;
  auto write = [&](uint8_t selector, const std::string& hex) {
    std::ofstream out(corpus + "/seed-" + std::to_string(written++), std::ios::binary);
    out.put(char(selector));
    out << from_hex(hex);
  };
  // Selectors as in fuzz_mls_decoders.cpp.
  const std::pair<const char*, uint8_t> fields[] = {
      {"mls_welcome", 0},     {"mls_group_info", 0},        {"mls_key_package", 0},
      {"ratchet_tree", 1},    {"group_secrets", 8},         {"commit", 4},
      {"private_message", 0}, {"public_message_commit", 0}, {"public_message_proposal", 0},
  };
  std::ifstream messages(data + "/messages.json");
  const auto cases = nlohmann::json::parse(messages, nullptr, false);
  if (!cases.is_array()) return 1;
  // A few cases are enough: they all share the same shapes.
  for (std::size_t i = 0; i < cases.size() && i < 5; ++i) {
    for (const auto& [key, selector] : fields) write(selector, cases[i].at(key).get<std::string>());
    write(20, cases[i].at("ratchet_tree").get<std::string>());
  }
  using namespace mls;
  using mls_fuzz::must;
  auto put = [&](uint8_t selector, const Bytes& bytes) {
    std::ofstream out(corpus + "/group-" + std::to_string(written++), std::ios::binary);
    out.put(char(selector));
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  mls_fuzz::KnownGroup k;
  auto rng = mls_fuzz::fixed_rng(3);
  Group alice = k.load(k.alice, k.alice_base);
  put(2, must(k.carol_key_package.to_bytes()));
  put(3, must(k.carol_key_package.leaf_node.to_bytes()));
  const Bytes tree = must(must(alice.export_ratchet_tree()).to_bytes());
  put(1, tree);
  put(20, tree);
  put(10, must(alice.context().to_bytes()));
  put(6, must(must(alice.export_group_info(k.alice.signer, rng)).to_bytes()));
  CommitOptions add;
  add.adds.push_back(k.carol_key_package);
  auto added = must(alice.commit(k.alice.signer, add, rng, mls_fuzz::kNow));
  put(0, must(added.commit.to_bytes()));
  put(7, must(std::get<Welcome>(added.welcome->body).to_bytes()));
  std::printf("%d seeds\n", written);
  return 0;
}
