// The Windows sources of the diagnostic bundle: the agent's recent entries in
// the System and Application event logs, the agent service's state and start
// mode with the OS version, and the data directory the service is configured
// with. Reads only; changes nothing. Event XML is searched as text, not
// parsed: the two searches below are all the XML handling there is.
//
// All functions run synchronously on the caller's thread and share no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::device_diagnostics::windows {

inline constexpr std::string_view kServiceName = "OstrelAgent";
inline constexpr std::uint32_t kEventsPerSource = 64;
inline constexpr std::uint32_t kEventReadWaitMs = 750;
inline constexpr std::uint32_t kLargestRenderedEvent = 131072;

// The windows-events document ({events, fields, lookback_days, truncated}),
// or "Could not query the <channel> event log (Windows error N)" / "Could not
// read the <channel> event log (Windows error N)". A missing channel is not
// an error.
[[nodiscard]] Result<json::Value, std::string> event_log();

// {os: {architecture, build, version}, service: {name, query_error_code,
// start_mode, state}}. Never fails: missing facts are null.
json::Value agent_status();

// The OSTREL_DATA_DIRECTORY value of the service's "Environment"
// multi-string, when it is there and well formed, as written there (a drive
// path, which the bundle's safe file access opens as it is); any other text
// comes back as written too, for the bundle's path rules to judge.
std::optional<std::string> configured_data_directory();

// The text between the first <name> (or <name ...>) and the next </name>.
std::optional<std::string_view> xml_element(std::string_view xml, std::string_view name);
// The value of `attribute` in the first <element ...> tag, quoted either way,
// without entity decoding.
std::optional<std::string> xml_attribute(std::string_view xml, std::string_view element, std::string_view attribute);
// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" in shape: 20 to 28 bytes.
bool valid_iso_timestamp(std::string_view text);

}  // namespace ostrel::core::device_diagnostics::windows
