#include "OutputOrder.h"

#include <QString>

#include <algorithm>
#include <memory>

#include "OutputCapture.h"
#include "halvorn/Log.h"
#include "halvorn/NodeJSFunction.h"

namespace {

// The orders alive, for calls from script that come after theirs is gone.
// Main thread only.
std::vector<const OutputOrder*>& LiveOrders() {
  static auto* orders = new std::vector<const OutputOrder*>;
  return *orders;
}

// cut(from): `from` the descriptor the script wrote to before, 0 for none.
void CutFromScript(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* order = static_cast<OutputOrder*>(info.Data().As<v8::External>()->Value());
  const int from = info[0]->IsInt32() ? info[0].As<v8::Int32>()->Value() : 0;
  if (OutputOrder::isLive(order)) order->switched(from - 1);
}

// Wraps the stream's own write functions (what Writable calls when bytes
// really go out, so corked writes count when uncorked), each with its
// declared arity. `last[0]` is the descriptor written to last, shared with
// native writers.
const char kWrapWrites[] = R"js(
(function orderWrites(cut, lastStream) {
  'use strict';
  const last = new Int32Array(lastStream);
  for (const [stream, fd] of [[process.stdout, 1], [process.stderr, 2]]) {
    const write = stream._write, writev = stream._writev;
    if (typeof write === 'function') {
      stream._write = function (chunk, encoding, callback) {
        if (last[0] !== fd) { const from = last[0]; last[0] = fd; cut(from); }
        return write.call(this, chunk, encoding, callback);
      };
    }
    if (typeof writev === 'function') {
      stream._writev = function (chunks, callback) {
        if (last[0] !== fd) { const from = last[0]; last[0] = fd; cut(from); }
        return writev.call(this, chunks, callback);
      };
    }
  }
})
)js";

}  // namespace

OutputOrder::OutputOrder() { LiveOrders().push_back(this); }

OutputOrder::~OutputOrder() {
  auto& live = LiveOrders();
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

bool OutputOrder::isLive(const OutputOrder* order) {
  const auto& live = LiveOrders();
  return std::find(live.begin(), live.end(), order) != live.end();
}

void OutputOrder::setCapture(int index, OutputCapture* capture) {
  captures_[static_cast<size_t>(index)] = capture;
  if (capture) capture->setOrder(this, index);
}

void OutputOrder::willWrite(int index) {
  const std::int32_t fd = index + 1;
  if (*last_ == fd) return;
  const std::int32_t from = std::exchange(*last_, fd);
  switched(from - 1);
}

void OutputOrder::cut(std::function<void()> then) { cutAt(-1, std::move(then)); }

void OutputOrder::switched(int from) { cutAt(from, {}); }

void OutputOrder::cutAt(int from, std::function<void()> then) {
  // Where the main thread switched streams, only the stream it leaves needs
  // its exact point (one system call); the other's bytes written before are
  // behind an earlier cut, so what its buffer has been given will do.
  std::array<qint64, kStreams> at{};
  for (size_t i = 0; i < at.size(); ++i) {
    if (!captures_[i]) continue;
    at[i] = from < 0 || static_cast<size_t>(from) == i ? captures_[i]->written() : captures_[i]->appended();
  }
  if (cuts_.empty() && reached(at)) {
    // Nothing is on its way. A held-back start of a character is the end of
    // a write (a reader's read never cuts one: the rest was in the pipe).
    handOverHeldBack();
    if (then) then();
    return;
  }
  if (!cuts_.empty()) {
    // A stream's points only grow from cut to cut (what a buffer has been
    // given may lag behind an earlier exact point).
    for (size_t i = 0; i < at.size(); ++i) at[i] = std::max(at[i], cuts_.back().at[i]);
  }
  if (!cuts_.empty() && (cuts_.back().at == at || cuts_.size() >= kMaxCuts)) {
    cuts_.back().at = at;
  } else {
    cuts_.push_back(Cut{at, {}});
  }
  if (then) cuts_.back().then.push_back(std::move(then));
}

qint64 OutputOrder::room(int index) const {
  const OutputCapture* capture = captures_[static_cast<size_t>(index)];
  if (cuts_.empty() || !capture) return std::numeric_limits<qint64>::max();
  return cuts_.front().at[static_cast<size_t>(index)] - capture->handedOver();
}

bool OutputOrder::reached(const std::array<qint64, kStreams>& at) const {
  for (size_t i = 0; i < at.size(); ++i) {
    if (captures_[i] && captures_[i]->handedOver() < at[i]) return false;
  }
  return true;
}

void OutputOrder::handOverHeldBack() {
  for (OutputCapture* capture : captures_) {
    if (capture) capture->handOverHeldBack();
  }
}

void OutputOrder::advance() {
  while (!cuts_.empty() && reached(cuts_.front().at)) {
    const std::vector<std::function<void()>> then = std::move(cuts_.front().then);
    cuts_.pop_front();
    handOverHeldBack();
    for (const auto& action : then) action();
    for (OutputCapture* capture : captures_) {
      if (capture) capture->resume();
    }
  }
}

qint64 OutputOrder::handOverOthers(const OutputCapture* heldBack) {
  qint64 handed = 0;
  for (OutputCapture* capture : captures_) {
    bool drained = false;
    if (capture && capture != heldBack) handed += std::max<qint64>(0, capture->handOverStep(&drained));
  }
  return handed;
}

void OutputOrder::orderScriptWrites() {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  halvorn::NodeJSError error;
  const auto wrap = halvorn::NodeJSFunction::functionFromString(QString::fromUtf8(kWrapWrites),
                                                                QStringLiteral("ostrelle:output-order"), &error);
  const auto cut = halvorn::NodeJSFunction::functionWithCFunction(&CutFromScript, this);
  // Its own memory, freed by whichever of this object and the script's
  // buffer lets go last; never the engine's allocator, which may be gone
  // before this object.
  auto* cell = new std::int32_t(*last_);
  std::shared_ptr<v8::BackingStore> store = v8::ArrayBuffer::NewBackingStore(
      cell, sizeof *cell, [](void* data, size_t, void*) { delete static_cast<std::int32_t*>(data); }, nullptr);
  v8::Local<v8::Value> arguments[] = {cut->v8Value(), v8::ArrayBuffer::New(isolate, store)};
  last_ = cell;
  lastStore_ = std::move(store);
  if (!wrap || wrap->callWithV8Arguments(arguments, 2, &error).IsEmpty()) {
    halvorn::Log("OutputOrder: script writes to the two streams are not kept in order: %s",
                 qPrintable(error.localizedDescription()));
  }
}
