// Sending and receiving attachments through the real relay server.
#include "core/attachments/attachment_service.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>

#include "core/base/app_errors.h"
#include "core/base/base64_codec.h"
#include "core/base/service_errors.h"
#include "core/net/application_payload.h"
#include "server_process.h"
#include "services_test_support.h"

using test_support::run;

namespace {

// Stands in for the messaging service, which sends the descriptor inside an
// MLS application message: records what would be sent and answers the
// outgoing message as the archive stores it.
class RecordingSender : public AttachmentMessageSender {
 public:
  QList<Json> payloads;

  // Completes without suspending. The arguments are taken by value, so the coroutine owns them
  // however the caller's objects end.
  QCoro::Task<LocalMessage> sendAttachmentMessage(QString conversationId, Json descriptor,
                                                  std::optional<qint64> expiresAtMs) override {
    (void)conversationId;
    LocalMessage m;
    m.id = randomId();
    m.sentAt = 1700000000000;
    // The payload must be built before the descriptor is moved into the message below, or it would
    // record an emptied one.
    payloads.append(ApplicationPayload::attachment(m.id, descriptor, m.sentAt, expiresAtMs));
    m.text = jsonText(payloads.last()["text"]);
    m.outgoing = true;
    m.attachment = std::move(descriptor);
    m.expiresAt = expiresAtMs;
    co_return m;
  }
};

ApiClient clientFor(const relay_test::ServerProcess& server, const relay_test::Session& session) {
  ApiClientOptions options;
  // The test server's own certificate is added as a trusted authority, so the client keeps its
  // normal TLS checks while talking to 127.0.0.1.
  options.extraCaCertificates = QSslCertificate::fromPath(QString::fromStdString(server.cert_path()));
  ApiClient api(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(server.port())), options);
  api.token = QString::fromStdString(session.token);
  return api;
}

// One server process serves the whole suite, while each test gets new accounts and a new
// conversation. State on the server therefore outlives a test, and only the unique names keep the
// tests apart.
class AttachmentServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new relay_test::ServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    alice = relay_test::register_and_login(*server_, test_support::uniqueId("alice").toLower().toStdString());
    bob = relay_test::register_and_login(*server_, test_support::uniqueId("bob").toLower().toStdString());
    // The clients are optionals because they can only be built once the login has produced a
    // token.
    aliceApi.emplace(clientFor(*server_, alice));
    bobApi.emplace(clientFor(*server_, bob));
    const Json created = run(aliceApi->createConversation("group", QStringLiteral("Photos")));
    conversation = jsonText(created["id"]);
    run(aliceApi->addConversationMember(conversation, QString::fromStdString(bob.account_id)));
    // The save folder is shared by the tests. A file left by an earlier one would add " (1)" to a
    // name expected without a suffix, or break the check that nothing was saved.
    QDir(AttachmentService::saveFolder()).removeRecursively();
  }

  QStringList savedFiles() const { return QDir(AttachmentService::saveFolder()).entryList(QDir::Files); }

  static inline relay_test::ServerProcess* server_ = nullptr;
  relay_test::Session alice, bob;
  std::optional<ApiClient> aliceApi, bobApi;
  QString conversation;
  RecordingSender sender;
};

QByteArray pattern(qsizetype n) {
  QByteArray bytes(n, Qt::Uninitialized);
  // Repeatable bytes that run through all 256 values, since 131 is odd: 7, 138, 13 and so on. A
  // shifted or truncated copy is thus easy to tell from the right one.
  for (qsizetype i = 0; i < n; ++i) bytes[i] = char((i * 131 + 7) & 0xff);
  return bytes;
}

mls::SecureBytes secure(const QByteArray& bytes) {
  return mls::SecureBytes(reinterpret_cast<const uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  // A file that cannot be opened reads as empty, which fails a comparison with non-empty content.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST_F(AttachmentServiceTest, AFileSentByOneMemberDownloadsByteIdenticalForAnother) {
  AttachmentService outgoing(*aliceApi, sender);
  const QByteArray clear = pattern(300000);
  const LocalMessage sent =
      run(outgoing.send(secure(clear), conversation, "rapport final.pdf", std::nullopt));
  ASSERT_EQ(sender.payloads.size(), 1);
  ASSERT_TRUE(sent.attachment.has_value());
  const Json& descriptor = *sent.attachment;
  // What goes to the other members and what the sender's own message keeps must be the same
  // descriptor, since it carries the key.
  EXPECT_EQ(sender.payloads[0]["attachment"], descriptor);
  EXPECT_EQ(sent.text, "rapport final.pdf");
  EXPECT_EQ(descriptor["name"], "rapport final.pdf");
  EXPECT_EQ(descriptor["size"], 300000);
  EXPECT_EQ(descriptor["nonce_length"], 12);
  EXPECT_EQ(descriptor["mac_length"], 16);
  EXPECT_EQ(base64DecodePadded(jsonText(descriptor["key"])).size(), 32);

  // The server holds nonce + ciphertext + tag, none of it the clear file.
  const QByteArray blob = run(bobApi->downloadAttachmentBlob(jsonText(descriptor["id"])));
  // 28 is the 12-byte nonce plus the 16-byte tag; the ciphertext is as long as the clear file.
  EXPECT_EQ(blob.size(), clear.size() + 28);
  // A slice of 64 bytes is enough: finding it would mean that clear content reached the server.
  EXPECT_FALSE(blob.contains(clear.mid(1000, 64)));

  AttachmentService incoming(*bobApi, sender);
  // Bob's side works from the descriptor alone, which holds the blob's id, the key and the lengths
  // needed to split the blob.
  const QString path = run(incoming.download(descriptor));
  EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(AttachmentService::saveFolder()).absoluteFilePath());
  EXPECT_EQ(QFileInfo(path).fileName(), "rapport final.pdf");
  EXPECT_EQ(readFile(path), clear);
  // A second download is saved beside the first.
  EXPECT_EQ(QFileInfo(run(incoming.download(descriptor))).fileName(), "rapport final (1).pdf");

  // Each file gets its own key and its own blob name.
  const LocalMessage again =
      run(outgoing.send(secure(clear), conversation, "rapport final.pdf", std::nullopt));
  // The same bytes under the same name are sent again, so neither the key nor the id can be
  // derived from the content or the name alone.
  EXPECT_NE((*again.attachment)["key"], descriptor["key"]);
  EXPECT_NE((*again.attachment)["id"], descriptor["id"]);
}

