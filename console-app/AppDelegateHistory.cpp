// The input history: AppDelegate's side of the HistoryStore.
#include "AppDelegate.h"
#include "HistoryStore.h"

QStringList AppDelegate::storedInputHistory() { return HistoryStore::shared().entries(); }

void AppDelegate::appendToInputHistory(const QString& entry) { HistoryStore::shared().record(entry); }

void AppDelegate::clearHistory(QObject*) {
  HistoryStore::shared().clear();
  historyWalk_.forget();
}
