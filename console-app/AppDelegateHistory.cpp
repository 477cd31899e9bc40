// The input history: the evaluated entries, oldest first, in Ostrelle's
// settings under "history", read afresh at every use.
#include <QVariant>

#include "AppDelegate.h"
#include "ConsoleSettings.h"

namespace {

const QString kHistoryKey = QStringLiteral("history");
// Recording keeps this many of the stored entries, then adds the new one.
constexpr qsizetype kHistoryKept = 999;

}  // namespace

QStringList AppDelegate::storedInputHistory() {
  const QVariant value = OpenConsoleSettings()->value(kHistoryKey);
  switch (value.typeId()) {
    case QMetaType::QStringList:
      return value.toStringList();
    case QMetaType::QString:
      // The settings file keeps a list of one entry as that entry alone, and
      // reads it back as a string.
      return value.toString().isEmpty() ? QStringList() : QStringList{value.toString()};
    default:
      return {};
  }
}

void AppDelegate::appendToInputHistory(const QString& entry) {
  QStringList history = storedInputHistory();
  if (!history.isEmpty() && history.constLast() == entry) return;
  if (history.size() > kHistoryKept) history = history.mid(history.size() - kHistoryKept);
  history.append(entry);
  WriteConsoleSetting(kHistoryKey, history);
}

void AppDelegate::clearHistory(QObject*) {
  WriteConsoleSetting(kHistoryKey, QVariant());
  uncommitedHistoryEntry_ = QTextDocumentFragment();
  historyCursor_ = 0;
}
