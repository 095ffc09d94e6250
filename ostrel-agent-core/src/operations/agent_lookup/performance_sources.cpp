// This machine's performance readings, kept apart from the collector so that
// tests over fake sources do not pull in the host-layer readers.
#include "operations/agent_lookup/performance_lookup.hpp"

namespace ostrel::core::agent_lookup::windows_collect {
namespace {

class SystemPerformanceSources final : public PerformanceSources {
 public:
  std::optional<platform::SystemTimes> system_times() override {
    auto times = platform::system_times();
    if (!times) return std::nullopt;
    return *times;
  }
  std::optional<platform::MemoryStatus> memory_status() override {
    auto status = platform::memory_status();
    if (!status) return std::nullopt;
    return *status;
  }
  std::uint32_t logical_drives() override { return platform::drives::logical_drives(); }
  platform::drives::DriveType drive_type(std::string_view root_path) override {
    return platform::drives::drive_type(root_path);
  }
  std::optional<platform::drives::DiskSpace> disk_free_space(std::string_view root_path) override {
    auto space = platform::drives::disk_free_space(root_path);
    if (!space) return std::nullopt;
    return *space;
  }
  std::optional<std::vector<platform::InterfaceRow>> interface_table() override {
    auto rows = platform::read_interface_table();
    if (!rows) return std::nullopt;
    return std::move(*rows);
  }
};

}  // namespace

PerformanceSources& system_performance_sources() {
  static SystemPerformanceSources* const sources = new SystemPerformanceSources();
  return *sources;
}

Result<json::Value, PerformanceLookupError> performance(const json::Value& arguments,
                                                        const OperationWatch& watch) {
  return performance(arguments, watch, system_performance_sources());
}

}  // namespace ostrel::core::agent_lookup::windows_collect
