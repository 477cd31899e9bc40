// Console › Start Debugger: node's inspector on request, on a free loopback
// port, for DevTools to attach.

#include <v8.h>

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMainWindow>

#include "AppDelegate.h"
#include "OutputPane.h"
#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"

namespace {

// The inspector's WebSocket URL, started on a free port of 127.0.0.1 when it
// does not run yet; empty when it cannot listen.
QString InspectorUrl(QString* why) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  halvorn::NodeJSError error;
  v8::Local<v8::Value> url = halvorn::NodeJS::eval(
      QStringLiteral("(() => {"
                     "  const inspector = process.mainModule.require('inspector');"
                     "  if (inspector.url() === undefined) inspector.open(0, '127.0.0.1', false);"
                     "  return inspector.url() || '';"
                     "})()"),
      QStringLiteral("<debugger>"), {}, &error);
  if (url.IsEmpty() || !url->IsString()) {
    *why = error ? error.localizedDescription() : QStringLiteral("no inspector");
    return {};
  }
  return QString::fromUtf8(*v8::String::Utf8Value(isolate, url));
}

}  // namespace

void AppDelegate::startDebugger(QObject* sender) {
  QString why;
  const QString webSocketUrl = InspectorUrl(&why);
  if (webSocketUrl.isEmpty()) {
    halvorn::Log("Start Debugger: %s", qPrintable(why.isEmpty() ? QStringLiteral("cannot listen") : why));
    if (outputPane_) {
      outputPane_->notify(
          QStringLiteral("Cannot start the debugger: %1\n").arg(why.isEmpty() ? QStringLiteral("cannot listen") : why));
    }
    return;
  }
  // What node's /json/list gives DevTools for this target.
  const QString address = webSocketUrl.mid(QStringLiteral("ws://").size());
  const QString devToolsUrl =
      QStringLiteral("devtools://devtools/bundled/js_app.html?experiments=true&v8only=true&ws=") + address;
  QGuiApplication::clipboard()->setText(devToolsUrl);
  if (outputPane_) {
    outputPane_->notify(
        QStringLiteral("Debugger listening on %1\nDevTools (copied to the clipboard): %2\n").arg(webSocketUrl, devToolsUrl));
  }
  auto* action = qobject_cast<QAction*>(sender);
  if (!action && window()) action = window()->findChild<QAction*>(QStringLiteral("startDebugger"));
  if (action) {
    action->setText(QStringLiteral("&Debugger Running on %1 (Copy URL)").arg(address.section(QLatin1Char('/'), 0, 0)));
  }
}
