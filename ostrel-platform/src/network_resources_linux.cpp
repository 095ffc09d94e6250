// Linux stand-in of the network enumeration: the provider table of the host
// root, read afresh by every WNetOpenEnumW, walked in file order.
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "name_case.hpp"
#include "network_share_table.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/network_resources.hpp"
#include "ostrel/platform/utf16.hpp"
#include "standin_text_file.hpp"

namespace ostrel::platform {

namespace network_share_table {
namespace {

std::optional<std::uint32_t> display_type_of(std::string_view word) {
  if (word == "generic") return network_resources::kDisplayTypeGeneric;
  if (word == "domain") return network_resources::kDisplayTypeDomain;
  if (word == "server") return network_resources::kDisplayTypeServer;
  if (word == "share") return network_resources::kDisplayTypeShare;
  if (word == "network") return network_resources::kDisplayTypeNetwork;
  return std::nullopt;
}

std::optional<std::uint32_t> usage_of(std::string_view words) {
  std::uint32_t usage = 0;
  while (!words.empty()) {
    const auto cut = words.find('+');
    const std::string_view w = words.substr(0, cut);
    if (w == "connectable") {
      usage |= network_resources::kResourceUsageConnectable;
    } else if (w == "container") {
      usage |= network_resources::kResourceUsageContainer;
    } else {
      return std::nullopt;
    }
    if (cut == std::string_view::npos) break;
    words.remove_prefix(cut + 1);
  }
  return usage == 0 ? std::nullopt : std::optional<std::uint32_t>(usage);
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    const auto cut = line.find('\t');
    out.push_back(line.substr(0, cut));
    if (cut == std::string_view::npos) break;
    line.remove_prefix(cut + 1);
  }
  return out;
}

std::u16string stripped(std::u16string_view name) {
  while (!name.empty() && name.back() == u'\\') name.remove_suffix(1);
  return name_case::upper(name);
}

}  // namespace

Table read() {
  Table table;
  auto text = standin::read_text(network_resources::provider_table_file());
  if (!text || !text->has_value()) return table;
  table.present = true;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const auto f = fields_of(line);
    if (f.size() == 2 && f[0] == "delay") {
      std::uint32_t ms = 0;
      bool ok = !f[1].empty() && f[1].size() <= 9;
      for (char c : f[1]) ok = ok && c >= '0' && c <= '9';
      if (!ok) continue;
      for (char c : f[1]) ms = ms * 10 + static_cast<std::uint32_t>(c - '0');
      table.delay_ms = ms;
      continue;
    }
    if (f.size() < 4 || f.size() > 5) continue;
    const auto type = display_type_of(f[0]);
    const auto usage = usage_of(f[1]);
    if (!type || !usage || f[3].empty()) continue;
    Entry e;
    e.display_type = *type;
    e.usage = *usage;
    if (f[2] != "-") e.container = utf16::from_utf8_lossy(f[2]);
    e.remote_name = utf16::from_utf8_lossy(f[3]);
    if (f.size() == 5 && !f[4].empty()) {
      const std::filesystem::path folder{std::string(f[4])};
      e.folder = folder.is_absolute() ? folder : host_root() / folder;
    }
    table.entries.push_back(std::move(e));
  }
  return table;
}

std::optional<std::filesystem::path> share_folder(std::u16string_view server, std::u16string_view share) {
  std::u16string wanted = u"\\\\";
  wanted += server;
  wanted += u'\\';
  wanted += share;
  wanted = stripped(wanted);
  for (const Entry& e : read().entries) {
    if (e.display_type == network_resources::kDisplayTypeShare && !e.folder.empty() &&
        stripped(e.remote_name) == wanted) {
      return e.folder;
    }
  }
  return std::nullopt;
}

}  // namespace network_share_table

