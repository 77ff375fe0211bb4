#include "core/context/client_context.h"

#include <QDateTime>

#include "core/context/app_paths.h"

ClientContext::ClientContext(QString supportDirectory) : supportDirectory_(std::move(supportDirectory)) {}

qint64 ClientContext::nowMs() const { return QDateTime::currentMSecsSinceEpoch() + clockOffsetMs; }

ClientContext::~ClientContext() = default;

const std::shared_ptr<ClientContext>& ClientContext::process() {
  // Never destroyed: the app closes its engine before the process exits
  // (`MlsService::closeForExit`), and one released by the exit handlers
  // would close its database while the process's teardown has begun.
  static const auto* context = new std::shared_ptr<ClientContext>(std::make_shared<ClientContext>());
  return *context;
}

QString ClientContext::supportDirectory() const {
  return supportDirectory_.isEmpty() ? app_paths::applicationSupport() : supportDirectory_;
}
