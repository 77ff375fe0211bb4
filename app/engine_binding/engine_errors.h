// Failures of engine calls. Not initialised, initialised twice and a content
// hash mismatch are `StateError`s; a library that cannot be opened or lacks a
// symbol is an `ArgumentError` (core/base/app_errors.h).
#pragma once

#include "core/base/app_errors.h"

// An error answered by the engine: its text itself, shown as it is.
class EngineError : public AppException {
 public:
  using AppException::AppException;
};

// A fault reported by the engine library, or an unexpected failure of a
// synchronous call. Prints as "EnginePanicException(" message ")".
class EnginePanicException : public AppException {
 public:
  using AppException::AppException;
  QString text() const override;
};

// A close-stream reply; no operation of the interface streams.
class CloseStreamException : public AppException {
 public:
  CloseStreamException();
};

// A reply the binding cannot read (a record of the wrong length, an
// unsupported action, a kind it does not know). Prints as "Exception: " and
// the message.
class EngineReplyException : public AppException {
 public:
  using AppException::AppException;
  QString text() const override;
};
