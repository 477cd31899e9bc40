// Native → script: the rules of Converter<T>, one function per family, and the
// QVariant dispatch that picks among them.
#include <node.h>
#include <node_buffer.h>

#include <QAssociativeIterable>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSequentialIterable>
#include <QSet>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>

#include "halvorn/Conversion.h"
#include "halvorn/Assert.h"
#include "bridge/ConversionExceptions.h"
#include "bridge/ConversionLog.h"
#include "bridge/Embedding.h"

namespace halvorn {
namespace {

// The length node's own Buffer constructor takes is a signed 32-bit integer;
// a longer byte array is refused rather than cut to fit.
constexpr qsizetype kMaxBufferLength = std::numeric_limits<int32_t>::max();

// Key strings repeat across the maps of one conversion (lists of records);
// making each once saves the engine's string-table lookup. Bounded, so that a
// map with millions of distinct keys does not also fill this.
constexpr size_t kMaxCachedKeys = 256;

// Lists longer than this are made a batch at a time: handles of more elements
// at once would cost the collector more than appending costs.
constexpr qsizetype kListBatch = qsizetype(1) << 16;

void ThrowRangeError(v8::Isolate* isolate, const QString& message) {
  const QByteArray text = message.toUtf8();
  v8::Local<v8::String> string =
      v8::String::NewFromUtf8(isolate, text.constData(), v8::NewStringType::kNormal, static_cast<int>(text.size()))
          .ToLocalChecked();
  isolate->ThrowException(v8::Exception::RangeError(string));
}

v8::MaybeLocal<v8::String> NewString(v8::Isolate* isolate, const QString& text, v8::NewStringType type) {
  if (text.size() > v8::String::kMaxLength) {
    ThrowRangeError(isolate, QStringLiteral("cannot convert a string of %1 characters: the engine's limit is %2")
                                 .arg(text.size())
                                 .arg(v8::String::kMaxLength));
    return {};
  }
  return v8::String::NewFromTwoByte(isolate, reinterpret_cast<const uint16_t*>(text.utf16()), type,
                                    static_cast<int>(text.size()));
}

v8::MaybeLocal<v8::Value> BufferFromBytes(v8::Isolate* isolate, const QByteArray& bytes) {
  if (bytes.size() > kMaxBufferLength) {
    ThrowRangeError(isolate, QStringLiteral("cannot convert %1 bytes to a Buffer: the limit is %2 bytes")
                                 .arg(bytes.size())
                                 .arg(kMaxBufferLength));
    return {};
  }
  // node makes buffers only in contexts it knows; a bare context of the
  // embedder's gets its buffer from the main context instead.
  std::optional<v8::Context::Scope> enterMain;
  if (!node::GetCurrentEnvironment(isolate->GetCurrentContext())) {
    v8::Local<v8::Context> main = bridge::InstalledEmbedding().NodeContext(isolate);
    if (!main.IsEmpty()) enterMain.emplace(main);
  }
  v8::Local<v8::Object> buffer;
  if (!node::Buffer::Copy(isolate, bytes.constData(), static_cast<size_t>(bytes.size())).ToLocal(&buffer)) return {};
  return buffer;
}

void ThrowTypeError(v8::Isolate* isolate, const QString& message) {
  const QByteArray text = message.toUtf8();
  v8::Local<v8::String> string =
      v8::String::NewFromUtf8(isolate, text.constData(), v8::NewStringType::kNormal, static_cast<int>(text.size()))
          .ToLocalChecked();
  isolate->ThrowException(v8::Exception::TypeError(string));
}

// Qt's own description of a value without a rule: its text where Qt converts
// the type to QString, else its debug-stream text. Null where Qt has none.
QString Description(const QVariant& value) {
  QMetaType type = value.metaType();
  if (QMetaType::canConvert(type, QMetaType::fromType<QString>())) return value.toString();
  if (type.hasRegisteredDebugStreamOperator()) {
    QString text;
    QDebug stream(&text);
    stream.nospace().noquote();
    if (type.debugStream(stream, value.constData())) return text;
  }
  return QString();
}

// Told once per type, so that a list of a million such values logs one line.
void LogUndescribable(QMetaType type) {
  static QSet<int> told;
  if (told.contains(type.id())) return;
  told.insert(type.id());
  LogConversion(QStringLiteral("v8Value: Qt cannot describe values of type %1; they convert to undefined")
                    .arg(QString::fromLatin1(type.name())));
}

// A map's keys must be strings; a map with keys of any other type is refused.
bool IsTextKey(QMetaType keyType) { return keyType == QMetaType::fromType<QString>(); }

v8::MaybeLocal<v8::Value> StringValue(v8::Isolate* isolate, const QString& value);
v8::MaybeLocal<v8::Value> Utf8Value(v8::Isolate* isolate, const std::string& value);

// ---------------------------------------------------------------------------
// Lists of records: the maps of a list usually share their keys. Adding the
// properties of each object one by one through the engine's interface costs a
// lookup and a change of hidden class per property; an object literal in a
// compiled function makes the whole object at once, with its final hidden
// class, and the engine learns to allocate such objects where they will stay.
// So a long run of maps with the same keys is made by a function of its own
// for that key set (a "shape"), a batch of records at a time, from the
// converted values laid out flat; the list is built by appending, in order,
// runs of records and runs of other values.

// A map's keys, with the function that makes objects with them.
struct Shape {
  QStringList keys;
  v8::Global<v8::Function> make;
};

// Makers are kept from one conversion to the next, for the context they were
// made in: making one compiles a function, and the engine's optimised code
// for it is kept with it. A few dozen key sets at most.
class Shapes {
 public:
  static constexpr size_t kMaxShapes = 64;
  // Maps with more keys, or with a key an object literal would read as
  // something else, are left to the general path.
  static constexpr qsizetype kMaxKeys = 64;

