// Script → native: fromV8Value's fixed sequence of type tests, and the
// conversion of arrays and objects with their members.
#include <node_buffer.h>

#include <algorithm>
#include <array>
#include <map>
#include <new>
#include <optional>
#include <limits>
#include <unordered_map>
#include <vector>

#include "bridge/ConversionExceptions.h"
#include "bridge/ConversionLog.h"
#include "GatherSource.h"
#include "halvorn/Conversion.h"
#include "halvorn/Assert.h"
#include "bridge/Embedding.h"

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

// Its text cannot fail but for lack of memory; then it is left out.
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

// The identity hashes of the collections met so far: an open-addressing set,
// at most half full. Distinct objects may share a hash, so "met" can be
// answered for one never added (then the caller does a little more work), but
// never "not met" for one that was. The engine's hashes are never 0.
class MetHashes {
 public:
  // Adds `hash`; answers whether it was there already.
  bool TestAndSet(int hash) {
    size_t at = Find(slots_, hash);
    if (slots_[at] == hash) return true;
    slots_[at] = hash;
    if (++count_ * 2 > slots_.size()) Grow();
    return false;
  }

 private:
  static size_t Find(const std::vector<int>& table, int hash) {
    const size_t mask = table.size() - 1;
    size_t at = static_cast<size_t>(hash) & mask;
    while (table[at] != 0 && table[at] != hash) at = (at + 1) & mask;
    return at;
  }

  void Grow() {
    std::vector<int> grown(slots_.size() * 2, 0);
    for (int hash : slots_) {
      if (hash != 0) grown[Find(grown, hash)] = hash;
    }
    slots_.swap(grown);
  }

  std::vector<int> slots_ = std::vector<int>(256, 0);
  size_t count_ = 0;
};

// One conversion from script to native, from its outermost value down.
//
// It converts each array and object at most twice, so that shared members
// cannot make it walk every path through a graph: the identity hashes of the
// collections met so far are marked, and one met again (or whose hash seems
// so) is converted once more and remembered, so that every later meeting
// reuses that result. A member that leads back to a collection still being
// converted around it closes a cycle and is left out.
class FromV8Conversion {
 public:
  FromV8Conversion(v8::Isolate* isolate, v8::Local<v8::Context> context, ConversionExceptions& exceptions,
                   const ConversionBudget& budget)
      : isolate_(isolate), context_(context), exceptions_(exceptions), budget_(budget) {}

  QVariant Value(v8::Local<v8::Value> value, int depth);

  // Why and where it stopped early; empty when it did not.
  const QString& cut() const { return cut_; }
  qint64 values() const { return values_; }
  qint64 bytes() const { return bytes_; }
  // Stops the conversion; `why` says what ran out.
  void Stop(const QString& why);

 private:

  struct Remembered {
    v8::Global<v8::Object> object;
    QVariant value;
  };

  struct Key {
    v8::Global<v8::String> name;
    QString text;
  };

  // What was remembered for `object`, or null.
  const QVariant* Recall(v8::Local<v8::Object> object, int hash) const;
  bool IsOpen(v8::Local<v8::Object> object) const;
  // The text of a property name; the names of records repeat, and each is made
  // once.
  QString KeyText(v8::Local<v8::String> name);

  QVariant ObjectValue(v8::Local<v8::Object> object, int depth);
  QVariant Collection(v8::Local<v8::Object> object, bool isArray, int depth);
  QVariant Members(v8::Local<v8::Object> object, bool isArray, int depth);
  QVariant List(v8::Local<v8::Array> array, int depth);
  QVariant SparseList(v8::Local<v8::Array> array, v8::Local<v8::Array> indexes, int depth);
  QVariant Map(v8::Local<v8::Object> object, int depth);
  void Append(QVariantList& list, v8::MaybeLocal<v8::Value> element, int depth);

  // After an engine call failed: the member is left out; once the engine
  // cannot go on, nothing more is read.
  void Failed() {
    if (!exceptions_.Caught()) Stop(QStringLiteral("the execution was terminated"));
  }

  // Counts what is about to be made; false (and stopped) once the budget is
  // spent, when it is not made.
  bool Spend(qint64 values, qint64 bytes);

  // Where the conversion is: one step per open collection.
  struct Step {
    uint32_t index = 0;
    QString key;  // null in a list
  };
  QString Where() const;

  // Runs `step`, in which memory may run out; then it stops the conversion.
  template <typename Work>
  void Guarded(Work work);

