// Error records: how Halvorn reports every failure to native code.
//
// A record has a domain (always NodeJSErrorDomain, "node.js"), a code (always 0)
// and user information. A record made from a script exception holds, where the
// engine knows them, "filename", "lineno" (int), "sourceline" and the
// description under NodeJSLocalizedDescriptionKey; a record made from a fixed
// text holds only the description. (These stand in for a platform error class
// and its localized-description key, which Qt does not have.)
//
// Operations that can fail take an optional `NodeJSError* error`: they write it
// only on failure and only when it is not null, and return an empty result
// either way. A default-constructed record is "no error".
#pragma once

#include <v8.h>

#include <QString>
#include <QVariantMap>

#include "halvorn/Export.h"

namespace halvorn {

// "node.js"
HALVORN_EXPORT extern const QString NodeJSErrorDomain;
// "NSLocalizedDescription": the user-information key of the description.
HALVORN_EXPORT extern const QString NodeJSLocalizedDescriptionKey;

class HALVORN_EXPORT NodeJSError {
 public:
  NodeJSError() = default;
  NodeJSError(QString domain, int code, QVariantMap userInfo);

  // A record of the domain "node.js", code 0, holding only `description`.
  static NodeJSError nodeErrorWithLocalizedDescription(const QString& description);

  // The record describing what `tryCatch` caught: user information from
  // TryCatchToErrorDict when it caught something, else none. Call it right after
  // the failing engine call, with the try/catch and its handle scope still open,
  // inside the context the call ran in; it opens no handle scope of its own.
  //
  // The description is the exception's stack trace when it has one with text,
  // else its "message" property (objects) or itself as a string. When even that
  // text cannot be made (a throwing "message" getter or toString, a Symbol), the
  // description says so and shows what the engine can tell without running
  // script. A terminated execution is described as "execution terminated".
  // Reading "stack" and "message" may run script getters; whatever they throw is
  // kept away from `tryCatch`, which still describes the original failure.
  static NodeJSError errorFromV8TryCatch(v8::TryCatch& tryCatch);

  bool isNull() const { return domain_.isNull(); }
  explicit operator bool() const { return !isNull(); }

  const QString& domain() const { return domain_; }
  int code() const { return code_; }
  const QVariantMap& userInfo() const { return userInfo_; }

  // The facts of a record made from a script exception, read from the user
  // information; a null QString, or line 0, where the engine did not know them
  // (always so for a record made from a fixed text).
  QString fileName() const;
  int line() const;
  QString sourceLine() const;

  // Whether the record describes an execution the engine terminated
  // (v8::Isolate::TerminateExecution) rather than an exception a script threw.
  bool isTermination() const { return termination_; }

  // The description the record holds (what the user information has under
  // NodeJSLocalizedDescriptionKey); without one, "The operation couldn't be
  // completed. (<domain> error <code>.)".
  QString localizedDescription() const;

  // Everything in one line, for logs (the record's own description, not the
  // description it holds):
  //   Error Domain=node.js Code=0 "<description>" UserInfo={filename=…, lineno=…, sourceline=…}
  QString description() const;

 private:
  QString domain_;
  int code_ = 0;
  QVariantMap userInfo_;
  bool termination_ = false;
};

// The text of a UTF-8 view, or "<str conversion failed>" when the view holds
// none (its value was empty, or converting it to a string threw). The pointer
// belongs to the view (or is static): use it while the view lives.
HALVORN_EXPORT const char* ToCString(const v8::String::Utf8Value& value);

}  // namespace halvorn
