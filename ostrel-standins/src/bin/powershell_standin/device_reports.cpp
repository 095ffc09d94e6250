#include "device_reports.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::standins::powershell {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using Json = nlohmann::ordered_json;

std::string line(const Json& document) {
  return document.dump(-1, ' ', false, Json::error_handler_t::replace) + std::string(kLineEnd);
}

// ---- Machine facts -------------------------------------------------------------

// A sysfs or procfs attribute; nothing when it cannot be read (some refuse
// reads, as a link speed while the link is down does).
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), {});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Json text_or_null(const std::optional<std::string>& v) { return v && !v->empty() ? Json(*v) : Json(); }

Json dmi(const char* name) { return text_or_null(read_text(fs::path("/sys/class/dmi/id") / name)); }

// A "key : value" line of a /proc file, trimmed; nothing without a colon.
std::optional<std::pair<std::string, std::string>> proc_field(const std::string& l) {
  const auto colon = l.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string key = l.substr(0, colon);
  key.erase(key.find_last_not_of(" \t") + 1);
  std::string value = l.substr(colon + 1);
  value.erase(0, value.find_first_not_of(" \t"));
  return std::pair{std::move(key), std::move(value)};
}

// The fields of one /proc file (the first of each key).
std::map<std::string, std::string> proc_fields(const char* path) {
  std::map<std::string, std::string> fields;
  std::ifstream in(path);
  std::string l;
  while (std::getline(in, l)) {
    if (auto f = proc_field(l)) fields.emplace(std::move(*f));
  }
  return fields;
}

Json number_or_null(const std::map<std::string, std::string>& f, const char* key) {
  auto it = f.find(key);
  if (it == f.end()) return nullptr;
  return std::strtoull(it->second.c_str(), nullptr, 10);
}

std::optional<std::string> bios_value(const char* name) {
  auto key = reg::open_key(reg::local_machine(), u"HARDWARE\\DESCRIPTION\\System\\BIOS", 0, reg::kKeyRead);
  if (!key) return std::nullopt;
  auto v = reg::read_value(*key, platform::utf16::from_utf8_lossy(name));
  if (!v || v->type != reg::kRegSz) return std::nullopt;
  std::u16string units = platform::utf16::units_from_le_bytes(v->data);
  if (auto nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
  return platform::utf16::to_utf8_lossy(units);
}

struct Source {
  std::string name;
  std::size_t count;
  std::size_t limit;
};

Json source_entry(const Source& s, bool never_truncated = false) {
  Json e = Json::object();
  e["name"] = s.name;
  e["status"] = (!never_truncated && s.count == s.limit) ? "truncated" : "available";
  e["item_count"] = s.count;
  e["item_limit"] = s.limit;
  return e;
}

}  // namespace

