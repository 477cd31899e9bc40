#include "bridge/ConversionExceptions.h"

#include "bridge/ConversionLog.h"
#include "halvorn/NodeJSError.h"

namespace halvorn {
namespace {

bool ScriptIsRunning(v8::Isolate* isolate) {
  return v8::StackTrace::CurrentStackTrace(isolate, 1)->GetFrameCount() > 0;
}

// The first line of the record's description: a stack trace is too much for
// one log line.
QString FirstLine(const QString& text) {
  const qsizetype end = text.indexOf(QLatin1Char('\n'));
  return end < 0 ? text : text.left(end);
}

}  // namespace

ConversionExceptions::ConversionExceptions(v8::Isolate* isolate, const char* what)
    : isolate_(isolate), what_(what) {
  tryCatch_.emplace(isolate);
}

bool ConversionExceptions::Caught() {
  if (!tryCatch_->HasCaught()) return !terminated_;
  if (tryCatch_->HasTerminated() || !tryCatch_->CanContinue()) {
    terminated_ = true;
    return false;
  }
  if (++count_ == 1) {
    first_.Reset(isolate_, tryCatch_->Exception());
    // Only now is it worth a look at the stack.
    scriptOnStack_ = ScriptIsRunning(isolate_);
    if (!scriptOnStack_) {
      v8::HandleScope scope(isolate_);
      text_ = FirstLine(NodeJSError::errorFromV8TryCatch(*tryCatch_).localizedDescription());
    }
  }
  tryCatch_->Reset();
  return true;
}

void ConversionExceptions::Met(v8::Local<v8::Value> exception, int count) {
  if (count <= 0) return;
  // Thrown again here, so that the record describes it as any other.
  isolate_->ThrowException(exception);
  Caught();
  count_ += count - 1;
}

ConversionExceptions::~ConversionExceptions() {
  Caught();
  if (terminated_ || count_ == 0) return;
  if (scriptOnStack_) {
    // Once this try/catch is gone, so that the script's own catches it.
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Value> first = first_.Get(isolate_);
    tryCatch_.reset();
    isolate_->ThrowException(first);
    return;
  }
  QString line = QStringLiteral("%1: %2").arg(QString::fromUtf8(what_), text_);
  if (count_ > 1) line += QStringLiteral(" (and %1 more)").arg(count_ - 1);
  if (!consequence_.isEmpty()) line += QStringLiteral("; ") + consequence_;
  LogConversion(line);
}

}  // namespace halvorn
