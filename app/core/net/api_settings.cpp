/*
 * Works out which server to use and which extra certificates to trust. Each setting is resolved on
 * its own, so the address may come from the environment while the certificate path comes from the
 * settings file. Certificates are read from disk only on request, not while loading.
 */
#include "core/net/api_settings.h"

#include <QFile>
#include <QSettings>

#include "core/base/app_errors.h"

ApiSettings ApiSettings::load(const QProcessEnvironment& environment, QSettings& settings) {
  auto pick = [&](const char* variable, const char* key, const QString& fallback) {
    // Trimming comes before the emptiness test, so a variable set to "  " counts as unset and the
    // settings file is asked next.
    const QString fromEnvironment = environment.value(QString::fromLatin1(variable)).trimmed();
    if (!fromEnvironment.isEmpty()) return fromEnvironment;
    const QString fromFile = settings.value(QString::fromLatin1(key)).toString().trimmed();
    if (!fromFile.isEmpty()) return fromFile;
    return fallback;
  };
  ApiSettings result;
  result.baseUri =
      QUrl(pick(kBaseUriVariable, kBaseUriKey, QString::fromLatin1(kDefaultBaseUri)), QUrl::StrictMode);
  result.caCertificatePath = pick(kCaCertificateVariable, kCaCertificateKey, QString());
  return result;
}

ApiSettings ApiSettings::load() {
  QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("merrowlantern"),
                     QStringLiteral("merrowlantern"));
  return load(QProcessEnvironment::systemEnvironment(), settings);
}

QList<QSslCertificate> ApiSettings::caCertificates() const {
  if (caCertificatePath.isEmpty()) return {};
  QFile file(caCertificatePath);
  if (!file.open(QIODevice::ReadOnly)) {
    throw ArgumentError(QStringLiteral("Certificat introuvable : ") + caCertificatePath,
                        QStringLiteral("caCertificatePath"));
  }
  // Data without a PEM certificate gives an empty list. That must throw, since an empty result
  // means no extra certificate was configured.
  const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
  if (certificates.isEmpty()) {
    throw ArgumentError(QStringLiteral("Aucun certificat dans ") + caCertificatePath,
                        QStringLiteral("caCertificatePath"));
  }
  return certificates;
}
