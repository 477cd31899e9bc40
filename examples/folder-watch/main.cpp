// Folder Watch: lists what changes in a folder. Everything is in main.js and
// the window's controller (FolderWatch.cpp).
#include "halvorn/Halvorn.h"

int main(int argc, char* argv[]) { return NodeJSApplicationMain(argc, argv); }
