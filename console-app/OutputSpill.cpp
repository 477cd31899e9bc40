#include "OutputSpill.h"

#include <unistd.h>

#include <QByteArray>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include "OutputBuffer.h"
#include "halvorn/Log.h"

void OutputSpill::append(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  if (bytes.isEmpty()) return;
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

bool OutputSpill::saveTo(const QString& path, QString* why) const {
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly)) {
    *why = out.errorString();
    return false;
  }
  QByteArray chunk(1 << 20, Qt::Uninitialized);
  for (qint64 offset = 0; offset < size_;) {
    const ssize_t n = pread(file_.get(), chunk.data(), static_cast<size_t>(std::min<qint64>(chunk.size(), size_ - offset)),
                            offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = QStringLiteral("cannot read the kept output back: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
      out.cancelWriting();
      return false;
    }
    if (out.write(chunk.constData(), n) != n) {
      *why = out.errorString();
      out.cancelWriting();
      return false;
    }
    offset += n;
  }
  if (lost_ > 0) {
    out.write(QStringLiteral("\n[Ostrelle: the last %1 bytes of output could not be kept (%2)]\n")
                  .arg(lost_)
                  .arg(failure_)
                  .toUtf8());
  }
  if (!out.commit()) {
    *why = out.errorString();
    return false;
  }
  return true;
}
