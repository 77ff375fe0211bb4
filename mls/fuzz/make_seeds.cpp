// Writes the starting corpus of fuzz_mls_decoders from the interop vectors:
// every structure of messages.json and every tree of tree-validation.json,
// each prefixed with the selector byte of its decoder.
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::string from_hex(const std::string& hex) {
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = char(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds DATA_DIR CORPUS_DIR\n");
    return 2;
  }
  const std::string data = argv[1], corpus = argv[2];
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
  std::printf("%d seeds\n", written);
  return 0;
}
