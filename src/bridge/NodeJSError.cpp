// Error records made from script exceptions and from fixed texts.

#include "halvorn/NodeJSError.h"

#include <QStringList>

namespace halvorn {

const QString NodeJSErrorDomain = QStringLiteral("node.js");
const QString NodeJSLocalizedDescriptionKey = QStringLiteral("NSLocalizedDescription");

namespace {

QString Text(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  const v8::String::Utf8Value view(isolate, value);
  return QString::fromUtf8(ToCString(view));
}

v8::Local<v8::String> Name(v8::Isolate* isolate, const char* name) {
  return v8::String::NewFromUtf8(isolate, name, v8::NewStringType::kInternalized).ToLocalChecked();
}

// What the engine can say about a value without running script.
QString DetailText(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  v8::Local<v8::String> detail;
  if (value.IsEmpty() || !value->ToDetailString(context).ToLocal(&detail)) return QString();
  return QString::fromUtf8(*v8::String::Utf8Value(context->GetIsolate(), detail));
}

// The description of an exception whose text could not be made: what it is,
// and why its text failed when the failure was an exception of its own.
QString UnconvertibleExceptionText(v8::Local<v8::Context> context, v8::Local<v8::Value> exception,
                                   const v8::TryCatch& failure) {
  QString what = DetailText(context, exception);
  if (what.isEmpty()) what = QStringLiteral("an exception");
  const QString why = failure.HasCaught() ? DetailText(context, failure.Exception()) : QString();
  if (why.isEmpty()) return QStringLiteral("%1 (its text could not be made)").arg(what);
  return QStringLiteral("%1 (its text could not be made: %2)").arg(what, why);
}

// The exception as text: an object's "message" property, any other value
// itself, as a string. Getters and toString methods run here; what they throw
// is caught here, so the caller's try/catch keeps the original exception.
QString ExceptionToString(v8::Local<v8::Value>& exception) {
  if (exception.IsEmpty()) return QStringLiteral("undefined");
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::TryCatch failure(isolate);

  v8::Local<v8::Value> value = exception;
  if (exception->IsObject()) {
    v8::Local<v8::Object> object;
    if (!exception->ToObject(context).ToLocal(&object) ||
        !object->Get(context, Name(isolate, "message")).ToLocal(&value)) {
      return UnconvertibleExceptionText(context, exception, failure);
    }
  }
  v8::Local<v8::String> string;
  if (!value->ToString(context).ToLocal(&string)) return UnconvertibleExceptionText(context, exception, failure);
  return QString::fromUtf8(*v8::String::Utf8Value(isolate, string));
}

// The stack trace's text, or a null QString when there is none with text.
QString StackTraceText(v8::Local<v8::Context> context, const v8::TryCatch& tryCatch) {
  v8::Local<v8::Value> stack;
  if (!tryCatch.StackTrace(context).ToLocal(&stack)) return QString();
  const v8::String::Utf8Value view(context->GetIsolate(), stack);
  if (view.length() <= 0 || !*view) return QString();
  return QString::fromUtf8(*view);
}

QVariantMap TryCatchToErrorDict(v8::TryCatch& tryCatch) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  QVariantMap dict;

  const v8::Local<v8::Message> message = tryCatch.Message();
  if (!message.IsEmpty()) {
    dict.insert(QStringLiteral("filename"), Text(isolate, message->GetScriptResourceName()));
    dict.insert(QStringLiteral("lineno"), message->GetLineNumber(context).FromMaybe(0));
    dict.insert(QStringLiteral("sourceline"),
                Text(isolate, message->GetSourceLine(context).FromMaybe(v8::Local<v8::String>())));
  }

  QString description;
  if (tryCatch.HasTerminated()) {
    // The engine's exception is then a placeholder, not a value the script threw.
    description = QStringLiteral("execution terminated");
  } else {
    {
      // A "stack" getter may throw; keep that away from `tryCatch`.
      v8::TryCatch getterFailure(isolate);
      description = StackTraceText(context, tryCatch);
    }
    v8::Local<v8::Value> exception = tryCatch.Exception();
    if (description.isNull() && !exception.IsEmpty()) description = ExceptionToString(exception);
  }
  if (!description.isNull()) dict.insert(NodeJSLocalizedDescriptionKey, description);
  return dict;
}

}  // namespace

NodeJSError::NodeJSError(QString domain, int code, QVariantMap userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

NodeJSError NodeJSError::nodeErrorWithLocalizedDescription(const QString& description) {
  return NodeJSError(NodeJSErrorDomain, 0, {{NodeJSLocalizedDescriptionKey, description}});
}

NodeJSError NodeJSError::errorFromV8TryCatch(v8::TryCatch& tryCatch) {
  NodeJSError error(NodeJSErrorDomain, 0, tryCatch.HasCaught() ? TryCatchToErrorDict(tryCatch) : QVariantMap());
  error.termination_ = tryCatch.HasTerminated();
  return error;
}

QString NodeJSError::fileName() const { return userInfo_.value(QStringLiteral("filename")).toString(); }

int NodeJSError::line() const { return userInfo_.value(QStringLiteral("lineno")).toInt(); }

QString NodeJSError::sourceLine() const { return userInfo_.value(QStringLiteral("sourceline")).toString(); }

QString NodeJSError::localizedDescription() const {
  const auto found = userInfo_.constFind(NodeJSLocalizedDescriptionKey);
  if (found != userInfo_.constEnd()) return found->toString();
  return QStringLiteral("The operation couldn't be completed. (%1 error %2.)").arg(domain_).arg(code_);
}

QString NodeJSError::description() const {
  QStringList entries;
  for (auto it = userInfo_.constBegin(); it != userInfo_.constEnd(); ++it) {
    if (it.key() != NodeJSLocalizedDescriptionKey) entries << it.key() + QLatin1Char('=') + it.value().toString();
  }
  return QStringLiteral("Error Domain=%1 Code=%2 \"%3\" UserInfo={%4}")
      .arg(domain_)
      .arg(code_)
      .arg(localizedDescription(), entries.join(QStringLiteral(", ")));
}

const char* ToCString(const v8::String::Utf8Value& value) { return *value ? *value : "<str conversion failed>"; }

}  // namespace halvorn