  // The shape of `keys`, made if need be; null where it cannot be.
  const Shape* Find(v8::Isolate* isolate, v8::Local<v8::Context> context, const QVariantMap& map);
  // The function that appends the values of a flat array to a list.
  v8::Local<v8::Function> Append(v8::Isolate* isolate, v8::Local<v8::Context> context);
  void Forget() {
    context_.Reset();
    shapes_.clear();
    append_.Reset();
  }

 private:
  void For(v8::Isolate* isolate, v8::Local<v8::Context> context) {
    if (context_ == context) return;
    Forget();
    context_.Reset(isolate, context);
  }

  v8::Global<v8::Context> context_;
  std::vector<std::unique_ptr<Shape>> shapes_;
  size_t next_ = 0;
  v8::Global<v8::Function> append_;
};

Shapes& TheShapes() {
  static Shapes* shapes = new Shapes();  // never destroyed: it outlives the engine
  return *shapes;
}

// Whether the map's keys are `keys`, in order. The keys of records are most
// often copies of one another, which compare by their address.
bool HasKeys(const QVariantMap& map, const QStringList& keys) {
  if (map.size() != keys.size()) return false;
  qsizetype i = 0;
  for (auto entry = map.constBegin(); entry != map.constEnd(); ++entry, ++i) {
    const QString& key = entry.key();
    const QString& other = keys.at(i);
    if (key.constData() != other.constData() && key != other) return false;
  }
  return true;
}

// A property name as a string literal of script, every character but letters
// and digits escaped.
QString ScriptLiteral(const QString& text) {
  QString literal = QStringLiteral("\"");
  for (QChar c : text) {
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_') {
      literal += c;
    } else {
      literal += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
  }
  return literal + QLatin1Char('"');
}

v8::MaybeLocal<v8::Function> CompileFunction(v8::Isolate* isolate, v8::Local<v8::Context> context,
                                             const QString& source) {
  v8::TryCatch tryCatch(isolate);
  v8::Local<v8::String> text;
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> function;
  v8::ScriptOrigin origin(isolate, v8::String::NewFromUtf8Literal(isolate, "halvorn:records"));
  if (!NewString(isolate, source, v8::NewStringType::kNormal).ToLocal(&text) ||
      !v8::Script::Compile(context, text, &origin).ToLocal(&script) || !script->Run(context).ToLocal(&function) ||
      !function->IsFunction()) {
    return {};
  }
  return function.As<v8::Function>();
}

const Shape* Shapes::Find(v8::Isolate* isolate, v8::Local<v8::Context> context, const QVariantMap& map) {
  For(isolate, context);
  for (const auto& shape : shapes_) {
    if (HasKeys(map, shape->keys)) return shape.get();
  }
  if (map.isEmpty() || map.size() > kMaxKeys || map.contains(QStringLiteral("__proto__"))) return nullptr;
  // make(list, values, count): appends `count` objects, each from as many
  // values as it has keys.
  QString fields;
  qsizetype i = 0;
  for (auto entry = map.constBegin(); entry != map.constEnd(); ++entry, ++i) {
    fields += QStringLiteral("%1%2: values[at + %3]").arg(i ? QStringLiteral(", ") : QString(), ScriptLiteral(entry.key())).arg(i);
  }
  const QString source = QStringLiteral(
                             "(function (list, values, count) {\n'use strict';\n"
                             "for (let i = 0, at = 0, n = list.length; i < count; i++, at += %1) list[n++] = {%2};\n})")
                             .arg(map.size())
                             .arg(fields);
  v8::HandleScope scope(isolate);
  v8::Local<v8::Function> make;
  if (!CompileFunction(isolate, context, source).ToLocal(&make)) return nullptr;
  auto shape = std::make_unique<Shape>();
  shape->keys = map.keys();
  shape->make.Reset(isolate, make);
  if (shapes_.size() < kMaxShapes) {
    shapes_.push_back(std::move(shape));
    return shapes_.back().get();
  }
  // Full: the one made longest ago goes.
  next_ %= kMaxShapes;
  shapes_[next_] = std::move(shape);
  return shapes_[next_++].get();
}

v8::Local<v8::Function> Shapes::Append(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  For(isolate, context);
  if (append_.IsEmpty()) {
    v8::Local<v8::Function> append;
    if (!CompileFunction(isolate, context,
                         QStringLiteral("(function (list, values, count) {\n'use strict';\n"
                                        "for (let i = 0, n = list.length; i < count; i++) list[n++] = values[i];\n})"))
             .ToLocal(&append)) {
      return {};
    }
    append_.Reset(isolate, append);
  }
  return append_.Get(isolate);
}

// One conversion from native to script, from its outermost value down. Holds
// what its members share: the depth reached and the cached key strings.
class ToV8Conversion {
 public:
  explicit ToV8Conversion(v8::Isolate* isolate) : isolate_(isolate), context_(isolate->GetCurrentContext()) {}

