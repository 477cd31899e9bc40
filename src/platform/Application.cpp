#include "halvorn/platform/Application.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEvent>

#include <cstdlib>

namespace halvorn {

namespace {
Application* gSharedApplication = nullptr;
}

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
  qApplication_ = std::make_unique<QApplication>(argc_, argumentPointers_.data());
  // Quitting is the delegate's decision, never a side effect of a closed window.
  QGuiApplication::setQuitOnLastWindowClosed(false);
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

void Application::treatCloseAsQuitRequest(QObject* window) { window->installEventFilter(this); }

bool Application::eventFilter(QObject* watched, QEvent* event) {
  const bool quitRequest = (event->type() == QEvent::Close && watched != qApplication_.get()) ||
                           (event->type() == QEvent::Quit && watched == qApplication_.get());
  if (!quitRequest) return QObject::eventFilter(watched, event);
  event->ignore();
  terminate();
  return true;
}

}  // namespace halvorn
