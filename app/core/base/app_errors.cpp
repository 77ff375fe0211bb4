/*
 * Builds the messages that failures carry and the text forms shown for them.
 */
#include "core/base/app_errors.h"

#include <utility>

// what_ is built from message_, since the parameter is already moved; this needs message_ declared
// first.
AppException::AppException(QString message) : message_(std::move(message)), what_(message_.toStdString()) {}

// The base is built before error is moved; 429 with "slow" gives "ApiException(429, slow)".
ApiException::ApiException(int statusCode, QString error, std::optional<int> retryAfterSeconds)
    : AppException(QStringLiteral("ApiException(") + QString::number(statusCode) + QStringLiteral(", ") +
                   error + QStringLiteral(")")),
      statusCode_(statusCode),
      error_(std::move(error)),
      retryAfter_(retryAfterSeconds) {}

QString ApiException::text() const { return message(); }

ArgumentError::ArgumentError(QString message, QString name)
    : AppException(std::move(message)), name_(std::move(name)) {}

QString ArgumentError::text() const {
  if (name_.isEmpty()) return QStringLiteral("Invalid argument(s): ") + message();
  return QStringLiteral("Invalid argument(s) (") + name_ + QStringLiteral("): ") + message();
}
