// The world of the capture helper's browser tests: a host root shared with
// the helpers this process starts, the test control plane with Chromium, an
// Xvfb console session (session 1, this process in it as LocalSystem) that
// shows four quadrants (red, green, blue, white clockwise from the top
// left), the helper's environment, and the Admin's Agent policy fetched and
// cached as the service does, and refreshed as it does for as long as the
// test runs (its lease is a minute; a loaded machine takes longer).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scoped_environment.hpp"
#include "support/agent_policy_refresher.hpp"
#include "support/browser_world.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::service::testing {

using EnvironmentValues = std::vector<std::pair<std::string, std::optional<std::string>>>;

class CaptureHelperRoadTest : public ::testing::Test {
 protected:
  // Call from SetUp, under ASSERT_NO_FATAL_FAILURE. `extra` goes into the
  // environment the helpers inherit.
  void set_up_road(bool require_local_confirmation, const EnvironmentValues& extra = {});
  void TearDown() override;

  // Whether page `page` comes to show the quadrants, near the corners and
  // away from any window, within 30 s; the pixels it shows otherwise.
  bool shows_quadrants(const std::string& page);
  std::string sampled_corners(const std::string& page);

  ostrel::testing::TempDir host_{"ostrel-capture-helper-road"};
  std::filesystem::path previous_root_;
  std::optional<ostrel::testing::ScopedEnvironment> env_;
  std::unique_ptr<BrowserWorld> world_;
  std::unique_ptr<ostrel::testing::XvfbServer> xvfb_;  // outlives the helpers
  std::unique_ptr<ostrel::testing::XPainter> painter_;
  std::optional<ostrel::testing::ScopedEnvironment> helper_env_;
  std::unique_ptr<AgentPolicyRefresher> policy_;
};

}  // namespace ostrel::service::testing
