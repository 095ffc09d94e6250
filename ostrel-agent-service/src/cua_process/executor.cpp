#include "cua_process/executor.hpp"
#include <algorithm>

#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "base/json_writer.hpp"
#include "base/saturating.hpp"
#include "cua_process/worker_launch.hpp"
#include "cua_process/worker_output.hpp"
#include "operations/authorization_recheck.hpp"
#include "ostrel/platform/process.hpp"
#include "support_runtime/cua_barrier.hpp"
#include "support_runtime/room_queries.hpp"
#include "webrtc/bounded_channel.hpp"

namespace ostrel::service::cua_process {
namespace {

namespace json = core::json;
namespace sr = support_runtime;
using core::desktop_cua::DesktopCuaRequest;
using core::desktop_cua::DesktopCuaResult;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

DesktopCuaResult failed(std::string_view code) { return DesktopCuaResult::failure(std::string(code), false); }

core::NamedThread start_named(std::string name, std::function<void()> body) {
  return core::NamedThread(std::move(name), std::move(body));
}

// Writes every line it is given, whole, until the queue closes or a write
// fails; then closes the worker's input.
void write_lines(platform::PipeHandle& input, const Receiver<std::string>& lines) {
  for (;;) {
    std::string line;
    const ReceiveStatus got = lines.receive_for(line, 1s);
    if (got == ReceiveStatus::kDisconnected) break;
    if (got == ReceiveStatus::kEmpty) continue;
    if (!input.write_all(line).ok()) break;
  }
  input.close();
}

// Reads the worker's lines and queues each (waiting while the queue is
// full) until the end of its output, a read error, a line beyond the limit
// or the executor no longer listening; then closes the worker's output.
void read_lines(platform::PipeHandle& output, const Sender<WorkerLine>& messages) {
  WorkerOutputLines lines;
  auto deliver = [&messages](std::string_view line) {
    WorkerLine message = read_worker_line(line);
    return messages.send(message) == SendStatus::kSent;
  };
  std::string buffer(kWorkerOutputBuffer, '\0');
  for (;;) {
    auto n = output.read(buffer.data(), buffer.size());
    if (!n) break;
    if (*n == 0) {
      if (auto last = lines.finish()) (void)deliver(*last);
      break;
    }
    if (!lines.feed(std::string_view(buffer.data(), *n), deliver)) break;
  }
  output.close();
}

// Sending a line: compact, a line feed, queued without waiting.
bool send_line(const Sender<std::string>& lines, const json::Value& value) {
  auto text = json::write_canonical(value);
  if (!text) return false;
  std::string line = std::move(text).value() + "\n";
  return lines.try_send(line) == SendStatus::kSent;
}

// The supervision of a started worker, up to its result or a failure code.
class Supervision {
 public:
  Supervision(Child& child, const DesktopCuaRequest& request, const std::atomic<bool>& stop, const Permit& permit,
              const Receiver<WorkerLine>& messages, const Sender<std::string>& lines, const core::WallClock& wall)
      : child_(child), request_(request), stop_(stop), permit_(permit), messages_(messages), lines_(lines),
        wall_(wall) {}

