#include "installed_product.hpp"

#include <array>
#include <cstring>

#include "base/encoding.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/utf16.hpp"
#include "service_command.hpp"
#include "trust/digest.hpp"

namespace ostrel::provision {
namespace {

namespace msi = platform::msi;
namespace scm = platform::service_control;
namespace utf16 = platform::utf16;
namespace encoding = core::encoding;

constexpr std::uint32_t kPropertyCapacity = 32767;
constexpr std::string_view kPairMismatch = "MSI package identities do not match the installed and requested versions";

std::string_view strip_braces(std::string_view code) {
  while (!code.empty() && (code.front() == '{' || code.front() == '}')) code.remove_prefix(1);
  while (!code.empty() && (code.back() == '{' || code.back() == '}')) code.remove_suffix(1);
  return code;
}

// The 16 bytes of a braced GUID in the order its text gives them (RFC 4122).
std::optional<std::array<std::uint8_t, 16>> guid_bytes(std::string_view braced) {
  std::string hex;
  for (char c : strip_braces(braced)) {
    if (c != '-') hex.push_back(c);
  }
  auto bytes = encoding::hex_decode(hex);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// A property into `buffer`, zeroed to 32768 units first (one buffer serves a
// whole enumeration).
std::optional<std::string> read_property(std::string_view product_code, std::string_view property, MsiApi& api,
                                         std::u16string& buffer) {
  const std::u16string code = utf16::from_utf8_lossy(product_code);
  const std::u16string name = utf16::from_utf8_lossy(property);
  buffer.resize(kPropertyCapacity + 1);
  std::memset(buffer.data(), 0, buffer.size() * sizeof(char16_t));
  std::uint32_t length = kPropertyCapacity;
  if (api.get_product_info(code.c_str(), name.c_str(), buffer.data(), &length) != msi::kErrorSuccess ||
      length > kPropertyCapacity) {
    return std::nullopt;
  }
  return utf16::to_utf8_lossy(std::u16string_view(buffer).substr(0, length));
}

}  // namespace

std::optional<std::string> installed_agent_product_property(std::string_view product_code, std::string_view property,
                                                            MsiApi& api) {
  std::u16string buffer;
  return read_property(product_code, property, api, buffer);
}

Result<InstalledAgentProduct, std::string> installed_agent_product(MsiApi& api) {
  std::vector<InstalledAgentProduct> found;
  std::u16string buffer;
  for (std::uint32_t index = 0;; ++index) {
    if (index > kInstalledProductBound) return fail_text("installed MSI enumeration exceeded its bound");
    std::array<char16_t, 39> code{};
    const std::uint32_t r = api.enum_products(index, code.data());
    if (r == msi::kErrorNoMoreItems) break;
    if (r != msi::kErrorSuccess) return fail_text("could not enumerate installed MSI identities");
    code.back() = 0;
    const std::string product_code = utf16::to_utf8_lossy(utf16::until_nul(code));
    auto name = read_property(product_code, "ProductName", api, buffer);
    if (!name) return fail_text("installed MSI product name is unavailable");
    if (*name != kAgentProductName) continue;
    auto version = read_property(product_code, "VersionString", api, buffer);
    if (!version) return fail_text("installed Ostrel MSI version is unavailable");
    auto cache = read_property(product_code, "LocalPackage", api, buffer);
    if (!cache) return fail_text("installed Ostrel MSI cache path is unavailable");
    found.push_back({product_code, std::move(*version), std::move(*cache)});
  }
  if (found.size() != 1) return fail_text("installed Ostrel MSI identity is missing or ambiguous");
  return std::move(found.front());
}

std::optional<std::string> expected_agent_msi_product_code(std::string_view version) {
  if (!compare_numeric_versions_parts(version)) return std::nullopt;
  auto namespace_bytes = guid_bytes(kAgentUpgradeCode);
  if (!namespace_bytes) return std::nullopt;
  std::vector<std::uint8_t> input(namespace_bytes->begin(), namespace_bytes->end());
  const std::string name = "Ostrel Agent MSI " + std::string(version);
  input.insert(input.end(), name.begin(), name.end());
  auto digest = core::sha1_bytes(input);
  if (!digest) return std::nullopt;
  std::array<std::uint8_t, 16> uuid{};
  std::copy_n(digest->begin(), 16, uuid.begin());
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x50);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  const std::string hex = encoding::hex_upper(uuid);
  return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12) + "}";
}

bool same_msi_product_code(std::string_view a, std::string_view b) {
  return encoding::ascii_uppercase(strip_braces(a)) == encoding::ascii_uppercase(strip_braces(b));
}

std::optional<std::array<std::uint64_t, 3>> compare_numeric_versions_parts(std::string_view version) {
  std::array<std::uint64_t, 3> parts{};
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = version.find('.');
    if (count == 3) return std::nullopt;
    auto value = encoding::parse_unsigned(version.substr(0, dot));
    if (!value) return std::nullopt;
    parts[count++] = *value;
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  if (count != 3) return std::nullopt;
  return parts;
}

