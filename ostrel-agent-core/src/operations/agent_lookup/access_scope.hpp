// Access scope of an agent operation and the argument rules of its tools.
//
// Pure functions without side effects, safe from any thread. Called by the
// grant check of the agent-operation worker (validate_operation_arguments),
// by the registry batches for every item (validate_arguments_mode,
// validate_batch_root) and by the registry collector before it opens a key
// (canonical_registry_key_for_mode).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::agent_lookup {

inline constexpr std::string_view kLegacyScopedMode = "legacy_scoped";
inline constexpr std::string_view kDeviceMode = "device";

// The access mode of a grant that has no `access_mode` member.
std::string_view legacy_access_mode();

// True exactly when the access mode is "device".
inline bool device_flag(std::string_view access_mode) { return access_mode == kDeviceMode; }

// A refusal code. The codes of this module have their own kinds; codes that
// the mutation or computer-use rules give are carried as text (kOther).
class ArgumentError {
 public:
  enum class Kind : std::uint8_t {
    kUnsupportedTool,
    kInvalidArguments,
    kOutOfScope,
    kSensitiveOrInvalidRegistryPath,
    kOther,
  };

  ArgumentError() = default;
  ArgumentError(Kind kind) : kind_(kind) {}  // NOLINT(implicit)
  // The error for a code text: one of this module's codes gets its kind.
  static ArgumentError from_code(std::string_view code);

  Kind kind() const { return kind_; }
  // The code text, e.g. "invalid_arguments".
  std::string_view message() const;

  friend bool operator==(const ArgumentError& a, const ArgumentError& b) {
    return a.message() == b.message();
  }

 private:
  Kind kind_ = Kind::kInvalidArguments;
  std::string other_;
};

// The scope members of a grant.
struct OperationScope {
  std::string access_mode{kLegacyScopedMode};
  std::vector<std::string> registry_roots;
  std::vector<std::string> file_roots;
};

// Rules that belong to other modules, handed in by whoever owns them (the
// worker wires agent_mutation and the computer-use request reader here). A
// rule left empty refuses: "unsupported_tool" for the tool rules,
// "out_of_scope" for file-root coverage.
struct DelegatedRules {
  // agent_mutation::validate_arguments_for_mode for the mutation tools.
  std::function<Status<ArgumentError>(std::string_view tool, const json::Value& arguments,
                                      bool device)>
      mutation_arguments;
  // agent_mutation::file_root_covers.
  std::function<bool(const std::vector<std::string>& file_roots, std::string_view path)>
      file_root_covers;
  // Reads a DesktopCuaRequest from a copy of the arguments and validates it.
  std::function<Status<ArgumentError>(const json::Value& arguments)> computer_use_request;
};

// The whole argument and scope check of one grant.
Status<ArgumentError> validate_operation_arguments(std::string_view tool,
                                                   const json::Value& arguments,
                                                   const OperationScope& scope,
                                                   const DelegatedRules& rules);

// The argument rules of one tool for the device flag.
Status<ArgumentError> validate_arguments_mode(std::string_view tool, const json::Value& arguments,
                                              bool device, const DelegatedRules& rules);

// The root test of one batch item: "invalid_arguments" or "out_of_scope".
Status<ArgumentError> validate_batch_root(const OperationScope& scope, const json::Value& item);

// True when a root covers hive + "\" + key (ASCII case-insensitive prefix at
// a backslash boundary, or equal).
bool registry_root_covers(const std::vector<std::string>& roots, std::string_view hive,
                          std::string_view key);

// The key path in canonical form, or nothing when it is not valid for the
// mode (sensitive components are refused unless `device`).
std::optional<std::string> canonical_registry_key_for_mode(std::string_view key, bool device);

// "sam", "lsa", "security", ".default", or containing "credential",
// "vault" or "secret", comparing ASCII letters without case.
bool is_sensitive_registry_component(std::string_view text);

}  // namespace ostrel::core::agent_lookup
