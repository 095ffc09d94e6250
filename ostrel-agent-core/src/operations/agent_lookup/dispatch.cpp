#include "operations/agent_lookup/dispatch.hpp"

#include <string>
#include <utility>

#include "base/json_writer.hpp"
#include "operations/agent_lookup/artifact_upload.hpp"
#include "operations/agent_lookup/operation_result.hpp"
#include "operations/agent_lookup/operation_watch.hpp"
#include "operations/agent_lookup/performance_lookup.hpp"
#include "operations/agent_lookup/process_lookup.hpp"
#include "operations/agent_lookup/registry_batch.hpp"
#include "operations/agent_lookup/registry_lookup.hpp"

namespace ostrel::core::agent_lookup {
namespace {

constexpr std::string_view kInventoryInvalidOutput = "inventory_helper_invalid_output";

OperationOutcome failed(std::string_view code) {
  return {"failed", json::Object{{"error", std::string(code)}}};
}

template <typename E>
OperationOutcome lookup_outcome(Result<json::Value, E> r) {
  if (!r) return failed(windows_collect::message(r.error()));
  return {"completed", bound_result(std::move(r).value())};
}

OperationOutcome from_batch(BatchOutcome b) { return {std::move(b.status), std::move(b.result)}; }

OperationOutcome upload(const AgentOperationGrant& grant, const AgentLookupControl& control,
                        const std::atomic<bool>& stop, std::vector<std::uint8_t> bytes, bool partial,
                        std::size_t limit) {
  auto summary = upload_artifact(grant, control, stop, std::move(bytes), partial, limit);
  if (!summary) return artifact_failure(message(summary.error()));
  return {"completed", std::move(summary).value()};
}

OperationOutcome execute_inventory_artifact(const AgentOperationGrant& grant,
                                            const AgentLookupControl& control,
                                            const std::atomic<bool>& stop, const Reauthorize& reauthorize,
                                            const Tools& tools) {
  const auto& collect = grant.tool == "inventory.hardware" ? tools.collect_hardware : tools.collect_software;
  if (!collect) return artifact_failure(kInventoryHelperUnavailable);
  auto document = collect(grant.arguments, stop, reauthorize);
  if (!document) return artifact_failure(document.error());
  const json::Value* partial_member = document->find("partial");
  const bool partial = partial_member == nullptr || !partial_member->is_bool() || partial_member->as_bool();
  auto text = json::write_compact(*document);
  if (!text) return artifact_failure(kInventoryInvalidOutput);
  return upload(grant, control, stop, std::vector<std::uint8_t>(text->begin(), text->end()), partial,
                kInventoryArtifactLimit);
}

OperationOutcome execute_diagnostics_bundle(const AgentOperationGrant& grant,
                                            const AgentLookupControl& control,
                                            const std::atomic<bool>& stop, const Reauthorize& reauthorize,
                                            const Tools& tools) {
  if (!tools.collect_bundle) return artifact_failure(kBundleCollectionFailed);
  auto bundle = tools.collect_bundle(stop, reauthorize);
  if (!bundle) return artifact_failure(bundle.error());
  return upload(grant, control, stop, std::move(bundle->bytes), bundle->partial, kBundleArtifactLimit);
}

OperationOutcome execute_computer_use(const AgentOperationGrant& grant, const AgentLookupControl& control,
                                      const std::atomic<bool>& stop,
                                      const std::shared_ptr<DesktopCuaExecutor>& executor) {
  using desktop_cua::DesktopCuaRequest;
  using desktop_cua::DesktopCuaResult;
  if (!executor) return {"failed", DesktopCuaResult::unavailable().into_bounded_value()};
  auto request = DesktopCuaRequest::read(grant.arguments);
  if (!request || !request->validate()) {
    return {"failed",
            DesktopCuaResult::failure(std::string(desktop_cua::kInvalidArguments), false).into_bounded_value()};
  }
  // The server's word on the operation as a whole; which action asks is not
  // the server's concern.
  const desktop_cua::AuthorizeCallback authorize = [&](std::uint64_t, bool) {
    return !stop.load() && control.authorize(grant);
  };
  DesktopCuaResult result = executor->execute(*request, stop, authorize);
  const std::string status = result.status == "completed" || result.status == "cancelled" ? result.status
                                                                                           : "failed";
  return {status, std::move(result).into_bounded_value()};
}

}  // namespace

OperationOutcome artifact_failure(std::string_view code) {
  if (code == "cancelled" || code == kAuthorizationLost) {
    return {"cancelled", json::Object{{"effect_may_have_committed", false},
                                      {"error", std::string(kAuthorizationLost)}}};
  }
  return failed(code);
}

OperationOutcome execute(const AgentOperationGrant& grant, const AgentLookupControl& control,
                         const std::atomic<bool>& stop,
                         const std::shared_ptr<DesktopCuaExecutor>& executor,
                         const Tools& tools) {
  const std::string& tool = grant.tool;
  const Reauthorize reauthorize = [&control, &grant] { return control.authorize(grant); };

  if (tool == "registry.lookup") {
    return lookup_outcome(windows_collect::registry(grant.arguments, grant.access_mode));
  }
  if (tool == "processes.lookup" || tool == "performance.lookup") {
    windows_collect::OperationWatch watch;
    watch.expires_at_ms = grant.expires_at_ms;
    watch.authorize = reauthorize;
    watch.stop = &stop;
    watch.clocks = control.clocks();
    if (tool == "processes.lookup") return lookup_outcome(windows_collect::processes(grant.arguments, watch));
    return lookup_outcome(windows_collect::performance(grant.arguments, watch));
  }
  if (tool == "inventory.hardware" || tool == "inventory.software") {
    return execute_inventory_artifact(grant, control, stop, reauthorize, tools);
  }
  if (tool == "diagnostics.bundle") return execute_diagnostics_bundle(grant, control, stop, reauthorize, tools);
  if (tool == "files.list" || tool == "files.read" || tool == "files.write" || tool == "registry.write" ||
      tool == "commands.run") {
    if (!tools.mutation) return failed(kUnsupportedTool);
    BatchOutcome r = tools.mutation(grant, stop, reauthorize);
    return {std::move(r.status), bound_result(std::move(r.result))};
  }
  if (tool == "cua.run") return execute_computer_use(grant, control, stop, executor);
  if (tool == "registry.write_batch" || tool == "registry.lookup_batch") {
    const OperationScope scope = grant.scope();
    const BatchRequest request{grant.arguments, scope, stop, reauthorize, tools.rules};
    if (tool == "registry.lookup_batch") return from_batch(execute_registry_lookup_batch(request));
    // Each written item runs as its own "registry.write" grant, re-authorized
    // with the batch's grant (the callback the batch hands in).
    const WriteItemRunner run_item = [&](const json::Value& item, const std::function<bool()>& batch_reauth) {
      if (!tools.mutation) return BatchOutcome{"failed", json::Object{{"error", std::string(kUnsupportedTool)}}};
      AgentOperationGrant item_grant = grant;
      item_grant.tool = "registry.write";
      item_grant.arguments = item;
      return tools.mutation(item_grant, stop, batch_reauth);
    };
    return from_batch(execute_registry_write_batch(request, run_item));
  }
  return failed(kUnsupportedTool);
}

}  // namespace ostrel::core::agent_lookup
