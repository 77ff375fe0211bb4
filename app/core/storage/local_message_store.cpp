#include "core/storage/local_message_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSet>
#include <charconv>
#include <filesystem>
#include <type_traits>

#include "core/base/app_errors.h"
#include "core/base/base64_codec.h"
#include "core/base/service_errors.h"
#include "core/base/wipe.h"
#include "core/context/app_paths.h"
#include "core/storage/private_files.h"
#include "core/storage/secure_session.h"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

using json_values::toQString;

namespace {

Q_LOGGING_CATEGORY(archiveLog, "merrowlantern.archive")

const QString kTruncated = QStringLiteral("Archive chiffrée tronquée");
const QString kInvalidFormat = QStringLiteral("Format d’archive de messages invalide");

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

QByteArray readWholeFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(file.errorString(), path);
  QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) throw FileSystemError(file.errorString(), path);
  return bytes;
}

void removeIfExists(const QString& path) {
  QFile file(path);
  if (file.exists() && !file.remove()) throw FileSystemError(file.errorString(), path);
}

// Writes the bytes to path + ".tmp", flushes them to disk, then moves that
// file over the path.
void writeReplacing(const QString& path, const QByteArray& bytes) {
  const QString tmp = path + QStringLiteral(".tmp");
  {
    QFile file(tmp);
    private_files::open(file, QIODevice::WriteOnly | QIODevice::Truncate);
    if (file.write(bytes) != bytes.size() || !file.flush()) {
      QString error = file.errorString();
      file.close();
      QFile::remove(tmp);
      throw FileSystemError(error, tmp);
    }
#ifdef _WIN32
    int synced = _commit(file.handle());
#else
    int synced = ::fsync(file.handle());
#endif
    if (synced != 0) {
      file.close();
      QFile::remove(tmp);
      throw FileSystemError(QStringLiteral("Cannot flush file to disk"), tmp);
    }
    file.close();
  }
  std::error_code ec;
  std::filesystem::rename(std::filesystem::path(tmp.toStdU16String()),
                          std::filesystem::path(path.toStdU16String()), ec);
  if (ec) {
    QFile::remove(tmp);
    throw FileSystemError(QString::fromStdString(ec.message()), path);
  }
}

// Flushes what was written to the file to the disk.
bool syncToDisk(QFile& file) {
#ifdef _WIN32
  return _commit(file.handle()) == 0;
#else
  return ::fdatasync(file.handle()) == 0;
#endif
}

// The archive's first bytes, its nonce: they change with every write. Empty
// when there is no archive.
QByteArray archiveNonce(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    if (!file.exists()) return {};
    throw FileSystemError(file.errorString(), path);
  }
  return file.read(qint64(AesGcm::kNonceLength));
}

qint64 lengthOf(const QString& path) {
  const QFileInfo info(path);
  return info.exists() ? info.size() : -1;
}

