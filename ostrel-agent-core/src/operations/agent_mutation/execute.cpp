#include "operations/agent_mutation/execute.hpp"

#include <limits>
#include <utility>

#include "operations/agent_mutation/validation.hpp"
#include "operations/remote_command/approved_command.hpp"

namespace ostrel::core::agent_mutation {
namespace {

using agent_lookup::AgentOperationGrant;
using agent_lookup::BatchOutcome;

BatchOutcome with_error(std::string_view status, std::string_view code) {
  return {std::string(status), json::Object{{"error", code}}};
}

BatchOutcome failed(std::string_view code) { return with_error("failed", code); }
BatchOutcome cancelled() { return with_error("cancelled", kAuthorizationLost); }

BatchOutcome from_primitive(Outcome outcome) {
  if (outcome) return {"completed", std::move(outcome).value()};
  const Failure& f = outcome.error();
  return with_error(f.status == kCancelledWord ? "cancelled" : "failed", f.code);
}

using json::string_member;
using json::string_or_empty;

BatchOutcome execute_read(const AgentOperationGrant& grant, bool device, const Reauthorize& reauthorize,
                          const Primitives& p) {
  if (!device) return failed(kUnsupportedTool);
  if (!reauthorize()) return cancelled();
  return from_primitive(p.read(grant.arguments, reauthorize));
}

BatchOutcome execute_file(const AgentOperationGrant& grant, bool device, const std::atomic<bool>& stop,
                          const Reauthorize& reauthorize, const Primitives& p) {
  const std::string* path = string_member(grant.arguments, "path");
  if (path == nullptr) return failed(kInvalidArguments);
  if (!device && !file_root_covers(grant.file_roots, *path)) return failed(kOutOfScope);
  if (!reauthorize() || stop.load()) return cancelled();
  return from_primitive(p.file(grant.arguments, grant.file_roots, device, reauthorize));
}

BatchOutcome execute_registry(const AgentOperationGrant& grant, bool device, const Reauthorize& reauthorize,
                              const Primitives& p) {
  if (!device && !registry_root_covers(grant.registry_roots, string_or_empty(grant.arguments, "hive"),
                                       string_or_empty(grant.arguments, "key"))) {
    return failed(kOutOfScope);
  }
  if (!reauthorize()) return cancelled();
  return from_primitive(p.registry(grant.arguments, reauthorize));
}

json::Value command_result(const remote_command::CommandResult& r) {
  return json::Object{
      {"exit_code", r.exit_code ? json::Value(*r.exit_code) : json::Value(nullptr)},
      {"output_truncated", r.output_truncated},
      {"status", r.status},
      {"stderr", r.standard_error},
      {"stdout", r.standard_output},
  };
}

BatchOutcome execute_command(const AgentOperationGrant& grant, const std::atomic<bool>& stop,
                             const Reauthorize& reauthorize, const Primitives& p) {
  const std::string command(string_or_empty(grant.arguments, "command"));
  std::optional<std::uint64_t> requested;
  if (const json::Value* t = grant.arguments.find("timeout_seconds")) requested = non_negative_integer(*t);
  const std::optional<std::uint64_t> now = unix_now_ms_since_epoch(*p.wall);
  if (!now) return cancelled();
  const std::optional<std::uint64_t> timeout = command_timeout_seconds(requested, *now, grant.expires_at_ms);
  if (!timeout) return cancelled();
  const remote_command::CommandResult r = p.command(command, *timeout, stop, reauthorize);
  const std::string_view status = r.status == "cancelled" ? "cancelled"
                                  : r.status == "completed" ? "completed"
                                                            : "failed";
  return {std::string(status), command_result(r)};
}

}  // namespace

const Primitives& windows_primitives() {
  static const Primitives primitives = [] {
    Primitives p;
    p.file = [](const json::Value& arguments, const std::vector<std::string>& roots, bool device,
                const Reauthorize& reauthorize) {
      return windows_mutation::file(arguments, roots, device, reauthorize);
    };
    p.list = [](const json::Value& arguments, const Reauthorize& reauthorize) {
      return windows_mutation::list(arguments, reauthorize);
    };
    p.read = [](const json::Value& arguments, const Reauthorize& reauthorize) {
      return windows_mutation::read(arguments, reauthorize);
    };
    p.registry = [](const json::Value& arguments, const Reauthorize& reauthorize) {
      return windows_mutation::registry(arguments, reauthorize);
    };
    p.command = [](std::string_view command, std::uint64_t timeout, const std::atomic<bool>& stop,
                   const Reauthorize& reauthorize) {
      return remote_command::execute_approved_command(command, timeout, stop, reauthorize);
    };
    p.wall = system_clocks().wall;
    return p;
  }();
  return primitives;
}

std::optional<std::uint64_t> command_timeout_seconds(std::optional<std::uint64_t> requested,
                                                     std::uint64_t now_ms, std::uint64_t expires_at_ms) {
  if (now_ms >= expires_at_ms) return std::nullopt;
  const std::uint64_t left_ms = expires_at_ms - now_ms;
  const std::uint64_t remaining = left_ms / 1000 + (left_ms % 1000 != 0 ? 1 : 0);
  return requested ? std::min(*requested, remaining) : remaining;
}

BatchOutcome execute(const AgentOperationGrant& grant, const std::atomic<bool>& stop,
                     const Reauthorize& reauthorize, const Primitives& p) {
  if (stop.load() || !reauthorize()) return cancelled();
  const bool device = agent_lookup::device_flag(grant.access_mode);
  const std::string& tool = grant.tool;
  if (tool == "files.list") {
    if (!device) return failed(kUnsupportedTool);
    if (!reauthorize()) return cancelled();
    return from_primitive(p.list(grant.arguments, reauthorize));
  }
  if (tool == "files.read") return execute_read(grant, device, reauthorize, p);
  if (tool == "files.write") return execute_file(grant, device, stop, reauthorize, p);
  if (tool == "registry.write") return execute_registry(grant, device, reauthorize, p);
  if (tool == "commands.run") return execute_command(grant, stop, reauthorize, p);
  return failed(kUnsupportedTool);
}

json::Array batch_validation_entries(const std::vector<std::optional<std::string>>& codes) {
  json::Array entries;
  entries.reserve(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const bool passed = !codes[i].has_value();
    entries.push_back(json::Object{
        {"index", i},
        {"result", json::Object{{"error", passed ? std::string("batch_validation_failed") : *codes[i]}}},
        {"status", passed ? "skipped" : "failed"},
    });
  }
  return entries;
}

}  // namespace ostrel::core::agent_mutation
