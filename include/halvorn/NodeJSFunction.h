// NodeJSFunction: a callable that joins native code and script, both ways.
//
// An object is one of three kinds, fixed by the initialiser it gets:
//   script-function wrapper  holds a function script made; native code calls
//                            it (functionWithFunction, functionFromString, and
//                            fromV8Value of a script function make these).
//   block wrapper            makes a native closure (a Block) callable from
//                            script; script calls arrive at the closure.
//   plain-function wrapper   makes a plain v8::FunctionCallback callable from
//                            script; script calls reach it directly.
// In every kind the object holds its script function in one v8::Global, so the
// function lives at least as long as the object. Hand it to script with
// v8Value() (also what the value bridge does with a
// QVariant::fromValue(std::shared_ptr<NodeJSFunction>)).
//
// Ownership:
//  - The object owns its function handle and its copy of the block, and lets
//    go of both when it is destroyed. Script references to the function do not
//    keep the object alive.
//  - So keep a block wrapper for as long as script may call its function. A
//    call that comes after the wrapper is gone runs nothing native: it throws a
//    script Error "native function called after its NodeJSFunction wrapper was
//    destroyed".
//  - A plain-function wrapper may go while script still holds its function:
//    calls still reach the plain function. Its data pointer (when none was given,
//    the wrapper's own address, which is then stale) is not owned by anyone
//    here; its owner keeps it valid for as long as script can call the function.
//
// Everything here runs on the main thread, inside a script context, with a
// handle scope open in the caller. Results are handles in the caller's scope.
#pragma once

#include <v8.h>

#include <QString>

#include <functional>
#include <memory>
#include <type_traits>

#include "halvorn/Export.h"
#include "halvorn/NodeJSError.h"

namespace halvorn {

class HALVORN_EXPORT NodeJSFunction {
 public:
  // The closure of a block wrapper. It gets the engine's information on the
  // call (receiver, arguments; its Data() is the framework's own) and returns
  // the call's result; an empty handle gives undefined. To fail, it throws a
  // script exception (isolate->ThrowException) and returns an empty handle; a
  // C++ exception that leaves it is turned into a script Error with its text.
  using Block = std::function<v8::Local<v8::Value>(const v8::FunctionCallbackInfo<v8::Value>&)>;

  // --- Factories. Each makes an object of type T (NodeJSFunction or a class
  // derived from it, default-constructible), initialised as its name says.

  template <typename T = NodeJSFunction>
  static std::shared_ptr<T> functionWithFunction(v8::Local<v8::Function> function);

  template <typename T = NodeJSFunction>
  static std::shared_ptr<T> functionWithBlock(Block block);

  // With a null data pointer: the function's Data() is the wrapper's address.
  template <typename T = NodeJSFunction>
  static std::shared_ptr<T> functionWithCFunction(v8::FunctionCallback function);

  template <typename T = NodeJSFunction>
  static std::shared_ptr<T> functionWithCFunction(v8::FunctionCallback function, void* data);

  // Evaluates `source` in the main context (or in `context`, entered after it)
  // and wraps the function it yields. The source is trimmed of white space at
  // both ends; one that then begins with "function" is put in parentheses, so a
  // declaration becomes an expression. The evaluation runs the code, side
  // effects included. Null on failure, with `error` (when given) holding
  // "empty source" (nothing is evaluated), the facade's record of a compile or
  // run failure, or "CompileError: not a function".
  template <typename T = NodeJSFunction>
  static std::shared_ptr<T> functionFromString(const QString& source, const QString& origin,
                                               v8::Local<v8::Context> context, NodeJSError* error);
  template <typename T = NodeJSFunction>
  static std::shared_ptr<T> functionFromString(const QString& source, const QString& origin, NodeJSError* error);
  template <typename T = NodeJSFunction>
  static std::shared_ptr<T> functionFromString(const QString& source, NodeJSError* error);

  // An object of no kind yet: give it one of the initialisers below, once.
  NodeJSFunction() = default;
  virtual ~NodeJSFunction();
  NodeJSFunction(const NodeJSFunction&) = delete;
  NodeJSFunction& operator=(const NodeJSFunction&) = delete;

  // --- Initialisers. Each may be used once per object, on an object that has
  // no function yet (asserted).

  // Holds `function` (an empty handle leaves the object without one).
  void initWithFunction(v8::Local<v8::Function> function);

  // Makes a new function, in the current context, whose calls run `block` (a
  // copy of it, owned by this object). `block` must not be empty (asserted).
  void initWithBlock(Block block);

  // Makes a new function, in the current context, whose calls run `function`
  // with Data() an External of `data`, or of this object's address when `data`
  // is null.
  void initWithCFunction(v8::FunctionCallback function, void* data);

