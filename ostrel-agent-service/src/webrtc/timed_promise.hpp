// A promise for webrtcbin whose answer is waited for with a limit, for the
// sessions that negotiate without a GLib main loop (the media session and
// the file-transfer peer). The change function runs on webrtcbin's thread
// when it answers, or when the wait gives up and interrupts the promise,
// after which a late answer is ignored. Used by the one thread that
// negotiates; never shared between threads.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace ostrel::service::webrtc {

class TimedPromise {
 public:
  TimedPromise();
  ~TimedPromise();
  TimedPromise(const TimedPromise&) = delete;
  TimedPromise& operator=(const TimedPromise&) = delete;

  GstPromise* get() const { return promise_; }

  // Emits `signal` on `webrtcbin` with `argument` and this promise, or,
  // when `held` (a test's fault point), with a promise nobody waits for.
  void emit(GstElement* webrtcbin, const char* signal, gpointer argument, bool held) const;

  // Whether webrtcbin replied within `limit`.
  bool replied_within(std::chrono::milliseconds limit) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool changed = false;
  };
  static void changed(GstPromise*, gpointer data);

  std::shared_ptr<State> state_;
  GstPromise* promise_ = nullptr;
};

}  // namespace ostrel::service::webrtc
