// The input fence: one process-wide way to make every live data-channel
// input worker release the keys and buttons it holds, and confirm it, before
// a support grant changes who controls the desktop or a screenshot is
// authorised. While RTC_INPUT_FENCED is set, every controlled data-channel
// message is answered "ControlNotOwned", and so is every one that arrived
// while it was set, however late its worker handles it.
//
// Who calls what:
// - each input worker registers once at start (InputFenceRegistration) with
//   the sending end of its fence mailbox, answers each fence request on its
//   own thread, and marks its registration released only once it has proven
//   that it holds nothing; a registration dropped unreleased keeps its
//   record, so every later fence fails until the process ends;
// - a requester (grant installation, the screenshot path) holds the
//   process's transition lock (control_transition_lock() of
//   webrtc/support_transition.hpp) for the whole fenced transition, runs
//   fence_rtc_inputs and, after a successful fence, calls lift_input_fence
//   with the fence's revision; a failed fence leaves the flag set;
// - raise_input_fence sets the flag at once without asking the workers
//   (a grant queued for installation, a full transition queue).
//
// RTC_FENCE_REVISION only grows (atomic increment, starting at 1);
// RTC_INPUT_FENCED is set and cleared by atomic exchange. The registry's
// mutex is held only to add, remove, find or copy records, never while a
// fence waits. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"
#include "webrtc/bounded_channel.hpp"

namespace ostrel::service::webrtc {

// The fence-pending flag.
extern std::atomic<bool> RTC_INPUT_FENCED;
// The fence revision: raised by 1 at the start of every fence.
extern std::atomic<std::uint64_t> RTC_FENCE_REVISION;
// Numbers the input workers; only grows.
extern std::atomic<std::uint64_t> RTC_WORKER_ID;

inline constexpr std::size_t kMaxFenceWorkers = 16;
inline constexpr std::chrono::milliseconds kFenceDeadline{5000};
inline constexpr std::chrono::milliseconds kFenceRegistryPoll{10};
inline constexpr std::string_view kSupportCaptureUnavailable = "support_capture_unavailable";

// A fence request: the sending end of a one-place reply channel on which
// the worker answers true once it holds nothing.
using FenceReply = Sender<bool>;
// A worker's fence mailbox holds at most one request.
using FenceMailbox = Sender<FenceReply>;
using FenceMailboxReceiver = Receiver<FenceReply>;
inline constexpr std::size_t kFenceMailboxCapacity = 1;

struct FenceWorkerRecord {
  FenceMailbox sender;
  std::uint64_t id = 0;
};

// RTC_FENCE_WORKERS: the registered input workers, at most 16.
class FenceRegistry {
 public:
  bool add(FenceWorkerRecord record);
  void remove(std::uint64_t id);
  bool contains(std::uint64_t id) const;
  std::vector<FenceWorkerRecord> copy() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<FenceWorkerRecord> records_;
};

// The process-wide registry, created empty on first use and never destroyed.
std::shared_ptr<FenceRegistry> fence_worker_registry();

// A worker's membership in a registry. Destroying it removes the worker's
// records only when it was marked released.
class InputFenceRegistration {
 public:
  // Nothing when the registry already holds 16 records.
  static std::optional<InputFenceRegistration> register_in(std::shared_ptr<FenceRegistry> registry,
                                                           std::uint64_t worker_id, FenceMailbox sender);
  InputFenceRegistration(InputFenceRegistration&& other) noexcept;
  InputFenceRegistration& operator=(InputFenceRegistration&&) = delete;
  InputFenceRegistration(const InputFenceRegistration&) = delete;
  InputFenceRegistration& operator=(const InputFenceRegistration&) = delete;
  ~InputFenceRegistration();

  void mark_released() { released_->store(true); }
  bool released() const { return released_->load(); }
  std::uint64_t id() const { return id_; }

 private:
  InputFenceRegistration(std::shared_ptr<FenceRegistry> registry, std::uint64_t id)
      : registry_(std::move(registry)), released_(std::make_shared<std::atomic<bool>>(false)), id_(id) {}
  std::shared_ptr<FenceRegistry> registry_;
  std::shared_ptr<std::atomic<bool>> released_;
  std::uint64_t id_ = 0;
};

struct FenceOutcome {
  bool fenced = false;        // every worker answered true or left in time
  std::uint64_t revision = 0;  // RTC_FENCE_REVISION after this fence's increment
};

struct FenceOptions {
  std::chrono::milliseconds deadline = kFenceDeadline;
  std::chrono::milliseconds registry_poll = kFenceRegistryPoll;
};

// Raises RTC_FENCE_REVISION and sets RTC_INPUT_FENCED; the new revision.
std::uint64_t raise_input_fence();

// One fence over the process-wide registry: raise, then ask every worker
// in registry order, all within one deadline 5 s from the start. Never
// clears RTC_INPUT_FENCED.
FenceOutcome fence_rtc_inputs();
FenceOutcome fence_rtc_inputs(FenceRegistry& registry, const FenceOptions& options = {});

// After a successful fence of `revision`: clears RTC_INPUT_FENCED unless a
// newer fence has begun, and sets it again when one began while clearing.
void lift_input_fence(std::uint64_t revision);

// The screenshot requester of a fence: under the transition lock, fence
// and then `authorize` (the support runtime's screenshot authorisation of
// that request when not given); the flag is lifted afterwards only if it was
// clear before. A failed fence, or a transition lock left unusable, gives
// "support_capture_unavailable".
using ScreenshotAuthorization = std::function<Status<std::string>(std::string_view request_id,
                                                                  std::uint64_t expires_at_ms)>;
[[nodiscard]] Status<std::string> with_screenshot_input_fence(std::string_view request_id,
                                                              std::uint64_t expires_at_ms);
[[nodiscard]] Status<std::string> with_screenshot_input_fence(std::string_view request_id,
                                                              std::uint64_t expires_at_ms,
                                                              const ScreenshotAuthorization& authorize,
                                                              FenceRegistry& registry,
                                                              const FenceOptions& options = {});

}  // namespace ostrel::service::webrtc
