// halvorn-run SCRIPT [ARGS...]: runs SCRIPT as node would, under Halvorn's
// combined loop. A Halvorn application without a user-interface file.
#include <cstdlib>

#include "halvorn/NodeJS.h"

int main(int argc, char* argv[]) {
  // A tool for terminals: without a display Qt runs headless.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  return NodeJSApplicationMain(argc, argv);
}