std::string hardware_inventory() {
  Json items = Json::array();
  Json sources = Json::array();

  sources.push_back(source_entry({"win32_pnp_signed_driver", 0, 2000}));
  sources.push_back(source_entry({"win32_pnp_devices_without_signed_driver", 0, 2000}));

  const auto mem = proc_fields("/proc/meminfo");
  Json system = Json::object();
  system["category"] = "system";
  system["manufacturer"] = text_or_null(bios_value("SystemManufacturer"));
  if (system["manufacturer"].is_null()) system["manufacturer"] = dmi("sys_vendor");
  system["model"] = text_or_null(bios_value("SystemProductName"));
  if (system["model"].is_null()) system["model"] = dmi("product_name");
  system["system_type"] = "x64-based PC";
  const Json kib = number_or_null(mem, "MemTotal");
  system["physical_memory_bytes"] = kib.is_null() ? Json(0) : Json(kib.get<std::uint64_t>() * 1024);
  items.push_back(system);
  sources.push_back(source_entry({"win32_computer_system", 1, 1}, true));

  std::size_t boards = 0;
  if (!dmi("board_vendor").is_null() || !dmi("board_name").is_null()) {
    items.push_back({{"category", "baseboard"}, {"manufacturer", dmi("board_vendor")},
                     {"product", dmi("board_name")}, {"version", dmi("board_version")}});
    boards = 1;
  }
  sources.push_back(source_entry({"win32_baseboard", boards, 16}));

  std::size_t firmware = 0;
  if (!dmi("bios_vendor").is_null()) {
    items.push_back({{"category", "firmware"}, {"manufacturer", dmi("bios_vendor")},
                     {"version", dmi("bios_version")}, {"release_date", dmi("bios_date")}});
    firmware = 1;
  }
  sources.push_back(source_entry({"win32_bios", firmware, 8}, true));

  // One row per physical package.
  std::set<std::string> packages;
  std::size_t cpus = 0;
  {
    std::ifstream in("/proc/cpuinfo");
    std::map<std::string, std::string> block;
    std::string l;
    auto flush = [&] {
      if (block.empty()) return;
      const std::string id = block.count("physical id") ? block["physical id"] : "0";
      if (packages.insert(id).second && cpus < 32) {
        const Json cores = number_or_null(block, "cpu cores");
        const Json logical = number_or_null(block, "siblings");
        Json row = Json::object();
        row["category"] = "cpu";
        row["name"] = block.count("model name") ? Json(block["model name"]) : Json();
        row["manufacturer"] = block.count("vendor_id") ? Json(block["vendor_id"]) : Json();
        row["cores"] = cores.is_null() ? Json(1) : cores;
        row["logical_processors"] = logical.is_null() ? Json(1) : logical;
        const auto max_khz = read_text("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
        row["max_clock_mhz"] = max_khz ? Json(std::strtoull(max_khz->c_str(), nullptr, 10) / 1000)
                                       : (block.count("cpu MHz") ? Json(std::strtoull(block["cpu MHz"].c_str(), nullptr, 10)) : Json());
        items.push_back(row);
        ++cpus;
      }
      block.clear();
    };
    while (std::getline(in, l)) {
      if (l.empty()) {
        flush();
        continue;
      }
      if (auto f = proc_field(l)) block.emplace(std::move(*f));
    }
    flush();
  }
  sources.push_back(source_entry({"win32_processor", cpus, 32}));
  sources.push_back(source_entry({"win32_physical_memory", 0, 128}));

  std::size_t disks = 0;
  std::error_code ec;
  std::vector<fs::path> blocks;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) blocks.push_back(entry.path());
  std::sort(blocks.begin(), blocks.end());
  for (const fs::path& dev : blocks) {
    const std::string name = dev.filename().string();
    if (name.starts_with("loop") || name.starts_with("ram") || name.starts_with("zram") || disks >= 128) continue;
    const auto sectors = read_text(dev / "size");
    Json row = Json::object();
    row["category"] = "storage";
    row["model"] = text_or_null(read_text(dev / "device" / "model"));
    if (row["model"].is_null()) row["model"] = name;
    row["manufacturer"] = text_or_null(read_text(dev / "device" / "vendor"));
    row["interface_type"] = name.starts_with("nvme") ? "SCSI" : "IDE";
    row["media_type"] = read_text(dev / "removable").value_or("0") == "1" ? "Removable Media" : "Fixed hard disk media";
    row["size_bytes"] = sectors ? std::strtoull(sectors->c_str(), nullptr, 10) * 512 : 0;
    row["status"] = "OK";
    row["firmware_revision"] = text_or_null(read_text(dev / "device" / "rev"));
    items.push_back(row);
    ++disks;
  }
  sources.push_back(source_entry({"win32_disk_drive", disks, 128}));
  sources.push_back(source_entry({"win32_video_controller", 0, 64}));

  std::size_t adapters = 0;
  std::vector<fs::path> nets;
  for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) nets.push_back(entry.path());
  std::sort(nets.begin(), nets.end());
  for (const fs::path& net : nets) {
    if (adapters >= 256) break;
    const auto speed = read_text(net / "speed");
    const long long mbps = speed ? std::strtoll(speed->c_str(), nullptr, 10) : -1;
    Json row = Json::object();
    row["category"] = "network_adapter";
    row["name"] = net.filename().string();
    row["manufacturer"] = nullptr;
    row["adapter_type"] = net.filename() == "lo" ? "Software Loopback" : "Ethernet 802.3";
    row["enabled"] = read_text(net / "operstate").value_or("") == "up";
    row["physical"] = fs::exists(net / "device", ec);
    row["speed_bps"] = mbps > 0 ? Json(static_cast<std::uint64_t>(mbps) * 1000000) : Json();
    items.push_back(row);
    ++adapters;
  }
  sources.push_back(source_entry({"win32_network_adapter", adapters, 256}));

  bool partial = false;
  for (const Json& s : sources) partial = partial || s["status"] == "truncated";
  Json doc = Json::object();
  doc["schema_version"] = 1;
  doc["collected_at_ms"] = 0;
  doc["partial"] = partial;
  doc["sources"] = sources;
  doc["items"] = items;
  return line(doc);
}

