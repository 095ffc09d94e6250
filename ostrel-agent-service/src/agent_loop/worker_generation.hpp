// One generation of endpoint workers (seven named threads, each with its own
// stop flag) and the guards of the three threads that live for the whole agent
// loop. Owned and driven by the agent loop's thread only; the workers see
// nothing of it but their own stop flag.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/named_thread.hpp"

namespace ostrel::service {

// Stop order; also the order of the slots.
enum class WorkerSlot : std::uint8_t {
  kRemoteCommand,
  kPerformance,
  kInput,
  kFileTransfer,
  kAgentLookup,
  kUpdate,
  kCapture,
};
inline constexpr std::size_t kWorkerSlotCount = 7;
inline constexpr std::array<WorkerSlot, kWorkerSlotCount> kAllWorkerSlots = {
    WorkerSlot::kRemoteCommand, WorkerSlot::kPerformance, WorkerSlot::kInput,  WorkerSlot::kFileTransfer,
    WorkerSlot::kAgentLookup,   WorkerSlot::kUpdate,      WorkerSlot::kCapture};

// Start order inside the generation block of a pass.
inline constexpr std::array<WorkerSlot, 6> kGenerationStartOrder = {
    WorkerSlot::kRemoteCommand, WorkerSlot::kPerformance, WorkerSlot::kAgentLookup,
    WorkerSlot::kUpdate,        WorkerSlot::kFileTransfer, WorkerSlot::kCapture};

// "remote-command", "performance", ... as the log lines name the slot.
std::string_view slot_name(WorkerSlot slot);
// "ostrel-remote-command", ... (the kernel keeps only 15 bytes of it).
std::string_view thread_name(WorkerSlot slot);
// The text logged when the slot's thread cannot be created.
std::string_view start_failure_text(WorkerSlot slot);

// The body of a worker or long-lived thread; returns once `stop` is set.
using ThreadBody = std::function<void(const std::atomic<bool>& stop)>;
using EventLogger = std::function<void(std::string_view line)>;

class WorkerGeneration {
 public:
  explicit WorkerGeneration(EventLogger log);
  WorkerGeneration(const WorkerGeneration&) = delete;
  WorkerGeneration& operator=(const WorkerGeneration&) = delete;
  // Stops and joins the filled slots as stop_endpoint_workers does, so no
  // worker outlives the loop that started it.
  ~WorkerGeneration();

  bool filled(WorkerSlot slot) const;
  // The endpoint the slot's worker was started with (empty when empty).
  const std::string& bound_endpoint(WorkerSlot slot) const;

  // Starts the slot's worker bound to `endpoint` when the slot is empty and
  // `body` is given; true when a thread was started here. A thread that
  // cannot be created logs the slot's start-failure text and leaves the
  // slot empty for the next pass.
  bool ensure(WorkerSlot slot, std::string endpoint, const std::function<std::optional<ThreadBody>()>& body);

  // Sets every filled slot's stop flag in slot order, then empties and joins
  // each in the same order, logging "Ostrel {name} worker panicked while
  // stopping its Gateway generation" for a thread that ended by a failure.
  void stop_endpoint_workers();

  // The same stop and join, limited to the filled slots whose bound endpoint
  // is not the one given for them now (the capture slot compares the
  // frame-control endpoint, every other slot the control endpoint). Returns
  // the slots it emptied, in slot order.
  std::vector<WorkerSlot> stop_workers_rebound(std::string_view control_endpoint,
                                               std::string_view frame_control_endpoint);

 private:
  struct Slot {
    std::shared_ptr<std::atomic<bool>> stop;
    core::NamedThread thread;
    std::string endpoint;
    bool filled = false;
  };
  void stop_slots(const std::vector<WorkerSlot>& slots);

  EventLogger log_;
  std::array<Slot, kWorkerSlotCount> slots_;
};

// A thread for the whole run of the loop: dropping the guard sets its stop
// flag and joins it without a time limit; an abnormal end is not logged.
class LongLivedThread {
 public:
  LongLivedThread(LongLivedThread&&) noexcept = default;
  LongLivedThread& operator=(LongLivedThread&&) noexcept;
  ~LongLivedThread();

 protected:
  LongLivedThread() = default;
  // False when the thread cannot be created.
  bool start(std::string name, ThreadBody body);

 private:
  void stop_and_join();
  std::shared_ptr<std::atomic<bool>> stop_;
  core::NamedThread thread_;
};

inline constexpr std::string_view kAgentPolicyThreadName = "ostrel-agent-policy";
inline constexpr std::string_view kTraySupervisorThreadName = "ostrel-tray-supervisor";
inline constexpr std::string_view kSupportStatusThreadName = "ostrel-support-status";

class AgentPolicyWorkerGuard : public LongLivedThread {
 public:
  // Runs `body` on "ostrel-agent-policy"; nothing when it cannot start.
  static std::optional<AgentPolicyWorkerGuard> start(ThreadBody body);
};

class TraySupervisorGuard : public LongLivedThread {
 public:
  // Runs `body` on "ostrel-tray-supervisor"; nothing when it cannot start.
  static std::optional<TraySupervisorGuard> start(ThreadBody body);
};

class SupportStatusGuard : public LongLivedThread {
 public:
  // Runs `body` on "ostrel-support-status"; nothing when it cannot start.
  static std::optional<SupportStatusGuard> start(ThreadBody body);
};

}  // namespace ostrel::service
