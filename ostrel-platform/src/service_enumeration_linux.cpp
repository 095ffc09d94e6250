// The enumeration of this host's service table: every call reads the table
// as it stands and lays the answer out like the manager's, the resume handle
// being the position of the next matching entry in name order.
#include <mutex>

#include "fault_points.hpp"
#include "ostrel/platform/service_control.hpp"
#include "service_records.hpp"

namespace ostrel::platform::service_control {
namespace {

std::mutex& switches_mutex() {
  static std::mutex mu;
  return mu;
}

EnumerationSwitches& table_switches() {
  static EnumerationSwitches switches;
  return switches;
}

class TableManager final : public ServiceManager {
 public:
  EnumServicesAnswer enumerate(std::uint32_t service_type, std::uint32_t service_state,
                               std::span<std::uint8_t> buffer, std::uint32_t& resume_handle) override {
    EnumServicesAnswer answer;
    if (auto code = faults::take("EnumServicesStatusExW")) {
      answer.error = *code;
      return answer;
    }
    auto listed = enum_services();
    if (!listed) {
      answer.error = listed.error().code;
      return answer;
    }
    EnumerationSwitches switches;
    {
      std::lock_guard lock(switches_mutex());
      switches = table_switches();
    }
    return write_service_records(*listed, service_type, service_state, buffer, resume_handle, switches);
  }
};

}  // namespace

Result<std::unique_ptr<ServiceManager>, ScmError> open_service_manager(std::uint32_t access) {
  (void)access;  // the table grants every caller of this host what it asks
  if (auto code = faults::take("OpenSCManagerW")) return fail(ScmError::of(*code));
  return std::unique_ptr<ServiceManager>(std::make_unique<TableManager>());
}

void set_enumeration_switches(const EnumerationSwitches& switches) {
  std::lock_guard lock(switches_mutex());
  table_switches() = switches;
}

}  // namespace ostrel::platform::service_control