// ---- Registry ------------------------------------------------------------------------

namespace {

std::u16string u16(std::string_view s) { return platform::utf16::from_utf8_lossy(s); }
std::string u8(std::u16string_view s) { return platform::utf16::to_utf8_lossy(s); }

std::vector<std::u16string> subkeys(const reg::Key& key) { return reg::subkey_names(key); }

// A value as Get-ItemProperty shows it: strings as text, DWORDs and QWORDs as
// numbers, multi-strings as lists; nothing when absent.
std::optional<Json> item_property(const reg::Key& key, std::string_view name) {
  auto v = reg::read_value(key, u16(name));
  if (!v) return std::nullopt;
  auto text = [&](std::u16string units) {
    if (auto nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
    return u8(units);
  };
  switch (v->type) {
    case reg::kRegSz:
    case reg::kRegExpandSz: return Json(text(platform::utf16::units_from_le_bytes(v->data)));
    case reg::kRegDword:
      if (v->data.size() != 4) return Json();
      return Json(static_cast<std::uint32_t>(v->data[0] | v->data[1] << 8 | v->data[2] << 16 |
                                             static_cast<std::uint32_t>(v->data[3]) << 24));
    case reg::kRegQword: {
      std::uint64_t q = 0;
      for (std::size_t i = 0; i < 8 && i < v->data.size(); ++i) q |= static_cast<std::uint64_t>(v->data[i]) << (8 * i);
      return Json(q);
    }
    case reg::kRegMultiSz: {
      Json list = Json::array();
      const std::u16string units = platform::utf16::units_from_le_bytes(v->data);
      std::size_t at = 0;
      while (at < units.size()) {
        const std::size_t end = units.find(u'\0', at);
        if (end == at || end == std::u16string::npos) break;
        list.push_back(u8(std::u16string_view(units).substr(at, end - at)));
        at = end + 1;
      }
      return list;
    }
    default: return Json();
  }
}

Json property_or_null(const reg::Key& key, std::string_view name) { return item_property(key, name).value_or(Json()); }

// [int] of a value as PowerShell converts it: a number, or a text of digits.
long long as_int(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_string()) return std::strtoll(v.get<std::string>().c_str(), nullptr, 10);
  return 0;
}

bool truthy(const std::optional<Json>& v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) return !v->get<std::string>().empty();
  if (v->is_array()) return !v->empty();
  return true;
}