// Makes a new name in the folder survive a crash of the machine.
void syncFolderOf(const QString& path) {
#ifndef _WIN32
  const QByteArray directory = QFile::encodeName(QFileInfo(path).path());
  const int fd = ::open(directory.constData(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
#else
  (void)path;
#endif
}

// ---------------------------------------------------------------------------
// The journal of received messages (docs/message-archive.md):
//
//   header = "MLJRNL02" | base (12) | count (4) | count seal (28)
//   record = length (4) | nonce (12) | ciphertext | tag (16)
//
// numbers big-endian. The base is the nonce of the archive the journal
// extends (12 zero bytes when there was none). Each record seals one message
// with the account's archive key; the count seal is the tag of an empty text
// under that key. The associated data of both binds them to their place: the
// conversation, the base, and the record's index or the count.
const QByteArray kJournalMagic = QByteArrayLiteral("MLJRNL02");
constexpr qsizetype kJournalBaseLength = qsizetype(AesGcm::kNonceLength);
constexpr qsizetype kSealedOverhead = qsizetype(AesGcm::kNonceLength + AesGcm::kTagLength);
constexpr qsizetype kJournalCountAt = 8 + kJournalBaseLength;
constexpr qsizetype kJournalCountLength = 4 + kSealedOverhead;
constexpr qsizetype kJournalHeaderLength = kJournalCountAt + kJournalCountLength;

QByteArray journalBaseFor(const QByteArray& nonce) {
  return nonce.isEmpty() ? QByteArray(kJournalBaseLength, '\0') : nonce;
}

void appendNumber(QByteArray& out, quint32 n) {
  out.append(char(n >> 24));
  out.append(char(n >> 16));
  out.append(char(n >> 8));
  out.append(char(n));
}

quint32 numberAt(const QByteArray& bytes, qsizetype at) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData() + at);
  return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

// The associated data of a record ('r' and its index) or of the count ('n'
// and the number of records): the magic, the kind, the number, the base,
// then the conversation id's UTF-8 bytes to the end.
QByteArray journalBinding(char kind, quint32 number, const QByteArray& base, const QString& conversationId) {
  QByteArray out = kJournalMagic;
  out.append(kind);
  appendNumber(out, number);
  out += base;
  out += conversationId.toUtf8();
  return out;
}

// The count and its seal, as the header holds them.
QByteArray journalCount(const AesGcm& aes, const mls::SecureBytes& key, const QByteArray& base,
                        const QString& conversationId, quint32 count) {
  QByteArray out;
  appendNumber(out, count);
  out += aes.seal(key, nullptr, 0, journalBinding('n', count, base, conversationId));
  return out;
}

QByteArray journalRecord(const AesGcm& aes, const mls::SecureBytes& key, const QByteArray& base,
                         const QString& conversationId, quint32 index, const std::string& text) {
  const QByteArray sealed = aes.seal(key, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                     journalBinding('r', index, base, conversationId));
  QByteArray record;
  appendNumber(record, quint32(sealed.size()));
  return record + sealed;
}

// What a journal holds as far as it reads: its messages, and the first
// fault that stopped the reading, if any.
struct JournalRead {
  bool exists = false;
  bool former = false;  // of the layout without associated data (below)
  QByteArray base;      // empty: none could be read
  QList<LocalMessage> messages;
  qint64 length = -1;            // where its sound part ends: where the next record goes
  std::optional<QString> fault;  // what and where, never what a message holds
};

// The message one record seals, or nullopt when the record does not open
// or holds no message.
std::optional<LocalMessage> openRecord(const AesGcm& aes, const mls::SecureBytes& key,
                                       const QByteArray& bytes, qsizetype at, qsizetype length,
                                       const QByteArray& binding) {
  try {
    mls::SecureBytes clear =
        aes.open(key, reinterpret_cast<const uint8_t*>(bytes.constData() + at), std::size_t(length), binding);
    Json decoded = json_values::parse(clear.data(), clear.size());
    clear.wipe();
    if (!decoded.is_object()) return std::nullopt;
    return LocalMessage::fromJson(decoded);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The length of the record at `at`, or nullopt when the file does not hold
// it whole.
std::optional<qsizetype> recordLengthAt(const QByteArray& bytes, qsizetype at) {
  if (bytes.size() - at < 4) return std::nullopt;
  const qint64 n = numberAt(bytes, at);
  if (n <= kSealedOverhead || n > bytes.size() - at - 4) return std::nullopt;
  return qsizetype(n);
}

QString recordFault(qsizetype index, const char* what) {
  return QStringLiteral("record %1 %2").arg(index).arg(QLatin1String(what));
}

// The current layout: the count says how many records the journal holds;
// bytes after them are the end of an append that did not complete (the
// record is written before the count that takes it in).
void readCurrentJournal(JournalRead& journal, const QByteArray& bytes, const AesGcm& aes,
                        const mls::SecureBytes& key, const QString& conversationId) {
  if (bytes.size() < kJournalHeaderLength || !bytes.startsWith(kJournalMagic)) {
    journal.fault = QStringLiteral("header cut short");
    return;
  }
  journal.base = bytes.mid(8, kJournalBaseLength);
  const quint32 count = numberAt(bytes, kJournalCountAt);
  bool counted = true;
  try {
    aes.open(key, reinterpret_cast<const uint8_t*>(bytes.constData() + kJournalCountAt + 4),
             std::size_t(kSealedOverhead), journalBinding('n', count, journal.base, conversationId));
  } catch (const CryptoError&) {
    // The records that open are still good, up to the first that does not.
    counted = false;
  }
  qsizetype at = kJournalHeaderLength;
  for (qsizetype i = 0; !counted || i < qsizetype(count); ++i) {
    const std::optional<qsizetype> n = recordLengthAt(bytes, at);
    std::optional<LocalMessage> message;
    if (n)
      message = openRecord(aes, key, bytes, at + 4, *n,
                           journalBinding('r', quint32(i), journal.base, conversationId));
    if (!message) {
      if (counted) journal.fault = recordFault(i, n ? "does not open" : "is not whole");
      break;
    }
    journal.messages.append(std::move(*message));
    at += 4 + *n;
  }
  if (!counted) journal.fault = QStringLiteral("count does not open");
  journal.length = at;
}

// The former layout, read once when a process of an earlier version left
// one: the base, then records sealed without associated data. A last record
// cut short or failing is the end of an append that did not complete.
void readFormerJournal(JournalRead& journal, const QByteArray& bytes, const AesGcm& aes,
                       const mls::SecureBytes& key) {
  if (bytes.size() < kJournalBaseLength) {
    journal.fault = QStringLiteral("header cut short");
    return;
  }
  journal.base = bytes.left(kJournalBaseLength);
  qsizetype at = kJournalBaseLength;
  for (qsizetype i = 0;; ++i) {
    const std::optional<qsizetype> n = recordLengthAt(bytes, at);
    if (!n) break;
    std::optional<LocalMessage> message = openRecord(aes, key, bytes, at + 4, *n, {});
    if (!message) {
      if (at + 4 + *n != bytes.size()) journal.fault = recordFault(i, "does not open");
      break;
    }
    journal.messages.append(std::move(*message));
    at += 4 + *n;
  }
  journal.length = at;
}

JournalRead readJournal(const QString& path, const AesGcm& aes, const mls::SecureBytes& key,
                        const QString& conversationId) {
  JournalRead journal;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    if (!file.exists()) return journal;
    throw FileSystemError(file.errorString(), path);
  }
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) throw FileSystemError(file.errorString(), path);
  journal.exists = true;
  // A file too short to tell is taken as the current layout, and as cut.
  journal.former = !bytes.startsWith(kJournalMagic) && !kJournalMagic.startsWith(bytes);
  if (journal.former)
    readFormerJournal(journal, bytes, aes, key);
  else
    readCurrentJournal(journal, bytes, aes, key, conversationId);
  return journal;
}

// Makes a new journal holding one record: written under a temporary name,
// flushed, renamed, and the name flushed too.
void createJournal(const QString& path, const QByteArray& header, const QByteArray& record) {
  writeReplacing(path, header + record);
  syncFolderOf(path);
}

// Writes the record where the journal's sound part ends (cutting off what
// follows), then the new count over the old one, and flushes both to disk
// at once. A process that ends in between leaves the record beyond the count
// (an append that did not complete); a machine that stops before the flush
// may have kept the new count without the whole record, which reads as a
// fault: the journal is kept aside with its earlier records folded, and the
// message, whose append never answered, stays on the server. On failure the
// journal is put back as it was, as far as it can be: the old count (sealed
// anew) and its former length.
void appendToJournal(const QString& path, qint64 length, const QByteArray& record, const QByteArray& count,
                     const QByteArray& previousCount) {
  QFile file(path);
  private_files::open(file, QIODevice::ReadWrite | QIODevice::ExistingOnly);
  const bool written =
      file.resize(length) && file.seek(length) && file.write(record) == record.size() && file.flush();
  const bool counted = written && file.seek(kJournalCountAt) && file.write(count) == count.size() &&
                       file.flush() && syncToDisk(file);
  if (counted) return;
  const QString error =
      file.error() != QFileDevice::NoError ? file.errorString() : QStringLiteral("Cannot flush file to disk");
  if (written && file.seek(kJournalCountAt)) {
    file.write(previousCount);
    file.flush();
  }
  file.resize(length);
  file.close();
  throw FileSystemError(error, path);
}

// Moves a journal that does not read whole out of the way under a name that
// says so, "<journal>.damaged-<UTC time>", and says so in the log: where and
// why, never what a message holds.
void keepJournalAside(const QString& path, const QString& fault) {
  const QString stem = path + QStringLiteral(".damaged-") +
                       QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  QString aside = stem;
  for (int i = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++i)
    aside = stem + QLatin1Char('-') + QString::number(i);
  std::error_code ec;
  std::filesystem::rename(std::filesystem::path(path.toStdU16String()),
                          std::filesystem::path(aside.toStdU16String()), ec);
  if (ec) throw FileSystemError(QString::fromStdString(ec.message()), path);
  syncFolderOf(aside);
  qCWarning(archiveLog).noquote()
      << QStringLiteral(
             "A journal of received messages does not read whole (%1): what it held before that is in the "
             "archive, and the file is kept as %2")
             .arg(fault, aside);
}

// The archive's JSON text is written directly rather than through a document
// tree: it is rewritten on every change, so this is on the hot path. The
// output is the same as the compact dump of the messages' toJson forms.
// Writes the text as an escaped JSON string, converting UTF-16 to UTF-8 on
// the way (a lone surrogate becomes "?", as in the text's UTF-8 form).
void appendText(std::string& out, const QString& s) {
  static const char* const hex = "0123456789abcdef";
  const char16_t* p = reinterpret_cast<const char16_t*>(s.constData());
  const qsizetype n = s.size();
  // At most 6 bytes per UTF-16 unit (an escaped control character), plus quotes.
  const std::size_t start = out.size();
  out.resize(start + std::size_t(n) * 6 + 2);
  char* w = out.data() + start;
  *w++ = '"';
  for (qsizetype i = 0; i < n; ++i) {
    uint32_t c = p[i];
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\') {
        *w++ = char(c);
        continue;
      }
      *w++ = '\\';
      switch (c) {
        case '"':
          *w++ = '"';
          break;
        case '\\':
          *w++ = '\\';
          break;
        case '\b':
          *w++ = 'b';
          break;
        case '\f':
          *w++ = 'f';
          break;
        case '\n':
          *w++ = 'n';
          break;
        case '\r':
          *w++ = 'r';
          break;
        case '\t':
          *w++ = 't';
          break;
        default:
          *w++ = 'u';
          *w++ = '0';
          *w++ = '0';
          *w++ = hex[c >> 4];
          *w++ = hex[c & 0xf];
      }
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(p[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      *w++ = '?';
      continue;
    }
    if (c < 0x800) {
      *w++ = char(0xC0 | (c >> 6));
      *w++ = char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *w++ = char(0xE0 | (c >> 12));
      *w++ = char(0x80 | ((c >> 6) & 0x3F));
      *w++ = char(0x80 | (c & 0x3F));
    } else {
      *w++ = char(0xF0 | (c >> 18));
      *w++ = char(0x80 | ((c >> 12) & 0x3F));
      *w++ = char(0x80 | ((c >> 6) & 0x3F));
      *w++ = char(0x80 | (c & 0x3F));
    }
  }
  *w++ = '"';
  out.resize(std::size_t(w - out.data()));
}

void appendInt(std::string& out, qint64 v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendMessageJson(std::string& out, const LocalMessage& m) {
  out += "{\"id\":";
  appendText(out, m.id);
  out += ",\"text\":";
  appendText(out, m.text);
  out += ",\"sent_at\":";
  appendInt(out, m.sentAt);
  out += m.outgoing ? ",\"outgoing\":true" : ",\"outgoing\":false";
  if (m.sender) {
    out += ",\"sender\":";
    appendText(out, *m.sender);
  }
  if (m.attachment) {
    out += ",\"attachment\":";
    out += json_values::dump(*m.attachment);
  }
  if (m.expiresAt) {
    out += ",\"expires_at\":";
    appendInt(out, *m.expiresAt);
  }
  if (m.viewOnce) out += ",\"view_once\":true";
  if (m.replyTo) {
    out += ",\"reply_to\":";
    appendText(out, *m.replyTo);
  }
  if (m.reactionCount > 0) {
    out += ",\"reaction_count\":";
    appendInt(out, m.reactionCount);
  }
  if (!m.reactionIds.isEmpty()) {
    out += ",\"reaction_ids\":[";
    for (qsizetype i = 0; i < m.reactionIds.size(); ++i) {
      if (i) out.push_back(',');
      appendText(out, m.reactionIds[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

std::string archiveJson(const QList<LocalMessage>& messages) {
  std::string out;
  out.reserve(std::size_t(messages.size()) * 256 + 2);
  out.push_back('[');
  for (qsizetype i = 0; i < messages.size(); ++i) {
    if (i) out.push_back(',');
    appendMessageJson(out, messages[i]);
  }
  out.push_back(']');
  return out;
}

// The conversation id an archive file is named after: the unpadded base64url
// of its UTF-8 bytes. A name that does not decode is a FormatException.
QString conversationIdOfFile(QString stem) {
  if (stem.contains(QLatin1Char('='))) throw FormatException(QStringLiteral("Invalid archive file name"));
  while (stem.size() % 4 != 0) stem += QLatin1Char('=');
  const QByteArray raw = base64DecodePadded(stem);
  if (!isStrictUtf8(raw)) throw FormatException(QStringLiteral("Invalid archive file name"));
  return QString::fromUtf8(raw);
}

}  // namespace

// ---------------------------------------------------------------------------
// LocalMessage

bool LocalMessage::isValidReactionId(const QString& id) {
  if (id.isEmpty() || id.size() > 128) return false;
  for (QChar c : id) {
    char16_t u = c.unicode();
    bool ok =
        (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
    if (!ok) return false;
  }
  return true;
}

Json LocalMessage::toJson() const {
  Json j = Json::object();
  j["id"] = utf8(id);
  j["text"] = utf8(text);
  j["sent_at"] = sentAt;
  j["outgoing"] = outgoing;
  if (sender) j["sender"] = utf8(*sender);
  if (attachment) j["attachment"] = *attachment;
  if (expiresAt) j["expires_at"] = *expiresAt;
  if (viewOnce) j["view_once"] = true;
  if (replyTo) j["reply_to"] = utf8(*replyTo);
  if (reactionCount > 0) j["reaction_count"] = reactionCount;
  if (!reactionIds.isEmpty()) {
    Json ids = Json::array();
    for (const QString& r : reactionIds) ids.push_back(utf8(r));
    j["reaction_ids"] = std::move(ids);
  }
  return j;
}

LocalMessage LocalMessage::fromJson(const Json& json) {
  using namespace json_values;
  LocalMessage m;
  const Json* idValue = member(json, "id");
  m.id = idValue ? jsonText(*idValue) : QStringLiteral("null");
  m.text = jsonOptionalText(json, "text").value_or(QString());
  m.sentAt = optionalInt(json, "sent_at").value_or(0);
  m.outgoing = isTrue(json, "outgoing");
  m.sender = jsonOptionalText(json, "sender");
  if (const Json* a = member(json, "attachment"); a && a->is_object()) m.attachment = *a;
  m.expiresAt = optionalInt(json, "expires_at");
  m.viewOnce = isTrue(json, "view_once");
  m.replyTo = jsonOptionalText(json, "reply_to");
  m.reactionCount = optionalInt(json, "reaction_count").value_or(0);
  if (const Json* ids = member(json, "reaction_ids"); ids && ids->is_array()) {
    QSet<QString> seen;
    for (const Json& entry : *ids) {
      if (m.reactionIds.size() >= kMaxReactionIds) break;
      if (!entry.is_string()) continue;
      QString r = toQString(entry.get_ref<const std::string&>());
      if (!isValidReactionId(r) || seen.contains(r)) continue;
      seen.insert(r);
      m.reactionIds.append(r);
    }
  }
  return m;
}

bool LocalMessage::needsSanitizing() const { return outgoing && viewOnce && (!text.isEmpty() || attachment); }

LocalMessage LocalMessage::sanitizedForLocalStorage() const {
  if (!needsSanitizing()) return *this;
  LocalMessage copy = *this;
  copy.text = QString();
  copy.attachment.reset();
  return copy;
}

LocalMessage LocalMessage::withReaction(const QString& reactionId) const {
  if (!isValidReactionId(reactionId) || reactionIds.contains(reactionId) ||
      reactionIds.size() >= kMaxReactionIds)
    return *this;
  LocalMessage copy = *this;
  copy.reactionIds.append(reactionId);
  copy.reactionCount += 1;
  return copy;
}

// ---------------------------------------------------------------------------
// LocalMessageStore: names, paths and process-wide state

LocalMessageStore::LocalMessageStore(SecureStorage store, std::shared_ptr<ClientContext> context)
    : storage(std::move(store)), context_(std::move(context)) {}

std::map<QString, std::shared_ptr<CompletionSignal>>& LocalMessageStore::_pendingWrites() {
  return context_->archiveWrites;
}

QHash<QString, std::shared_ptr<SharedResult<mls::SecureBytes>>>& LocalMessageStore::_keyInitializations() {
  return context_->archiveKeyInitializations;
}

QString LocalMessageStore::_chainKey(const QString& accountId, const QString& conversationId) {
  return SecureStoreKeys::b64(accountId) + QLatin1Char('.') + SecureStoreKeys::b64(conversationId);
}

QString LocalMessageStore::_accountDirectory(const QString& accountId) const {
  return context_->supportDirectory() + QStringLiteral("/messages/") +
         base64UrlEncodeUnpadded(accountId.toUtf8());
}

QString LocalMessageStore::_file(const QString& accountId, const QString& conversationId) const {
  const QString dir =
      private_files::ensureFolders(context_->supportDirectory(),
                                   {QStringLiteral("messages"), base64UrlEncodeUnpadded(accountId.toUtf8())});
  return dir + QLatin1Char('/') + base64UrlEncodeUnpadded(conversationId.toUtf8()) + QStringLiteral(".bin");
}

QString LocalMessageStore::_journalFile(const QString& archiveFile) {
  return archiveFile.chopped(4) + QStringLiteral(".journal");
}

const Json& LocalMessageStore::validateDecodedArchive(const Json& decoded) {
  if (!decoded.is_array()) throw FormatException(kInvalidFormat);
  for (const Json& entry : decoded)
    if (!entry.is_object()) throw FormatException(kInvalidFormat);
  return decoded;
}

// ---------------------------------------------------------------------------
// Chaining and the account key

template <typename T>
QCoro::Task<T> LocalMessageStore::_exclusive(QString accountId, QString conversationId,
                                             std::function<QCoro::Task<T>()> action) {
  return runChained<T>(_pendingWrites(), _chainKey(accountId, conversationId), std::move(action));
}

QCoro::Task<mls::SecureBytes> LocalMessageStore::_accountKey(QString accountId) {
  auto& pending = _keyInitializations();
  if (auto existing = pending.value(accountId)) co_return co_await *existing;

  auto shared = std::make_shared<SharedResult<mls::SecureBytes>>();
  pending.insert(accountId, shared);
  try {
    shared->setValue(co_await _readOrCreateAccountKey(accountId));
  } catch (...) {
    shared->setFailure(std::current_exception());
  }
  auto& after = _keyInitializations();
  if (auto it = after.find(accountId); it != after.end() && it.value() == shared) after.erase(it);
  co_return co_await *shared;
}

QCoro::Task<mls::SecureBytes> LocalMessageStore::_readOrCreateAccountKey(QString accountId) {
  const QString name = SecureStoreKeys::messagesKey(accountId);
  std::optional<QString> text = co_await storage.read(name);
  if (!text) {
    mls::SecureBytes drawn = AesGcm::newKey();
    QByteArray raw(reinterpret_cast<const char*>(drawn.data()), qsizetype(drawn.size()));
    QString encoded = base64UrlEncode(raw);
    wipeBytes(raw);
    drawn.wipe();
    co_await storage.write(name, encoded);
    text = std::move(encoded);
  }
  QByteArray decoded;
  try {
    decoded = base64DecodePadded(*text);
  } catch (...) {
    wipeText(*text);
    throw;
  }
  wipeText(*text);
  mls::SecureBytes key(reinterpret_cast<const uint8_t*>(decoded.constData()), std::size_t(decoded.size()));
  wipeBytes(decoded);
  co_return key;
}

// ---------------------------------------------------------------------------
// Reading and writing one archive

QCoro::Task<> LocalMessageStore::_loadKey(OperationKey& key, QString accountId) {
  if (key.loaded) co_return;
  key.key = co_await _accountKey(accountId);
  key.loaded = true;
}

QCoro::Task<LocalMessageStore::Loaded> LocalMessageStore::_read(QString accountId, QString conversationId,
                                                                OperationKey& key, Rewrite rewrite) {
  const QString path = _file(accountId, conversationId);
  const QString journalPath = _journalFile(path);
  // Files written before under a looser mode become their user's alone.
  private_files::tighten(path);
  private_files::tighten(journalPath);
  Json entries = Json::array();
  QByteArray nonce;
  std::optional<QString> legacyKey;
  if (QFileInfo::exists(path)) {
    const QByteArray bytes = readWholeFile(path);
    if (bytes.size() <= qsizetype(AesGcm::kNonceLength + AesGcm::kTagLength))
      throw FormatException(kTruncated);
    co_await _loadKey(key, accountId);
    mls::SecureBytes clear =
        aes.open(key.key, reinterpret_cast<const uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
    Json decoded = json_values::parse(clear.data(), clear.size());
    clear.wipe();
    validateDecodedArchive(decoded);
    entries = std::move(decoded);
    nonce = bytes.left(qsizetype(AesGcm::kNonceLength));
  } else {
    const QString legacyName = SecureStoreKeys::legacyMessages(accountId, conversationId);
    std::optional<QString> legacy = co_await storage.read(legacyName);
    if (legacy && !legacy->isEmpty()) {
      Json decoded = json_values::parse(legacy->toUtf8());
      validateDecodedArchive(decoded);
      entries = std::move(decoded);
      legacyKey = legacyName;
    }
  }

  JournalRead journal;
  if (QFileInfo::exists(journalPath)) {
    co_await _loadKey(key, accountId);
    journal = readJournal(journalPath, aes, key.key, conversationId);
  }
  // A journal begun on another form of the archive was folded into it
  // already (the write that folded it ended before the journal's deletion).
  // One that does not read whole is kept aside all the same.
  if (journal.exists && journal.base != journalBaseFor(nonce)) {
    if (journal.fault)
      keepJournalAside(journalPath,
                       *journal.fault + QStringLiteral(", begun on another form of the archive"));
    else
      removeIfExists(journalPath);
    journal = JournalRead();
  }

  const qint64 now = nowMs();
  Loaded loaded;
  loaded.changed = legacyKey.has_value();
  QList<LocalMessage>& result = loaded.messages;
  result.reserve(qsizetype(entries.size()));
  QSet<QString> ids;
  for (const Json& entry : entries) {
    LocalMessage m = LocalMessage::fromJson(entry);
    if (m.expiresAt && *m.expiresAt <= now) {
      loaded.changed = true;
      continue;
    }
    if (m.needsSanitizing()) {
      loaded.changed = true;
      m = m.sanitizedForLocalStorage();
    }
    ids.insert(m.id);
    result.append(std::move(m));
  }

  std::optional<QString> journalFault;
  bool foldNow = false;
  if (journal.exists) {
    // Its messages follow the archive's as appends would; the next write
    // folds them in and deletes the journal.
    loaded.changed = true;
    loaded.journalLength = journal.length;
    loaded.journalRecords = journal.messages.size();
    for (const LocalMessage& m : journal.messages) {
      if ((m.expiresAt && *m.expiresAt <= now) || ids.contains(m.id)) continue;
      ids.insert(m.id);
      result.append(m.sanitizedForLocalStorage());
    }
    if (result.size() > kMaxMessages) result.remove(0, result.size() - kMaxMessages);
    // One of the former layout is folded at once, so that appends only ever
    // extend the current one; one that does not read whole is folded as
    // far as it reads, then kept aside.
    foldNow = journal.former || journal.fault;
    journalFault = journal.fault;
  }

  // The older form is deleted once the file holds its messages.
  if (legacyKey || foldNow || (loaded.changed && rewrite == Rewrite::now)) {
    co_await _write(accountId, conversationId, result, key, journalFault);
    loaded.changed = false;
    loaded.journalLength = -1;
    if (legacyKey) co_await storage.remove(*legacyKey);
  }
  co_return loaded;
}

QCoro::Task<QList<LocalMessage>> LocalMessageStore::_loadUnlocked(QString accountId, QString conversationId,
                                                                  OperationKey& key) {
  Loaded loaded = co_await _read(accountId, conversationId, key, Rewrite::now);
  co_return std::move(loaded.messages);
}

QCoro::Task<> LocalMessageStore::_write(QString accountId, QString conversationId,
                                        QList<LocalMessage> messages, OperationKey& key,
                                        std::optional<QString> journalFault) {
  std::string text = archiveJson(messages);
  co_await _loadKey(key, accountId);
  const QString path = _file(accountId, conversationId);
  QByteArray sealed = aes.seal(key.key, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  mls::secure_wipe(text.data(), text.size());
  writeReplacing(path, sealed);
  // Left behind when this fails, the journal no longer matches the archive's
  // nonce and is dropped by the next read (or kept aside, when it does not
  // read whole).
  if (journalFault)
    keepJournalAside(_journalFile(path), *journalFault);
  else
    QFile::remove(_journalFile(path));
}

// ---------------------------------------------------------------------------
// Operations

QCoro::Task<QList<LocalMessage>> LocalMessageStore::load(QString accountId, QString conversationId) {
  return _exclusive<QList<LocalMessage>>(
      accountId, conversationId, [this, accountId, conversationId]() -> QCoro::Task<QList<LocalMessage>> {
        OperationKey key;
        QList<LocalMessage> messages = co_await _loadUnlocked(accountId, conversationId, key);
        co_return messages;
      });
}

QCoro::Task<bool> LocalMessageStore::append(QString accountId, QString conversationId, LocalMessage message) {
  return _exclusive<bool>(
      accountId, conversationId, [this, accountId, conversationId, message]() -> QCoro::Task<bool> {
        OperationKey key;
        Loaded loaded = co_await _read(accountId, conversationId, key, Rewrite::byCaller);
        QList<LocalMessage>& messages = loaded.messages;
        bool fresh = !(message.expiresAt && *message.expiresAt <= nowMs());
        for (const LocalMessage& m : messages)
          if (m.id == message.id) fresh = false;
        if (fresh) {
          messages.append(message.sanitizedForLocalStorage());
          if (messages.size() > kMaxMessages) messages.remove(0, messages.size() - kMaxMessages);
        }
        if (fresh || loaded.changed) co_await _write(accountId, conversationId, std::move(messages), key);
        co_return fresh;
      });
}

QCoro::Task<QList<bool>> LocalMessageStore::appendAll(QString accountId, QString conversationId,
                                                      QList<LocalMessage> batch) {
  return _exclusive<QList<bool>>(
      accountId, conversationId, [this, accountId, conversationId, batch]() -> QCoro::Task<QList<bool>> {
        OperationKey key;
        Loaded loaded = co_await _read(accountId, conversationId, key, Rewrite::byCaller);
        QList<LocalMessage>& messages = loaded.messages;
        QSet<QString> ids;
        for (const LocalMessage& m : messages) ids.insert(m.id);
        const qint64 now = nowMs();
        QList<bool> added;
        for (const LocalMessage& message : batch) {
          const bool fresh = !(message.expiresAt && *message.expiresAt <= now) && !ids.contains(message.id);
          added.append(fresh);
          if (!fresh) continue;
          ids.insert(message.id);
          messages.append(message.sanitizedForLocalStorage());
        }
        if (!added.contains(true) && !loaded.changed) co_return added;
        if (messages.size() > kMaxMessages) messages.remove(0, messages.size() - kMaxMessages);
        co_await _write(accountId, conversationId, std::move(messages), key);
        co_return added;
      });
}

QCoro::Task<bool> LocalMessageStore::addReaction(QString accountId, QString conversationId, QString targetId,
                                                 QString reactionId) {
  return _exclusive<bool>(accountId, conversationId,
                          [this, accountId, conversationId, targetId, reactionId]() -> QCoro::Task<bool> {
                            OperationKey key;
                            Loaded loaded = co_await _read(accountId, conversationId, key, Rewrite::byCaller);
                            QList<LocalMessage>& messages = loaded.messages;
                            bool counted = false;
                            for (qsizetype i = 0; i < messages.size(); ++i) {
                              if (messages[i].id != targetId) continue;
                              LocalMessage updated = messages[i].withReaction(reactionId);
                              counted = updated.reactionIds.size() != messages[i].reactionIds.size();
                              if (counted) messages[i] = std::move(updated);
                              break;
                            }
                            if (counted || loaded.changed)
                              co_await _write(accountId, conversationId, std::move(messages), key);
                            co_return counted;
                          });
}

QCoro::Task<> LocalMessageStore::remove(QString accountId, QString conversationId, QString messageId) {
  return _exclusive<void>(
      accountId, conversationId, [this, accountId, conversationId, messageId]() -> QCoro::Task<> {
        OperationKey key;
        Loaded loaded = co_await _read(accountId, conversationId, key, Rewrite::byCaller);
        QList<LocalMessage>& messages = loaded.messages;
        messages.removeIf([&](const LocalMessage& m) { return m.id == messageId; });
        co_await _write(accountId, conversationId, std::move(messages), key);
      });
}

QCoro::Task<> LocalMessageStore::clearConversation(QString accountId, QString conversationId) {
  return _exclusive<void>(accountId, conversationId, [this, accountId, conversationId]() -> QCoro::Task<> {
    const QString path = _file(accountId, conversationId);
    const QString journalPath = _journalFile(path);
    removeIfExists(path + QStringLiteral(".tmp"));
    removeIfExists(journalPath + QStringLiteral(".tmp"));
    removeIfExists(journalPath);
    // Journals kept aside hold the conversation's messages too.
    const QFileInfo journalInfo(journalPath);
    for (const QFileInfo& aside : QDir(journalInfo.path())
                                      .entryInfoList({journalInfo.fileName() + QStringLiteral(".damaged-*")},
                                                     QDir::Files | QDir::Hidden))
      removeIfExists(aside.filePath());
    removeIfExists(path);
    co_await storage.remove(SecureStoreKeys::legacyMessages(accountId, conversationId));
  });
}

QCoro::Task<> LocalMessageStore::purgeExpiredForAccount(QString accountId) {
  const QDir dir(_accountDirectory(accountId));
  if (!dir.exists()) co_return;
  const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  // A conversation may have a journal and no archive yet.
  QStringList stems;
  for (const QFileInfo& entry : entries) {
    const QString name = entry.fileName();
    for (const QString& suffix : {QStringLiteral(".bin"), QStringLiteral(".journal")})
      if (name.endsWith(suffix) && !stems.contains(name.chopped(suffix.size())))
        stems.append(name.chopped(suffix.size()));
  }
  for (const QString& stem : stems) {
    QString conversationId;
    try {
      conversationId = conversationIdOfFile(stem);
    } catch (const FormatException&) {
      continue;  // not a name this store writes
    }
    if (conversationId.isEmpty()) continue;
    try {
      co_await load(accountId, conversationId);
    } catch (const FormatException&) {
      // A file that is not an archive of the expected form is left alone.
    }
  }
}

// ---------------------------------------------------------------------------
// The journal of received messages

LocalMessageStore::Journal::Journal(LocalMessageStore store, QString accountId)
    : store_(std::move(store)), accountId_(std::move(accountId)) {}

LocalMessageStore::Journal::~Journal() = default;

QCoro::Task<LocalMessageStore::Journal::Known> LocalMessageStore::Journal::_current(QString conversationId) {
  const QString path = store_._file(accountId_, conversationId);
  const QString journalPath = _journalFile(path);
  Known known = known_.take(conversationId);
  qint64 length = lengthOf(journalPath);
  if (!known.read || known.archiveNonce != archiveNonce(path) || known.journalLength != length) {
    // First use here, or another operation changed the files meanwhile.
    known = Known();
    Loaded loaded = co_await store_._read(accountId_, conversationId, key_, Rewrite::byCaller);
    known.read = true;
    for (const LocalMessage& m : loaded.messages) known.ids.insert(m.id);
    known.archiveNonce = archiveNonce(path);
    length = lengthOf(journalPath);
    if (length >= 0 && loaded.journalLength >= 0 && length > loaded.journalLength) {
      // The end of an append that did not complete: cut it off.
      QFile file(journalPath);
      if (!file.resize(loaded.journalLength)) throw FileSystemError(file.errorString(), journalPath);
      length = loaded.journalLength;
    }
    known.journalLength = length;
    known.records = length >= 0 ? loaded.journalRecords : 0;
  }
  co_await store_._loadKey(key_, accountId_);
  co_return known;
}

QCoro::Task<> LocalMessageStore::Journal::prepare(QString conversationId) {
  std::function<QCoro::Task<>()> action = [this, conversationId]() -> QCoro::Task<> {
    Known known = co_await _current(conversationId);
    known_.insert(conversationId, std::move(known));
  };
  return store_._exclusive<void>(accountId_, conversationId, std::move(action));
}

QCoro::Task<bool> LocalMessageStore::Journal::append(QString conversationId, LocalMessage message) {
  std::function<QCoro::Task<bool>()> action = [this, conversationId, message]() -> QCoro::Task<bool> {
    Known known = co_await _current(conversationId);
    if ((message.expiresAt && *message.expiresAt <= nowMs()) || known.ids.contains(message.id)) {
      known_.insert(conversationId, std::move(known));
      co_return false;
    }
    std::string text;
    appendMessageJson(text, message.sanitizedForLocalStorage());
    const QString journalPath = _journalFile(store_._file(accountId_, conversationId));
    const QByteArray base = journalBaseFor(known.archiveNonce);
    const auto index = quint32(known.records);
    const QByteArray record = journalRecord(store_.aes, key_.key, base, conversationId, index, text);
    mls::secure_wipe(text.data(), text.size());
    const QByteArray count = journalCount(store_.aes, key_.key, base, conversationId, index + 1);
    // On failure nothing is known any more: the next append reads again.
    if (known.journalLength < 0) {
      createJournal(journalPath, kJournalMagic + base + count, record);
      known.journalLength = kJournalHeaderLength + record.size();
    } else {
      appendToJournal(journalPath, known.journalLength, record, count,
                      journalCount(store_.aes, key_.key, base, conversationId, index));
      known.journalLength += record.size();
    }
    known.records = index + 1;
    known.ids.insert(message.id);
    known_.insert(conversationId, std::move(known));
    co_return true;
  };
  return store_._exclusive<bool>(accountId_, conversationId, std::move(action));
}

QCoro::Task<> LocalMessageStore::Journal::fold(QString conversationId) {
  std::function<QCoro::Task<>()> action = [this, conversationId]() -> QCoro::Task<> {
    const QString path = store_._file(accountId_, conversationId);
    if (lengthOf(_journalFile(path)) < 0) co_return;
    co_await store_._read(accountId_, conversationId, key_, Rewrite::now);
  };
  return store_._exclusive<void>(accountId_, conversationId, std::move(action));
}
