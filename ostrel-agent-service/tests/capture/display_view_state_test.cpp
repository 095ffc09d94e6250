#include "capture/display_view_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ostrel::service {
namespace {

using Mode = DisplayViewMode;
using ViewStatus = DisplayViewStatus;
using Error = DisplayViewError;

DisplayInfo display(std::string id, DisplayBounds bounds, bool primary = false, bool capture = true) {
  return DisplayInfo{std::move(id), "Display", primary, bounds, capture};
}

const DisplayBounds kLeft{0, 0, 1920, 1080};
const DisplayBounds kRight{1920, 0, 3840, 1080};

std::vector<DisplayInfo> two_displays() {
  return {display("display-1", kLeft, true), display("display-2", kRight)};
}

DisplayViewRequest request(Mode mode, std::uint64_t revision, std::optional<std::string> id = std::nullopt,
                           std::string request_id = "req") {
  return DisplayViewRequest{1, std::move(request_id), mode, revision, std::move(id)};
}

// A view that took a topology, began, was confirmed by capture and presented.
class ViewFixture : public ::testing::Test {
 protected:
  DisplayViewState state{"session-1"};

  DisplayViewSnapshot ready_view(Mode mode, std::optional<std::string> id, std::uint64_t peer = 3) {
    EXPECT_TRUE(state.update_topology("session-1", 1, two_displays()).ok());
    auto view = state.begin(request(mode, mode == Mode::kPrimary ? 0 : 1, std::move(id)), peer);
    EXPECT_TRUE(view.ok());
    const PictureSize size = *bounded_dimensions_for(view->mode, view->bounds);
    EXPECT_TRUE(state.capture_ready(peer, view->view_generation, view->bounds, size.width, size.height).ok());
    EXPECT_TRUE(state.frame_presented(peer, view->view_generation, "req").ok());
    return *state.snapshot();
  }
};

TEST_F(ViewFixture, BeginRefusesBadRequestsWithoutChangingState) {
  ASSERT_TRUE(state.update_topology("session-1", 5, two_displays()).ok());
  ASSERT_TRUE(state.begin(request(Mode::kSingle, 5, "display-1"), 4).ok());
  const auto before = state.snapshot();

  struct Case {
    const char* name;
    DisplayViewRequest r;
    std::uint64_t peer;
    Error error;
  };
  DisplayViewRequest v2 = request(Mode::kPrimary, 0);
  v2.v = 2;
  const Case cases[] = {
      {"version 2", v2, 4, Error::kInvalidRequest},
      {"empty request id", request(Mode::kPrimary, 0, std::nullopt, ""), 4, Error::kInvalidRequest},
      {"129-byte request id", request(Mode::kPrimary, 0, std::nullopt, std::string(129, 'r')), 4,
       Error::kInvalidRequest},
      {"peer 0", request(Mode::kPrimary, 0), 0, Error::kStalePeer},
      {"older peer", request(Mode::kPrimary, 0), 3, Error::kStalePeer},
      {"primary with a revision", request(Mode::kPrimary, 5), 4, Error::kStaleTopology},
      {"primary with a display", request(Mode::kPrimary, 0, "display-1"), 4, Error::kStaleTopology},
      {"single of another revision", request(Mode::kSingle, 4, "display-1"), 4, Error::kStaleTopology},
      {"single without id, stale", request(Mode::kSingle, 4), 4, Error::kStaleTopology},
      {"single without id", request(Mode::kSingle, 5), 4, Error::kUnknownDisplay},
      {"single of an unknown display", request(Mode::kSingle, 5, "display-9"), 4, Error::kUnknownDisplay},
      {"all of another revision", request(Mode::kAll, 6), 4, Error::kStaleTopology},
  };
  for (const Case& c : cases) {
    auto r = state.begin(c.r, c.peer);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(state.snapshot(), before) << c.name;
  }
  // An equal peer generation is accepted.
  EXPECT_TRUE(state.begin(request(Mode::kPrimary, 0), 4).ok());
}

TEST_F(ViewFixture, ViewsOfEachMode) {
  ASSERT_TRUE(state.update_topology("session-1", 2, two_displays()).ok());
  auto primary = state.begin(request(Mode::kPrimary, 0), 1);
  ASSERT_TRUE(primary.ok());
  EXPECT_EQ(primary->mode, Mode::kSingle);
  EXPECT_EQ(primary->display_id, "display-1");
  EXPECT_EQ(primary->topology_revision, 2u);
  EXPECT_EQ(primary->status, ViewStatus::kSwitching);

  auto all = state.begin(request(Mode::kAll, 2), 2);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->mode, Mode::kAll);
  EXPECT_EQ(all->display_id, std::nullopt);
  EXPECT_EQ(all->bounds, (DisplayBounds{0, 0, 3840, 1080}));
  EXPECT_EQ(all->width, 1920u);
  EXPECT_EQ(all->height, 540u);
  EXPECT_GT(all->view_generation, primary->view_generation);

