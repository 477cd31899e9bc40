#include "halvorn/Conversion.h"

namespace halvorn {

QString stringWithV8String(v8::Local<v8::String> string) {
  if (string.IsEmpty()) return QString();
  const v8::String::Utf8Value text(v8::Isolate::GetCurrent(), string);
  if (!*text) return QString();
  // The text ends at the first U+0000, as C strings do.
  return QString::fromUtf8(*text);
}

}  // namespace halvorn
