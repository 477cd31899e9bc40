/*
 * Gives tests a view into the running application: it finds the delegate among the top-level
 * widgets, runs JavaScript in the main context, and reads the output pane's text by position and
 * colour. A test takes a mark, causes some output, then asks for what came after the mark in one
 * style. Those reads go through one walk over the document's runs, which the text functions
 * filter. The pane functions dereference the delegate unchecked, so the main window must exist
 * before they are called.
 */
#include "ConsoleTestSupport.h"

#include <node.h>
#include <uv.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextDocument>
#include <QThread>
#include <QWidget>

#include "AppDelegate.h"
#include "halvorn/NodeJS.h"

using namespace halvorn;

namespace ostrelle::test {

AppDelegate* Delegate() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (auto* delegate = window->findChild<AppDelegate*>()) return delegate;
  }
  return nullptr;
}

QString Evaluate(const QString& source) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  NodeJSError error;
  v8::Local<v8::Value> result = NodeJS::eval(source, QStringLiteral("<test>"), {}, &error);
  // An empty handle means the script threw. A script that yields undefined still gives a handle,
  // and inspect turns it into text.
  if (result.IsEmpty()) return QStringLiteral("threw: ") + error.localizedDescription();
  v8::Local<v8::Value> inspected = NodeJS::eval(QStringLiteral("require('util').inspect"));
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Value> text;
  if (inspected.IsEmpty() || !inspected->IsFunction() ||
      !inspected.As<v8::Function>()->Call(context, v8::Undefined(isolate), 1, &result).ToLocal(&text)) {
    return QStringLiteral("threw: inspect");
  }
  return QString::fromUtf8(*v8::String::Utf8Value(isolate, text));
}

namespace {

// Calls `visit(text, format)` for each run of `document`'s text from `from` on.
void VisitRuns(const QTextDocument* document, int from,
               const std::function<void(const QString&, const QTextCharFormat&)>& visit) {
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    // Position of the block's separator. A block at 10 with five characters has length 6 and
    // blockEnd 15, so from = 15 still yields its line break and from = 16 skips it.
    const int blockEnd = block.position() + block.length() - 1;
    if (blockEnd < from) continue;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      const int skip = std::max(0, from - fragment.position());
      if (skip < fragment.length()) visit(fragment.text().mid(skip), fragment.charFormat());
    }
    // The separator that ends a block has the format the next block begins with.
    if (block.next().isValid() && blockEnd >= from) visit(QStringLiteral("\n"), block.next().charFormat());
  }
}

}  // namespace

QString TextFrom(const QTextDocument* document, int from) {
  QString text;
  VisitRuns(document, from, [&](const QString& run, const QTextCharFormat&) { text += run; });
  return text;
}

QString TextInStyle(const QTextDocument* document, int from, const QTextCharFormat& style) {
  const QColor color = style.foreground().color();
  QString text;
  VisitRuns(document, from, [&](const QString& run, const QTextCharFormat& format) {
    // A run with no foreground of its own reports a default black brush, so without the property
    // test it would match a black style.
    if (format.hasProperty(QTextFormat::ForegroundBrush) && format.foreground().color() == color) text += run;
  });
  return text;
}

bool WaitForTheLaunchOutput(int timeoutMs) {
  const QTextDocument* pane = Delegate()->outputTextView()->document();
  return SpinUntil(
      [pane] {
        const QString text = pane->toPlainText();
        return text.contains(QLatin1String("applicationDidFinishLaunching")) &&
               text.contains(QLatin1String("Ostrelle on node"));
      },
      timeoutMs);
}

// characterCount() includes the document's final separator: an empty pane counts 1 and gives mark
// 0, "abc" counts 4 and gives 3, where appended text begins.
int OutputMark() { return Delegate()->outputTextView()->document()->characterCount() - 1; }

QString OutputSince(int mark, const QTextCharFormat& style) {
  // The pane ends lines with U+2028 inside its blocks.
  return TextInStyle(Delegate()->outputTextView()->document(), mark, style).replace(QChar::LineSeparator, u'\n');
}

}  // namespace ostrelle::test
