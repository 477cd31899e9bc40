// What the value bridge needs of the layers above it, without naming them: the
// bridge depends on V8, node's Buffer and Qt only. The objects layer supplies
// the one implementation (objects/BridgeEmbedding.cpp) when the library loads,
// before any conversion can run.
#pragma once

#include <v8.h>

#include <QVariant>

namespace halvorn::bridge {

class Embedding {
 public:
  virtual ~Embedding() = default;

  // A script function as fromV8Value gives it: a variant holding a function
  // object that wraps it.
  virtual QVariant FunctionVariant(v8::Local<v8::Function> function) const = 0;

  // Whether `value` holds a function object (a std::shared_ptr to
  // NodeJSFunction or to a subclass made by its factories); if so, `function`
  // is set to its function, or to an empty handle for a null pointer.
  virtual bool FunctionOf(const QVariant& value, v8::Local<v8::Value>* function) const = 0;

  // A context node knows, for values only node makes (Buffers) when the
  // caller's context is not one of node's. Empty before the host has one.
  virtual v8::Local<v8::Context> NodeContext(v8::Isolate* isolate) const = 0;
};

// Set once; the implementation lives as long as the library.
void InstallEmbedding(const Embedding* embedding);
const Embedding& InstalledEmbedding();

}  // namespace halvorn::bridge
