// Cost of appending one message to an archive of a given size: every change
// decrypts, decodes, re-encodes, encrypts and rewrites the whole file;
// beside it, one append to the journal of received messages.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "core/base/base64_codec.h"
#include "core/storage/local_message_store.h"
#include "core/storage/secure_session.h"
#include "services_test_support.h"

namespace {

QString gSupport;

LocalMessage sample(int i) {
  LocalMessage m;
  m.id = QStringLiteral("m%1-abcdefghijklmnopqrst").arg(i);
  m.text =
      QStringLiteral("Message numéro %1 : un texte d’une longueur ordinaire pour une discussion.").arg(i);
  m.sentAt = 1700000000000 + i;
  m.outgoing = i % 2 == 0;
  return m;
}

// An archive of `size` messages for `conversation`, written in one go with
// the account's key (made by a first append); answers the archive's path.
QString buildArchive(test_support::TestKeychain& secure, LocalMessageStore& store, const QString& account,
                     const QString& conversation, int size) {
  test_support::run(store.clearConversation(account, conversation));
  test_support::run(store.append(account, conversation, sample(0)));
  const QString path = gSupport + QStringLiteral("/messages/") + base64UrlEncodeUnpadded(account.toUtf8()) +
                       QLatin1Char('/') + base64UrlEncodeUnpadded(conversation.toUtf8()) +
                       QStringLiteral(".bin");
  const QByteArray keyBytes = base64DecodePadded(*secure.get(SecureStoreKeys::messagesKey(account)));
  const mls::SecureBytes key(reinterpret_cast<const uint8_t*>(keyBytes.constData()),
                             std::size_t(keyBytes.size()));
  Json list = Json::array();
  for (int i = 0; i < size; ++i) list.push_back(sample(i).toJson());
  const std::string text = json_values::dump(list);
  QFile file(path);
  file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  file.write(AesGcm().seal(key, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return path;
}

QString benchAccount() { return QStringLiteral("bench-account-%1").arg(QCoreApplication::applicationPid()); }

void BM_AppendOne(benchmark::State& state) {
  const int size = int(state.range(0));
  test_support::TestKeychain secure;
  LocalMessageStore store(secure.storage);
  const QString account = benchAccount();
  const QString conversation = QStringLiteral("bench-%1").arg(size);
  const QString path = buildArchive(secure, store, account, conversation, size);
  auto loaded = test_support::run(store.load(account, conversation));
  if (loaded.size() != size) {
    state.SkipWithError("archive not built");
    return;
  }
  QFile original(path);
  original.open(QIODevice::ReadOnly);
  const QByteArray bytes = original.readAll();
  original.close();

  int next = size;
  for (auto _ : state) {
    bool stored = test_support::run(store.append(account, conversation, sample(next++)));
    if (!stored) state.SkipWithError("append refused");
    state.PauseTiming();
    QFile restore(path);
    restore.open(QIODevice::WriteOnly | QIODevice::Truncate);
    restore.write(bytes);
    restore.close();
    state.ResumeTiming();
  }
  state.counters["file_bytes"] = double(bytes.size());
  secure.erase(SecureStoreKeys::messagesKey(account));
}

// What the receive pass does instead for each message: one record appended
// to the journal beside an archive of the same size and flushed to disk
// (the journal reads the archive once, before the timed appends).
void BM_JournalAppendOne(benchmark::State& state) {
  const int size = int(state.range(0));
  test_support::TestKeychain secure;
  LocalMessageStore store(secure.storage);
  const QString account = benchAccount();
  const QString conversation = QStringLiteral("bench-journal-%1").arg(size);
  buildArchive(secure, store, account, conversation, size);
  LocalMessageStore::Journal journal(store, account);
  test_support::run(journal.prepare(conversation));
  int next = size;
  for (auto _ : state) {
    bool stored = test_support::run(journal.append(conversation, sample(next++)));
    if (!stored) state.SkipWithError("append refused");
  }
  test_support::run(store.clearConversation(account, conversation));
  secure.erase(SecureStoreKeys::messagesKey(account));
}

// For comparison: one read of the archive key from the Secret Service, which
// every operation does twice (to read and to rewrite the archive).
void BM_SecretServiceRead(benchmark::State& state) {
  test_support::TestKeychain secure;
  secure.set(QStringLiteral("merrowlantern.bench.key"), QStringLiteral("value"));
  for (auto _ : state) benchmark::DoNotOptimize(secure.get(QStringLiteral("merrowlantern.bench.key")));
  secure.erase(QStringLiteral("merrowlantern.bench.key"));
}

BENCHMARK(BM_SecretServiceRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendOne)->Arg(10)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalAppendOne)->Arg(10)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("merrowlantern-bench"));
  gSupport = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
