#include "seams/cua_driver_pin.hpp"

namespace ostrel::service::cua_driver {
bool bundled_driver_available() { return false; }
}  // namespace ostrel::service::cua_driver
