// One receive pass over 1000 queued application envelopes in a group of two,
// beside the engine's process_message alone over as many messages. Run it in
// a session with a Secret Service; it starts its own relay server.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

#include "core/application_payload.h"
#include "core/envelope_body.h"
#include "mls_clients.h"

namespace {

using mls_test::Client;
using test_support::run;

constexpr int kEnvelopes = 1000;

struct Setup {
  relay_test::ServerProcess server;
  std::unique_ptr<Client> alice, bob, carol;
  QString conversation, baselineConversation;

  Setup() {
    alice = std::make_unique<Client>(server);
    bob = std::make_unique<Client>(server);
    carol = std::make_unique<Client>(server);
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

Setup* gSetup = nullptr;
double gProcessSeconds = 0;
double gPassSeconds = 0;
int gPasses = 0;

void BM_ProcessMessageAlone(benchmark::State& state) {
  Setup& s = *gSetup;
  auto engine = run(s.carol->mls()._ensureEngine());
  const QByteArray group = s.baselineConversation.toUtf8();
  for (auto _ : state) {
    const QList<QByteArray> messages = s.messages(s.baselineConversation, kEnvelopes);
    QElapsedTimer timer;
    timer.start();
    for (const QByteArray& m : messages) benchmark::DoNotOptimize(run(engine->processMessage(group, m)));
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    state.SetIterationTime(seconds);
    gProcessSeconds = seconds;
  }
  state.counters["per_envelope_us"] = gProcessSeconds * 1e6 / kEnvelopes;
}

void BM_ReceivePass(benchmark::State& state) {
  Setup& s = *gSetup;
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
    gPasses = passes - 1;
    if (count != kEnvelopes) {
      state.SkipWithError("not every envelope was taken");
      return;
    }
    state.SetIterationTime(seconds);
    gPassSeconds = seconds;
    // The next round starts from an empty archive.
    run(s.bob->archive().clearConversation(s.bob->accountId, s.conversation));
  }
  state.counters["per_envelope_us"] = gPassSeconds * 1e6 / kEnvelopes;
  state.counters["passes"] = gPasses;
}

BENCHMARK(BM_ProcessMessageAlone)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceivePass)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  test_support::TestHome home;
  mls_test::useBuiltEngineLibrary();
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("merrowlantern-bench"));
  if (!home.capture()) return 3;
  benchmark::Initialize(&argc, argv);
  Setup setup;
  gSetup = &setup;
  benchmark::RunSpecifiedBenchmarks();
  if (gProcessSeconds > 0 && gPassSeconds > 0) {
    std::printf(
        "process_message alone: %.1f us per envelope; receive passes (%d): %.1f us per envelope; ratio "
        "%.2f\n",
        gProcessSeconds * 1e6 / kEnvelopes, gPasses, gPassSeconds * 1e6 / kEnvelopes,
        gPassSeconds / gProcessSeconds);
  }
  benchmark::Shutdown();
  return 0;
}
