/*
 * Each operation builds a QtKeychain job for one key under the store's service name, starts it,
 * suspends until it has finished, and turns its error code into a result or a
 * SecureStoreException. The job belongs to the operation's coroutine frame, so it can still be
 * read after the suspension.
 */
#include "core/storage/secure_storage.h"

#include <qt6keychain/keychain.h>

#include <QCoroSignal>
#include <memory>
#include <utility>

#include "core/base/app_errors.h"

namespace {

// The coroutine resumes from inside the job's own finished signal, so deletion is left to the
// event loop.
struct JobDeleter {
  void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};

template <typename JobT>
std::unique_ptr<JobT, JobDeleter> makeJob(const QString& service, const QString& key) {
  std::unique_ptr<JobT, JobDeleter> job(new JobT(service));
  // Otherwise the job would also delete itself once finished, although the unique_ptr owns it.
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->setKey(key);
  return job;
}

QCoro::Task<void> run(QKeychain::Job* job) {
  // Taken before start, so an early finished signal is not missed.
  auto finished = qCoro(job, &QKeychain::Job::finished);
  job->start();
  co_await std::move(finished);
}

[[noreturn]] void fail(const QKeychain::Job& job) { throw SecureStoreException(job.errorString()); }

}  // namespace

SecureStorage::SecureStorage(QString service) : service_(std::move(service)) {}

QCoro::Task<std::optional<QString>> SecureStorage::read(QString key) const {
  auto job = makeJob<QKeychain::ReadPasswordJob>(service_, key);
  co_await run(job.get());
  if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
  if (job->error() != QKeychain::NoError) fail(*job);
  co_return job->textData();
}

QCoro::Task<void> SecureStorage::write(QString key, QString value) const {
  auto job = makeJob<QKeychain::WritePasswordJob>(service_, key);
  job->setTextData(value);
  co_await run(job.get());
  if (job->error() != QKeychain::NoError) fail(*job);
}

QCoro::Task<void> SecureStorage::remove(QString key) const {
  auto job = makeJob<QKeychain::DeletePasswordJob>(service_, key);
  co_await run(job.get());
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) fail(*job);
}