  v8::Isolate* isolate_;
  v8::Local<v8::Context> context_;
  ConversionExceptions& exceptions_;
  const ConversionBudget budget_;
  bool stopped_ = false;
  QString cut_;
  qint64 values_ = 0;
  qint64 bytes_ = 0;
  std::vector<Step> path_;
  std::optional<MetHashes> met_;
  std::unordered_multimap<int, Remembered> remembered_;
  // The collections being converted, outermost first; they live in the
  // handle scopes of their callers.
  std::vector<v8::Local<v8::Object>> open_;
  // Recent property names by their hash, one per place.
  std::array<Key, 64> keys_;
};

const QVariant* FromV8Conversion::Recall(v8::Local<v8::Object> object, int hash) const {
  const auto [first, last] = remembered_.equal_range(hash);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second.object == object) return &entry->second.value;
  }
  return nullptr;
}

bool FromV8Conversion::IsOpen(v8::Local<v8::Object> object) const {
  for (v8::Local<v8::Object> open : open_) {
    if (open == object) return true;
  }
  return false;
}

QString FromV8Conversion::KeyText(v8::Local<v8::String> name) {
  Key& key = keys_[static_cast<size_t>(name->GetIdentityHash()) % keys_.size()];
  if (key.name != name) {
    key.name.Reset(isolate_, name);
    key.text = StringFromV8(isolate_, name);
  }
  return key.text;
}

// What the result takes, roughly: what one value, one collection's header and
// one map entry cost beyond their text.
constexpr qint64 kValueBytes = 32;
constexpr qint64 kHeaderBytes = 24;
constexpr qint64 kEntryBytes = 64;

bool FromV8Conversion::Spend(qint64 values, qint64 bytes) {
  if (stopped_) return false;
  values_ += values;
  bytes_ += values * kValueBytes + bytes;
  if (values_ > budget_.values) {
    Stop(QStringLiteral("the budget of %1 values was spent").arg(budget_.values));
  } else if (bytes_ > budget_.bytes) {
    Stop(QStringLiteral("the budget of %1 bytes was spent").arg(budget_.bytes));
  }
  return !stopped_;
}

void FromV8Conversion::Stop(const QString& why) {
  if (stopped_) return;
  stopped_ = true;
  const QString where = Where();
  cut_ = where.isEmpty() ? why : QStringLiteral("%1, at %2").arg(why, where);
}

QString FromV8Conversion::Where() const {
  QString where;
  for (const Step& step : path_) {
    where += step.key.isNull() ? QStringLiteral("[%1]").arg(step.index) : QLatin1Char('.') + step.key;
  }
  return where;
}

template <typename Work>
void FromV8Conversion::Guarded(Work work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    Stop(QStringLiteral("memory ran out"));
  }
}

// The tests below are those of the header, in its order among objects; the
// kinds of primitive exclude each other, so strings, the commonest, go first.
QVariant FromV8Conversion::Value(v8::Local<v8::Value> value, int depth) {
  if (value.IsEmpty()) return {};
  if (value->IsString()) {
    const int length = value.As<v8::String>()->Length();
    if (!Spend(1, kHeaderBytes + 2 * qint64(length))) return {};
    return StringFromV8(isolate_, value.As<v8::String>());
  }
  if (!Spend(1, 0)) return {};
  if (value->IsUndefined() || value->IsNull()) return QVariant::fromValue(nullptr);
  if (value->IsNumber()) {
    if (value->IsInt32()) return value.As<v8::Int32>()->Value();
    if (value->IsUint32()) return value.As<v8::Uint32>()->Value();
    return value.As<v8::Number>()->Value();
  }
  if (value->IsBoolean()) return value->IsTrue();
  if (value->IsExternal()) return QVariant::fromValue(value.As<v8::External>()->Value());
  if (value->IsObject()) return ObjectValue(value.As<v8::Object>(), depth);
  if (value->IsBigInt()) return BigIntFromV8(context_, value.As<v8::BigInt>());
  return {};
}

QVariant FromV8Conversion::ObjectValue(v8::Local<v8::Object> object, int depth) {
  if (object->IsRegExp()) {
    v8::Local<v8::String> text;
    if (!object->ToString(context_).ToLocal(&text)) {
      Failed();
      return {};
    }
    return StringFromV8(isolate_, text);
  }
  if (object->IsFunction()) return bridge::InstalledEmbedding().FunctionVariant(object.As<v8::Function>());
  if (object->IsArray()) return Collection(object, true, depth);
  if (node::Buffer::HasInstance(object) || object->IsArrayBuffer()) {
    const size_t length =
        object->IsArrayBuffer() ? object.As<v8::ArrayBuffer>()->ByteLength() : node::Buffer::Length(object);
    // The value itself is counted already.
    if (!Spend(0, kHeaderBytes + static_cast<qint64>(length))) return {};
    return BytesFromV8(object);
  }
  if (object->IsDate()) return DateFromV8(object.As<v8::Date>());
  return Collection(object, false, depth);
}

