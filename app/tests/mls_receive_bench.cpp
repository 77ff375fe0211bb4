// One receive pass over 1000 queued application envelopes in a group of two,
// beside the engine's process_message alone over as many messages, with the
// clients' data (engine databases, archives) on disk and on tmpfs. Run it in
// a session with a Secret Service; it starts its own relay server. The disk
// folder is MLS_BENCH_DISK_DIR, else the current folder; the tmpfs one is
// MLS_BENCH_TMPFS_DIR, else /dev/shm.
#include <benchmark/benchmark.h>
#include <sys/vfs.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/net/application_payload.h"
#include "core/net/envelope_body.h"
#include "mls_clients.h"

namespace {

using mls_test::Client;
using test_support::run;

constexpr int kEnvelopes = 1000;

struct Setup {
  std::unique_ptr<Client> alice, bob, carol;
  QString conversation, baselineConversation;

  // The clients keep their data in temporary folders under `folder`.
  Setup(const relay_test::ServerProcess& server, const QByteArray& folder) {
    const QByteArray previous = qgetenv("TMPDIR");
    qputenv("TMPDIR", folder);
    alice = std::make_unique<Client>(server);
    bob = std::make_unique<Client>(server);
    carol = std::make_unique<Client>(server);
    if (previous.isEmpty())
      qunsetenv("TMPDIR");
    else
      qputenv("TMPDIR", previous);
    alice->registerAccount(QStringLiteral("alice"));
    bob->registerAccount(QStringLiteral("bob"));
    carol->registerAccount(QStringLiteral("carol"));
    conversation = run(alice->mls().createDiscussion(alice->contact(*bob), QStringLiteral("direct")));
    baselineConversation =
        run(alice->mls().createDiscussion(alice->contact(*carol), QStringLiteral("direct")));
    if (bob->receive() != 1 || carol->receive() != 1) throw std::runtime_error("join failed");
  }

  // `count` text messages from alice in `conversationId`, as MLS messages.
  QList<QByteArray> messages(const QString& conversationId, int count) {
    auto engine = run(alice->mls()._ensureEngine());
    MlsIdentity identity = run(alice->identityService().ensureIdentity());
    QList<QByteArray> out;
    for (int i = 0; i < count; ++i) {
      const Json payload =
          ApplicationPayload::text(randomId(), QStringLiteral("Message de test numéro %1").arg(i),
                                   QDateTime::currentMSecsSinceEpoch(), std::nullopt, false, std::nullopt);
      out << run(engine->createMessage(conversationId.toUtf8(), identity.signer,
                                       ApplicationPayload::encode(payload), std::nullopt))
                 .message();
    }
    identity.wipe();
    return out;
  }
};

// One place for the clients' data, and what its runs measured.
struct Place {
  const char* name;
  std::string folder;
  std::unique_ptr<Setup> setup;
  double processSeconds = 0;
  double passSeconds = 0;
  int passes = 0;
};

bool isTmpfs(const std::string& folder) {
  struct statfs fs {};
  return statfs(folder.c_str(), &fs) == 0 && fs.f_type == 0x01021994;  // TMPFS_MAGIC
}

std::string fromEnvironment(const char* variable, const std::string& fallback) {
  const char* value = std::getenv(variable);
  return value && *value ? value : fallback;
}

void processMessageAlone(benchmark::State& state, Place* place) {
  Setup& s = *place->setup;
  auto engine = run(s.carol->mls()._ensureEngine());
  const QByteArray group = s.baselineConversation.toUtf8();
  for (auto _ : state) {
    const QList<QByteArray> messages = s.messages(s.baselineConversation, kEnvelopes);
    QElapsedTimer timer;
    timer.start();
    for (const QByteArray& m : messages) benchmark::DoNotOptimize(run(engine->processMessage(group, m)));
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    state.SetIterationTime(seconds);
    place->processSeconds = seconds;
  }
  state.counters["per_envelope_us"] = place->processSeconds * 1e6 / kEnvelopes;
}

void receivePass(benchmark::State& state, Place* place) {
  Setup& s = *place->setup;
  for (auto _ : state) {
    const QList<QByteArray> messages = s.messages(s.conversation, kEnvelopes);
    for (const QByteArray& m : messages)
      run(s.alice->api->sendEnvelope(EnvelopeBody::encode(QStringLiteral("mls"), m), s.conversation,
                                     s.bob->deviceId, std::nullopt));
    // The server lists at most 500 envelopes at a time: passes follow one
    // another until the queue is empty.
    QElapsedTimer timer;
    timer.start();
    int count = 0;
    int passes = 0;
    for (int taken = -1; taken != 0; ++passes) count += taken = s.bob->receive();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    place->passes = passes - 1;
    if (count != kEnvelopes) {
      state.SkipWithError("not every envelope was taken");
      return;
    }
    state.SetIterationTime(seconds);
    place->passSeconds = seconds;
    // The next round starts from an empty archive.
    run(s.bob->archive().clearConversation(s.bob->accountId, s.conversation));
  }
  state.counters["per_envelope_us"] = place->passSeconds * 1e6 / kEnvelopes;
  state.counters["passes"] = place->passes;
}

}  // namespace

int main(int argc, char** argv) {
  test_support::TestHome home;
  mls_test::useBuiltEngineLibrary();
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("merrowlantern-bench"));
  if (!home.capture()) return 3;
  benchmark::Initialize(&argc, argv);
  relay_test::ServerProcess server;
  std::vector<Place> places;
  places.push_back({"disk", fromEnvironment("MLS_BENCH_DISK_DIR", "."), nullptr});
  places.push_back({"tmpfs", fromEnvironment("MLS_BENCH_TMPFS_DIR", "/dev/shm"), nullptr});
  for (Place& place : places) {
    const bool tmpfs = isTmpfs(place.folder);
    if (tmpfs != (std::string(place.name) == "tmpfs")) {
      std::printf("%s: %s is %son tmpfs, skipped\n", place.name, place.folder.c_str(), tmpfs ? "" : "not ");
      continue;
    }
    place.setup = std::make_unique<Setup>(server, QByteArray::fromStdString(place.folder));
    const std::string suffix = std::string("/") + place.name;
    benchmark::RegisterBenchmark(("BM_ProcessMessageAlone" + suffix).c_str(), processMessageAlone, &place)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_ReceivePass" + suffix).c_str(), receivePass, &place)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  for (const Place& place : places) {
    if (place.processSeconds <= 0 || place.passSeconds <= 0) continue;
    std::printf(
        "data on %s (%s): process_message alone: %.1f us per envelope; receive passes (%d): %.1f us per "
        "envelope; ratio %.2f\n",
        place.name, place.folder.c_str(), place.processSeconds * 1e6 / kEnvelopes, place.passes,
        place.passSeconds * 1e6 / kEnvelopes, place.passSeconds / place.processSeconds);
  }
  // The clients and their engines end before the application.
  for (Place& place : places) place.setup.reset();
  benchmark::Shutdown();
  return 0;
}
