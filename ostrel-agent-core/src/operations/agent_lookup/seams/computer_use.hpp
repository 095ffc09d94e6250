// The computer-use side of "cua.run" as the tool dispatch sees it: the
// request read from the operation's arguments, the result record and the
// executor interface. Computer use itself is not built into this agent yet:
// CuaProcessExecutor answers every request with the unavailable result, so a
// "cua.run" operation never reports success here.
//
// Executors are shared between worker generations and called on the
// agent-operation worker's thread, one request at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::agent_lookup {

// Largest compact JSON text of a computer-use result value.
inline constexpr std::size_t kCuaResultLimit = 65536;

struct DesktopCuaRequest {
  json::Value bridge_id;
  json::Value target;
  json::Value context_id;
  json::Value steps = json::Array{};
  json::Value delivery_mode;
  json::Value max_elements;
  json::Value timeout_ms;

  // An object with only the request's members and `steps` an array; else
  // "invalid_arguments".
  [[nodiscard]] static Result<DesktopCuaRequest, std::string> read(json::Value arguments);
  // The request's own bounds belong to the computer-use code; nothing beyond
  // the shape is checked here.
  [[nodiscard]] Status<std::string> validate() const;
};

struct DesktopCuaResult {
  std::string backend = "cua";
  std::string status;
  std::string error;
  bool fallback_required = false;
  bool effect_may_have_committed = false;
  json::Array steps;

  static DesktopCuaResult unavailable();
  // Status "cancelled" for "cancelled" and "authorization_expired_or_revoked",
  // else "failed".
  static DesktopCuaResult failure(std::string code, bool effect_may_have_committed);
  // The record as an object of at most kCuaResultLimit bytes: steps dropped
  // from the end (with "truncated" set) until it fits.
  json::Value into_bounded_value() &&;
};

// Called before each automation step with the step's number and a flag
// (both unused by the dispatcher's callback); false ends the run.
using CuaStepCallback = std::function<bool(std::uint64_t step, bool flag)>;

class DesktopCuaExecutor {
 public:
  virtual ~DesktopCuaExecutor() = default;
  virtual DesktopCuaResult execute(const DesktopCuaRequest& request, const std::atomic<bool>& stop,
                                   const CuaStepCallback& step) = 0;
};

// The executor of this build: no computer-use process exists yet, so every
// run ends with DesktopCuaResult::unavailable() without taking a step.
class CuaProcessExecutor final : public DesktopCuaExecutor {
 public:
  DesktopCuaResult execute(const DesktopCuaRequest& request, const std::atomic<bool>& stop,
                           const CuaStepCallback& step) override;
};

}  // namespace ostrel::core::agent_lookup