std::optional<VersionOrder> compare_numeric_versions(std::string_view a, std::string_view b) {
  auto x = compare_numeric_versions_parts(a);
  auto y = compare_numeric_versions_parts(b);
  if (!x || !y) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if ((*x)[i] != (*y)[i]) return (*x)[i] < (*y)[i] ? VersionOrder::kLess : VersionOrder::kGreater;
  }
  return VersionOrder::kEqual;
}

Status<std::string> validate_msi_update_pair(const MsiPackageIdentity& target, const MsiPackageIdentity& installed,
                                             std::string_view target_version, std::string_view installed_version,
                                             bool forced_downgrade) {
  auto agent_code = [](std::string_view code) {
    return code.size() == 38 && encoding::equals_ignoring_ascii_case(code, kAgentUpgradeCode);
  };
  const auto expected_installed = expected_agent_msi_product_code(installed_version);
  const auto expected_target = expected_agent_msi_product_code(target_version);
  const bool identities = target.product_version == target_version && installed.product_version == installed_version &&
                          agent_code(target.upgrade_code) && agent_code(installed.upgrade_code) &&
                          (!forced_downgrade || (target.contract_version == 2 && installed.contract_version == 2)) &&
                          expected_installed && same_msi_product_code(*expected_installed, installed.product_code) &&
                          expected_target && same_msi_product_code(*expected_target, target.product_code) &&
                          !same_msi_product_code(target.product_code, installed.product_code);
  if (!identities) return fail(std::string(kPairMismatch));
  const auto order = compare_numeric_versions(target_version, installed_version);
  const VersionOrder wanted = forced_downgrade ? VersionOrder::kLess : VersionOrder::kGreater;
  if (!order || *order != wanted) return fail(std::string("MSI package version direction does not match update authorization"));
  return {};
}

Status<std::string> ensure_no_windows_installer_execution(platform::ProcessTable& processes) {
  auto snapshot = processes.snapshot();
  if (!snapshot) return fail(std::string("could not enumerate Windows Installer processes"));
  // The table model reports an unreadable first entry as an empty snapshot.
  if (snapshot->empty()) return fail(std::string("process inventory unexpectedly contained no first entry"));
  for (const platform::ProcessEntry& entry : *snapshot) {
    const std::string name = utf16::to_utf8_lossy(utf16::until_nul(entry.exe_file));
    if (encoding::equals_ignoring_ascii_case(name, "msiexec.exe")) {
      return fail(std::string("a Windows Installer process is still present"));
    }
  }
  auto manager = scm::open_service_manager(scm::kScManagerConnect);
  if (!manager) return fail(std::string("could not query Windows Installer service state"));
  auto status = scm::query_service_status(kInstallerServiceName);
  if (!status) {
    if (status.error().code == scm::kErrorServiceDoesNotExist) {
      return fail(std::string("Windows Installer service state is unavailable"));
    }
    return fail(std::string("Windows Installer service is not proven stopped"));
  }
  if (status->status.current_state != scm::kServiceStopped) {
    return fail(std::string("Windows Installer service is not proven stopped"));
  }
  return {};
}

Result<InstallerExecutionGuard, std::string> InstallerExecutionGuard::acquire() {
  auto mutex = platform::NamedMutex::create(kInstallerExecutionMutex, "");
  if (!mutex) return fail_text("could not acquire the Windows Installer execution guard");
  switch (mutex->wait(std::chrono::milliseconds(0))) {
    case platform::MutexWait::kAcquired: return InstallerExecutionGuard(std::move(*mutex), true);
    case platform::MutexWait::kAbandoned:
      (void)mutex->release();
      mutex->close();
      return fail_text(
          "Windows Installer execution guard was abandoned; rollback state is ambiguous");
    default:
      mutex->close();
      return fail_text("another Windows Installer operation may still be active");
  }
}

InstallerExecutionGuard& InstallerExecutionGuard::operator=(InstallerExecutionGuard&& other) noexcept {
  if (this != &other) {
    release();
    mutex_ = std::move(other.mutex_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

InstallerExecutionGuard::~InstallerExecutionGuard() { release(); }

void InstallerExecutionGuard::release() {
  if (owned_ && mutex_.valid()) (void)mutex_.release();
  owned_ = false;
  mutex_.close();
}

bool installed_msi_snapshot_matches_under_installer_guard(std::string_view expected_product_code,
                                                          std::string_view expected_version,
                                                          std::string_view earlier_cached_package,
                                                          std::string_view pinned_sha256,
                                                          const InstalledSnapshot& locked) {
  return same_msi_product_code(locked.product_code, expected_product_code) && locked.version == expected_version &&
         encoding::equals_ignoring_ascii_case(locked.cached_package, earlier_cached_package) &&
         locked.cached_package_sha256.size() == 64 &&
         encoding::equals_ignoring_ascii_case(locked.cached_package_sha256, pinned_sha256);
}

bool agent_service_is_running() {
  auto manager = scm::open_service_manager(scm::kScManagerConnect);
  if (!manager) return false;
  auto status = scm::query_service_status(kAgentServiceName);
  return status && status->status.current_state == scm::kServiceRunning;
}

}  // namespace ostrel::provision
