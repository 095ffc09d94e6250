#include "seams/capture_helper.hpp"

#include "agent_logging.hpp"
#include "gateway_policy.hpp"
#include "ostrel/platform/process.hpp"

namespace ostrel::service {

std::optional<std::string> normalize_capture_control_endpoint(std::string_view api_base) {
  constexpr std::string_view kApiSuffix = "/api/v2";
  std::string_view base = api_base;
  if (base.ends_with('/')) base.remove_suffix(1);
  std::string_view origin = base;
  if (origin.ends_with(kApiSuffix)) origin.remove_suffix(kApiSuffix.size());
  if (origin.empty() || origin.ends_with('/')) return std::nullopt;
  if (!core::gateway_policy::valid_public_origin(origin)) return std::nullopt;
  return std::string(base);
}

void run_capture_helper(const std::string& /*endpoint*/, bool /*cpu_safe_mode*/) {
  core::log_agent_event("capture helper is not available on this build");
  platform::exit_process(1);
}

}  // namespace ostrel::service