  v8::MaybeLocal<v8::Value> Variant(const QVariant& value, int depth);
  v8::MaybeLocal<v8::Value> List(const QVariantList& list, int depth);
  v8::MaybeLocal<v8::Value> Strings(const QStringList& list);
  v8::MaybeLocal<v8::Value> Sequence(const QSequentialIterable& sequence, int depth);
  template <typename Map>
  v8::MaybeLocal<v8::Value> Object(const Map& map, int depth);
  v8::MaybeLocal<v8::Value> Associative(const QAssociativeIterable& map, int depth);

  v8::Isolate* isolate() const { return isolate_; }
  v8::Local<v8::Context> context() const { return context_; }
  // A string value; the short ones that repeat are made once.
  v8::MaybeLocal<v8::Value> StringValue(const QString& text);

 private:
  // The strings made last for each place of a text's address. A slot holds
  // the text it was made from, so that its buffer (shared by the copies met
  // again, as Qt's copies share it) stays alive and is not reused for another.
  struct Recent {
    QString text;
    v8::Global<v8::String> string;
    // A string goes into its slot the second time its address is met, so
    // that strings met once cost no more than a comparison.
    const void* candidate = nullptr;
  };
  static constexpr size_t kRecentSlots = 512;
  // A conversion that makes fewer strings does without.
  static constexpr int kRecentAfter = 64;
  static constexpr qsizetype kRecentLongest = 32;
  Recent* RecentSlot(const QString& text);

