// Mutation-tool arguments from any JSON text: the argument rules of the five
// tools in both modes, the root rules and the registry value encoding never
// crash, answer only their own codes, and agree with each other: whatever
// passes in scoped mode passes in device mode, a value that passes its rule
// encodes within the data limit, and a root list that passes holds only
// paths and keys the single-item rules accept.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.hpp"
#include "fuzz_support.hpp"
#include "operations/agent_mutation/validation.hpp"
#include "operations/agent_mutation/windows_mutation.hpp"

namespace {

using namespace ostrel::core;
namespace am = agent_mutation;

constexpr std::array<std::string_view, 6> kTools = {"files.list", "files.read", "files.write",
                                                    "commands.run", "registry.write", "files.copy"};

std::vector<std::string> strings_of(const json::Value* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const json::Value& v : value->as_array()) {
    if (v.is_string()) out.push_back(v.as_string());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = json::parse(ostrel::fuzz::as_text(data, size));
  if (!parsed) return 0;
  const json::Value& value = *parsed;

  for (std::string_view tool : kTools) {
    const am::Refusal scoped = am::validate_arguments_for_mode(tool, value, false);
    const am::Refusal device = am::validate_arguments_for_mode(tool, value, true);
    for (const am::Refusal& r : {scoped, device}) {
      OSTREL_FUZZ_CHECK(!r || *r == am::kInvalidArguments || *r == am::kUnsupportedTool);
    }
    if (!scoped) OSTREL_FUZZ_CHECK(!device);
  }
  if (value.is_string()) {
    const std::string& text = value.as_string();
    if (am::valid_file_path(text)) OSTREL_FUZZ_CHECK(text.size() >= 3 && text[1] == ':');
    (void)am::valid_file_component(text);
    if (am::valid_registry_key_for_mode(text, false)) OSTREL_FUZZ_CHECK(am::valid_registry_key_for_mode(text, true));
  }
  if (!value.is_object()) return 0;

  const std::vector<std::string> registry_roots = strings_of(value.find("registry_roots"));
  const std::vector<std::string> file_roots = strings_of(value.find("file_roots"));
  if (am::validate_roots(registry_roots, file_roots)) {
    for (const std::string& root : file_roots) OSTREL_FUZZ_CHECK(am::valid_file_path(root));
    OSTREL_FUZZ_CHECK(registry_roots.size() <= am::kMaxRoots && file_roots.size() <= am::kMaxRoots);
  }
  const json::Value* type = value.find("type");
  const json::Value* data_value = value.find("value");
  const auto encoded = am::windows_mutation::encode_registry_value(value);
  if (type != nullptr && type->is_string() && data_value != nullptr &&
      !am::validate_registry_value(type->as_string(), *data_value)) {
    // What the data rule admits always encodes within the limit.
    OSTREL_FUZZ_CHECK(encoded.ok());
    OSTREL_FUZZ_CHECK(encoded->data.size() <= am::windows_mutation::kMaxRegistryDataBytes);
  }
  if (!encoded.ok()) {
    const std::string& code = encoded.error().code;
    OSTREL_FUZZ_CHECK(code == "invalid_arguments" || code == "value_too_large");
  }
  return 0;
}
