// The entry editor under the console pane: multi-line entries evaluated as
// one piece.
#include <QMainWindow>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>

#include "AppDelegate.h"
#include "ConsoleText.h"
#include "EntryEditor.h"
#include "Evaluator.h"
#include "HistoryStore.h"
#include "InputLine.h"
#include "InputText.h"


void AppDelegate::editMultilineEntry() {
  if (!textView_) return;
  const bool made = !entryEditor_;
  if (made) {
    entryEditor_ = new EntryEditor([this] { return history_->entries(); });
    entryEditor_->setPalette(textView_->palette());
    entryEditor_->setStyleSheet(textView_->styleSheet());
    entryEditor_->setFont(textView_->font());
    entryEditor_->setFrameShape(QFrame::NoFrame);
    if (auto* splitter = qobject_cast<QSplitter*>(textView_->parentWidget())) {
      splitter->insertWidget(splitter->indexOf(textView_) + 1, entryEditor_);
    } else {
      entryEditor_->setParent(textView_->parentWidget());
    }
    QObject::connect(entryEditor_, &EntryEditor::submitted, this, [this](const QString& entry) { evaluateEntry(entry); });
    QObject::connect(entryEditor_, &EntryEditor::closeRequested, this, [this] { editMultilineEntry(); });
  }
  // A splitter shows what it takes in.
  if (!made && entryEditor_->isVisible()) {
    entryEditor_->hide();
    textView_->setFocus(Qt::OtherFocusReason);
    return;
  }
  entryEditor_->setFont(textView_->font());
  entryEditor_->show();
  entryEditor_->setFocus(Qt::OtherFocusReason);
}

void AppDelegate::evaluateEntry(const QString& entry) {
  if (!textView_) return;
  // What was typed on the input line waits for the next prompt.
  const QTextDocumentFragment typed = inputLine_->replace(QString());
  const QString indent(kLinePrefixFormat.size(), u' ');
  // Blank lines at either end are no part of what is evaluated.
  QString echo = input_text::Trimmed(entry);
  echo.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(u'\r', u'\n');
  echo.replace(QLatin1String("\n"), QLatin1String("\n") + indent);
  inputLine_->appendText(echo, styles_.input());
  inputLine_->appendLine(QString(), styles_.input());
  evaluator_->eval(entry, false);
  inputLine_->appendPrompt();
  if (!typed.isEmpty()) inputLine_->replace(typed);
  inputLine_->moveToEnd();
  QTimer::singleShot(10, textView_, [this] {
    QScrollBar* bar = textView_->verticalScrollBar();
    bar->setValue(bar->maximum());
  });
}