  // A composite with a display that cannot be captured is unavailable.
  auto list = two_displays();
  list[1].capture_available = false;
  ASSERT_TRUE(state.update_topology("session-1", 3, list).ok());
  auto partial = state.begin(request(Mode::kAll, 3), 2);
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->status, ViewStatus::kUnavailable);
  EXPECT_EQ(partial->bounds, (DisplayBounds{0, 0, 3840, 1080}));

  std::vector<DisplayInfo> five;
  for (int i = 0; i < 5; ++i) {
    five.push_back(display("d" + std::to_string(i), {i * 100, 0, i * 100 + 100, 100}, i == 0));
  }
  ASSERT_TRUE(state.update_topology("session-1", 4, five).ok());
  auto too_many = state.begin(request(Mode::kAll, 4), 2);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), Error::kInvalidTopology);
}

TEST_F(ViewFixture, PrimaryBeforeAnyTopologyFollowsTheFirstPrimary) {
  auto view = state.begin(request(Mode::kPrimary, 0), 1);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->mode, Mode::kSingle);
  EXPECT_EQ(view->status, ViewStatus::kUnavailable);
  EXPECT_EQ(view->bounds, (DisplayBounds{0, 0, 1, 1}));
  EXPECT_EQ(view->width, 1u);
  EXPECT_EQ(view->height, 1u);
  EXPECT_EQ(view->topology_revision, 0u);
  // Following primary: a capture failure changes nothing.
  EXPECT_FALSE(state.capture_failed());
  EXPECT_EQ(state.snapshot(), view.value());

  auto topology = state.update_topology("session-1", 7, two_displays());
  ASSERT_TRUE(topology.ok());
  const auto moved = state.snapshot();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->display_id, "display-1");
  EXPECT_EQ(moved->bounds, kLeft);
  EXPECT_EQ(moved->status, ViewStatus::kSwitching);
  EXPECT_EQ(moved->topology_revision, 7u);
  EXPECT_EQ(moved->request_id, "req");
  EXPECT_GT(moved->view_generation, view->view_generation);

  // Following is over: the next change invalidates the view.
  auto list = two_displays();
  list[1].label = "renamed";
  ASSERT_TRUE(state.update_topology("session-1", 8, list).ok());
  EXPECT_EQ(state.snapshot()->status, ViewStatus::kUnavailable);
  EXPECT_GT(state.snapshot()->view_generation, moved->view_generation);
}

TEST_F(ViewFixture, TopologyRefusalsChangeNothing) {
  ASSERT_TRUE(state.update_topology("session-1", 1, two_displays()).ok());
  const auto before = state.topology();
  std::vector<DisplayInfo> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(display("d" + std::to_string(i), {i * 10, 0, i * 10 + 10, 10}, i == 0));
  auto two_primaries = two_displays();
  two_primaries[1].primary = true;
  auto no_primary = two_displays();
  no_primary[0].primary = false;
  auto duplicate = two_displays();
  duplicate[1].display_id = "display-1";
  auto too_wide = two_displays();
  too_wide[1].bounds = {1920, 0, 1920 + 3841, 100};
  auto bad_label = two_displays();
  bad_label[0].label = "line\nbreak";
  auto bad_id = two_displays();
  bad_id[0].display_id = "display 1";
  auto empty_extent = two_displays();
  empty_extent[1].bounds = {1920, 0, 1920, 100};

  const std::pair<const char*, std::pair<std::uint64_t, std::vector<DisplayInfo>>> cases[] = {
      {"nine displays", {2, nine}},
      {"revision 0", {0, two_displays()}},
      {"two primaries", {2, two_primaries}},
      {"no primary", {2, no_primary}},
      {"duplicate id", {2, duplicate}},
      {"3841 wide and capturable", {2, too_wide}},
      {"control character in a label", {2, bad_label}},
      {"blank in an id", {2, bad_id}},
      {"no width", {2, empty_extent}},
  };
  for (const auto& [name, input] : cases) {
    auto r = state.update_topology("session-1", input.first, input.second);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), Error::kInvalidTopology) << name;
    EXPECT_EQ(state.topology(), before) << name;
  }
  // The wide display passes when it is not capturable.
  too_wide[1].capture_available = false;
  EXPECT_TRUE(state.update_topology("session-1", 2, too_wide).ok());
  // An empty list is a valid topology.
  EXPECT_TRUE(state.update_topology("session-1", 3, {}).ok());
}

