#include "halvorn/Assert.h"
#include "halvorn/Log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace halvorn {
namespace {

// The process's own name as the C library keeps it (from argv[0], for the
// life of the process): nothing of ours to own, and usable from any thread,
// before the application object exists and after the runtime is gone.
std::string ProgramName() {
  const char* name = program_invocation_short_name;
  return name && *name ? name : "halvorn";
}

// A path as the project names it: from its subsystem folder on.
const char* ProjectPath(const char* file) {
  for (const char* root : {"/src/", "/include/", "/console-app/", "/examples/", "/tests/"}) {
    if (const char* at = std::strstr(file, root)) return at + 1;
  }
  return file;
}

void WriteLine(const std::string& message) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  std::string line = std::string(stamp) + "." + std::to_string(now.tv_usec / 1000 + 1000).substr(1) + " " +
                     ProgramName() + "[" + std::to_string(getpid()) + "] " + message;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write, so that lines from several threads never interleave; the C
  // stream is flushed first so that earlier output stays in front.
  std::fflush(stderr);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      usleep(1000);
      continue;
    }
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(message.data(), message.size() + 1, format, args);
  va_end(args);
  WriteLine(message);
}

void AssertionFailed(const char* condition, const char* function, const char* file, int line) {
  Log("Assertion failed: (%s), function %s, file %s, line %d.", condition, function, ProjectPath(file), line);
  std::abort();
}

}  // namespace halvorn