  DesktopCuaResult run() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(request_.timeout_ms) + kDeadlineGrace;
    auto last_check = Clock::now();
    if (stop_.load()) return state_.failure(kCancelled);
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) return state_.failure(kDesktopCuaTimeout);
      if (now - last_check >= kRecheckPeriod) {
        if (!identity_matches()) return state_.failure(kInteractiveUserChanged);
        if (!permit_(0, false)) return state_.failure(core::kAuthorizationLost);
        // Counted from the check's end: a server slower than the period
        // would otherwise be asked back to back, and a worker's permission
        // line would nearly always wait behind a check for its answer.
        last_check = Clock::now();
      }
      WorkerLine line;
      const ReceiveStatus got = messages_.receive_for(line, kMessageWait);
      if (got == ReceiveStatus::kEmpty) {
        if (stop_.load()) return state_.failure(kCancelled);
        continue;
      }
      if (got == ReceiveStatus::kDisconnected || !line) return state_.failure(kWorkerProtocolError);
      if (auto* a = std::get_if<WorkerMessage::Authorize>(&line->message)) {
        if (auto code = answer(*a)) return state_.failure(*code);
        continue;
      }
      return take_result(std::get<WorkerMessage::Result>(line->message).result);
    }
  }

  const PermitState& state() const { return state_; }

 private:
  bool identity_matches() const {
    return same_console_identity(child_.identity(), windows::active_console_user_identity());
  }

  // Answers one authorize line; the code that ends the run, if any.
  std::optional<std::string_view> answer(const WorkerMessage::Authorize& a) {
    if (!next_authorize_sequence(state_.last_sequence, a.sequence)) return kWorkerProtocolError;
    state_.last_sequence = a.sequence;
    const bool matches = identity_matches();
    const bool allowed = matches && !stop_.load() && permit_(a.sequence, a.mutating);
    if (allowed && a.mutating) state_.permit_mutating(request_);
    const auto now = core::unix_now_ms_since_epoch(wall_);
    if (!now) return kWorkerIoError;
    const json::Value line = json::Object{{"allowed", allowed},
                                          {"expires_at_ms", core::saturating_add(*now, kPermissionLifetimeMs)},
                                          {"kind", "continue"},
                                          {"sequence", a.sequence}};
    // A refusal is answered as well, so the worker learns it before its end.
    if (!send_line(lines_, line)) return kWorkerIoError;
    if (allowed) {
      if (stop_.load()) return kCancelled;
      return std::nullopt;
    }
    return matches ? core::kAuthorizationLost : kInteractiveUserChanged;
  }

  DesktopCuaResult take_result(DesktopCuaResult result) {
    platform::Process& process = child_.process();
    if (process.wait_for(kResultExitWait) != platform::WaitOutcome::kExited) return state_.failure(kWorkerExitFailed);
    const auto status = process.exit_status();
    if (!status || status->signal || status->code != 0) return state_.failure(kWorkerExitFailed);
    const std::size_t steps = request_.steps.size();
    if (result.backend != "cua" || result.steps.size() > steps || result.applied_steps > steps) {
      return state_.failure(kWorkerProtocolError);
    }
    // A fallback after a permitted mutating step could repeat that step. The
    // run failed then, and the permitted steps the worker gave no account of
    // may have been applied.
    if (state_.mutating_permitted && result.fallback_required) {
      result.status = "failed";
      result.fallback_required = false;
      result.effect_may_have_committed = true;
      const auto& permitted = state_.permitted_steps;
      for (std::size_t i = result.steps.size(); i < permitted.size(); ++i) result.steps.push_back(permitted[i]);
      // At most the request's steps, which validation keeps to 16.
      result.applied_steps = std::max(result.applied_steps, static_cast<std::uint8_t>(result.steps.size()));
    }
    return result;
  }

  Child& child_;
  const DesktopCuaRequest& request_;
  const std::atomic<bool>& stop_;
  const Permit& permit_;
  const Receiver<WorkerLine>& messages_;
  const Sender<std::string>& lines_;
  const core::WallClock& wall_;
  PermitState state_;
};

}  // namespace

bool next_authorize_sequence(std::uint64_t last, std::uint64_t sequence) {
  return last < kMaxAuthorizeSequence && sequence == last + 1;
}

void PermitState::permit_mutating(const DesktopCuaRequest& request) {
  mutating_permitted = true;
  if (permitted_steps.size() >= request.steps.size()) return;
  const auto& step = request.steps[permitted_steps.size()];
  permitted_steps.push_back(core::desktop_cua::DesktopCuaStepResult{"uncertain", std::string(step.action_name()), true});
}

DesktopCuaResult PermitState::failure(std::string_view code) const {
  DesktopCuaResult result = DesktopCuaResult::failure(std::string(code), mutating_permitted);
  result.steps = permitted_steps;
  // At most the request's steps, which validation keeps to 16.
  result.applied_steps = static_cast<std::uint8_t>(permitted_steps.size());
  return result;
}

Permit make_permit(std::string bridge_id, std::uint64_t control_epoch,
                   core::desktop_cua::AuthorizeCallback authorize) {
  return [bridge = std::move(bridge_id), control_epoch, authorize = std::move(authorize)](std::uint64_t sequence,
                                                                                         bool mutating) {
    auto room_allows = [&] {
      return sr::can_cua(bridge) && sr::current_epoch_for_bridge(bridge) == control_epoch;
    };
    return room_allows() && authorize(sequence, mutating) && room_allows();
  };
}

bool desktop_cua_capability_available(bool driver_available) {
  if (!driver_available) return false;
  const auto identity = windows::active_console_user_identity();
  return identity && identity->complete();
}

