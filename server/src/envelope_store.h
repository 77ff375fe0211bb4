// The devices' envelope queues. Each body is stored once, however many
// devices it goes to: every recipient's envelope refers to it, and the body
// goes with its last envelope. Each envelope has a role (what sent it) and,
// when it came with an accepted commit, that commit's epoch. A device's
// queue is bounded in envelopes and in bytes; the counts are kept as
// envelopes come and go, so that no store counts the queue.
//
// Every call but `answer` runs with the storage lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database.h"
#include "http_server.h"
#include "route_support.h"

namespace relay {

// What sent an envelope: a commit or a welcome of an accepted commit, a
// message or a proposal of the message route, a plain envelope.
inline constexpr const char* kRoleCommit = "commit";
inline constexpr const char* kRoleWelcome = "welcome";
inline constexpr const char* kRoleMessage = "message";
inline constexpr const char* kRoleProposal = "proposal";
inline constexpr const char* kRolePlain = "plain";
// What the server itself tells a device: messages of a conversation it was
// not given because its queue was full.
inline constexpr const char* kRoleMissed = "missed";

struct QueueBounds {
  int64_t envelopes = 100000;                      // per device
  int64_t bytes = int64_t{1} << 30;                // of ciphertext, per device
  std::size_t fetch_bytes = std::size_t{8} << 20;  // ciphertext of one fetch
};

// The fields every envelope of one store shares.
struct EnvelopeMeta {
  std::string conversation_id;
  std::optional<std::string> sender_device;
  std::optional<std::string> role;  // none: as a hostile relay would store it (a test hook)
  std::optional<int64_t> commit_epoch;
  std::optional<int64_t> expires_at;
  int64_t created_at = 0;
};

class EnvelopeStore {
 public:
  EnvelopeStore(Database& db, QueueBounds bounds);

  // Creates the tables, moving the envelopes of an older file (one body per
  // envelope, kept in its row) into the bodies table: their role is null.
  void create_tables();

  // Refuses (409 device_queue_full) when a new envelope of `bytes` would
  // pass the bound of one of the devices' queues; their expired envelopes
  // are dropped first.
  void require_room(const std::vector<std::string>& devices, std::size_t bytes, int64_t now);
  // The devices among `devices` whose queue has no room for a new envelope
  // of `bytes` (their expired envelopes dropped first).
  std::vector<std::string> full_queues(const std::vector<std::string>& devices, std::size_t bytes,
                                       int64_t now);

  // Tells the device that one more message of the conversation was not
  // stored for it: one envelope of role "missed", {"missed": n}, counts the
  // messages it missed since it last took such an envelope. It goes in the
  // queue where the first of them would have been, past the queue's bound
  // (it takes no bytes of it).
  void note_missed(const std::string& device_id, const std::string& conversation_id, int64_t now);

  // Stores `ciphertext` once and an envelope of it for each device, in
  // order; answers the envelopes' ids. `after_row` runs after each envelope.
  std::vector<std::string> store(const EnvelopeMeta& meta, const std::vector<std::string>& devices,
                                 std::string_view ciphertext, const std::function<void()>& after_row = {});

  // One page of a device's queue, oldest first: its expired envelopes are
  // dropped, then as many envelopes after `after` as fit in the fetch's
  // bytes (at least one), each counted in `memory` at what it holds here
  // and in the answer before it is copied. With no room for the first one:
  // 503 server_busy.
  struct Row {
    std::string id, conversation_id, ciphertext;
    std::optional<std::string> sender_device, role;
    int64_t created_at = 0;
    std::optional<int64_t> expires_at, commit_epoch;
    std::size_t answer_bytes = 0;  // the ciphertext as a JSON string
  };
  struct Page {
    std::vector<Row> rows;
    std::optional<int64_t> next;  // when more may follow: the `after` of the next page
  };
  Page page(const std::string& device_id, int64_t after, int64_t now, http::Reservation& memory);

  // The listing's answer of a page (built after the lock); with the commit
  // order, each envelope gives its commit epoch and role.
  static std::string answer(Page& page, const std::string& device_id, bool commit_order);

  // Deletes the device's envelope; false when it has none of that id.
  bool remove(const std::string& id, const std::string& device_id);

 private:
  void migrate_inline_bodies();

  Database& db_;
  QueueBounds bounds_;
};

}  // namespace relay
