// The smallest Halvorn application, built without CMake:
//   g++ -std=c++17 hello.cpp $(pkg-config --cflags --libs halvorn) -o bin/hello
// with its main.js in share/hello/ beside bin/ (or in hello.resources/ beside
// the executable). It prints the engine's version, then main.js says hello.
#include <v8.h>

#include <cstdio>

#include "halvorn/Halvorn.h"

int main(int argc, char* argv[]) {
  std::printf("V8 %s\n", v8::V8::GetVersion());
  std::fflush(stdout);
  return NodeJSApplicationMain(argc, argv);
}