QVariant FromV8Conversion::Collection(v8::Local<v8::Object> object, bool isArray, int depth) {
  if (depth >= kMaxConversionDepth || stopped_) return {};
  const int hash = object->GetIdentityHash();
  if (!met_) met_.emplace();
  if (!met_->TestAndSet(hash)) return Members(object, isArray, depth);
  if (IsOpen(object)) return {};
  if (const QVariant* value = Recall(object, hash)) return *value;
  QVariant result = Members(object, isArray, depth);
  remembered_.emplace(hash, Remembered{v8::Global<v8::Object>(isolate_, object), result});
  return result;
}

QVariant FromV8Conversion::Members(v8::Local<v8::Object> object, bool isArray, int depth) {
  bytes_ += kHeaderBytes;
  open_.push_back(object);
  path_.emplace_back();
  QVariant result;
  {
    v8::HandleScope scope(isolate_);
    result = isArray ? List(object.As<v8::Array>(), depth) : Map(object, depth);
  }
  path_.pop_back();
  open_.pop_back();
  return result;
}

void FromV8Conversion::Append(QVariantList& list, v8::MaybeLocal<v8::Value> element, int depth) {
  v8::Local<v8::Value> value;
  if (!element.ToLocal(&value)) {
    Failed();
    return;
  }
  Guarded([&] {
    QVariant converted = Value(value, depth + 1);
    if (converted.isValid()) list.append(std::move(converted));
  });
}

QVariant FromV8Conversion::List(v8::Local<v8::Array> array, int depth) {
  const uint32_t length = array->Length();
  if (length > kDirectArrayLength) {
    v8::Local<v8::Array> indexes;
    if (!array
             ->GetOwnPropertyNames(context_, static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                                   v8::KeyConversionMode::kKeepNumbers)
             .ToLocal(&indexes)) {
      Failed();
      return {};
    }
    if (indexes->Length() < length / 2) return SparseList(array, indexes, depth);
  }
  QVariantList list;
  // Not more than the budget allows: a length is only a claim.
  list.reserve(static_cast<qsizetype>(std::min<qint64>(length, std::max<qint64>(0, budget_.values - values_))));
  // The elements' handles go a batch at a time; the list may be long.
  constexpr uint32_t kBatch = 64;
  for (uint32_t batch = 0; batch < length && !stopped_; batch += std::min(kBatch, length - batch)) {
    v8::HandleScope scope(isolate_);
    for (uint32_t i = batch; i < batch + std::min(kBatch, length - batch) && !stopped_; ++i) {
      path_.back().index = i;
      Append(list, array->Get(context_, i), depth);
    }
  }
  return list;
}

QVariant FromV8Conversion::SparseList(v8::Local<v8::Array> array, v8::Local<v8::Array> indexes, int depth) {
  const uint32_t length = array->Length();
  QVariantList list;
  for (uint32_t i = 0; i < indexes->Length() && !stopped_; ++i) {
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Value> key;
    if (!indexes->Get(context_, i).ToLocal(&key)) {
      Failed();
      continue;
    }
    if (!key->IsUint32()) continue;
    const uint32_t index = key.As<v8::Uint32>()->Value();
    path_.back().index = index;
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
    Failed();
    return {};
  }
  std::map<QString, QVariant> map;
  const uint32_t count = names->Length();
  for (uint32_t i = 0; i < count && !stopped_; ++i) {
    v8::Local<v8::Value> name;
    v8::Local<v8::Value> member;
    if (!names->Get(context_, i).ToLocal(&name)) {
      Failed();
      continue;
    }
    if (!name->IsString()) continue;
    if (!object->Get(context_, name).ToLocal(&member)) {
      Failed();
      continue;
    }
    Guarded([&] {
      QString key = KeyText(name.As<v8::String>());
      path_.back().key = key;
      bytes_ += kEntryBytes + 2 * qint64(key.size());
      QVariant converted = Value(member, depth + 1);
      // Names come without repeats, often in order: the hint makes that cheap.
      if (converted.isValid()) map.emplace_hint(map.end(), std::move(key), std::move(converted));
    });
  }
  QVariantMap result;
  Guarded([&] { result = QVariantMap(std::move(map)); });
  return result;
}


// ---------------------------------------------------------------------------
// The fast route: Gather.js walks the value in script and hands over a tape,
// a piece at a time, that is decoded here without further calls into the
// engine but for the values only native code can convert.

// Strings up to this length come as characters in the piece's own buffer,
// longer ones whole (Gather.js: SHORT_LENGTH).
constexpr int32_t kShortText = 64;

