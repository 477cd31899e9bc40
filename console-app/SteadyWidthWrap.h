// Wraps a QPlainTextEdit's text at a new width once the width has stayed
// put for kSteadyMs, rather than at every width change.
//
// Why: at each width change Qt's plain text layout resets the layout of
// every block of the document (QPlainTextDocumentLayout::setTextWidth), a
// walk in proportion to the scrollback (about 1.3 ms per change at 50,000
// lines on this kind of machine) inside Qt's handling of each geometry of a
// drag, where node's timers wait for it. While the width changes, the text
// keeps its old wrapping, as in a terminal: lines wider than a narrowed pane are cut at
// its right edge, and a widened pane's lines wrap short of it. Once the
// width is steady the text wraps to it, and the end of the text, when it was
// in view, stays in view (at every width change: Qt keeps the first line
// shown instead). A document of at most kImmediateBlocks blocks, or a hidden
// pane, wraps at once: the walk costs little there.
//
// Caveats: the pane's horizontal scroll bar must be off (Qt would offer to
// scroll to the cut-off text). It works on the viewport's resize event,
// through which Qt's QPlainTextEdit learns of width changes; installed after
// the pane's viewport is set. Main thread only.
#pragma once

#include <QObject>
#include <QTimer>

class QPlainTextEdit;
class QResizeEvent;

class SteadyWidthWrap : public QObject {
  Q_OBJECT
 public:
  static constexpr int kSteadyMs = 100;
  // The output pane's blocks hold about a kilobyte of text each.
  static constexpr int kImmediateBlocks = 256;

  // Owned by `pane`.
  explicit SteadyWidthWrap(QPlainTextEdit* pane);

  // Whether a width change waits to be wrapped to.
  bool pending() const { return timer_.isActive(); }
  // How long the width must stay put (kSteadyMs by default); a wait under
  // way starts again with it.
  void setSteadyMs(int ms) { timer_.setInterval(ms); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // To the viewport's width; to `event`'s.
  void wrap();
  void wrap(QResizeEvent* event);
  // `event` on to Qt's handling of the viewport's resize.
  void pass(QResizeEvent* event);

  QPlainTextEdit* const pane_;
  QTimer timer_;
  bool passing_ = false;
};