TEST_F(ViewFixture, SameTopologyAgainKeepsViewAndGeneration) {
  const auto view = ready_view(Mode::kSingle, "display-2");
  auto again = state.update_topology("session-1", 1, two_displays());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->topology_revision, 1u);
  EXPECT_EQ(state.snapshot(), view);
  EXPECT_TRUE(state.input_generation_matches(view.peer_generation, view.view_generation));
}

TEST_F(ViewFixture, CaptureReadyMatchesOrMarksUnavailable) {
  ASSERT_TRUE(state.update_topology("session-1", 1, two_displays()).ok());
  auto view = state.begin(request(Mode::kSingle, 1, "display-2"), 3);
  ASSERT_TRUE(view.ok());
  const std::uint64_t g = view->view_generation;

  auto stale = state.capture_ready(3, g + 1, kRight, 1920, 1080);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), Error::kStalePeer);
  EXPECT_EQ(state.snapshot()->status, ViewStatus::kSwitching);
  EXPECT_EQ(state.capture_ready(2, g, kRight, 1920, 1080).error(), Error::kStalePeer);

  auto wide = state.capture_ready(3, g, kRight, 1921, 1080);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error(), Error::kInvalidTopology);
  EXPECT_EQ(state.snapshot()->status, ViewStatus::kUnavailable);
  EXPECT_EQ(state.capture_ready(3, g, kLeft, 1920, 1080).error(), Error::kInvalidTopology);

  ASSERT_TRUE(state.capture_ready(3, g, kRight, 1280, 720).ok());
  const auto ready = state.snapshot();
  EXPECT_EQ(ready->status, ViewStatus::kReady);
  EXPECT_EQ(ready->width, 1280u);
  EXPECT_EQ(ready->view_generation, g);
  EXPECT_FALSE(ready->presented);

  DisplayViewState empty("s");
  EXPECT_EQ(empty.capture_ready(1, 1, kLeft, 1, 1).error(), Error::kNotReady);
}

TEST_F(ViewFixture, PresentationGatesInput) {
  ASSERT_TRUE(state.update_topology("session-1", 1, two_displays()).ok());
  auto view = state.begin(request(Mode::kSingle, 1, "display-1"), 3);
  ASSERT_TRUE(view.ok());
  const std::uint64_t g = view->view_generation;
  EXPECT_EQ(state.frame_presented(3, g, "req").error(), Error::kNotReady);  // still switching
  ASSERT_TRUE(state.capture_ready(3, g, kLeft, 1920, 1080).ok());

  bool ran = false;
  auto refused = state.with_input(3, g, [&]() -> Status<std::string> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kStaleViewInputText);
  EXPECT_FALSE(ran);

  EXPECT_EQ(state.frame_presented(3, g, "other").error(), Error::kStalePeer);
  EXPECT_EQ(state.frame_presented(2, g, "req").error(), Error::kStalePeer);
  ASSERT_TRUE(state.frame_presented(3, g, "req").ok());
  EXPECT_TRUE(state.input_generation_matches(3, g));
  EXPECT_FALSE(state.input_generation_matches(3, g + 1));
  EXPECT_FALSE(state.input_generation_matches(4, g));

  auto result = state.with_input(3, g, [&]() -> Result<std::string, std::string> { return std::string("text"); });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "text");
  auto failed = state.with_input(3, g, [&]() -> Status<std::string> { return fail(std::string("SendInputFailed")); });
  EXPECT_EQ(failed.error(), "SendInputFailed");
  EXPECT_FALSE(state.with_input(3, g + 1, [] { return Status<std::string>(); }).ok());
}

