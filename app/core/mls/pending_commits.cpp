/*
 * Keeps the pending commits of one account in secure storage as a single JSON object, with one
 * record per conversation id. PendingCommit turns a record into JSON and back, while
 * PendingCommits reads, looks up and edits the stored object. Reads load the whole object, and
 * edits go through one read, edit and write step chained per account, since two overlapping edits
 * would otherwise each write back an object lacking the other's change. A stored value that cannot
 * be understood raises a FormatException, so it is not mistaken for having nothing pending.
 */
#include "core/mls/pending_commits.h"

#include "core/base/app_errors.h"
#include "core/base/completion_signal.h"
#include "core/base/json_values.h"
#include "core/storage/secure_session.h"

namespace {

// These words are stored, and fromJson accepts just these three: a new kind must be added in both
// places, or its records will no longer load.
const char* kindName(PendingCommit::Kind kind) {
  switch (kind) {
    case PendingCommit::Kind::rejoin:
      return "rejoin";
    case PendingCommit::Kind::addition:
      return "addition";
    case PendingCommit::Kind::commit:
      break;
  }
  return "commit";
}

}  // namespace

Json PendingCommit::toJson() const {
  Json list = Json::array();
  for (const auto& [deviceId, body] : welcomes)
    list.push_back(Json{{"device_id", utf8(deviceId)}, {"ciphertext", utf8(body)}});
  Json out{{"v", 1},         {"epoch", epoch},         {"kind", kindName(kind)},
           {"built", built}, {"commit", utf8(commit)}, {"welcomes", std::move(list)}};
  // Optional fields are written only when set; fromJson then leaves the member at its default.
  if (groupInfo) out["group_info"] = utf8(*groupInfo);
  if (behind) out["behind"] = true;
  if (ahead) out["ahead"] = true;
  if (!addMembers.isEmpty()) {
    Json accounts = Json::array();
    for (const QString& account : addMembers) accounts.push_back(utf8(account));
    out["add_members"] = std::move(accounts);
  }
  // The trusted keys are stored only along with fromEpoch; without it the list is dropped.
  if (fromEpoch) {
    Json keys = Json::array();
    for (const QString& key : trusted) keys.push_back(utf8(key));
    out["trusted"] = std::move(keys);
    out["from_epoch"] = *fromEpoch;
  }
  return out;
}

// All or nothing: a wrong version, a missing required field or a field of the wrong type gives
// none, not a partly filled record.
std::optional<PendingCommit> PendingCommit::fromJson(const Json& json) {
  if (!json.is_object() || json.value("v", Json()) != Json(1)) return std::nullopt;
  const auto epoch = json.find("epoch");
  const auto kind = json.find("kind");
  const auto built = json.find("built");
  const auto commit = json.find("commit");
  const auto welcomes = json.find("welcomes");
  // The epoch must be a non-negative integer: 7 passes, while -1 and 7.0 are refused.
  if (epoch == json.end() || !epoch->is_number_unsigned() || kind == json.end() || !kind->is_string() ||
      built == json.end() || !built->is_boolean() || commit == json.end() || !commit->is_string() ||
      welcomes == json.end() || !welcomes->is_array())
    return std::nullopt;
  PendingCommit out;
  out.epoch = epoch->get<quint64>();
  if (*kind == "rejoin")
    out.kind = Kind::rejoin;
  else if (*kind == "addition")
    out.kind = Kind::addition;
  else if (*kind != "commit")
    return std::nullopt;
  out.built = built->get<bool>();
  if (const auto behind = json.find("behind"); behind != json.end()) {
    if (!behind->is_boolean()) return std::nullopt;
    out.behind = behind->get<bool>();
  }
  // from_epoch needs a trusted array beside it, though an empty one will do; trusted without
  // from_epoch is ignored.
  if (const auto from = json.find("from_epoch"); from != json.end()) {
    const auto keys = json.find("trusted");
    if (!from->is_number_unsigned() || keys == json.end() || !keys->is_array()) return std::nullopt;
    out.fromEpoch = from->get<quint64>();
    for (const Json& key : *keys) {
      if (!key.is_string()) return std::nullopt;
      out.trusted.append(jsonText(key));
    }
  }
  if (const auto accounts = json.find("add_members"); accounts != json.end()) {
    if (!accounts->is_array()) return std::nullopt;
    for (const Json& account : *accounts) {
      if (!account.is_string()) return std::nullopt;
      out.addMembers.append(jsonText(account));
    }
  }
  if (const auto ahead = json.find("ahead"); ahead != json.end()) {
    if (!ahead->is_boolean()) return std::nullopt;
    out.ahead = ahead->get<bool>();
  }
  out.commit = jsonText(*commit);
  if (const auto info = json.find("group_info"); info != json.end()) {
    if (!info->is_string()) return std::nullopt;
    out.groupInfo = jsonText(*info);
  }
  for (const Json& w : *welcomes) {
    // A missing key yields null here and fails the string test, so the lookups by key below only
    // run on keys that exist.
    if (!w.is_object() || !w.value("device_id", Json()).is_string() ||
        !w.value("ciphertext", Json()).is_string())
      return std::nullopt;
    out.welcomes.append({jsonText(w["device_id"]), jsonText(w["ciphertext"])});
  }
  return out;
}

