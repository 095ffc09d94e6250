#include "seams/cua_process.hpp"

namespace ostrel::service::cua_driver {
bool bundled_driver_available() { return false; }
}  // namespace ostrel::service::cua_driver

namespace ostrel::service::cua_process {
bool desktop_cua_capability_available(bool) { return false; }
}  // namespace ostrel::service::cua_process
