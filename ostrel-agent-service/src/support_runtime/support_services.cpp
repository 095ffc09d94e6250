#include "support_runtime/support_services.hpp"

#include <thread>

#include "support_runtime/runtime_config.hpp"
#include "support_runtime/user_binding.hpp"
#include "support_runtime/windows_ui.hpp"

namespace ostrel::service::support_runtime {

std::uint64_t SupportServices::now_ms() { return support_runtime::now_ms(); }

std::chrono::steady_clock::time_point SupportServices::monotonic_now() { return std::chrono::steady_clock::now(); }

void SupportServices::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::optional<std::string> SupportServices::active_user_binding() { return windows_ui::active_user_binding(); }

Result<BarrierHold, std::string> SupportServices::acquire_cua_barrier(std::chrono::milliseconds timeout) {
  auto guard = support_runtime::acquire_cua_barrier(timeout);
  if (!guard) return fail(std::move(guard).error());
  return BarrierHold(std::move(guard).value());
}

Result<bool, std::string> SupportServices::ask(const UiScope& scope, std::string_view digest,
                                               std::string_view binding) {
  return windows_ui::request(scope, digest, binding);
}

SupportServices& system_services() {
  static SupportServices* services = new SupportServices;  // used until the process ends
  return *services;
}

}  // namespace ostrel::service::support_runtime
