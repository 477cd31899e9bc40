#include "SteadyWidthWrap.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextDocument>

SteadyWidthWrap::SteadyWidthWrap(QPlainTextEdit* pane) : QObject(pane), pane_(pane) {
  timer_.setSingleShot(true);
  timer_.setInterval(kSteadyMs);
  connect(&timer_, &QTimer::timeout, this, [this] { wrap(); });
  pane_->viewport()->installEventFilter(this);
}

bool SteadyWidthWrap::eventFilter(QObject* watched, QEvent* event) {
  if (passing_ || watched != pane_->viewport() || event->type() != QEvent::Resize) return false;
  auto* resize = static_cast<QResizeEvent*>(event);
  if (resize->oldSize().width() == resize->size().width()) return false;
  if (pending() || (pane_->document()->blockCount() > kImmediateBlocks && pane_->isVisible())) {
    // Qt's QPlainTextEdit lays the text out again only when the width
    // differs: the same resize with the old width as the new one does
    // everything else (the scroll bars follow the height).
    QResizeEvent sameWidth(resize->size(), QSize(resize->size().width(), resize->oldSize().height()));
    pass(&sameWidth);
    timer_.start();
  } else {
    wrap(resize);
  }
  return true;
}

void SteadyWidthWrap::wrap() {
  const QSize size = pane_->viewport()->size();
  QResizeEvent widthChanged(size, QSize(-1, size.height()));
  wrap(&widthChanged);
}

void SteadyWidthWrap::wrap(QResizeEvent* event) {
  // Qt keeps the first line shown, so that the end of the text would leave
  // the view as the pane narrows.
  QScrollBar* bar = pane_->verticalScrollBar();
  const bool endInView = bar->value() == bar->maximum();
  pass(event);
  if (endInView) bar->setValue(bar->maximum());
}

void SteadyWidthWrap::pass(QResizeEvent* event) {
  passing_ = true;
  QCoreApplication::sendEvent(pane_->viewport(), event);
  passing_ = false;
}
