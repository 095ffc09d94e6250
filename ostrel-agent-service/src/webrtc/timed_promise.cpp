#include "webrtc/timed_promise.hpp"

namespace ostrel::service::webrtc {

TimedPromise::TimedPromise() : state_(std::make_shared<State>()) {
  promise_ = gst_promise_new_with_change_func(changed, new std::shared_ptr<State>(state_),
                                              [](gpointer d) { delete static_cast<std::shared_ptr<State>*>(d); });
}

TimedPromise::~TimedPromise() { gst_promise_unref(promise_); }

void TimedPromise::emit(GstElement* webrtcbin, const char* signal, gpointer argument, bool held) const {
  GstPromise* given = held ? gst_promise_new() : promise_;
  g_signal_emit_by_name(webrtcbin, signal, argument, given);
  if (held) gst_promise_unref(given);
}

bool TimedPromise::replied_within(std::chrono::milliseconds limit) const {
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, limit, [&] { return state_->changed; });
  }
  gst_promise_interrupt(promise_);
  return gst_promise_wait(promise_) == GST_PROMISE_RESULT_REPLIED;
}

void TimedPromise::changed(GstPromise*, gpointer data) {
  State& state = **static_cast<std::shared_ptr<State>*>(data);
  {
    std::lock_guard lock(state.mu);
    state.changed = true;
  }
  state.cv.notify_all();
}

}  // namespace ostrel::service::webrtc
