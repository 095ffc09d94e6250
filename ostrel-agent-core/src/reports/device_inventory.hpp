// The hardware and software inventory documents behind the agent operations
// "inventory.hardware" and "inventory.software": one fixed Windows
// PowerShell script per document, its output read with a byte limit while
// the run is watched for the stop flag, the authorization and a time-out;
// the software document adds the Windows Installer products enumerated here;
// both are cut to a fixed serialized size. Failures are short snake_case
// codes.
//
// A collection runs on the calling (agent-operation worker) thread, starts one
// PowerShell process and two reader threads, and leaves neither behind. The
// authorization check runs on the calling thread, at most once a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "operations/authorization_recheck.hpp"
#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::device_inventory {

// True while the operation stays authorized; may ask the server.
using Authorize = std::function<bool()>;

inline constexpr std::string_view kInvalidArguments = "invalid_arguments";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kHelperUnavailable = "inventory_helper_unavailable";
inline constexpr std::string_view kHelperTimeout = "inventory_helper_timeout";
inline constexpr std::string_view kHelperFailed = "inventory_helper_failed";
inline constexpr std::string_view kHelperInvalidOutput = "inventory_helper_invalid_output";
inline constexpr std::string_view kExceedsSizeLimit = "inventory_exceeds_size_limit";

inline constexpr std::size_t kStdoutLimit = 16777216;
inline constexpr std::size_t kStderrLimit = 65536;
inline constexpr std::size_t kDocumentLimit = 8388608;
inline constexpr std::size_t kItemsLimit = 8386560;
inline constexpr std::uint32_t kMsiItemLimit = 1000;
inline constexpr std::chrono::seconds kHelperTimeoutSpan{45};
inline constexpr std::chrono::milliseconds kWatchInterval{25};
inline constexpr std::chrono::seconds kAuthorizationInterval{1};

struct CollectOptions {
  Clocks clocks = system_clocks();
  std::chrono::nanoseconds timeout = kHelperTimeoutSpan;
};

// The two tools. `arguments` must be an empty object.
Result<json::Value, std::string> collect_hardware(const json::Value& arguments, const std::atomic<bool>& stop,
                                                  const Authorize& authorize, const CollectOptions& options = {});
Result<json::Value, std::string> collect_software(const json::Value& arguments, const std::atomic<bool>& stop,
                                                  const Authorize& authorize, const CollectOptions& options = {});

// The shared collection with `script`; `software` adds the MSI step.
Result<json::Value, std::string> collect(std::string_view script, bool software, const json::Value& arguments,
                                         const std::atomic<bool>& stop, const Authorize& authorize,
                                         const CollectOptions& options);

// The kept standard output as an inventory document: one JSON object (white
// space around it allowed), repeated keys refused, keys in byte order.
// "inventory_helper_invalid_output" otherwise.
Result<json::Value, std::string> read_inventory_output(std::string_view bytes);

// The Windows Installer products of every context: machine, then both user
// contexts of every user, at most 1000. Fails with "cancelled" or
// "authorization_expired_or_revoked".
struct MsiProducts {
  json::Array items;
  bool incomplete = false;
};
Result<MsiProducts, std::string> enumerate_msi_products(const std::atomic<bool>& stop, const Authorize& authorize,
                                                        const MonotonicClock& clock = *system_clocks().monotonic);
// One product property (MsiGetProductInfoExW with 512 units), or nothing.
std::optional<std::string> msi_product_property(std::u16string_view product_code,
                                                const std::optional<std::u16string>& user_sid, std::uint32_t context,
                                                std::u16string_view property);
// "user_managed", "user_unmanaged", "machine" or "unknown".
std::string_view install_context_text(std::uint32_t context);

// Adds the enumeration to a software document: the "uninstall" items it
// replaces go, its items and its source entry are appended.
void merge_msi_products(json::Value& document, const Result<MsiProducts, std::string>& products);

// Cuts `items` to what fits in 8386560 compact bytes with the rest of the
// document, in order, marking the sources; an error code when the document
// without its items is too large or cannot be written.
[[nodiscard]] Status<std::string> bound_inventory_items(json::Value& document);

// Milliseconds since the epoch; 0 before it, the largest value on overflow.
std::uint64_t now_ms(const WallClock& clock = *system_clocks().wall);

}  // namespace ostrel::core::device_inventory
