// Whether this process is the console user's and its input goes to the
// interactive desktop: window station "WinSta0" and input desktop "Default",
// both compared byte for byte (the secure and sign-in desktops do not count).
// Stateless; any thread.
#pragma once

#include <optional>
#include <string>

#include "ostrel/platform/desktop.hpp"

namespace ostrel::service::cua_driver {

// True when every check holds; no detail is reported.
bool interactive_desktop_current();

namespace interactive_desktop {
// The object's name from a 64-unit buffer, up to its first NUL, unpaired
// surrogates replaced by U+FFFD; nothing when the name does not fit.
std::optional<std::string> name(const platform::desktop::UserObject& object);
}  // namespace interactive_desktop

}  // namespace ostrel::service::cua_driver