  // --- Calls from native code. Each enters the function's own context, runs
  // inside a script entry (node's ticks and promise jobs run when the outermost
  // one returns) and catches what the function throws: nothing propagates to
  // script frames below, and a call never ends the process. On failure the
  // result is empty and `error` (when given) holds the record of the exception.
  // The object must hold a function (asserted).

  // `thisObject` empty: the function itself is the receiver. Given but not an
  // object: the function is not called and `error` holds "thisObject is not an
  // object". `arguments` may be null when `count` is 0.
  v8::Local<v8::Value> callWithV8Arguments(const v8::Local<v8::Value>* arguments, int count,
                                           v8::Local<v8::Value> thisObject, NodeJSError* error);
  // The function itself as receiver.
  v8::Local<v8::Value> callWithV8Arguments(const v8::Local<v8::Value>* arguments, int count, NodeJSError* error);
  // No arguments.
  v8::Local<v8::Value> callWithThisObject(v8::Local<v8::Value> thisObject, NodeJSError* error);
  // No arguments, the function itself as receiver.
  v8::Local<v8::Value> callAndSetError(NodeJSError* error);
  // No arguments, the function itself as receiver; a failure is logged as
  // "error in <this signature>: <record>".
  v8::Local<v8::Value> call();

  // The function, a new handle to the same object every time; empty when the
  // object holds none.
  v8::Local<v8::Value> v8Value() const;

  // The held handle itself. It stays this object's: do not reset it, and do not
  // use it after the object is gone.
  const v8::Global<v8::Function>& function() const { return function_; }

  // The engine's text of the function (Function.prototype.toString, whatever
  // the function's own toString says), or "<null>" when it holds none.
  QString description() const;

 private:
  struct Liveness;

  static void InvocationProxy(const v8::FunctionCallbackInfo<v8::Value>& info);
  static v8::Local<v8::Function> FunctionFromSource(const QString& source, const QString& origin,
                                                    v8::Local<v8::Context> context, NodeJSError* error);
  v8::Local<v8::Function> NewFunction(v8::FunctionCallback callback, v8::Local<v8::Value> data);

  v8::Global<v8::Function> function_;
  // Shared with the calls running it, so that a block that lets go of its own
  // wrapper finishes its call.
  std::shared_ptr<const Block> block_;
  // A block wrapper's link to its function's calls: it outlives this object
  // until the engine collects the function, and tells late calls that this
  // object is gone.
  Liveness* liveness_ = nullptr;
};

template <typename T>
std::shared_ptr<T> NodeJSFunction::functionWithFunction(v8::Local<v8::Function> function) {
  static_assert(std::is_base_of_v<NodeJSFunction, T>, "a factory makes a NodeJSFunction");
  auto object = std::make_shared<T>();
  object->initWithFunction(function);
  return object;
}

template <typename T>
std::shared_ptr<T> NodeJSFunction::functionWithBlock(Block block) {
  static_assert(std::is_base_of_v<NodeJSFunction, T>, "a factory makes a NodeJSFunction");
  auto object = std::make_shared<T>();
  object->initWithBlock(std::move(block));
  return object;
}

template <typename T>
std::shared_ptr<T> NodeJSFunction::functionWithCFunction(v8::FunctionCallback function) {
  return functionWithCFunction<T>(function, nullptr);
}

template <typename T>
std::shared_ptr<T> NodeJSFunction::functionWithCFunction(v8::FunctionCallback function, void* data) {
  static_assert(std::is_base_of_v<NodeJSFunction, T>, "a factory makes a NodeJSFunction");
  auto object = std::make_shared<T>();
  object->initWithCFunction(function, data);
  return object;
}

template <typename T>
std::shared_ptr<T> NodeJSFunction::functionFromString(const QString& source, const QString& origin,
                                                      v8::Local<v8::Context> context, NodeJSError* error) {
  v8::HandleScope scope(v8::Isolate::GetCurrent());
  v8::Local<v8::Function> function = FunctionFromSource(source, origin, context, error);
  if (function.IsEmpty()) return nullptr;
  return functionWithFunction<T>(function);
}

template <typename T>
std::shared_ptr<T> NodeJSFunction::functionFromString(const QString& source, const QString& origin,
                                                      NodeJSError* error) {
  return functionFromString<T>(source, origin, v8::Local<v8::Context>(), error);
}

template <typename T>
std::shared_ptr<T> NodeJSFunction::functionFromString(const QString& source, NodeJSError* error) {
  return functionFromString<T>(source, QString(), v8::Local<v8::Context>(), error);
}

}  // namespace halvorn
