#include "capture/display_view_state.hpp"

#include <set>

#include "base/saturating.hpp"

namespace ostrel::service {
namespace {

using core::saturating_add;

const DisplayInfo* find_display(const std::vector<DisplayInfo>& displays, std::string_view id) {
  for (const DisplayInfo& d : displays) {
    if (d.display_id == id) return &d;
  }
  return nullptr;
}

const DisplayInfo* first_primary(const std::vector<DisplayInfo>& displays) {
  for (const DisplayInfo& d : displays) {
    if (d.primary) return &d;
  }
  return nullptr;
}

// The first normalised position 0..65535 over `extent` pixels as a pixel
// offset, rounded to nearest.
std::uint64_t denormalise(std::uint32_t extent, std::uint16_t position) {
  return ((std::uint64_t{extent} - 1) * position + 32'767) / 65'535;
}

}  // namespace

bool valid_topology(std::uint64_t revision, const std::vector<DisplayInfo>& displays) {
  if (displays.size() > kMaxTopologyDisplays || revision == 0) return false;
  if (displays.empty()) return true;
  std::set<std::string_view> seen;
  std::size_t primaries = 0;
  std::uint64_t area = 0;
  for (const DisplayInfo& d : displays) {
    if (!valid_display_id(d.display_id) || !valid_display_label(d.label)) return false;
    if (!valid_composite_bounds(d.bounds)) return false;
    if (d.capture_available && !is_valid_source(d.bounds)) return false;
    if (!seen.insert(d.display_id).second) return false;
    if (d.primary) ++primaries;
  }
  if (primaries != 1) return false;
  for (const DisplayInfo& d : displays) {
    const auto w = d.bounds.width();
    const auto h = d.bounds.height();
    if (!w || !h) return false;
    area = saturating_add(area, std::uint64_t{*w} * *h);
  }
  if (area > kMaxCompositePixels) return false;
  const auto composite = composite_bounds(displays);
  return composite && valid_composite_bounds(*composite);
}

DisplayViewState::DisplayViewState(std::string session_id) : inner_(std::make_shared<Inner>()) {
  inner_->session_id = std::move(session_id);
}

std::uint64_t DisplayViewState::raise(std::uint64_t& counter) {
  counter = saturating_add(counter, 1);
  return counter;
}

void DisplayViewState::bind_session(const std::string& session_id) {
  Inner& s = *inner_;
  std::lock_guard lock(s.mu);
  if (session_id == s.session_id) return;
  s.session_id = session_id;
  s.displays.clear();
  s.topology_revision = 0;
  s.follow_primary = false;
  raise(s.generation);
  if (s.view) {
    s.view->status = DisplayViewStatus::kUnavailable;
    s.view->presented = false;
  }
}

Result<DisplayTopologySnapshot, DisplayViewError> DisplayViewState::update_topology(
    const std::string& session_id, std::uint64_t revision, std::vector<DisplayInfo> displays) {
  if (!valid_topology(revision, displays)) return fail(DisplayViewError::kInvalidTopology);
  Inner& s = *inner_;
  std::lock_guard lock(s.mu);
  const bool changed = session_id != s.session_id || revision != s.topology_revision || displays != s.displays;
  s.session_id = session_id;
  s.topology_revision = revision;
  s.displays = std::move(displays);
  if (changed) {
    const std::uint64_t g = raise(s.generation);
    const DisplayInfo* primary = first_primary(s.displays);
    if (s.follow_primary && primary != nullptr && s.view) {
      DisplayViewSnapshot& v = *s.view;
      v.display_id = primary->display_id;
      v.topology_revision = revision;
      v.bounds = primary->bounds;
      const auto size = bounded_dimensions(primary->bounds);
      v.width = size ? size->width : 0;
      v.height = size ? size->height : 0;
      v.status = primary->capture_available && v.width != 0 && v.height != 0 ? DisplayViewStatus::kSwitching
                                                                             : DisplayViewStatus::kUnavailable;
      s.follow_primary = false;
      v.view_generation = g;
      v.presented = false;
    } else if (s.follow_primary && primary != nullptr) {
      s.follow_primary = false;
    } else if (s.view) {
      s.view->view_generation = g;
      s.view->status = DisplayViewStatus::kUnavailable;
      s.view->presented = false;
    }
  }
  return DisplayTopologySnapshot{s.session_id, s.displays, s.topology_revision};
}

Result<DisplayViewSnapshot, DisplayViewError> DisplayViewState::begin(const DisplayViewRequest& request,
                                                                      std::uint64_t peer_generation) {
  if (request.v != 1 || request.request_id.empty() || request.request_id.size() > kMaxViewRequestIdBytes) {
    return fail(DisplayViewError::kInvalidRequest);
  }
  Inner& s = *inner_;
  std::lock_guard lock(s.mu);
  if (peer_generation == 0 || peer_generation < s.bound_peer_generation) return fail(DisplayViewError::kStalePeer);

  const DisplayInfo* target = nullptr;
  switch (request.mode) {
    case DisplayViewMode::kPrimary:
      if (request.topology_revision != 0 || request.display_id) return fail(DisplayViewError::kStaleTopology);
      target = first_primary(s.displays);
      break;
    case DisplayViewMode::kSingle:
      if (request.topology_revision != s.topology_revision) return fail(DisplayViewError::kStaleTopology);
      if (!request.display_id) return fail(DisplayViewError::kUnknownDisplay);
      target = find_display(s.displays, *request.display_id);
      if (target == nullptr) return fail(DisplayViewError::kUnknownDisplay);
      break;
    case DisplayViewMode::kAll:
      if (request.topology_revision != s.topology_revision) return fail(DisplayViewError::kStaleTopology);
      if (s.displays.size() > kMaxCompositeViewDisplays) return fail(DisplayViewError::kInvalidTopology);
      break;
  }

  s.bound_peer_generation = peer_generation;
  const std::uint64_t g = raise(s.generation);

  DisplayViewSnapshot v;
  v.request_id = request.request_id;
  v.peer_generation = peer_generation;
  v.view_generation = g;
  bool capturable = false;
  if (request.mode == DisplayViewMode::kAll) {
    v.mode = DisplayViewMode::kAll;
    if (const auto composite = composite_bounds(s.displays)) {
      v.bounds = *composite;
      capturable = true;
      for (const DisplayInfo& d : s.displays) capturable = capturable && d.capture_available;
    }
  } else {
    v.mode = DisplayViewMode::kSingle;
    if (target != nullptr) {
      v.display_id = target->display_id;
      v.bounds = target->bounds;
      capturable = target->capture_available;
    } else {
      v.bounds = DisplayBounds{0, 0, 1, 1};
    }
  }
  const auto size = bounded_dimensions_for(v.mode, v.bounds);
  v.width = size ? size->width : 0;
  v.height = size ? size->height : 0;
  v.status = capturable && v.width != 0 && v.height != 0 ? DisplayViewStatus::kSwitching
                                                        : DisplayViewStatus::kUnavailable;
  v.topology_revision = request.mode == DisplayViewMode::kPrimary ? s.topology_revision : request.topology_revision;
  s.follow_primary = request.mode == DisplayViewMode::kPrimary && target == nullptr && s.displays.empty();
  v.presented = false;
  s.view = v;
  return v;
}

Status<DisplayViewError> DisplayViewState::capture_ready(std::uint64_t peer_generation,
                                                         std::uint64_t view_generation, const DisplayBounds& source,
                                                         std::uint32_t width, std::uint32_t height) {
  Inner& s = *inner_;
  std::lock_guard lock(s.mu);
  if (!s.view) return fail(DisplayViewError::kNotReady);
  DisplayViewSnapshot& v = *s.view;
  if (v.peer_generation != peer_generation || v.view_generation != view_generation) {
    return fail(DisplayViewError::kStalePeer);
  }
  std::optional<DisplayBounds> expected;
  if (v.mode == DisplayViewMode::kAll) {
    expected = composite_bounds(s.displays);
  } else if (v.display_id) {
    if (const DisplayInfo* d = find_display(s.displays, *v.display_id)) expected = d->bounds;
  }
  const bool limits = v.mode == DisplayViewMode::kAll ? valid_composite_bounds(source) : is_valid_source(source);
  if (expected && limits && source == *expected && width >= 1 && width <= kStreamPictureWidth && height >= 1 &&
      height <= kStreamPictureHeight) {
    v.bounds = source;
    v.width = width;
    v.height = height;
    v.status = DisplayViewStatus::kReady;
    return {};
  }
  v.status = DisplayViewStatus::kUnavailable;
  return fail(DisplayViewError::kInvalidTopology);
}

bool DisplayViewState::capture_failed() {
  Inner& s = *inner_;
  std::lock_guard lock(s.mu);
  if (s.follow_primary) return false;
  if (!s.view || s.view->status == DisplayViewStatus::kUnavailable) return false;
  s.view->view_generation = raise(s.generation);
  s.view->status = DisplayViewStatus::kUnavailable;
  s.view->presented = false;
  return true;
}

Status<DisplayViewError> DisplayViewState::frame_presented(std::uint64_t peer_generation,
                                                           std::uint64_t view_generation,
                                                           std::string_view request_id) {
  Inner& s = *inner_;
  std::lock_guard lock(s.mu);
  if (!s.view) return fail(DisplayViewError::kNotReady);
  DisplayViewSnapshot& v = *s.view;
  if (v.peer_generation != peer_generation || v.view_generation != view_generation || v.request_id != request_id) {
    return fail(DisplayViewError::kStalePeer);
  }
  if (v.status != DisplayViewStatus::kReady) return fail(DisplayViewError::kNotReady);
  v.presented = true;
  return {};
}

void DisplayViewState::retire_peer(std::uint64_t peer_generation) {
  Inner& s = *inner_;
  std::lock_guard lock(s.mu);
  if (peer_generation != s.bound_peer_generation) return;
  raise(s.generation);
  s.view.reset();
  s.follow_primary = false;
}

void DisplayViewState::disable_for_legacy(std::uint64_t peer_generation) {
  Inner& s = *inner_;
  std::lock_guard lock(s.mu);
  s.bound_peer_generation = peer_generation;
  raise(s.generation);
  s.view.reset();
  s.follow_primary = false;
}

bool DisplayViewState::matches_locked(std::uint64_t peer_generation, std::uint64_t view_generation) const {
  const auto& v = inner_->view;
  return v && v->peer_generation == peer_generation && v->view_generation == view_generation &&
         v->status == DisplayViewStatus::kReady && v->presented;
}

bool DisplayViewState::input_generation_matches(std::uint64_t peer_generation, std::uint64_t view_generation) const {
  std::lock_guard lock(inner_->mu);
  return matches_locked(peer_generation, view_generation);
}

Result<ViewInputDisposition, std::string> DisplayViewState::input_event_for_view(std::uint64_t view_generation,
                                                                                 const ViewInputEvent& event) const {
  const Inner& s = *inner_;
  std::lock_guard lock(inner_->mu);
  if (!s.view || s.view->view_generation != view_generation || s.view->status != DisplayViewStatus::kReady) {
    return fail(std::string(kStaleDisplayGenerationText));
  }
  if (s.view->mode != DisplayViewMode::kAll || event.kind == ViewInputEvent::Kind::kUnplaced) {
    return ViewInputDisposition::kUnchanged;
  }
  const DisplayBounds& b = s.view->bounds;
  const auto w = b.width();
  const auto h = b.height();
  if (!w || !h) return fail(std::string(kInvalidDisplayBoundsText));
  const std::int64_t x = b.left + static_cast<std::int64_t>(denormalise(*w, event.x));
  const std::int64_t y = b.top + static_cast<std::int64_t>(denormalise(*h, event.y));
  for (const DisplayInfo& d : s.displays) {
    if (d.capture_available && d.bounds.left <= x && x < d.bounds.right && d.bounds.top <= y &&
        y < d.bounds.bottom) {
      return ViewInputDisposition::kUnchanged;
    }
  }
  if (event.kind == ViewInputEvent::Kind::kMouseButtonAt && !event.pressed) return ViewInputDisposition::kPlainRelease;
  return fail(std::string(kOutsideDisplayText));
}

std::optional<DisplayViewSnapshot> DisplayViewState::snapshot() const {
  std::lock_guard lock(inner_->mu);
  return inner_->view;
}

DisplayTopologySnapshot DisplayViewState::topology() const {
  std::lock_guard lock(inner_->mu);
  return DisplayTopologySnapshot{inner_->session_id, inner_->displays, inner_->topology_revision};
}

}  // namespace ostrel::service
