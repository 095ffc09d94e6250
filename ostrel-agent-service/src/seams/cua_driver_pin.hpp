// The pinned automation driver is not part of this build yet: it is never
// found, so the device never offers computer use, and a worker that is
// started all the same answers with the fallback of a missing driver.
#pragma once

namespace ostrel::service::cua_driver {
bool bundled_driver_available();
}  // namespace ostrel::service::cua_driver
