/*
 * Writes an attachment's bytes to a newly created file whose name is derived from a given one.
 * saveClearBytes first passes that name through safeName, then splits the result so that a counter
 * can go between stem and extension. Opening the file is itself the test of whether a name is
 * free, and a failed write removes the partial file.
 */
#include "core/attachments/attachment_export.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>

#include "core/base/app_errors.h"
#include "core/base/service_errors.h"

namespace {

constexpr qsizetype kMaxExtension = 16;
constexpr qsizetype kMaxStem = 96;
constexpr int kMaxAttempts = 1000;

bool isForbidden(char16_t c) {
  switch (c) {
    case u'\\':
    case u'/':
    case u':':
    case u'*':
    case u'?':
    case u'"':
    case u'<':
    case u'>':
    case u'|':
      return true;
    default:
      return c <= 0x1F || c == 0x7F;
  }
}

bool isDotOrSpace(QChar c) { return c == QLatin1Char('.') || c == QLatin1Char(' '); }

// Splits at the last dot when it is not the first character.
void split(const QString& name, QString& stem, QString& extension) {
  // The extension keeps its dot, so stem + extension always gives the name back: "a.tar.gz" splits
  // into "a.tar" and ".gz".
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot >= 1) {
    stem = name.left(dot);
    extension = name.mid(dot);
  } else {
    stem = name;
    extension.clear();
  }
}

bool isDeviceName(const QString& stem) {
  const QString lower = stem.toLower();
  if (lower == u"con" || lower == u"prn" || lower == u"aux" || lower == u"nul") return true;
  if (lower.size() == 4 && (lower.startsWith(u"com") || lower.startsWith(u"lpt")))
    return lower[3] >= QLatin1Char('1') && lower[3] <= QLatin1Char('9');
  return false;
}

// Appending an absolute path would replace the folder, so the name must already have been through
// safeName, which leaves no slash or colon in it.
QString joinPath(const QString& folder, const QString& name) {
  const std::filesystem::path joined = std::filesystem::path(folder.toStdU16String()) / name.toStdU16String();
  return QString::fromStdU16String(joined.u16string());
}

}  // namespace

QString AttachmentExport::safeName(const QString& name) {
  QString out = name;
  for (QChar& c : out)
    if (isForbidden(c.unicode())) c = QLatin1Char('_');
  // Trimming comes after the replacement, so " ../a:b. " becomes ".._a_b." here and "_a_b" once
  // the outer dots are gone.
  out = out.trimmed();
  qsizetype begin = 0;
  qsizetype end = out.size();
  while (begin < end && isDotOrSpace(out[begin])) ++begin;
  while (end > begin && isDotOrSpace(out[end - 1])) --end;
  out = out.mid(begin, end - begin);
  if (out.isEmpty()) return QStringLiteral("fichier");

  QString stem, extension;
  split(out, stem, extension);
  // The limit counts the dot. A longer ending is treated as part of the stem, so the cut below
  // applies to it too.
  if (extension.size() > kMaxExtension) {
    stem = out;
    extension.clear();
  }
  if (stem.size() > kMaxStem) {
    qsizetype cut = kMaxStem;
    // Never keep half of a surrogate pair.
    if (stem[cut - 1].isHighSurrogate()) --cut;
    stem.truncate(cut);
  }
  if (isDeviceName(stem)) stem.prepend(QStringLiteral("fichier_"));
  return stem + extension;
}

QString AttachmentExport::saveClearBytes(const mls::SecureBytes& bytes, const QString& folder,
                                         const QString& name) {
  if (!QDir().mkpath(folder)) throw FileSystemError(QStringLiteral("Cannot create directory"), folder);
  const QString safe = safeName(name);
  QString stem, extension;
  split(safe, stem, extension);

  // Attempt 0 uses the plain name and the others add 1 to 999: "a.txt", "a (1).txt", up to "a
  // (999).txt".
  for (int i = 0; i < kMaxAttempts; ++i) {
    const QString candidate =
        i == 0 ? safe : stem + QStringLiteral(" (") + QString::number(i) + QStringLiteral(")") + extension;
    const QString path = joinPath(folder, candidate);
    QFile file(path);
    // NewOnly makes the open fail on an existing file, so nothing is overwritten even if the name
    // is taken just before this call.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      // exists() follows links and is false for a broken one, so the link test is needed to count
      // that name as taken. Other failures end the loop, since another number would not help.
      if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) continue;
      throw FileSystemError(file.errorString(), path);
    }
    const auto size = qint64(bytes.size());
    bool written = file.write(reinterpret_cast<const char*>(bytes.data()), size) == size && file.flush();
    if (!written) {
      // The error text is read before close(), which clears it.
      const QString error = file.errorString();
      file.close();
      QFile::remove(path);
      throw FileSystemError(error, path);
    }
    file.close();
    return path;
  }
  throw StateError(QStringLiteral("Trop de fichiers portant le même nom"));
}
