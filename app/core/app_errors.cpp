/*
 * Builds each failure's text by putting a fixed prefix before message(), which AppError keeps as a
 * QString beside the UTF-8 copy that what() returns.
 */
#include "core/app_errors.h"

AppError::AppError(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}

QString StateError::toString() const { return QStringLiteral("Bad state: ") + message(); }

QString FormatException::toString() const { return QStringLiteral("FormatException: ") + message(); }

ArgumentError::ArgumentError(const QString& message, const QString& name) : AppError(message), name_(name) {}

QString ArgumentError::toString() const {
  if (name_.isEmpty()) return QStringLiteral("Invalid argument(s): ") + message();
  return QStringLiteral("Invalid argument(s) (") + name_ + QStringLiteral("): ") + message();
}

QString TypeFailure::toString() const { return QStringLiteral("TypeError: ") + message(); }

// The path is joined into the message before the base stores it, so message(), what() and
// toString() all show it: "Cannot open" with "a/b" becomes "Cannot open, path = 'a/b'".
FileSystemError::FileSystemError(const QString& message, const QString& path)
    : AppError(message + QStringLiteral(", path = '") + path + QStringLiteral("'")), path_(path) {}

QString FileSystemError::toString() const { return QStringLiteral("FileSystemException: ") + message(); }

QString CryptoError::toString() const { return QStringLiteral("CryptoError: ") + message(); }
