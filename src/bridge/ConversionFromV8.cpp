// Script → native: fromV8Value's fixed sequence of type tests, and the
// conversion of arrays and objects with their members.
#include <node_buffer.h>

#include <optional>
#include <unordered_map>
#include <vector>

#include "halvorn/Conversion.h"
#include "halvorn/NodeJSFunction.h"
#include "host/HostState.h"

namespace halvorn {
namespace {

// Arrays up to this length are read index by index, holes included. A longer
// one is first asked for its own elements, so that a huge `length` over few
// elements costs what the elements cost.
constexpr uint32_t kDirectArrayLength = 1u << 20;

// Every character, U+0000 included.
QString StringFromV8(v8::Isolate* isolate, v8::Local<v8::String> string) {
  const int length = string->Length();
  QString text(length, Qt::Uninitialized);
  string->Write(isolate, reinterpret_cast<uint16_t*>(text.data()), 0, length, v8::String::NO_NULL_TERMINATION);
  return text;
}

QVariant BigIntFromV8(v8::Local<v8::Context> context, v8::Local<v8::BigInt> value) {
  bool lossless = false;
  const int64_t signedValue = value->Int64Value(&lossless);
  if (lossless) return QVariant::fromValue(static_cast<qlonglong>(signedValue));
  const uint64_t unsignedValue = value->Uint64Value(&lossless);
  if (lossless) return QVariant::fromValue(static_cast<qulonglong>(unsignedValue));
  v8::Local<v8::String> text;
  if (!value->ToString(context).ToLocal(&text)) return {};
  return StringFromV8(context->GetIsolate(), text);
}

QVariant BytesFromV8(v8::Local<v8::Object> object) {
  if (object->IsArrayBuffer()) {
    v8::Local<v8::ArrayBuffer> buffer = object.As<v8::ArrayBuffer>();
    return QByteArray(static_cast<const char*>(buffer->GetBackingStore()->Data()),
                      static_cast<qsizetype>(buffer->ByteLength()));
  }
  return QByteArray(node::Buffer::Data(object), static_cast<qsizetype>(node::Buffer::Length(object)));
}

QVariant DateFromV8(v8::Local<v8::Date> date) {
  const double ms = date->ValueOf();
  if (ms != ms) return QDateTime();
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms), Qt::UTC);
}

// One conversion from script to native, from its outermost value down. It
// remembers every array and object it has met, so that each is converted once:
// shared members reuse the first result, and a member that leads back to a
// collection still being converted closes a cycle and is left out.
class FromV8Conversion {
 public:
  explicit FromV8Conversion(v8::Isolate* isolate, v8::Local<v8::Context> context)
      : isolate_(isolate), context_(context) {}

  QVariant Value(v8::Local<v8::Value> value, int depth);

 private:
  struct Seen {
    v8::Global<v8::Object> object;
    QVariant value;
    bool open = true;
  };

  QVariant Collection(v8::Local<v8::Object> object, bool isArray, int depth);
  QVariant List(v8::Local<v8::Array> array, int depth);
  QVariant SparseList(v8::Local<v8::Array> array, v8::Local<v8::Array> indexes, int depth);
  QVariant Map(v8::Local<v8::Object> object, int depth);
  void Append(QVariantList& list, v8::MaybeLocal<v8::Value> element, int depth);

  v8::Isolate* isolate_;
  v8::Local<v8::Context> context_;
  std::unordered_multimap<int, Seen> seen_;
};

QVariant FromV8Conversion::Value(v8::Local<v8::Value> value, int depth) {
  if (value.IsEmpty()) return {};
  if (value->IsUndefined() || value->IsNull()) return QVariant::fromValue(nullptr);
  if (value->IsBoolean()) return value->IsTrue();
  if (value->IsInt32()) return value.As<v8::Int32>()->Value();
  if (value->IsUint32()) return value.As<v8::Uint32>()->Value();
  if (value->IsNumber()) return value.As<v8::Number>()->Value();
  if (value->IsExternal()) return QVariant::fromValue(value.As<v8::External>()->Value());
  if (value->IsString()) return StringFromV8(isolate_, value.As<v8::String>());
  if (value->IsRegExp()) {
    v8::Local<v8::String> text;
    if (!value->ToString(context_).ToLocal(&text)) return {};
    return StringFromV8(isolate_, text);
  }
  if (value->IsFunction()) return QVariant::fromValue(NodeJSFunction::functionWithFunction(value.As<v8::Function>()));
  if (value->IsArray()) return Collection(value.As<v8::Object>(), true, depth);
  if (value->IsObject() && (node::Buffer::HasInstance(value) || value->IsArrayBuffer())) {
    return BytesFromV8(value.As<v8::Object>());
  }
  if (value->IsDate()) return DateFromV8(value.As<v8::Date>());
  if (value->IsObject()) return Collection(value.As<v8::Object>(), false, depth);
  if (value->IsBigInt()) return BigIntFromV8(context_, value.As<v8::BigInt>());
  return {};
}

