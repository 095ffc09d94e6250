// The display view state of one media peer: the installed display topology,
// the viewer's chosen view and that view's progress through capture and
// presentation. It gates frames, pointer input and clipboard actions.
//
// Every view carries the peer generation of the WebRTC peer that asked for it
// and a view generation that changes whenever the view is invalidated, so a
// message about an older peer or view is refused instead of acting on the
// wrong display. Generations and revisions saturate, never wrap.
//
// Copies of a DisplayViewState share one state. Every operation is one
// critical section under the state's mutex and blocks on nothing else,
// except with_input, which runs its action while holding that mutex: an
// action must not call back into the same state. Called from the capture
// helper's loop, the media peer's GStreamer worker and the data-channel
// input threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/display_view.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

inline constexpr std::size_t kMaxTopologyDisplays = 8;
inline constexpr std::size_t kMaxCompositeViewDisplays = 4;
inline constexpr std::size_t kMaxViewRequestIdBytes = 128;

inline constexpr std::string_view kStaleViewInputText = "input belongs to a stale or not-yet-visible display view";
inline constexpr std::string_view kStaleDisplayGenerationText = "StaleDisplayGeneration";
inline constexpr std::string_view kInvalidDisplayBoundsText = "InvalidDisplayBounds";
inline constexpr std::string_view kOutsideDisplayText = "OutsideDisplay";

// What the view needs to know of one input event: whether it carries a
// position (mouse_move, mouse_button_at, mouse_scroll_at), that position
// (normalised 0..65535 over the view's picture) and, for a button event,
// whether it presses.
struct ViewInputEvent {
  enum class Kind : std::uint8_t { kUnplaced, kMouseMove, kMouseButtonAt, kMouseScrollAt };
  Kind kind = Kind::kUnplaced;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool pressed = false;
};

// What becomes of the event: injected as it is, or (a button release outside
// every display) injected as the plain button release without a position.
enum class ViewInputDisposition : std::uint8_t { kUnchanged, kPlainRelease };

class DisplayViewState {
 public:
  explicit DisplayViewState(std::string session_id);

  // A new session empties the topology and marks the view unavailable.
  void bind_session(const std::string& session_id);
  // Validates the whole list first; a change raises the view generation.
  Result<DisplayTopologySnapshot, DisplayViewError> update_topology(const std::string& session_id,
                                                                     std::uint64_t revision,
                                                                     std::vector<DisplayInfo> displays);
  Result<DisplayViewSnapshot, DisplayViewError> begin(const DisplayViewRequest& request,
                                                      std::uint64_t peer_generation);
  // The capture helper's report that a captured frame belongs to the view.
  Status<DisplayViewError> capture_ready(std::uint64_t peer_generation, std::uint64_t view_generation,
                                         const DisplayBounds& source, std::uint32_t width, std::uint32_t height);
  // True when the view changed (became unavailable with a new generation).
  bool capture_failed();
  Status<DisplayViewError> frame_presented(std::uint64_t peer_generation, std::uint64_t view_generation,
                                           std::string_view request_id);
  void retire_peer(std::uint64_t peer_generation);
  void disable_for_legacy(std::uint64_t peer_generation);

  // A view exists with these generations, is ready and was presented.
  bool input_generation_matches(std::uint64_t peer_generation, std::uint64_t view_generation) const;

  // Runs `action` under the state's lock when input_generation_matches holds
  // and gives its result; else the failure kStaleViewInputText without
  // running it. `action()` returns Result<T, std::string> or
  // Status<std::string>.
  template <typename Action>
  auto with_input(std::uint64_t peer_generation, std::uint64_t view_generation, Action&& action)
      -> decltype(action()) {
    std::unique_lock<std::mutex> lock(inner_->mu);
    if (!matches_locked(peer_generation, view_generation)) return fail(std::string(kStaleViewInputText));
    return action();
  }

  // The composite mapping of a pointer event of the view `view_generation`;
  // fails with kStaleDisplayGenerationText, kInvalidDisplayBoundsText or
  // kOutsideDisplayText.
  Result<ViewInputDisposition, std::string> input_event_for_view(std::uint64_t view_generation,
                                                                 const ViewInputEvent& event) const;

  std::optional<DisplayViewSnapshot> snapshot() const;
  DisplayTopologySnapshot topology() const;

 private:
  struct Inner {
    std::mutex mu;
    std::string session_id;
    std::vector<DisplayInfo> displays;
    std::uint64_t topology_revision = 0;
    std::optional<DisplayViewSnapshot> view;
    std::uint64_t bound_peer_generation = 0;
    std::uint64_t generation = 0;
    bool follow_primary = false;
  };

  bool matches_locked(std::uint64_t peer_generation, std::uint64_t view_generation) const;
  static std::uint64_t raise(std::uint64_t& counter);

  std::shared_ptr<Inner> inner_;
};

// The validation of a topology (every rule of update_topology).
bool valid_topology(std::uint64_t revision, const std::vector<DisplayInfo>& displays);

}  // namespace ostrel::service
