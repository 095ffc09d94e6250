// Computer-use requests and results: what the agent-operation worker, the
// computer-use executor and the computer-use worker hand each other, with
// the one reader, writer and set of checks that all three apply.
//
// Readers are strict: a member a record does not declare, a member given
// twice, a defaulted member given as null, an integer outside its unsigned
// width or a text that is not a string makes the whole record unreadable.
// Records come as JSON objects only (no array form), and enumerations as
// their strings only.
//
// Requests and results are plain values; reading, writing, validating and
// bounding touch nothing shared and run on any thread. An executor is shared
// between threads and called on the agent-operation worker's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::desktop_cua {

// Longest compact written request that validates.
inline constexpr std::size_t kRequestLimit = 16384;
// Longest compact text of a bounded result value.
inline constexpr std::size_t kResultLimit = 65536;

inline constexpr std::string_view kInvalidArguments = "invalid_arguments";
inline constexpr std::string_view kDesktopCuaUnavailable = "desktop_cua_unavailable";
inline constexpr std::string_view kResultExceededResponseLimit = "result_exceeded_response_limit";

struct DesktopCuaTarget {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  friend bool operator==(const DesktopCuaTarget&, const DesktopCuaTarget&) = default;
};

struct DesktopCuaSelector {
  std::string role;
  std::string name;
  friend bool operator==(const DesktopCuaSelector&, const DesktopCuaSelector&) = default;
};

struct DesktopCuaExpectation {
  std::string text;
  friend bool operator==(const DesktopCuaExpectation&, const DesktopCuaExpectation&) = default;
};

// Written "ENTER", "END", "TAB", "ESC", "ARROWDOWN", "ARROWUP".
enum class DesktopCuaKey : std::uint8_t { kEnter, kEnd, kTab, kEsc, kArrowDown, kArrowUp };
// Written "background" (the default) or "foreground".
enum class DesktopCuaDeliveryMode : std::uint8_t { kBackground, kForeground };

std::string_view key_name(DesktopCuaKey key);
std::string_view delivery_mode_name(DesktopCuaDeliveryMode mode);

// One action, tagged by "action": "click", "set_value" or "press_key".
struct DesktopCuaStep {
  struct Click {
    DesktopCuaSelector selector;
    std::optional<DesktopCuaExpectation> expect;
    friend bool operator==(const Click&, const Click&) = default;
  };
  struct SetValue {
    DesktopCuaSelector selector;
    std::string value;
    std::optional<DesktopCuaExpectation> expect;
    friend bool operator==(const SetValue&, const SetValue&) = default;
  };
  struct PressKey {
    std::optional<DesktopCuaSelector> selector;
    DesktopCuaKey key = DesktopCuaKey::kEnter;
    std::optional<DesktopCuaExpectation> expect;
    friend bool operator==(const PressKey&, const PressKey&) = default;
  };

  std::variant<Click, SetValue, PressKey> action;

  std::string_view action_name() const;
  friend bool operator==(const DesktopCuaStep&, const DesktopCuaStep&) = default;
};

struct DesktopCuaRequest {
  std::string bridge_id;
  std::optional<DesktopCuaTarget> target;
  std::optional<std::string> context_id;
  std::vector<DesktopCuaStep> steps;
  DesktopCuaDeliveryMode delivery_mode = DesktopCuaDeliveryMode::kBackground;
  std::uint16_t max_elements = 128;
  std::uint32_t timeout_ms = 10000;
  // Not part of the JSON form: nothing after reading, set by the worker from
  // its start line.
  std::optional<std::uint64_t> control_epoch;

  // From a parsed value (an operation's arguments) or from JSON text (the
  // worker's start line); the error names the field where it is known.
  [[nodiscard]] static Result<DesktopCuaRequest, json::Error> read(const json::Value& value);
  [[nodiscard]] static Result<DesktopCuaRequest, json::Error> read_text(std::string_view text);

