// The argument and scope rules of an agent-operation grant on any JSON
// value: every tool's rules on the value as its arguments, in both modes,
// and, for an object naming a tool, arguments and scope, the whole grant
// check. They never crash; device mode admits all a scoped grant admits;
// a canonical registry key is the key itself; a root covers its own path.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.hpp"
#include "fuzz_support.hpp"
#include "operations/agent_lookup/access_scope.hpp"
#include "operations/agent_lookup/tools.hpp"

namespace {

using namespace ostrel::core;
using agent_lookup::ArgumentError;

constexpr std::array<std::string_view, 15> kTools = {
    "registry.lookup",      "processes.lookup",      "performance.lookup", "inventory.hardware",
    "inventory.software",   "diagnostics.bundle",    "registry.write_batch", "registry.lookup_batch",
    "files.list",           "files.read",            "files.write",        "commands.run",
    "registry.write",       "cua.run",               "no.such.tool"};

constexpr std::array<std::string_view, 5> kCodes = {"unsupported_tool", "invalid_arguments", "out_of_scope",
                                                    "sensitive_or_invalid_registry_path", ""};

// The worker's own rules, with stand-ins for the mutation rules that are
// not built yet: they admit a "path" string under a file root, so the
// scoped branches that consult them are reached.
const agent_lookup::DelegatedRules& rules() {
  static const agent_lookup::DelegatedRules r = [] {
    agent_lookup::DelegatedRules out = agent_lookup::agent_tools().rules;
    out.mutation_arguments = [](std::string_view, const json::Value& arguments,
                                bool) -> ostrel::Status<ArgumentError> {
      const json::Value* path = arguments.find("path");
      if (path == nullptr || !path->is_string()) return ostrel::fail(ArgumentError(ArgumentError::Kind::kInvalidArguments));
      return {};
    };
    out.file_root_covers = [](const std::vector<std::string>& roots, std::string_view path) {
      for (const std::string& root : roots) {
        if (!root.empty() && path.substr(0, root.size()) == root) return true;
      }
      return false;
    };
    return out;
  }();
  return r;
}

void check_code(const ostrel::Status<ArgumentError>& result) {
  if (result.ok()) return;
  const std::string_view code = result.error().message();
  if (result.error().kind() != ArgumentError::Kind::kOther) {
    bool known = false;
    for (std::string_view c : kCodes) known = known || c == code;
    OSTREL_FUZZ_CHECK(known && !code.empty());
  }
}

std::vector<std::string> strings_of(const json::Value* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const json::Value& v : value->as_array()) {
    if (v.is_string()) out.push_back(v.as_string());
  }
  return out;
}

void check_key(std::string_view key) {
  const auto scoped = agent_lookup::canonical_registry_key_for_mode(key, false);
  const auto device = agent_lookup::canonical_registry_key_for_mode(key, true);
  if (scoped) OSTREL_FUZZ_CHECK(device && *device == *scoped);
  if (device) {
    OSTREL_FUZZ_CHECK(*device == key);
    OSTREL_FUZZ_CHECK(agent_lookup::canonical_registry_key_for_mode(*device, true) == device);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = json::parse(ostrel::fuzz::as_text(data, size));
  if (!parsed) return 0;
  const json::Value& value = *parsed;

  for (std::string_view tool : kTools) {
    const auto scoped = agent_lookup::validate_arguments_mode(tool, value, false, rules());
    const auto device = agent_lookup::validate_arguments_mode(tool, value, true, rules());
    check_code(scoped);
    check_code(device);
    if (scoped.ok()) OSTREL_FUZZ_CHECK(device.ok());
  }
  if (value.is_string()) {
    check_key(value.as_string());
    (void)agent_lookup::is_sensitive_registry_component(value.as_string());
  }
  if (!value.is_object()) return 0;

  const json::Value* hive = value.find("hive");
  const json::Value* key = value.find("key");
  if (key != nullptr && key->is_string()) check_key(key->as_string());
  if (hive != nullptr && hive->is_string() && key != nullptr && key->is_string()) {
    const std::string own = hive->as_string() + "\\" + key->as_string();
    OSTREL_FUZZ_CHECK(agent_lookup::registry_root_covers({own}, hive->as_string(), key->as_string()));
  }

  agent_lookup::OperationScope scope;
  if (const json::Value* mode = value.find("access_mode"); mode != nullptr && mode->is_string()) {
    scope.access_mode = mode->as_string();
  }
  scope.registry_roots = strings_of(value.find("registry_roots"));
  scope.file_roots = strings_of(value.find("file_roots"));
  if (const json::Value* items = value.find("items"); items != nullptr && items->is_array()) {
    for (const json::Value& item : items->as_array()) check_code(agent_lookup::validate_batch_root(scope, item));
  }
  const json::Value* tool = value.find("tool");
  const json::Value* arguments = value.find("arguments");
  if (tool == nullptr || !tool->is_string() || arguments == nullptr) return 0;
  const auto granted = agent_lookup::validate_operation_arguments(tool->as_string(), *arguments, scope, rules());
  check_code(granted);
  if (!granted.ok() || scope.access_mode != agent_lookup::kLegacyScopedMode) return 0;
  // A scoped registry grant passed only inside one of its roots.
  const std::string_view t = tool->as_string();
  if (t == "registry.lookup" || t == "registry.write") {
    const json::Value* h = arguments->find("hive");
    const json::Value* k = arguments->find("key");
    OSTREL_FUZZ_CHECK(h != nullptr && h->is_string() && k != nullptr && k->is_string());
    OSTREL_FUZZ_CHECK(agent_lookup::registry_root_covers(scope.registry_roots, h->as_string(), k->as_string()));
  }
  return 0;
}
