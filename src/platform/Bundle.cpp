/*
 * Finds the program's resource directory from the path of the running executable and reads its
 * Info.json.
 */
#include "halvorn/platform/Bundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace halvorn {

namespace {

// Resolves the /proc link to the real file, so a program started through a symlink finds its
// resources beside the target.
QString ExecutablePath() { return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(); }

}  // namespace

std::optional<Bundle> Bundle::mainBundle() {
  const QFileInfo executable(ExecutablePath());
  if (executable.fileName().isEmpty()) return std::nullopt;
  const QDir dir = executable.dir();
  const QString candidates[] = {
      dir.absoluteFilePath(QStringLiteral("../share/") + executable.fileName()),
      dir.absoluteFilePath(executable.fileName() + QStringLiteral(".resources")),
  };
  // For /usr/bin/foo this tries /usr/share/foo, then /usr/bin/foo.resources; the first that is a
  // directory wins.
  for (const QString& candidate : candidates) {
    if (QFileInfo(candidate).isDir()) return Bundle(QDir::cleanPath(candidate));
  }
  return std::nullopt;
}

QVariantMap Bundle::infoDictionary() const {
  QFile file(QDir(resourcePath_).filePath(QStringLiteral("Info.json")));
  if (!file.open(QIODevice::ReadOnly)) return {};
  // Malformed JSON gives an empty map, just as an unreadable file does.
  return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
}

}  // namespace halvorn