TEST_F(AttachmentServiceTest, SizesAtTheLimits) {
  AttachmentService outgoing(*aliceApi, sender);
  // Ten bytes: the descriptor says 10, the server is told 38.
  const LocalMessage small = run(outgoing.send(secure(pattern(10)), conversation, "petit.bin", std::nullopt));
  EXPECT_EQ((*small.attachment)["size"], 10);
  EXPECT_EQ(run(aliceApi->downloadAttachmentBlob(jsonText((*small.attachment)["id"]))).size(), 38);

  const LocalMessage largest =
      run(outgoing.send(mls::SecureBytes(52428800, 'x'), conversation, "max.bin", std::nullopt));
  EXPECT_EQ((*largest.attachment)["size"], 52428800);

  for (qsizetype size : {qsizetype(0), qsizetype(52428801)}) {
    SCOPED_TRACE(size);
    try {
      run(outgoing.send(mls::SecureBytes(std::size_t(size), 'x'), conversation, "f.bin", std::nullopt));
      ADD_FAILURE() << "sent";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.message(), size == 0 ? "Fichier vide" : "Fichier supérieur à 50 Mio");
    }
  }
  // Only the small and the largest file reached the sender; a refusal has to come before the
  // message is handed over.
  EXPECT_EQ(sender.payloads.size(), 2);  // nothing sent for the refused files
}

TEST_F(AttachmentServiceTest, BadDescriptorsAndBlobsSaveNothing) {
  AttachmentService outgoing(*aliceApi, sender);
  const Json good = *run(outgoing.send(secure(pattern(64)), conversation, "ok.txt", std::nullopt)).attachment;
  // A blob of exactly 28 bytes, uploaded by hand.
  const Json created = run(aliceApi->createAttachment("short.blob", conversation, std::nullopt, 28));
  run(aliceApi->uploadAttachmentBlob(jsonText(created["id"]), pattern(28)));

  // Changes one field in a copy, so `good` stays valid for the other rows and for the last check.
  auto with = [&](const char* key, Json value) {
    Json d = good;
    d[key] = std::move(value);
    return d;
  };
  Json wrongKey = good;
  // Of the right length but unrelated to the blob, so the failure comes from authentication and
  // not from the key's format.
  QByteArray otherKey = AesGcm::randomBytes(32);
  wrongKey["key"] = base64UrlEncode(otherKey).toStdString();
  struct Case {
    const char* name;
    Json descriptor;
    QString stateError;  // empty: another failure
  };
  // The first four rows must fail as a StateError with the given text. The others may raise a
  // different application error: "AAAA", for example, decodes to 3 bytes instead of a 32-byte key.
  const Case cases[] = {
      {"8-byte nonce", with("nonce_length", 8), "Pièce jointe chiffrée invalide"},
      {"12-byte tag", with("mac_length", 12), "Pièce jointe chiffrée invalide"},
      {"no tag", with("mac_length", 0), "Pièce jointe chiffrée invalide"},
      {"28-byte blob", with("id", created["id"]), "Pièce jointe chiffrée invalide"},
      {"other key", wrongKey, ""},
      {"short key", with("key", "AAAA"), ""},
      {"unknown attachment", with("id", "nope"), ""},
  };
  AttachmentService incoming(*bobApi, sender);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run(incoming.download(c.descriptor));
      ADD_FAILURE() << "downloaded";
    } catch (const StateError& e) {
      // A row with an empty `stateError` fails here too, because the caught message is then
      // compared with an empty string.
      EXPECT_EQ(e.message(), c.stateError);
    } catch (const AppException& e) {
      EXPECT_TRUE(c.stateError.isEmpty()) << e.text().toStdString();
    }
  }
  // Covers the wrong key as well, where the blob is fetched before the failure: nothing may be
  // written until decryption has succeeded.
  EXPECT_TRUE(savedFiles().isEmpty());

  // Without lengths and name the defaults hold: 12, 16 and "fichier".
  Json bare = good;
  bare.erase("nonce_length");
  bare.erase("mac_length");
  bare.erase("name");
  EXPECT_EQ(QFileInfo(run(incoming.download(bare))).fileName(), "fichier");
}

}  // namespace
