// The display model: display records, the viewer's view request and the
// reports of a view, their JSON forms, the rectangle arithmetic and the size
// rules of a capture source, of a composite of all displays and of a picture
// of the stream. Pure values and functions; any thread.
//
// Coordinates are desktop pixels of the virtual screen (the primary display's
// top-left corner is the origin); a rectangle includes its left and top edges
// and excludes its right and bottom edges.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "input/display_bounds.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

// One rectangle of the virtual screen. It is also the rectangle of the
// capture pipe packets (DesktopBounds) and of the capture bounds that input
// injection maps pointer positions to.
using DisplayBounds = core::DisplayBounds;

inline constexpr std::uint32_t kMaxSourceSide = 3840;
inline constexpr std::uint64_t kMaxSourcePixels = 8'294'400;
inline constexpr std::uint32_t kMaxCompositeSide = 15'360;
inline constexpr std::uint64_t kMaxCompositePixels = 32'000'000;
inline constexpr std::uint32_t kStreamPictureWidth = 1920;
inline constexpr std::uint32_t kStreamPictureHeight = 1080;

// Each side at most 3840 and at most 8,294,400 pixels: one capture source.
bool is_valid_source(const DisplayBounds& bounds);
// Each side at most 15,360 and at most 32,000,000 pixels: a composite, and
// the outer limit of every display of a topology.
bool valid_composite_bounds(const DisplayBounds& bounds);

struct DisplayInfo {
  std::string display_id;  // 1..96 of [A-Za-z0-9_-], unique in its list
  std::string label;       // at most 96 bytes of UTF-8, no control character
  bool primary = false;
  DisplayBounds bounds;
  bool capture_available = false;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

inline constexpr std::size_t kMaxDisplayIdBytes = 96;
inline constexpr std::size_t kMaxDisplayLabelBytes = 96;
bool valid_display_id(std::string_view id);
bool valid_display_label(std::string_view label);

// The smallest rectangle holding every display of the list (gaps included,
// capturable or not); nothing for an empty list.
std::optional<DisplayBounds> composite_bounds(std::span<const DisplayInfo> displays);

enum class DisplayViewMode : std::uint8_t { kPrimary = 0, kSingle = 1, kAll = 2 };
enum class DisplayViewStatus : std::uint8_t { kSwitching = 0, kReady = 1, kUnavailable = 2 };

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// The largest picture of the stream (1920 x 1080) for w x h: scaled down, in
// double precision, to fit both sides, never enlarged; each side rounded down
// and at least 1.
PictureSize fit_to_stream_picture(std::uint32_t width, std::uint32_t height);
// The picture of one display: nothing unless it is a valid source.
std::optional<PictureSize> bounded_dimensions(const DisplayBounds& bounds);
// The picture of a view: the composite limits for kAll, the source limits else.
std::optional<PictureSize> bounded_dimensions_for(DisplayViewMode mode, const DisplayBounds& bounds);

struct DisplayViewRequest {
  std::uint8_t v = 0;
  std::string request_id;
  DisplayViewMode mode = DisplayViewMode::kPrimary;
  std::uint64_t topology_revision = 0;
  std::optional<std::string> display_id;
  friend bool operator==(const DisplayViewRequest&, const DisplayViewRequest&) = default;
};

// The current view as the view state keeps it.
struct DisplayViewSnapshot {
  std::string request_id;
  std::optional<std::string> display_id;
  std::uint64_t peer_generation = 0;
  std::uint64_t view_generation = 0;
  std::uint64_t topology_revision = 0;
  DisplayBounds bounds;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool presented = false;
  DisplayViewMode mode = DisplayViewMode::kSingle;
  DisplayViewStatus status = DisplayViewStatus::kSwitching;
  friend bool operator==(const DisplayViewSnapshot&, const DisplayViewSnapshot&) = default;
};

struct DisplayTopologySnapshot {
  std::string session_id;
  std::vector<DisplayInfo> displays;
  std::uint64_t topology_revision = 0;
  friend bool operator==(const DisplayTopologySnapshot&, const DisplayTopologySnapshot&) = default;
};

enum class DisplayViewError : std::uint8_t {
  kInvalidRequest,
  kStaleTopology,
  kUnknownDisplay,
  kInvalidTopology,
  kStalePeer,
  kNotReady,
  kOutsideDisplay,
};
// The variant's name, e.g. "StaleTopology".
std::string_view message(DisplayViewError error);

std::string_view display_view_mode_text(DisplayViewMode mode);      // "primary", "single", "all"
std::string_view display_view_status_text(DisplayViewStatus status);  // "switching", "ready", "unavailable"

// JSON forms.
core::json::Value to_json(const DisplayBounds& bounds);
core::json::Value to_json(const DisplayInfo& display);
core::json::Value to_json(DisplayViewMode mode);
core::json::Value to_json(DisplayViewStatus status);
// All five keys; "display_id" null when absent.
core::json::Value to_json(const DisplayViewRequest& request);

// Reads the `display_view` member of a verified offer: an object (unknown
// keys ignored) or an array in the order v, request_id, mode,
// topology_revision, display_id. Integers are strict; the mode spelling is
// exact; "display_id" may be absent or null. `v`, the request id's length and
// the presence of the display id are the view state's to check.
Result<DisplayViewRequest, core::json::Error> read_display_view_request(const core::json::Value& value);

}  // namespace ostrel::service
