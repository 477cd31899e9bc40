#include <uv.h>

#include <QByteArray>
#include <QDir>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "../runtime/Runtime.h"
#include "HostState.h"
#include "NodeMain.h"
#include "Watchdog.h"
#include "halvorn/Assert.h"
#include "halvorn/Log.h"
#include "halvorn/NodeJS.h"
#include "halvorn/platform/Bundle.h"
#include "platform/MainThread.h"

namespace {

// Reallocation with free-on-zero semantics over the C allocator; every block
// libuv ever holds comes from here, and so does the runtime's argument vector.
void* MemAlloc(void* block, long size) {
  if (size != 0) return std::realloc(block, static_cast<size_t>(size));
  std::free(block);
  return nullptr;
}

void* UvMalloc(size_t size) { return MemAlloc(nullptr, static_cast<long>(size)); }
void* UvRealloc(void* block, size_t size) { return MemAlloc(block, static_cast<long>(size)); }
void UvFree(void* block) { MemAlloc(block, 0); }
void* UvCalloc(size_t count, size_t size) {
  if (size != 0 && count > static_cast<size_t>(LONG_MAX) / size) return nullptr;
  void* block = MemAlloc(nullptr, static_cast<long>(count * size));
  if (block) std::memset(block, 0, count * size);
  return block;
}

QByteArray ModulePath(const QString& resourcePath) {
  QByteArray path = QDir(resourcePath).filePath(QStringLiteral("lib")).toUtf8();
  if (const char* previous = std::getenv("NODE_PATH")) path += QByteArray(":") + previous;
  return path;
}

}  // namespace

int NodeJSApplicationMain(int argc, const char* const argv[]) {
  // Qt sees no application argument: they are the script's, and Qt would act
  // on some of them (-platform, -style, -reverse, ...). Qt's configuration
  // comes from the environment (QT_QPA_PLATFORM, DISPLAY, QT_STYLE_OVERRIDE).
  halvorn::Application* application = halvorn::Application::sharedApplication(argc >= 1 ? 1 : 0, argv);
  application->setExitFunction([](int status) { halvorn::host::ExitProcess(status); });
  // Refused only for a missing function; libuv's own allocator then serves.
  if (const int status = uv_replace_allocator(UvMalloc, UvRealloc, UvCalloc, UvFree); status != 0) {
    halvorn::Log("NodeJSApplicationMain: libuv keeps its own allocator (%s)", uv_strerror(status));
  }

  HALVORN_ASSERT(argc >= 1);

  const std::optional<halvorn::Bundle> bundle = halvorn::Bundle::mainBundle();
  const QByteArray mainScriptPath =
      bundle ? QDir(bundle->resourcePath()).filePath(QStringLiteral("main.js")).toUtf8() : QByteArray("main.js");

  const int count = argc + 1;
  auto** vector = static_cast<char**>(MemAlloc(nullptr, static_cast<long>(sizeof(char*)) * count));
  if (!vector) {
    halvorn::Log("NodeJSApplicationMain: cannot allocate the argument vector");
    return 1;
  }
  vector[0] = const_cast<char*>(argv[0]);
  vector[1] = const_cast<char*>(mainScriptPath.constData());
  for (int i = 1; i < argc; ++i) vector[i + 1] = const_cast<char*>(argv[i]);

  setenv("NODE_MODULE_CONTEXTS", "1", 1);
  halvorn::runtime::StartOptions options;
  // Lambdas, not the functions themselves: a std::function holding a function
  // pointer would export the pointer type's typeinfo from the library.
  options.loop = [](halvorn::runtime::LoopArguments& arguments) { halvorn::host::NodeMain(arguments); };
  options.debuggerPaused = [](bool paused) { halvorn::host::DebuggerPaused(paused); };
  if (bundle) {
    setenv("NODE_PATH", ModulePath(bundle->resourcePath()).constData(), 1);
    options.libraryPath = QDir(bundle->resourcePath()).filePath(QStringLiteral("lib")).toStdString();
  }

  const int result = halvorn::runtime::Start(count, vector, options);

  MemAlloc(vector, 0);
  return result;
}

namespace halvorn {

void exitProcess(int status) {
  platform::RequireMainThread("halvorn::exitProcess");
  host::ExitProcessAsScriptDoes(status);
}

}  // namespace halvorn
