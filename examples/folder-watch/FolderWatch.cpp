/*
 * Turns calls from script into list rows, a status text and lines on standard output. Once
 * awakeFromNib has published the two functions, script drives the window through them. Both pass
 * their arguments through StringArguments before touching a widget, so a refused call shows and
 * prints nothing.
 */
#include "FolderWatch.h"

#include <QDateTime>

#include <cstdio>


namespace {

const halvorn::NibClassRegistration<FolderWatch> registration("FolderWatch");

void PrintLine(const QString& line) {
  // Flushed per line, since stdout into a pipe is block-buffered.
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

// The string arguments of a native call, or a TypeError for script.
bool StringArguments(const v8::FunctionCallbackInfo<v8::Value>& info, int count, QStringList* out) {
  v8::Isolate* isolate = info.GetIsolate();
  for (int i = 0; i < count; ++i) {
    // Missing and non-string arguments fail alike; extra ones are ignored. On failure out may
    // already hold earlier strings, and the TypeError is pending, so callers return at once.
    if (i >= info.Length() || !info[i]->IsString()) {
      const QString message = QStringLiteral("expected %1 string argument(s)").arg(count);
      isolate->ThrowException(v8::Exception::TypeError(halvorn::v8Value(message).As<v8::String>()));
      return false;
    }
    out->append(halvorn::stringWithV8String(info[i].As<v8::String>()));
  }
  return true;
}

}  // namespace

void FolderWatch::awakeFromNib() {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  // The conversions below need an open handle scope and an entered context.
  v8::HandleScope handleScope(isolate);
  v8::Local<v8::Context> context = halvorn::NodeJS::mainContext();
  v8::Context::Scope contextScope(context);

  report_ = halvorn::NodeJSFunction::functionWithBlock([this](const auto& info) { return report(info); });
  setStatus_ = halvorn::NodeJSFunction::functionWithBlock([this](const auto& info) { return setStatus(info); });
  v8::Local<v8::Object> api = v8::Object::New(isolate);
  api->Set(context, halvorn::v8Value("report"), report_->v8Value()).Check();
  api->Set(context, halvorn::v8Value("setStatus"), setStatus_->v8Value()).Check();
  context->Global()->Set(context, halvorn::v8Value("folderWatch"), api).Check();
}

void FolderWatch::clearList() {
  if (changeList_) changeList_->clear();
}

v8::Local<v8::Value> FolderWatch::report(const v8::FunctionCallbackInfo<v8::Value>& info) {
  QStringList args;
  if (!StringArguments(info, 2, &args)) return {};
  // The three-argument arg() substitutes in one pass, so a "%1" inside a name stays as it is.
  const QString row = QStringLiteral("%1  %2  %3")
                          .arg(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")),
                               args[0].leftJustified(7), args[1]);
  if (changeList_) {
    // At 1000 rows this makes 1001, and the loop drops row 0, the oldest; takeItem hands over
    // ownership, hence the delete.
    changeList_->addItem(row);
    while (changeList_->count() > kMaxRows) delete changeList_->takeItem(0);
    changeList_->scrollToBottom();
  }
  PrintLine(QStringLiteral("%1 %2").arg(args[0], args[1]));
  return {};
}

v8::Local<v8::Value> FolderWatch::setStatus(const v8::FunctionCallbackInfo<v8::Value>& info) {
  QStringList args;
  if (!StringArguments(info, 1, &args)) return {};
  if (statusLabel_) statusLabel_->setText(args[0]);
  PrintLine(args[0]);
  return {};
}
