// Ctrl+Space completion and Ctrl+R history search in the console pane, and
// the font zoom of both panes.
#include <QAction>
#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMainWindow>

#include "AppDelegate.h"
#include "Completer.h"
#include "ConsoleScript.h"
#include "FontZoom.h"
#include "HistorySearch.h"
#include "InputText.h"

namespace {

// Ctrl+E is also the text views' end of line: in the console pane the
// Console menu's shortcut (Edit Multi-line Entry) comes first.
class MenuKeysFirst : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::ShortcutOverride) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_E && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
      event->ignore();
      return true;
    }
    return false;
  }
};

}  // namespace

void AppDelegate::setUpCompletionAndZoom() {
  if (textView_) {
    completer_ = new Completer(
        textView_, [this] { return inputStart(); },
        [](const QString& line) {
          const ConsoleScript::Completions found = ConsoleScript::shared().complete(line);
          return Completer::Names{found.valid, found.prefix, found.names};
        });
    textView_->installEventFilter(new MenuKeysFirst(textView_));
    new HistorySearch(
        textView_, [] { return storedInputHistory(); },
        [this](const QString& entry) {
          // Taken like a typed line: no history walk goes on from it.
          historyWalk_.forget();
          replaceInputLineWithString(input_text::OnOneLine(entry));
          textView_->setSelectedRange({textView_->textLength(), 0});
        });
  }
  fontZoom_ = new FontZoom(textView_, outputTextView_, &styles_, this);
  if (!window_) return;
  // Ctrl+plus is Ctrl+Shift+= on most keyboards; Ctrl+= is taken as well.
  if (auto* zoomIn = window_->findChild<QAction*>(QStringLiteral("zoomIn"))) {
    zoomIn->setShortcuts({QKeySequence(QKeySequence::ZoomIn), QKeySequence(QStringLiteral("Ctrl+="))});
  }
}

void AppDelegate::zoomIn() { fontZoom_->zoomIn(); }
void AppDelegate::zoomOut() { fontZoom_->zoomOut(); }
void AppDelegate::resetZoom() { fontZoom_->resetZoom(); }