DesktopCuaResult CuaProcessExecutor::execute(const DesktopCuaRequest& request, const std::atomic<bool>& stop,
                                             const core::desktop_cua::AuthorizeCallback& authorize) {
  if (!request.validate().ok()) return failed(core::desktop_cua::kInvalidArguments);
  // Only checked here; the run reads the identity again.
  const auto identity = windows::active_console_user_identity();
  if (!identity || !identity->complete()) return failed(kNoInteractiveUser);
  // Held by this thread until the return, on every way out.
  auto barrier = sr::acquire_cua_barrier(kBarrierWait);
  if (!barrier) return failed(core::kAuthorizationLost);
  const auto epoch = sr::current_epoch_for_bridge(request.bridge_id);
  if (!epoch) return failed(core::kAuthorizationLost);
  const Permit permit = make_permit(request.bridge_id, *epoch, authorize);
  if (stop.load()) return failed(core::kAuthorizationLost);
  if (!permit(0, false)) return failed(core::kAuthorizationLost);
  auto lease = sr::begin_cua_worker();
  if (!lease) return failed(kWorkerCleanupUnconfirmed);

  DesktopCuaResult result = windows::execute(*epoch, request, stop, permit, seams_);

  if (!sr::finish_cua_worker(std::move(lease).value()).ok()) {
    result.status = "failed";
    result.error = std::string(kWorkerCleanupUnconfirmed);
    result.fallback_required = false;
    result.effect_may_have_committed = result.effect_may_have_committed || !request.steps.empty();
  }
  return result;
}

namespace windows {

DesktopCuaResult execute(std::uint64_t control_epoch, DesktopCuaRequest request, const std::atomic<bool>& stop,
                         const Permit& permit, const RunSeams& seams) {
  const auto identity = active_console_user_identity();
  if (!identity || !identity->complete()) {
    return DesktopCuaResult::fallback(std::string(kInteractiveWorkerUnavailable));
  }
  auto launched = launch(*identity);
  if (!launched) return DesktopCuaResult::fallback(std::string(kInteractiveWorkerUnavailable));
  Child child = std::move(launched).value();

  const auto& start_thread = seams.start_thread ? seams.start_thread : start_named;
  const core::WallClock& wall = seams.wall != nullptr ? *seams.wall : *core::system_clocks().wall;
  auto [message_sender, messages] = make_channel<WorkerLine>(kMessageQueueCapacity);
  auto [lines, line_receiver] = make_channel<std::string>(kLineQueueCapacity);

  // The pipe ends go to their threads; a thread that never starts closes its end.
  auto input = std::make_shared<platform::PipeHandle>(child.take_input());
  auto output = std::make_shared<platform::PipeHandle>(child.take_output());
  std::optional<core::NamedThread> writer;
  std::optional<core::NamedThread> reader;
  std::optional<DesktopCuaResult> result;
  try {
    writer.emplace(start_thread("ostrel-cua-writer", [input, receiver = std::move(line_receiver)] {
      write_lines(*input, receiver);
    }));
    reader.emplace(start_thread("ostrel-cua-reader", [output, sender = std::move(message_sender)] {
      read_lines(*output, sender);
    }));
  } catch (const std::system_error&) {
    result = PermitState{}.failure(kWorkerIoError);
  }
  // Only the threads hold the other ends now.
  line_receiver = {};
  message_sender = {};
  input.reset();
  output.reset();

  PermitState state;
  if (!result) {
    const json::Value start = json::Object{{"control_epoch", control_epoch},
                                           {"kind", "start"},
                                           {"request", request.to_value()}};
    if (!send_line(lines, start)) {
      result = state.failure(kWorkerIoError);
    } else {
      Supervision supervision(child, request, stop, permit, messages, lines, wall);
      result = supervision.run();
      state = supervision.state();
    }
  }

  // Clean-up, always and in this order; the job goes after a good result too.
  child.terminate_job();
  wait_for_terminated_process(child.process());
  messages = {};
  lines = {};
  const auto until = Clock::now() + kThreadWait;
  auto ended = [&] {
    return (!writer || writer->finished()) && (!reader || reader->finished());
  };
  core::Sleeper& sleeper = *core::system_clocks().sleeper;
  while (!ended() && Clock::now() < until) sleeper.sleep_for(kThreadLook);
  const bool all_ended = ended();
  // A thread that failed is joined all the same; its failure is not the run's.
  for (auto* thread : {&writer, &reader}) {
    if (!*thread) continue;
    if ((*thread)->finished()) {
      (void)(*thread)->join();
    } else {
      (*thread)->detach();
    }
  }
  if (!all_ended) return state.failure(kWorkerCleanupUncertain);
  return std::move(*result);
}

}  // namespace windows

}  // namespace ostrel::service::cua_process
