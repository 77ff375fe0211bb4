// Failure classes of the app side. Each carries the system's own text and
// gives the text form that screens show after their prefix.
#pragma once

#include <QString>
#include <optional>
#include <exception>
#include <string>

// Base of every failure the app side throws on purpose.
class AppException : public std::exception {
 public:
  explicit AppException(QString message);
  const char* what() const noexcept override { return what_.c_str(); }
  // The message as given.
  const QString& message() const { return message_; }
  // The text form a screen shows.
  virtual QString text() const { return message_; }

 private:
  QString message_;
  std::string what_;
};

// A call that reached the server and was answered outside 200 to 299.
class ApiException : public AppException {
 public:
  ApiException(int statusCode, QString error, std::optional<int> retryAfterSeconds = std::nullopt);
  int statusCode() const { return statusCode_; }
  const QString& error() const { return error_; }
  // The answer's Retry-After, in whole seconds, when it gave one.
  std::optional<int> retryAfterSeconds() const { return retryAfter_; }
  // "ApiException(" + status + ", " + error + ")".
  QString text() const override;

 private:
  int statusCode_;
  QString error_;
  std::optional<int> retryAfter_;
};

// The connection failed (refused, reset, TLS refused, ...): the platform's text.
class TransportException : public AppException {
 public:
  using AppException::AppException;
};

// A time limit of a call ran out.
class TimeoutException : public AppException {
 public:
  using AppException::AppException;
  QString text() const override { return QStringLiteral("TimeoutException: ") + message(); }
};

// Bytes that do not decode (UTF-8, JSON, base64).
class FormatException : public AppException {
 public:
  using AppException::AppException;
  QString text() const override { return QStringLiteral("FormatException: ") + message(); }
};

// A value of the wrong JSON type where a given type is required.
class TypeFailure : public AppException {
 public:
  using AppException::AppException;
  QString text() const override { return QStringLiteral("TypeError: ") + message(); }
};

// An operation refused in the current state.
class StateError : public AppException {
 public:
  using AppException::AppException;
  QString text() const override { return QStringLiteral("Bad state: ") + message(); }
};

// An argument refused by an operation, optionally naming the argument.
class ArgumentError : public AppException {
 public:
  explicit ArgumentError(QString message, QString name = {});
  const QString& name() const { return name_; }
  QString text() const override;

 private:
  QString name_;
};

// The operating system's secure store failed (locked, unreachable, ...).
class SecureStoreException : public AppException {
 public:
  using AppException::AppException;
};