TEST_F(ViewFixture, InputWaitsForNoViewChangeAndAViewChangeWaitsForInput) {
  const auto view = ready_view(Mode::kSingle, "display-1");
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::thread input([&] {
    (void)state.with_input(view.peer_generation, view.view_generation, [&]() -> Status<std::string> {
      inside = true;
      while (!release) std::this_thread::yield();
      return {};
    });
  });
  while (!inside) std::this_thread::yield();
  std::atomic<bool> failed_done{false};
  std::thread change([&] {
    (void)state.capture_failed();
    failed_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(failed_done.load());  // held back by the running action
  release = true;
  input.join();
  change.join();
  EXPECT_FALSE(state.input_generation_matches(view.peer_generation, view.view_generation));
}

TEST_F(ViewFixture, CaptureFailedRaisesOnce) {
  const auto view = ready_view(Mode::kSingle, "display-1");
  EXPECT_TRUE(state.capture_failed());
  const auto after = state.snapshot();
  EXPECT_EQ(after->status, ViewStatus::kUnavailable);
  EXPECT_FALSE(after->presented);
  EXPECT_EQ(after->view_generation, view.view_generation + 1);
  EXPECT_FALSE(state.capture_failed());
  EXPECT_EQ(state.snapshot(), after);
}

TEST_F(ViewFixture, SessionBindingEmptiesTopology) {
  const auto view = ready_view(Mode::kSingle, "display-1");
  state.bind_session("session-1");
  EXPECT_EQ(state.snapshot(), view);
  state.bind_session("session-2");
  const auto topology = state.topology();
  EXPECT_EQ(topology.session_id, "session-2");
  EXPECT_TRUE(topology.displays.empty());
  EXPECT_EQ(topology.topology_revision, 0u);
  const auto after = state.snapshot();
  EXPECT_EQ(after->status, ViewStatus::kUnavailable);
  EXPECT_FALSE(after->presented);
  EXPECT_EQ(after->view_generation, view.view_generation);
}

TEST_F(ViewFixture, RetireAndLegacy) {
  const auto view = ready_view(Mode::kSingle, "display-1", 5);
  state.retire_peer(4);
  EXPECT_EQ(state.snapshot(), view);
  state.retire_peer(5);
  EXPECT_EQ(state.snapshot(), std::nullopt);

  ASSERT_TRUE(state.begin(request(Mode::kSingle, 1, "display-1"), 6).ok());
  state.disable_for_legacy(7);
  EXPECT_EQ(state.snapshot(), std::nullopt);
  auto older = state.begin(request(Mode::kSingle, 1, "display-1"), 6);
  ASSERT_FALSE(older.ok());
  EXPECT_EQ(older.error(), Error::kStalePeer);
}

TEST_F(ViewFixture, CompositeInputMapping) {
  // A gap below the shorter right display.
  const std::vector<DisplayInfo> list = {display("display-1", kLeft, true),
                                         display("display-2", {1920, 0, 3840, 600})};
  ASSERT_TRUE(state.update_topology("session-1", 1, list).ok());
  auto view = state.begin(request(Mode::kAll, 1), 2);
  ASSERT_TRUE(view.ok());
  const std::uint64_t g = view->view_generation;
  using Kind = ViewInputEvent::Kind;
  EXPECT_EQ(state.input_event_for_view(g, {Kind::kMouseMove, 1, 1}).error(), kStaleDisplayGenerationText);
  ASSERT_TRUE(state.capture_ready(2, g, {0, 0, 3840, 1080}, 1920, 540).ok());

  struct Case {
    ViewInputEvent event;
    std::optional<ViewInputDisposition> out;
  };
  const Case cases[] = {
      {{Kind::kMouseMove, 32768, 0}, ViewInputDisposition::kUnchanged},  // (1920, 0)
      {{Kind::kMouseMove, 0, 65535}, ViewInputDisposition::kUnchanged},  // (0, 1079)
      {{Kind::kMouseMove, 49151, 65535}, std::nullopt},                  // (2879, 1079): the gap
      {{Kind::kMouseScrollAt, 49151, 65535}, std::nullopt},
      {{Kind::kMouseButtonAt, 49151, 65535, true}, std::nullopt},
      {{Kind::kMouseButtonAt, 49151, 65535, false}, ViewInputDisposition::kPlainRelease},
      {{Kind::kUnplaced, 49151, 65535}, ViewInputDisposition::kUnchanged},
  };
  for (const Case& c : cases) {
    auto r = state.input_event_for_view(g, c.event);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << c.event.x << "," << c.event.y;
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), kOutsideDisplayText);
    }
  }
  EXPECT_EQ(state.input_event_for_view(g + 1, {Kind::kMouseMove, 0, 0}).error(), kStaleDisplayGenerationText);
}

TEST_F(ViewFixture, SingleViewPassesEventsUnchanged) {
  const auto view = ready_view(Mode::kSingle, "display-2");
  auto r = state.input_event_for_view(view.view_generation, {ViewInputEvent::Kind::kMouseMove, 65535, 65535});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, ViewInputDisposition::kUnchanged);
}

TEST_F(ViewFixture, CopiesShareOneState) {
  DisplayViewState copy = state;
  ASSERT_TRUE(copy.update_topology("session-1", 1, two_displays()).ok());
  EXPECT_EQ(state.topology().topology_revision, 1u);
}

}  // namespace
}  // namespace ostrel::service
