#include "capture/display_view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json_reader.hpp"
#include "ostrel/platform/unicode.hpp"

namespace ostrel::service {
namespace json = core::json;

namespace {

bool within(const DisplayBounds& b, std::uint32_t max_side, std::uint64_t max_pixels) {
  const auto w = b.width();
  const auto h = b.height();
  return w && h && *w <= max_side && *h <= max_side && std::uint64_t{*w} * *h <= max_pixels;
}

}  // namespace

bool is_valid_source(const DisplayBounds& bounds) { return within(bounds, kMaxSourceSide, kMaxSourcePixels); }
bool valid_composite_bounds(const DisplayBounds& bounds) {
  return within(bounds, kMaxCompositeSide, kMaxCompositePixels);
}

bool valid_display_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxDisplayIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool valid_display_label(std::string_view label) {
  if (label.size() > kMaxDisplayLabelBytes || !platform::is_valid_utf8(label)) return false;
  return !platform::has_control_character(label);
}

std::optional<DisplayBounds> composite_bounds(std::span<const DisplayInfo> displays) {
  if (displays.empty()) return std::nullopt;
  DisplayBounds u = displays.front().bounds;
  for (const DisplayInfo& d : displays.subspan(1)) {
    u.left = std::min(u.left, d.bounds.left);
    u.top = std::min(u.top, d.bounds.top);
    u.right = std::max(u.right, d.bounds.right);
    u.bottom = std::max(u.bottom, d.bounds.bottom);
  }
  return u;
}

PictureSize fit_to_stream_picture(std::uint32_t width, std::uint32_t height) {
  const double w = width;
  const double h = height;
  double scale = std::min(kStreamPictureWidth / w, kStreamPictureHeight / h);
  scale = std::min(scale, 1.0);
  const auto side = [scale](double v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::floor(v * scale)));
  };
  return PictureSize{side(w), side(h)};
}

std::optional<PictureSize> bounded_dimensions(const DisplayBounds& bounds) {
  if (!is_valid_source(bounds)) return std::nullopt;
  return fit_to_stream_picture(*bounds.width(), *bounds.height());
}

std::optional<PictureSize> bounded_dimensions_for(DisplayViewMode mode, const DisplayBounds& bounds) {
  if (mode == DisplayViewMode::kAll) {
    if (!valid_composite_bounds(bounds)) return std::nullopt;
    return fit_to_stream_picture(*bounds.width(), *bounds.height());
  }
  return bounded_dimensions(bounds);
}

std::string_view message(DisplayViewError error) {
  switch (error) {
    case DisplayViewError::kInvalidRequest: return "InvalidRequest";
    case DisplayViewError::kStaleTopology: return "StaleTopology";
    case DisplayViewError::kUnknownDisplay: return "UnknownDisplay";
    case DisplayViewError::kInvalidTopology: return "InvalidTopology";
    case DisplayViewError::kStalePeer: return "StalePeer";
    case DisplayViewError::kNotReady: return "NotReady";
    case DisplayViewError::kOutsideDisplay: return "OutsideDisplay";
  }
  return "InvalidRequest";
}

std::string_view display_view_mode_text(DisplayViewMode mode) {
  switch (mode) {
    case DisplayViewMode::kPrimary: return "primary";
    case DisplayViewMode::kSingle: return "single";
    case DisplayViewMode::kAll: return "all";
  }
  return "primary";
}

std::string_view display_view_status_text(DisplayViewStatus status) {
  switch (status) {
    case DisplayViewStatus::kSwitching: return "switching";
    case DisplayViewStatus::kReady: return "ready";
    case DisplayViewStatus::kUnavailable: return "unavailable";
  }
  return "unavailable";
}

json::Value to_json(const DisplayBounds& b) {
  return json::Object{{"left", b.left}, {"top", b.top}, {"right", b.right}, {"bottom", b.bottom}};
}

json::Value to_json(const DisplayInfo& d) {
  return json::Object{{"display_id", d.display_id},
                      {"label", d.label},
                      {"primary", d.primary},
                      {"bounds", to_json(d.bounds)},
                      {"capture_available", d.capture_available}};
}

json::Value to_json(DisplayViewMode mode) { return json::Value(display_view_mode_text(mode)); }
json::Value to_json(DisplayViewStatus status) { return json::Value(display_view_status_text(status)); }

json::Value to_json(const DisplayViewRequest& r) {
  return json::Object{{"v", r.v},
                      {"request_id", r.request_id},
                      {"mode", to_json(r.mode)},
                      {"topology_revision", r.topology_revision},
                      {"display_id", r.display_id ? json::Value(*r.display_id) : json::Value(nullptr)}};
}

Result<DisplayViewRequest, json::Error> read_display_view_request(const json::Value& value) {
  const auto read_mode = [](const json::Value& v) -> Result<DisplayViewMode, json::Error> {
    if (!v.is_string()) return fail(json::Error{json::ErrorKind::kWrongType});
    for (DisplayViewMode m : {DisplayViewMode::kPrimary, DisplayViewMode::kSingle, DisplayViewMode::kAll}) {
      if (v.as_string() == display_view_mode_text(m)) return m;
    }
    return fail(json::Error{json::ErrorKind::kInvalidValue});
  };
  DisplayViewRequest r;
  json::RecordReader reader(value, json::Unknown::kSkip, json::Form::kObjectOrArray);
  reader.required("v", r.v)
      .required("request_id", r.request_id)
      .required("mode", r.mode, read_mode)
      .required("topology_revision", r.topology_revision)
      .optional("display_id", r.display_id);
  if (auto s = reader.finish(); !s) return fail(s.error());
  return r;
}

}  // namespace ostrel::service
