#include "file_transfer/remote_path.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "file_transfer/transfer_codes.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/drive_files.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/unicode.hpp"
#include "ostrel/platform/utf16.hpp"
#include "trust/digest.hpp"

namespace ostrel::service::file_transfer {

namespace nr = platform::network_resources;

namespace {

constexpr std::size_t kMaxNameUnits = 32767;

bool reserved_stem(std::string_view component) {
  const std::string stem = platform::ascii_uppercase(component.substr(0, component.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

bool same_unit_ignoring_case(char16_t a, char16_t b) {
  return platform::drive_files::compare_string_ordinal({&a, 1}, {&b, 1}, true) == platform::drive_files::kCstrEqual;
}

bool units_match(std::u16string_view units, std::string_view ascii) {
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    if (!same_unit_ignoring_case(units[i], static_cast<char16_t>(ascii[i]))) return false;
  }
  return true;
}

struct Walk {
  const core::MonotonicClock& clock;
  std::chrono::steady_clock::time_point deadline;
  std::set<std::string> seen;
  std::vector<RemoteRoot> shares;

  bool over() const { return shares.size() >= kMaxShareRoots || clock.now() >= deadline; }

  void add_share(const std::string& name) {
    std::string_view trimmed = name;
    while (!trimmed.empty() && trimmed.back() == '\\') trimmed.remove_suffix(1);
    const auto normalized = normalize_remote_path(std::string(trimmed) + "\\");
    if (!normalized) return;
    shares.push_back({share_root_id(*normalized), *normalized, name});
  }

  void walk(const nr::NetResourceW* container, int depth) {
    if (depth > kMaxShareWalkDepth || over()) return;
    nr::Enumeration e;
    if (nr::wnet_open_enum(nr::kResourceGlobalNet, nr::kResourceTypeDisk, nr::kResourceUsageAll, container, e) !=
            nr::kNoError ||
        !e.valid()) {
      return;
    }
    for (;;) {
      if (over()) break;
      std::vector<std::uint64_t> buffer(kShareEnumBufferBytes / sizeof(std::uint64_t));
      std::uint32_t count = nr::kEnumAll;
      std::uint32_t size = static_cast<std::uint32_t>(buffer.size() * sizeof(std::uint64_t));
      auto rc = nr::wnet_enum_resource(e, count, buffer.data(), size);
      if (rc == nr::kErrorMoreData) {
        buffer.assign((static_cast<std::size_t>(size) + 7) / 8, 0);
        count = nr::kEnumAll;
        size = static_cast<std::uint32_t>(buffer.size() * sizeof(std::uint64_t));
        rc = nr::wnet_enum_resource(e, count, buffer.data(), size);
      }
      if (rc != nr::kNoError) break;
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                                buffer.size() * sizeof(std::uint64_t));
      bool stop = false;
      for (const NetRecord& r : read_net_records(bytes, count)) {
        if (r.remote_name) {
          const std::string& name = *r.remote_name;
          const bool unc = name.size() >= 2 && name.starts_with("\\\\");
          if (unc && r.display_type == nr::kDisplayTypeShare) add_share(name);
          if (r.usage & nr::kResourceUsageContainer) {
            if (seen.insert(platform::ascii_lowercase(name)).second) walk(r.record, depth + 1);
          }
        }
        if (over()) {
          stop = true;
          break;
        }
      }
      if (stop) break;
    }
    (void)nr::wnet_close_enum(e);
  }
};

}  // namespace

bool names_partial_upload_file(std::string_view name) {
  constexpr std::size_t kIdUnits = 32;
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  const std::u16string units = platform::utf16::from_utf8_lossy(name);
  const std::u16string_view all = units;
  const std::size_t tail = kPartialPrefix.size() + kIdUnits;
  if (all.size() != tail + kPartialDataSuffix.size() || !units_match(all, kPartialPrefix)) return false;
  for (const char16_t unit : all.substr(kPartialPrefix.size(), kIdUnits)) {
    if (std::none_of(kHexDigits.begin(), kHexDigits.end(),
                     [&](char digit) { return same_unit_ignoring_case(unit, static_cast<char16_t>(digit)); })) {
      return false;
    }
  }
  return units_match(all.substr(tail), kPartialDataSuffix) || units_match(all.substr(tail), kPartialSidecarSuffix);
}

bool validate_path_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  if (c.back() == ' ' || c.back() == '.') return false;
  if (platform::has_control_character(c)) return false;
  if (c.find_first_of("\"*:<>?|") != std::string_view::npos) return false;
  if (reserved_stem(c)) return false;
  // Published under such a name, a file would be hidden from listings and
  // taken for the agent's own by the next start with that file id and by
  // the stale clean-up.
  return !names_partial_upload_file(c);
}

std::optional<std::string> normalize_remote_path(std::string_view input) {
  if (input.empty() || input.size() > kMaxRemotePathBytes || input.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string path(input);
  for (char& ch : path) {
    if (ch == '/') ch = '\\';
  }
  if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) return std::nullopt;
  std::string out;
  std::string_view rest;
  if (path.size() >= 3 && path[1] == ':' && platform::is_ascii_letter(path[0]) && path[2] == '\\') {
    out = std::string(1, platform::ascii_upper(path[0])) + ":\\";
    rest = std::string_view(path).substr(3);
  } else if (path.starts_with("\\\\")) {
    const std::string_view after = std::string_view(path).substr(2);
    const auto server_end = after.find('\\');
    if (server_end == std::string_view::npos) return std::nullopt;
    const std::string_view server = after.substr(0, server_end);
    const std::string_view tail = after.substr(server_end + 1);
    const auto share_end = tail.find('\\');
    const std::string_view share = tail.substr(0, share_end);
    if (!validate_path_component(server) || !validate_path_component(share)) return std::nullopt;
    out = "\\\\" + std::string(server) + "\\" + std::string(share) + "\\";
    rest = share_end == std::string_view::npos ? std::string_view() : tail.substr(share_end + 1);
  } else {
    return std::nullopt;
  }
  while (!rest.empty()) {
    const auto cut = rest.find('\\');
    const std::string_view piece = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (piece.empty()) continue;
    if (!validate_path_component(piece)) return std::nullopt;
    if (out.size() > 3 && out.back() != '\\') out += '\\';
    out += piece;
  }
  return out;
}

Result<std::pair<std::string, std::string>, std::string_view> split_remote_parent(std::string_view normalized) {
  const auto cut = normalized.rfind('\\');
  if (cut == std::string_view::npos || cut + 1 == normalized.size()) return fail(codes::kInvalidPath);
  return std::pair<std::string, std::string>(std::string(normalized.substr(0, cut + 1)),
                                             std::string(normalized.substr(cut + 1)));
}

std::string share_root_id(std::string_view normalized_share_path) {
  const std::string lower = platform::ascii_lowercase(normalized_share_path);
  const std::string digest =
      core::sha256_hex({reinterpret_cast<const std::uint8_t*>(lower.data()), lower.size()});
  return "unc-" + digest.substr(0, 12);
}

std::vector<NetRecord> read_net_records(std::span<const std::uint8_t> buffer, std::uint32_t count) {
  std::vector<NetRecord> out;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t end = begin + buffer.size();
  const std::size_t fits = buffer.size() / sizeof(nr::NetResourceW);
  for (std::size_t i = 0; i < count && i < fits; ++i) {
    nr::NetResourceW r;
    std::memcpy(&r, buffer.data() + i * sizeof r, sizeof r);
    NetRecord rec;
    rec.record = reinterpret_cast<const nr::NetResourceW*>(buffer.data() + i * sizeof r);
    rec.display_type = r.dwDisplayType;
    rec.usage = r.dwUsage;
    const auto at = reinterpret_cast<std::uintptr_t>(r.lpRemoteName);
    if (r.lpRemoteName != nullptr && at >= begin && at < end && (at - begin) % 2 == 0) {
      const std::size_t units = std::min<std::size_t>((end - at) / 2, kMaxNameUnits);
      std::u16string name;
      bool terminated = false;
      for (std::size_t k = 0; k < units; ++k) {
        char16_t u;
        std::memcpy(&u, buffer.data() + (at - begin) + 2 * k, 2);
        if (u == 0) {
          terminated = true;
          break;
        }
        name += u;
      }
      if (terminated) rec.remote_name = platform::utf16::to_utf8_lossy(name);
    }
    out.push_back(std::move(rec));
  }
  return out;
}

std::vector<RemoteRoot> enumerate_unc_roots(const core::MonotonicClock& clock, std::chrono::milliseconds budget) {
  Walk w{clock, clock.now() + budget, {}, {}};
  w.walk(nullptr, 0);
  return std::move(w.shares);
}

std::vector<RemoteRoot> accessible_roots(const core::MonotonicClock& clock) {
  std::vector<RemoteRoot> roots;
  const std::uint32_t mask = platform::drives::logical_drives();
  for (int bit = 0; bit < 26; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    const char letter = static_cast<char>('A' + bit);
    const std::u16string root{static_cast<char16_t>(letter), u':', u'\\'};
    if (!platform::drive_files::get_file_attributes_ex(root)) continue;
    roots.push_back({std::string(1, letter), std::string(1, letter) + ":\\", std::string(1, letter) + ":"});
  }
  auto shares = enumerate_unc_roots(clock);
  roots.insert(roots.end(), std::make_move_iterator(shares.begin()), std::make_move_iterator(shares.end()));
  return roots;
}

std::vector<RemoteRoot> accessible_roots() { return accessible_roots(*core::system_clocks().monotonic); }

}  // namespace ostrel::service::file_transfer
