#include "reports/inventory/inventory.hpp"

#include <charconv>
#include <string>
#include <utility>

#include "base/json_writer.hpp"
#include "ostrel/platform/utf16.hpp"
#include "reports/inventory/windows_inventory.hpp"

namespace ostrel::core::inventory {
namespace {

namespace platform = ostrel::platform;
namespace wi = windows_inventory;

constexpr std::uint32_t kHostNameUnits = 256;
// The largest name a retry may ask for: the longest Windows text buffer.
constexpr std::uint32_t kMaxHostNameUnits = 32767;

// The float's own shortest text read back as a double, so that a 32-bit load
// is written as "12.5" or "33.333332", not with the digits of its widening.
double shortest_float(float value) {
  char text[32];
  auto written = std::to_chars(text, text + sizeof text, value);
  double out = 0;
  std::from_chars(text, written.ptr, out);
  return out;
}

void optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

Result<std::string, InventoryError> host_name(const wi::HostCalls& host) {
  std::vector<char16_t> buffer(kHostNameUnits, u'\0');
  std::uint32_t size = kHostNameUnits;
  std::uint32_t error = host.computer_name(buffer, size);
  if (error == platform::kErrorMoreData) {
    // The answer is the size needed: ask once more with that much room
    // instead of reading past the buffer.
    if (size <= buffer.size() || size > kMaxHostNameUnits) return fail(InventoryError::windows_api("GetComputerNameExW"));
    buffer.assign(size, u'\0');
    error = host.computer_name(buffer, size);
  }
  if (error != platform::kErrorSuccess || size >= buffer.size()) {
    return fail(InventoryError::windows_api("GetComputerNameExW"));
  }
  auto name = platform::utf16::to_utf8(std::u16string_view(buffer.data(), size));
  if (!name) return fail(InventoryError::windows_api("GetComputerNameExW(UTF-16)"));
  return std::move(name).value();
}

UserState console_user_state(const wi::HostCalls& host) {
  const std::uint32_t session = host.active_console_session_id();
  if (session == 0xFFFFFFFF) return UserState::kNoUserOrLogin;
  auto user = host.session_user_name(session);
  if (user && user->size() >= 2 && ((*user)[0] != 0 || (*user)[1] != 0)) return UserState::kInteractiveUser;
  return UserState::kNoUserOrLogin;
}

}  // namespace

std::string_view user_state_text(UserState state) {
  switch (state) {
    case UserState::kNoUserOrLogin:
      return "NoUserOrLogin";
    case UserState::kInteractiveUser:
      return "InteractiveUser";
    case UserState::kSecureDesktop:
      return "SecureDesktop";
    case UserState::kUnknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string InventoryError::message() const {
  if (kind_ == Kind::kUnsupported) return "inventory collection is unsupported on this platform";
  return "Windows API failed: " + call_;
}

void write_json(json::Writer& w, const OsIdentity& os) {
  w.begin_object()
      .field("family", os.family)
      .field("major", os.major)
      .field("minor", os.minor)
      .field("build", os.build)
      .end_object();
}

void write_json(json::Writer& w, const HostInventory& inv) {
  w.begin_object();
  if (!inv.capabilities.empty()) {
    w.key("capabilities").begin_array();
    for (const auto& c : inv.capabilities) w.string(c);
    w.end_array();
  }
  w.field("hostname", inv.hostname);
  if (inv.manufacturer) w.field("manufacturer", *inv.manufacturer);
  if (inv.model) w.field("model", *inv.model);
  w.key("os");
  write_json(w, inv.os);
  w.field("cpu_logical_count", inv.cpu_logical_count).field("physical_memory_bytes", inv.physical_memory_bytes);
  w.key("fixed_disks").begin_array();
  for (const auto& d : inv.fixed_disks) {
    w.begin_object()
        .field("volume", d.volume)
        .field("total_bytes", d.total_bytes)
        .field("free_bytes", d.free_bytes)
        .end_object();
  }
  w.end_array();
  w.field("user_state", user_state_text(inv.user_state));
  if (inv.windows) {
    const WindowsInventory& win = *inv.windows;
    w.key("windows").begin_object();
    w.field("schema_version", win.schema_version).field("collected_at_ms", win.collected_at_ms);

    w.key("cpu").begin_object();
    optional_string(w, "name", win.cpu.name);
    w.field("logical_processors", win.cpu.logical_processors);
    w.key("load_percent");
    if (win.cpu.load_percent) {
      w.number(shortest_float(*win.cpu.load_percent));
    } else {
      w.null();
    }
    w.end_object();

    w.key("memory").begin_object();
    w.field("total_bytes", win.memory.total_bytes).field("available_bytes", win.memory.available_bytes);
    w.end_object();

    w.key("disks").begin_array();
    for (const auto& d : win.disks) {
      w.begin_object()
          .field("mount", d.mount)
          .field("total_bytes", d.total_bytes)
          .field("free_bytes", d.free_bytes)
          .end_object();
    }
    w.end_array();

    w.key("os").begin_object();
    w.field("caption", win.os.caption)
        .field("version", win.os.version)
        .field("build", win.os.build)
        .field("architecture", win.os.architecture);
    optional_string(w, "edition", win.os.edition);
    w.end_object();

    w.key("licensing").begin_object();
    w.field("activation_state", win.licensing.activation_state);
    optional_string(w, "license_name", win.licensing.license_name);
    w.end_object();

    w.key("updates").begin_object();
    w.key("pending_count");
    if (win.updates.pending_count) {
      w.number(static_cast<std::uint64_t>(*win.updates.pending_count));
    } else {
      w.null();
    }
    w.key("reboot_required");
    if (win.updates.reboot_required) {
      w.boolean(*win.updates.reboot_required);
    } else {
      w.null();
    }
    w.key("last_scan_at_ms");
    if (win.updates.last_scan_at_ms) {
      w.number(*win.updates.last_scan_at_ms);
    } else {
      w.null();
    }
    w.end_object();

    w.end_object();
  }
  w.end_object();
}

Result<std::string, json::Error> to_json(const HostInventory& inventory) {
  json::Writer w(json::Layout::kCompact);
  write_json(w, inventory);
  return std::move(w).finish();
}

Result<std::string, json::Error> to_json(const OsIdentity& os) {
  json::Writer w(json::Layout::kCompact);
  write_json(w, os);
  return std::move(w).finish();
}

Result<HostInventory, InventoryError> collect_inventory(const CollectionSources& sources) {
  const wi::HostCalls& host = *sources.host;
  HostInventory inv;

  // The calls that can fail the collection.
  auto name = host_name(host);
  if (!name) return fail(std::move(name).error());
  inv.hostname = std::move(name).value();

  auto version = host.os_version();
  if (!version) return fail(InventoryError::windows_api("RtlGetVersion"));
  inv.os = OsIdentity{"Windows", version->major, version->minor, version->build};

  const std::uint32_t processors = host.active_processor_count();
  if (processors == 0) return fail(InventoryError::windows_api("GetActiveProcessorCount"));
  inv.cpu_logical_count = processors;

  auto memory = host.memory_status();
  if (!memory) return fail(InventoryError::windows_api("GlobalMemoryStatusEx"));
  inv.physical_memory_bytes = memory->total_physical;

  // Fixed disks in drive-letter order.
  const std::uint32_t drives = host.logical_drives();
  for (int i = 0; i < 26; ++i) {
    if ((drives & (1u << i)) == 0) continue;
    const std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
    if (host.drive_type(root) != platform::drives::DriveType::kFixed) continue;
    auto space = host.disk_free_space(root);
    if (!space) continue;
    inv.fixed_disks.push_back(FixedDiskInventory{root, space->total_bytes, space->total_free_bytes});
  }

  // Reports, time and load.
  const auto report = sources.reports->system_report();
  const auto license = sources.reports->license_snapshot();
  const auto updates = sources.reports->update_scan();
  const std::uint64_t collected_at_ms = unix_now_ms(*sources.wall);
  const auto load = sources.cpu_load->sample(host.system_times());

  // The Windows section.
  WindowsInventory win;
  win.collected_at_ms = collected_at_ms;
  win.cpu.name = report ? report->cpu_name : std::nullopt;
  win.cpu.logical_processors = processors;
  win.cpu.load_percent = load;
  win.memory = WindowsMemoryInventory{memory->total_physical, memory->available_physical};
  for (const auto& d : inv.fixed_disks) {
    std::string mount = d.volume;
    while (!mount.empty() && mount.back() == '\\') mount.pop_back();
    win.disks.push_back(WindowsDiskInventory{std::move(mount), d.total_bytes, d.free_bytes});
  }
  win.os.build = std::to_string(version->build);
  if (report) {
    win.os.caption = report->caption;
    win.os.version = report->version;
    win.os.architecture = report->architecture;
    win.os.edition = report->edition;
    win.updates.reboot_required = report->reboot_required;
  } else {
    win.os.caption = "Windows";
    win.os.version = std::to_string(version->major) + "." + std::to_string(version->minor);
    win.os.architecture = "64-bit";
  }
  if (license) {
    win.licensing.activation_state = license->record.activation_state;
    win.licensing.license_name = license->record.license_name;
  } else {
    win.licensing.activation_state = "unknown";
  }
  if (updates) {
    win.updates.pending_count = updates->record.pending_count;
    win.updates.last_scan_at_ms = updates->stored_at_ms;
  }
  inv.windows = std::move(win);

  // Capabilities, the firmware's names and the console user.
  inv.capabilities.assign(std::begin(kCapabilities), std::end(kCapabilities));
  inv.manufacturer = host.bios_label("SystemManufacturer");
  inv.model = host.bios_label("SystemProductName");
  inv.user_state = console_user_state(host);
  return inv;
}

Result<HostInventory, InventoryError> SystemInventoryCollector::collect() {
  return collect_inventory(CollectionSources{&wi::system_host_calls(), &wi::process_report_caches(),
                                             &wi::process_cpu_load_meter(), system_clocks().wall});
}

}  // namespace ostrel::core::inventory
