#include "webrtc/data_channels/input_fence.hpp"

#include <algorithm>
#include <iterator>
#include <thread>

#include "support_runtime/screenshot_consent.hpp"
#include "webrtc/support_transition.hpp"

namespace ostrel::service::webrtc {

std::atomic<bool> RTC_INPUT_FENCED{false};
std::atomic<std::uint64_t> RTC_FENCE_REVISION{1};
std::atomic<std::uint64_t> RTC_WORKER_ID{0};

namespace {

using Clock = std::chrono::steady_clock;

// Until `id` has left the registry (true) or the deadline passed (false).
bool wait_until_left(const FenceRegistry& registry, std::uint64_t id, Clock::time_point deadline,
                     std::chrono::milliseconds poll) {
  while (registry.contains(id)) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(poll, deadline - now));
  }
  return true;
}

}  // namespace

bool FenceRegistry::add(FenceWorkerRecord record) {
  std::lock_guard lock(mu_);
  if (records_.size() >= kMaxFenceWorkers) return false;
  records_.push_back(std::move(record));
  return true;
}

void FenceRegistry::remove(std::uint64_t id) {
  std::vector<FenceWorkerRecord> removed;
  {
    std::lock_guard lock(mu_);
    auto keep = std::stable_partition(records_.begin(), records_.end(),
                                      [id](const FenceWorkerRecord& r) { return r.id != id; });
    std::move(keep, records_.end(), std::back_inserter(removed));
    records_.erase(keep, records_.end());
  }
  // The senders go outside the lock.
}

bool FenceRegistry::contains(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  return std::any_of(records_.begin(), records_.end(), [id](const FenceWorkerRecord& r) { return r.id == id; });
}

std::vector<FenceWorkerRecord> FenceRegistry::copy() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::size_t FenceRegistry::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

std::shared_ptr<FenceRegistry> fence_worker_registry() {
  static const auto registry = new std::shared_ptr<FenceRegistry>(std::make_shared<FenceRegistry>());
  return *registry;
}

std::optional<InputFenceRegistration> InputFenceRegistration::register_in(std::shared_ptr<FenceRegistry> registry,
                                                                          std::uint64_t worker_id,
                                                                          FenceMailbox sender) {
  if (registry == nullptr || !registry->add(FenceWorkerRecord{std::move(sender), worker_id})) return std::nullopt;
  return InputFenceRegistration(std::move(registry), worker_id);
}

InputFenceRegistration::InputFenceRegistration(InputFenceRegistration&& other) noexcept
    : registry_(std::move(other.registry_)), released_(std::move(other.released_)), id_(other.id_) {}

InputFenceRegistration::~InputFenceRegistration() {
  if (registry_ != nullptr && released_ != nullptr && released_->load()) registry_->remove(id_);
}

std::uint64_t raise_input_fence() {
  const std::uint64_t revision = RTC_FENCE_REVISION.fetch_add(1) + 1;
  RTC_INPUT_FENCED.exchange(true);
  return revision;
}

FenceOutcome fence_rtc_inputs() { return fence_rtc_inputs(*fence_worker_registry()); }

FenceOutcome fence_rtc_inputs(FenceRegistry& registry, const FenceOptions& options) {
  const std::uint64_t revision = raise_input_fence();
  const std::vector<FenceWorkerRecord> records = registry.copy();
  const auto deadline = Clock::now() + options.deadline;
  const FenceOutcome failed{false, revision};

  struct Waiting {
    std::uint64_t id;
    Receiver<bool> reply;
  };
  std::vector<Waiting> waiting;
  waiting.reserve(records.size());
  for (const FenceWorkerRecord& record : records) {
    auto [reply_sender, reply_receiver] = make_channel<bool>(1);
    FenceReply request = std::move(reply_sender);
    switch (record.sender.send_until(request, deadline)) {
      case SendStatus::kSent:
        waiting.push_back(Waiting{record.id, std::move(reply_receiver)});
        break;
      case SendStatus::kFull:
        if (registry.contains(record.id)) return failed;
        break;
      case SendStatus::kDisconnected:
        if (!wait_until_left(registry, record.id, deadline, options.registry_poll)) return failed;
        break;
    }
  }
  for (Waiting& w : waiting) {
    bool answer = false;
    switch (w.reply.receive_until(answer, deadline)) {
      case ReceiveStatus::kReceived:
        if (!answer) return failed;
        break;
      case ReceiveStatus::kEmpty:
        if (registry.contains(w.id)) return failed;
        break;
      case ReceiveStatus::kDisconnected:
        // The worker went without answering; it passes once its record has
        // left, which only a proven release does.
        if (!wait_until_left(registry, w.id, deadline, options.registry_poll)) return failed;
        break;
    }
  }
  return FenceOutcome{true, revision};
}

void lift_input_fence(std::uint64_t revision) {
  if (RTC_FENCE_REVISION.load() != revision) return;
  RTC_INPUT_FENCED.exchange(false);
  if (RTC_FENCE_REVISION.load() != revision) RTC_INPUT_FENCED.exchange(true);
}

Status<std::string> with_screenshot_input_fence(std::string_view request_id, std::uint64_t expires_at_ms) {
  return with_screenshot_input_fence(
      request_id, expires_at_ms,
      [](std::string_view id, std::uint64_t expires) { return support_runtime::authorize_screenshot(id, expires); },
      *fence_worker_registry());
}

Status<std::string> with_screenshot_input_fence(std::string_view request_id, std::uint64_t expires_at_ms,
                                                const ScreenshotAuthorization& authorize, FenceRegistry& registry,
                                                const FenceOptions& options) {
  auto transition = control_transition_lock().acquire();
  if (!transition) return fail(std::string(kSupportCaptureUnavailable));
  const bool fenced_before = RTC_INPUT_FENCED.load();
  const FenceOutcome outcome = fence_rtc_inputs(registry, options);
  if (!outcome.fenced) return fail(std::string(kSupportCaptureUnavailable));
  Status<std::string> result = authorize(request_id, expires_at_ms);
  if (!fenced_before) lift_input_fence(outcome.revision);
  return result;
}

}  // namespace ostrel::service::webrtc