  template <typename Element>
  v8::MaybeLocal<v8::Value> Array(qsizetype size, Element element);
  // A list with runs of records, built in script. Never inlined, here and
  // below: the frames of nested lists stay small (1000 levels must fit).
  Q_NEVER_INLINE v8::MaybeLocal<v8::Value> Records(const QVariantList& list, int depth);
  // Whether `list` from `from` on begins with a run of records long enough to
  // be made by their shape's function; then `shape` is it.
  Q_NEVER_INLINE bool RunStarts(const QVariantList& list, qsizetype from, const Shape*& shape);
  // Whether a list begins with a run of records, and they can be appended in
  // script: no prototype of a new array has an element (or could have: a
  // proxy) or is a typed array, so that appending to one there calls nothing
  // of a script's and defines the element.
  Q_NEVER_INLINE bool BeginsWithRecords(const QVariantList& list);
  bool Deeper(int depth);
  v8::MaybeLocal<v8::String> Key(const QString& key);
  // Sets `key` on `object` as an own data property.
  bool Define(v8::Local<v8::Object> object, const QString& key, const QVariant& value, int depth);

  v8::Isolate* isolate_;
  v8::Local<v8::Context> context_;
  std::unordered_map<QString, v8::Global<v8::String>> keys_;
  int strings_ = 0;
  std::unique_ptr<std::array<Recent, kRecentSlots>> recent_;
  bool prototypesChecked_ = false;
  bool prototypesPlain_ = false;
};

ToV8Conversion::Recent* ToV8Conversion::RecentSlot(const QString& text) {
  if (text.size() > kRecentLongest) return nullptr;
  if (!recent_) {
    if (++strings_ < kRecentAfter) return nullptr;
    recent_ = std::make_unique<std::array<Recent, kRecentSlots>>();
  }
  const auto address = reinterpret_cast<uintptr_t>(text.constData());
  return &(*recent_)[(address >> 4 ^ address >> 13) % kRecentSlots];
}

v8::MaybeLocal<v8::Value> ToV8Conversion::StringValue(const QString& text) {
  Recent* slot = RecentSlot(text);
  if (!slot) return halvorn::StringValue(isolate_, text);
  if (slot->text.constData() == text.constData() && slot->text.size() == text.size() && !slot->string.IsEmpty()) {
    return slot->string.Get(isolate_);
  }
  v8::Local<v8::String> string;
  if (!NewString(isolate_, text, v8::NewStringType::kNormal).ToLocal(&string)) return {};
  if (slot->candidate == text.constData()) {
    slot->text = text;
    slot->string.Reset(isolate_, string);
  }
  slot->candidate = text.constData();
  return string;
}

bool ToV8Conversion::Deeper(int depth) {
  if (depth < kMaxConversionDepth) return true;
  ThrowRangeError(isolate_,
                  QStringLiteral("cannot convert a value nested deeper than %1 levels").arg(kMaxConversionDepth));
  return false;
}

v8::MaybeLocal<v8::String> ToV8Conversion::Key(const QString& key) {
  // The keys of a list of records are usually copies of one another.
  Recent* slot = RecentSlot(key);
  if (slot && slot->text.constData() == key.constData() && slot->text.size() == key.size() &&
      !slot->string.IsEmpty()) {
    return slot->string.Get(isolate_);
  }
  auto cached = keys_.find(key);
  if (cached != keys_.end()) return cached->second.Get(isolate_);
  v8::Local<v8::String> string;
  if (!NewString(isolate_, key, v8::NewStringType::kInternalized).ToLocal(&string)) return {};
  if (keys_.size() < kMaxCachedKeys) keys_.emplace(key, v8::Global<v8::String>(isolate_, string));
  if (slot) {
    slot->text = key;
    slot->string.Reset(isolate_, string);
  }
  return string;
}

bool ToV8Conversion::Define(v8::Local<v8::Object> object, const QString& key, const QVariant& value, int depth) {
  v8::Local<v8::String> name;
  v8::Local<v8::Value> converted;
  return Key(key).ToLocal(&name) && Variant(value, depth).ToLocal(&converted) &&
         object->CreateDataProperty(context_, name, converted).FromMaybe(false);
}

template <typename Element>
v8::MaybeLocal<v8::Value> ToV8Conversion::Array(qsizetype size, Element element) {
  v8::EscapableHandleScope scope(isolate_);
  std::vector<v8::Local<v8::Value>> elements;
  elements.reserve(static_cast<size_t>(std::min(size, kListBatch)));
  for (qsizetype i = 0; i < size && i < kListBatch; ++i) {
    v8::Local<v8::Value> converted;
    if (!element(i).ToLocal(&converted)) return {};
    elements.push_back(converted);
  }
  v8::Local<v8::Array> array = v8::Array::New(isolate_, elements.data(), elements.size());
  // The rest a batch at a time, so that handles do not pile up: the
  // collector visits every live one each time it runs.
  for (qsizetype from = kListBatch; from < size; from += kListBatch) {
    v8::HandleScope batch(isolate_);
    for (qsizetype i = from; i < size && i < from + kListBatch; ++i) {
      v8::Local<v8::Value> converted;
      if (!element(i).ToLocal(&converted) ||
          !array->CreateDataProperty(context_, static_cast<uint32_t>(i), converted).FromMaybe(false)) {
        return {};
      }
    }
  }
  return scope.Escape(array);
}

// A run shorter than this is made one property at a time: a function of its
// own would not pay.
constexpr qsizetype kMinRun = 16;
// Records and values handed to script at once.
constexpr qsizetype kRunBatch = 1024;

const QVariantMap* MapAt(const QVariantList& list, qsizetype i) {
  const QVariant& element = list.at(i);
  if (element.metaType().id() != QMetaType::QVariantMap) return nullptr;
  return static_cast<const QVariantMap*>(element.constData());
}

bool ToV8Conversion::RunStarts(const QVariantList& list, qsizetype from, const Shape*& shape) {
  const QVariantMap* first = MapAt(list, from);
  if (!first || first->isEmpty() || list.size() - from < kMinRun) return false;
  std::optional<QStringList> keys;
  for (qsizetype i = from + 1; i < from + kMinRun; ++i) {
    const QVariantMap* map = MapAt(list, i);
    if (!map || map->size() != first->size()) return false;
    // Copies of one map share their data.
    if (map->isSharedWith(*first)) continue;
    if (!keys) keys = first->keys();
    if (!HasKeys(*map, *keys)) return false;
  }
  shape = TheShapes().Find(isolate_, context_, *first);
  return shape != nullptr;
}

bool ToV8Conversion::BeginsWithRecords(const QVariantList& list) {
  const Shape* shape = nullptr;
  if (list.size() < kMinRun || !(RunStarts(list, 0, shape) || RunStarts(list, 1, shape))) return false;
  if (!prototypesChecked_) {
    prototypesChecked_ = true;
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Object> array = v8::Array::New(isolate_);
    v8::Local<v8::Value> prototype = array->GetPrototype();
    prototypesPlain_ = true;
    // Array.prototype and whatever is above it, Object.prototype at least.
    // The engine lists an object's own indexes first, as numbers here. A
    // typed array drops what is set through it past its end.
    while (prototypesPlain_ && prototype->IsObject()) {
      v8::Local<v8::Object> object = prototype.As<v8::Object>();
      v8::Local<v8::Array> names;
      v8::Local<v8::Value> first;
      prototypesPlain_ =
          !object->IsProxy() && !object->IsTypedArray() &&
          object->GetOwnPropertyNames(context_, v8::SKIP_SYMBOLS, v8::KeyConversionMode::kKeepNumbers).ToLocal(&names) &&
          (names->Length() == 0 || (names->Get(context_, 0).ToLocal(&first) && !first->IsNumber()));
      prototype = object->GetPrototype();
    }
  }
  return prototypesPlain_;
}

v8::MaybeLocal<v8::Value> ToV8Conversion::List(const QVariantList& list, int depth) {
  if (!Deeper(depth)) return {};
  if (BeginsWithRecords(list)) return Records(list, depth);
  return Array(list.size(), [&](qsizetype i) { return Variant(list.at(i), depth + 1); });
}

v8::MaybeLocal<v8::Value> ToV8Conversion::Records(const QVariantList& list, int depth) {
  v8::EscapableHandleScope scope(isolate_);
  v8::Local<v8::Array> result = v8::Array::New(isolate_);
  v8::Local<v8::Function> append = TheShapes().Append(isolate_, context_);
  if (append.IsEmpty()) return {};
  std::vector<v8::Local<v8::Value>> values;
  // What `values` holds: records of `shape` (`count` of them), or else other
  // elements.
  const Shape* shape = nullptr;
  qsizetype count = 0;
  auto flush = [&]() -> bool {
    if (count == 0) return true;
    v8::Local<v8::Value> arguments[] = {result, v8::Array::New(isolate_, values.data(), values.size()),
                                        v8::Integer::New(isolate_, static_cast<int32_t>(count))};
    v8::Local<v8::Function> function = shape ? shape->make.Get(isolate_) : append;
    values.clear();
    count = 0;
    return !function->Call(context_, v8::Undefined(isolate_), 3, arguments).IsEmpty();
  };
  qsizetype i = 0;
  // Not before this index does a run start: where one was looked for last.
  qsizetype looked = 0;
  while (i < list.size()) {
    v8::HandleScope batch(isolate_);
    for (qsizetype end = std::min(list.size(), i + kRunBatch); i < end; ++i) {
      const QVariantMap* map = MapAt(list, i);
      const Shape* next = nullptr;
      if (map && shape && HasKeys(*map, shape->keys)) {
        next = shape;
      } else if (map && i >= looked) {
        if (!RunStarts(list, i, next)) looked = i + kMinRun;
      }
      if (next != shape) {
        if (!flush()) return {};
        shape = next;
      }
      if (shape) {
        if (!Deeper(depth + 1)) return {};
        for (auto entry = map->constBegin(); entry != map->constEnd(); ++entry) {
          v8::Local<v8::Value> converted;
          if (!Variant(entry.value(), depth + 2).ToLocal(&converted)) return {};
          values.push_back(converted);
        }
      } else {
        v8::Local<v8::Value> converted;
        if (!Variant(list.at(i), depth + 1).ToLocal(&converted)) return {};
        values.push_back(converted);
      }
      ++count;
    }
    if (!flush()) return {};
  }
  return scope.Escape(result);
}

v8::MaybeLocal<v8::Value> ToV8Conversion::Strings(const QStringList& list) {
  return Array(list.size(), [&](qsizetype i) { return StringValue(list.at(i)); });
}

v8::MaybeLocal<v8::Value> ToV8Conversion::Sequence(const QSequentialIterable& sequence, int depth) {
  if (!Deeper(depth)) return {};
  v8::EscapableHandleScope scope(isolate_);
  std::vector<v8::Local<v8::Value>> elements;
  for (const QVariant& element : sequence) {
    v8::Local<v8::Value> converted;
    if (!Variant(element, depth + 1).ToLocal(&converted)) return {};
    elements.push_back(converted);
  }
  return scope.Escape(v8::Array::New(isolate_, elements.data(), elements.size()));
}

template <typename Map>
v8::MaybeLocal<v8::Value> ToV8Conversion::Object(const Map& map, int depth) {
  if (!Deeper(depth)) return {};
  v8::EscapableHandleScope scope(isolate_);
  v8::Local<v8::Object> object = v8::Object::New(isolate_);
  for (auto entry = map.constBegin(); entry != map.constEnd(); ++entry) {
    if (!Define(object, entry.key(), entry.value(), depth + 1)) return {};
  }
  return scope.Escape(object);
}

v8::MaybeLocal<v8::Value> ToV8Conversion::Associative(const QAssociativeIterable& map, int depth) {
  if (!Deeper(depth)) return {};
  v8::EscapableHandleScope scope(isolate_);
  v8::Local<v8::Object> object = v8::Object::New(isolate_);
  for (auto entry = map.begin(); entry != map.end(); ++entry) {
    if (!Define(object, entry.key().toString(), entry.value(), depth + 1)) return {};
  }
  return scope.Escape(object);
}

v8::MaybeLocal<v8::Value> ToV8Conversion::Variant(const QVariant& value, int depth) {
  v8::Isolate* isolate = isolate_;
  const QMetaType type = value.metaType();
  switch (type.id()) {
    case QMetaType::UnknownType:
      return v8::Undefined(isolate);
    case QMetaType::QString:
      return StringValue(*static_cast<const QString*>(value.constData()));
    case QMetaType::QChar:
      return halvorn::StringValue(isolate, QString(value.toChar()));
    case QMetaType::Bool:
      return v8::Boolean::New(isolate, value.toBool());
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
      return v8::Integer::New(isolate, value.toInt());
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
      return v8::Integer::NewFromUnsigned(isolate, value.toUInt());
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Float:
    case QMetaType::Double:
      return v8::Number::New(isolate, value.toDouble());
    case QMetaType::Nullptr:
      return v8::Null(isolate);
    case QMetaType::QDateTime:
      return Converter<QDateTime>::ToV8(isolate, *static_cast<const QDateTime*>(value.constData()));
    case QMetaType::VoidStar:
      return v8::External::New(isolate, *static_cast<void* const*>(value.constData()));
    case QMetaType::QVariantList:
      return List(*static_cast<const QVariantList*>(value.constData()), depth);
    case QMetaType::QStringList:
      return Strings(*static_cast<const QStringList*>(value.constData()));
    case QMetaType::QVariantMap:
      return Object(*static_cast<const QVariantMap*>(value.constData()), depth);
    case QMetaType::QVariantHash:
      return Object(*static_cast<const QVariantHash*>(value.constData()), depth);
    case QMetaType::QByteArray:
      return BufferFromBytes(isolate, *static_cast<const QByteArray*>(value.constData()));
    case QMetaType::QJsonValue:
      return Variant(value.toJsonValue().toVariant(), depth);
    case QMetaType::QJsonObject:
      return Object(value.toJsonObject().toVariantMap(), depth);
    case QMetaType::QJsonArray:
      return List(value.toJsonArray().toVariantList(), depth);
    case QMetaType::QJsonDocument: {
      const QJsonDocument document = value.toJsonDocument();
      if (document.isObject()) return Object(document.object().toVariantMap(), depth);
      if (document.isArray()) return List(document.array().toVariantList(), depth);
      return v8::Null(isolate);
    }
    default:
      break;
  }
  if (type == QMetaType::fromType<std::string>()) {
    return Utf8Value(isolate, *static_cast<const std::string*>(value.constData()));
  }
  // A function object, or a pointer to a subclass its factories taught Qt to
  // convert.
  v8::Local<v8::Value> function;
  if (bridge::InstalledEmbedding().FunctionOf(value, &function)) {
    if (function.IsEmpty()) return v8::Undefined(isolate);
    return function;
  }
  if (QMetaType::canConvert(type, QMetaType::fromType<QAssociativeIterable>())) {
    const QAssociativeIterable map = value.value<QAssociativeIterable>();
    const QMetaType keyType = map.metaContainer().keyMetaType();
    if (IsTextKey(keyType)) return Associative(map, depth);
    // Tested before anything is built: a property name made up from a key
    // that is not text would be a guess.
    ThrowTypeError(isolate, QStringLiteral("cannot convert a map whose keys are %1: keys must be strings")
                                .arg(QString::fromLatin1(keyType.name())));
    return {};
  }
  if (QMetaType::canConvert(type, QMetaType::fromType<QSequentialIterable>())) {
    return Sequence(value.value<QSequentialIterable>(), depth);
  }
  const QString description = Description(value);
  if (description.isNull()) {
    LogUndescribable(type);
    return v8::Undefined(isolate);
  }
  return halvorn::StringValue(isolate, description);
}

// Runs one conversion from its outermost value in a handle scope of its own,
// escaping only the result.
// What it throws follows the rule of ConversionExceptions.
template <typename Step>
v8::MaybeLocal<v8::Value> Convert(v8::Isolate* isolate, Step step) {
  HALVORN_ASSERT(!isolate->GetCurrentContext().IsEmpty());
  ConversionExceptions exceptions(isolate, "v8Value");
  exceptions.setConsequence(QStringLiteral("the conversion gave no value"));
  v8::EscapableHandleScope scope(isolate);
  ToV8Conversion conversion(isolate);
  v8::Local<v8::Value> result;
  if (!step(conversion).ToLocal(&result)) return {};
  return scope.Escape(result);
}

// The same for the rules that need no conversion object.
template <typename Step>
v8::MaybeLocal<v8::Value> Guarded(v8::Isolate* isolate, Step step) {
  HALVORN_ASSERT(!isolate->GetCurrentContext().IsEmpty());
  ConversionExceptions exceptions(isolate, "v8Value");
  exceptions.setConsequence(QStringLiteral("the conversion gave no value"));
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Value> result;
  if (!step().ToLocal(&result)) return {};
  return scope.Escape(result);
}

v8::MaybeLocal<v8::Value> StringValue(v8::Isolate* isolate, const QString& value) {
  v8::Local<v8::String> string;
  if (!NewString(isolate, value, v8::NewStringType::kNormal).ToLocal(&string)) return {};
  return string;
}

v8::MaybeLocal<v8::Value> Utf8Value(v8::Isolate* isolate, const std::string& value) {
  return StringValue(isolate, QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
}

}  // namespace

v8::MaybeLocal<v8::Value> Converter<QVariant>::ToV8(v8::Isolate* isolate, const QVariant& value) {
  return Convert(isolate, [&](ToV8Conversion& conversion) { return conversion.Variant(value, 0); });
}

v8::MaybeLocal<v8::Value> Converter<QString>::ToV8(v8::Isolate* isolate, const QString& value) {
  return Guarded(isolate, [&] { return StringValue(isolate, value); });
}

v8::MaybeLocal<v8::Value> Converter<std::string>::ToV8(v8::Isolate* isolate, const std::string& value) {
  return Guarded(isolate, [&] { return Utf8Value(isolate, value); });
}

v8::MaybeLocal<v8::Value> Converter<bool>::ToV8(v8::Isolate* isolate, bool value) {
  return v8::Boolean::New(isolate, value);
}

v8::MaybeLocal<v8::Value> Converter<std::nullptr_t>::ToV8(v8::Isolate* isolate, std::nullptr_t) {
  return v8::Null(isolate);
}

v8::MaybeLocal<v8::Value> Converter<QDateTime>::ToV8(v8::Isolate* isolate, const QDateTime& value) {
  const double ms = value.isValid() ? static_cast<double>(value.toMSecsSinceEpoch())
                                    : std::numeric_limits<double>::quiet_NaN();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  HALVORN_ASSERT(!context.IsEmpty());
  return v8::Date::New(context, ms);
}

v8::MaybeLocal<v8::Value> Converter<void*>::ToV8(v8::Isolate* isolate, void* value) {
  return v8::External::New(isolate, value);
}

v8::MaybeLocal<v8::Value> Converter<QVariantList>::ToV8(v8::Isolate* isolate, const QVariantList& value) {
  return Convert(isolate, [&](ToV8Conversion& conversion) { return conversion.List(value, 0); });
}

v8::MaybeLocal<v8::Value> Converter<QStringList>::ToV8(v8::Isolate* isolate, const QStringList& value) {
  return Convert(isolate, [&](ToV8Conversion& conversion) { return conversion.Strings(value); });
}

v8::MaybeLocal<v8::Value> Converter<QVariantMap>::ToV8(v8::Isolate* isolate, const QVariantMap& value) {
  return Convert(isolate, [&](ToV8Conversion& conversion) { return conversion.Object(value, 0); });
}

v8::MaybeLocal<v8::Value> Converter<QVariantHash>::ToV8(v8::Isolate* isolate, const QVariantHash& value) {
  return Convert(isolate, [&](ToV8Conversion& conversion) { return conversion.Object(value, 0); });
}

v8::MaybeLocal<v8::Value> Converter<QByteArray>::ToV8(v8::Isolate* isolate, const QByteArray& value) {
  return Guarded(isolate, [&] { return BufferFromBytes(isolate, value); });
}

v8::Local<v8::Value> v8Value(const QVariant& value) {
  v8::Isolate* isolate = RequireIsolate("v8Value");
  if (!value.isValid()) return {};
  return Converter<QVariant>::ToV8(isolate, value).FromMaybe(v8::Local<v8::Value>());
}

}  // namespace halvorn
