/*
 * Provides the context shared by the whole process, created on first use, and falls back to the
 * platform's directory when a context was given none.
 */
#include "core/client_context.h"

#include "core/app_paths.h"

ClientContext::ClientContext(QString supportDirectory) : supportDirectory_(std::move(supportDirectory)) {}

ClientContext::~ClientContext() = default;

const std::shared_ptr<ClientContext>& ClientContext::process() {
  static const std::shared_ptr<ClientContext> context = std::make_shared<ClientContext>();
  return context;
}

QString ClientContext::supportDirectory() const {
  return supportDirectory_.isEmpty() ? app_paths::applicationSupport() : supportDirectory_;
}
