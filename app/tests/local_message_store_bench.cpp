// Cost of appending one message to an archive of a given size: every change
// decrypts, decodes, re-encodes, encrypts and rewrites the whole file.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "core/local_message_store.h"
#include "core/text_codecs.h"
#include "memory_secure_store.h"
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

void BM_AppendOne(benchmark::State& state) {
  const int size = int(state.range(0));
  MemorySecureStore secure;
  LocalMessageStore store(secure);
  const QString account = QStringLiteral("bench-account");
  const QString conversation = QStringLiteral("bench-%1").arg(size);
  test_support::run(store.clearConversation(account, conversation));
  // The archive is built in one go from the older secure-store form, which
  // the first load moves into the file.
  Json list = Json::array();
  for (int i = 0; i < size; ++i) list.push_back(sample(i).toJson());
  secure.values.insert(QStringLiteral("merrowlantern.messages.") + text_codecs::b64Text(account) +
                           QLatin1Char('.') + text_codecs::b64Text(conversation),
                       json_values::toQString(json_values::dump(list)));
  auto loaded = test_support::run(store.load(account, conversation));
  if (loaded.size() != size) {
    state.SkipWithError("archive not built");
    return;
  }
  const QString path = gSupport + QStringLiteral("/messages/") + text_codecs::b64TextUnpadded(account) +
                       QLatin1Char('/') + text_codecs::b64TextUnpadded(conversation) + QStringLiteral(".bin");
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
}

BENCHMARK(BM_AppendOne)->Arg(10)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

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
