// Evaluating what the console entered, in the main context, and showing the
// outcome at the end of the console's record: nothing for a blank entry or
// an undefined result; else the entry is recorded in the history (ending any
// walk), evaluated as "<input>" (in parentheses when it begins with "{", "["
// or "function"), and an error line (also logged as "eval: <record>") or the
// result line is appended.
//
// Results are shown through the runtime's util.inspect, looked up at the
// first evaluation that finds it (a script may have replaced it) and kept
// for the rest of the process; until then an error line says that it is not
// available. In colour unless the setting "colouredResults" is off
// (ColouredResult.h). `_` holds the last result shown.
//
// A line that awaits at its top level runs as an async function: the prompt
// comes back at once, and when its promise settles its result (nothing for
// undefined) or the rejection, in the error style, is shown on a line of its
// own right after the line's echo, before whatever came after it; the view
// stays at the end when it was there.
//
// Every call needs a handle scope of the caller's; main thread only.
#pragma once

#include <v8.h>

#include <QString>
#include <QStringList>
#include <QTextCursor>

#include <deque>

class ConsoleScript;
class ConsoleStyles;
class HistoryStore;
class HistoryWalk;
class InputLine;
class OutputPane;

class Evaluator {
 public:
  // Everything given is the owner's and outlives this object; `output` may
  // be null (then notices are dropped).
  Evaluator(InputLine* line, ConsoleScript* script, HistoryStore* history, HistoryWalk* walk,
            const ConsoleStyles* styles, OutputPane* output);
  // The inspect function's handle is left to the end of the process: it may
  // go after the runtime has.
  ~Evaluator() = default;

  // `wrapped` false: the text is evaluated as it is, never in parentheses
  // (an entry from the entry editor).
  void eval(const QString& text, bool wrapped = true);

  // Whether an eval() is on the stack: its outcome line is the one that says
  // "Interrupted" when the script is interrupted.
  bool evaluating() const { return evaluating_ > 0; }

  // Records in the history, in one write, the entries that eval() of each
  // of `texts` would record; those eval() calls then record nothing more.
  // An empty list forgets the ones recorded ahead that were not evaluated.
  void recordAhead(const QStringList& texts);

  // `value` as util.inspect shows it, or (false) why it cannot be shown.
  bool inspect(v8::Local<v8::Value> value, QString* shown);

 private:
  void lookUpInspectFunction();
  // Whether `entry` (trimmed, not blank) is one the history keeps.
  static bool Recordable(const QString& entry);
  void record(const QString& entry);
  bool inspectInColour(v8::Local<v8::Value> value, QString* shown);
  void showWhenSettled(v8::Local<v8::Value> promise);
  // Shows `value` as a result line (at `at`, else at the end); what cannot
  // be inspected shows why, in the error style. Answers whether it was shown
  // as a result.
  bool showResult(v8::Local<v8::Value> value, QTextCursor* at = nullptr);
  // Makes `value`, just shown as a result, what `_` holds; once a line
  // assigned `_` itself, says so in the output pane and leaves `_` alone.
  void noteLastResult(v8::Local<v8::Value> value);

  InputLine* const line_;
  ConsoleScript* const script_;
  HistoryStore* const history_;
  HistoryWalk* const walk_;
  const ConsoleStyles* const styles_;
  OutputPane* const output_;
  // A Persistent with default traits is never reset by its destructor.
  v8::Persistent<v8::Function> inspect_;
  int evaluating_ = 0;
  // Entries recorded ahead, in the order they come to eval().
  std::deque<QString> recordedAhead_;
};
