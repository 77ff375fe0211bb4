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

  // An external commit from the current epoch's group information, with
  // the group information of the next epoch; the group stays where it is.
  // `resync`: the creator's own device coming back to its leaf (its key,
  // its earlier leaf removed); `outsider`: someone who is no member joins;
  // `posing`: someone with the creator's credential and a key of its own, a
  // second leaf beside the creator's. With `member_signs`, the group
  // information is signed again by the creator's leaf, as a member posting
  // that join as its commit could.
  enum class Join { resync, outsider, posing };
  Commit external(Join kind, bool member_signs = false);

  // An application message and a proposal of the current epoch, as "mls"
  // envelope bodies.
  std::string message(const std::string& text);
  std::string proposal();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Hostile MLS messages for the conversation's group, made by hand as an
// attacker makes them (no signature or tag of them is valid).
//
// The base64 of a bare GroupInfo at `epoch` whose ratchet tree is `blanks`
// blank nodes of one byte each and then a leaf.
std::string group_info_of_blank_nodes(const std::string& conversation_id, uint64_t epoch, std::size_t blanks);
// The base64 of a bare GroupInfo at `epoch` of `leaves` leaves (a power of
// two) whose root is the tree's only parent, every leaf of its left half
// carrying the root's parent hash, and whose tree hash is right: its check
// judges the root against every leaf of that half (then refuses the tree,
// whose leaves share one encryption key).
std::string group_info_of_one_parent(const std::string& conversation_id, uint64_t epoch, uint32_t leaves);
// A PublicMessage commit of a member at `epoch` made of `references`
// empty proposal references (two bytes each), in an envelope body of `kind`.
std::string commit_of_references(const std::string& conversation_id, uint64_t epoch, std::size_t references,
                                 const std::string& kind);

}  // namespace relay_test
