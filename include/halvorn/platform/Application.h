// The application object of a Halvorn program: one QApplication with a
// delegate that hears of the launch and is asked before the program quits.
#pragma once

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvorn/Export.h"

class QApplication;

namespace halvorn {

enum class TerminateReply : unsigned { TerminateCancel = 0, TerminateNow = 1 };

// Every handler has a default that does nothing (or answers TerminateNow).
class HALVORN_EXPORT ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationWillFinishLaunching() {}
  virtual void applicationDidFinishLaunching() {}
  virtual TerminateReply applicationShouldTerminate() { return TerminateReply::TerminateNow; }
  virtual void applicationWillTerminate() {}
};

// Quit requests reach terminate() from: terminate() itself, the "terminate"
// action of a loaded user-interface file, SIGINT and SIGTERM (served by the
// combined loop), the platform's own quit request (QEvent::Quit), and the
// close of the last visible primary window. Primary windows are the ones Qt
// counts for its last-window-closed rule: top-level, without a parent or
// transient parent, of type Qt::Window or Qt::Dialog (no popup, menu, tool
// window, tooltip or splash screen) and not opted out with
// Qt::WA_QuitOnClose off. Every other close (menus, dialogs, message boxes,
// tooltips, a second window while another primary window stays visible) is an
// ordinary close and never asks the delegate. When the delegate cancels a
// quit requested by a close, the window stays open. Qt's own
// quitOnLastWindowClosed is off: quitting is always the delegate's decision.
class HALVORN_EXPORT Application : public QObject {
  Q_OBJECT
 public:
  // Creates the application object on first use, with its own copy of the
  // arguments: Qt's option parsing never changes what the caller keeps.
  // Later calls return the same object; the arguments are then ignored.
  static Application* sharedApplication(int argc = 0, const char* const* argv = nullptr);

  // Not owned. nullptr for none.
  void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
  ApplicationDelegate* delegate() const { return delegate_; }

  // Completes the launch: the delegate of this moment hears
  // applicationWillFinishLaunching, then applicationDidFinishLaunching.
  void finishLaunching();

  // A quit request: asks the delegate; on TerminateNow tells it
  // applicationWillTerminate and ends the process with status 0, so it does
  // not return. Returns when the delegate cancelled.
  void terminate();

  // How terminate() ends the process; by default std::exit. The host replaces
  // it with the runtime's own exit so that the runtime shuts down the way
  // process.exit() does.
  void setExitFunction(std::function<void(int)> exitFunction) { exitFunction_ = std::move(exitFunction); }

  QApplication* qApplication() const { return qApplication_.get(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Application(int argc, const char* const* argv);
  ~Application() override;

  std::vector<std::string> arguments_;
  std::vector<char*> argumentPointers_;
  int argc_ = 0;
  std::unique_ptr<QApplication> qApplication_;
  ApplicationDelegate* delegate_ = nullptr;
  std::function<void(int)> exitFunction_;
};

}  // namespace halvorn
