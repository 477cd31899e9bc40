// Windows of every kind for the close tests of halvorn-testhost, reachable
// from script as halvornTest.open(kind), halvornTest.close(kind) and
// halvornTest.visible(kind). Kinds: "main" (the .ui file's window), "second"
// (another window without parent), "dialog" and "messageBox" (with the main
// window as parent), "parentlessMessageBox", "tool", "splash", "menu" (a
// popup menu of the main window), "tooltip". Also halvornTest.fatal(): the
// facade's fatal path (an evaluation with an error record that the engine
// cannot continue), which ends the process with status 3; and
// halvornTest.widgetClass(name): the class of the main window's widget of that
// object name, undefined when there is none.
#include "TestHostWindows.h"

#include "halvorn/NodeJS.h"

#include <QApplication>
#include <QDialog>
#include <QHash>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QSplashScreen>
#include <QToolTip>
#include <QWidget>

namespace {

QHash<QString, QPointer<QWidget>>& Windows() {
  static QHash<QString, QPointer<QWidget>> windows;
  return windows;
}

QWidget* MainWindow() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->objectName() == QLatin1String("window")) return window;
  }
  return nullptr;
}

QString Kind(const v8::FunctionCallbackInfo<v8::Value>& info) {
  return QString::fromUtf8(*v8::String::Utf8Value(info.GetIsolate(), info[0]));
}

QWidget* Make(const QString& kind, QWidget* main) {
  if (kind == QLatin1String("second")) return new QWidget;
  if (kind == QLatin1String("dialog")) return new QDialog(main);
  if (kind == QLatin1String("messageBox")) {
    return new QMessageBox(QMessageBox::Information, QStringLiteral("note"), QStringLiteral("x"), QMessageBox::Ok, main);
  }
  if (kind == QLatin1String("parentlessMessageBox")) {
    return new QMessageBox(QMessageBox::Information, QStringLiteral("note"), QStringLiteral("x"), QMessageBox::Ok);
  }
  if (kind == QLatin1String("tool")) return new QWidget(nullptr, Qt::Tool);
  if (kind == QLatin1String("splash")) return new QSplashScreen;
  if (kind == QLatin1String("menu")) {
    auto* menu = new QMenu(main);
    menu->addAction(QStringLiteral("an item"));
    return menu;
  }
  return nullptr;
}

void Open(const v8::FunctionCallbackInfo<v8::Value>& info) {
  const QString kind = Kind(info);
  QWidget* main = MainWindow();
  if (kind == QLatin1String("tooltip")) {
    QToolTip::showText(main->mapToGlobal(QPoint(20, 20)), QStringLiteral("a tip"), main);
    return;
  }
  QWidget* window = Make(kind, main);
  if (!window) return;
  window->setAttribute(Qt::WA_DeleteOnClose, false);
  window->resize(200, 120);
  Windows().insert(kind, window);
  if (auto* menu = qobject_cast<QMenu*>(window)) {
    menu->popup(main->mapToGlobal(QPoint(10, 10)));
  } else {
    window->show();
  }
}

void Close(const v8::FunctionCallbackInfo<v8::Value>& info) {
  const QString kind = Kind(info);
  if (kind == QLatin1String("tooltip")) {
    QToolTip::hideText();
    return;
  }
  QWidget* window = kind == QLatin1String("main") ? MainWindow() : Windows().value(kind).data();
  if (!window) return;
  // Dialogs end the way their buttons end them.
  if (auto* dialog = qobject_cast<QDialog*>(window)) {
    dialog->done(QDialog::Rejected);
  } else {
    window->close();
  }
}

void Visible(const v8::FunctionCallbackInfo<v8::Value>& info) {
  const QString kind = Kind(info);
  bool visible = false;
  if (kind == QLatin1String("tooltip")) {
    visible = QToolTip::isVisible();
  } else if (QWidget* window = kind == QLatin1String("main") ? MainWindow() : Windows().value(kind).data()) {
    visible = window->isVisible();
  }
  info.GetReturnValue().Set(visible);
}

void WidgetClass(const v8::FunctionCallbackInfo<v8::Value>& info) {
  QWidget* main = MainWindow();
  const QString name = Kind(info);
  QWidget* widget = !main || main->objectName() == name ? main : main->findChild<QWidget*>(name);
  if (!widget) return;
  info.GetReturnValue().Set(
      v8::String::NewFromUtf8(info.GetIsolate(), widget->metaObject()->className()).ToLocalChecked());
}

void Fatal(const v8::FunctionCallbackInfo<v8::Value>& info) {
  info.GetIsolate()->TerminateExecution();
  halvorn::NodeJSError error;
  halvorn::NodeJS::eval(QStringLiteral("1+1"), QStringLiteral("<fatal>"), {}, &error);
}

}  // namespace

void InstallWindowTestFunctions(v8::Local<v8::Context> context, v8::Local<v8::Object> object) {
  v8::Isolate* isolate = context->GetIsolate();
  const std::pair<const char*, v8::FunctionCallback> functions[] = {
      {"open", Open}, {"close", Close}, {"visible", Visible}, {"fatal", Fatal}, {"widgetClass", WidgetClass}};
  for (const auto& [name, callback] : functions) {
    object->Set(context, v8::String::NewFromUtf8(isolate, name).ToLocalChecked(),
                v8::Function::New(context, callback).ToLocalChecked())
        .Check();
  }
}
