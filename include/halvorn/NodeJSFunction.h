// NodeJSFunction: a callable that joins native code and script, both ways.
//
// An object is one of three kinds, fixed by the factory that makes it:
//   script-function wrapper  holds a function script made; native code calls
//                            it (functionWithFunction, functionFromString, and
//                            fromV8Value of a script function make these).
//   block wrapper            makes a native closure (a Block) callable from
//                            script; script calls arrive at the closure.
//   plain-function wrapper   makes a plain v8::FunctionCallback callable from
//                            script; script calls reach it directly.
// In every kind the object holds its script function in one v8::Global, so the
// function lives at least as long as the object. Hand it to script with
// v8Value() (also what the value bridge does with a QVariant holding a
// std::shared_ptr to this class or to any subclass).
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

#include <QMetaType>
#include <QString>

#include <functional>
#include <memory>
#include <type_traits>

#include "halvorn/Assert.h"
#include "halvorn/Export.h"
#include "halvorn/NodeJSError.h"

namespace halvorn {

class HALVORN_EXPORT NodeJSFunction {
 protected:
  // What only the factories can make: an object exists only as a factory made
  // it. A subclass takes the key in its constructor and hands it on (or writes
  // `using NodeJSFunction::NodeJSFunction;`).
  class ConstructionKey {
    ConstructionKey() {}
    friend class NodeJSFunction;
  };

 public:
  // The closure of a block wrapper. It gets the engine's information on the
  // call (receiver, arguments; its Data() is the framework's own) and returns
  // the call's result; an empty handle gives undefined. To fail, it throws a
  // script exception (isolate->ThrowException) and returns an empty handle; a
  // C++ exception that leaves it is turned into a script Error with its text.
  using Block = std::function<v8::Local<v8::Value>(const v8::FunctionCallbackInfo<v8::Value>&)>;

  // --- Factories. Each makes an object of type T (NodeJSFunction or a class
  // derived from it, constructible from a ConstructionKey) of the kind its
  // name says. New functions are made in the current context.

  // Holds `function` (an empty handle gives an object without a function).
  template <typename T = NodeJSFunction>
  static std::shared_ptr<T> functionWithFunction(v8::Local<v8::Function> function);

  // A new function whose calls run `block` (a copy of it, owned by the
  // object). `block` must not be empty (asserted).
  template <typename T = NodeJSFunction>
  static std::shared_ptr<T> functionWithBlock(Block block);

  // A new function whose calls run `function` with Data() an External of
  // `data`, or of the object's address when `data` is null.
  template <typename T = NodeJSFunction>
  static std::shared_ptr<T> functionWithCFunction(v8::FunctionCallback function, void* data = nullptr);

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

  explicit NodeJSFunction(ConstructionKey);
  virtual ~NodeJSFunction();
  NodeJSFunction(const NodeJSFunction&) = delete;
  NodeJSFunction& operator=(const NodeJSFunction&) = delete;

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
                                           v8::Local<v8::Value> thisObject, NodeJSError* error) const;
  // The function itself as receiver.
  v8::Local<v8::Value> callWithV8Arguments(const v8::Local<v8::Value>* arguments, int count,
                                           NodeJSError* error) const;
  // No arguments.
  v8::Local<v8::Value> callWithThisObject(v8::Local<v8::Value> thisObject, NodeJSError* error) const;
  // No arguments, the function itself as receiver.
  v8::Local<v8::Value> callAndSetError(NodeJSError* error) const;
  // No arguments, the function itself as receiver; a failure is logged as
  // "error in halvorn::NodeJSFunction::call(): <record>".
  v8::Local<v8::Value> call() const;

  // The function, a new handle in the caller's scope (to the same object every
  // time); empty when the object holds none.
  v8::Local<v8::Function> function() const;

  // The function as a script value; empty when the object holds none.
  v8::Local<v8::Value> v8Value() const;

  // The engine's text of the function (Function.prototype.toString, whatever
  // the function's own toString says), or "<null>" when it holds none.
  QString description() const;

 private:
  class State;

  // Also teaches Qt that a std::shared_ptr<T> is a std::shared_ptr to this
  // class, so that the value bridge gives a QVariant holding either its
  // function.
  template <typename T>
  static std::shared_ptr<T> Make();
  static v8::Local<v8::Function> FunctionFromSource(const QString& source, const QString& origin,
                                                    v8::Local<v8::Context> context, NodeJSError* error);
  static void InvocationProxy(const v8::FunctionCallbackInfo<v8::Value>& info);
  // Ends the process with a message naming `function` when called off the
  // main thread (the factories' inline parts open handle scopes first).
  static void RequireMainThread(const char* function);
  // What the factories give the object they made, once.
  void holdFunction(v8::Local<v8::Function> function);
  void holdBlock(Block block);
  void holdCFunction(v8::FunctionCallback function, void* data);

  // The held function, the block and the block's link to its function's
  // calls, which outlives this object until the engine collects the function.
  std::unique_ptr<State> state_;
};

template <typename T>
std::shared_ptr<T> NodeJSFunction::Make() {
  static_assert(std::is_base_of_v<NodeJSFunction, T>, "a factory makes a NodeJSFunction");
  if constexpr (!std::is_same_v<T, NodeJSFunction>) {
    using From = std::shared_ptr<T>;
    using To = std::shared_ptr<NodeJSFunction>;
    static const bool registered = [] {
      // Another library may have made this subclass first.
      return QMetaType::hasRegisteredConverterFunction<From, To>() || QMetaType::registerConverter<From, To>();
    }();
    (void)registered;
  }
  return std::make_shared<T>(ConstructionKey());
}

template <typename T>
std::shared_ptr<T> NodeJSFunction::functionWithFunction(v8::Local<v8::Function> function) {
  std::shared_ptr<T> object = Make<T>();
  static_cast<NodeJSFunction&>(*object).holdFunction(function);
  return object;
}

template <typename T>
std::shared_ptr<T> NodeJSFunction::functionWithBlock(Block block) {
  HALVORN_ASSERT(block != nullptr);
  std::shared_ptr<T> object = Make<T>();
  static_cast<NodeJSFunction&>(*object).holdBlock(std::move(block));
  return object;
}

template <typename T>
std::shared_ptr<T> NodeJSFunction::functionWithCFunction(v8::FunctionCallback function, void* data) {
  std::shared_ptr<T> object = Make<T>();
  static_cast<NodeJSFunction&>(*object).holdCFunction(function, data);
  return object;
}

template <typename T>
std::shared_ptr<T> NodeJSFunction::functionFromString(const QString& source, const QString& origin,
                                                      v8::Local<v8::Context> context, NodeJSError* error) {
  RequireMainThread("NodeJSFunction::functionFromString");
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
