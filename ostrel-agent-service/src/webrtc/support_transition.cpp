#include "webrtc/support_transition.hpp"

#include <system_error>
#include <tuple>

#include "base/agent_logging.hpp"
#include "support_runtime/acceptance.hpp"
#include "support_runtime/room_queries.hpp"
#include "webrtc/data_channels/input_fence.hpp"
#include "webrtc/signal_acceptance.hpp"

namespace ostrel::service::webrtc {

namespace json = core::json;

namespace {

std::tuple<std::uint64_t, std::uint64_t, int> ack_order(const ControlAckSignal& ack) {
  return {ack.epoch, ack.grant_revision, control_ack_status_rank(ack.status)};
}

using json::unsigned_member;

// The room, epoch and revision a refused grant names, read without any
// check of its signature: they only label the "denied" answer.
std::optional<ControlAckSignal> denied_ack(const core::SignedEnvelope& grant) {
  auto payload = core::AdminPayload::from_envelope(grant);
  if (!payload) return std::nullopt;
  const json::Value* body = payload->find_extra("body");
  if (body == nullptr) return std::nullopt;
  const json::Value* room = body->find("room_id");
  const auto epoch = unsigned_member(*body, "epoch");
  const auto revision = unsigned_member(*body, "grant_revision");
  if (room == nullptr || !room->is_string() || !epoch || !revision) return std::nullopt;
  return ControlAckSignal{room->as_string(), *epoch, *revision, std::string(kAckDenied)};
}

class RuntimeOfProcess final : public SupportGrantRuntime {
 public:
  bool requires_input_fence(const core::SignedEnvelope& grant) override {
    return support_runtime::requires_input_fence(grant);
  }
  Result<support_runtime::SupportGrant, std::string> accept_grant(const core::SignedEnvelope& grant) override {
    return support_runtime::accept_grant(grant);
  }
};

// The process's input fence over the registry of data-channel input workers.
class FenceOfInputWorkers final : public SupportInputFence {
 public:
  Outcome fence_inputs() override {
    const FenceOutcome outcome = fence_rtc_inputs();
    return Outcome{outcome.fenced, outcome.revision};
  }
  void refuse_input() override { (void)raise_input_fence(); }
  bool input_fenced() const override { return RTC_INPUT_FENCED.load(); }
  void lift(std::uint64_t revision) override { lift_input_fence(revision); }
};

}  // namespace

int control_ack_status_rank(std::string_view status) {
  if (status == kAckStopped) return 2;
  if (status == kAckAccepted) return 1;
  return 0;
}

void remember_control_ack(ControlAckHistory& history, const SignalMessage& message) {
  const auto* ack = std::get_if<ControlAckSignal>(&message);
  if (ack == nullptr) return;
  std::lock_guard<std::mutex> guard(history.mutex_);
  auto& entries = history.entries_;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->room_id != ack->room_id) continue;
    if (!(ack_order(*ack) > ack_order(*it))) return;
    entries.erase(it);
    break;
  }
  while (entries.size() > kMaxControlAcks - 1) entries.pop_front();
  entries.push_back(*ack);
}

std::vector<SignalMessage> control_ack_snapshot(const ControlAckHistory& history) {
  std::lock_guard<std::mutex> guard(history.mutex_);
  return {history.entries_.begin(), history.entries_.end()};
}

std::vector<std::pair<SignalMessage, std::string>> unsent_control_acks(std::span<const SignalMessage> snapshot,
                                                                       bool observer,
                                                                       std::uint64_t operator_connection_id,
                                                                       const ControlAckSentSet& sent) {
  std::vector<std::pair<SignalMessage, std::string>> out;
  for (const SignalMessage& message : snapshot) {
    auto key = control_ack_key(message, observer, operator_connection_id);
    if (key && !sent.contains(*key)) out.emplace_back(message, std::move(*key));
  }
  return out;
}

Status<std::string> send_control_acks(std::span<const ControlAckPeer> peers, ControlAckSentSet& sent,
                                      SealedSender& sender) {
  std::vector<std::vector<SignalMessage>> snapshots;
  ControlAckSentSet current;
  for (const ControlAckPeer& peer : peers) {
    snapshots.push_back(control_ack_snapshot(*peer.history));
    for (const SignalMessage& message : snapshots.back()) {
      if (auto key = control_ack_key(message, peer.observer, peer.operator_connection_id)) current.insert(*key);
    }
  }
  std::erase_if(sent, [&](const std::string& key) { return !current.contains(key); });
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const ControlAckPeer& peer = peers[i];
    for (auto& [message, key] : unsent_control_acks(snapshots[i], peer.observer, peer.operator_connection_id, sent)) {
      auto result = sender.send(outbound_signal_json(message, peer.observer, peer.operator_connection_id));
      if (!result) {
        if (result.error().kind == OutboundFailure::Kind::kNotSent) return fail(result.error().detail);
        continue;
      }
      sent.insert(std::move(key));
      core::log_agent_event(kControlAckSent);
    }
  }
  return {};
}

