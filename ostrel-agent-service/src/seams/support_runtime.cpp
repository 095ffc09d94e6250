#include "seams/support_runtime.hpp"

namespace ostrel::service::support_runtime {

bool start_status_manager() { return false; }

}  // namespace ostrel::service::support_runtime
