// The order of a conversation's commits (docs/group-commits.md tells the
// whole protocol): the epoch each conversation's group is in, the claims on
// it and who waits for them, the commits accepted and the group information
// they brought. A device claims the current epoch before it commits; the
// commit then comes in one request with every envelope it needs and is
// accepted only from the holder of the claim: its envelopes are stored and
// the epoch advanced in one transaction, once its group information ties
// it to the epoch before. Messages and proposals go to every device of the
// group in its current epoch (a device whose queue is full is told it
// missed them).
//
// Every call but the static ones runs with the storage lock held, the
// caller a member of the conversation (the routes check it first).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database.h"
#include "envelope_store.h"
#include "http_server.h"
#include "message_checks.h"
#include "route_support.h"

namespace relay {

class CommitOrder {
 public:
  // `now` reads the server's clock (which the test hooks may move).
  CommitOrder(Database& db, EnvelopeStore& envelopes, std::function<int64_t()> now);

  // Creates the tables of the order (after those of the conversations).
  void create_tables();

  // A new conversation: its group starts at epoch 0, whose commit is its
  // creating device's.
  void start(const std::string& cid);

  // POST .../commit-claims: the caller's claim on the current epoch.
  Json claim(const std::string& cid, const Caller& caller, const Json& body);
  // DELETE .../commit-claims: the caller gives back its own claim of the
  // current epoch, which is free at once.
  void release(const std::string& cid, const Caller& caller, const Json& body);

  // A commit request read before the storage lock: its fields and their
  // digest, or the refusal of its body, given once the caller is known to
  // be a member. Its MLS messages are read once the caller is known to hold
  // the claim (admit_commit), again without the storage lock
  // (check_commit_messages, which counts their memory in `memory`), and
  // the commit is then accepted.
  struct PreparedCommit {
    std::optional<HttpError> refusal;
    int64_t epoch = 0;
    std::string commit;
    std::optional<std::string> group_info;
    std::vector<std::pair<std::string, std::string>> welcomes;  // device, ciphertext
    std::vector<std::string> add_members;                       // accounts
    std::vector<uint8_t> digest;
    GroupInfoKeys keys;   // of its group information
    CommitSender sender;  // what the commit shows of its sender
  };
  static PreparedCommit prepare_commit(const JsonBody& body);
  static void check_commit_messages(const std::string& cid, PreparedCommit& commit,
                                    http::Reservation& memory);
  // The checks accept_commit runs before it stores anything (refusals are
  // thrown); the answer to a repeat of an accepted commit.
  std::optional<Answer> admit_commit(const std::string& cid, const Caller& caller,
                                     const PreparedCommit& commit);
  // POST .../commits: accepts the prepared commit, or refuses it.
  Answer accept_commit(const std::string& cid, const Caller& caller, PreparedCommit& commit);

  // A message request read before the storage lock, as a commit's: its MLS
  // message read once the caller's device is known to be one of the
  // group's (admit_message), without the lock (check_message).
  struct PreparedMessage {
    std::optional<HttpError> refusal;
    std::string request_id;
    std::string ciphertext;
    std::optional<int64_t> expires_at;
    int64_t epoch = 0;
    bool proposal = false;
    std::vector<uint8_t> digest;
  };
  static PreparedMessage prepare_message(const std::string& cid, const JsonBody& body);
  static void check_message(const std::string& cid, PreparedMessage& message, http::Reservation& memory);
  std::optional<Answer> admit_message(const std::string& cid, const Caller& caller,
                                      const PreparedMessage& message);
  // POST .../messages: stores the message for every other MLS device of
  // the conversation, or refuses it.
  Answer accept_message(const std::string& cid, const Caller& caller, PreparedMessage& message);

  // GET .../group-info: the current epoch and its group information, copied
  // out with room for its answer counted in `memory`; with `epoch`, the
  // group information the commit that opened that epoch brought, while it
  // is kept.
  struct GroupInfo {
    int64_t epoch = 0;
    std::string group_info;
  };
  GroupInfo group_info(const std::string& cid, http::Reservation& memory,
                       std::optional<int64_t> epoch = std::nullopt);

  // Forgets the conversation's epoch, claim and accepted commits, as for a
  // conversation made before the server kept epochs (a test hook).
  void forget(const std::string& cid);
  // Ends the process (SIGKILL) inside the next accepted commit's
  // transaction, once that many of its envelopes are stored (a test hook),
  // and once `hook_answered` says the hook's own answer went out.
  void crash_inside_next_commit(int64_t after_rows);
  // The same inside the next stored message's transaction. A client that
  // posts its message as envelopes of its own, a request per device, is
  // counted in those posts instead (see before_plain_envelope).
  void crash_inside_next_message(int64_t after_rows);
  // The answer of the hook that armed one of the two above has been sent
  // (or its client is gone).
  void hook_answered();
  // Called before a plain envelope is stored: under the hook above, ends
  // the process once that many plain envelopes were stored since it was set.
  void before_plain_envelope();

 private:
  struct Claim {
    int64_t epoch;
    std::string device_id;
    int64_t lease_ends;
  };

  std::optional<int64_t> commit_epoch(const std::string& cid);
  void set_commit_epoch(const std::string& cid, int64_t epoch, const std::optional<std::string>& group_info,
                        const GroupInfoKeys& keys);
  std::optional<GroupInfoKeys> current_leaves(const std::string& cid);
  void require_chained(const std::string& cid, const PreparedCommit& commit);
  void require_group_device(const std::string& cid, const Caller& caller);
  bool is_group_device(const std::string& cid, const std::string& device_id);
  std::string created_by_device(const std::string& cid);
  std::vector<std::string> group_devices_but(const std::string& cid, const std::string& device_id);
  std::optional<Claim> held_claim(const std::string& cid);
  void name_epoch(const std::string& cid, const std::string& device_id, int64_t epoch, int64_t t);
  bool epoch_agreed(const std::string& cid, const Caller& caller, int64_t epoch);
  void note_wait(const std::string& cid, const Caller& caller, int64_t t, int64_t retry_after);
  std::optional<std::string> first_waiting_account(const std::string& cid, int64_t t);
  bool other_waited_a_lease(const std::string& cid, const std::string& account_id, int64_t t);
  void end_waits_of(const std::string& cid, const std::string& account_id);
  std::optional<Answer> repeated_message(const std::string& cid, const Caller& caller,
                                         const PreparedMessage& p, int64_t t);

  std::function<void()> killed_inside(std::optional<int64_t>& hook);
  void die();
  void arm_hook();

  Database& db_;
  EnvelopeStore& envelopes_;
  std::function<int64_t()> now_;
  std::optional<int64_t> crash_after_rows_;
  std::optional<int64_t> crash_message_after_rows_;
  std::mutex hook_mu_;
  std::condition_variable hook_cv_;
  bool hook_unanswered_ = false;
};

}  // namespace relay
