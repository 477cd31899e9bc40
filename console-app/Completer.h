// Completion in the console pane: Ctrl+Space opens a popup of the names that
// can continue the bare identifier or dotted path before the insertion point
// (own and inherited properties, globals, the console's declarations), found
// without running a getter or any call. Typing filters it; Return or a click
// inserts the chosen name (an edit proposal like any other); Escape, a click
// elsewhere, leaving the pane or typing what no name continues close it.
// While it is open, the arrow keys and Page Up and Down move through it
// instead of walking the history. Tab stays inert.
//
// The popup is a child of the view, not a window of its own, so the view
// keeps the keyboard focus throughout.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class ConsoleTextView;
class QKeyEvent;
class QListWidget;

class Completer : public QObject {
  Q_OBJECT
 public:
  // What `names` answers for the text before the insertion point: whether
  // anything can be completed there, the identifier part already typed, and
  // the names beginning with it, sorted.
  struct Names {
    bool valid = false;
    QString prefix;
    QStringList names;
  };
  using Source = std::function<Names(const QString& lineBeforeCaret)>;

  // Watches `view`'s keys. `inputStart` answers where the input line begins.
  Completer(ConsoleTextView* view, std::function<int()> inputStart, Source names);
  ~Completer() override;

  // Opens the popup for the insertion point as it is; false (and no popup)
  // when nothing can be completed there.
  bool start();
  bool isShown() const;
  // The popup; hidden when not shown.
  QListWidget* popup() const { return popup_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool handleKey(QKeyEvent* event);
  void refilter();
  void show(const QStringList& names);
  void hide();
  void insertCurrent();
  void place();
  QString lineBeforeCaret() const;

  ConsoleTextView* view_;
  std::function<int()> inputStart_;
  Source source_;
  QListWidget* popup_;
  // The names for the path being completed, and where its identifier begins:
  // the text of the input line before it must stay as it was.
  QStringList names_;
  int prefixStart_ = 0;
  QString before_;
  bool inserting_ = false;
};
