// The removal of a test's temporary folder, only once this process holds no
// file in it open. An engine still open there (its database and its journal)
// would otherwise be closed later, on another thread, while the folder is
// being removed: the removal fails on a journal deleted under it, or the
// close runs after the process has begun to exit. A folder that still has
// open files fails the current test, naming them, and is left in place.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace test_folder {

// The files under `dir` that this process holds open (Linux: its /proc
// descriptor links).
inline std::vector<std::string> open_files_under(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(dir, ec);
  const std::string prefix = (ec ? dir : root).string() + "/";
  std::vector<std::string> open;
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(fd.path(), link_ec).string();
    if (!link_ec && target.compare(0, prefix.size(), prefix) == 0) open.push_back(target);
  }
  if (ec) ADD_FAILURE() << "cannot list this process's open files: " << ec.message();
  return open;
}

// Whether nothing under `dir` is open; fails the current test, naming each
// open file, otherwise.
inline bool nothing_open_under(const std::filesystem::path& dir) {
  const std::vector<std::string> open = open_files_under(dir);
  for (const std::string& f : open) ADD_FAILURE() << "still open: " << f;
  return open.empty();
}

// Removes `dir` and everything in it once nothing there is open; a folder
// with open files fails the current test and stays.
inline void remove_closed(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  if (!nothing_open_under(dir)) {
    ADD_FAILURE() << dir << " is left in place: files in it are still open";
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) ADD_FAILURE() << "cannot remove " << dir << ": " << ec.message();
}

}  // namespace test_folder
