#include "agent_lookup/seams/tools.hpp"

#include "agent_lookup/seams/computer_use.hpp"

#include <string>
#include <string_view>

namespace ostrel::core::agent_lookup {
namespace {

constexpr std::size_t kMaxRoots = 32;

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "HKLM\" or "HKU\" and a key the registry rules accept.
bool valid_registry_root(std::string_view root) {
  for (std::string_view hive : {std::string_view("HKLM\\"), std::string_view("HKU\\")}) {
    if (root.substr(0, hive.size()) == hive) {
      return canonical_registry_key_for_mode(root.substr(hive.size()), true).has_value();
    }
  }
  return false;
}

// A drive root ("C:\\"), or a drive, a backslash and components that are
// not empty, "." or "..", without control characters or the characters
// Windows refuses in names.
bool valid_file_root(std::string_view root) {
  if (root.size() < 3 || !ascii_letter(root[0]) || root[1] != ':' || root[2] != '\\') return false;
  if (root.size() == 3) return true;
  std::string_view rest = root.substr(3);
  if (rest.back() == '\\') rest.remove_suffix(1);
  while (true) {
    const std::size_t cut = rest.find('\\');
    const std::string_view part = rest.substr(0, cut);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/|?*").find(c) != std::string_view::npos) {
        return false;
      }
    }
    if (cut == std::string_view::npos) return true;
    rest.remove_prefix(cut + 1);
  }
}

}  // namespace

ToolSeams unavailable_tool_seams() {
  ToolSeams seams;
  // The mutation rules stay empty: the access-scope checks refuse what they
  // cannot check. The computer-use request has its reader here, so a device
  // grant reaches the executor, which says computer use is unavailable.
  seams.rules.computer_use_request = [](const json::Value& arguments) -> Status<ArgumentError> {
    auto request = DesktopCuaRequest::read(arguments);
    if (!request) return fail(ArgumentError::from_code(request.error()));
    if (auto valid = request->validate(); !valid) return fail(ArgumentError::from_code(valid.error()));
    return {};
  };
  // The root rules stand in for the mutation code's until it exists.
  seams.validate_roots = [](const std::vector<std::string>& registry_roots,
                            const std::vector<std::string>& file_roots) {
    if (registry_roots.size() > kMaxRoots || file_roots.size() > kMaxRoots) return false;
    for (const std::string& r : registry_roots) {
      if (!valid_registry_root(r)) return false;
    }
    for (const std::string& r : file_roots) {
      if (!valid_file_root(r)) return false;
    }
    return true;
  };
  seams.mutation = [](const AgentOperationGrant&, const std::atomic<bool>&, const Reauthorize&) {
    return BatchOutcome{"failed", json::Object{{"error", std::string(kUnsupportedTool)}}};
  };
  auto no_inventory = [](const json::Value&, const std::atomic<bool>&,
                         const Reauthorize&) -> Result<json::Value, std::string> {
    return fail(std::string(kInventoryHelperUnavailable));
  };
  seams.collect_hardware = no_inventory;
  seams.collect_software = no_inventory;
  seams.collect_bundle = [](const std::atomic<bool>&,
                            const Reauthorize&) -> Result<BundleArtifact, std::string> {
    return fail(std::string(kBundleCollectionFailed));
  };
  return seams;
}

}  // namespace ostrel::core::agent_lookup
