#include "seams/support_runtime.hpp"

namespace ostrel::service::support_runtime {

Status<std::string> init(const std::filesystem::path&, std::string_view, std::string_view, std::string_view) {
  return fail(std::string(kUnavailableCode));
}

bool start_status_manager() { return false; }

}  // namespace ostrel::service::support_runtime
