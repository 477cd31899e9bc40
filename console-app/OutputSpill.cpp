#include "OutputSpill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "OutputBuffer.h"
#include "halvorn/Log.h"

void OutputSpill::append(const QString& text) {
  if (text.isEmpty()) return;
  pending_ += text.toUtf8();
  if (pending_.size() >= kPendingLimit) flush();
}

void OutputSpill::flush() {
  if (pending_.isEmpty()) return;
  const QByteArray bytes = std::exchange(pending_, QByteArray());
  if (!file_.valid() && lost_ == 0) {
    file_.reset(OpenUnnamedTemporaryFile());
    if (!file_.valid()) failure_ = QString::fromLocal8Bit(std::strerror(errno));
  }
  qsizetype done = 0;
  while (file_.valid() && lost_ == 0 && done < bytes.size()) {
    const ssize_t n = pwrite(file_.get(), bytes.constData() + done, static_cast<size_t>(bytes.size() - done), size_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure_ = QString::fromLocal8Bit(n < 0 ? std::strerror(errno) : "no room");
      break;
    }
    done += n;
    size_ += n;
  }
  if (done < bytes.size()) {
    // Once something is missing, later text would only mislead: it stops here.
    if (lost_ == 0) {
      halvorn::Log("output: cannot keep the output for Save Output As in %s (%s); it keeps the first %lld bytes",
                   TemporaryFolder().constData(), qPrintable(failure_), static_cast<long long>(size_));
    }
    lost_ += bytes.size() - done;
  }
}

