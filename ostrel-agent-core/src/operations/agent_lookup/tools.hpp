// The tools whose code lives outside the agent-operation worker: the file,
// registry and command mutations (agent_mutation), the hardware and software
// inventories (device_inventory) and the diagnostic bundle. The dispatcher
// and the grant check reach them only through Tools, so tests plug in
// their own.
//
// agent_tools() is what this build ships: the mutation rules, roots and
// execution of agent_mutation, the inventories of device_inventory, the
// computer-use request read by its own reader, and the diagnostic bundle of
// device_diagnostics.
// The tools are called on the agent-operation worker's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "operations/agent_lookup/access_scope.hpp"
#include "operations/agent_lookup/registry_batch.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::agent_lookup {

struct AgentOperationGrant;

// A re-authorization callback: true while the operation stays authorized.
using Reauthorize = std::function<bool()>;

// The bytes of a diagnostic bundle and whether it is partial.
struct BundleArtifact {
  std::vector<std::uint8_t> bytes;
  bool partial = false;
};

struct Tools {
  // agent_mutation::validate_arguments_for_mode, validate_roots and
  // file_root_covers.
  DelegatedRules rules;
  std::function<bool(const std::vector<std::string>& registry_roots,
                     const std::vector<std::string>& file_roots)>
      validate_roots;
  // agent_mutation::execute for "files.*", "registry.write", "commands.run"
  // and every written batch item.
  std::function<BatchOutcome(const AgentOperationGrant& grant, const std::atomic<bool>& stop,
                             const Reauthorize& reauthorize)>
      mutation;
  // device_inventory::collect_hardware / collect_software: the document or
  // an error code.
  std::function<Result<json::Value, std::string>(const json::Value& arguments,
                                                 const std::atomic<bool>& stop,
                                                 const Reauthorize& reauthorize)>
      collect_hardware;
  std::function<Result<json::Value, std::string>(const json::Value& arguments,
                                                 const std::atomic<bool>& stop,
                                                 const Reauthorize& reauthorize)>
      collect_software;
  // device_diagnostics::collect_bundle: the bytes or an error code.
  std::function<Result<BundleArtifact, std::string>(const std::atomic<bool>& stop,
                                                    const Reauthorize& reauthorize)>
      collect_bundle;
};

// Failure codes of the tools of this build.
inline constexpr std::string_view kUnsupportedTool = "unsupported_tool";
inline constexpr std::string_view kInventoryHelperUnavailable = "inventory_helper_unavailable";
inline constexpr std::string_view kBundleCollectionFailed = "diagnostic_bundle_collection_failed";

Tools agent_tools();

}  // namespace ostrel::core::agent_lookup
