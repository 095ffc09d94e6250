#include "operations/agent_lookup/process_lookup.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "base/encoding.hpp"
#include "operations/agent_lookup/lookup_arguments.hpp"
#include "operations/authorization_recheck.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::core::agent_lookup::windows_collect {
namespace {

constexpr std::string_view kCreationTimeUnit = "100ns_since_1601-01-01_UTC";


json::Value entry_value(const platform::ProcessEntry& entry, std::string name,
                        platform::ProcessTable& table) {
  json::Value creation = nullptr;
  json::Value path = nullptr;
  json::Value session = nullptr;
  std::string_view identity = "pid_only_unstable";
  std::string_view status = "access_denied";

  if (auto handle = table.open_limited(entry.pid)) {
    if (auto times = (*handle)->times()) {
      creation = std::to_string(times->creation_100ns);  // a string: 64 bits exceed JSON's safe integers
      identity = "pid_and_creation_time";
      status = "available";
    } else {
      status = "process_exited_or_denied";
    }
    if (auto image = (*handle)->image_path()) path = platform::utf16::to_utf8_lossy(*image);
    if (auto id = table.session_id(entry.pid)) session = *id;
  }  // the process handle closes here

  json::Object object;
  object.push_back({"creation_time_100ns", std::move(creation)});
  object.push_back({"creation_time_unit", kCreationTimeUnit});
  object.push_back({"identity", identity});
  object.push_back({"name", std::move(name)});
  object.push_back({"parent_pid", entry.parent_pid});
  object.push_back({"path", std::move(path)});
  object.push_back({"pid", entry.pid});
  object.push_back({"session_id", std::move(session)});
  object.push_back({"status", status});
  return object;
}

}  // namespace

std::string_view message(ProcessLookupError error) {
  switch (error) {
    case ProcessLookupError::kCancelled:
      return "cancelled";
    case ProcessLookupError::kAuthorizationExpiredOrRevoked:
      return kAuthorizationLost;
    case ProcessLookupError::kUnavailable:
      return "unavailable";
  }
  return "unavailable";
}

std::string snapshot_name(std::span<const char16_t> exe_file) {
  const auto end = std::find(exe_file.begin(), exe_file.end(), u'\0');
  return platform::utf16::to_utf8_lossy(
      std::u16string_view(exe_file.data(), static_cast<std::size_t>(end - exe_file.begin())));
}

Result<json::Value, ProcessLookupError> processes(const json::Value& arguments,
                                                  const OperationWatch& watch) {
  return processes(arguments, watch, platform::system_process_table());
}

Result<json::Value, ProcessLookupError> processes(const json::Value& arguments,
                                                  const OperationWatch& watch,
                                                  platform::ProcessTable& table) {
  if (watch.stop_requested()) return fail(ProcessLookupError::kCancelled);

  const std::uint64_t max_entries =
      std::clamp<std::uint64_t>(non_negative_integer(arguments.find("max_entries")).value_or(kMaxProcessEntries),
                                1, kMaxProcessEntries);
  const std::optional<std::uint64_t> pid_filter = non_negative_integer(arguments.find("pid"));
  std::optional<std::string> name_filter;
  if (const json::Value* name = arguments.find("name"); name != nullptr && name->is_string()) {
    name_filter = encoding::ascii_lowercase(name->as_string());
  }

  auto snapshot = table.snapshot();
  if (!snapshot) return fail(ProcessLookupError::kUnavailable);

  const MonotonicClock& monotonic = *watch.clocks.monotonic;
  auto last_authorization = monotonic.now();
  json::Array entries;
  for (const platform::ProcessEntry& entry : *snapshot) {
    if (watch.stop_requested()) return fail(ProcessLookupError::kCancelled);
    if (watch.expired()) return fail(ProcessLookupError::kAuthorizationExpiredOrRevoked);
    if (authorization_recheck_due(last_authorization, monotonic.now())) {
      if (!watch.still_authorized()) return fail(ProcessLookupError::kAuthorizationExpiredOrRevoked);
      last_authorization = monotonic.now();
    }

    std::string name = snapshot_name(entry.exe_file);
    const bool pid_matches = !pid_filter || *pid_filter == entry.pid;
    if (pid_matches && (!name_filter || encoding::ascii_lowercase(name) == *name_filter)) {
      entries.push_back(entry_value(entry, std::move(name), table));
    }

    // A pid filter ends the walk at its process, whether or not the name matched.
    if (pid_filter && *pid_filter == entry.pid) break;
    if (entries.size() >= max_entries) break;
  }

  if (watch.stop_requested()) return fail(ProcessLookupError::kCancelled);
  if (watch.expired()) return fail(ProcessLookupError::kAuthorizationExpiredOrRevoked);
  if (!watch.still_authorized()) return fail(ProcessLookupError::kAuthorizationExpiredOrRevoked);

  const bool truncated = entries.size() >= max_entries;
  json::Object result;
  result.push_back({"entries", std::move(entries)});
  result.push_back({"status", "available"});
  result.push_back({"truncated", truncated});
  return json::Value(std::move(result));
}

}  // namespace ostrel::core::agent_lookup::windows_collect
