#include "ConsoleSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <utility>

#include "PrivateFolder.h"
#include "halvorn/Log.h"

namespace {

constexpr char kOrganization[] = "Ostrelle";
constexpr char kApplication[] = "Ostrelle";

QString Errno() { return QString::fromLocal8Bit(std::strerror(errno)); }

// QSettings replaces its file through a temporary copy that keeps the
// permissions of the file it replaces, and makes a missing file with the
// usual 0644. So the file is made (or narrowed) to 0600 before anything is
// written to it, and the contents never exist in a file others can read.
// Empty when it is; else why not.
QString MakeFilePrivate(const QString& fileName) {
  const QByteArray path = QFile::encodeName(fileName);
  if (!MakePrivateFolder(QFileInfo(fileName).path())) return Errno();
  // Non-blocking: opening a FIFO nobody reads would wait for good.
  const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Errno();
  struct stat status {};
  QString why;
  if (fstat(fd, &status) != 0) {
    why = Errno();
  } else if (!S_ISREG(status.st_mode)) {
    why = QStringLiteral("it is not a regular file");
  } else if ((status.st_mode & 0777) != 0600 && fchmod(fd, 0600) != 0) {
    why = Errno();
  }
  close(fd);
  return why;
}

// Whether QSettings may open `fileName`: opening a FIFO waits for a writer
// for good, and a device (a link to /dev/zero) is read without end, both
// inside QSettings' constructor. Missing files and folders are QSettings'
// own business (it reads nothing from them).
bool MayOpen(const QString& fileName) {
  struct stat status {};
  if (stat(QFile::encodeName(fileName).constData(), &status) != 0) return true;
  return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode);
}

}  // namespace

QString ConsoleSettingsFileName() {
  // Where QSettings keeps ("Ostrelle", "Ostrelle") in its native format on
  // this platform.
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
         QLatin1String(kOrganization) + QLatin1Char('/') + QLatin1String(kApplication) + QStringLiteral(".conf");
}

std::unique_ptr<QSettings> OpenConsoleSettings() {
  const QString fileName = ConsoleSettingsFileName();
  if (!MayOpen(fileName)) {
    static bool logged = false;
    if (!std::exchange(logged, true)) {
      halvorn::Log("settings: %s is not a regular file; it is neither read nor written, and the defaults apply",
                   qPrintable(fileName));
    }
    // Reads as empty.
    return std::make_unique<QSettings>(QStringLiteral("/dev/null"), QSettings::IniFormat);
  }
  return std::make_unique<QSettings>(QString::fromLatin1(kOrganization), QString::fromLatin1(kApplication));
}

bool WriteConsoleSetting(const QString& key, const QVariant& value) {
  const QString fileName = ConsoleSettingsFileName();
  if (const QString why = MakeFilePrivate(fileName); !why.isEmpty()) {
    halvorn::Log("settings: cannot make %s private to its owner (%s); %s not written", qPrintable(fileName),
                 qPrintable(why), qPrintable(key));
    return false;
  }
  const std::unique_ptr<QSettings> settings = OpenConsoleSettings();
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
