// Ostrelle: an interactive JavaScript console on Halvorn.
#include "halvorn/NodeJS.h"

int main(int argc, char* argv[]) { return NodeJSApplicationMain(argc, argv); }