enum Op : int32_t {
  kNull = 0, kFalse, kTrue, kInt, kUint, kDouble, kString, kNative,
  kList, kMap, kEnd, kKey, kNewKey, kKeyText, kRef,
};
constexpr int32_t kKept = 1 << 8;

// What Gather.js asks of an object that is not an array: 0 for a map, -1 for
// a regular expression, -2 for another value converted natively, 1 + its
// byte length for bytes. The order of the tests is that of ObjectValue.
void Classify(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Local<v8::Value> value = info[0];
  int32_t kind = 0;
  auto bytes = [](size_t length) {
    return static_cast<int32_t>(1 + std::min<size_t>(length, std::numeric_limits<int32_t>::max() - 1));
  };
  if (value->IsRegExp()) {
    kind = -1;
  } else if (value->IsFunction() || value->IsExternal() || value->IsDate()) {
    kind = -2;
  } else if (value->IsArrayBuffer()) {
    kind = bytes(value.As<v8::ArrayBuffer>()->ByteLength());
  } else if (value->IsObject() && node::Buffer::HasInstance(value)) {
    kind = bytes(node::Buffer::Length(value));
  }
  info.GetReturnValue().Set(kind);
}

// What Gather.js asks of an array longer than it reads index by index: its
// own element indexes, as numbers, when they are fewer than half its length;
// else undefined.
void OwnIndexes(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (!info[0]->IsObject()) return;
  v8::Local<v8::Object> array = info[0].As<v8::Object>();
  v8::Local<v8::Context> context = info.GetIsolate()->GetCurrentContext();
  v8::Local<v8::Value> length;
  v8::Local<v8::Array> indexes;
  if (!array->Get(context, v8::String::NewFromUtf8Literal(info.GetIsolate(), "length")).ToLocal(&length) ||
      !array
           ->GetOwnPropertyNames(context, static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
                                 v8::KeyConversionMode::kKeepNumbers)
           .ToLocal(&indexes)) {
    return;  // the exception goes on to the walk
  }
  const double claimed = length->IsNumber() ? length.As<v8::Number>()->Value() : 0;
  if (indexes->Length() >= claimed / 2) return;
  // Its own names hold indexes only, in order, but for extra properties an
  // array may have (named ones come after the indexes).
  v8::Local<v8::Array> only = v8::Array::New(info.GetIsolate());
  uint32_t count = 0;
  for (uint32_t i = 0; i < indexes->Length(); ++i) {
    v8::Local<v8::Value> index;
    if (!indexes->Get(context, i).ToLocal(&index)) return;
    if (!index->IsUint32() || index.As<v8::Uint32>()->Value() >= claimed) continue;
    // Defined, not set: a setter on the prototypes of arrays must not see it.
    if (!only->CreateDataProperty(context, count++, index).FromMaybe(false)) return;
  }
  info.GetReturnValue().Set(only);
}

// Short strings that repeat (the same few words in every record) share one
// copy: the last string of each hash, by its text.
class RecentStrings {
 public:
  static constexpr qsizetype kLongest = 32;

  template <typename Char>
  QString Get(const Char* text, qsizetype length) {
    if (length > kLongest) return Make(text, length);
    uint32_t hash = static_cast<uint32_t>(length);
    for (qsizetype i = 0; i < length; ++i) hash = (hash ^ static_cast<uint32_t>(text[i])) * 16777619u;
    const size_t at = (hash ^ (hash >> 15)) & (kSlots - 1);
    QString& slot = slots_[at];
    if (hashes_[at] != hash || slot.size() != length || !Same(slot, text, length)) {
      slot = Make(text, length);
      hashes_[at] = hash;
    }
    return slot;
  }

 private:
  static constexpr size_t kSlots = 1024;

  static QString Make(const char* text, qsizetype length) { return QString::fromLatin1(text, length); }
  static QString Make(const char16_t* text, qsizetype length) {
    return QString(reinterpret_cast<const QChar*>(text), length);
  }
  static bool Same(const QString& slot, const char* text, qsizetype length) {
    return QStringView(slot) == QLatin1StringView(text, length);
  }
  static bool Same(const QString& slot, const char16_t* text, qsizetype length) {
    return QStringView(slot) == QStringView(text, length);
  }

  std::array<QString, kSlots> slots_;
  std::array<uint32_t, kSlots> hashes_{};
};

// Reads the tape, piece by piece, building the result. A tape it cannot read
// (which only a fault of the walk would make) stops it as memory running out
// does, keeping what was made.
class TapeDecoder {
 public:
  TapeDecoder(v8::Isolate* isolate, v8::Local<v8::Context> context, FromV8Conversion& natives)
      : isolate_(isolate), context_(context), natives_(natives) {
    frames_.reserve(16);
  }

