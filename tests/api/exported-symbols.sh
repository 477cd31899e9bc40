#!/usr/bin/env bash
# exported-symbols.sh LIBRARY: the library's dynamic symbol table holds the
# public interface and none of the internals. Every failure is listed.
set -uo pipefail
library=$1
symbols=$(nm -D --defined-only -C "$library" | cut -d' ' -f3-) || { echo "nm failed on $library"; exit 1; }
failed=0

# A few names of each public family: the entry, the facade, the records, the
# objects, the bridge, the platform layer.
required=(
  'NodeJSApplicationMain(int, char const* const*)'
  'halvorn::exitProcess(int)'
  'halvorn::NodeJS::eval(QString const&, QString const&, v8::Local<v8::Context>, halvorn::NodeJSError*)'
  'halvorn::NodeJS::sharedInstance()'
  'halvorn::NodeJSErrorDomain'
  'halvorn::NodeJSError::errorFromV8TryCatch(v8::TryCatch&)'
  'halvorn::ToCString(v8::String::Utf8Value const&)'
  'halvorn::NodeJSFunction::call() const'
  'halvorn::NodeJSScript::run(halvorn::NodeJSError*) const'
  'halvorn::fromV8Value(v8::Local<v8::Value>)'
  'halvorn::v8Value(QVariant const&)'
  'halvorn::stringWithV8String(v8::Local<v8::String>)'
  'halvorn::Converter<QVariant, void>::ToV8(v8::Isolate*, QVariant const&)'
  'halvorn::Application::sharedApplication(int, char const* const*)'
  'halvorn::LoadNibNamed(QString const&, QObject*)'
  'halvorn::Log(char const*, ...)'
  'halvorn::AssertionFailed(char const*, char const*, char const*, int)'
)
for name in "${required[@]}"; do
  grep -qxF -- "$name" <<<"$symbols" || { echo "missing public symbol: $name"; failed=1; }
done

# The layers below the public interface, the loop hook, and file-local code.
internal=$(grep -E 'halvorn::(host|runtime|bridge|objects|platform)::|NodeMain|ExitProcess|ScriptEntryScope|CombinedLoop|loop_refcount|loop_next_waittime|UvHandle|\(anonymous namespace\)' <<<"$symbols")
if [ -n "$internal" ]; then
  echo "internal symbols exported:"; echo "$internal"; failed=1
fi

# Outside namespaces only the entry and the linker's own marks (and, in a
# build with AddressSanitizer, its __odr_asan marks of exported variables).
global=$(grep -vE '::|^(NodeJSApplicationMain\(int, char const\* const\*\)|__bss_start|_edata|_end|_init|_fini)$' <<<"$symbols" |
         grep -vE '^__odr_asan\._ZN7halvorn')
if [ -n "$global" ]; then
  echo "global names exported besides the entry:"; echo "$global"; failed=1
fi

[ "$failed" = 0 ] && echo "exports: $(wc -l <<<"$symbols") symbols, public interface only"
exit "$failed"
