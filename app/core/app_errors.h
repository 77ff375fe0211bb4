// The app's failure classes. Each carries the system's own message and has
// the text form that screens show after their fixed prefix.
#pragma once

#include <QString>
#include <stdexcept>

// Base of every failure the app raises itself.
class AppError : public std::runtime_error {
 public:
  explicit AppError(const QString& message);
  const QString& message() const noexcept { return message_; }
  // The text a screen shows for this failure.
  virtual QString toString() const = 0;

 private:
  QString message_;
};

// A state that forbids the operation ("Bad state: " + message).
class StateError : public AppError {
 public:
  using AppError::AppError;
  QString toString() const override;
};

// Input of the wrong form ("FormatException: " + message).
class FormatException : public AppError {
 public:
  using AppError::AppError;
  QString toString() const override;
};

// An argument that the operation refuses, optionally naming the argument.
class ArgumentError : public AppError {
 public:
  explicit ArgumentError(const QString& message, const QString& name = QString());
  const QString& name() const noexcept { return name_; }
  QString toString() const override;

 private:
  QString name_;
};

// A value of the wrong type where a decoded document was read.
class TypeFailure : public AppError {
 public:
  using AppError::AppError;
  QString toString() const override;
};

// A failure of the file system (directory, file, rename).
class FileSystemError : public AppError {
 public:
  FileSystemError(const QString& message, const QString& path);
  const QString& path() const noexcept { return path_; }
  QString toString() const override;

 private:
  QString path_;
};

// A failure of the authenticated encryption (tag mismatch, bad key or nonce).
class CryptoError : public AppError {
 public:
  using AppError::AppError;
  QString toString() const override;
};
