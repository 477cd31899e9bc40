// halvorn-testhost's windows for the close tests (TestHostWindows.cpp).
#pragma once

#include <v8.h>

// Adds open, close and visible to `object` (the script's halvornTest).
void InstallWindowTestFunctions(v8::Local<v8::Context> context, v8::Local<v8::Object> object);
