// The computer-use worker: the service executable started with
// "--cua-worker" in the console user's session. It reads one start line,
// checks the request and the desktop, runs the request (asking the service
// before every driver call through ParentAuthorization) and writes one
// bounded result line. It logs nothing; its result line is its only report.
//
// Everything runs on the worker's main thread: the start line, every
// permission exchange and the result line are strictly one after another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "computer_use/desktop_cua.hpp"
#include "cua_driver/worker_lines.hpp"
#include "operations/authorization_recheck.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::cua_driver {

inline constexpr std::string_view kContextChanged = "context_changed";
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kDesktopContextUnavailable = "desktop_context_unavailable";

// How long the worker waits for the service's answer to an authorize line,
// on the monotonic clock from the flush of that line.
inline constexpr std::chrono::milliseconds kAnswerWindow{1000};

// What the worker consults besides its streams. system_worker_world() is
// the real one; tests replace parts.
struct WorkerWorld {
  core::Clocks clocks;
  std::function<bool()> desktop_current;  // interactive_desktop_current
  std::function<std::optional<std::string>(std::uint32_t pid, std::uint64_t window_id, std::uint64_t epoch)>
      context_id;  // desktop_context_id
};
WorkerWorld system_worker_world();

// The worker's two streams and its world, lent to one request.
struct WorkerIo {
  LineInput& input;
  LineOutput& output;
  const WorkerWorld& world;
};

// The worker's permission client, one per request; the request's thread only.
class ParentAuthorization {
 public:
  // `target` and `control_epoch` are the inputs the desktop context
  // identifier is computed from again at every permission.
  ParentAuthorization(std::optional<core::desktop_cua::DesktopCuaTarget> target, std::uint64_t control_epoch,
                      WorkerIo io);

  // Every later permission also needs the recomputed identifier to equal it.
  void set_expected_context(std::string context_id) { expected_context_ = std::move(context_id); }

  // One exchange: the authorize line, the service's continue line within
  // kAnswerWindow, then the desktop and the expected context. Nothing, or
  // core::kAuthorizationLost or kContextChanged.
  [[nodiscard]] Status<std::string> call(bool mutating);

  // Whether the last call granted a mutating permission (cleared at the
  // start of every call).
  bool mutating_permitted() const { return mutating_permitted_; }
  void clear_mutating_permitted() { mutating_permitted_ = false; }
  std::uint64_t sequence() const { return sequence_; }

 private:
  std::optional<core::desktop_cua::DesktopCuaTarget> target_;
  std::uint64_t control_epoch_;
  std::optional<std::string> expected_context_;
  WorkerIo io_;
  std::uint64_t sequence_ = 0;
  bool mutating_permitted_ = false;
};

// Writes the result line; false when the write or the flush failed.
bool emit_result(LineOutput& output, core::desktop_cua::DesktopCuaResult result);

// Runs an accepted request: the control epoch of its start line, the
// request, and the streams for its permissions. Nothing: no result.
using RequestRunner = std::function<std::optional<core::desktop_cua::DesktopCuaResult>(
    std::uint64_t control_epoch, const core::desktop_cua::DesktopCuaRequest& request, WorkerIo io)>;

// The whole worker over the given streams: true when its result line was
// written (exit code 0), false when the start line could not be read or
// parsed or the result line could not be written (1).
bool run_worker(LineInput& input, LineOutput& output, const WorkerWorld& world, const RequestRunner& run);

// run_worker over standard input and output with the real world and the
// request execution of this build. Called once, from `main`.
bool run_worker_stdio();

}  // namespace ostrel::service::cua_driver
