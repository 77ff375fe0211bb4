// Opens the database given on the command line (path, key as 64 hex digits)
// and prints "opened" or the error text on one line, then closes it.
#include <cstdio>
#include <string>

#include "encrypted_db/encrypted_db.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string hex = argv[2];
  if (hex.size() != 64) return 2;
  mls::SecureBytes key;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    key.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  auto db = kestrel::EncryptedDb::open(argv[1], std::move(key));
  if (db.ok()) {
    std::printf("opened\n");
  } else {
    std::printf("%s\n", db.error().c_str());
  }
  return 0;
}
