// Values both ways between Qt and script.
//
// Every function here runs on the main thread, inside a script context, with a
// handle scope open in the caller. Each conversion keeps its intermediate
// handles in a scope of its own and escapes only its result.
#pragma once

#include <v8.h>

#include <QString>
#include <QVariant>

namespace halvorn {

// An engine string as a QString, ending at the first U+0000 the string holds.
QString stringWithV8String(v8::Local<v8::String> string);

// Native → script. See the rules on each type in the implementation's header
// comment; an invalid QVariant gives an empty handle.
v8::Local<v8::Value> v8Value(const QVariant& value);

// Script → native. An empty handle gives an invalid QVariant.
QVariant fromV8Value(v8::Local<v8::Value> value);

}  // namespace halvorn