namespace {

QString Name(const QByteArray& path) { return QFile::decodeName(path); }
QString Reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Where a save to `path` goes: the path itself, or the file a link there
// points to (which may not exist yet), so that the link stays a link.
QByteArray Resolved(const QByteArray& path) {
  struct stat status {};
  if (lstat(path.constData(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
  if (char* real = realpath(path.constData(), nullptr)) {
    const QByteArray resolved(real);
    std::free(real);
    return resolved;
  }
  const QString target = QFileInfo(Name(path)).symLinkTarget();
  return target.isEmpty() ? path : QFile::encodeName(target);
}

QByteArray FolderOf(const QByteArray& path) {
  const qsizetype slash = path.lastIndexOf('/');
  return slash <= 0 ? QByteArray("/") : path.left(slash);
}

// A descriptor of the file being written beside the target, and its name
// there once it has one: the file is gone again unless commit() moved it to
// the target.
class FileBeside {
 public:
  FileBeside(const QByteArray& folder, const QByteArray& target) : folder_(folder), target_(target) {}
  ~FileBeside() {
    if (!name_.isEmpty()) unlink(name_.constData());
  }

  // Unnamed where the file system allows it (nothing is left even if the
  // process is killed while it writes), else under a new hidden name.
  // -1 with errno set when the folder takes no new file.
  int open() {
    fd_.reset(::open(folder_.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (fd_.valid()) return fd_.get();
    for (int attempt = 0; attempt < 16; ++attempt) {
      const QByteArray name = newName();
      fd_.reset(::open(name.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
      if (fd_.valid()) {
        name_ = name;
        return fd_.get();
      }
      if (errno != EEXIST) return -1;
    }
    return -1;
  }

  // Puts the written file in the target's place, in one step. False with
  // errno set when it could not.
  bool commit() {
    if (name_.isEmpty()) {
      const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd_.get());
      for (int attempt = 0; attempt < 16 && name_.isEmpty(); ++attempt) {
        const QByteArray name = newName();
        if (linkat(AT_FDCWD, self.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0) {
          name_ = name;
        } else if (errno != EEXIST) {
          return false;
        }
      }
      if (name_.isEmpty()) return false;
    }
    if (close(fd_.release()) != 0) return false;
    if (rename(name_.constData(), target_.constData()) != 0) return false;
    name_.clear();
    return true;
  }

 private:
  QByteArray newName() const {
    const qsizetype slash = target_.lastIndexOf('/');
    return folder_ + "/." + target_.mid(slash + 1) + ".saving-" +
           QByteArray::number(QRandomGenerator::global()->generate(), 36);
  }

  const QByteArray folder_;
  const QByteArray target_;
  UniqueFd fd_;
  QByteArray name_;
};

bool WriteAll(int fd, const char* data, qsizetype size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, static_cast<size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= n;
  }
  return true;
}

}  // namespace

// Written beside the target and then put in its place, so that the target is
// replaced whole or not at all. A target whose folder takes no new file is
// refused, even when the target itself could be written: written over in
// place, a failure part way (no room, an I/O error) would leave it half
// written with its old contents gone, and a "file" in /proc or /sys written
// to by root changes the system's settings.
bool OutputSpill::saveTo(const Kept& kept, const QString& path, QString* why) {
  const auto refuse = [why](const QString& reason) {
    *why = reason;
    return false;
  };
  if (path.isEmpty()) return refuse(QStringLiteral("no file name was given"));
  const QByteArray target = Resolved(QFile::encodeName(QFileInfo(path).absoluteFilePath()));
  const QByteArray folder = FolderOf(target);

  struct stat folderStatus {};
  if (stat(folder.constData(), &folderStatus) != 0) {
    if (errno == ENOENT) return refuse(QStringLiteral("the folder %1 does not exist").arg(Name(folder)));
    return refuse(QStringLiteral("the folder %1 cannot be reached (%2)").arg(Name(folder), Reason(errno)));
  }
  if (!S_ISDIR(folderStatus.st_mode)) return refuse(QStringLiteral("%1 is not a folder").arg(Name(folder)));
  struct stat existing {};
  const bool exists = stat(target.constData(), &existing) == 0;
  if (!exists && errno != ENOENT) return refuse(QStringLiteral("it cannot be reached (%1)").arg(Reason(errno)));
  if (exists && S_ISDIR(existing.st_mode)) return refuse(QStringLiteral("it is a folder"));
  if (exists && !S_ISREG(existing.st_mode)) {
    return refuse(QStringLiteral("it is not a regular file (a device, a pipe or a socket)"));
  }

  FileBeside beside(folder, target);
  const int out = beside.open();
  if (out < 0) {
    return refuse(QStringLiteral("its folder %1 does not allow a new file (%2); the output is saved into a new "
                                 "file there that then takes the target's place, so choose another folder")
                      .arg(Name(folder), Reason(errno)));
  }
  const auto notWritten = [&](int error) {
    return refuse(QStringLiteral("it could not be written (%1); nothing was saved").arg(Reason(error)));
  };
  QByteArray chunk(1 << 20, Qt::Uninitialized);
  for (qint64 offset = 0; offset < kept.size;) {
    const ssize_t n = pread(kept.fd, chunk.data(), static_cast<size_t>(std::min<qint64>(chunk.size(), kept.size - offset)),
                            offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return refuse(QStringLiteral("the kept output cannot be read back (%1); nothing was saved")
                        .arg(Reason(n < 0 ? errno : EIO)));
    }
    if (!WriteAll(out, chunk.constData(), n)) return notWritten(errno);
    offset += n;
  }
  if (kept.lost > 0) {
    const QByteArray notice = QStringLiteral("\n[Ostrelle: the last %1 bytes of output could not be kept (%2)]\n")
                                  .arg(kept.lost)
                                  .arg(kept.failure)
                                  .toUtf8();
    if (!WriteAll(out, notice.constData(), notice.size())) return notWritten(errno);
  }
  if (exists) {
    // The file it replaces keeps its permissions, and its owner where this
    // process may give it one (root saving over a user's file).
    fchmod(out, existing.st_mode & 07777);
    if (geteuid() == 0 && fchown(out, existing.st_uid, existing.st_gid) != 0) {
      halvorn::Log("Save Output As: %s keeps this process's owner: %s", target.constData(), std::strerror(errno));
    }
  }
  if (fsync(out) != 0) return notWritten(errno);
  if (!beside.commit()) {
    return refuse(QStringLiteral("it could not be replaced (%1); nothing was saved").arg(Reason(errno)));
  }
  return true;
}
