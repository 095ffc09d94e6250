// Internal to the host layer: what both hosts' service control share.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/service_control.hpp"

namespace ostrel::platform::service_control {

// "SYSTEM\CurrentControlSet\Services\<name>" below HKEY_LOCAL_MACHINE.
std::u16string registry_key_path(std::string_view name);
ScmError from_registry(registry::RegError error);

}  // namespace ostrel::platform::service_control
