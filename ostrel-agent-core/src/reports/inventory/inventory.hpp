// The host inventory: one JSON document that describes this machine (host
// name, BIOS labels, OS version, processors, memory, fixed disks, the console
// user's presence, capabilities and a Windows section). The agent loop
// collects it on every pass, appends its own capabilities, embeds it in each
// heartbeat and takes its `os` into the enrollment metadata.
//
// collect runs on the caller's thread (the agent loop's in the service).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::json {
class Writer;
struct Error;
}  // namespace ostrel::core::json

namespace ostrel::core::inventory {

namespace windows_inventory {
class HostCalls;
class ReportSource;
class CpuLoadMeter;
}  // namespace windows_inventory

// The capability identifiers the collector puts first, in this order.
inline constexpr std::string_view kCapabilities[] = {
    "read_only_inspection_v1", "performance_telemetry_v1", "agent_force_downgrade_v1", "registry_batch_v1",
    "hardware_inventory_v1",   "software_inventory_v1",    "diagnostic_bundle_v1",     "remote_command_timeout_v1",
};

struct OsIdentity {
  std::string family = "Windows";
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  friend bool operator==(const OsIdentity&, const OsIdentity&) = default;
};

struct FixedDiskInventory {
  std::string volume;  // "C:\"
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // all free bytes of the volume, not the caller's quota
  friend bool operator==(const FixedDiskInventory&, const FixedDiskInventory&) = default;
};

enum class UserState { kNoUserOrLogin, kInteractiveUser, kSecureDesktop, kUnknown };
// "NoUserOrLogin", "InteractiveUser", "SecureDesktop", "Unknown".
std::string_view user_state_text(UserState state);

struct WindowsCpuInventory {
  std::optional<std::string> name;
  std::uint32_t logical_processors = 0;
  std::optional<float> load_percent;
};

struct WindowsMemoryInventory {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

struct WindowsDiskInventory {
  std::string mount;  // "C:"
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
};

struct WindowsOsInventory {
  std::string caption;
  std::string version;
  std::string build;
  std::string architecture;
  std::optional<std::string> edition;
};

struct WindowsLicenseInventory {
  std::string activation_state;
  std::optional<std::string> license_name;
};

struct WindowsUpdateInventory {
  std::optional<std::uint32_t> pending_count;
  std::optional<bool> reboot_required;
  std::optional<std::uint64_t> last_scan_at_ms;
};

struct WindowsInventory {
  std::uint32_t schema_version = 1;
  std::uint64_t collected_at_ms = 0;
  WindowsCpuInventory cpu;
  WindowsMemoryInventory memory;
  std::vector<WindowsDiskInventory> disks;
  WindowsOsInventory os;
  WindowsLicenseInventory licensing;
  WindowsUpdateInventory updates;
};

struct HostInventory {
  std::vector<std::string> capabilities;  // omitted from the JSON when empty
  std::string hostname;
  std::optional<std::string> manufacturer;  // omitted when unknown
  std::optional<std::string> model;         // omitted when unknown
  OsIdentity os;
  std::uint32_t cpu_logical_count = 0;
  std::uint64_t physical_memory_bytes = 0;
  std::vector<FixedDiskInventory> fixed_disks;
  UserState user_state = UserState::kNoUserOrLogin;
  std::optional<WindowsInventory> windows;  // omitted when absent
};

// Compact JSON in the fixed key order. Writing fails only for text that is
// not valid UTF-8.
[[nodiscard]] Result<std::string, json::Error> to_json(const HostInventory& inventory);
[[nodiscard]] Result<std::string, json::Error> to_json(const OsIdentity& os);
// The same into a document being written (heartbeat, enrollment metadata).
void write_json(json::Writer& writer, const HostInventory& inventory);
void write_json(json::Writer& writer, const OsIdentity& os);

class InventoryError {
 public:
  enum class Kind { kUnsupported, kWindowsApi };

  static InventoryError unsupported() { return InventoryError(Kind::kUnsupported, {}); }
  static InventoryError windows_api(std::string_view call) { return InventoryError(Kind::kWindowsApi, call); }

  Kind kind() const { return kind_; }
  // The failing call of kWindowsApi: "GetComputerNameExW",
  // "GetComputerNameExW(UTF-16)", "RtlGetVersion", "GetActiveProcessorCount"
  // or "GlobalMemoryStatusEx".
  std::string_view call() const { return call_; }
  std::string message() const;
  friend bool operator==(const InventoryError&, const InventoryError&) = default;

 private:
  InventoryError(Kind kind, std::string_view call) : kind_(kind), call_(call) {}
  Kind kind_;
  std::string call_;
};

class InventoryCollector {
 public:
  virtual ~InventoryCollector() = default;
  virtual Result<HostInventory, InventoryError> collect() = 0;
};

// The collector of this machine. Stateless: the processor-load sample and
// the report caches it uses are process-wide. May block up to about 5 s when
// the system report is due for a refresh.
class SystemInventoryCollector final : public InventoryCollector {
 public:
  Result<HostInventory, InventoryError> collect() override;
};

// What one collection reads; SystemInventoryCollector passes the host layer,
// the process-wide caches and meter and the system clock.
struct CollectionSources {
  const windows_inventory::HostCalls* host;
  windows_inventory::ReportSource* reports;
  windows_inventory::CpuLoadMeter* cpu_load;
  const WallClock* wall;
};
Result<HostInventory, InventoryError> collect_inventory(const CollectionSources& sources);

}  // namespace ostrel::core::inventory
