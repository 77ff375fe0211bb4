#include "commit_order.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <limits>
#include <map>
#include <utility>

#include "crypto_util.h"
#include "membership.h"
#include "message_checks.h"

namespace relay {

namespace {

constexpr int64_t kMaxEpoch = int64_t{1} << 53;
// A claim holds the current epoch for one device this long, or, when a
// device of another account has waited for a claim longer than that, for
// the short lease only: enough to post a commit the device had recorded.
constexpr int64_t kCommitClaimLease = 30;      // seconds
constexpr int64_t kCommitClaimShortLease = 5;  // seconds
// A refused claim says when to ask again: when the claim lapses, and at
// least every kCommitClaimRetry seconds, since it may be given back sooner
// (a commit). A device that asks again within that and kCommitClaimGrace
// more is still waiting, and keeps its place.
constexpr int64_t kCommitClaimRetry = 2;  // seconds
constexpr int64_t kCommitClaimGrace = 5;  // seconds
constexpr std::size_t kMaxWelcomesPerCommit = 100;
constexpr std::size_t kMaxAddedMembers = 20;
// A message request is remembered this long: sent again within it, it is
// answered again and stored once.
constexpr int64_t kMessageRequestKept = 7 * 86400;  // seconds

const char* kOrderSchema = R"SQL(
CREATE TABLE IF NOT EXISTS commit_claims(
  conversation_id TEXT PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE, epoch INTEGER NOT NULL,
  device_id TEXT NOT NULL, claimed_at INTEGER NOT NULL, posted INTEGER NOT NULL, lease_ends INTEGER NOT NULL);
DROP TABLE IF EXISTS commit_claim_requests;
CREATE TABLE IF NOT EXISTS commit_waits(
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, device_id TEXT NOT NULL,
  account_id TEXT NOT NULL, since INTEGER NOT NULL, ask_by INTEGER NOT NULL,
  PRIMARY KEY(conversation_id, device_id));
CREATE TABLE IF NOT EXISTS epoch_names(
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, device_id TEXT NOT NULL,
  epoch INTEGER NOT NULL, named_at INTEGER NOT NULL, named_seq INTEGER, PRIMARY KEY(conversation_id, device_id));
CREATE TABLE IF NOT EXISTS commit_epochs(
  conversation_id TEXT PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE, epoch INTEGER NOT NULL,
  group_info TEXT, updated_at INTEGER NOT NULL, member_leaves BLOB);
CREATE TABLE IF NOT EXISTS accepted_commits(
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, epoch INTEGER NOT NULL,
  device_id TEXT NOT NULL, digest BLOB NOT NULL, accepted_at INTEGER NOT NULL, group_info TEXT,
  PRIMARY KEY(conversation_id, epoch));
CREATE TABLE IF NOT EXISTS message_requests(
  device_id TEXT NOT NULL, request_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, digest BLOB NOT NULL,
  epoch INTEGER NOT NULL, delivered INTEGER NOT NULL, created_at INTEGER NOT NULL,
  PRIMARY KEY(device_id, request_id));
CREATE INDEX IF NOT EXISTS message_requests_by_age ON message_requests(created_at);
)SQL";

// Refuses an epoch other than the conversation's current one. A
// conversation made before the server kept epochs has none until a commit
// of it is accepted: nothing is refused on its epoch.
void require_current_epoch(const std::optional<int64_t>& current, int64_t epoch, const char* behind) {
  if (!current) return;
  if (epoch < *current) fail(409, behind);
  if (epoch > *current) fail(409, "epoch_ahead");
}

}  // namespace

CommitOrder::CommitOrder(Database& db, EnvelopeStore& envelopes, std::function<int64_t()> now)
    : db_(db), envelopes_(envelopes), now_(std::move(now)) {}

void CommitOrder::create_tables() {
  db_.exec(kOrderSchema);
  auto has_column = [&](const char* table, const char* column) {
    auto columns = db_.prepare(std::string("SELECT name FROM pragma_table_info('") + table + "')");
    while (columns.step())
      if (columns.text(0) == column) return true;
    return false;
  };
  // A claim's lease ends when it was granted for; those granted before
  // leases could be short were all of the long one.
  if (!has_column("commit_claims", "lease_ends")) {
    db_.exec("ALTER TABLE commit_claims ADD COLUMN lease_ends INTEGER");
    db_.exec("UPDATE commit_claims SET lease_ends = claimed_at + " + std::to_string(kCommitClaimLease));
  }
  // Kept since commits are tied to the epoch before: the leaves of the
  // current epoch's group information (read from it when missing), each
  // accepted commit's group information, and the order in which devices
  // named their epochs (those named before count as the earliest).
  if (!has_column("commit_epochs", "member_leaves"))
    db_.exec("ALTER TABLE commit_epochs ADD COLUMN member_leaves BLOB");
  if (!has_column("accepted_commits", "group_info"))
    db_.exec("ALTER TABLE accepted_commits ADD COLUMN group_info TEXT");
  if (!has_column("epoch_names", "named_seq"))
    db_.exec("ALTER TABLE epoch_names ADD COLUMN named_seq INTEGER");
}

