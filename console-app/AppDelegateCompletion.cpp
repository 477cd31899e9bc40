// Ctrl+Space completion in the console pane and the font zoom of both panes.
#include <QAction>
#include <QKeySequence>
#include <QMainWindow>

#include "AppDelegate.h"
#include "Completer.h"
#include "ConsoleScript.h"
#include "FontZoom.h"

void AppDelegate::setUpCompletionAndZoom() {
  if (textView_) {
    completer_ = new Completer(
        textView_, [this] { return inputStart(); },
        [](const QString& line) {
          const ConsoleScript::Completions found = ConsoleScript::shared().complete(line);
          return Completer::Names{found.valid, found.prefix, found.names};
        });
  }
  fontZoom_ = new FontZoom(textView_, outputTextView_, this);
  if (!window_) return;
  // Ctrl+plus is Ctrl+Shift+= on most keyboards; Ctrl+= is taken as well.
  if (auto* zoomIn = window_->findChild<QAction*>(QStringLiteral("zoomIn"))) {
    zoomIn->setShortcuts({QKeySequence(QKeySequence::ZoomIn), QKeySequence(QStringLiteral("Ctrl+="))});
  }
}

void AppDelegate::zoomIn() { fontZoom_->zoomIn(); }
void AppDelegate::zoomOut() { fontZoom_->zoomOut(); }
void AppDelegate::resetZoom() { fontZoom_->resetZoom(); }
