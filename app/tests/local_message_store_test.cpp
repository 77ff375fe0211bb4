/*
 * Checks the message store by the bytes it leaves on disk as well as by what it returns. Tests
 * drive the store through run, then read the archive and journal files directly and decrypt them
 * with the account's key from the keychain. Damage tests go the other way: they write sealed or
 * altered bytes themselves and look at what a load returns, what stays and what is set aside. An
 * archive is one sealed JSON list; a journal is tied to its archive by the archive's nonce until
 * it is folded in. The key appears with the first append, so sealing by hand must come after one.
 */
#include "core/storage/local_message_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>

#include "core/attachments/attachment_export.h"
#include "core/base/app_errors.h"
#include "core/base/base64_codec.h"
#include "core/base/service_errors.h"
#include "core/storage/secure_session.h"
#include "services_test_support.h"

using test_support::run;

namespace {

qint64 now() { return QDateTime::currentMSecsSinceEpoch(); }

// Both ids are encoded because they may hold characters a file name cannot: the fixture's "conv/é"
// would otherwise name a file in a folder "conv". The tests spell the path out themselves, so a
// change of layout in the store shows up as a failure here.
QString archivePath(const QString& account, const QString& conversation) {
  return test_support::supportDirectory() + "/messages/" + base64UrlEncodeUnpadded(account.toUtf8()) + "/" +
         base64UrlEncodeUnpadded(conversation.toUtf8()) + ".bin";
}

// Chopping 4 characters takes off ".bin", so the journal shares its archive's folder and stem.
QString journalPath(const QString& account, const QString& conversation) {
  return archivePath(account, conversation).chopped(4) + ".journal";
}

// A missing file and an empty one both give an empty array, which is why tests of absence ask
// QFileInfo::exists instead.
QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// The permission bits of what the path names; -1 when there is nothing.
int modeOf(const QString& path) {
  // The mask 07777 keeps the set-id and sticky bits along with the nine permission bits, so a
  // comparison with 0700 or 0600 also fails when one of those is set. stat follows links, so the
  // mode is that of the target.
  struct stat st;
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The process's umask while it lives.
struct Umask {
  // umask can only be read by setting it, so the old value is caught in the same call that
  // installs the new one. The mask belongs to the whole process; the destructor puts it back even
  // when an ASSERT leaves the test early.
  explicit Umask(int mask) : before(::umask(mode_t(mask))) {}
  ~Umask() { ::umask(before); }
  const mode_t before;
};

// ASSERT returns from this helper only: a failed chmod marks the test as failed, but the caller
// goes on.
void setMode(const QString& path, int mode) {
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// What a journal's seal is bound to: its kind ('r' a record and its index,
// 'n' the count), the archive's nonce and the conversation.
QByteArray journalBinding(char kind, quint32 number, const QByteArray& base, const QString& conversation) {
  // Must match the store's associated data byte for byte, or no seal opens. For record 1 it is the
  // 8 bytes "MLJRNL02", 'r', 00 00 00 01, the 12-byte nonce, then the conversation in UTF-8. The
  // conversation can vary in length without ambiguity because it comes last, after parts of fixed
  // size.
  QByteArray out = "MLJRNL02";
  out += kind;
  // The number goes in big-endian: the shifts 24, 16, 8 and 0 each leave one byte after the cast
  // to char.
  for (int shift = 24; shift >= 0; shift -= 8) out += char(number >> shift);
  return out + base + conversation.toUtf8();
}

// Where each record of a journal begins, then where the last one ends.
QList<qsizetype> journalRecordStarts(const QByteArray& journal) {
  // Records begin at 52: 8 bytes of magic, 12 of nonce, 4 of count and 28 for the count's seal. A
  // whole journal of n records gives n + 1 offsets, so record k spans starts[k] to starts[k + 1].
  QList<qsizetype> starts{52};
  // The condition only makes sure that the 4 length bytes can be read. The length itself is not
  // held against the file's size, so this is meant for journals taken before they are changed.
  for (qsizetype at = 52; at + 4 <= journal.size();) {
    const auto* p = reinterpret_cast<const uint8_t*>(journal.constData() + at);
    // Widening each byte to uint32_t before the shift matters for p[0]: as an int, a value of 128
    // or more shifted by 24 would not fit.
    at += 4 + qsizetype((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
    starts << at;
  }
  return starts;
}

// The warnings logged while it lives.
class LogCapture {
 public:
  // The handler is global to Qt, so captures must not overlap: a second one would clear and share
  // the first one's list. The list outlives each capture, hence the clearing at the start.
  LogCapture() : previous_(qInstallMessageHandler(&LogCapture::keep)) { kept().clear(); }
  ~LogCapture() { qInstallMessageHandler(previous_); }
  const QStringList& warnings() const { return kept(); }

 private:
  // Qt takes a plain function as handler, with no object to go with it, so the list has to be
  // static. Being local to a function, it is built on first use, even if a message arrives before
  // the constructor's body has run.
  static QStringList& kept() {
    static QStringList warnings;
    return warnings;
  }
  static void keep(QtMsgType type, const QMessageLogContext&, const QString& text) {
    // Messages of other types are dropped, not passed on to the previous handler, so they do not
    // show while a capture lives.
    if (type == QtWarningMsg) kept() << text;
  }
  const QtMessageHandler previous_;
};

// Creates the folder too, since some tests place a file before the store has written anything
// there. As in setMode, a failed ASSERT ends only the helper.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

// googletest builds a new fixture for each test, so the account, the store and the keychain
// wrapper start afresh, and TearDown takes the account's key and folder away. Tests that loop over
// cases use a conversation per case, or clear it, to keep the cases apart.
class LocalMessageStoreTest : public ::testing::Test {
 protected:
  test_support::TestKeychain secure;
  // Built from secure.storage, so it must stay declared after secure: members are initialised in
  // order of declaration and destroyed in reverse.
  LocalMessageStore store{secure.storage};
  QString account = test_support::uniqueId(QStringLiteral("acct"));
  // The slash and the accented letter make every path built from this id depend on the encoding.
  QString conversation = QStringLiteral("conv/é");

  // Works from the value account has at the end, so a test that assigns another account gets that
  // one cleaned up, and not the one it began with.
  void TearDown() override {
    secure.erase(SecureStoreKeys::messagesKey(account));
    QDir(test_support::supportDirectory() + "/messages/" + base64UrlEncodeUnpadded(account.toUtf8()))
        .removeRecursively();
  }

  // The entry's name is put together here instead of taken from messagesKey, so a renamed entry
  // makes this check fail. EXPECT does not stop the method: without an entry it returns an empty
  // key, and the seal or open that follows has nothing usable to work with.
  mls::SecureBytes key() {
    auto text = secure.get("merrowlantern.messages.key." + SecureStoreKeys::b64(account));
    EXPECT_TRUE(text.has_value());
    QByteArray raw = base64DecodePadded(text.value_or(QString()));
    return mls::SecureBytes(reinterpret_cast<const uint8_t*>(raw.constData()), std::size_t(raw.size()));
  }
  // Makes sure the account's key exists (the first write creates it).
  void ensureKey() {
    // Uses a conversation of its own, so the one under test still has no files afterwards.
    // Clearing a conversation leaves the account's key in place, and that is what the callers are
    // after.
    run(store.append(account, QStringLiteral("key-probe"), text("probe", "p")));
    run(store.clearConversation(account, QStringLiteral("key-probe")));
  }

  // The journals of the conversation kept aside, their paths.
  QStringList asideJournals(const QString& conv) const {
    // The pattern cannot match by accident: base64url names hold no wildcard characters, and
    // ".journal" directly after the stem rules out longer names that begin alike.
    const QFileInfo journal(journalPath(account, conv));
    QStringList paths;
    for (const QFileInfo& aside :
         QDir(journal.path()).entryInfoList({journal.fileName() + ".damaged-*"}, QDir::Files))
      paths << aside.filePath();
    return paths;
  }

  // Opens the file without associated data, unlike the journal's seals. A missing, truncated or
  // altered file makes open throw, which fails a test that does not catch it.
  std::string decryptFile(const QString& conv) {
    QByteArray bytes = readFile(archivePath(account, conv));
    AesGcm aes;
    auto clear =
        aes.open(key(), reinterpret_cast<const uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
    return std::string(clear.begin(), clear.end());
  }
  // Puts any text in place as a properly sealed archive, including text the store itself would not
  // write. It needs the account's key, so call ensureKey or append something first.
  void writeArchive(const QString& conv, const std::string& jsonText) {
    AesGcm aes;
    writeFile(archivePath(account, conv),
              aes.seal(key(), reinterpret_cast<const uint8_t*>(jsonText.data()), jsonText.size()));
  }

  // The fixed time lets tests write the expected JSON out in full. With the defaults left alone
  // the message is incoming, does not expire and is not view-once.
  static LocalMessage text(const QString& id, const QString& body) {
    LocalMessage m;
    m.id = id;
    m.text = body;
    m.sentAt = 1700000000000;
    return m;
  }
};

TEST_F(LocalMessageStoreTest, ArchiveFileHoldsTheExactJsonTextAndLoadsBackEqual) {
  LocalMessage full;
  full.id = "m1";
  full.text = "Bonjour « toi » 👍\n\"quoted\"";
  full.sentAt = 1700000000123;
  full.outgoing = true;
  full.sender = "Alice";
  full.attachment = Json::parse(R"({"name":"a.png","id":"att","size":10})");
  // One hour ahead, so that neither the append nor the loads below treat the message as expired.
  full.expiresAt = now() + 3600000;
  full.viewOnce = false;
  full.replyTo = "m0";
  full.reactionCount = 2;
  full.reactionIds = {"r1", "r-2"};
  LocalMessage minimal = text("m2", "");
  minimal.viewOnce = true;  // incoming view-once keeps its text (empty here)

  ASSERT_TRUE(run(store.append(account, conversation, full)));
  ASSERT_TRUE(run(store.append(account, conversation, minimal)));

  // The text also pins which keys are left out: a viewOnce of false writes no "view_once", and the
  // minimal message has no sender, attachment, expiry, reply or reaction keys, while "outgoing" is
  // written even when false. The order of the keys counts, since whole strings are compared.
  const std::string expected =
      "[{\"id\":\"m1\",\"text\":\"Bonjour « toi » 👍\\n\\\"quoted\\\"\",\"sent_at\":1700000000123,"
      "\"outgoing\":true,\"sender\":\"Alice\",\"attachment\":{\"name\":\"a.png\",\"id\":\"att\",\"size\":10},"
      "\"expires_at\":" +
      std::to_string(*full.expiresAt) +
      ",\"reply_to\":\"m0\",\"reaction_count\":2,\"reaction_ids\":[\"r1\",\"r-2\"]},"
      "{\"id\":\"m2\",\"text\":\"\",\"sent_at\":1700000000000,\"outgoing\":false,\"view_once\":true}]";
  EXPECT_EQ(decryptFile(conversation), expected);
  // The sealed form adds 28 bytes to the text: a 12-byte nonce in front and a 16-byte tag behind.
  // expected.size() counts UTF-8 bytes, not characters.
  EXPECT_EQ(readFile(archivePath(account, conversation)).size(), qsizetype(12 + expected.size() + 16));

  auto loaded = run(store.load(account, conversation));
  ASSERT_EQ(loaded.size(), 2);
  EXPECT_EQ(loaded[0], full);
  EXPECT_EQ(loaded[1], minimal);
  // A load that changes nothing leaves the file as it is.
  QByteArray before = readFile(archivePath(account, conversation));
  // Comparing the sealed bytes is stricter than comparing the text: sealing the same list again
  // would bring another nonce and so a different file.
  run(store.load(account, conversation));
  EXPECT_EQ(readFile(archivePath(account, conversation)), before);
}

TEST_F(LocalMessageStoreTest, ArchiveTextEscapesLikeTheJsonWriter) {
  LocalMessage m = text(QString::fromUtf8("c\x01\x1f\x7f\b\f\r\t\\/\"é\xF0\x9F\x98\x80"), "a\nb");
  m.sender = QString::fromUtf8("\x02");
  m.replyTo = "\"";
  m.reactionIds = {"a", "b"};
  // Holds a high and a low surrogate parted by "x", so neither forms a character. UTF-8 cannot
  // express a lone half, so only the stored text is compared, and the message is not loaded back
  // for equality.
  LocalMessage surrogate = text(QString("lone ") + QChar(0xD83D) + "x" + QChar(0xDE00), "y");
  ASSERT_TRUE(run(store.append(account, "surrogates", surrogate)));
  Json single = Json::array();
  single.push_back(surrogate.toJson());
  // The expected text comes from dumping toJson(), so the test asks that the store's text agree
  // with that writer, without fixing what a lone half turns into.
  EXPECT_EQ(decryptFile("surrogates"), json_values::dump(single));
  m.attachment = Json::parse(R"({"name":"x\u0003\"y","n":[1,2.5,null,true]})");
  m.reactionIds = {"a", "b"};
  ASSERT_TRUE(run(store.append(account, conversation, m)));
  Json list = Json::array();
  list.push_back(m.toJson());
  EXPECT_EQ(decryptFile(conversation), json_values::dump(list));
  // value(0) gives a default message when the list is empty, so a failed load shows as a mismatch
  // and not as an access out of range.
  EXPECT_EQ(run(store.load(account, conversation)).value(0), m);
}

TEST_F(LocalMessageStoreTest, KeyNameAndFileNameUseBase64urlOfTheIds) {
  // A fixed account gives names that can be written out: "ab" is YWI= in base64. The keychain
  // entry keeps the padding and the folder drops it.
  account = "ab";
  // The account is the same in every run, so a key or folder left by an interrupted run has to go
  // first, or the checks below could pass on old data.
  secure.erase("merrowlantern.messages.key.YWI=");
  QDir(test_support::supportDirectory() + "/messages/YWI").removeRecursively();
  // The bytes 63 3D 3F split into the six-bit values 24, 51, 52 and 63. The last is "/" in
  // ordinary base64, which would cut the path in two, and "_" in the URL form.
  run(store.append(account, "c=?", text("x", "y")));
  EXPECT_TRUE(secure.has("merrowlantern.messages.key.YWI="));
  EXPECT_EQ(key().size(), 32u);
  // "c=?" is Yz0_ in base64url: the file name keeps no padding.
  EXPECT_TRUE(QFileInfo::exists(test_support::supportDirectory() + "/messages/YWI/Yz0_.bin"));
}

TEST_F(LocalMessageStoreTest, EmptyListArchiveIsThirtyBytesAndLoadsEmpty) {
  ASSERT_TRUE(run(store.append(account, conversation, text("a", "x"))));
  run(store.remove(account, conversation, "a"));
  // Removing the last message leaves a sealed "[]" and not a missing file: 12 + 2 + 16 = 30 bytes.
  EXPECT_EQ(readFile(archivePath(account, conversation)).size(), 30);
  EXPECT_EQ(decryptFile(conversation), "[]");
  EXPECT_TRUE(run(store.load(account, conversation)).isEmpty());
}

TEST_F(LocalMessageStoreTest, DamagedFilesFailWithTheirTextsAndStay) {
  ensureKey();
  AesGcm aes;
  auto seal = [&](const std::string& s) {
    return aes.seal(key(), reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  QByteArray tampered = seal("[]");
  // With a 2-byte text the nonce takes bytes 0 to 11, the ciphertext 12 and 13, and the tag starts
  // at 14. Flipping a bit there leaves the length and the ciphertext intact and breaks only the
  // authentication.
  tampered[14] = char(tampered[14] ^ 1);
  struct Case {
    const char* name;
    QByteArray bytes;
    QString expected;  // empty: an AES-GCM failure
    bool format;
  };
  // A file of 28 bytes has room for nonce and tag but no text, and counts as truncated. An empty
  // file is an error too, not an empty conversation. One wrong element spoils a whole list, even
  // when the others are objects.
  const Case cases[] = {
      {"28 bytes", QByteArray(28, 'x'), "Archive chiffrée tronquée", true},
      {"empty file", QByteArray(), "Archive chiffrée tronquée", true},
      {"object", seal(R"({"id":"a"})"), "Format d’archive de messages invalide", true},
      {"list of numbers", seal("[1]"), "Format d’archive de messages invalide", true},
      {"objects and a text", seal(R"([{"id":"a"},"b"])"), "Format d’archive de messages invalide", true},
      {"tag mismatch", tampered, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(archivePath(account, conversation), c.bytes);
    // The two catch clauses keep the kinds of failure apart: FormatException for a file of the
    // wrong shape, CryptoError for one that does not authenticate. An exception of another type
    // escapes and fails the test.
    try {
      run(store.load(account, conversation));
      ADD_FAILURE() << "load succeeded";
    } catch (const FormatException& e) {
      EXPECT_TRUE(c.format);
      EXPECT_EQ(e.message(), c.expected);
    } catch (const CryptoError&) {
      EXPECT_FALSE(c.format);
    }
    // A refused archive must not be replaced, by the load or by the append after it; otherwise a
    // passing fault would cost the whole history.
    EXPECT_EQ(readFile(archivePath(account, conversation)), c.bytes);
    // The failed operation released the conversation: the next one runs.
    EXPECT_THROW(run(store.append(account, conversation, text("n", "n"))), AppException);
  }
  // Clearing is the way out of a damaged archive: it deletes without needing to read, and the
  // conversation can be written again.
  run(store.clearConversation(account, conversation));
  EXPECT_TRUE(run(store.append(account, conversation, text("n", "n"))));
}

TEST_F(LocalMessageStoreTest, ExpiredMessagesAreDroppedOnLoadAndTheFileRewritten) {
  ensureKey();
  const qint64 t = now();
  // One message expired a millisecond ago, one has an hour left and one has no expiry. The last
  // also lacks "outgoing", so the rewritten text shows that the key is filled in as false.
  writeArchive(conversation,
               "[{\"id\":\"old\",\"text\":\"a\",\"sent_at\":1,\"outgoing\":false,\"expires_at\":" +
                   std::to_string(t - 1) +
                   "},{\"id\":\"live\",\"text\":\"b\",\"sent_at\":2,\"outgoing\":false,\"expires_at\":" +
                   std::to_string(t + 3600000) + "},{\"id\":\"plain\",\"text\":\"c\",\"sent_at\":3}]");
  QByteArray before = readFile(archivePath(account, conversation));
  auto loaded = run(store.load(account, conversation));
  ASSERT_EQ(loaded.size(), 2);
  EXPECT_EQ(loaded[0].id, "live");
  EXPECT_EQ(loaded[1].id, "plain");
  EXPECT_NE(readFile(archivePath(account, conversation)), before);
  EXPECT_EQ(decryptFile(conversation),
            "[{\"id\":\"live\",\"text\":\"b\",\"sent_at\":2,\"outgoing\":false,\"expires_at\":" +
                std::to_string(t + 3600000) +
                "},{\"id\":\"plain\",\"text\":\"c\",\"sent_at\":3,\"outgoing\":false}]");
  // The temporary file beside the archive must be gone once the rewrite is done.
  EXPECT_FALSE(QFileInfo::exists(archivePath(account, conversation) + ".tmp"));
}

TEST_F(LocalMessageStoreTest, AppendRefusesDuplicatesAndExpiredMessages) {
  ASSERT_TRUE(run(store.append(account, conversation, text("a", "first"))));
  QByteArray before = readFile(archivePath(account, conversation));
  // The id alone decides: the text differs, and the message is still refused with the stored one
  // left as it was.
  EXPECT_FALSE(run(store.append(account, conversation, text("a", "again"))));
  EXPECT_EQ(readFile(archivePath(account, conversation)), before);
  LocalMessage expired = text("b", "late");
  expired.expiresAt = now() - 1;
  EXPECT_FALSE(run(store.append(account, conversation, expired)));
  auto loaded = run(store.load(account, conversation));
  ASSERT_EQ(loaded.size(), 1);
  EXPECT_EQ(loaded[0].text, "first");
}

// Several messages in one write: the same file as appending them one by
// one, with the same refusals.
TEST_F(LocalMessageStoreTest, AppendAllWritesLikeAppendsOneByOne) {
  LocalMessage expired = text("x", "late");
  expired.expiresAt = now() - 1;
  // The answers follow the batch: "b" is new, "a" is stored already, "x" has expired, "c" is new,
  // and the second "b" repeats one taken earlier in the same batch. That makes true, false, false,
  // true, false.
  const QList<LocalMessage> batch{text("b", "second"), text("a", "again"), expired, text("c", "third"),
                                  text("b", "twice")};
  const QString single = QStringLiteral("one-by-one");
  ASSERT_TRUE(run(store.append(account, conversation, text("a", "first"))));
  ASSERT_TRUE(run(store.append(account, single, text("a", "first"))));
  QList<bool> oneByOne;
  for (const LocalMessage& m : batch) oneByOne << run(store.append(account, single, m));

  EXPECT_EQ(run(store.appendAll(account, conversation, batch)), oneByOne);
  EXPECT_EQ(oneByOne, (QList<bool>{true, false, false, true, false}));
  // The decrypted texts are compared because the files themselves differ in nonce and seal even
  // for equal lists.
  EXPECT_EQ(decryptFile(conversation), decryptFile(single));
  // Nothing new: the file is not rewritten.
  const QByteArray before = readFile(archivePath(account, conversation));
  EXPECT_EQ(run(store.appendAll(account, conversation, {text("c", "again")})), QList<bool>{false});
  EXPECT_EQ(readFile(archivePath(account, conversation)), before);
}

TEST_F(LocalMessageStoreTest, OutgoingViewOnceKeepsNeitherTextNorAttachment) {
  LocalMessage sent = text("s", "secret");
  sent.outgoing = true;
  sent.viewOnce = true;
  sent.attachment = Json::parse(R"({"id":"x"})");
  LocalMessage received = text("r", "for me");
  received.viewOnce = true;
  ASSERT_TRUE(run(store.append(account, conversation, sent)));
  ASSERT_TRUE(run(store.append(account, conversation, received)));
  auto loaded = run(store.load(account, conversation));
  // The direction decides: the sender's copy loses text and attachment, while the receiver's copy
  // keeps its text, since it has yet to be read.
  ASSERT_EQ(loaded.size(), 2);
  EXPECT_EQ(loaded[0].text, "");
  EXPECT_FALSE(loaded[0].attachment.has_value());
  EXPECT_TRUE(loaded[0].viewOnce);
  EXPECT_EQ(loaded[1].text, "for me");

  // An archive written before the rule is cleaned on load and rewritten.
  writeArchive("older", R"([{"id":"s","text":"secret","sent_at":1,"outgoing":true,"view_once":true}])");
  auto cleaned = run(store.load(account, "older"));
  ASSERT_EQ(cleaned.size(), 1);
  EXPECT_EQ(cleaned[0].text, "");
  // Checks the file and not just the returned list, so that the text is really gone from disk
  // after the first load.
  EXPECT_EQ(decryptFile("older"), R"([{"id":"s","text":"","sent_at":1,"outgoing":true,"view_once":true}])");
}

TEST_F(LocalMessageStoreTest, ArchiveKeepsTheNewest5000Messages) {
  ensureKey();
  std::string list = "[";
  // The full list is written in one go, since 5000 appends would each rewrite the whole file. The
  // append after it makes 5001 messages, and m0 is the one dropped.
  for (int i = 0; i < 5000; ++i) {
    if (i) list += ",";
    list += "{\"id\":\"m" + std::to_string(i) + "\",\"text\":\"t\",\"sent_at\":" + std::to_string(i) + "}";
  }
  list += "]";
  writeArchive(conversation, list);
  ASSERT_TRUE(run(store.append(account, conversation, text("new", "n"))));
  auto loaded = run(store.load(account, conversation));
  ASSERT_EQ(loaded.size(), 5000);
  EXPECT_EQ(loaded.front().id, "m1");
  EXPECT_EQ(loaded.back().id, "new");
}

TEST_F(LocalMessageStoreTest, ReadingReactionIdsKeepsValidDistinctOnesUpTo512) {
  Json ids = Json::array();
  ids.push_back("dup");
  ids.push_back("dup");
  ids.push_back(7);
  ids.push_back("has.dot");
  ids.push_back(std::string(129, 'a'));
  ids.push_back(std::string(128, 'b'));
  for (int i = 0; i < 600; ++i) ids.push_back("r" + std::to_string(i));
  // The count of 3 is read as it stands and is not derived from the ids, of which 512 are kept.
  Json j = {{"id", "m"}, {"reaction_count", 3}, {"reaction_ids", ids}};
  LocalMessage m = LocalMessage::fromJson(j);
  // Of the first six entries two survive: "dup" once and the id of 128 characters. The repeat, the
  // number, the id with a dot and the one of 129 characters fall out. That leaves 510 places,
  // filled by r0 to r509.
  ASSERT_EQ(m.reactionIds.size(), 512);
  EXPECT_EQ(m.reactionIds[0], "dup");
  EXPECT_EQ(m.reactionIds[1], QString(128, 'b'));
  EXPECT_EQ(m.reactionIds[2], "r0");
  EXPECT_EQ(m.reactionIds[511], "r509");
  EXPECT_EQ(m.reactionCount, 3);
}

TEST_F(LocalMessageStoreTest, AddReactionCountsEachValidIdOnce) {
  ASSERT_TRUE(run(store.append(account, conversation, text("target", "t"))));
  struct Case {
    QString target;
    QString reaction;
    bool counted;
  };
  // The cases run in order on one message and build on each other: the second is refused only
  // because the first was counted. Two succeed in all, which gives the count of 2 checked below.
  const Case cases[] = {
      {"target", "r1", true},
      {"target", "r1", false},               // already counted
      {"target", QString(128, 'x'), true},   // longest id
      {"target", QString(129, 'x'), false},  // too long
      {"target", "a.b", false},              // outside the pattern
      {"target", "", false},                 // empty
      {"target", "é", false},                // not ASCII
      {"missing", "r2", false},              // no such message
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reaction.left(20).toStdString());
    EXPECT_EQ(run(store.addReaction(account, conversation, c.target, c.reaction)), c.counted);
  }
  auto loaded = run(store.load(account, conversation));
  EXPECT_EQ(loaded[0].reactionCount, 2);
  EXPECT_EQ(loaded[0].reactionIds, QStringList({"r1", QString(128, 'x')}));

  // The 513th distinct id is not counted.
  LocalMessage full = text("full", "f");
  // Starting at 511 leaves exactly one place: "last" brings the ids to 512 and the next one is
  // refused. The count is set to match, because the store adds to it instead of counting the ids.
  for (int i = 0; i < 511; ++i) full.reactionIds.append("p" + QString::number(i));
  full.reactionCount = 511;
  ASSERT_TRUE(run(store.append(account, conversation, full)));
  EXPECT_TRUE(run(store.addReaction(account, conversation, "full", "last")));
  EXPECT_FALSE(run(store.addReaction(account, conversation, "full", "one-too-many")));
  auto after = run(store.load(account, conversation));
  EXPECT_EQ(after[1].reactionIds.size(), 512);
  EXPECT_EQ(after[1].reactionCount, 512);
}

// Received messages go to the journal, each flushed there at once, and the
// archive is not rewritten; reads include them, the next write folds them in.
TEST_F(LocalMessageStoreTest, JournalHoldsReceivedMessagesUntilAWriteFoldsThemIn) {
  ASSERT_TRUE(run(store.append(account, conversation, text("a", "archived"))));
  const QByteArray archived = readFile(archivePath(account, conversation));
  LocalMessage expired = text("x", "late");
  expired.expiresAt = now() - 1;
  LocalMessage sentViewOnce = text("v", "secret");
  sentViewOnce.outgoing = true;
  sentViewOnce.viewOnce = true;
  {
    // The journal object goes out of scope before the archive is loaded, so what is read
    // afterwards comes from the files.
    LocalMessageStore::Journal journal(store, account);
    EXPECT_TRUE(run(journal.append(conversation, text("b", "first"))));
    EXPECT_FALSE(run(journal.append(conversation, text("a", "again"))));  // in the archive
    EXPECT_FALSE(run(journal.append(conversation, text("b", "twice"))));  // in the journal
    EXPECT_FALSE(run(journal.append(conversation, expired)));
    EXPECT_TRUE(run(journal.append(conversation, sentViewOnce)));
    EXPECT_EQ(readFile(archivePath(account, conversation)), archived);

    // The magic, the archive's nonce, the count and its seal, then each
    // message sealed on its own behind its length, in the archive's JSON
    // form; every seal is bound to the conversation, the nonce and its
    // place, and opens with nothing else.
    const QByteArray bytes = readFile(journalPath(account, conversation));
    // The archive's first 12 bytes are its nonce. The journal repeats them to say which state of
    // the archive it continues.
    const QByteArray base = archived.left(12);
    EXPECT_EQ(bytes.left(8), "MLJRNL02");
    EXPECT_EQ(bytes.mid(8, 12), base);
    // The count covers accepted messages only: "b" and the view-once one. The two duplicates and
    // the expired message left no record.
    EXPECT_EQ(bytes.mid(20, 4), QByteArray("\0\0\0\2", 4));
    AesGcm aes;
    const auto* count = reinterpret_cast<const uint8_t*>(bytes.constData() + 24);
    // The seal is 28 bytes long because it encrypts nothing: nonce and tag alone. The count is
    // authenticated purely as part of the associated data, so opening with another number fails.
    EXPECT_NO_THROW(aes.open(key(), count, 28, journalBinding('n', 2, base, conversation)));
    EXPECT_THROW(aes.open(key(), count, 28, journalBinding('n', 2, base, "conv")), CryptoError);
    QStringList records;
    quint32 index = 0;
    for (qsizetype at = 52; at < bytes.size(); ++index) {
      const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData() + at);
      const qsizetype n =
          qsizetype((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
      // Must come before the opens, which read n bytes from p + 4: a wrong length would take them
      // past the end of the array.
      ASSERT_LE(at + 4 + n, bytes.size());
      EXPECT_THROW(aes.open(key(), p + 4, std::size_t(n)), CryptoError);
      // The place of the next record must not open this one. That is what lets a reader notice
      // records that were moved or left out.
      EXPECT_THROW(aes.open(key(), p + 4, std::size_t(n), journalBinding('r', index + 1, base, conversation)),
                   CryptoError);
      const mls::SecureBytes clear =
          aes.open(key(), p + 4, std::size_t(n), journalBinding('r', index, base, conversation));
      records << QString::fromUtf8(reinterpret_cast<const char*>(clear.data()), qsizetype(clear.size()));
      at += 4 + n;
    }
    // The outgoing view-once message has an empty text already in the journal, so the rule is
    // applied before the record is sealed and not only when it is folded in.
    EXPECT_EQ(
        records,
        (QStringList{R"({"id":"b","text":"first","sent_at":1700000000000,"outgoing":false})",
                     R"({"id":"v","text":"","sent_at":1700000000000,"outgoing":true,"view_once":true})"}));
  }
  // Another store object reads archive and journal; the load folds them.
  QStringList ids;
  for (const LocalMessage& m : run(LocalMessageStore(secure.storage).load(account, conversation)))
    ids << m.id;
  EXPECT_EQ(ids, (QStringList{"a", "b", "v"}));
  EXPECT_FALSE(QFileInfo::exists(journalPath(account, conversation)));
  EXPECT_EQ(decryptFile(conversation),
            R"([{"id":"a","text":"archived","sent_at":1700000000000,"outgoing":false},)"
            R"({"id":"b","text":"first","sent_at":1700000000000,"outgoing":false},)"
            R"({"id":"v","text":"","sent_at":1700000000000,"outgoing":true,"view_once":true}])");
}

TEST_F(LocalMessageStoreTest, EveryWriteFoldsTheJournalIn) {
  using Operation = std::function<void(LocalMessageStore&, const QString&)>;
  struct Case {
    const char* name;
    Operation operation;
    QStringList ids;
  };
  // Several cases change nothing themselves, such as a load or the append of a stored id, yet the
  // journal must still be folded in. The reaction shows that an operation can reach a message that
  // so far exists only in the journal.
  const Case cases[] = {
      {"load", [&](LocalMessageStore& s, const QString& c) { run(s.load(account, c)); }, {"a", "b"}},
      {"append",
       [&](LocalMessageStore& s, const QString& c) { run(s.append(account, c, text("c", "c"))); },
       {"a", "b", "c"}},
      {"append of a stored id",
       [&](LocalMessageStore& s, const QString& c) {
         EXPECT_FALSE(run(s.append(account, c, text("b", "b"))));
       },
       {"a", "b"}},
      {"appendAll",
       [&](LocalMessageStore& s, const QString& c) { run(s.appendAll(account, c, {text("c", "c")})); },
       {"a", "b", "c"}},
      {"reaction to a journal message",
       [&](LocalMessageStore& s, const QString& c) {
         EXPECT_TRUE(run(s.addReaction(account, c, "b", "r1")));
       },
       {"a", "b"}},
      {"remove", [&](LocalMessageStore& s, const QString& c) { run(s.remove(account, c, "a")); }, {"b"}},
      {"fold",
       [&](LocalMessageStore& s, const QString& c) {
         LocalMessageStore::Journal journal(s, account);
         run(journal.fold(c));
       },
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString id = QStringLiteral("fold-") + QString::fromLatin1(c.name);
    ASSERT_TRUE(run(store.append(account, id, text("a", "a"))));
    // This journal stays open while the operation runs, so folding must also work beside a live
    // Journal object on the same conversation.
    LocalMessageStore::Journal journal(store, account);
    ASSERT_TRUE(run(journal.append(id, text("b", "b"))));
    c.operation(store, id);
    // Has to come before the load below, which would itself fold the journal and hide an operation
    // that did not.
    EXPECT_FALSE(QFileInfo::exists(journalPath(account, id)));
    QStringList ids;
    for (const LocalMessage& m : run(store.load(account, id))) ids << m.id;
    EXPECT_EQ(ids, c.ids);
    if (QString::fromLatin1(c.name).startsWith("reaction")) {
      // Index 1 is "b", the message that came from the journal: the reaction must survive being
      // folded in with it.
      EXPECT_EQ(run(store.load(account, id))[1].reactionCount, 1);
    }
  }
}

// What a crash or a kill can leave behind, and damage found there.
TEST_F(LocalMessageStoreTest, JournalLeftByAnEndedProcessIsReadAsFarAsItIsSound) {
  struct Case {
    const char* name;
    bool archive;                                // an archive holds "a" first
    std::function<void(const QString&)> damage;  // done to the journal holding "b", "c"
    QStringList ids;                             // read from archive and journal
    bool aside;                                  // the journal does not read whole
  };
  // Flips one byte, counted from the end when `at` is negative.
  auto flipByteAt = [this](qsizetype at) {
    // Captures by value, as the returned function runs long after flipByteAt has returned.
    return [this, at](const QString& c) {
      QByteArray bytes = readFile(journalPath(account, c));
      // For example, -3 is the third byte from the end, inside the last record's 16-byte tag; 52 +
      // 4 + 20 lies past the first record's length and nonce, in its ciphertext.
      const qsizetype i = at < 0 ? bytes.size() + at : at;
      bytes[i] = char(bytes[i] ^ 1);
      writeFile(journalPath(account, c), bytes);
    };
  };
  // The process ended in the append of "x": its record is written and the
  // count that takes it in is not, or the record is cut short too.
  auto endedInAppend = [this](qsizetype cut) {
    return [this, cut](const QString& c) {
      const QByteArray before = readFile(journalPath(account, c));
      {
        LocalMessageStore::Journal journal(store, account);
        ASSERT_TRUE(run(journal.append(c, text("x", "x"))));
      }
      const QByteArray after = readFile(journalPath(account, c));
      // Takes the first 52 bytes, with the old count of 2 and its seal, from before the append,
      // and the records from after it. A cut of 0 leaves "x" complete but uncounted; a cut of 7
      // also shortens it. Either way "x" was not yet accepted, so it is ignored and the journal
      // still counts as whole.
      writeFile(journalPath(account, c), before.left(52) + after.mid(52).chopped(cut));
    };
  };
  // The deciding question is whether the count covers the broken record. An uncounted tail is an
  // interrupted append and no damage; a counted record that fails sets the journal aside. Reading
  // stops at the first bad record, so damage to "b" loses "c" as well, though "c" itself is
  // intact.
  const Case cases[] = {
      {"whole", true, [](const QString&) {}, {"a", "b", "c"}, false},
      {"no archive", false, [](const QString&) {}, {"b", "c"}, false},
      {"an append whose count was not written", true, endedInAppend(0), {"a", "b", "c"}, false},
      {"an append cut short", true, endedInAppend(7), {"a", "b", "c"}, false},
      {"last record cut short",
       true,
       [this](const QString& c) {
         QByteArray bytes = readFile(journalPath(account, c));
         // The count still says 2 here, so the shortened "c" is a loss, unlike the interrupted
         // append of "x".
         writeFile(journalPath(account, c), bytes.chopped(7));
       },
       {"a", "b"},
       true},
      {"last record damaged", true, flipByteAt(-3), {"a", "b"}, true},
      {"record before the last damaged", true, flipByteAt(52 + 4 + 20), {"a"}, true},
      {"folded already",
       true,
       [this](const QString& c) {
         // The process ended after the archive's rename and before the
         // journal's deletion; then "b" was removed.
         const QByteArray journal = readFile(journalPath(account, c));
         // This load rewrites the archive under a new nonce. The journal put back below still
         // names the old one, which marks it as folded already; reading it again would bring the
         // removed "b" back.
         run(store.load(account, c));
         run(store.remove(account, c, "b"));
         writeFile(journalPath(account, c), journal);
       },
       {"a", "c"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString id = QStringLiteral("ended-") + QString::fromLatin1(c.name);
    if (c.archive) {
      ASSERT_TRUE(run(store.append(account, id, text("a", "a"))));
    }
    {
      LocalMessageStore::Journal journal(store, account);
      ASSERT_TRUE(run(journal.append(id, text("b", "b"))));
      ASSERT_TRUE(run(journal.append(id, text("c", "c"))));
    }
    c.damage(id);
    // Read after the damage, so the copy kept aside can be compared with exactly what the next
    // pass found.
    const QByteArray journal = readFile(journalPath(account, id));
    // The next receive pass goes on from what is sound (from a new journal
    // when the one there does not read whole), then a read folds.
    {
      LocalMessageStore::Journal next(store, account);
      // Appending "c" again succeeds only where the damage lost it; where it was read, it is a
      // duplicate.
      EXPECT_EQ(run(next.append(id, text("c", "c"))), !c.ids.contains("c"));
      EXPECT_TRUE(run(next.append(id, text("d", "d"))));
    }
    QStringList ids;
    for (const LocalMessage& m : run(store.load(account, id))) ids << m.id;
    QStringList expected = c.ids;
    // A "c" that was lost comes back behind the surviving messages and before "d", which gives the
    // order expected here.
    if (!expected.contains("c")) expected << "c";
    expected << "d";
    EXPECT_EQ(ids, expected);
    EXPECT_FALSE(QFileInfo::exists(journalPath(account, id)));
    // One that does not read whole is kept as it was.
    const QStringList aside = asideJournals(id);
    ASSERT_EQ(aside.size(), c.aside ? 1 : 0);
    if (c.aside) {
      EXPECT_EQ(readFile(aside[0]), journal);
    }
  }
}

// What someone with write access to the folder but not the key can do to a
// journal holding "b", "c", "d": no change is read as a message, and none
// makes a message go unnoticed. What the journal holds before the change is
// folded in, the file is kept aside as it is (never deleted), and the log
// says so without a word of any message.
TEST_F(LocalMessageStoreTest, AJournalChangedOnDiskIsKeptAsideAndReadAsFarAsItIsSound) {
  using Change = std::function<QByteArray(QByteArray, const QList<qsizetype>&)>;
  struct Case {
    const char* name;
    Change change;  // of the journal, given where each record begins and where the last ends
    QStringList ids;
    bool aside;
  };
  // Another conversation's journal, from the same (empty) archive.
  const QString other = QStringLiteral("changed-other");
  {
    LocalMessageStore::Journal journal(store, account);
    ASSERT_TRUE(run(journal.append(other, text("x", "secret x"))));
    ASSERT_TRUE(run(journal.append(other, text("y", "secret y"))));
  }
  const QByteArray theirs = readFile(journalPath(account, other));
  const QList<qsizetype> theirStarts = journalRecordStarts(theirs);
  // The second record has index 1, the same place as "c" in the journals below. Key, nonce and
  // index therefore all agree, and only the conversation in the associated data can tell it apart.
  const QByteArray theirSecond = theirs.mid(theirStarts[1], theirStarts[2] - theirStarts[1]);
  auto flip = [](qsizetype record, qsizetype offset, char bit) {
    return [=](QByteArray j, const QList<qsizetype>& at) {
      // Offsets count from the record's length field. Offset 0 with 0x80 adds 2^31 to the length,
      // far past the end of the file; offset 3 with 1 moves it by a single byte.
      j[at[record] + offset] = char(j[at[record] + offset] ^ bit);
      return j;
    };
  };
  // The foreign record at the end lies beyond the count of 3, so it is passed over like an
  // interrupted append and nothing is set aside. With the last record cut off, every remaining
  // record opens and only the count shows the loss. Byte 23 is the count's lowest byte: raising it
  // from 3 to 4 breaks its seal, yet the three records still open and are read.
  const Case cases[] = {
      {"a record of another conversation in place of one",
       [&](QByteArray j, const QList<qsizetype>& at) { return j.left(at[1]) + theirSecond + j.mid(at[2]); },
       {"b"},
       true},
      {"a record of another conversation added at the end",
       [&](QByteArray j, const QList<qsizetype>&) { return j + theirSecond; },
       {"b", "c", "d"},
       false},
      {"a record cut from the middle",
       [](QByteArray j, const QList<qsizetype>& at) { return j.left(at[1]) + j.mid(at[2]); },
       {"b"},
       true},
      {"the trailing record cut off",
       [](QByteArray j, const QList<qsizetype>& at) { return j.left(at[2]); },
       {"b", "c"},
       true},
      {"a high bit flipped in a record's length", flip(1, 0, char(0x80)), {"b"}, true},
      {"a low bit flipped in a record's length", flip(1, 3, 1), {"b"}, true},
      {"the count raised",
       [](QByteArray j, const QList<qsizetype>&) { return j.replace(23, 1, "\4"); },
       {"b", "c", "d"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString id = QStringLiteral("changed-") + QString::fromLatin1(c.name);
    {
      // Each text contains "secret", which lets the check of the log below search for leaked text
      // with one word.
      LocalMessageStore::Journal journal(store, account);
      for (const char* m : {"b", "c", "d"})
        ASSERT_TRUE(run(journal.append(id, text(m, QStringLiteral("secret ") + m))));
    }
    const QByteArray journal = readFile(journalPath(account, id));
    const QByteArray changed = c.change(journal, journalRecordStarts(journal));
    writeFile(journalPath(account, id), changed);

    // Installed after the journal is built and changed, so the one warning expected below can only
    // come from the load.
    LogCapture log;
    QStringList ids;
    for (const LocalMessage& m : run(store.load(account, id))) ids << m.id;
    EXPECT_EQ(ids, c.ids);
    EXPECT_FALSE(QFileInfo::exists(journalPath(account, id)));
    const QStringList aside = asideJournals(id);
    ASSERT_EQ(aside.size(), c.aside ? 1 : 0);
    // A journal is set aside together with one warning, and a journal that reads whole causes
    // neither. The ASSERTs guard the accesses to element 0 that follow.
    ASSERT_EQ(log.warnings().size(), c.aside ? 1 : 0);
    if (c.aside) {
      EXPECT_EQ(readFile(aside[0]), changed);
      EXPECT_TRUE(aside[0].startsWith(journalPath(account, id) + ".damaged-")) << aside[0].toStdString();
      EXPECT_TRUE(log.warnings()[0].contains(aside[0])) << log.warnings()[0].toStdString();
      EXPECT_FALSE(log.warnings()[0].contains("secret")) << log.warnings()[0].toStdString();
    }
    // The archive holds what was read; the next pass begins a new journal.
    {
      LocalMessageStore::Journal next(store, account);
      EXPECT_TRUE(run(next.append(id, text("e", "secret e"))));
    }
    ids.clear();
    for (const LocalMessage& m : run(store.load(account, id))) ids << m.id;
    // The second load must find the earlier messages in the archive and must not set anything more
    // aside.
    EXPECT_EQ(ids, c.ids + QStringList{"e"});
    EXPECT_EQ(asideJournals(id).size(), c.aside ? 1 : 0);
  }
}

// A journal of the former layout (the archive's nonce, then records sealed
// without associated data), left by a process of an earlier version: read
// once by that layout's rules and folded in at once, even by a read that
// writes nothing else, so that appends only ever go to the current layout.
TEST_F(LocalMessageStoreTest, AJournalOfTheFormerLayoutIsReadOnceAndFoldedIn) {
  struct Case {
    const char* name;
    std::function<QByteArray(QByteArray)> change;  // of the journal holding "b", "c"
    bool sameArchive;                              // begun on the archive there now
    QStringList ids;
    bool aside;
  };
  // This layout has no count, so a bad last record cannot be told from an interrupted append and
  // is dropped without setting the file aside. A bad record with another behind it cannot come
  // from that, so there the file is kept.
  const Case cases[] = {
      {"whole", [](QByteArray j) { return j; }, true, {"a", "b", "c"}, false},
      {"last append cut short", [](QByteArray j) { return j.chopped(7); }, true, {"a", "b"}, false},
      {"last record failing",
       [](QByteArray j) {
         j[j.size() - 3] = char(j[j.size() - 3] ^ 1);
         return j;
       },
       true,
       {"a", "b"},
       false},
      {"a record before the last failing",
       [](QByteArray j) {
         // Records start right after the 12-byte nonce here, so this is byte 36: past the length
         // and nonce of "b", in its ciphertext.
         j[12 + 4 + 20] = char(j[12 + 4 + 20] ^ 1);
         return j;
       },
       true,
       {"a"},
       true},
      {"folded already", [](QByteArray j) { return j; }, false, {"a"}, false},
  };
  AesGcm aes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString id = QStringLiteral("former-") + QString::fromLatin1(c.name);
    ASSERT_TRUE(run(store.append(account, id, text("a", "a"))));
    // Twelve bytes of value 7 stand for a nonce that is not the archive's. Such a journal belongs
    // to another state of the archive and is taken as folded, so "b" and "c" do not appear.
    QByteArray journal = c.sameArchive ? readFile(archivePath(account, id)).left(12) : QByteArray(12, '\7');
    for (const char* m : {"b", "c"}) {
      const std::string json = text(m, m).toJson().dump();
      // Sealed without associated data, as this layout demands; a record bound to its place would
      // not open by these rules.
      const QByteArray sealed = aes.seal(key(), reinterpret_cast<const uint8_t*>(json.data()), json.size());
      const auto n = quint32(sealed.size());
      for (int shift = 24; shift >= 0; shift -= 8) journal += char(n >> shift);
      journal += sealed;
    }
    const QByteArray changed = c.change(journal);
    writeFile(journalPath(account, id), changed);
    {
      LocalMessageStore::Journal next(store, account);
      run(next.prepare(id));
      // Checked between prepare and append, because the append starts a new journal at the same
      // path.
      EXPECT_FALSE(QFileInfo::exists(journalPath(account, id)));
      EXPECT_TRUE(run(next.append(id, text("d", "d"))));
    }
    EXPECT_TRUE(readFile(journalPath(account, id)).startsWith("MLJRNL02"));
    QStringList ids;
    for (const LocalMessage& m : run(store.load(account, id))) ids << m.id;
    EXPECT_EQ(ids, c.ids + QStringList{"d"});
    const QStringList aside = asideJournals(id);
    ASSERT_EQ(aside.size(), c.aside ? 1 : 0);
    if (c.aside) {
      EXPECT_EQ(readFile(aside[0]), changed);
    }
  }
}

TEST_F(LocalMessageStoreTest, OlderSecureStoreFormIsMovedIntoTheFileOnFirstLoad) {
  const QString legacyKey =
      "merrowlantern.messages." + SecureStoreKeys::b64(account) + "." + SecureStoreKeys::b64(conversation);
  // The older form is the plain JSON list as the value of a keychain entry named after account and
  // conversation. The view-once message carries text on purpose, to show that the move applies the
  // same cleaning as a load.
  secure.set(legacyKey, R"([{"id":"a","text":"old","sent_at":5,"outgoing":false},)"
                        R"({"id":"b","text":"mine","sent_at":6,"outgoing":true,"view_once":true}])");
  auto loaded = run(store.load(account, conversation));
  ASSERT_EQ(loaded.size(), 2);
  EXPECT_EQ(loaded[0].text, "old");
  EXPECT_EQ(loaded[1].text, "");
  // The entry goes once the archive holds the messages. Left in place, it would keep the text that
  // the move has just removed.
  EXPECT_FALSE(secure.has(legacyKey));
  EXPECT_EQ(decryptFile(conversation),
            R"([{"id":"a","text":"old","sent_at":5,"outgoing":false},)"
            R"({"id":"b","text":"","sent_at":6,"outgoing":true,"view_once":true}])");

  // An older form that is not a list of objects fails and stays.
  secure.set(legacyKey, R"({"id":"a"})");
  try {
    run(store.load(account, "other"));  // other conversation: no older form, empty
    // Removes the archive made by the first load, so that the older form is what the next load
    // finds. Clearing deletes the older entry as well, which is why it is set again straight
    // after.
    run(store.clearConversation(account, conversation));
    secure.set(legacyKey, R"({"id":"a"})");
    run(store.load(account, conversation));
    ADD_FAILURE() << "load succeeded";
  } catch (const FormatException& e) {
    EXPECT_EQ(e.message(), "Format d’archive de messages invalide");
  }
  // An older form that cannot be read is the only copy there is, so the failed load must leave it
  // in place.
  EXPECT_TRUE(secure.has(legacyKey));
}

TEST_F(LocalMessageStoreTest, ConcurrentAppendsOnOneConversationKeepTheirOrder) {
  LocalMessageStore second(secure.storage);
  // All 60 appends are started before the first one is waited for. QCoro tasks begin running when
  // called, so the operations overlap and their order rests on the store's queue.
  std::vector<QCoro::Task<bool>> tasks;
  QStringList expected;
  for (int i = 0; i < 30; ++i) {
    expected << "m" + QString::number(i);
    // Two store objects share the same chain; another conversation runs
    // alongside without blocking it.
    LocalMessageStore& s = i % 2 ? second : store;
    tasks.push_back(s.append(account, conversation, text(expected.last(), "x")));
    tasks.push_back(s.append(account, "elsewhere", text(expected.last(), "y")));
  }
  // All the tasks are finished here before any load, and each must report that its message was
  // stored.
  for (auto& t : tasks) EXPECT_TRUE(run(std::move(t)));
  QStringList ids;
  for (const LocalMessage& m : run(store.load(account, conversation))) ids << m.id;
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(run(store.load(account, "elsewhere")).size(), 30);
}

TEST_F(LocalMessageStoreTest, ConcurrentFirstUsesCreateTheAccountKeyOnce) {
  // Both conversations need the account's key for their first write at the
  // same time. Had each created its own key, the later one would have
  // replaced the earlier in the store, and one archive would no longer
  // decrypt.
  LocalMessageStore second(secure.storage);
  QStringList conversations;
  std::vector<QCoro::Task<bool>> tasks;
  for (int i = 0; i < 6; ++i) {
    conversations << "first-" + QString::number(i);
    // Every conversation is different, so the ordering within one conversation does not help here:
    // creating the key has to be guarded for the account as a whole, across both store objects.
    tasks.push_back((i % 2 ? second : store).append(account, conversations.last(), text("a", "x")));
  }
  for (auto& t : tasks) EXPECT_TRUE(run(std::move(t)));
  for (const QString& c : conversations) {
    SCOPED_TRACE(c.toStdString());
    // A load succeeds only if the archive was sealed with the key now in the keychain, so one
    // message from each shows that all six writes used the same key.
    EXPECT_EQ(run(store.load(account, c)).size(), 1);
  }
}

// The archive's folders and files are their user's alone whatever the
// umask, and those written before under a looser mode are tightened when
// they are read; a file the user saves (an exported attachment) keeps the
// user's umask.
TEST_F(LocalMessageStoreTest, FoldersAndFilesAreTheUsersAloneWhateverTheUmask) {
  const QString archive = archivePath(account, conversation);
  const QString journal = journalPath(account, conversation);
  const QString support = test_support::supportDirectory();
  // From the outermost folder to the account's own: the code below relies on the last being the
  // account's and the first two being shared with other tests.
  const QStringList folders{support, support + "/messages", QFileInfo(archive).path()};
  auto expectPrivate = [&](const QStringList& files) {
    for (const QString& folder : folders) EXPECT_EQ(modeOf(folder), 0700) << folder.toStdString();
    for (const QString& file : files) EXPECT_EQ(modeOf(file), 0600) << file.toStdString();
  };
  auto loosen = [&](const QStringList& files) {
    for (const QString& folder : folders) setMode(folder, 0755);
    for (const QString& file : files) setMode(file, 0644);
  };
  // The trace prints the mask in decimal: 18 for 0022 and 2 for 0002.
  for (const int mask : {0022, 0002}) {
    SCOPED_TRACE(mask);
    // Lives to the end of this round, so the second round starts from the process's own mask
    // again.
    const Umask umask(mask);
    // Made under this umask: the account's folder anew, the others as
    // another run left them.
    QDir(folders.back()).removeRecursively();
    // Gives the two shared folders the mode a plain mkdir would leave: 0755 under 0022 and 0775
    // under 0002. The append must therefore tighten folders that exist already, not just create
    // new ones properly.
    for (const QString& folder : folders.mid(0, 2))
      if (QFileInfo::exists(folder)) setMode(folder, 0777 & ~mask);
    ASSERT_TRUE(run(store.append(account, conversation, text("a", "a"))));
    {
      LocalMessageStore::Journal received(store, account);
      ASSERT_TRUE(run(received.append(conversation, text("b", "b"))));
    }
    expectPrivate({archive, journal});

    // Written before under a looser mode: a read that rewrites nothing
    // tightens them.
    loosen({archive, journal});
    {
      LocalMessageStore::Journal received(store, account);
      // Prepare reads the archive and journal without adding a record, so tighter modes afterwards
      // come from the reading.
      run(received.prepare(conversation));
    }
    expectPrivate({archive, journal});
    loosen({archive, journal});
    EXPECT_EQ(run(store.load(account, conversation)).size(), 2);  // folds the journal in
    // Only the archive is checked, since the load has just folded in and deleted the journal, and
    // modeOf would give -1 for it.
    expectPrivate({archive});
    EXPECT_FALSE(QFileInfo::exists(journal));

    const QString saved = AttachmentExport::saveClearBytes(mls::SecureBytes(std::string_view("x")),
                                                           test_support::documentsDirectory(), "pièce.txt");
    // The exported file follows the mask: 0644 under 0022 and 0664 under 0002.
    EXPECT_EQ(modeOf(saved), 0666 & ~mask);
    // Removed so that the second round can save under the same name again.
    QFile::remove(saved);
  }
}

TEST_F(LocalMessageStoreTest, ClearDeletesFileTemporaryFileAndOlderForm) {
  ASSERT_TRUE(run(store.append(account, conversation, text("a", "x"))));
  const QString path = archivePath(account, conversation);
  writeFile(path + ".tmp", "left over");
  writeFile(journalPath(account, conversation), "left over");
  // A journal's temporary file, and journals kept aside (of this
  // conversation, and of another whose name begins the same).
  writeFile(journalPath(account, conversation) + ".tmp", "left over");
  writeFile(journalPath(account, conversation) + ".damaged-20250101T000000Z", "kept");
  writeFile(journalPath(account, conversation) + ".damaged-20250101T000000Z-2", "kept");
  // The two encoded names share their first nine characters: "Y29udi_DqQ" for the conversation and
  // "Y29udi_DqXg" with the "x". A cleanup that matched too short a prefix would delete this file
  // too.
  const QString another = journalPath(account, conversation + "x") + ".damaged-20250101T000000Z";
  writeFile(another, "kept");
  const QString legacyKey =
      "merrowlantern.messages." + SecureStoreKeys::b64(account) + "." + SecureStoreKeys::b64(conversation);
  secure.set(legacyKey, "[]");
  run(store.clearConversation(account, conversation));
  EXPECT_FALSE(QFileInfo::exists(path));
  EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));
  EXPECT_FALSE(QFileInfo::exists(journalPath(account, conversation)));
  EXPECT_FALSE(QFileInfo::exists(journalPath(account, conversation) + ".tmp"));
  EXPECT_TRUE(asideJournals(conversation).isEmpty());
  EXPECT_TRUE(QFileInfo::exists(another));
  EXPECT_FALSE(secure.has(legacyKey));
  EXPECT_TRUE(run(store.load(account, conversation)).isEmpty());
}

TEST_F(LocalMessageStoreTest, PurgePassesOverFilesOfTheWrongFormAndPurgesTheOthers) {
  ensureKey();
  const qint64 t = now();
  const QString dir = QFileInfo(archivePath(account, "x")).path();
  writeFile(dir + "/.bin", "not an archive");          // empty stem
  writeFile(dir + "/%%%.bin", "not an archive");       // stem that does not decode
  writeFile(archivePath(account, "a-short"), "tiny");  // truncated archive
  writeArchive("b-bad", "{}");                         // not a list
  writeArchive("c-good", "[{\"id\":\"gone\",\"expires_at\":" + std::to_string(t - 5) +
                             "},{\"id\":\"kept\",\"text\":\"k\",\"sent_at\":1}]");
  writeFile(dir + "/notes.txt", "ignored");
  {
    // A conversation with a journal and no archive yet is folded too.
    LocalMessageStore::Journal journal(store, account);
    // With no archive beside it, this conversation can be found only by its journal's name, so the
    // purge has to look for both kinds of file.
    ASSERT_TRUE(run(journal.append("e-journal", text("j", "j"))));
  }
  run(store.purgeExpiredForAccount(account));
  // The expired message is gone and the other one has its missing "outgoing" filled in, which
  // shows that the purge goes through the same rewriting as a load.
  EXPECT_EQ(decryptFile("c-good"), "[{\"id\":\"kept\",\"text\":\"k\",\"sent_at\":1,\"outgoing\":false}]");
  EXPECT_EQ(decryptFile("e-journal"),
            "[{\"id\":\"j\",\"text\":\"j\",\"sent_at\":1700000000000,\"outgoing\":false}]");
  EXPECT_FALSE(QFileInfo::exists(journalPath(account, "e-journal")));
  EXPECT_EQ(readFile(archivePath(account, "a-short")), "tiny");

  // A failure other than a format failure ends the purge.
  writeArchive("d-late", "[{\"id\":\"gone\",\"expires_at\":" + std::to_string(t - 5) + "}]");
  QByteArray tampered = readFile(archivePath(account, "c-good"));
  // Byte 20 lies behind the 12-byte nonce, in the ciphertext, so the archive keeps its length and
  // fails only on authentication.
  tampered[20] = char(tampered[20] ^ 1);
  writeFile(archivePath(account, "c-good"), tampered);
  EXPECT_THROW(run(store.purgeExpiredForAccount(account)), CryptoError);
  // The expired message still being there shows that the purge stopped before this conversation.
  // That depends on "c-good" coming first; the encoded names begin with "Yy1n" and "ZC1s", so
  // order by name puts it there.
  EXPECT_NE(decryptFile("d-late"), "[]");

  // An account without archives has nothing to purge.
  run(store.purgeExpiredForAccount("nobody-" + account));
}

TEST(LocalMessageTest, ReadingTakesEachKeyInItsForm) {
  // No value is of the expected type, and "id" is missing altogether. Lenient reading turns a
  // number into text (42), cuts a fraction off (12.9 becomes 12), and takes wrong types for flags,
  // attachment and reaction ids as unset. A missing id becomes the text "null", whereas a null
  // text becomes empty.
  LocalMessage m = LocalMessage::fromJson(
      Json::parse(R"({"text":null,"sent_at":12.9,"outgoing":"true","sender":42,"attachment":[1],)"
                  R"("view_once":1,"reply_to":null,"reaction_ids":"r1"})"));
  EXPECT_EQ(m.id, "null");
  EXPECT_EQ(m.text, "");
  EXPECT_EQ(m.sentAt, 12);
  EXPECT_FALSE(m.outgoing);
  EXPECT_EQ(m.sender, QString("42"));
  EXPECT_FALSE(m.attachment.has_value());
  EXPECT_FALSE(m.viewOnce);
  EXPECT_FALSE(m.replyTo.has_value());
  EXPECT_TRUE(m.reactionIds.isEmpty());
  EXPECT_EQ(LocalMessage::fromJson(Json::parse(R"({"id":5})")).id, "5");

  // Number fields are strict where the others are lenient: a text, a boolean or a list is refused,
  // not read as zero, and so is 1e300, which no 64-bit integer can hold.
  for (const char* bad :
       {R"({"sent_at":"1"})", R"({"expires_at":true})", R"({"reaction_count":[]})", R"({"sent_at":1e300})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(LocalMessage::fromJson(Json::parse(bad)), TypeFailure);
  }
}

}  // namespace
