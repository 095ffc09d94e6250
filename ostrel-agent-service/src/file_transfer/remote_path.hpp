// Remote paths: the one grammar that turns a browser's Windows path text into
// a normalized drive or UNC path, the rule for one component, the split into
// parent and name, and the transferable roots (drives, then network shares
// found by a bounded walk of the network providers). The grammar is pure;
// the roots are computed once on the file-transfer thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "file_transfer/transfer_protocol.hpp"
#include "ostrel/platform/network_resources.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::file_transfer {

inline constexpr std::size_t kMaxRemotePathBytes = 32767;
inline constexpr std::size_t kMaxShareRoots = 512;
inline constexpr int kMaxShareWalkDepth = 5;
inline constexpr std::chrono::seconds kShareWalkBudget{3};
inline constexpr std::size_t kShareEnumBufferBytes = 65536;
// The agent's partial-upload files beside a destination:
// ".ostrel-{file_id}.part" and ".ostrel-{file_id}.meta".
inline constexpr std::string_view kPartialPrefix = ".ostrel-";
inline constexpr std::string_view kPartialDataSuffix = ".part";
inline constexpr std::string_view kPartialSidecarSuffix = ".meta";

// The normalized path ("C:\Users\Public", "\\files01\Projects\"), or nothing
// when the grammar refuses the text (reported as "invalid_path").
std::optional<std::string> normalize_remote_path(std::string_view path);
// Also refuses a name that would open one of the agent's partial-upload
// files (names_partial_upload_file): the browser never names them.
bool validate_path_component(std::string_view component);
// Whether the file system, ignoring case as it does, would take `name` for
// ".ostrel-" + 32 hexadecimal digits + ".part" or ".meta".
bool names_partial_upload_file(std::string_view name);
// (parent with its final backslash, name), or "invalid_path".
Result<std::pair<std::string, std::string>, std::string_view> split_remote_parent(std::string_view normalized);

// "unc-" and 12 hex digits of the SHA-256 of the lowercased share path.
std::string share_root_id(std::string_view normalized_share_path);

// One NETRESOURCEW record of an enumeration buffer as the walk sees it.
struct NetRecord {
  const platform::network_resources::NetResourceW* record = nullptr;  // inside the buffer
  std::uint32_t display_type = 0;
  std::uint32_t usage = 0;
  std::optional<std::string> remote_name;  // UTF-8; nothing when null or unterminated
};
// The first `count` records of `buffer` (fewer when the buffer cannot hold
// them). A name counts only when it lies inside the buffer with its NUL
// there and within 32767 units; unpaired surrogates become U+FFFD.
std::vector<NetRecord> read_net_records(std::span<const std::uint8_t> buffer, std::uint32_t count);

// The share roots in enumeration order, within 512 roots, depths 0 to 5 and
// `budget` from now on `clock`; containers are walked once each by
// lowercased name, also those whose name does not begin with "\\" (providers
// and domains), so that their servers' shares are reached.
std::vector<RemoteRoot> enumerate_unc_roots(const core::MonotonicClock& clock,
                                            std::chrono::milliseconds budget = kShareWalkBudget);

// The drives in letter order that answer a metadata query, then the shares.
std::vector<RemoteRoot> accessible_roots(const core::MonotonicClock& clock);
std::vector<RemoteRoot> accessible_roots();

}  // namespace ostrel::service::file_transfer