  // One piece of the tape, as Gather.js hands it over.
  struct Piece {
    const int32_t* ops;
    size_t count;
    const double* doubles;
    size_t doubleCount;
    const char16_t* chars;
    size_t charCount;
    v8::Local<v8::Array> longs;
    size_t longCount;
    v8::Local<v8::Array> natives;
    size_t nativeCount;
  };
  // Decodes one piece; false once it has stopped (the walk should stop too).
  bool Take(const Piece& piece);
  // The value, once the last piece is taken; what is still open is closed.
  QVariant Finish();
  const QString& cut() const { return cut_; }

 private:
  struct Frame {
    bool isMap = false;
    bool hasKey = false;
    int32_t keptAs = -1;
    QString key;
    QVariantList list;
    std::map<QString, QVariant> map;
  };

  struct Malformed {};

  void Stop(const QString& why);
  QString Text(int32_t length);
  int32_t Operand() {
    if (at_ >= piece_.count) throw Malformed();
    return piece_.ops[at_++];
  }
  Frame& Top() {
    if (depth_ == 0) throw Malformed();
    return frames_[depth_ - 1];
  }
  void SetKey(QString key) {
    Frame& frame = Top();
    frame.key = std::move(key);
    frame.hasKey = true;
  }
  void Open(int32_t code);
  void Deliver(QVariant&& value);
  void Close();
  void Step();
  QString Where() const;

  v8::Isolate* isolate_;
  v8::Local<v8::Context> context_;
  FromV8Conversion& natives_;
  bool stopped_ = false;
  // The piece being read, and how far each of its parts is read.
  Piece piece_{};
  size_t at_ = 0;
  size_t doubleAt_ = 0;
  size_t charAt_ = 0;
  size_t longAt_ = 0;

  RecentStrings recent_;
  std::vector<QString> keys_;
  std::vector<QVariant> kept_;
  // The open collections: frames_[0, depth_); frames past them are kept,
  // empty, for the next.
  std::vector<Frame> frames_;
  size_t depth_ = 0;
  QVariant result_;
  QString cut_;
};

void TapeDecoder::Stop(const QString& why) {
  if (stopped_) return;
  stopped_ = true;
  const QString where = Where();
  cut_ = where.isEmpty() ? why : QStringLiteral("%1, at %2").arg(why, where);
}

QString TapeDecoder::Text(int32_t length) {
  if (length < 0) throw Malformed();
  if (length > kShortText) {
    if (longAt_ >= piece_.longCount) throw Malformed();
    v8::HandleScope scope(isolate_);
    v8::Local<v8::Value> text;
    if (!piece_.longs->Get(context_, static_cast<uint32_t>(longAt_++)).ToLocal(&text) || !text->IsString() ||
        text.As<v8::String>()->Length() != length) {
      throw Malformed();
    }
    return StringFromV8(isolate_, text.As<v8::String>());
  }
  if (piece_.charCount - charAt_ < static_cast<size_t>(length)) throw Malformed();
  const size_t at = charAt_;
  charAt_ += static_cast<size_t>(length);
  if (length == 0) return QString(0, Qt::Uninitialized);
  return recent_.Get(piece_.chars + at, length);
}

void TapeDecoder::Open(int32_t code) {
  const int32_t hint = Operand();
  if (depth_ == frames_.size()) frames_.emplace_back();
  Frame& frame = frames_[depth_++];
  frame.isMap = (code & 0xff) == kMap;
  frame.hasKey = false;
  frame.keptAs = -1;
  if (code & kKept) {
    frame.keptAs = static_cast<int32_t>(kept_.size());
    kept_.emplace_back();
  }
  if (!frame.isMap && hint > 0) frame.list.reserve(hint);
}

void TapeDecoder::Deliver(QVariant&& value) {
  if (depth_ == 0) {
    result_ = std::move(value);
    return;
  }
  Frame& frame = frames_[depth_ - 1];
  if (!frame.isMap) {
    frame.list.append(std::move(value));
  } else if (frame.hasKey) {
    // Keys come without repeats, often in order: the hint makes that cheap.
    frame.map.emplace_hint(frame.map.end(), std::move(frame.key), std::move(value));
    frame.hasKey = false;
  }
}

