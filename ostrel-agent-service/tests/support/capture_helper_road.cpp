#include "support/capture_helper_road.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "console_session.hpp"
#include "eventually.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/known_folders.hpp"

namespace ostrel::service::testing {

using Json = nlohmann::json;

void CaptureHelperRoadTest::set_up_road(bool require_local_confirmation, const EnvironmentValues& extra) {
  previous_root_ = platform::host_root();
  platform::set_host_root(host_.path());
  env_.emplace(EnvironmentValues{{"OSTREL_HOST_ROOT", host_.path().string()},
                                 {"ProgramData", ostrel::testing::drive_path(platform::program_data_directory())}});
  auto started = BrowserWorld::start(host_.path());
  ASSERT_TRUE(started.ok()) << started.error();
  world_ = std::move(started).value();
  auto& plane = world_->plane();
  auto xvfb = ostrel::testing::XvfbServer::start();
  ASSERT_TRUE(xvfb) << xvfb.error();
  xvfb_ = std::move(xvfb).value();
  ostrel::testing::use_console_session(ostrel::testing::signed_in_session(1, xvfb_->display()));
  ostrel::testing::place_this_process(ostrel::testing::console_system_identity(1));
  const auto data = host_.path() / "data";
  EnvironmentValues helper{{"SSL_CERT_FILE", plane.ca_file()},
                           {"OSTREL_DATA_DIRECTORY", ostrel::testing::drive_path(data)},
                           {"OSTREL_DEVICE_ID", std::string(kBrowserDevice)},
                           {"OSTREL_ADMIN_SIGNING_KEY_ID", plane.admin_signing_key_id()},
                           {"OSTREL_ADMIN_SIGNING_PUBLIC_KEY", plane.admin_signing_public_key()},
                           {"OSTREL_ADMIN_HPKE_KEY_ID", plane.admin_hpke_key_id()},
                           {"OSTREL_ADMIN_HPKE_PUBLIC_KEY", plane.admin_hpke_public_key()}};
  helper.insert(helper.end(), extra.begin(), extra.end());
  helper_env_.emplace(helper);
  ASSERT_TRUE(plane.control("POST", "/__test/agent-policy",
                            Json{{"revision", 5},
                                 {"remote_support", {{"require_local_confirmation", require_local_confirmation}}}}
                                .dump())
                  .ok());
  policy_ = std::make_unique<AgentPolicyRefresher>(
      core::remote_agent_policy::RuntimeSettings{plane.origin() + "/api/v2", kBrowserDevice, data,
                                                 plane.admin_signing_key_id(), plane.admin_signing_public_key()},
      world_->credentials());
  ASSERT_TRUE(policy_->start());
  auto painter = ostrel::testing::XPainter::open(xvfb_->display());
  ASSERT_TRUE(painter) << painter.error();
  (*painter)->quadrants(0, 0, xvfb_->width(), xvfb_->height());
  painter_ = std::move(painter).value();
}

namespace {

constexpr const char* kCorners = "window.samplePixels([[80,80],[1200,80],[80,720],[1200,720]])";

bool near(const Json& px, int r, int g, int b) {
  return px.is_array() && px.size() == 3 && std::abs(px[0].get<int>() - r) < 64 &&
         std::abs(px[1].get<int>() - g) < 64 && std::abs(px[2].get<int>() - b) < 64;
}

}  // namespace

bool CaptureHelperRoadTest::shows_quadrants(const std::string& page) {
  return ostrel::testing::eventually([&] {
    const Json px = world_->eval(page, kCorners);
    return px.size() == 4 && near(px[0], 255, 0, 0) && near(px[1], 0, 255, 0) && near(px[2], 255, 255, 255) &&
           near(px[3], 0, 0, 255);
  }, std::chrono::seconds(30));
}

std::string CaptureHelperRoadTest::sampled_corners(const std::string& page) { return world_->eval(page, kCorners).dump(); }

void CaptureHelperRoadTest::TearDown() {
  policy_.reset();
  world_.reset();
  if (!previous_root_.empty()) platform::set_host_root(previous_root_);
}

}  // namespace ostrel::service::testing
