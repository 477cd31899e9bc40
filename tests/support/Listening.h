// The TCP ports a process listens on, from /proc: the listening sockets of
// /proc/net/tcp and tcp6 whose inodes are among the process's descriptors.
#pragma once

#include <QDir>
#include <QFile>
#include <QList>
#include <QSet>
#include <QString>

namespace halvorn::test {

inline QList<int> ListeningPorts(qint64 pid) {
  QSet<QString> inodes;
  const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
  for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
    // Qt makes the link's text an absolute path: "socket:[N]" comes at its end.
    const QString text = QFile::symLinkTarget(fds.filePath(fd));
    const int at = text.indexOf(QStringLiteral("socket:["));
    if (at >= 0) inodes.insert(text.mid(at + 8).chopped(1));
  }
  QList<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    QFile file(QString::fromLatin1(table));
    if (!file.open(QIODevice::ReadOnly)) continue;
    file.readLine();  // the heading
    while (!file.atEnd()) {
      const QStringList fields = QString::fromLatin1(file.readLine()).simplified().split(QLatin1Char(' '));
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
      if (fields.size() < 10 || fields[3] != QLatin1String("0A") || !inodes.contains(fields[9])) continue;
      ports.append(fields[1].section(QLatin1Char(':'), 1).toInt(nullptr, 16));
    }
  }
  return ports;
}

}  // namespace halvorn::test