void TapeDecoder::Close() {
  Frame& frame = Top();
  // Made in place, so that no reference count is touched.
  QVariant value;
  if (frame.isMap) {
    value = QVariant(QMetaType::fromType<QVariantMap>());
    *static_cast<QVariantMap*>(value.data()) = QVariantMap(std::move(frame.map));
    frame.map.clear();
  } else {
    value = QVariant(QMetaType::fromType<QVariantList>());
    static_cast<QVariantList*>(value.data())->swap(frame.list);
  }
  frame.key = QString();
  const int32_t keptAs = frame.keptAs;
  --depth_;
  if (keptAs >= 0) kept_[static_cast<size_t>(keptAs)] = value;
  Deliver(std::move(value));
}

QString TapeDecoder::Where() const {
  QString where;
  for (size_t i = 0; i < depth_; ++i) {
    const Frame& frame = frames_[i];
    where += frame.isMap ? QLatin1Char('.') + frame.key : QStringLiteral("[%1]").arg(frame.list.size());
  }
  return where;
}

void TapeDecoder::Step() {
  const int32_t code = piece_.ops[at_++];
  switch (code & 0xff) {
    case kNull: return Deliver(QVariant::fromValue(nullptr));
    case kFalse: return Deliver(false);
    case kTrue: return Deliver(true);
    case kInt: return Deliver(Operand());
    case kUint: return Deliver(static_cast<uint>(Operand()));
    case kDouble:
      if (doubleAt_ >= piece_.doubleCount) throw Malformed();
      return Deliver(piece_.doubles[doubleAt_++]);
    case kString: return Deliver(Text(Operand()));
    case kNative: {
      v8::HandleScope scope(isolate_);
      v8::Local<v8::Value> native;
      const int32_t index = Operand();
      if (index < 0 || static_cast<size_t>(index) >= piece_.nativeCount ||
          !piece_.natives->Get(context_, static_cast<uint32_t>(index)).ToLocal(&native)) {
        throw Malformed();
      }
      QVariant value = natives_.Value(native, 0);
      if (value.isValid()) Deliver(std::move(value));
      return;
    }
    case kList:
    case kMap: return Open(code);
    case kEnd: return Close();
    case kKey: {
      const size_t id = static_cast<size_t>(Operand());
      if (id >= keys_.size()) throw Malformed();
      return SetKey(keys_[id]);
    }
    case kNewKey:
      keys_.push_back(Text(Operand()));
      return SetKey(keys_.back());
    case kKeyText: return SetKey(Text(Operand()));
    case kRef: {
      const size_t id = static_cast<size_t>(Operand());
      if (id < kept_.size() && kept_[id].isValid()) Deliver(QVariant(kept_[id]));
      return;
    }
    default: throw Malformed();
  }
}

bool TapeDecoder::Take(const Piece& piece) {
  if (stopped_) return false;
  piece_ = piece;
  at_ = doubleAt_ = charAt_ = longAt_ = 0;
  try {
    while (at_ < piece_.count) Step();
  } catch (const std::bad_alloc&) {
    Stop(QStringLiteral("memory ran out"));
  } catch (const Malformed&) {
    Stop(QStringLiteral("the conversion failed"));
  }
  return !stopped_;
}

QVariant TapeDecoder::Finish() {
  try {
    while (depth_ > 0) Close();
  } catch (const std::bad_alloc&) {
    return {};
  }
  kept_.clear();
  return std::move(result_);
}

// The decoder the walk in progress hands its pieces to; a conversion started
// inside another (from a getter) puts its own in place for its time.
TapeDecoder* currentDecoder = nullptr;

class CurrentDecoder {
 public:
  explicit CurrentDecoder(TapeDecoder* decoder) : previous_(currentDecoder) { currentDecoder = decoder; }
  ~CurrentDecoder() { currentDecoder = previous_; }
  CurrentDecoder(const CurrentDecoder&) = delete;
  CurrentDecoder& operator=(const CurrentDecoder&) = delete;

 private:
  TapeDecoder* previous_;
};

template <typename T>
const T* TypedData(v8::Local<v8::Value> array) {
  v8::Local<v8::TypedArray> typed = array.As<v8::TypedArray>();
  return reinterpret_cast<const T*>(static_cast<const char*>(typed->Buffer()->Data()) + typed->ByteOffset());
}

