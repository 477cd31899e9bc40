#include "halvorn/platform/Application.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace halvorn {

namespace {
// Per process, as Qt's own application object is (one QApplication per
// process). Made on first use, by the framework's entry or by a main that
// sets a delegate before it, and never destroyed: the process ends inside
// the combined loop, and the windows and controllers it owns hold engine
// handles that must not be let go once the engine is gone, as they would be
// by destructors run at exit.
Application* gSharedApplication = nullptr;

bool IsPrimaryType(Qt::WindowType type) { return type == Qt::Window || type == Qt::Dialog; }

// Qt's window behind a top-level widget: the widget gets its own close event,
// and that one is the one that counts.
bool IsWidgetWindow(const QObject* object) { return object->inherits("QWidgetWindow"); }

bool IsPrimaryWindow(const QWidget* widget) {
  if (!widget->isWindow() || widget->parentWidget() || !IsPrimaryType(widget->windowType()) ||
      !widget->testAttribute(Qt::WA_QuitOnClose)) {
    return false;
  }
  const QWindow* handle = widget->windowHandle();
  return !handle || !handle->transientParent();
}

bool IsPrimaryWindow(const QWindow* window) {
  return window->isTopLevel() && !window->transientParent() && IsPrimaryType(window->type()) &&
         !IsWidgetWindow(window);
}

bool IsVisiblePrimaryWindow(const QObject* object) {
  if (object->isWidgetType()) {
    const auto* widget = static_cast<const QWidget*>(object);
    return widget->isVisible() && IsPrimaryWindow(widget);
  }
  if (object->isWindowType()) {
    const auto* window = static_cast<const QWindow*>(object);
    return window->isVisible() && IsPrimaryWindow(window);
  }
  return false;
}

// Whether closing `object` leaves no visible primary window: then, and only
// then, the close is a quit request.
bool ClosesTheLastPrimaryWindow(const QObject* object) {
  if (!IsVisiblePrimaryWindow(object)) return false;
  for (const QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget != object && IsVisiblePrimaryWindow(widget)) return false;
  }
  for (const QWindow* window : QGuiApplication::topLevelWindows()) {
    if (window != object && IsVisiblePrimaryWindow(window)) return false;
  }
  return true;
}

// While the QApplication is made: Qt ends a process it cannot give a window
// system with a fatal message that suggests reinstalling, and an abort (a
// core dump, status 134). A program started with no display ends instead
// with a message that says what is missing, and status 1.
const char* gProgramName = "halvorn";
QtMessageHandler gPreviousMessageHandler = nullptr;

void NoWindowSystemMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg || !message.contains(QLatin1String("platform plugin"))) {
    if (gPreviousMessageHandler) gPreviousMessageHandler(type, context, message);
    return;
  }
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  const QByteArray display = qgetenv("DISPLAY");
  if (platform.isEmpty() || platform.startsWith("xcb")) {
    if (display.isEmpty()) {
      std::fprintf(stderr, "%s: cannot open a window: DISPLAY is not set (no X display to show it on)\n", gProgramName);
    } else {
      std::fprintf(stderr, "%s: cannot open a window: cannot connect to the X display \"%s\"\n", gProgramName,
                   display.constData());
    }
  } else {
    std::fprintf(stderr, "%s: cannot open a window: Qt's platform \"%s\" (QT_QPA_PLATFORM) could not start\n",
                 gProgramName, platform.constData());
  }
  std::fprintf(stderr, "%s: QT_QPA_PLATFORM=offscreen runs it without a window\n", gProgramName);
  std::fflush(stderr);
  // Inside Qt's constructor: nothing may run at exit.
  std::_Exit(1);
}

}  // namespace

Application* Application::sharedApplication(int argc, const char* const* argv) {
  if (!gSharedApplication) gSharedApplication = new Application(argc, argv);
  return gSharedApplication;
}

Application::Application(int argc, const char* const* argv)
    : exitFunction_([](int status) { std::exit(status); }) {
  for (int i = 0; i < argc; ++i) arguments_.emplace_back(argv[i]);
  if (arguments_.empty()) arguments_.emplace_back("halvorn");
  for (std::string& argument : arguments_) argumentPointers_.push_back(argument.data());
  argumentPointers_.push_back(nullptr);
  argc_ = static_cast<int>(arguments_.size());
  const char* slash = std::strrchr(arguments_.front().c_str(), '/');
  gProgramName = slash ? slash + 1 : arguments_.front().c_str();
  gPreviousMessageHandler = qInstallMessageHandler(NoWindowSystemMessage);
  qApplication_ = std::make_unique<QApplication>(argc_, argumentPointers_.data());
  qInstallMessageHandler(gPreviousMessageHandler);
  gPreviousMessageHandler = nullptr;
  // Quitting is the delegate's decision, never a side effect of a closed window.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  // On the application, the filter sees every close event; it acts on those
  // of the last primary window only.
  qApplication_->installEventFilter(this);
}

Application::~Application() = default;

void Application::finishLaunching() {
  if (delegate_) delegate_->applicationWillFinishLaunching();
  if (delegate_) delegate_->applicationDidFinishLaunching();
}

void Application::terminate() {
  if (delegate_ && delegate_->applicationShouldTerminate() == TerminateReply::TerminateCancel) return;
  if (delegate_) delegate_->applicationWillTerminate();
  exitFunction_(0);
}

bool Application::eventFilter(QObject* watched, QEvent* event) {
  const bool quitRequest = (event->type() == QEvent::Quit && watched == qApplication_.get()) ||
                           (event->type() == QEvent::Close && ClosesTheLastPrimaryWindow(watched));
  if (!quitRequest) return QObject::eventFilter(watched, event);
  // Ignored and kept from the window: if the delegate cancels, it stays open.
  event->ignore();
  terminate();
  return true;
}

}  // namespace halvorn