// The rows of one Uninstall path with a DisplayName, at most 1500.
void uninstall_rows(const reg::Key& root, const std::u16string& path, Json& rows) {
  auto key = reg::open_key(root, path, 0, reg::kKeyRead);
  if (!key) return;
  std::size_t taken = 0;
  for (const std::u16string& child : subkeys(*key)) {
    if (taken >= 1500) break;
    auto entry = reg::open_key(*key, child, 0, reg::kKeyRead);
    if (!entry) continue;
    if (!truthy(item_property(*entry, "DisplayName"))) continue;
    Json item = Json::object();
    item["category"] = "uninstall";
    item["name"] = property_or_null(*entry, "DisplayName");
    item["version"] = property_or_null(*entry, "DisplayVersion");
    item["publisher"] = property_or_null(*entry, "Publisher");
    item["install_date"] = property_or_null(*entry, "InstallDate");
    item["msi"] = as_int(property_or_null(*entry, "WindowsInstaller")) == 1;
    item["product_code"] = u8(child);
    item["status"] = "installed";
    rows.push_back(item);
    ++taken;
  }
}

bool loaded_hive(std::u16string_view sid) {
  return sid.starts_with(u"S-") && !sid.ends_with(u"_Classes");
}

}  // namespace

std::string software_inventory() {
  Json rows = Json::array();
  const std::u16string tail = u"Microsoft\\Windows\\CurrentVersion\\Uninstall";
  uninstall_rows(reg::local_machine(), u"Software\\" + tail, rows);
  uninstall_rows(reg::local_machine(), u"Software\\WOW6432Node\\" + tail, rows);
  std::vector<std::u16string> hives = subkeys(reg::users());
  for (const std::u16string& sid : hives) uninstall_rows(reg::users(), sid + u"\\Software\\" + tail, rows);
  for (const std::u16string& sid : hives) {
    uninstall_rows(reg::users(), sid + u"\\Software\\WOW6432Node\\" + tail, rows);
  }
  const std::size_t count = rows.size();

  Json sources = Json::array();
  Json registry = Json::object();
  registry["name"] = "uninstall_registry_32_64_loaded_users";
  registry["status"] = count >= 6000 ? "truncated_loaded_hives_only" : "loaded_hives_only";
  registry["item_count"] = count;
  registry["item_limit_per_path"] = 1500;
  registry["loaded_user_hives_only"] = true;
  registry["unloaded_hives_omitted"] = true;
  sources.push_back(registry);

  Json items = rows;
  std::size_t loaded = 0;
  for (const std::u16string& sid : hives) loaded += loaded_hive(sid) ? 1 : 0;
  if (loaded > 0) items.push_back({{"category", "loaded_users"}, {"count", loaded}, {"status", "available"}});
  sources.push_back({{"name", "loaded_user_profiles"}, {"status", "available"}, {"item_count", loaded},
                     {"identity_values_omitted", true}});
  sources.push_back({{"name", "appx_all_users"}, {"status", "available"}, {"item_count", 0}, {"item_limit", 2000},
                     {"user_identifiers_omitted", true}});

  Json doc = Json::object();
  doc["schema_version"] = 1;
  doc["collected_at_ms"] = 0;
  doc["partial"] = true;  // unloaded hives are never read
  doc["sources"] = sources;
  doc["items"] = items;
  return line(doc);
}

// ---- Defender -------------------------------------------------------------------------

namespace {

Json read_state() {
  const fs::path path = platform::standin_facts::defender_state_file();
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  std::ifstream in(path);
  Json state = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  if (!state.is_object()) throw std::runtime_error("Defender state unreadable: " + path.string());
  return state;
}

// [string]$_ of each element of a value piped through ForEach-Object: a
// missing value pipes one $null, which becomes "".
Json strings_of(const Json& v) {
  Json out = Json::array();
  auto text = [](const Json& e) -> std::string {
    if (e.is_string()) return e.get<std::string>();
    if (e.is_null()) return "";
    return e.dump();
  };
  if (v.is_array()) {
    for (const Json& e : v) out.push_back(text(e));
  } else {
    out.push_back(text(v));
  }
  return out;
}

}  // namespace