// sink(ops, count, doubles, doubleCount, chars, charCount, longs, longCount,
// natives, nativeCount): one piece of the tape.
void Sink(const v8::FunctionCallbackInfo<v8::Value>& info) {
  bool more = false;
  if (currentDecoder && info.Length() == 10 && info[0]->IsInt32Array() && info[1]->IsUint32() &&
      info[2]->IsFloat64Array() && info[3]->IsUint32() && info[4]->IsUint16Array() && info[5]->IsUint32() &&
      info[6]->IsArray() && info[7]->IsUint32() && info[8]->IsArray() && info[9]->IsUint32()) {
    const TapeDecoder::Piece piece{
        TypedData<int32_t>(info[0]), info[1].As<v8::Uint32>()->Value(),
        TypedData<double>(info[2]),  info[3].As<v8::Uint32>()->Value(),
        TypedData<char16_t>(info[4]), info[5].As<v8::Uint32>()->Value(),
        info[6].As<v8::Array>(),     info[7].As<v8::Uint32>()->Value(),
        info[8].As<v8::Array>(),     info[9].As<v8::Uint32>()->Value(),
    };
    if (piece.count <= info[0].As<v8::Int32Array>()->Length() &&
        piece.doubleCount <= info[2].As<v8::Float64Array>()->Length() &&
        piece.charCount <= info[4].As<v8::Uint16Array>()->Length() &&
        piece.longCount <= info[6].As<v8::Array>()->Length() &&
        piece.nativeCount <= info[8].As<v8::Array>()->Length()) {
      more = currentDecoder->Take(piece);
    }
  }
  info.GetReturnValue().Set(more);
}

v8::Local<v8::String> Name(v8::Isolate* isolate, const char* name) {
  return v8::String::NewFromUtf8(isolate, name, v8::NewStringType::kInternalized).ToLocalChecked();
}

// node's primordials of `context`: its copies of the built-ins, made before
// any script of the context ran, which node keeps for its own code in every
// context it makes, out of script's reach. Empty for a context node did not
// make. Caveat: node 18 keeps them in the per-context exports it stores on
// the global object under this private key; no public header declares that.
v8::Local<v8::Object> Primordials(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  v8::Local<v8::Value> exports;
  v8::Local<v8::Value> primordials;
  v8::Local<v8::String> name = Name(isolate, "primordials");
  if (!context->Global()
           ->GetPrivate(context, v8::Private::ForApi(isolate, Name(isolate, "node:per_context_binding_exports")))
           .ToLocal(&exports) ||
      !exports->IsObject() || !exports.As<v8::Object>()->HasRealNamedProperty(context, name).FromMaybe(false) ||
      !exports.As<v8::Object>()->GetRealNamedProperty(context, name).ToLocal(&primordials) ||
      !primordials->IsObject()) {
    return {};
  }
  return primordials.As<v8::Object>();
}

// Each context's gather function is kept on its global object under a
// private key (false where it cannot be made); the last one used is also at
// hand here. Weak, so that a context converted in once is not kept alive.
// Never destroyed: it outlives the engine.
struct GatherCache {
  v8::Global<v8::Context> context;
  v8::Global<v8::Function> gather;
};

GatherCache& TheGatherCache() {
  static GatherCache* cache = new GatherCache();
  return *cache;
}

v8::Local<v8::Private> GatherKey(v8::Isolate* isolate) {
  return v8::Private::ForApi(isolate, Name(isolate, "halvorn:gather"));
}

v8::MaybeLocal<v8::Function> MakeGatherFunction(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Object> primordials = Primordials(isolate, context);
  if (primordials.IsEmpty()) return {};
  v8::TryCatch tryCatch(isolate);
  v8::ScriptOrigin origin(isolate, v8::String::NewFromUtf8Literal(isolate, "halvorn:gather"));
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> factory;
  v8::Local<v8::Function> classify, ownIndexes, sink;
  v8::Local<v8::Value> gather;
  if (!v8::Script::Compile(context, v8::String::NewFromUtf8Literal(isolate, kGatherSource), &origin)
           .ToLocal(&script) ||
      !script->Run(context).ToLocal(&factory) || !factory->IsFunction() ||
      !v8::Function::New(context, Classify).ToLocal(&classify) ||
      !v8::Function::New(context, OwnIndexes).ToLocal(&ownIndexes) ||
      !v8::Function::New(context, Sink).ToLocal(&sink)) {
    return {};
  }
  v8::Local<v8::Value> arguments[] = {primordials, classify, ownIndexes, sink};
  if (!factory.As<v8::Function>()->Call(context, v8::Undefined(isolate), std::size(arguments), arguments).ToLocal(&gather) ||
      !gather->IsFunction()) {
    return {};
  }
  return scope.Escape(gather.As<v8::Function>());
}

