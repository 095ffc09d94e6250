#include "seams/capture_worker.hpp"

#include "agent_logging.hpp"
#include "ostrel/platform/process.hpp"

namespace ostrel::service {

void run_capture_worker(const std::string& /*desktop*/, std::uint32_t /*helper_pid*/, std::uint64_t /*generation*/,
                        std::uint64_t /*sequence_floor*/, bool /*cpu_safe*/, std::uint64_t /*control_read_handle*/,
                        std::uint64_t /*frame_write_handle*/) {
  core::log_agent_event("capture worker is not available on this build");
  platform::exit_process(1);
}

}  // namespace ostrel::service
