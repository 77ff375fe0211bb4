/*
 * Defines how engine failures read as text: two wrap their message, and the close-stream failure
 * carries a fixed one.
 */
#include "engine_binding/engine_errors.h"

QString EnginePanicException::text() const {
  return QStringLiteral("EnginePanicException(") + message() + QStringLiteral(")");
}

CloseStreamException::CloseStreamException() : AppException(QStringLiteral("CloseStreamException")) {}

QString EngineReplyException::text() const { return QStringLiteral("Exception: ") + message(); }
