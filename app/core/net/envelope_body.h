// The JSON text every envelope's "ciphertext" carries between devices:
// {"v":1,"t":kind,"d":base64url of the MLS message}.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

struct EnvelopeBody {
  static constexpr const char* kMls = "mls";
  static constexpr const char* kCommit = "commit";
  static constexpr const char* kWelcome = "welcome";

  // The kind ("mls", "commit" or "welcome"); no value when `t` was missing or null.
  std::optional<QString> type;
  // The serialized MLS message or welcome.
  QByteArray data;

  // The body's JSON text: keys v, t, d in that order, d padded base64url.
  static QString encode(const QString& type, const QByteArray& data);

  // Reads an envelope's ciphertext. No value when it is not a JSON object or
  // has no `d`; malformed JSON or base64 is a FormatException. `d` is read as
  // padded base64 in either alphabet.
  static std::optional<EnvelopeBody> read(const QString& ciphertext);
};
