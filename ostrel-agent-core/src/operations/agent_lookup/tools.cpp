#include "operations/agent_lookup/tools.hpp"

#include "base/clock.hpp"
#include "computer_use/desktop_cua.hpp"
#include "operations/agent_mutation/execute.hpp"
#include "operations/agent_mutation/validation.hpp"
#include "reports/device_diagnostics/archive.hpp"
#include "reports/device_diagnostics/safe_io.hpp"
#include "reports/device_inventory.hpp"

#include <string>
#include <string_view>

namespace ostrel::core::agent_lookup {

Tools agent_tools() {
  Tools tools;
  tools.rules.mutation_arguments = [](std::string_view tool, const json::Value& arguments,
                                      bool device) -> Status<ArgumentError> {
    if (auto refusal = agent_mutation::validate_arguments_for_mode(tool, arguments, device)) {
      return fail(ArgumentError::from_code(*refusal));
    }
    return {};
  };
  tools.rules.file_root_covers = [](const std::vector<std::string>& roots, std::string_view path) {
    return agent_mutation::file_root_covers(roots, path);
  };
  // The same reader and checks that the dispatch and the executor apply.
  tools.rules.computer_use_request = [](const json::Value& arguments) -> Status<ArgumentError> {
    auto request = desktop_cua::DesktopCuaRequest::read(arguments);
    if (!request) return fail(ArgumentError::from_code(desktop_cua::kInvalidArguments));
    if (auto valid = request->validate(); !valid) return fail(ArgumentError::from_code(valid.error()));
    return {};
  };
  tools.validate_roots = [](const std::vector<std::string>& registry_roots,
                            const std::vector<std::string>& file_roots) {
    return agent_mutation::validate_roots(registry_roots, file_roots);
  };
  tools.mutation = [](const AgentOperationGrant& grant, const std::atomic<bool>& stop,
                      const Reauthorize& reauthorize) {
    return agent_mutation::execute(grant, stop, reauthorize);
  };
  tools.collect_hardware = [](const json::Value& arguments, const std::atomic<bool>& stop,
                              const Reauthorize& reauthorize) {
    return device_inventory::collect_hardware(arguments, stop, reauthorize);
  };
  tools.collect_software = [](const json::Value& arguments, const std::atomic<bool>& stop,
                              const Reauthorize& reauthorize) {
    return device_inventory::collect_software(arguments, stop, reauthorize);
  };
  tools.collect_bundle = [](const std::atomic<bool>& stop,
                            const Reauthorize& reauthorize) -> Result<BundleArtifact, std::string> {
    device_diagnostics::safe_io::SafeSourceFiles files;
    const Clocks clocks = system_clocks();
    auto bundle = device_diagnostics::collect_bundle(stop, reauthorize,
                                                     device_diagnostics::ArchiveSources{files, *clocks.wall},
                                                     *clocks.monotonic);
    if (!bundle) return fail(std::move(bundle).error());
    return BundleArtifact{std::move(bundle->bytes), bundle->partial};
  };
  return tools;
}

}  // namespace ostrel::core::agent_lookup