void CommitOrder::start(const std::string& cid) {
  auto e = db_.prepare(
      "INSERT INTO commit_epochs(conversation_id, epoch, group_info, updated_at) VALUES (?, 0, NULL, ?)");
  e.bind(1, cid).bind(2, now_());
  e.run();
}

// The conversation's current commit epoch; none for a conversation made
// before the server kept epochs.
std::optional<int64_t> CommitOrder::commit_epoch(const std::string& cid) {
  auto st = db_.prepare("SELECT epoch FROM commit_epochs WHERE conversation_id = ?");
  st.bind(1, cid);
  if (!st.step()) return std::nullopt;
  return st.integer(0);
}

void CommitOrder::set_commit_epoch(const std::string& cid, int64_t epoch,
                                   const std::optional<std::string>& group_info, const GroupInfoKeys& keys) {
  auto st = db_.prepare(
      "INSERT INTO commit_epochs(conversation_id, epoch, group_info, updated_at, member_leaves) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(conversation_id) DO UPDATE SET "
      "epoch = excluded.epoch, group_info = excluded.group_info, updated_at = excluded.updated_at, "
      "member_leaves = excluded.member_leaves");
  const std::string leaves = keys.stored_leaves();
  st.bind(1, cid).bind(2, epoch).bind(3, group_info).bind(4, now_());
  st.bind_blob_view(5, leaves);
  st.run();
}

