// The objects layer's side of the value bridge: function objects both ways,
// and the main context for Buffers asked for in a context node does not know.

#include "bridge/Embedding.h"

#include <memory>

#include "halvorn/Conversion.h"
#include "halvorn/NodeJS.h"
#include "halvorn/NodeJSFunction.h"

namespace halvorn {
namespace {

class ObjectsEmbedding final : public bridge::Embedding {
 public:
  QVariant FunctionVariant(v8::Local<v8::Function> function) const override {
    return QVariant::fromValue(NodeJSFunction::functionWithFunction(function));
  }

  bool FunctionOf(const QVariant& value, v8::Local<v8::Value>* function) const override {
    const QMetaType base = QMetaType::fromType<std::shared_ptr<NodeJSFunction>>();
    std::shared_ptr<NodeJSFunction> object;
    if (value.metaType() == base) {
      object = *static_cast<const std::shared_ptr<NodeJSFunction>*>(value.constData());
    } else if (!QMetaType::canConvert(value.metaType(), base) ||
               !QMetaType::convert(value.metaType(), value.constData(), base, &object)) {
      // A pointer to a subclass converts only once its factories taught Qt to.
      return false;
    }
    *function = object ? object->v8Value() : v8::Local<v8::Value>();
    return true;
  }

  v8::Local<v8::Context> NodeContext(v8::Isolate*) const override { return NodeJS::mainContext(); }
};

const bool installed = [] {
  static const ObjectsEmbedding embedding;
  bridge::InstallEmbedding(&embedding);
  return true;
}();

}  // namespace

v8::MaybeLocal<v8::Value> Converter<std::shared_ptr<NodeJSFunction>>::ToV8(
    v8::Isolate* isolate, const std::shared_ptr<NodeJSFunction>& value) {
  v8::Local<v8::Value> function = value ? value->v8Value() : v8::Local<v8::Value>();
  if (function.IsEmpty()) return v8::Undefined(isolate);
  return function;
}

}  // namespace halvorn
