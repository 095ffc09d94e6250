// Internal to the host layer: how an EnumServicesStatusExW answer is laid
// out in the caller's buffer, shared by the service table of this host and
// FakeServiceManager so that both answer alike.
#pragma once

#include <cstdint>
#include <span>

#include "ostrel/platform/service_control.hpp"

namespace ostrel::platform::service_control {

// Fills `buffer` with the entries of `all` that match the filters, from
// `resume_handle` on, as the call describes it.
EnumServicesAnswer write_service_records(std::span<const ServiceEntry> all, std::uint32_t service_type,
                                         std::uint32_t service_state, std::span<std::uint8_t> buffer,
                                         std::uint32_t& resume_handle, const EnumerationSwitches& switches);

}  // namespace ostrel::platform::service_control