QVariant FromV8Conversion::Collection(v8::Local<v8::Object> object, bool isArray, int depth) {
  if (depth >= kMaxConversionDepth) return {};
  const int hash = object->GetIdentityHash();
  const auto [first, last] = seen_.equal_range(hash);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second.object == object) return entry->second.open ? QVariant() : entry->second.value;
  }
  // Elements stay where they are when the map grows, so the entry may be kept.
  Seen& seen = seen_.emplace(hash, Seen{v8::Global<v8::Object>(isolate_, object), {}})->second;
  v8::HandleScope scope(isolate_);
  QVariant result = isArray ? List(object.As<v8::Array>(), depth) : Map(object, depth);
  seen.value = result;
  seen.open = false;
  return result;
}

void FromV8Conversion::Append(QVariantList& list, v8::MaybeLocal<v8::Value> element, int depth) {
  v8::Local<v8::Value> value;
  if (!element.ToLocal(&value)) return;
  QVariant converted = Value(value, depth + 1);
  if (converted.isValid()) list.append(std::move(converted));
}

QVariant FromV8Conversion::List(v8::Local<v8::Array> array, int depth) {
  const uint32_t length = array->Length();
  if (length > kDirectArrayLength) {
    v8::Local<v8::Array> indexes;
    if (!array
             ->GetOwnPropertyNames(context_, static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                                   v8::KeyConversionMode::kKeepNumbers)
             .ToLocal(&indexes)) {
      return {};
    }
    if (indexes->Length() < length / 2) return SparseList(array, indexes, depth);
  }
  QVariantList list;
  list.reserve(length);
  for (uint32_t i = 0; i < length; ++i) {
    // Each element's handles go when it is done; the list may be long.
    v8::HandleScope scope(isolate_);
    Append(list, array->Get(context_, i), depth);
  }
  return list;
}

QVariant FromV8Conversion::SparseList(v8::Local<v8::Array> array, v8::Local<v8::Array> indexes, int depth) {
  const uint32_t length = array->Length();
  QVariantList list;
  for (uint32_t i = 0; i < indexes->Length(); ++i) {
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Value> key;
    if (!indexes->Get(context_, i).ToLocal(&key) || !key->IsUint32()) continue;
    const uint32_t index = key.As<v8::Uint32>()->Value();
    if (index < length) Append(list, array->Get(context_, index), depth);
  }
  return list;
}

QVariant FromV8Conversion::Map(v8::Local<v8::Object> object, int depth) {
  v8::Local<v8::Array> names;
  if (!object
           ->GetPropertyNames(context_, v8::KeyCollectionMode::kIncludePrototypes,
                              static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                              v8::IndexFilter::kIncludeIndices, v8::KeyConversionMode::kConvertToString)
           .ToLocal(&names)) {
    return {};
  }
  QVariantMap map;
  const uint32_t count = names->Length();
  for (uint32_t i = 0; i < count; ++i) {
    v8::Local<v8::Value> name;
    v8::Local<v8::Value> member;
    if (!names->Get(context_, i).ToLocal(&name) || !name->IsString()) continue;
    if (!object->Get(context_, name).ToLocal(&member)) continue;
    QVariant converted = Value(member, depth + 1);
    if (converted.isValid()) map.insert(StringFromV8(isolate_, name.As<v8::String>()), std::move(converted));
  }
  return map;
}

}  // namespace

QVariant fromV8Value(v8::Local<v8::Value> value) {
  if (value.IsEmpty()) return {};
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  // Outside any context (a caller that broke the calling rule), the main one.
  std::optional<v8::Context::Scope> enterMain;
  if (context.IsEmpty()) {
    context = host::MainContext().Get(isolate);
    if (context.IsEmpty()) return {};
    enterMain.emplace(context);
  }
  return FromV8Conversion(isolate, context).Value(value, 0);
}

}  // namespace halvorn