// The leaves of the current epoch's group information: what the next
// commit is tied to. None when the server holds no group information of
// the epoch (a new group's first commit, or a conversation whose epoch it
// never knew).
std::optional<GroupInfoKeys> CommitOrder::current_leaves(const std::string& cid) {
  auto st =
      db_.prepare("SELECT epoch, group_info, member_leaves FROM commit_epochs WHERE conversation_id = ?");
  st.bind(1, cid);
  if (!st.step() || st.is_null(1)) return std::nullopt;
  if (!st.is_null(2)) {
    const std::vector<uint8_t> stored = st.blob(2);
    return GroupInfoKeys::from_stored_leaves(
        std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
  }
  // Kept before the server read its leaves out: read them now, within the
  // bounds of any check (what it holds meanwhile is the storage lock's).
  http::Reservation unbudgeted;
  return group_info_keys_of(st.text(1), cid, static_cast<uint64_t>(st.integer(0)), unbudgeted);
}

// A commit is taken only when what the server can check ties it to the
// group's chain: its group information is signed by the key of a leaf of
// the epoch before (the one it is made from), and an external commit is a
// device's own resync: its joiner's key is that of a leaf of the epoch
// before, which it removes, and it carries no other proposal that changes
// the membership. A member could otherwise post, as its commit, a join of
// someone else's (a plain one, or a second leaf under another member's
// credential) that every member refuses and whose group information none
// of them trusts.
void CommitOrder::require_chained(const std::string& cid, const PreparedCommit& p) {
  const std::optional<GroupInfoKeys> before = current_leaves(cid);
  if (!before) return;
  if (!before->holds(p.keys.signer_key)) fail(409, "commit_not_chained");
  if (!p.sender.external) return;
  const std::vector<uint8_t>* earlier =
      p.sender.removed.size() == 1 ? before->key_of(p.sender.removed[0]) : nullptr;
  if (p.sender.other_proposals || !earlier || *earlier != p.sender.joiner_key ||
      p.keys.signer_key != p.sender.joiner_key)
    fail(409, "commit_not_chained");
}

// The calling device must hold the conversation's group: it is one of the
// conversation's MLS devices.
void CommitOrder::require_group_device(const std::string& cid, const Caller& caller) {
  if (!is_group_device(cid, caller.device_id)) fail(403, "device_not_in_group");
}

bool CommitOrder::is_group_device(const std::string& cid, const std::string& device_id) {
  auto st = db_.prepare("SELECT 1 FROM mls_devices WHERE conversation_id = ? AND device_id = ?");
  st.bind(1, cid).bind(2, device_id);
  return st.step();
}

// The conversation's MLS devices (not revoked, of a member) but one.
std::vector<std::string> CommitOrder::group_devices_but(const std::string& cid,
                                                        const std::string& device_id) {
  std::vector<std::string> devices;
  auto st = db_.prepare(
      "SELECT d.id FROM mls_devices md JOIN devices d ON d.id = md.device_id "
      "JOIN members m ON m.conversation_id = md.conversation_id AND m.account_id = d.account_id "
      "WHERE md.conversation_id = ? AND d.revoked_at IS NULL ORDER BY md.rowid");
  st.bind(1, cid);
  while (st.step())
    if (std::string id = st.text(0); id != device_id) devices.push_back(std::move(id));
  return devices;
}

std::string CommitOrder::created_by_device(const std::string& cid) {
  auto st = db_.prepare("SELECT created_by_device FROM conversations WHERE id = ?");
  st.bind(1, cid);
  if (!st.step()) fail(404, "conversation_not_found");
  return st.text(0);
}

std::optional<CommitOrder::Claim> CommitOrder::held_claim(const std::string& cid) {
  auto st = db_.prepare("SELECT epoch, device_id, lease_ends FROM commit_claims WHERE conversation_id = ?");
  st.bind(1, cid);
  if (!st.step()) return std::nullopt;
  return Claim{st.integer(0), st.text(1), st.integer(2)};
}

// In a conversation without a known epoch, the epoch each device named
// last, by a claim or a message, and in which order the devices came to
// name what they name now: naming the same epoch again keeps a device's
// place.
void CommitOrder::name_epoch(const std::string& cid, const std::string& device_id, int64_t epoch, int64_t t) {
  auto st = db_.prepare(
      "INSERT INTO epoch_names(conversation_id, device_id, epoch, named_at, named_seq) "
      "VALUES (?, ?, ?, ?, (SELECT COALESCE(MAX(named_seq), 0) + 1 FROM epoch_names)) "
      "ON CONFLICT(conversation_id, device_id) DO UPDATE SET "
      "named_seq = CASE WHEN epoch_names.epoch = excluded.epoch THEN epoch_names.named_seq "
      "ELSE excluded.named_seq END, epoch = excluded.epoch, named_at = excluded.named_at");
  st.bind(1, cid).bind(2, device_id).bind(3, epoch).bind(4, t);
  st.run();
}

// The epoch a conversation without a known epoch may take: the first that
// devices of two member accounts agree on (each device's latest name counts;
// the agreement is as old as the second account's first device to name it),
// or any epoch when the caller's account is the only one with devices in
// the group. Accounts that agree only with each other on another epoch,
// later, change nothing: the others' agreement came first. (Before, any two
// accounts that named the same epoch settled it, so one person with two
// accounts chose it alone.)
bool CommitOrder::epoch_agreed(const std::string& cid, const Caller& caller, int64_t epoch) {
  auto others = db_.prepare(
      "SELECT 1 FROM mls_devices md JOIN devices d ON d.id = md.device_id "
      "JOIN members m ON m.conversation_id = md.conversation_id AND m.account_id = d.account_id "
      "WHERE md.conversation_id = ? AND d.account_id != ? AND d.revoked_at IS NULL");
  others.bind(1, cid).bind(2, caller.account_id);
  if (!others.step()) return true;
  // For each epoch named, the earliest place of each account's devices
  // naming it.
  std::map<int64_t, std::map<std::string, int64_t>> named;
  auto names = db_.prepare(
      "SELECT n.epoch, d.account_id, COALESCE(n.named_seq, 0) FROM epoch_names n "
      "JOIN devices d ON d.id = n.device_id "
      "JOIN members m ON m.conversation_id = n.conversation_id AND m.account_id = d.account_id "
      "WHERE n.conversation_id = ? AND d.revoked_at IS NULL");
  names.bind(1, cid);
  while (names.step()) {
    auto& accounts = named[names.integer(0)];
    const auto [it, fresh] = accounts.emplace(names.text(1), names.integer(2));
    if (!fresh) it->second = std::min(it->second, names.integer(2));
  }
  std::optional<int64_t> first;
  int64_t first_since = 0;
  for (const auto& [named_epoch, accounts] : named) {
    if (accounts.size() < 2) continue;
    std::vector<int64_t> places;
    for (const auto& account : accounts) places.push_back(account.second);
    std::sort(places.begin(), places.end());
    if (!first || places[1] < first_since) {
      first = named_epoch;
      first_since = places[1];
    }
  }
  return first == epoch;
}

// The caller was refused a claim it may ask again for in `retry_after`
// seconds: it is waiting, since its first refusal if it kept asking in time.
void CommitOrder::note_wait(const std::string& cid, const Caller& caller, int64_t t, int64_t retry_after) {
  auto st = db_.prepare(
      "INSERT INTO commit_waits(conversation_id, device_id, account_id, since, ask_by) "
      "VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(conversation_id, device_id) DO UPDATE SET ask_by = excluded.ask_by, "
      "since = CASE WHEN ask_by < excluded.since THEN excluded.since ELSE since END");
  st.bind(1, cid).bind(2, caller.device_id).bind(3, caller.account_id).bind(4, t);
  st.bind(5, t + retry_after + kCommitClaimGrace);
  st.run();
}

// The account of the device that has waited longest among those still
// waiting.
std::optional<std::string> CommitOrder::first_waiting_account(const std::string& cid, int64_t t) {
  auto st = db_.prepare(
      "SELECT account_id FROM commit_waits WHERE conversation_id = ? AND ask_by >= ? "
      "ORDER BY since, rowid LIMIT 1");
  st.bind(1, cid).bind(2, t);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

// Whether a device of another account than `account_id` has waited longer
// than a lease.
bool CommitOrder::other_waited_a_lease(const std::string& cid, const std::string& account_id, int64_t t) {
  auto st = db_.prepare(
      "SELECT 1 FROM commit_waits "
      "WHERE conversation_id = ? AND account_id != ? AND ask_by >= ? AND since < ?");
  st.bind(1, cid).bind(2, account_id).bind(3, t).bind(4, t - kCommitClaimLease);
  return st.step();
}

void CommitOrder::end_waits_of(const std::string& cid, const std::string& account_id) {
  auto st = db_.prepare("DELETE FROM commit_waits WHERE conversation_id = ? AND account_id = ?");
  st.bind(1, cid).bind(2, account_id);
  st.run();
}

// The claim of the calling device on the conversation's current epoch.
// Refused when the epoch is not the current one (the device is behind or
// ahead), or while another device holds it; a claim lapses at the end of
// its lease whatever happens to its holder, and asking again never
// lengthens it. A claim that is free goes to the account of the device that
// has waited longest, counted from its first refused claim for as long as
// it asks again in time (commits of others do not end a wait; a grant ends
// the waits of its account). Every other refusal says when to ask again.
// A conversation made before the server kept epochs has none: a claim of
// any epoch holds it, but a claim is granted only for an epoch another
// account agrees on, and only an accepted commit sets its epoch.
Json CommitOrder::claim(const std::string& cid, const Caller& caller, const Json& body) {
  int64_t epoch = req_int(body, "epoch", 0, kMaxEpoch);
  require_group_device(cid, caller);
  const int64_t t = now_();
  Transaction tx(db_);
  const std::optional<int64_t> current = commit_epoch(cid);
  require_current_epoch(current, epoch, "epoch_behind");
  {
    auto gone = db_.prepare("DELETE FROM commit_waits WHERE conversation_id = ? AND ask_by < ?");
    gone.bind(1, cid).bind(2, t);
    gone.run();
  }
  auto refuse = [&](const char* error, int64_t retry_after, bool waiting) {
    if (waiting) note_wait(cid, caller, t, retry_after);
    tx.commit();
    HttpError refused{409, error};
    refused.retry_after = retry_after;
    throw refused;
  };
  bool agreed = true;
  if (!current) {
    name_epoch(cid, caller.device_id, epoch, t);
    agreed = epoch_agreed(cid, caller, epoch);
  }
  const std::optional<Claim> held = held_claim(cid);
  if (held && t < held->lease_ends && (!current || held->epoch == epoch)) {
    if (held->device_id != caller.device_id)
      refuse("epoch_claimed", std::clamp<int64_t>(held->lease_ends - t, 1, kCommitClaimRetry), agreed);
    if (!agreed) refuse("epoch_unsettled", 1, false);
    // The same claim, not a longer one (without a known epoch, maybe of
    // another epoch now).
    auto moved = db_.prepare("UPDATE commit_claims SET epoch = ? WHERE conversation_id = ?");
    moved.bind(1, epoch).bind(2, cid);
    moved.run();
    tx.commit();
    return Json{{"conversation_id", cid},
                {"epoch", epoch},
                {"device_id", caller.device_id},
                {"expires_at", held->lease_ends}};
  }
  if (!agreed) refuse("epoch_unsettled", 1, false);
  // The group's first commit is its creator's: nobody else holds it yet.
  const bool first = current && epoch == 0;
  if (first && created_by_device(cid) != caller.device_id) refuse("epoch_claimed", kCommitClaimRetry, true);
  if (!first) {
    const std::optional<std::string> next = first_waiting_account(cid, t);
    if (next && *next != caller.account_id) refuse("epoch_claimed", 1, true);
  }
  const int64_t lease =
      other_waited_a_lease(cid, caller.account_id, t) ? kCommitClaimShortLease : kCommitClaimLease;
  end_waits_of(cid, caller.account_id);
  auto up = db_.prepare(
      "INSERT OR REPLACE INTO commit_claims"
      "(conversation_id, epoch, device_id, claimed_at, posted, lease_ends) VALUES (?, ?, ?, ?, 0, ?)");
  up.bind(1, cid).bind(2, epoch).bind(3, caller.device_id).bind(4, t).bind(5, t + lease);
  up.run();
  tx.commit();
  return Json{
      {"conversation_id", cid}, {"epoch", epoch}, {"device_id", caller.device_id}, {"expires_at", t + lease}};
}

// The caller's own claim of the epoch it names, given back because it will
// not commit from it after all (its build failed before anything was
// merged): the claim is free at once, for whoever the claim rules give it to
// next (the device that waited longest first), and the caller can no longer
// post a commit with it. Only the holder's claim of the current epoch goes;
// anything else is refused with claim_not_held and changes nothing, so no
// device can take another's claim away, nor a stale request a claim its
// device holds now for another epoch.
void CommitOrder::release(const std::string& cid, const Caller& caller, const Json& body) {
  const int64_t epoch = req_int(body, "epoch", 0, kMaxEpoch);
  Transaction tx(db_);
  const std::optional<int64_t> current = commit_epoch(cid);
  const std::optional<Claim> held = held_claim(cid);
  if (!held || held->device_id != caller.device_id || held->epoch != epoch || (current && *current != epoch))
    fail(409, "claim_not_held");
  auto drop = db_.prepare("DELETE FROM commit_claims WHERE conversation_id = ?");
  drop.bind(1, cid);
  drop.run();
  tx.commit();
}

// The request's fields, read as its JSON says them.
CommitOrder::PreparedCommit CommitOrder::prepare_commit(const JsonBody& body) {
  PreparedCommit p;
  try {
    const Json& b = body.get();
    p.epoch = req_int(b, "epoch", 0, kMaxEpoch);
    p.commit = req_string(b, "commit", kMaxCiphertext);
    if (!field(b, "group_info")) fail(400, "group_info_required");
    p.group_info = req_string(b, "group_info", kMaxCiphertext);
    if (const Json* list = field(b, "welcomes")) {
      if (!list->is_array() || list->size() > kMaxWelcomesPerCommit) fail(400, "invalid_welcomes");
      for (const Json& w : *list) {
        if (!w.is_object()) fail(400, "invalid_welcomes");
        p.welcomes.emplace_back(req_string(w, "device_id", 256), req_string(w, "ciphertext", kMaxCiphertext));
      }
    }
    const Json* added = field(b, "add_members");
    if (added) {
      if (!added->is_array() || added->size() > kMaxAddedMembers) fail(400, "invalid_add_members");
      for (const Json& account : *added) {
        if (!account.is_string() || account.get_ref<const std::string&>().empty() ||
            account.get_ref<const std::string&>().size() > 256)
          fail(400, "invalid_add_members");
        p.add_members.push_back(account.get<std::string>());
      }
    }
    // The digest of a request without added members is the one kept before
    // they could be given.
    Json digested{{"epoch", p.epoch},
                  {"commit", p.commit},
                  {"group_info", *p.group_info},
                  {"welcomes", b.contains("welcomes") ? b["welcomes"] : Json()}};
    if (added) digested["add_members"] = *added;
    p.digest = sha256(digested.dump());
  } catch (const HttpError& e) {
    p.refusal = e;
  }
  return p;
}

// The commit, its group information and welcomes are checked in
// themselves: a commit of the conversation's group from the request's
// epoch, the group information of the next epoch, welcomes.
void CommitOrder::check_commit_messages(const std::string& cid, PreparedCommit& p,
                                        http::Reservation& memory) {
  if (p.refusal) return;
  try {
    const auto epoch = static_cast<uint64_t>(p.epoch);
    if (!is_commit_of(p.commit, cid, epoch, memory)) fail(400, "invalid_commit");
    const std::optional<CommitSender> sender = commit_sender_of(p.commit, memory);
    if (!sender || !sender->member_or_joiner) fail(400, "invalid_commit");
    p.sender = *sender;
    std::optional<GroupInfoKeys> keys = group_info_keys_of(*p.group_info, cid, epoch + 1, memory);
    if (!keys) fail(400, "invalid_group_info");
    p.keys = std::move(*keys);
    for (const auto& welcome : p.welcomes)
      if (!is_welcome(welcome.second, memory)) fail(400, "invalid_welcome");
  } catch (const HttpError& e) {
    p.refusal = e;
  }
}

// What accept_commit checks before it stores anything: the request's body,
// a repeat of an accepted commit (answered again), the caller's device one
// of the group's, the epoch the current one, its claim held.
std::optional<Answer> CommitOrder::admit_commit(const std::string& cid, const Caller& caller,
                                                const PreparedCommit& p) {
  if (p.refusal) throw *p.refusal;
  const int64_t epoch = p.epoch;
  {
    auto done =
        db_.prepare("SELECT device_id, digest FROM accepted_commits WHERE conversation_id = ? AND epoch = ?");
    done.bind(1, cid).bind(2, epoch);
    if (done.step()) {
      if (done.text(0) != caller.device_id || done.blob(1) != p.digest) fail(409, "commit_superseded");
      return Answer{
          200,
          Json{{"conversation_id", cid}, {"epoch", epoch}, {"next_epoch", epoch + 1}, {"repeated", true}}};
    }
  }
  require_group_device(cid, caller);
  const std::optional<int64_t> current = commit_epoch(cid);
  require_current_epoch(current, epoch, "commit_superseded");
  const std::optional<Claim> held = held_claim(cid);
  const bool holds = held && held->epoch == epoch && held->device_id == caller.device_id;
  if (!holds && !(current && epoch == 0 && created_by_device(cid) == caller.device_id))
    fail(409, "claim_not_held");
  return std::nullopt;
}

// A commit from the conversation's current epoch, with its envelopes: the
// commit for every MLS device of the conversation but the sender and the
// devices it welcomes, a welcome for each of those, and the group
// information of the new epoch. Accepted only from the holder of the
// epoch's claim (the creator needs none for epoch 0); everything is stored,
// the welcomed devices activated and the epoch advanced in one transaction.
// The same request sent again after its answer was lost is answered again
// without storing anything twice; another device's commit of that epoch
// makes it "commit_superseded".
Answer CommitOrder::accept_commit(const std::string& cid, const Caller& caller, PreparedCommit& p) {
  if (p.refusal) throw *p.refusal;
  const int64_t epoch = p.epoch;
  const int64_t t = now_();
  Transaction tx(db_, Transaction::Sync::durable);
  if (std::optional<Answer> repeated = admit_commit(cid, caller, p)) return *repeated;
  require_chained(cid, p);
  // The participants the commit adds become members first, so that their
  // devices may be welcomed.
  for (const std::string& account_id : p.add_members)
    if (!is_member(db_, cid, account_id)) add_member(db_, cid, caller.account_id, account_id, t);

  // The welcomed devices: each once, only a device a member may send to, and
  // never one that holds the group already (it takes the commit as every
  // other device of the group does).
  std::vector<std::pair<std::string, std::string>> welcomed;
  Json skipped = Json::array();
  for (auto& welcome : p.welcomes) {
    const std::string& device_id = welcome.first;
    const bool seen =
        std::any_of(welcomed.begin(), welcomed.end(), [&](const auto& w) { return w.first == device_id; });
    if (seen || device_id == caller.device_id || !device_may_receive(db_, cid, device_id) ||
        is_group_device(cid, device_id)) {
      skipped.push_back(device_id);
      continue;
    }
    welcomed.emplace_back(device_id, std::move(welcome.second));
  }
  const std::vector<std::string> recipients = group_devices_but(cid, caller.device_id);
  std::function<void()> stored = killed_inside(crash_after_rows_);
  envelopes_.store(EnvelopeMeta{cid, caller.device_id, kRoleCommit, epoch, std::nullopt, t}, recipients,
                   p.commit, stored);
  Json welcomed_ids = Json::array();
  for (const auto& [device_id, ciphertext] : welcomed) {
    envelopes_.store(EnvelopeMeta{cid, caller.device_id, kRoleWelcome, epoch, std::nullopt, t}, {device_id},
                     ciphertext, stored);
    auto act = db_.prepare(
        "INSERT OR IGNORE INTO mls_devices(conversation_id, device_id, activated_at) VALUES (?, ?, ?)");
    act.bind(1, cid).bind(2, device_id).bind(3, t);
    act.run();
    welcomed_ids.push_back(device_id);
  }
  auto log = db_.prepare(
      "INSERT INTO accepted_commits(conversation_id, epoch, device_id, digest, accepted_at, group_info) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  log.bind(1, cid).bind(2, epoch).bind(3, caller.device_id).bind_blob(4, p.digest).bind(5, t);
  log.bind(6, p.group_info);
  log.run();
  // The group information of an older commit is kept while an envelope of
  // that commit waits in a queue: the device that takes its commit, or
  // joins from its welcome, compares it with the state it reaches.
  auto spent = db_.prepare(
      "UPDATE accepted_commits SET group_info = NULL WHERE conversation_id = ? AND epoch < ? "
      "AND group_info IS NOT NULL AND NOT EXISTS (SELECT 1 FROM envelopes e "
      "WHERE e.conversation_id = accepted_commits.conversation_id AND e.commit_epoch = "
      "accepted_commits.epoch)");
  spent.bind(1, cid).bind(2, epoch - 1);
  spent.run();
  set_commit_epoch(cid, epoch + 1, p.group_info, p.keys);
  if (stored) die();  // fewer envelopes than the hook counts
  // The claim goes, and the committer's account waits anew; the others
  // keep their places for the next epoch.
  for (const char* sql : {"DELETE FROM commit_claims WHERE conversation_id = ?",
                          "DELETE FROM epoch_names WHERE conversation_id = ?"}) {
    auto drop = db_.prepare(sql);
    drop.bind(1, cid);
    drop.run();
  }
  end_waits_of(cid, caller.account_id);
  tx.commit();
  return {201, Json{{"conversation_id", cid},
                    {"epoch", epoch},
                    {"next_epoch", epoch + 1},
                    {"repeated", false},
                    {"delivered", recipients.size()},
                    {"welcomed", welcomed_ids},
                    {"skipped", skipped}}};
}

// The request's fields; the digest covers what a repeat must match.
CommitOrder::PreparedMessage CommitOrder::prepare_message(const std::string& cid, const JsonBody& body) {
  PreparedMessage p;
  try {
    const Json& b = body.get();
    p.request_id = req_string(b, "request_id", 128);
    if (!is_id(p.request_id)) fail(400, "invalid_request_id");
    p.ciphertext = req_string(b, "ciphertext", kMaxCiphertext);
    p.expires_at = opt_int(b, "expires_at", 0, std::numeric_limits<int64_t>::max() / 2);
    p.digest = sha256(
        Json{{"conversation_id", cid}, {"ciphertext", p.ciphertext}, {"expires_at", opt_json(p.expires_at)}}
            .dump());
  } catch (const HttpError& e) {
    p.refusal = e;
  }
  return p;
}

// An application message or a proposal of the conversation's group, in an
// envelope body of kind "mls".
void CommitOrder::check_message(const std::string& cid, PreparedMessage& p, http::Reservation& memory) {
  if (p.refusal) return;
  try {
    const std::optional<GroupMessage> message = group_message_of(p.ciphertext, cid, memory);
    if (!message || message->epoch > static_cast<uint64_t>(kMaxEpoch)) fail(400, "invalid_message");
    p.epoch = static_cast<int64_t>(message->epoch);
    p.proposal = message->proposal;
  } catch (const HttpError& e) {
    p.refusal = e;
  }
}

// A request of the device remembered from within kMessageRequestKept:
// answered again, or refused when it names another message.
std::optional<Answer> CommitOrder::repeated_message(const std::string& cid, const Caller& caller,
                                                    const PreparedMessage& p, int64_t t) {
  auto done = db_.prepare(
      "SELECT digest, epoch, delivered FROM message_requests WHERE device_id = ? AND request_id = ? "
      "AND created_at >= ?");
  done.bind(1, caller.device_id).bind(2, p.request_id).bind(3, t - kMessageRequestKept);
  if (!done.step()) return std::nullopt;
  if (done.blob(0) != p.digest) fail(409, "request_id_reused");
  return Answer{200, Json{{"conversation_id", cid},
                          {"epoch", done.integer(1)},
                          {"delivered", done.integer(2)},
                          {"repeated", true}}};
}

// What accept_message checks before the message is read: the request's
// body, a repeat (answered again), the caller's device one of the group's.
std::optional<Answer> CommitOrder::admit_message(const std::string& cid, const Caller& caller,
                                                 const PreparedMessage& p) {
  if (p.refusal) throw *p.refusal;
  if (std::optional<Answer> repeated = repeated_message(cid, caller, p, now_())) return repeated;
  require_group_device(cid, caller);
  return std::nullopt;
}

// The test hook that ends the process inside a transaction, once so many
// envelopes of it are stored; taken once.
std::function<void()> CommitOrder::killed_inside(std::optional<int64_t>& hook) {
  const std::optional<int64_t> crash = std::exchange(hook, std::nullopt);
  if (!crash) return {};
  if (*crash == 0) die();
  return [this, rows = int64_t{0}, crash = *crash]() mutable {
    if (++rows >= crash) die();
  };
}

// The process ends once the answer of the hook that armed it has gone out:
// the client that armed it is told so before the process it armed ends.
void CommitOrder::die() {
  {
    std::unique_lock lock(hook_mu_);
    hook_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !hook_unanswered_; });
  }
  std::raise(SIGKILL);
}

void CommitOrder::hook_answered() {
  {
    std::lock_guard lock(hook_mu_);
    hook_unanswered_ = false;
  }
  hook_cv_.notify_all();
}

void CommitOrder::arm_hook() {
  std::lock_guard lock(hook_mu_);
  hook_unanswered_ = true;
}

// A message of the group's current epoch, stored in one transaction for
// every MLS device of the conversation but the sender; a device whose queue
// is full is told it missed it instead (EnvelopeStore::note_missed). Each
// device's request is remembered (kMessageRequestKept): sent again it is
// answered again, even when the epoch moved on since, and its id never
// names another message.
// A conversation made before the server kept epochs takes messages of any
// epoch, each naming its epoch for its sender.
Answer CommitOrder::accept_message(const std::string& cid, const Caller& caller, PreparedMessage& p) {
  if (p.refusal) throw *p.refusal;
  const int64_t t = now_();
  // Durable like a commit's: a message answered as sent survives a power
  // loss, on every device's queue.
  Transaction tx(db_, Transaction::Sync::durable);
  {
    auto old = db_.prepare("DELETE FROM message_requests WHERE created_at < ?");
    old.bind(1, t - kMessageRequestKept);
    old.run();
  }
  if (std::optional<Answer> repeated = repeated_message(cid, caller, p, t)) return *repeated;
  require_group_device(cid, caller);
  const std::optional<int64_t> current = commit_epoch(cid);
  require_current_epoch(current, p.epoch, "epoch_behind");
  if (!current) name_epoch(cid, caller.device_id, p.epoch, t);
  const std::vector<std::string> devices = group_devices_but(cid, caller.device_id);
  // A device whose queue is full (it has not fetched for long, or never
  // will) keeps nobody else from the message: it is told instead that it
  // missed one.
  const std::vector<std::string> full = envelopes_.full_queues(devices, p.ciphertext.size(), t);
  std::vector<std::string> recipients;
  for (const std::string& device_id : devices)
    if (std::find(full.begin(), full.end(), device_id) == full.end()) recipients.push_back(device_id);
  std::function<void()> stored = killed_inside(crash_message_after_rows_);
  envelopes_.store(EnvelopeMeta{cid, caller.device_id, p.proposal ? kRoleProposal : kRoleMessage,
                                std::nullopt, p.expires_at, t},
                   recipients, p.ciphertext, stored);
  for (const std::string& device_id : full) envelopes_.note_missed(device_id, cid, t);
  if (stored) die();  // fewer envelopes than the hook counts
  auto record = db_.prepare(
      "INSERT INTO message_requests(device_id, request_id, conversation_id, digest, epoch, delivered, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
  record.bind(1, caller.device_id).bind(2, p.request_id).bind(3, cid).bind_blob(4, p.digest);
  record.bind(5, p.epoch).bind(6, static_cast<int64_t>(recipients.size())).bind(7, t);
  record.run();
  tx.commit();
  return {201, Json{{"conversation_id", cid},
                    {"epoch", p.epoch},
                    {"delivered", recipients.size()},
                    {"missed", full.size()},
                    {"repeated", false}}};
}

// The group information of the conversation's current epoch, as its last
// accepted commit brought it: what a device that lost the group's state
// rejoins from.
CommitOrder::GroupInfo CommitOrder::group_info(const std::string& cid, http::Reservation& memory,
                                               std::optional<int64_t> epoch) {
  // Of an earlier epoch: what the commit that opened it brought, while the
  // server keeps it.
  auto st =
      epoch
          ? db_.prepare(
                "SELECT epoch + 1, group_info FROM accepted_commits WHERE conversation_id = ? AND epoch = ?")
          : db_.prepare("SELECT epoch, group_info FROM commit_epochs WHERE conversation_id = ?");
  st.bind(1, cid);
  if (epoch) st.bind(2, *epoch - 1);
  if (!st.step() || st.is_null(1)) fail(404, "group_info_not_found");
  if (!memory.grow(2 * st.bytes(1) + 512)) throw HttpError{503, "server_busy", 1};
  return GroupInfo{st.integer(0), st.text(1)};
}

void CommitOrder::crash_inside_next_commit(int64_t after_rows) {
  arm_hook();
  crash_after_rows_ = after_rows;
}

void CommitOrder::crash_inside_next_message(int64_t after_rows) {
  arm_hook();
  crash_message_after_rows_ = after_rows;
}

void CommitOrder::before_plain_envelope() {
  if (!crash_message_after_rows_) return;
  if (*crash_message_after_rows_ == 0) die();
  --*crash_message_after_rows_;
}

void CommitOrder::forget(const std::string& cid) {
  Transaction tx(db_);
  for (const char* table :
       {"commit_epochs", "commit_claims", "accepted_commits", "commit_waits", "epoch_names"}) {
    auto del = db_.prepare(std::string("DELETE FROM ") + table + " WHERE conversation_id = ?");
    del.bind(1, cid);
    del.run();
  }
  tx.commit();
}

}  // namespace relay
