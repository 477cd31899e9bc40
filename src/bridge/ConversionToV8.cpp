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
  bool Deeper(int depth);
  v8::MaybeLocal<v8::String> Key(const QString& key);
  // Sets `key` on `object` as an own data property.
  bool Define(v8::Local<v8::Object> object, const QString& key, const QVariant& value, int depth);

  v8::Isolate* isolate_;
  v8::Local<v8::Context> context_;
  std::unordered_map<QString, v8::Global<v8::String>> keys_;
  int strings_ = 0;
  std::unique_ptr<std::array<Recent, kRecentSlots>> recent_;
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

v8::MaybeLocal<v8::Value> ToV8Conversion::List(const QVariantList& list, int depth) {
  if (!Deeper(depth)) return {};
  return Array(list.size(), [&](qsizetype i) { return Variant(list.at(i), depth + 1); });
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
  if (!value.isValid()) return {};
  return Converter<QVariant>::ToV8(v8::Isolate::GetCurrent(), value).FromMaybe(v8::Local<v8::Value>());
}

}  // namespace halvorn
