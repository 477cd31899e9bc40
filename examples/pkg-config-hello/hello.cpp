// The smallest Halvorn application, built without CMake:
//   g++ -std=c++17 hello.cpp $(pkg-config --cflags --libs halvorn) -o bin/hello
// with its main.js in share/hello/ beside bin/ (or in hello.resources/ beside
// the executable). It prints the engine's version, its delegate says when the
// launch finished, then main.js says hello.
#include <v8.h>

#include <cstdio>

#include "halvorn/Halvorn.h"

// Told when the launch finished: the main user-interface file (none here) is
// loaded, and main.js runs next.
class Launch : public halvorn::ApplicationDelegate {
 public:
  void applicationDidFinishLaunching() override {
    std::printf("launched\n");
    std::fflush(stdout);
  }
};

int main(int argc, char* argv[]) {
  std::printf("V8 %s\n", v8::V8::GetVersion());
  std::fflush(stdout);
  static Launch launch;
  // Qt gets the program's name only, as the entry would give it: the other
  // arguments are the script's.
  halvorn::Application::sharedApplication(argc >= 1 ? 1 : 0, argv)->setDelegate(&launch);
  return NodeJSApplicationMain(argc, argv);
}