namespace network_resources {

struct Enumeration::State {
  std::vector<network_share_table::Entry> records;
  std::size_t next = 0;
  std::uint32_t delay_ms = 0;
};

struct EnumerationAccess {
  static Enumeration::State* of(Enumeration& e) { return e.state_.get(); }
  static void set(Enumeration& e, std::unique_ptr<Enumeration::State> s) { e.state_ = std::move(s); }
  static void reset(Enumeration& e) { e.state_.reset(); }
};

Enumeration::Enumeration() = default;
Enumeration::~Enumeration() = default;
Enumeration::Enumeration(Enumeration&&) noexcept = default;
Enumeration& Enumeration::operator=(Enumeration&&) noexcept = default;

std::filesystem::path provider_table_file() { return host_root() / "network-shares"; }

namespace {

const char* display_word(std::uint32_t t) {
  switch (t) {
    case kDisplayTypeDomain: return "domain";
    case kDisplayTypeServer: return "server";
    case kDisplayTypeShare: return "share";
    case kDisplayTypeNetwork: return "network";
    default: return "generic";
  }
}

std::u16string terminated_name(const char16_t* p) {
  std::u16string out;
  if (p == nullptr) return out;
  for (std::size_t i = 0; i < 32767 && p[i] != 0; ++i) out += p[i];
  return out;
}

bool same_name(std::u16string_view a, std::u16string_view b) {
  return name_case::upper(a) == name_case::upper(b);
}

}  // namespace

void set_provider_table(const std::vector<Resource>& resources, std::uint32_t delay_ms) {
  std::string text;
  if (delay_ms != 0) text += "delay\t" + std::to_string(delay_ms) + "\n";
  for (const Resource& r : resources) {
    text += display_word(r.display_type);
    text += '\t';
    std::string usage;
    if (r.usage & kResourceUsageConnectable) usage = "connectable";
    if (r.usage & kResourceUsageContainer) usage += usage.empty() ? "container" : "+container";
    text += usage.empty() ? "connectable" : usage;
    text += '\t';
    text += r.container.empty() ? "-" : r.container;
    text += '\t';
    text += r.remote_name;
    if (!r.folder.empty()) {
      text += '\t';
      text += r.folder.string();
    }
    text += '\n';
  }
  (void)standin::write_text(provider_table_file(), text);
}

Win32Error wnet_open_enum(std::uint32_t scope, std::uint32_t type, std::uint32_t usage,
                          const NetResourceW* container, Enumeration& out) {
  EnumerationAccess::reset(out);
  if (scope != kResourceGlobalNet && scope != kResourceConnected) return kErrorInvalidParameter;
  auto table = network_share_table::read();
  if (!table.present) return kErrorNoNetwork;
  std::u16string parent;
  if (container != nullptr) {
    parent = terminated_name(container->lpRemoteName);
    if (parent.empty()) return kErrorInvalidParameter;
    const network_share_table::Entry* found = nullptr;
    for (const auto& e : table.entries) {
      if (same_name(e.remote_name, parent)) {
        found = &e;
        break;
      }
    }
    if (found == nullptr) return kErrorBadNetName;
    if ((found->usage & kResourceUsageContainer) == 0) return kErrorNotContainer;
  }
  auto state = std::make_unique<Enumeration::State>();
  state->delay_ms = table.delay_ms;
  for (auto& e : table.entries) {
    if (!same_name(e.container, parent)) continue;
    if (type == kResourceTypeDisk && e.display_type == kDisplayTypeShare && e.folder.empty()) continue;
    if (usage != kResourceUsageAll && usage != 0 && (e.usage & usage) == 0) continue;
    state->records.push_back(std::move(e));
  }
  EnumerationAccess::set(out, std::move(state));
  return kNoError;
}

Win32Error wnet_enum_resource(Enumeration& enumeration, std::uint32_t& count, void* buffer,
                              std::uint32_t& buffer_size) {
  Enumeration::State* s = EnumerationAccess::of(enumeration);
  if (s == nullptr) return kErrorInvalidHandle;
  if (buffer == nullptr && buffer_size != 0) return kErrorInvalidParameter;
  if (s->delay_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(s->delay_ms));
  if (s->next >= s->records.size()) {
    count = 0;
    return kErrorNoMoreItems;
  }
  auto* base = static_cast<std::uint8_t*>(buffer);
  // Records grow from the front, strings from the back, as Windows packs them.
  std::size_t front = 0;
  std::size_t back = buffer_size;
  std::uint32_t written = 0;
  while (s->next < s->records.size() && written < count) {
    const auto& e = s->records[s->next];
    const std::size_t name_bytes = (e.remote_name.size() + 1) * sizeof(char16_t);
    const std::size_t provider_bytes = sizeof(u"Ostrel Network");
    const std::size_t need = sizeof(NetResourceW) + name_bytes + provider_bytes;
    if (front + need > back) {
      if (written == 0) {
        buffer_size = static_cast<std::uint32_t>(need + alignof(NetResourceW));
        return kErrorMoreData;
      }
      break;
    }
    back -= provider_bytes;
    back &= ~static_cast<std::size_t>(1);
    auto* provider = reinterpret_cast<char16_t*>(base + back);
    std::memcpy(provider, u"Ostrel Network", provider_bytes);
    back -= name_bytes;
    back &= ~static_cast<std::size_t>(1);
    auto* name = reinterpret_cast<char16_t*>(base + back);
    std::memcpy(name, e.remote_name.c_str(), name_bytes);
    NetResourceW r{};
    r.dwScope = kResourceGlobalNet;
    r.dwType = e.display_type == kDisplayTypeShare ? kResourceTypeDisk : kResourceTypeAny;
    r.dwDisplayType = e.display_type;
    r.dwUsage = e.usage;
    r.lpRemoteName = name;
    r.lpProvider = provider;
    std::memcpy(base + front, &r, sizeof r);
    front += sizeof r;
    ++written;
    ++s->next;
  }
  count = written;
  return kNoError;
}

Win32Error wnet_close_enum(Enumeration& enumeration) {
  if (!enumeration.valid()) return kErrorInvalidHandle;
  EnumerationAccess::reset(enumeration);
  return kNoError;
}

}  // namespace network_resources
}  // namespace ostrel::platform
