#include "reports/inventory/performance_collector.hpp"

#include <algorithm>

#include "ostrel/platform/unicode.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::core::inventory::windows_inventory {
namespace {

namespace sessions = platform::sessions;

}  // namespace

std::optional<std::string> query_wts_string(const HostCalls& host, std::uint32_t session_id,
                                            sessions::InfoClass info) {
  auto bytes = host.session_information(session_id, info);
  if (!bytes || bytes->size() < 2 || bytes->size() % 2 != 0) return std::nullopt;
  std::u16string units = platform::utf16::units_from_le_bytes(*bytes);
  if (auto nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
  if (std::any_of(units.begin(), units.end(), [](char16_t u) { return platform::is_control_character(u); })) {
    return std::nullopt;
  }
  auto text = platform::utf16::to_utf8(units);
  if (!text || text->size() > 256) return std::nullopt;
  return std::move(text).value();
}

Result<PerformanceCollector, performance::PerformanceError> PerformanceCollector::create(const HostCalls& host,
                                                                                         const WallClock& wall) {
  auto sequence = performance::PerformanceSequence::create();
  if (!sequence) return fail(std::move(sequence).error());
  return PerformanceCollector(host, wall, std::move(sequence).value());
}

performance::PerformanceObservation PerformanceCollector::observe() {
  performance::PerformanceObservation out;

  const std::uint32_t session = host_->active_console_session_id();
  if (session == sessions::kNoConsoleSession) {
    out.user_state = UserState::kNoUserOrLogin;
  } else if (auto user = query_wts_string(*host_, session, sessions::InfoClass::kUserName); !user) {
    out.user_state = UserState::kUnknown;
  } else if (user->empty()) {
    out.user_state = UserState::kNoUserOrLogin;
  } else {
    out.user_state = UserState::kInteractiveUser;
    auto domain = query_wts_string(*host_, session, sessions::InfoClass::kDomainName);
    if (domain && !domain->empty()) {
      std::string candidate = *domain + "\\" + *user;
      if (performance::valid_console_username(candidate)) out.current_user = std::move(candidate);
    }
  }

  if (auto times = host_->system_times()) out.cpu_percent = cpu_.sample(times->idle, times->kernel, times->user);

  if (auto memory = host_->memory_status()) {
    out.memory_total_bytes = memory->total_physical;
    out.memory_available_bytes = memory->available_physical;
  }

  if (const std::uint32_t drives = host_->logical_drives(); drives != 0) {
    std::vector<performance::PerformanceDisk> disks;
    for (int i = 0; i < 26 && disks.size() < performance::kMaxDisks; ++i) {
      if ((drives & (1u << i)) == 0) continue;
      const std::string mount = std::string(1, static_cast<char>('A' + i)) + ":";
      const std::string root = mount + "\\";
      if (host_->drive_type(root) != platform::drives::DriveType::kFixed) continue;
      auto space = host_->disk_free_space(root);
      if (!space) continue;
      disks.push_back({mount, space->total_bytes, space->total_free_bytes});
    }
    out.disks = std::move(disks);
  }
  return out;
}

performance::PerformanceSample PerformanceCollector::sample() {
  const performance::PerformanceObservation observation = observe();
  return sequence_.next(observation, unix_now_ms(*wall_));
}

}  // namespace ostrel::core::inventory::windows_inventory
