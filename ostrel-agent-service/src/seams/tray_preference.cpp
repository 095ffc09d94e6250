#include "seams/tray_preference.hpp"

namespace ostrel::service::tray {

Result<bool, std::string> local_enabled(const std::filesystem::path&) {
  return fail(std::string("could not read tray preference: the tray module is not available"));
}

}  // namespace ostrel::service::tray