std::string defender_status() {
  const Json state = read_state();
  Json r = Json::object();
  r["schema"] = 1;
  r["installRoot"] = platform::get_env("OSTREL_DEFENDER_INSTALL_ROOT").value_or("");
  r["preferenceState"] = "unavailable";
  r["exclusions"] = nullptr;
  r["exclusionsHidden"] = nullptr;
  r["antivirusEnabled"] = nullptr;
  r["realtimeProtectionEnabled"] = nullptr;
  r["passiveMode"] = nullptr;
  r["tamperProtected"] = nullptr;
  r["installerState"] = "unavailable";
  r["installerStatus"] = nullptr;
  r["installerUpdatedUtc"] = nullptr;
  r["installerOwned"] = Json::array();

  // Get-MpPreference.
  bool prefs_hide_known = false;
  bool prefs_hide = false;
  if (auto p = state.find("preferences"); p != state.end() && p->is_object()) {
    r["preferenceState"] = "available";
    r["exclusions"] = strings_of(p->value("ExclusionPath", Json()));
    prefs_hide_known = p->contains("HideExclusionsFromLocalAdmins") && p->contains("HideExclusionsFromLocalUsers");
    prefs_hide = truthy(p->value("HideExclusionsFromLocalAdmins", Json())) ||
                 truthy(p->value("HideExclusionsFromLocalUsers", Json()));
  }
  // The policy key: missing counts as not hiding.
  bool policy_hide_known = true;
  bool policy_hide = false;
  auto policy = reg::open_key(reg::local_machine(), u"SOFTWARE\\Policies\\Microsoft\\Windows Defender", 0, reg::kKeyRead);
  if (policy) {
    policy_hide = truthy(item_property(*policy, "HideExclusionsFromLocalAdmins")) ||
                  truthy(item_property(*policy, "HideExclusionsFromLocalUsers"));
  } else if (policy.error() != reg::RegError::kFileNotFound) {
    policy_hide_known = false;
  }
  if (prefs_hide || policy_hide) {
    r["exclusionsHidden"] = true;
  } else if (prefs_hide_known && policy_hide_known) {
    r["exclusionsHidden"] = false;
  }
  // Get-MpComputerStatus.
  if (auto s = state.find("status"); s != state.end() && s->is_object()) {
    auto copy_bool = [&](const char* from, const char* to) {
      if (auto v = s->find(from); v != s->end() && !v->is_null()) r[to] = truthy(*v);
    };
    copy_bool("AntivirusEnabled", "antivirusEnabled");
    copy_bool("RealTimeProtectionEnabled", "realtimeProtectionEnabled");
    if (auto v = s->find("AMRunningMode"); v != s->end() && !v->is_null()) {
      const std::string mode = v->is_string() ? v->get<std::string>() : v->dump();
      r["passiveMode"] = platform::ascii_lowercase(mode).find("passive") != std::string::npos;
    }
    copy_bool("IsTamperProtected", "tamperProtected");
  }
  // The installer's record.
  auto record = reg::open_key(reg::local_machine(),
                              u"SOFTWARE\\Fernwick\\OstrelControl\\InstallerDefenderExclusions", 0, reg::kKeyRead);
  if (record) {
    r["installerState"] = "ownership_unavailable";
    auto as_text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
    if (auto v = item_property(*record, "Status"); v && !v->is_null()) r["installerStatus"] = as_text(*v);
    if (auto v = item_property(*record, "UpdatedUtc"); v && !v->is_null()) r["installerUpdatedUtc"] = as_text(*v);
    if (auto v = item_property(*record, "Owned")) {
      r["installerState"] = "available";
      r["installerOwned"] = strings_of(*v);
    }
  } else if (record.error() == reg::RegError::kFileNotFound) {
    r["installerState"] = "missing";
  }
  return line(r);
}

}  // namespace ostrel::standins::powershell
