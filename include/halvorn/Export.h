// Marks the declarations that make up Halvorn's public interface. The library
// is built with hidden visibility, so only what carries this mark is visible
// to applications; everything else stays inside the shared object.
#pragma once

#define HALVORN_EXPORT __attribute__((visibility("default")))
