// What becomes of the exceptions made or met inside one conversion.
#pragma once

#include <v8.h>

#include <QString>

#include <optional>

namespace halvorn {

// Open for the whole of one conversion, from before its first engine call. It
// catches everything thrown inside (so that node never sees an exception
// nobody handles, and nothing stays pending for a later, unrelated call).
// When the conversion ends:
//  - with script on the stack (a native function that script called), the
//    first exception is thrown again for the script's own try/catch;
//  - without (a Qt slot, a timer, the loop), it is logged once, as
//    "<what>: <exception's text>", and goes no further.
// A terminated execution is never logged or kept: the engine goes on
// unwinding the script it stopped.
class ConversionExceptions {
 public:
  ConversionExceptions(v8::Isolate* isolate, const char* what);
  ~ConversionExceptions();
  ConversionExceptions(const ConversionExceptions&) = delete;
  ConversionExceptions& operator=(const ConversionExceptions&) = delete;

  // Call after an engine call that failed: keeps the first exception and
  // counts the others. Answers false once the engine cannot go on (the
  // execution is terminating), when the conversion must stop.
  bool Caught();

  // An exception that script caught on the conversion's behalf (the first of
  // `count`), as if Caught() had met it.
  void Met(v8::Local<v8::Value> exception, int count);

  bool terminated() const { return terminated_; }
  int count() const { return count_; }

  // For the log line: what the conversion did about the failure ("the
  // conversion gave no value", "the member was left out").
  void setConsequence(const QString& consequence) { consequence_ = consequence; }

 private:
  v8::Isolate* isolate_;
  const char* what_;
  std::optional<v8::TryCatch> tryCatch_;
  v8::Global<v8::Value> first_;
  QString text_;
  QString consequence_;
  int count_ = 0;
  bool scriptOnStack_ = false;
  bool terminated_ = false;
};

}  // namespace halvorn