  // Every member in declaration order, an absent target, context, expectation
  // or press_key selector as null. Written compactly this is the form that
  // validate() measures; with sorted keys, the worker's start line.
  json::Value to_value() const;
  // Compact text of to_value(); fails only on a text that is not UTF-8.
  [[nodiscard]] Result<std::string, json::Error> write() const;

  // Nothing, or kInvalidArguments whichever rule failed.
  [[nodiscard]] Status<std::string> validate() const;

  friend bool operator==(const DesktopCuaRequest&, const DesktopCuaRequest&) = default;
};

struct DesktopCuaWindow {
  std::uint32_t pid = 0;
  std::uint64_t window_id = 0;
  std::string title;
  friend bool operator==(const DesktopCuaWindow&, const DesktopCuaWindow&) = default;
};

struct DesktopCuaElement {
  std::string role;
  std::string name;
  friend bool operator==(const DesktopCuaElement&, const DesktopCuaElement&) = default;
};

struct DesktopCuaObservation {
  std::vector<DesktopCuaWindow> windows;
  std::vector<DesktopCuaElement> elements;
  bool truncated = false;
  friend bool operator==(const DesktopCuaObservation&, const DesktopCuaObservation&) = default;
};

struct DesktopCuaStepResult {
  std::string status;
  std::string action;
  bool effect_may_have_committed = false;
  friend bool operator==(const DesktopCuaStepResult&, const DesktopCuaStepResult&) = default;
};

struct DesktopCuaResult {
  std::string backend;
  std::string status;
  std::optional<std::string> context_id;
  DesktopCuaObservation observation;
  std::vector<DesktopCuaStepResult> steps;
  std::uint8_t applied_steps = 0;
  bool fallback_required = false;
  bool effect_may_have_committed = false;
  std::optional<std::string> error;

  // Computer use is not available on this device.
  static DesktopCuaResult unavailable();
  // Not run; the requester has to take another way.
  static DesktopCuaResult fallback(std::string code);
  // Status "completed", nothing gathered yet.
  static DesktopCuaResult completed();
  // Status "cancelled" for exactly "cancelled" and
  // "authorization_expired_or_revoked", else "failed".
  static DesktopCuaResult failure(std::string code, bool effect_may_have_committed);

  [[nodiscard]] static Result<DesktopCuaResult, json::Error> read(const json::Value& value);
  [[nodiscard]] static Result<DesktopCuaResult, json::Error> read_text(std::string_view text);

  // All nine members, every record whole, members sorted by name at every
  // level (so that written in document order the keys ascend).
  json::Value to_value() const;

  // An object whose compact text is at most kResultLimit bytes: observation
  // elements dropped from the end, then windows, with `truncated` set; when
  // even an empty observation is too long, the "failed" object with
  // kResultExceededResponseLimit and nothing else. Never fails. The bytes
  // are those of writing the whole value again after every removal, found
  // by measuring each entry once.
  json::Value into_bounded_value() &&;

  friend bool operator==(const DesktopCuaResult&, const DesktopCuaResult&) = default;
};

// The same bounding done the plain way, writing the whole value after every
// single removal: the reference into_bounded_value is measured and checked
// against.
json::Value bounded_value_by_rewriting(DesktopCuaResult result);

// Asked before each action the worker wants to take: its running sequence
// number and whether the action may change state. True lets it go ahead.
using AuthorizeCallback = std::function<bool(std::uint64_t sequence, bool mutating)>;

// Runs one request to its end on the calling thread. Implementations are
// shared through a reference-counted handle, so they must be safe to share
// between threads. `authorize` is called only while execute runs; a run that
// `stop` ends has the status "cancelled"; every failure is a result.
class DesktopCuaExecutor {
 public:
  virtual ~DesktopCuaExecutor() = default;
  virtual DesktopCuaResult execute(const DesktopCuaRequest& request, const std::atomic<bool>& stop,
                                   const AuthorizeCallback& authorize) = 0;
};

}  // namespace ostrel::core::desktop_cua
