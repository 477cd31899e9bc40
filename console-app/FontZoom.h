// Font zoom for both panes: Ctrl+plus, Ctrl+minus and Ctrl+0 (the View
// menu's actions) and Ctrl with the mouse wheel over either pane scale the
// console pane's 13-point and the output pane's 11-point text alike, what is
// shown and what comes later. The zoom is kept in the settings file
// ("fontZoom", in steps of 10 %) and applied at the next launch.
//
// The console's styles (ConsoleStyles.h) carry their font sizes, so zooming
// replaces the owner's table with one at the zoomed sizes (the table made at
// no zoom resized, never edited); at no zoom it is that table again.
#pragma once

#include <QObject>

#include "ConsoleStyles.h"

class ConsoleTextView;
class QPlainTextEdit;

class FontZoom : public QObject {
  Q_OBJECT
 public:
  static constexpr int kSmallest = -6;
  static constexpr int kLargest = 12;

  // Applies the stored zoom to both panes (either may be null) and to
  // `styles`, the owner's table in use (not null; it outlives this object),
  // and watches the panes' wheels.
  FontZoom(ConsoleTextView* console, QPlainTextEdit* output, ConsoleStyles* styles, QObject* parent);

  int steps() const { return steps_; }
  // The factor of one step to the power of steps().
  double factor() const;

 public slots:
  void zoomIn() { zoomTo(steps_ + 1); }
  void zoomOut() { zoomTo(steps_ - 1); }
  void resetZoom() { zoomTo(0); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void zoomTo(int steps);
  void apply();

  ConsoleTextView* console_;
  QPlainTextEdit* output_;
  ConsoleStyles* const styles_;
  // The table at no zoom, which every zoom resizes.
  const ConsoleStyles unzoomed_;
  int steps_ = 0;
  // Mouse wheels report eighths of a degree; a step is 120 of them.
  int wheelRest_ = 0;
};