// The gather function of `context`; empty where there is none, and then the
// other route must be taken.
v8::Local<v8::Function> GatherFunction(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  GatherCache& cache = TheGatherCache();
  if (cache.context == context && !cache.gather.IsEmpty()) return cache.gather.Get(isolate);
  v8::EscapableHandleScope scope(isolate);
  v8::Local<v8::Object> global = context->Global();
  v8::Local<v8::Private> key = GatherKey(isolate);
  v8::Local<v8::Value> kept;
  if (!global->GetPrivate(context, key).ToLocal(&kept)) return {};
  v8::Local<v8::Function> gather;
  if (kept->IsFunction()) {
    gather = kept.As<v8::Function>();
  } else if (kept->IsFalse() || !MakeGatherFunction(isolate, context).ToLocal(&gather)) {
    global->SetPrivate(context, key, v8::False(isolate)).FromMaybe(false);
    return {};
  } else {
    global->SetPrivate(context, key, gather).FromMaybe(false);
  }
  cache.context.Reset(isolate, context);
  cache.context.SetWeak();
  cache.gather.Reset(isolate, gather);
  cache.gather.SetWeak();
  return scope.Escape(gather);
}

// Converts `value` by the fast route; false when that route cannot be taken
// here (the context has no gather function), so that the other must.
bool Gather(v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> value,
            const ConversionBudget& budget, ConversionExceptions& exceptions, QVariant& result,
            ConversionReport& report) {
  v8::HandleScope scope(isolate);
  v8::Local<v8::Function> gather = GatherFunction(isolate, context);
  if (gather.IsEmpty()) return false;
  v8::Local<v8::Value> arguments[] = {
      value,
      v8::Number::New(isolate, static_cast<double>(budget.values)),
      v8::Number::New(isolate, static_cast<double>(budget.bytes)),
      v8::Integer::New(isolate, kMaxConversionDepth),
      v8::Boolean::New(isolate, currentDecoder != nullptr),
  };
  // Natives are leaves; the budget counted them already.
  FromV8Conversion natives(isolate, context, exceptions,
                           ConversionBudget{std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max()});
  TapeDecoder decoder(isolate, context, natives);
  v8::Local<v8::Value> summaryValue;
  {
    CurrentDecoder current(&decoder);
    if (!gather->Call(context, v8::Undefined(isolate), std::size(arguments), arguments).ToLocal(&summaryValue) ||
        !summaryValue->IsArray()) {
      exceptions.Caught();
      report.partial = true;
      report.cut = exceptions.terminated() ? QStringLiteral("the execution was terminated")
                                           : QStringLiteral("the conversion failed");
      return true;
    }
  }
  v8::Local<v8::Array> summary = summaryValue.As<v8::Array>();
  auto element = [&](uint32_t index) { return summary->Get(context, index).ToLocalChecked(); };
  report.values = static_cast<qint64>(element(0).As<v8::Number>()->Value());
  report.bytes = static_cast<qint64>(element(1).As<v8::Number>()->Value());
  report.cut = StringFromV8(isolate, element(2).As<v8::String>());
  exceptions.Met(element(4), element(3).As<v8::Int32>()->Value());
  result = decoder.Finish();
  if (!decoder.cut().isEmpty()) report.cut = decoder.cut();
  report.partial = !report.cut.isEmpty();
  return true;
}
}  // namespace

QVariant fromV8Value(v8::Local<v8::Value> value, ConversionReport* report, const ConversionBudget& budget) {
  v8::Isolate* isolate = RequireIsolate("fromV8Value");
  if (report) *report = ConversionReport();
  if (value.IsEmpty()) return {};
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  HALVORN_ASSERT(!context.IsEmpty());
  ConversionExceptions exceptions(isolate, "fromV8Value");
  exceptions.setConsequence(QStringLiteral("what could not be read was left out"));
  QVariant result;
  if (value->IsObject()) {
    ConversionReport gathered;
    if (Gather(isolate, context, value, budget, exceptions, result, gathered)) {
      if (gathered.partial) {
        LogConversion(QStringLiteral("fromV8Value: stopped after %1 values and %2 bytes: %3; the rest was left out")
                          .arg(gathered.values)
                          .arg(gathered.bytes)
                          .arg(gathered.cut));
      }
      if (report) *report = gathered;
      return result;
    }
  }
  FromV8Conversion conversion(isolate, context, exceptions, budget);
  try {
    result = conversion.Value(value, 0);
  } catch (const std::bad_alloc&) {
    conversion.Stop(QStringLiteral("memory ran out"));
  }
  if (!conversion.cut().isEmpty()) {
    LogConversion(QStringLiteral("fromV8Value: stopped after %1 values and %2 bytes: %3; the rest was left out")
                      .arg(conversion.values())
                      .arg(conversion.bytes())
                      .arg(conversion.cut()));
  }
  if (report) {
    report->partial = !conversion.cut().isEmpty();
    report->cut = conversion.cut();
    report->values = conversion.values();
    report->bytes = conversion.bytes();
  }
  return result;
}

QVariant fromV8Value(v8::Local<v8::Value> value) { return fromV8Value(value, nullptr); }

}  // namespace halvorn