PendingCommits::PendingCommits(SecureStorage storage, std::shared_ptr<ClientContext> context,
                               QString accountId)
    : storage_(std::move(storage)), context_(std::move(context)), accountId_(std::move(accountId)) {}

// Nothing stored reads as an empty object, which lets the first put start from it.
QCoro::Task<Json> PendingCommits::_read() const {
  const std::optional<QString> text = co_await storage_.read(SecureStoreKeys::pendingCommits(accountId_));
  if (!text) co_return Json::object();
  Json all;
  try {
    all = decodeJson(text->toUtf8());
  } catch (const AppException&) {
    throw FormatException(QStringLiteral("Format des validations en attente invalide"));
  }
  if (!all.is_object()) throw FormatException(QStringLiteral("Format des validations en attente invalide"));
  co_return all;
}

QCoro::Task<std::optional<PendingCommit>> PendingCommits::get(QString conversationId) const {
  const Json all = co_await _read();
  const auto it = all.find(utf8(conversationId));
  if (it == all.end()) co_return std::nullopt;
  // Only the requested record is decoded, so a malformed one under another conversation does not
  // fail this call, whereas it makes all() throw.
  std::optional<PendingCommit> commit = PendingCommit::fromJson(*it);
  if (!commit) throw FormatException(QStringLiteral("Format des validations en attente invalide"));
  co_return commit;
}

QCoro::Task<QHash<QString, PendingCommit>> PendingCommits::all() const {
  const Json all = co_await _read();
  QHash<QString, PendingCommit> out;
  for (auto it = all.begin(); it != all.end(); ++it) {
    std::optional<PendingCommit> commit = PendingCommit::fromJson(it.value());
    if (!commit) throw FormatException(QStringLiteral("Format des validations en attente invalide"));
    out.insert(QString::fromStdString(it.key()), std::move(*commit));
  }
  co_return out;
}

// The read happens inside the chained step, so each edit starts from what the previous one stored.
// If it throws, nothing is written. The step captures this, so the object must outlive the await.
QCoro::Task<void> PendingCommits::_change(std::function<void(Json&)> edit) const {
  std::function<QCoro::Task<void>()> change = [this, edit]() -> QCoro::Task<void> {
    Json all = co_await _read();
    edit(all);
    // Removing the last record deletes the storage entry itself, which _read treats the same as an
    // empty object.
    if (all.empty())
      co_await storage_.remove(SecureStoreKeys::pendingCommits(accountId_));
    else
      co_await storage_.write(SecureStoreKeys::pendingCommits(accountId_),
                              QString::fromStdString(all.dump()));
  };
  co_await runChained<void>(context_->pendingCommitWrites, accountId_, change);
}

// The edits are named before they are awaited: GCC 12 destroys the captures
// of a lambda written inside a co_await expression twice.
QCoro::Task<void> PendingCommits::put(QString conversationId, PendingCommit commit) const {
  // The record is serialised before the edit is queued, and replaces any earlier one for the
  // conversation as a whole, without merging fields.
  const std::function<void(Json&)> edit = [conversationId, record = commit.toJson()](Json& all) {
    all[utf8(conversationId)] = record;
  };
  co_await _change(edit);
}

QCoro::Task<void> PendingCommits::remove(QString conversationId) const {
  // Erasing an id that has no record changes nothing, so remove may be repeated.
  const std::function<void(Json&)> edit = [conversationId](Json& all) { all.erase(utf8(conversationId)); };
  co_await _change(edit);
}
