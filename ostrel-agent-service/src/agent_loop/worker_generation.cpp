#include "agent_loop/worker_generation.hpp"

#include <system_error>
#include <utility>

#include "base/clock.hpp"

namespace ostrel::service {

namespace {

struct SlotTexts {
  std::string_view name;
  std::string_view thread;
  std::string_view start_failure;
};

constexpr std::array<SlotTexts, kWorkerSlotCount> kSlotTexts = {{
    {"remote-command", "ostrel-remote-command", "failed to start remote command worker"},
    {"performance", "ostrel-performance-telemetry", "failed to start performance telemetry worker"},
    {"input", "ostrel-input-poll", "failed to start input command poller"},
    {"file-transfer", "ostrel-file-transfer", "failed to start file transfer worker"},
    {"agent-lookup", "ostrel-agent-lookup", "failed to start agent lookup worker"},
    {"update", "ostrel-update-poll", "failed to start update poller"},
    {"capture", "ostrel-interactive-capture-supervisor", "failed to start desktop capture worker"},
}};

std::size_t index(WorkerSlot slot) { return static_cast<std::size_t>(slot); }

}  // namespace

std::string_view slot_name(WorkerSlot slot) { return kSlotTexts[index(slot)].name; }
std::string_view thread_name(WorkerSlot slot) { return kSlotTexts[index(slot)].thread; }
std::string_view start_failure_text(WorkerSlot slot) { return kSlotTexts[index(slot)].start_failure; }

WorkerGeneration::WorkerGeneration(EventLogger log) : log_(std::move(log)) {}

WorkerGeneration::~WorkerGeneration() { stop_endpoint_workers(); }

bool WorkerGeneration::filled(WorkerSlot slot) const { return slots_[index(slot)].filled; }

const std::string& WorkerGeneration::bound_endpoint(WorkerSlot slot) const { return slots_[index(slot)].endpoint; }

bool WorkerGeneration::ensure(WorkerSlot slot, std::string endpoint,
                              const std::function<std::optional<ThreadBody>()>& body) {
  Slot& target = slots_[index(slot)];
  if (target.filled) return false;
  std::optional<ThreadBody> run = body();
  if (!run) return false;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    target.thread = core::NamedThread(std::string(thread_name(slot)),
                                      [stop, run = std::move(*run)]() { run(*stop); });
  } catch (const std::system_error&) {
    log_(start_failure_text(slot));
    return false;
  }
  target.stop = std::move(stop);
  target.endpoint = std::move(endpoint);
  target.filled = true;
  return true;
}

void WorkerGeneration::stop_slots(const std::vector<WorkerSlot>& which) {
  // Every flag first, so that all workers wind down at once.
  for (WorkerSlot slot : which) {
    core::request_stop(*slots_[index(slot)].stop);
  }
  for (WorkerSlot slot : which) {
    Slot& target = slots_[index(slot)];
    core::NamedThread thread = std::move(target.thread);
    target.filled = false;
    target.endpoint.clear();
    if (thread.join() == core::ThreadEnd::kPanicked) {
      log_("Ostrel " + std::string(slot_name(slot)) + " worker panicked while stopping its Gateway generation");
    }
    target.stop.reset();
  }
}

void WorkerGeneration::stop_endpoint_workers() {
  std::vector<WorkerSlot> which;
  for (WorkerSlot slot : kAllWorkerSlots) {
    if (filled(slot)) which.push_back(slot);
  }
  stop_slots(which);
}

std::vector<WorkerSlot> WorkerGeneration::stop_workers_rebound(std::string_view control_endpoint,
                                                               std::string_view frame_control_endpoint) {
  std::vector<WorkerSlot> which;
  for (WorkerSlot slot : kAllWorkerSlots) {
    if (!filled(slot)) continue;
    std::string_view now = slot == WorkerSlot::kCapture ? frame_control_endpoint : control_endpoint;
    if (bound_endpoint(slot) != now) which.push_back(slot);
  }
  stop_slots(which);
  return which;
}

LongLivedThread& LongLivedThread::operator=(LongLivedThread&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

LongLivedThread::~LongLivedThread() { stop_and_join(); }

bool LongLivedThread::start(std::string name, ThreadBody body) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    thread_ = core::NamedThread(std::move(name), [stop, body = std::move(body)]() { body(*stop); });
  } catch (const std::system_error&) {
    return false;
  }
  stop_ = std::move(stop);
  return true;
}

void LongLivedThread::stop_and_join() {
  if (!stop_) return;
  core::request_stop(*stop_);
  (void)thread_.join();
  stop_.reset();
}

std::optional<AgentPolicyWorkerGuard> AgentPolicyWorkerGuard::start(ThreadBody body) {
  AgentPolicyWorkerGuard guard;
  if (!guard.LongLivedThread::start(std::string(kAgentPolicyThreadName), std::move(body))) return std::nullopt;
  return guard;
}

std::optional<TraySupervisorGuard> TraySupervisorGuard::start(ThreadBody body) {
  TraySupervisorGuard guard;
  if (!guard.LongLivedThread::start(std::string(kTraySupervisorThreadName), std::move(body))) return std::nullopt;
  return guard;
}

std::optional<SupportStatusGuard> SupportStatusGuard::start(ThreadBody body) {
  SupportStatusGuard guard;
  if (!guard.LongLivedThread::start(std::string(kSupportStatusThreadName), std::move(body))) return std::nullopt;
  return guard;
}

}  // namespace ostrel::service
