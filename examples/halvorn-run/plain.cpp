// halvorn-run-plain SCRIPT [ARGS...]: the same runtime layer as halvorn-run
// with the default loop hook, no Qt. The baseline of the loop benchmarks.
#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/Runtime.h"

int main(int argc, char* argv[]) {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string mainScript = (n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0])) +
                           ".resources/main.js";
  std::vector<char*> args{argv[0], mainScript.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  return halvorn::runtime::Start(static_cast<int>(args.size()), args.data());
}
