// Where the server is: the base address and an optional extra trusted CA
// certificate, from the environment or the settings file.
#pragma once

#include <QList>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

class QSettings;

struct ApiSettings {
  static constexpr const char* kDefaultBaseUri = "https://relay.merrowlantern.app";
  // Environment variables; they take precedence over the settings file.
  static constexpr const char* kBaseUriVariable = "MERROWLANTERN_API_URL";
  static constexpr const char* kCaCertificateVariable = "MERROWLANTERN_API_CA_CERT";
  // Keys of the settings file.
  static constexpr const char* kBaseUriKey = "api/base_url";
  static constexpr const char* kCaCertificateKey = "api/ca_certificate";

  QUrl baseUri;
  // Path of a PEM file with certificates to trust besides the system's; empty for none.
  QString caCertificatePath;

  // Reads the environment, then the settings file, then the defaults.
  static ApiSettings load(const QProcessEnvironment& environment, QSettings& settings);
  // The same with the process environment and the app's settings file.
  static ApiSettings load();

  // The certificates of `caCertificatePath` (none when it is empty). A file
  // that cannot be read or holds no PEM certificate is an ArgumentError.
  QList<QSslCertificate> caCertificates() const;
};
