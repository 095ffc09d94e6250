// Running one inspection query against this machine: a page of the
// services (Service Control Manager enumeration), of the processes (the
// process snapshot) or of one registry key's values or subkeys. Read-only;
// nothing is kept between queries, so each page names where the next starts.
//
// execute() runs synchronously on the caller's thread (the remote-command
// worker's); every handle it opens is closed before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "operations/inspection/query.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/result.hpp"
#include "ostrel/platform/service_control.hpp"

namespace ostrel::core::inspection {

// Largest document, in bytes of compact JSON, that a page may be.
inline constexpr std::size_t kResponseLimit = 49152;
inline constexpr std::uint16_t kDefaultPageSize = 50;
// Entries with a higher index are never examined.
inline constexpr std::uint64_t kLastScanIndex = 99999;
inline constexpr std::uint32_t kFirstEnumerationBuffer = 65536;
inline constexpr std::uint32_t kLargestEnumerationBuffer = 262144;
inline constexpr std::uint32_t kMaxEnumerationBatches = 2048;
inline constexpr std::size_t kServiceNameUnits = 256;
inline constexpr std::size_t kDisplayNameUnits = 512;
inline constexpr std::size_t kRegistryNameUnits = 16384;
inline constexpr std::size_t kRegistryDataBytes = 4096;

// The fixed failure messages.
inline constexpr std::string_view kServiceManagerUnavailable = "service manager unavailable";
inline constexpr std::string_view kServiceEnumerationUnavailable = "service enumeration unavailable";
inline constexpr std::string_view kServiceBufferLimit = "service enumeration entry exceeded the safe buffer limit";
inline constexpr std::string_view kServiceEntryBounds = "service response entry bounds invalid";
inline constexpr std::string_view kServiceBufferBounds = "service response bounds invalid";
inline constexpr std::string_view kServiceNameUnavailable = "service response name unavailable";
inline constexpr std::string_view kServiceNameBounds = "service response name exceeded bounds";
inline constexpr std::string_view kServiceNoProgress = "service enumeration did not advance";
inline constexpr std::string_view kServicePageLimit = "service enumeration page limit reached";
inline constexpr std::string_view kServiceScanLimit = "service list exceeded the supported scan limit";
inline constexpr std::string_view kProcessSnapshotUnavailable = "process snapshot unavailable";
inline constexpr std::string_view kProcessScanLimit = "process list exceeded the supported scan limit";
inline constexpr std::string_view kEncodingFailed = "inspection result encoding failed";
inline constexpr std::string_view kDocumentTooLarge = "inspection result exceeds safe response limit";
inline constexpr std::string_view kItemTooLarge = "inspection item exceeds safe response limit";
inline constexpr std::string_view kRegistryKeyUnavailable = "registry key unavailable";

// The one way a document is written, for measuring and for sending alike:
// compact, members of every object in ascending byte order.
[[nodiscard]] Result<std::string, json::Error> write_document(const json::Value& document);

// Cuts `document` to kResponseLimit by dropping items from the end of its
// `items`, marking it `truncated` and pointing `next_cursor` at the first
// dropped item: start + kept as a number for "number", "keys:"/"values:"
// text for those kinds, null for any other.
[[nodiscard]] Result<json::Value, std::string> page_budget(json::Value document, std::uint64_t start,
                                                          std::string_view cursor_kind);

// The enumeration buffer for a size the manager asked for: 65536 up to that,
// the request up to 262144, beyond it a failure.
[[nodiscard]] Result<std::uint32_t, std::string> scm_buffer_bytes(std::uint32_t requested);

// {"bytes_total", "truncated": true, "type"} for data too large to read.
json::Value oversized_value_metadata(std::string_view type_name, std::uint32_t bytes_total);

namespace windows {

// Where the listings read from; tests hand in fakes.
struct Sources {
  std::function<Result<std::unique_ptr<platform::service_control::ServiceManager>,
                       platform::service_control::ScmError>()>
      open_service_manager;
  platform::ProcessTable* processes = nullptr;
};
// The machine's own: the manager opened for connect and enumerate, the live
// process table.
Sources system_sources();

// Validates the query again, then lists its page: the document, or one of
// the fixed messages.
[[nodiscard]] Result<json::Value, std::string> execute(const InspectionQuery& query);
[[nodiscard]] Result<json::Value, std::string> execute(const InspectionQuery& query, const Sources& sources);

// One page of a key's values or subkeys; `page` is the effective page size.
[[nodiscard]] Result<json::Value, std::string> registry(RegistryRoot root, RegistryView view, std::string_view path,
                                                       const std::optional<std::string>& cursor,
                                                       std::uint32_t page);

}  // namespace windows
}  // namespace ostrel::core::inspection
