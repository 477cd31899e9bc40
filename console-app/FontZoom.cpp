#include "FontZoom.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "ConsoleSettings.h"
#include "ConsoleStyles.h"
#include "ConsoleTextView.h"

namespace {

const QString kZoomKey = QStringLiteral("fontZoom");
constexpr double kStepFactor = 1.1;

// Every character of `pane`, the pane itself and its document at `size`.
void Resize(QPlainTextEdit* pane, double size) {
  QFont font = pane->font();
  font.setPointSizeF(size);
  pane->setFont(font);
  pane->document()->setDefaultFont(font);
  QTextCharFormat format;
  format.setFontPointSize(size);
  QTextCursor all(pane->document());
  all.select(QTextCursor::Document);
  all.mergeCharFormat(format);
}

}  // namespace

FontZoom::FontZoom(ConsoleTextView* console, QPlainTextEdit* output, ConsoleStyles* styles, QObject* parent)
    : QObject(parent), console_(console), output_(output), styles_(styles), unzoomed_(*styles) {
  steps_ = std::clamp(OpenConsoleSettings()->value(kZoomKey, 0).toInt(), kSmallest, kLargest);
  if (steps_ != 0) apply();
  for (QPlainTextEdit* pane : {static_cast<QPlainTextEdit*>(console_), output_}) {
    if (pane) pane->viewport()->installEventFilter(this);
  }
}

double FontZoom::factor() const { return std::pow(kStepFactor, steps_); }

void FontZoom::zoomTo(int steps) {
  steps = std::clamp(steps, kSmallest, kLargest);
  if (steps == steps_) return;
  steps_ = steps;
  apply();
  WriteConsoleSetting(kZoomKey, steps_ == 0 ? QVariant() : QVariant(steps_));
}

void FontZoom::apply() {
  const double console = kConsoleFontSize * factor();
  const double output = kOutputFontSize * factor();
  *styles_ = unzoomed_.zoomed(factor());
  if (console_) {
    Resize(console_, console);
    console_->setTypingFormat(styles_->input());
    console_->ensureCursorVisible();
  }
  if (output_) {
    // Qt keeps the first line shown: with the end in view before, the last
    // lines would leave it as they grow. The scroll bar's range follows the
    // new sizes once Qt has laid the text out again, after this.
    QScrollBar* bar = output_->verticalScrollBar();
    const bool endInView = bar->value() == bar->maximum();
    Resize(output_, output);
    if (endInView) {
      QMetaObject::invokeMethod(bar, [bar] { bar->setValue(bar->maximum()); }, Qt::QueuedConnection);
    }
  }
}

bool FontZoom::eventFilter(QObject* /*watched*/, QEvent* event) {
  if (event->type() != QEvent::Wheel) return false;
  auto* wheel = static_cast<QWheelEvent*>(event);
  if (!(wheel->modifiers() & Qt::ControlModifier)) return false;
  wheelRest_ += wheel->angleDelta().y();
  while (wheelRest_ >= 120) {
    wheelRest_ -= 120;
    zoomIn();
  }
  while (wheelRest_ <= -120) {
    wheelRest_ += 120;
    zoomOut();
  }
  // Taken: the panes would otherwise zoom their own fonts, and only theirs.
  wheel->accept();
  return true;
}
