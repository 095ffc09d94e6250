// Computer use is not built into this agent yet: the driver is never found
// and the capability is never announced.
#pragma once

namespace ostrel::service::cua_driver {
bool bundled_driver_available();
}  // namespace ostrel::service::cua_driver

namespace ostrel::service::cua_process {
bool desktop_cua_capability_available(bool driver_available);
}  // namespace ostrel::service::cua_process
