#include "operations/agent_lookup/access_scope.hpp"

#include "base/encoding.hpp"
#include "ostrel/platform/ascii.hpp"

#include <algorithm>
#include <array>

namespace ostrel::core::agent_lookup {
namespace {

using Kind = ArgumentError::Kind;

constexpr std::string_view kUnsupportedToolText = "unsupported_tool";
constexpr std::string_view kInvalidArgumentsText = "invalid_arguments";
constexpr std::string_view kOutOfScopeText = "out_of_scope";
constexpr std::string_view kSensitivePathText = "sensitive_or_invalid_registry_path";

constexpr std::size_t kMaxKeyBytes = 512;
constexpr std::size_t kMaxValueNameBytes = 256;
constexpr std::size_t kMaxProcessNameBytes = 260;
constexpr std::uint64_t kMaxEntries = 100;

using encoding::equals_ignoring_ascii_case;

// A non-negative whole number written without fraction or exponent, within
// [low, high].
bool json_integer_in(const json::Value& v, std::uint64_t low, std::uint64_t high) {
  if (!v.is_number()) return false;
  const json::Number& n = v.as_number();
  if (n.form() != json::Number::Form::kUnsigned) return false;
  return n.unsigned_value() >= low && n.unsigned_value() <= high;
}

bool only_members(const json::Object& object, std::initializer_list<std::string_view> allowed) {
  return std::all_of(object.begin(), object.end(), [&](const json::Member& m) {
    return std::find(allowed.begin(), allowed.end(), m.key) != allowed.end();
  });
}

using json::string_member;

Status<ArgumentError> refuse(Kind kind) { return fail(ArgumentError(kind)); }

Status<ArgumentError> validate_registry_lookup(const json::Value& object, bool device) {
  const json::Object& args = object.as_object();
  const std::string* hive = string_member(object, "hive");
  const std::string* key = string_member(object, "key");
  const std::string* view = string_member(object, "view");
  if (hive == nullptr || key == nullptr || view == nullptr) return refuse(Kind::kInvalidArguments);
  if ((*hive != "HKLM" && *hive != "HKU") || (*view != "32" && *view != "64")) {
    return refuse(Kind::kInvalidArguments);
  }
  if (!canonical_registry_key_for_mode(*key, device)) {
    return refuse(Kind::kSensitiveOrInvalidRegistryPath);
  }
  if (const json::Value* name = object.find("value_name")) {
    if (!name->is_string()) return refuse(Kind::kInvalidArguments);
    const std::string& text = name->as_string();
    if (text.size() > kMaxValueNameBytes || platform::has_ascii_control(text) ||
        (!device && is_sensitive_registry_component(text))) {
      return refuse(Kind::kInvalidArguments);
    }
  }
  if (const json::Value* max = object.find("max_entries")) {
    if (!json_integer_in(*max, 1, kMaxEntries)) return refuse(Kind::kInvalidArguments);
  }
  if (!only_members(args, {"hive", "key", "view", "value_name", "max_entries"})) {
    return refuse(Kind::kInvalidArguments);
  }
  return {};
}

bool valid_processes_lookup(const json::Value& object) {
  const json::Object& args = object.as_object();
  if (const json::Value* pid = object.find("pid")) {
    if (!json_integer_in(*pid, 1, 4294967295u)) return false;
  }
  if (const json::Value* name = object.find("name")) {
    if (!name->is_string()) return false;
    const std::string& text = name->as_string();
    if (text.empty() || text.size() > kMaxProcessNameBytes) return false;
    if (text.find('\0') != std::string::npos) return false;
  }
  if (const json::Value* max = object.find("max_entries")) {
    if (!json_integer_in(*max, 1, kMaxEntries)) return false;
  }
  return only_members(args, {"pid", "name", "max_entries"});
}

bool valid_performance_lookup(const json::Value& object) {
  const json::Object& args = object.as_object();
  const json::Value* metrics = object.find("metrics");
  if (metrics == nullptr || !metrics->is_array()) return false;
  const json::Array& list = metrics->as_array();
  if (list.empty() || list.size() > 4) return false;
  constexpr std::array<std::string_view, 4> kMetrics = {"cpu", "memory", "disk", "network"};
  std::array<bool, 4> seen{};
  for (const json::Value& m : list) {
    if (!m.is_string()) return false;
    const auto it = std::find(kMetrics.begin(), kMetrics.end(), m.as_string());
    if (it == kMetrics.end()) return false;
    const auto index = static_cast<std::size_t>(it - kMetrics.begin());
    if (seen[index]) return false;
    seen[index] = true;
  }
  if (const json::Value* interval = object.find("interval_ms")) {
    if (!json_integer_in(*interval, 1000, 10000)) return false;
  }
  if (const json::Value* samples = object.find("samples")) {
    if (!json_integer_in(*samples, 1, 10)) return false;
  }
  return only_members(args, {"metrics", "interval_ms", "samples"});
}

bool valid_batch_shape(const json::Object& args) {
  return args.size() == 1 && args.front().key == "items" && args.front().value.is_array();
}

bool is_mutation_tool(std::string_view tool) {
  return tool == "files.list" || tool == "files.read" || tool == "files.write" ||
         tool == "commands.run" || tool == "registry.write";
}

bool file_root_covers(const DelegatedRules& rules, const std::vector<std::string>& roots,
                      std::string_view path) {
  return rules.file_root_covers && rules.file_root_covers(roots, path);
}

}  // namespace

std::string_view legacy_access_mode() { return kLegacyScopedMode; }

ArgumentError ArgumentError::from_code(std::string_view code) {
  if (code == kUnsupportedToolText) return Kind::kUnsupportedTool;
  if (code == kInvalidArgumentsText) return Kind::kInvalidArguments;
  if (code == kOutOfScopeText) return Kind::kOutOfScope;
  if (code == kSensitivePathText) return Kind::kSensitiveOrInvalidRegistryPath;
  ArgumentError e(Kind::kOther);
  e.other_ = std::string(code);
  return e;
}

std::string_view ArgumentError::message() const {
  switch (kind_) {
    case Kind::kUnsupportedTool: return kUnsupportedToolText;
    case Kind::kInvalidArguments: return kInvalidArgumentsText;
    case Kind::kOutOfScope: return kOutOfScopeText;
    case Kind::kSensitiveOrInvalidRegistryPath: return kSensitivePathText;
    case Kind::kOther: return other_;
  }
  return kInvalidArgumentsText;
}

Status<ArgumentError> validate_operation_arguments(std::string_view tool,
                                                   const json::Value& arguments,
                                                   const OperationScope& scope,
                                                   const DelegatedRules& rules) {
  if (tool == "cua.run") {
    if (scope.access_mode != kDeviceMode) return refuse(Kind::kUnsupportedTool);
    if (!rules.computer_use_request) return refuse(Kind::kUnsupportedTool);
    const json::Value copy = arguments;
    return rules.computer_use_request(copy);
  }
  bool device = false;
  if (scope.access_mode == kLegacyScopedMode) {
    if (tool == "files.list" || tool == "files.read" || tool == "commands.run") {
      return refuse(Kind::kUnsupportedTool);
    }
    if (tool == "files.write") {
      const std::string* path = string_member(arguments, "path");
      if (path == nullptr) return refuse(Kind::kInvalidArguments);
      if (const std::string* destination = string_member(arguments, "destination")) {
        if (!file_root_covers(rules, scope.file_roots, *path) ||
            !file_root_covers(rules, scope.file_roots, *destination)) {
          return refuse(Kind::kOutOfScope);
        }
      } else if (!file_root_covers(rules, scope.file_roots, *path)) {
        return refuse(Kind::kOutOfScope);
      }
    } else if (tool == "registry.write" || tool == "registry.lookup") {
      const std::string* hive = string_member(arguments, "hive");
      const std::string* key = string_member(arguments, "key");
      if (hive == nullptr || key == nullptr) return refuse(Kind::kInvalidArguments);
      if (!registry_root_covers(scope.registry_roots, *hive, *key)) {
        return refuse(Kind::kOutOfScope);
      }
    }
  } else {
    device = device_flag(scope.access_mode);
  }
  return validate_arguments_mode(tool, arguments, device, rules);
}

Status<ArgumentError> validate_arguments_mode(std::string_view tool, const json::Value& arguments,
                                              bool device, const DelegatedRules& rules) {
  if (!arguments.is_object()) return refuse(Kind::kInvalidArguments);
  const json::Object& args = arguments.as_object();
  if (is_mutation_tool(tool)) {
    if (!rules.mutation_arguments) return refuse(Kind::kUnsupportedTool);
    return rules.mutation_arguments(tool, arguments, device);
  }
  if (tool == "registry.lookup") return validate_registry_lookup(arguments, device);
  if (tool == "processes.lookup") {
    return valid_processes_lookup(arguments) ? Status<ArgumentError>{}
                                             : refuse(Kind::kInvalidArguments);
  }
  if (tool == "performance.lookup") {
    return valid_performance_lookup(arguments) ? Status<ArgumentError>{}
                                               : refuse(Kind::kInvalidArguments);
  }
  if (tool == "inventory.hardware" || tool == "inventory.software" ||
      tool == "diagnostics.bundle") {
    return args.empty() ? Status<ArgumentError>{} : refuse(Kind::kInvalidArguments);
  }
  if (tool == "registry.write_batch" || tool == "registry.lookup_batch") {
    return valid_batch_shape(args) ? Status<ArgumentError>{} : refuse(Kind::kInvalidArguments);
  }
  return refuse(Kind::kUnsupportedTool);
}

Status<ArgumentError> validate_batch_root(const OperationScope& scope, const json::Value& item) {
  if (scope.access_mode != kLegacyScopedMode) return {};
  const std::string* hive = string_member(item, "hive");
  const std::string* key = string_member(item, "key");
  if (hive == nullptr || key == nullptr) return refuse(Kind::kInvalidArguments);
  if (!registry_root_covers(scope.registry_roots, *hive, *key)) return refuse(Kind::kOutOfScope);
  return {};
}

bool registry_root_covers(const std::vector<std::string>& roots, std::string_view hive,
                          std::string_view key) {
  std::string path;
  path.reserve(hive.size() + 1 + key.size());
  path.append(hive).append(1, '\\').append(key);
  const std::string_view p = path;
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    if (p.size() < root.size()) return false;
    if (!equals_ignoring_ascii_case(p.substr(0, root.size()), root)) return false;
    return p.size() == root.size() || p[root.size()] == '\\';
  });
}

std::optional<std::string> canonical_registry_key_for_mode(std::string_view key, bool device) {
  if (key.empty() || key.size() > kMaxKeyBytes) return std::nullopt;
  if (platform::has_ascii_control(key) || key.find('/') != std::string_view::npos) return std::nullopt;
  if (key.front() == '\\' || key.back() == '\\') return std::nullopt;
  std::size_t start = 0;
  while (start <= key.size()) {
    const std::size_t end = std::min(key.find('\\', start), key.size());
    const std::string_view component = key.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return std::nullopt;
    if (!device && is_sensitive_registry_component(component)) return std::nullopt;
    start = end + 1;
  }
  // With every component non-empty and single backslashes between them, the
  // joined form is the text itself.
  return std::string(key);
}

bool is_sensitive_registry_component(std::string_view text) {
  const std::string lowered = encoding::ascii_lowercase(text);
  if (lowered == "sam" || lowered == "lsa" || lowered == "security" || lowered == ".default") {
    return true;
  }
  for (std::string_view word : {"credential", "vault", "secret"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ostrel::core::agent_lookup
