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

QString archivePath(const QString& account, const QString& conversation) {
  return test_support::supportDirectory() + "/messages/" + base64UrlEncodeUnpadded(account.toUtf8()) + "/" +
         base64UrlEncodeUnpadded(conversation.toUtf8()) + ".bin";
}

QString journalPath(const QString& account, const QString& conversation) {
  return archivePath(account, conversation).chopped(4) + ".journal";
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// The permission bits of what the path names; -1 when there is nothing.
int modeOf(const QString& path) {
  struct stat st;
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The process's umask while it lives.
struct Umask {
  explicit Umask(int mask) : before(::umask(mode_t(mask))) {}
  ~Umask() { ::umask(before); }
  const mode_t before;
};

void setMode(const QString& path, int mode) {
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

class LocalMessageStoreTest : public ::testing::Test {
 protected:
  test_support::TestKeychain secure;
  LocalMessageStore store{secure.storage};
  QString account = test_support::uniqueId(QStringLiteral("acct"));
  QString conversation = QStringLiteral("conv/é");

  void TearDown() override {
    secure.erase(SecureStoreKeys::messagesKey(account));
    QDir(test_support::supportDirectory() + "/messages/" + base64UrlEncodeUnpadded(account.toUtf8()))
        .removeRecursively();
  }

  mls::SecureBytes key() {
    auto text = secure.get("merrowlantern.messages.key." + SecureStoreKeys::b64(account));
    EXPECT_TRUE(text.has_value());
    QByteArray raw = base64DecodePadded(text.value_or(QString()));
    return mls::SecureBytes(reinterpret_cast<const uint8_t*>(raw.constData()), std::size_t(raw.size()));
  }
  // Makes sure the account's key exists (the first write creates it).
  void ensureKey() {
    run(store.append(account, QStringLiteral("key-probe"), text("probe", "p")));
    run(store.clearConversation(account, QStringLiteral("key-probe")));
  }

  std::string decryptFile(const QString& conv) {
    QByteArray bytes = readFile(archivePath(account, conv));
    AesGcm aes;
    auto clear =
        aes.open(key(), reinterpret_cast<const uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
    return std::string(clear.begin(), clear.end());
  }
  void writeArchive(const QString& conv, const std::string& jsonText) {
    AesGcm aes;
    writeFile(archivePath(account, conv),
              aes.seal(key(), reinterpret_cast<const uint8_t*>(jsonText.data()), jsonText.size()));
  }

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
  full.expiresAt = now() + 3600000;
  full.viewOnce = false;
  full.replyTo = "m0";
  full.reactionCount = 2;
  full.reactionIds = {"r1", "r-2"};
  LocalMessage minimal = text("m2", "");
  minimal.viewOnce = true;  // incoming view-once keeps its text (empty here)

  ASSERT_TRUE(run(store.append(account, conversation, full)));
  ASSERT_TRUE(run(store.append(account, conversation, minimal)));

  const std::string expected =
      "[{\"id\":\"m1\",\"text\":\"Bonjour « toi » 👍\\n\\\"quoted\\\"\",\"sent_at\":1700000000123,"
      "\"outgoing\":true,\"sender\":\"Alice\",\"attachment\":{\"name\":\"a.png\",\"id\":\"att\",\"size\":10},"
      "\"expires_at\":" +
      std::to_string(*full.expiresAt) +
      ",\"reply_to\":\"m0\",\"reaction_count\":2,\"reaction_ids\":[\"r1\",\"r-2\"]},"
      "{\"id\":\"m2\",\"text\":\"\",\"sent_at\":1700000000000,\"outgoing\":false,\"view_once\":true}]";
  EXPECT_EQ(decryptFile(conversation), expected);
  EXPECT_EQ(readFile(archivePath(account, conversation)).size(), qsizetype(12 + expected.size() + 16));

  auto loaded = run(store.load(account, conversation));
  ASSERT_EQ(loaded.size(), 2);
  EXPECT_EQ(loaded[0], full);
  EXPECT_EQ(loaded[1], minimal);
  // A load that changes nothing leaves the file as it is.
  QByteArray before = readFile(archivePath(account, conversation));
  run(store.load(account, conversation));
  EXPECT_EQ(readFile(archivePath(account, conversation)), before);
}

TEST_F(LocalMessageStoreTest, ArchiveTextEscapesLikeTheJsonWriter) {
  LocalMessage m = text(QString::fromUtf8("c\x01\x1f\x7f\b\f\r\t\\/\"é\xF0\x9F\x98\x80"), "a\nb");
  m.sender = QString::fromUtf8("\x02");
  m.replyTo = "\"";
  m.reactionIds = {"a", "b"};
  LocalMessage surrogate = text(QString("lone ") + QChar(0xD83D) + "x" + QChar(0xDE00), "y");
  ASSERT_TRUE(run(store.append(account, "surrogates", surrogate)));
  Json single = Json::array();
  single.push_back(surrogate.toJson());
  EXPECT_EQ(decryptFile("surrogates"), json_values::dump(single));
  m.attachment = Json::parse(R"({"name":"x\u0003\"y","n":[1,2.5,null,true]})");
  m.reactionIds = {"a", "b"};
  ASSERT_TRUE(run(store.append(account, conversation, m)));
  Json list = Json::array();
  list.push_back(m.toJson());
  EXPECT_EQ(decryptFile(conversation), json_values::dump(list));
  EXPECT_EQ(run(store.load(account, conversation)).value(0), m);
}

TEST_F(LocalMessageStoreTest, KeyNameAndFileNameUseBase64urlOfTheIds) {
  account = "ab";
  secure.erase("merrowlantern.messages.key.YWI=");
  QDir(test_support::supportDirectory() + "/messages/YWI").removeRecursively();
  run(store.append(account, "c=?", text("x", "y")));
  EXPECT_TRUE(secure.has("merrowlantern.messages.key.YWI="));
  EXPECT_EQ(key().size(), 32u);
  // "c=?" is Yz0_ in base64url: the file name keeps no padding.
  EXPECT_TRUE(QFileInfo::exists(test_support::supportDirectory() + "/messages/YWI/Yz0_.bin"));
}

TEST_F(LocalMessageStoreTest, EmptyListArchiveIsThirtyBytesAndLoadsEmpty) {
  ASSERT_TRUE(run(store.append(account, conversation, text("a", "x"))));
  run(store.remove(account, conversation, "a"));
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
  tampered[14] = char(tampered[14] ^ 1);
  struct Case {
    const char* name;
    QByteArray bytes;
    QString expected;  // empty: an AES-GCM failure
    bool format;
  };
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
    try {
      run(store.load(account, conversation));
      ADD_FAILURE() << "load succeeded";
    } catch (const FormatException& e) {
      EXPECT_TRUE(c.format);
      EXPECT_EQ(e.message(), c.expected);
    } catch (const CryptoError&) {
      EXPECT_FALSE(c.format);
    }
    EXPECT_EQ(readFile(archivePath(account, conversation)), c.bytes);
    // The failed operation released the conversation: the next one runs.
    EXPECT_THROW(run(store.append(account, conversation, text("n", "n"))), AppException);
  }
  run(store.clearConversation(account, conversation));
  EXPECT_TRUE(run(store.append(account, conversation, text("n", "n"))));
}

TEST_F(LocalMessageStoreTest, ExpiredMessagesAreDroppedOnLoadAndTheFileRewritten) {
  ensureKey();
  const qint64 t = now();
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
  EXPECT_FALSE(QFileInfo::exists(archivePath(account, conversation) + ".tmp"));
}

TEST_F(LocalMessageStoreTest, AppendRefusesDuplicatesAndExpiredMessages) {
  ASSERT_TRUE(run(store.append(account, conversation, text("a", "first"))));
  QByteArray before = readFile(archivePath(account, conversation));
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
  const QList<LocalMessage> batch{text("b", "second"), text("a", "again"), expired, text("c", "third"),
                                  text("b", "twice")};
  const QString single = QStringLiteral("one-by-one");
  ASSERT_TRUE(run(store.append(account, conversation, text("a", "first"))));
  ASSERT_TRUE(run(store.append(account, single, text("a", "first"))));
  QList<bool> oneByOne;
  for (const LocalMessage& m : batch) oneByOne << run(store.append(account, single, m));

  EXPECT_EQ(run(store.appendAll(account, conversation, batch)), oneByOne);
  EXPECT_EQ(oneByOne, (QList<bool>{true, false, false, true, false}));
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
  EXPECT_EQ(decryptFile("older"), R"([{"id":"s","text":"","sent_at":1,"outgoing":true,"view_once":true}])");
}

TEST_F(LocalMessageStoreTest, ArchiveKeepsTheNewest5000Messages) {
  ensureKey();
  std::string list = "[";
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
  Json j = {{"id", "m"}, {"reaction_count", 3}, {"reaction_ids", ids}};
  LocalMessage m = LocalMessage::fromJson(j);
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
    LocalMessageStore::Journal journal(store, account);
    EXPECT_TRUE(run(journal.append(conversation, text("b", "first"))));
    EXPECT_FALSE(run(journal.append(conversation, text("a", "again"))));  // in the archive
    EXPECT_FALSE(run(journal.append(conversation, text("b", "twice"))));  // in the journal
    EXPECT_FALSE(run(journal.append(conversation, expired)));
    EXPECT_TRUE(run(journal.append(conversation, sentViewOnce)));
    EXPECT_EQ(readFile(archivePath(account, conversation)), archived);

    // The archive's nonce, then each message sealed on its own behind its
    // length, in the archive's JSON form.
    const QByteArray bytes = readFile(journalPath(account, conversation));
    EXPECT_EQ(bytes.left(12), archived.left(12));
    QStringList records;
    AesGcm aes;
    for (qsizetype at = 12; at < bytes.size();) {
      const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData() + at);
      const qsizetype n =
          qsizetype((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
      ASSERT_LE(at + 4 + n, bytes.size());
      const mls::SecureBytes clear = aes.open(key(), p + 4, std::size_t(n));
      records << QString::fromUtf8(reinterpret_cast<const char*>(clear.data()), qsizetype(clear.size()));
      at += 4 + n;
    }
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
    LocalMessageStore::Journal journal(store, account);
    ASSERT_TRUE(run(journal.append(id, text("b", "b"))));
    c.operation(store, id);
    EXPECT_FALSE(QFileInfo::exists(journalPath(account, id)));
    QStringList ids;
    for (const LocalMessage& m : run(store.load(account, id))) ids << m.id;
    EXPECT_EQ(ids, c.ids);
    if (QString::fromLatin1(c.name).startsWith("reaction")) {
      EXPECT_EQ(run(store.load(account, id))[1].reactionCount, 1);
    }
  }
}

// What a crash or a kill can leave behind.
TEST_F(LocalMessageStoreTest, JournalLeftByAnEndedProcessIsReadAsFarAsItIsSound) {
  struct Case {
    const char* name;
    bool archive;                                // an archive holds "a" first
    std::function<void(const QString&)> damage;  // done to the journal holding "b", "c"
    QStringList ids;                             // empty: the read fails
  };
  // Flips one byte, counted from the end when `at` is negative.
  auto flipByteAt = [this](qsizetype at) {
    return [this, at](const QString& c) {
      QByteArray bytes = readFile(journalPath(account, c));
      const qsizetype i = at < 0 ? bytes.size() + at : at;
      bytes[i] = char(bytes[i] ^ 1);
      writeFile(journalPath(account, c), bytes);
    };
  };
  const Case cases[] = {
      {"whole", true, [](const QString&) {}, {"a", "b", "c"}},
      {"no archive", false, [](const QString&) {}, {"b", "c"}},
      {"last append cut short",
       true,
       [this](const QString& c) {
         QByteArray bytes = readFile(journalPath(account, c));
         writeFile(journalPath(account, c), bytes.chopped(7));
       },
       {"a", "b"}},
      {"last record damaged", true, flipByteAt(-3), {"a", "b"}},
      {"record before the last damaged", true, flipByteAt(12 + 4 + 20), {}},
      {"folded already",
       true,
       [this](const QString& c) {
         // The process ended after the archive's rename and before the
         // journal's deletion; then "b" was removed.
         const QByteArray journal = readFile(journalPath(account, c));
         run(store.load(account, c));
         run(store.remove(account, c, "b"));
         writeFile(journalPath(account, c), journal);
       },
       {"a", "c"}},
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
    const QByteArray journal = readFile(journalPath(account, id));
    if (c.ids.isEmpty()) {
      EXPECT_THROW(run(store.load(account, id)), CryptoError);
      EXPECT_EQ(readFile(journalPath(account, id)), journal);
      continue;
    }
    // The next receive pass goes on from what is sound, then a read folds.
    {
      LocalMessageStore::Journal next(store, account);
      EXPECT_EQ(run(next.append(id, text("c", "c"))), !c.ids.contains("c"));
      EXPECT_TRUE(run(next.append(id, text("d", "d"))));
    }
    QStringList ids;
    for (const LocalMessage& m : run(store.load(account, id))) ids << m.id;
    QStringList expected = c.ids;
    if (!expected.contains("c")) expected << "c";
    expected << "d";
    EXPECT_EQ(ids, expected);
    EXPECT_FALSE(QFileInfo::exists(journalPath(account, id)));
  }
}

TEST_F(LocalMessageStoreTest, OlderSecureStoreFormIsMovedIntoTheFileOnFirstLoad) {
  const QString legacyKey =
      "merrowlantern.messages." + SecureStoreKeys::b64(account) + "." + SecureStoreKeys::b64(conversation);
  secure.set(legacyKey, R"([{"id":"a","text":"old","sent_at":5,"outgoing":false},)"
                        R"({"id":"b","text":"mine","sent_at":6,"outgoing":true,"view_once":true}])");
  auto loaded = run(store.load(account, conversation));
  ASSERT_EQ(loaded.size(), 2);
  EXPECT_EQ(loaded[0].text, "old");
  EXPECT_EQ(loaded[1].text, "");
  EXPECT_FALSE(secure.has(legacyKey));
  EXPECT_EQ(decryptFile(conversation),
            R"([{"id":"a","text":"old","sent_at":5,"outgoing":false},)"
            R"({"id":"b","text":"","sent_at":6,"outgoing":true,"view_once":true}])");

  // An older form that is not a list of objects fails and stays.
  secure.set(legacyKey, R"({"id":"a"})");
  try {
    run(store.load(account, "other"));  // other conversation: no older form, empty
    run(store.clearConversation(account, conversation));
    secure.set(legacyKey, R"({"id":"a"})");
    run(store.load(account, conversation));
    ADD_FAILURE() << "load succeeded";
  } catch (const FormatException& e) {
    EXPECT_EQ(e.message(), "Format d’archive de messages invalide");
  }
  EXPECT_TRUE(secure.has(legacyKey));
}

TEST_F(LocalMessageStoreTest, ConcurrentAppendsOnOneConversationKeepTheirOrder) {
  LocalMessageStore second(secure.storage);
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
    tasks.push_back((i % 2 ? second : store).append(account, conversations.last(), text("a", "x")));
  }
  for (auto& t : tasks) EXPECT_TRUE(run(std::move(t)));
  for (const QString& c : conversations) {
    SCOPED_TRACE(c.toStdString());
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
  const QStringList folders{support, support + "/messages", QFileInfo(archive).path()};
  auto expectPrivate = [&](const QStringList& files) {
    for (const QString& folder : folders) EXPECT_EQ(modeOf(folder), 0700) << folder.toStdString();
    for (const QString& file : files) EXPECT_EQ(modeOf(file), 0600) << file.toStdString();
  };
  auto loosen = [&](const QStringList& files) {
    for (const QString& folder : folders) setMode(folder, 0755);
    for (const QString& file : files) setMode(file, 0644);
  };
  for (const int mask : {0022, 0002}) {
    SCOPED_TRACE(mask);
    const Umask umask(mask);
    // Made under this umask: the account's folder anew, the others as
    // another run left them.
    QDir(folders.back()).removeRecursively();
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
      run(received.prepare(conversation));
    }
    expectPrivate({archive, journal});
    loosen({archive, journal});
    EXPECT_EQ(run(store.load(account, conversation)).size(), 2);  // folds the journal in
    expectPrivate({archive});
    EXPECT_FALSE(QFileInfo::exists(journal));

    const QString saved = AttachmentExport::saveClearBytes(mls::SecureBytes(std::string_view("x")),
                                                           test_support::documentsDirectory(), "pièce.txt");
    EXPECT_EQ(modeOf(saved), 0666 & ~mask);
    QFile::remove(saved);
  }
}

TEST_F(LocalMessageStoreTest, ClearDeletesFileTemporaryFileAndOlderForm) {
  ASSERT_TRUE(run(store.append(account, conversation, text("a", "x"))));
  const QString path = archivePath(account, conversation);
  writeFile(path + ".tmp", "left over");
  writeFile(journalPath(account, conversation), "left over");
  const QString legacyKey =
      "merrowlantern.messages." + SecureStoreKeys::b64(account) + "." + SecureStoreKeys::b64(conversation);
  secure.set(legacyKey, "[]");
  run(store.clearConversation(account, conversation));
  EXPECT_FALSE(QFileInfo::exists(path));
  EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));
  EXPECT_FALSE(QFileInfo::exists(journalPath(account, conversation)));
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
    ASSERT_TRUE(run(journal.append("e-journal", text("j", "j"))));
  }
  run(store.purgeExpiredForAccount(account));
  EXPECT_EQ(decryptFile("c-good"), "[{\"id\":\"kept\",\"text\":\"k\",\"sent_at\":1,\"outgoing\":false}]");
  EXPECT_EQ(decryptFile("e-journal"),
            "[{\"id\":\"j\",\"text\":\"j\",\"sent_at\":1700000000000,\"outgoing\":false}]");
  EXPECT_FALSE(QFileInfo::exists(journalPath(account, "e-journal")));
  EXPECT_EQ(readFile(archivePath(account, "a-short")), "tiny");

  // A failure other than a format failure ends the purge.
  writeArchive("d-late", "[{\"id\":\"gone\",\"expires_at\":" + std::to_string(t - 5) + "}]");
  QByteArray tampered = readFile(archivePath(account, "c-good"));
  tampered[20] = char(tampered[20] ^ 1);
  writeFile(archivePath(account, "c-good"), tampered);
  EXPECT_THROW(run(store.purgeExpiredForAccount(account)), CryptoError);
  EXPECT_NE(decryptFile("d-late"), "[]");

  // An account without archives has nothing to purge.
  run(store.purgeExpiredForAccount("nobody-" + account));
}

TEST(LocalMessageTest, ReadingTakesEachKeyInItsForm) {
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

  for (const char* bad :
       {R"({"sent_at":"1"})", R"({"expires_at":true})", R"({"reaction_count":[]})", R"({"sent_at":1e300})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(LocalMessage::fromJson(Json::parse(bad)), TypeFailure);
  }
}

}  // namespace
