// Making the folder that Ostrelle's own files live in.
#pragma once

#include <sys/stat.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cerrno>

// Makes `folder` private to its owner (0700) when it is made here, and the
// folders above it that are missing (with the usual mode); true when it
// exists. On failure errno says why for the first folder that could not be
// made: a home folder that cannot be written gives EACCES, not the ENOENT of
// a folder further down.
inline bool MakePrivateFolder(const QString& folder, mode_t mode = 0700) {
  const QByteArray path = QFile::encodeName(folder);
  if (mkdir(path.constData(), mode) == 0 || errno == EEXIST) return true;
  if (errno != ENOENT) return false;
  const QString parent = QFileInfo(folder).path();
  if (parent == folder || !MakePrivateFolder(parent, 0777)) return false;
  return mkdir(path.constData(), mode) == 0 || errno == EEXIST;
}