SupportGrantRuntime& process_support_runtime() {
  static RuntimeOfProcess* const runtime = new RuntimeOfProcess();
  return *runtime;
}

SupportInputFence& process_input_fence() {
  static FenceOfInputWorkers* const fence = new FenceOfInputWorkers();
  return *fence;
}

TransitionLock& control_transition_lock() {
  static TransitionLock* const lock = new TransitionLock();
  return *lock;
}

// --- Transitions -------------------------------------------------------------

SupportTransitions::SupportTransitions(SupportGrantRuntime& runtime, SupportInputFence& fence, TransitionLock& lock,
                                       std::size_t capacity)
    : runtime_(runtime), fence_(fence), lock_(lock), capacity_(capacity) {}

SupportTransitions::~SupportTransitions() {
  {
    std::lock_guard<std::mutex> guard(queue_mutex_);
    closed_ = true;
    queue_.clear();
  }
  queue_changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SupportTransitions::start_thread_once() {
  std::lock_guard<std::mutex> guard(queue_mutex_);
  if (thread_tried_) return;
  thread_tried_ = true;
  try {
    thread_ = core::NamedThread(std::string(kSupportTransitionThreadName), [this] { run(); });
    has_receiver_ = true;
  } catch (const std::system_error&) {
    has_receiver_ = false;
  }
}

void SupportTransitions::queue(core::SignedEnvelope grant, std::shared_ptr<ControlAckHistory> history) {
  start_thread_once();
  if (runtime_.requires_input_fence(grant)) fence_.refuse_input();
  bool queued = false;
  {
    std::lock_guard<std::mutex> guard(queue_mutex_);
    if (has_receiver_ && !closed_ && queue_.size() < capacity_) {
      queue_.push_back(Entry{std::move(grant), std::move(history)});
      queued = true;
    }
  }
  if (queued) {
    queue_changed_.notify_one();
    return;
  }
  fence_.refuse_input();
  core::log_agent_event(kTransitionQueueUnavailable);
}

std::size_t SupportTransitions::queued() const {
  std::lock_guard<std::mutex> guard(queue_mutex_);
  return queue_.size();
}

void SupportTransitions::run() {
  for (;;) {
    Entry entry;
    {
      std::unique_lock<std::mutex> guard(queue_mutex_);
      queue_changed_.wait(guard, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    auto installed = install(entry.grant, *entry.history);
    if (!installed) core::log_agent_event(std::string(kTransitionRefusedPrefix) + installed.error());
  }
}

Result<std::string, std::string> SupportTransitions::install(const core::SignedEnvelope& grant,
                                                            ControlAckHistory& history) {
  auto held = lock_.acquire();
  if (!held) return fail(std::string(kTransitionUnavailable));
  // A fence already pending (set when a grant was queued, or by a full
  // queue) is run again and lifted here, or input would stay refused after
  // this grant is in force.
  const bool needs_fence = runtime_.requires_input_fence(grant) || fence_.input_fenced();
  std::optional<SupportInputFence::Outcome> fenced;
  if (needs_fence) {
    fenced = fence_.fence_inputs();
    if (!fenced->fenced) return fail(std::string(kPreviousInputsNotReleased));
  }
  auto accepted = runtime_.accept_grant(grant);
  if (!accepted) {
    if (auto denied = denied_ack(grant)) remember_control_ack(history, *denied);
    return fail(std::move(accepted).error());
  }
  if (fenced) fence_.lift(fenced->revision);
  const support_runtime::SupportGrant& in_force = *accepted;
  remember_control_ack(history, ControlAckSignal{in_force.room_id, in_force.epoch, in_force.grant_revision,
                                                 std::string(kAckAccepted)});
  return in_force.room_id;
}

SupportTransitions& process_support_transitions() {
  static SupportTransitions* const transitions =
      new SupportTransitions(process_support_runtime(), process_input_fence(), control_transition_lock());
  return *transitions;
}

void queue_support_transition(core::SignedEnvelope grant, std::shared_ptr<ControlAckHistory> history) {
  process_support_transitions().queue(std::move(grant), std::move(history));
}

Result<std::string, std::string> install_support_grant(const core::SignedEnvelope& grant,
                                                       ControlAckHistory& history) {
  return process_support_transitions().install(grant, history);
}

}  // namespace ostrel::service::webrtc
