#include "ConsoleSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include "PrivateFolder.h"
#include "halvorn/Log.h"

namespace {

constexpr char kOrganization[] = "Ostrelle";
constexpr char kApplication[] = "Ostrelle";

// QSettings replaces its file through a temporary copy that keeps the
// permissions of the file it replaces, and makes a missing file with the
// usual 0644. So the file is made (or narrowed) to 0600 before anything is
// written to it, and the contents never exist in a file others can read.
bool MakeFilePrivate(const QString& fileName) {
  const QByteArray path = QFile::encodeName(fileName);
  if (!MakePrivateFolder(QFileInfo(fileName).path())) return false;
  const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat status {};
  const bool ok = fstat(fd, &status) == 0 && ((status.st_mode & 0777) == 0600 || fchmod(fd, 0600) == 0);
  close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<QSettings> OpenConsoleSettings() {
  return std::make_unique<QSettings>(QString::fromLatin1(kOrganization), QString::fromLatin1(kApplication));
}

bool WriteConsoleSetting(const QString& key, const QVariant& value) {
  const std::unique_ptr<QSettings> settings = OpenConsoleSettings();
  const QString fileName = settings->fileName();
  if (!MakeFilePrivate(fileName)) {
    halvorn::Log("settings: cannot make %s private to its owner (%s); %s not written", qPrintable(fileName),
                 std::strerror(errno), qPrintable(key));
    return false;
  }
  if (value.isValid()) {
    settings->setValue(key, value);
  } else {
    settings->remove(key);
  }
  settings->sync();
  if (settings->status() != QSettings::NoError) {
    halvorn::Log("settings: cannot write %s; %s not written", qPrintable(fileName), qPrintable(key));
    return false;
  }
  return true;
}
