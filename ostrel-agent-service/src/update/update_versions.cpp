#include "update/update_versions.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "update/update_readiness.hpp"

namespace ostrel::service {
namespace {

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<std::vector<std::uint64_t>> version_order_parts(std::string_view text) {
  std::vector<std::uint64_t> values;
  for (std::string_view part : split_dots(text)) {
    auto value = core::encoding::parse_unsigned(part);
    if (!value) return std::nullopt;
    values.push_back(*value);
  }
  return values;
}

VersionOrder version_order(std::string_view candidate) { return version_order(candidate, kServiceVersion); }

VersionOrder version_order(std::string_view candidate, std::string_view reference) {
  const auto theirs = version_order_parts(candidate);
  const auto ours = version_order_parts(reference);
  if (!theirs || !ours) return candidate == reference ? VersionOrder::kEqual : VersionOrder::kIncomparable;
  const auto order = std::lexicographical_compare_three_way(theirs->begin(), theirs->end(), ours->begin(), ours->end());
  if (order < 0) return VersionOrder::kOlder;
  if (order > 0) return VersionOrder::kNewer;
  return VersionOrder::kEqual;
}

std::optional<MsiVersion> windows_msi_version_parts(std::string_view text) {
  const auto parts = split_dots(text);
  if (parts.size() != 3) return std::nullopt;
  std::uint32_t fields[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string_view part = parts[i];
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    auto value = core::encoding::parse_unsigned(part, 65535);
    if (!value) return std::nullopt;
    fields[i] = static_cast<std::uint32_t>(*value);
  }
  return MsiVersion{fields[0], fields[1], fields[2]};
}

std::optional<std::strong_ordering> windows_msi_version_order(std::string_view candidate, std::string_view reference) {
  const auto a = windows_msi_version_parts(candidate);
  const auto b = windows_msi_version_parts(reference);
  if (!a || !b) return std::nullopt;
  return *a <=> *b;
}

}  // namespace ostrel::service
