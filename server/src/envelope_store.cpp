/*
 * Queues envelopes per device in SQLite and hands them out page by page as JSON. A store inserts
 * one body row, then one envelope row per device, and triggers keep the per-device counts that
 * full_queues compares with the bounds. A fetch goes through page, which copies a bounded slice
 * out of the database, and then answer, which needs only that copy. create_tables has to run
 * before the other database calls. Only the migration opens a transaction; the other methods leave
 * it to their caller to make several statements atomic.
 */
#include "envelope_store.h"

#include "crypto_util.h"

namespace relay {

namespace {

// page asks for one row more than this, 501, so that the extra row shows whether another page
// follows.
constexpr std::size_t kMaxEnvelopesPerFetch = 500;
// What an envelope's other fields take in memory and in the answer.
constexpr std::size_t kEnvelopeFields = 512;

// A body's sizes come before its text, so that they are read without the
// text's overflow pages. Each device's count of envelopes and bytes follows
// its envelopes (triggers), and a body goes with its last envelope. The
// index of expiring envelopes lets a fetch drop a device's expired ones
// without reading the others.
const char* kEnvelopeSchema = R"SQL(
CREATE TABLE IF NOT EXISTS envelope_bodies(
  id INTEGER PRIMARY KEY, size INTEGER NOT NULL, answer_size INTEGER NOT NULL, ciphertext TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS envelopes(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  recipient_device TEXT NOT NULL, sender_device TEXT, created_at INTEGER NOT NULL, expires_at INTEGER,
  commit_epoch INTEGER, role TEXT, size INTEGER NOT NULL,
  body INTEGER NOT NULL REFERENCES envelope_bodies(id));
CREATE INDEX IF NOT EXISTS envelopes_by_recipient ON envelopes(recipient_device, seq);
CREATE INDEX IF NOT EXISTS envelopes_expiring ON envelopes(recipient_device, expires_at)
  WHERE expires_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS envelopes_by_body ON envelopes(body);
CREATE INDEX IF NOT EXISTS envelopes_by_commit ON envelopes(conversation_id, commit_epoch)
  WHERE commit_epoch IS NOT NULL;
CREATE TABLE IF NOT EXISTS missed_messages(
  device_id TEXT NOT NULL, conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  envelope_id TEXT NOT NULL, missed INTEGER NOT NULL, PRIMARY KEY(device_id, conversation_id));
CREATE TABLE IF NOT EXISTS envelope_queues(
  device_id TEXT PRIMARY KEY, envelopes INTEGER NOT NULL, bytes INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS envelope_queued AFTER INSERT ON envelopes BEGIN
  INSERT INTO envelope_queues(device_id, envelopes, bytes) VALUES (NEW.recipient_device, 1, NEW.size)
    ON CONFLICT(device_id) DO UPDATE SET envelopes = envelopes + 1, bytes = bytes + excluded.bytes;
END;
CREATE TRIGGER IF NOT EXISTS envelope_gone AFTER DELETE ON envelopes BEGIN
  UPDATE envelope_queues SET envelopes = envelopes - 1, bytes = bytes - OLD.size
    WHERE device_id = OLD.recipient_device;
  DELETE FROM envelope_bodies WHERE id = OLD.body AND NOT EXISTS (SELECT 1 FROM envelopes WHERE body = OLD.body);
END;
)SQL";

// The length of `s` as a JSON string, quotes included, escaped as
// append_json_string escapes it (six bytes for most control characters).
std::size_t json_string_size(std::string_view s) {
  // Starts with the two quotes. {"missed":1} is 12 bytes, two of them quotes that need a
  // backslash, so it gives 2 + 10 + 4 = 16.
  std::size_t n = 2;
  for (const char ch : s) {
    // Where char is signed, a UTF-8 byte from 0x80 up would be negative and be counted as a
    // control character of six bytes instead of one.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
      n += 2;
    else if (c < 0x20)
      n += 6;
    else
      n += 1;
  }
  return n;
}

}  // namespace

EnvelopeStore::EnvelopeStore(Database& db, QueueBounds bounds) : db_(db), bounds_(bounds) {}

void EnvelopeStore::create_tables() {
  bool inline_bodies = false;
  {
    auto columns = db_.prepare("SELECT name FROM pragma_table_info('envelopes')");
    while (columns.step()) inline_bodies = inline_bodies || columns.text(0) == "ciphertext";
  }
  if (inline_bodies) {
    migrate_inline_bodies();
  } else {
    db_.exec(kEnvelopeSchema);
  }
}

// An older file kept each envelope's ciphertext in its row (and, before the
// commit order, had no commit epoch): each becomes a body of its own, the
// envelopes keep their order, ids, times and commit epochs, with no role.
void EnvelopeStore::migrate_inline_bodies() {
  // The whole move is one transaction: a failure part way brings the old table back, and the next
  // create_tables finds the ciphertext column and starts over.
  Transaction tx(db_);
  bool has_commit_epoch = false;
  {
    auto columns = db_.prepare("SELECT name FROM pragma_table_info('envelopes')");
    while (columns.step()) has_commit_epoch = has_commit_epoch || columns.text(0) == "commit_epoch";
  }
  // A renamed table keeps its indexes under their names, so without the drop the schema's CREATE
  // INDEX IF NOT EXISTS would find envelopes_by_recipient and leave the new table without it.
  db_.exec("DROP INDEX IF EXISTS envelopes_by_recipient; ALTER TABLE envelopes RENAME TO envelopes_inline");
  db_.exec(kEnvelopeSchema);
  {
    // Selecting a literal NULL for an absent commit_epoch keeps the column numbers the same for
    // both older forms: the epoch is column 7 and the ciphertext column 8.
    auto old = db_.prepare(std::string("SELECT seq, id, conversation_id, recipient_device, sender_device, "
                                       "created_at, expires_at, ") +
                           (has_commit_epoch ? "commit_epoch" : "NULL") +
                           ", ciphertext FROM envelopes_inline ORDER BY seq");
    while (old.step()) {
      const std::string ciphertext = old.text(8);
      auto body = db_.prepare(
          "INSERT INTO envelope_bodies(size, answer_size, ciphertext) VALUES (?, ?, ?) RETURNING id");
      body.bind(1, static_cast<int64_t>(ciphertext.size()))
          .bind(2, static_cast<int64_t>(json_string_size(ciphertext)))
          .bind(3, ciphertext);
      // The step does the insert and stops on the RETURNING row; `body` has to stay on that row
      // until its id is read for the envelope below.
      body.step();
      auto row = db_.prepare(
          "INSERT INTO envelopes(seq, id, conversation_id, recipient_device, sender_device, created_at, "
          "expires_at, commit_epoch, role, size, body) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?)");
      // The old seq is given explicitly, so an `after` position a device already holds still
      // points to the same place in its queue.
      row.bind(1, old.integer(0)).bind(2, old.text(1)).bind(3, old.text(2)).bind(4, old.text(3));
      row.bind(5, old.opt_text(4)).bind(6, old.integer(5)).bind(7, old.opt_integer(6));
      row.bind(8, old.opt_integer(7))
          .bind(9, static_cast<int64_t>(ciphertext.size()))
          .bind(10, body.integer(0));
      // The schema's triggers already exist, so these inserts also build the per-device counts in
      // envelope_queues.
      row.run();
    }
  }
  // Sequence numbers are never given twice, even those of envelopes gone.
  {
    // AUTOINCREMENT remembers the highest number given in sqlite_sequence. If the old table had
    // reached 90 but its last remaining envelope is 70, the copies leave 70 here; MAX raises it to
    // 90 and the next envelope gets 91.
    auto sequence = db_.prepare(
        "UPDATE sqlite_sequence SET seq = MAX(seq, (SELECT seq FROM sqlite_sequence WHERE name = "
        "'envelopes_inline')) WHERE name = 'envelopes'");
    sequence.run();
    // With no envelope copied, the new table has no sqlite_sequence row to update, so the old
    // number is inserted as one.
    if (db_.changes() == 0)
      db_.exec(
          "INSERT INTO sqlite_sequence(name, seq) SELECT 'envelopes', seq FROM sqlite_sequence WHERE name = "
          "'envelopes_inline'");
  }
  // Comes after the sequence is carried over, because dropping a table also removes its
  // sqlite_sequence row.
  db_.exec("DROP TABLE envelopes_inline");
  tx.commit();
}

std::vector<std::string> EnvelopeStore::full_queues(const std::vector<std::string>& devices,
                                                    std::size_t bytes, int64_t now) {
  std::vector<std::string> full;
  for (const std::string& device_id : devices) {
    // The purge comes before the count is read: its delete trigger lowers the count, so expired
    // envelopes no longer take up room.
    auto purge = db_.prepare(
        "DELETE FROM envelopes WHERE recipient_device = ? AND expires_at IS NOT NULL AND expires_at <= ?");
    purge.bind(1, device_id).bind(2, now);
    purge.run();
    auto queue = db_.prepare("SELECT envelopes, bytes FROM envelope_queues WHERE device_id = ?");
    queue.bind(1, device_id);
    // Without a count row, no envelope was ever queued for the device, and it is taken to have
    // room.
    if (!queue.step()) continue;
    // Reaching a bound exactly is allowed. With 100000 envelopes as the bound, a queue of 99999
    // takes one more and a queue of 100000 is full.
    if (queue.integer(0) + 1 > bounds_.envelopes ||
        queue.integer(1) + static_cast<int64_t>(bytes) > bounds_.bytes)
      full.push_back(device_id);
  }
  return full;
}

void EnvelopeStore::require_room(const std::vector<std::string>& devices, std::size_t bytes, int64_t now) {
  if (!full_queues(devices, bytes, now).empty()) fail(409, "device_queue_full");
}

void EnvelopeStore::note_missed(const std::string& device_id, const std::string& conversation_id,
                                int64_t now) {
  int64_t missed = 1;
  std::optional<int64_t> body;
  std::string envelope_id;
  {
    // The join finds the note only while its envelope is still queued. Three missed messages make
    // one envelope holding {"missed":3}; once the device has removed it, the row in
    // missed_messages remains but no longer matches, and the next miss starts again at 1 with a
    // new envelope.
    auto known = db_.prepare(
        "SELECT m.missed, e.body, m.envelope_id FROM missed_messages m "
        "JOIN envelopes e ON e.id = m.envelope_id AND e.recipient_device = m.device_id "
        "WHERE m.device_id = ? AND m.conversation_id = ?");
    known.bind(1, device_id).bind(2, conversation_id);
    if (known.step()) {
      missed = known.integer(0) + 1;
      body = known.integer(1);
      envelope_id = known.text(2);
    }
  }
  const std::string text = "{\"missed\":" + std::to_string(missed) + "}";
  if (body) {
    // Rewriting the body in place keeps the envelope's id and its place in the queue. Both sizes
    // change with the text, since the count may gain a digit. No other envelope refers to this
    // body, so none is altered.
    auto again =
        db_.prepare("UPDATE envelope_bodies SET size = ?, answer_size = ?, ciphertext = ? WHERE id = ?");
    again.bind(1, static_cast<int64_t>(text.size()))
        .bind(2, static_cast<int64_t>(json_string_size(text)))
        .bind(3, text)
        .bind(4, *body);
    again.run();
  } else {
    auto stored = db_.prepare(
        "INSERT INTO envelope_bodies(size, answer_size, ciphertext) VALUES (?, ?, ?) RETURNING id");
    stored.bind(1, static_cast<int64_t>(text.size())).bind(2, static_cast<int64_t>(json_string_size(text)));
    stored.bind(3, text);
    stored.step();
    envelope_id = random_id();
    // Of no size in the queue's count: it never keeps another envelope out.
    auto row = db_.prepare(
        "INSERT INTO envelopes(id, conversation_id, recipient_device, sender_device, created_at, expires_at, "
        "commit_epoch, role, size, body) VALUES (?, ?, ?, NULL, ?, NULL, NULL, ?, 0, ?)");
    // With expires_at NULL the purges pass over it, so the notice stays until it is removed or its
    // conversation is deleted.
    row.bind(1, envelope_id).bind(2, conversation_id).bind(3, device_id).bind(4, now).bind(5, kRoleMissed);
    row.bind(6, stored.integer(0));
    row.run();
  }
  // The upsert also replaces the id of an earlier notice that is gone, so the next join finds the
  // new envelope.
  auto note = db_.prepare(
      "INSERT INTO missed_messages(device_id, conversation_id, envelope_id, missed) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(device_id, conversation_id) DO UPDATE SET envelope_id = excluded.envelope_id, "
      "missed = excluded.missed");
  note.bind(1, device_id).bind(2, conversation_id).bind(3, envelope_id).bind(4, missed);
  note.run();
}

std::vector<std::string> EnvelopeStore::store(const EnvelopeMeta& meta,
                                              const std::vector<std::string>& devices,
                                              std::string_view ciphertext,
                                              const std::function<void()>& after_row) {
  std::vector<std::string> ids;
  // A body without envelopes would stay for good, because bodies are deleted only by the trigger
  // on a deleted envelope.
  if (devices.empty()) return ids;
  const auto size = static_cast<int64_t>(ciphertext.size());
  auto body =
      db_.prepare("INSERT INTO envelope_bodies(size, answer_size, ciphertext) VALUES (?, ?, ?) RETURNING id");
  body.bind(1, size).bind(2, static_cast<int64_t>(json_string_size(ciphertext))).bind(3, ciphertext);
  body.step();
  const int64_t body_id = body.integer(0);
  for (const std::string& device_id : devices) {
    // Ids follow the order of `devices`: ids[i] belongs to devices[i].
    ids.push_back(random_id());
    auto row = db_.prepare(
        "INSERT INTO envelopes(id, conversation_id, recipient_device, sender_device, created_at, expires_at, "
        "commit_epoch, role, size, body) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    row.bind(1, ids.back()).bind(2, meta.conversation_id).bind(3, device_id).bind(4, meta.sender_device);
    row.bind(5, meta.created_at).bind(6, meta.expires_at).bind(7, meta.commit_epoch).bind(8, meta.role);
    // The full size is charged to each recipient's queue, although the body itself is stored once.
    row.bind(9, size).bind(10, body_id);
    row.run();
    // The default is an empty function, which would throw if called. An exception from the
    // callback ends the loop with the earlier rows already inserted, for the caller's transaction
    // to undo.
    if (after_row) after_row();
  }
  return ids;
}

EnvelopeStore::Page EnvelopeStore::page(const std::string& device_id, int64_t after, int64_t now,
                                        http::Reservation& memory) {
  // Expired envelopes go first, so they are neither delivered nor counted towards the page's
  // limits.
  auto purge = db_.prepare(
      "DELETE FROM envelopes WHERE recipient_device = ? AND expires_at IS NOT NULL AND expires_at <= ?");
  purge.bind(1, device_id).bind(2, now);
  purge.run();
  // The bodies are read one by one once counted: a statement's step reads
  // every column it gives.
  auto st = db_.prepare(
      "SELECT e.id, e.conversation_id, e.sender_device, e.created_at, e.expires_at, e.commit_epoch, e.role, "
      "e.seq, b.size, b.answer_size, b.id FROM envelopes e JOIN envelope_bodies b ON b.id = e.body "
      "WHERE e.recipient_device = ? AND e.seq > ? ORDER BY e.seq LIMIT ?");
  st.bind(1, device_id).bind(2, after).bind(3, static_cast<int64_t>(kMaxEnvelopesPerFetch + 1));
  Page page;
  std::size_t bytes = 0;
  int64_t last = 0;
  while (st.step()) {
    // These are the sizes recorded at the store, so the limits below are checked before any
    // ciphertext is loaded.
    const auto size = static_cast<std::size_t>(st.integer(8));
    const auto answer_size = static_cast<std::size_t>(st.integer(9));
    // The first envelope passes whatever its size, or one larger than the limit would block the
    // queue for good. With a limit of 8 MiB, a body of 3 MiB after 6 MiB ends the page, though
    // alone it would be taken.
    const bool more = page.rows.size() == kMaxEnvelopesPerFetch ||
                      (!page.rows.empty() && bytes + size > bounds_.fetch_bytes);
    // The copy, then its escaped form in the answer.
    if (more || !memory.grow(size + answer_size + kEnvelopeFields)) {
      // An empty page with a `next` would send the device back to the same position, so a lack of
      // memory for the first envelope is an error. For a later one, the page just ends early.
      if (page.rows.empty()) throw HttpError{503, "server_busy", 1};
      // `last` is the seq of the last envelope taken. The query wants seq > after, so the next
      // page starts with the envelope refused here.
      page.next = last;
      break;
    }
    bytes += size;
    auto body = db_.prepare("SELECT ciphertext FROM envelope_bodies WHERE id = ?");
    body.bind(1, st.integer(10));
    body.step();
    // The column readers return copies, so the page stays valid once the statements end and the
    // lock is released.
    page.rows.push_back(Row{st.text(0), st.text(1), body.text(0), st.opt_text(2), st.opt_text(6),
                            st.integer(3), st.opt_integer(4), st.opt_integer(5), answer_size});
    last = st.integer(7);
  }
  return page;
}

std::string EnvelopeStore::answer(Page& page, const std::string& device_id, bool commit_order) {
  auto number = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("null"); };
  auto text = [](std::string& out, const std::optional<std::string>& v) {
    if (v)
      append_json_string(out, *v);
    else
      out += "null";
  };
  // Reserves the escaped sizes that page counted. Growing the string step by step would hold the
  // old and the new buffer together during each move, beyond that count.
  std::size_t size = 64;
  for (const Row& r : page.rows) size += r.answer_bytes + kEnvelopeFields;
  std::string out = "{\"envelopes\":[";
  out.reserve(size);
  for (Row& r : page.rows) {
    // Each envelope ends with '}', so the last character is '[' only before the first one.
    if (out.back() != '[') out += ',';
    // Members in the order Json::dump gives them.
    out += "{\"ciphertext\":";
    append_json_string(out, r.ciphertext);
    // Swapping with a temporary frees the ciphertext's memory at once, where clear() would keep
    // its buffer; the copies shrink as the answer grows. This uses the page up: a second call
    // would give empty ciphertexts.
    std::string().swap(r.ciphertext);
    // Without the commit order, commit_epoch and role are left out altogether; with it, an absent
    // value is written as null.
    if (commit_order) out += ",\"commit_epoch\":" + number(r.commit_epoch);
    out += ",\"conversation_id\":";
    append_json_string(out, r.conversation_id);
    out += ",\"created_at\":" + std::to_string(r.created_at) + ",\"device_id\":";
    append_json_string(out, device_id);
    out += ",\"expires_at\":" + number(r.expires_at);
    out += ",\"id\":";
    append_json_string(out, r.id);
    if (commit_order) {
      out += ",\"role\":";
      text(out, r.role);
    }
    out += ",\"sender_device_id\":";
    text(out, r.sender_device);
    out += '}';
  }
  out += ']';
  // Written as a string, so that a reader holding JSON numbers as doubles does not round a 64-bit
  // sequence number above 2^53.
  if (page.next) out += ",\"next\":\"" + std::to_string(*page.next) + '"';
  out += '}';
  return out;
}

bool EnvelopeStore::remove(const std::string& id, const std::string& device_id) {
  // The recipient is part of the condition, so a device that knows the id of another's envelope
  // cannot delete it. The delete trigger lowers the queue's count and drops the body if this was
  // its last envelope.
  auto st = db_.prepare("DELETE FROM envelopes WHERE id = ? AND recipient_device = ?");
  st.bind(1, id).bind(2, device_id);
  st.run();
  // SQLite leaves rows changed by triggers out of this count, so it is 1 or 0 here, as ids are
  // unique.
  return db_.changes() > 0;
}

}  // namespace relay
