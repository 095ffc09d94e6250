#include "cua_driver/worker.hpp"

#include <limits>
#include <utility>

#include "cua_driver/desktop_context.hpp"
#include "cua_driver/interactive_desktop.hpp"
#include "cua_driver/steps.hpp"
#include "input/physical_coordinates.hpp"

namespace ostrel::service::cua_driver {
namespace {

using core::desktop_cua::DesktopCuaRequest;
using core::desktop_cua::DesktopCuaResult;

Err<std::string> refused() { return fail(std::string(core::kAuthorizationLost)); }

}  // namespace

WorkerWorld system_worker_world() {
  WorkerWorld world;
  world.clocks = core::system_clocks();
  world.desktop_current = [] { return interactive_desktop_current(); };
  world.context_id = [](std::uint32_t pid, std::uint64_t window_id, std::uint64_t epoch) {
    return desktop_context_id(pid, window_id, epoch);
  };
  return world;
}

ParentAuthorization::ParentAuthorization(std::optional<core::desktop_cua::DesktopCuaTarget> target,
                                         std::uint64_t control_epoch, WorkerIo io)
    : target_(target), control_epoch_(control_epoch), io_(io) {}

Status<std::string> ParentAuthorization::call(bool mutating) {
  mutating_permitted_ = false;
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) return refused();
  const std::uint64_t n = ++sequence_;
  if (!io_.output.write_line(authorize_line(n, mutating))) return refused();
  const auto asked = io_.world.clocks.monotonic->now();

  auto line = io_.input.read_line();
  if (!line) return refused();
  auto answer = read_continue_message(*line);
  if (!answer) return refused();
  const bool in_time = io_.world.clocks.monotonic->now() - asked <= kAnswerWindow;
  if (!in_time || answer->kind != "continue" || answer->sequence != n || !answer->allowed ||
      unix_ms(*io_.world.clocks.wall) >= answer->expires_at_ms) {
    return refused();
  }

  if (!io_.world.desktop_current()) return fail(std::string(kContextChanged));
  if (expected_context_) {
    // Without a target there is nothing the expected context could match.
    if (!target_) return fail(std::string(kContextChanged));
    auto now = io_.world.context_id(target_->pid, target_->window_id, control_epoch_);
    if (!now || *now != *expected_context_) return fail(std::string(kContextChanged));
  }
  mutating_permitted_ = mutating;
  return {};
}

bool emit_result(LineOutput& output, DesktopCuaResult result) {
  auto line = result_line(std::move(result));
  return line && output.write_line(*line);
}

bool run_worker(LineInput& input, LineOutput& output, const WorkerWorld& world, const RequestRunner& run) {
  // Physical pixels for the whole run; the previous awareness comes back
  // when the scope ends.
  auto dpi = core::PhysicalDpiContext::enter();
  if (!dpi) return emit_result(output, DesktopCuaResult::fallback(std::string(kDesktopContextUnavailable)));

  auto line = input.read_line();
  if (!line) return false;
  auto start = read_start_message(*line);
  if (!start) return false;

  DesktopCuaResult result;
  if (start->kind != "start" || !start->request.validate().ok() || !start->control_epoch) {
    result = DesktopCuaResult::fallback(std::string(kInvalidRequest));
  } else if (!world.desktop_current()) {
    result = DesktopCuaResult::fallback(std::string(kDesktopContextUnavailable));
  } else {
    DesktopCuaRequest request = std::move(start->request);
    request.control_epoch = start->control_epoch;
    auto ran = run(*start->control_epoch, request, WorkerIo{input, output, world});
    result = ran ? std::move(*ran) : DesktopCuaResult::fallback(std::string(kDesktopContextUnavailable));
  }
  return emit_result(output, std::move(result));
}

bool run_worker_stdio() {
  LineInput input(stdin);
  LineOutput output(stdout);
  const WorkerWorld world = system_worker_world();
  return run_worker(input, output, world, [](std::uint64_t epoch, const DesktopCuaRequest& request, WorkerIo io) {
    return execute_request(epoch, request, io);
  });
}

}  // namespace ostrel::service::cua_driver
