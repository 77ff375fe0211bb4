// Test support: a conversation's MLS group made with our MLS library, whose
// commits, welcomes, messages and group information the server checks as
// the app's. One member makes them all (the server cannot tell who did): the
// tests post each from whichever device they play.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace relay_test {

// An envelope body as the app writes it: {"v":1,"t":kind,"d":base64}.
std::string envelope_body(const std::string& kind, const std::vector<uint8_t>& message);
// Padded base64 (standard alphabet) and back.
std::string base64(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> unbase64(const std::string& text);

class TestGroup {
 public:
  // The group of the conversation (its id is the conversation id's bytes),
  // at epoch 0 with one member.
  explicit TestGroup(const std::string& conversation_id);
  ~TestGroup();
  TestGroup(const TestGroup&) = delete;
  TestGroup& operator=(const TestGroup&) = delete;

  uint64_t epoch() const;

  // A commit from the current epoch, merged (the group moves on): its
  // envelope body, the group information of the next epoch (base64 of the
  // bare GroupInfo) and, when it adds members, the welcome's envelope body.
  // `padding` bytes of authenticated data make it larger.
  struct Commit {
    uint64_t epoch = 0;  // the epoch it is made from
    std::string commit;
    std::string group_info;
    std::optional<std::string> welcome;
    // The commit route's request: epoch, commit and group information.
    nlohmann::json request() const;
  };
  Commit commit(int added_members = 0, std::size_t padding = 0);
  // Another commit, not merged: from the current epoch, or from `later`
  // epochs on (as a device ahead of the others would make it).
  Commit rival(int later = 0);

  // An application message and a proposal of the current epoch, as "mls"
  // envelope bodies.
  std::string message(const std::string& text);
  std::string proposal();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace relay_test
