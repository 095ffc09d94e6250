// The screenshot control: its endpoints, the strict order reader, the size
// ladder, the refusal mapping, and against the test control plane the poll
// with every check an order must pass (a refused order is never answered),
// the picture and failure posts, and the poll loop's authorization road and
// log lines.
#include "frame_relay/screenshot_control.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <random>
#include <thread>

#include "base/json_reader.hpp"
#include "frame_relay/frame_preparation.hpp"
#include "control_plane.hpp"
#include "eventually.hpp"
#include "scoped_environment.hpp"
#include "support/jpeg_picture.hpp"
#include "temp_dir.hpp"
#include "support/plane_agent.hpp"

namespace ostrel::service::screenshot_control {
namespace {

using Json = nlohmann::json;
using ostrel::testing::ControlPlane;
using ostrel::testing::eventually;
using K = ScreenshotErrorKind;
using namespace std::chrono_literals;

constexpr const char* kDevice = "dev-shot-1";

ScreenshotCaptureRequest request_of(std::uint32_t w, std::uint32_t h) {
  return ScreenshotCaptureRequest{"shot-1", kDevice, 0, 0, w, h, ""};
}

TEST(ScreenshotEndpoints, TheApiBaseComesFromAHeartbeatEndpointAnApiV2BaseOrAnOrigin) {
  const struct {
    const char* base;
    const char* api;  // nullptr: refused
  } cases[] = {
      {"https://gw.example/api/v2", "https://gw.example/api/v2"},
      {"https://gw.example:8443/api/v2/agents/heartbeat", "https://gw.example:8443/api/v2"},
      {"https://gw.example/agents/heartbeat", "https://gw.example"},
      {"https://gw.example/", "https://gw.example"},
      {"https://gw.example", "https://gw.example"},
      {"https://gw.example//api/v2", nullptr},
      {"https://gw.example/api/v3", nullptr},
      {"http://gw.example/api/v2", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    auto api = api_base(c.base);
    if (c.api == nullptr) {
      EXPECT_FALSE(api.ok()) << c.base;
    } else {
      ASSERT_TRUE(api.ok()) << c.base;
      EXPECT_EQ(*api, c.api) << c.base;
    }
  }
}

TEST(ScreenshotEndpoints, TheDeviceIdMustBeAPathSegmentOfItsAlphabet) {
  for (const char* device : {"", "a/b", "a b", ".", "..", "dev%2f"}) {
    EXPECT_FALSE(valid_device_id(device)) << device;
  }
  for (const char* device : {"dev-1", "dev.1", "A_b-9"}) EXPECT_TRUE(valid_device_id(device)) << device;
  for (const char* id : {"", "a/b", ".", "..", "a?b", "a#b", "a%2e", "a b"}) EXPECT_FALSE(valid_request_id(id)) << id;
  for (const char* id : {"shot-1", "a:b.c_d", "..."}) EXPECT_TRUE(valid_request_id(id)) << id;
  EXPECT_TRUE(valid_request_id(std::string(128, 'a')));
  EXPECT_FALSE(valid_request_id(std::string(129, 'a')));
}

TEST(ScreenshotRequestReader, ObjectAndArrayFormsAndTheirLimits) {
  const struct {
    const char* text;
    bool ok;
    const char* poll_id;
  } cases[] = {
      {R"({"request_id":"r","device_id":"d","issued_at_ms":1,"expires_at_ms":2,"max_width":3,"max_height":4,"poll_request_id":"p"})", true, "p"},
      {R"({"request_id":"r","device_id":"d","issued_at_ms":1,"expires_at_ms":2,"max_width":3,"max_height":4,"extra":[1]})", true, ""},
      {R"(["r","d",1,2,3,4,"p"])", true, "p"},
      {R"(["r","d",1,2,3,4])", true, ""},
      {R"(["r","d",1,2,3,4,"p",5])", false, ""},
      {R"(["r","d",1,2,3])", false, ""},
      {R"({"request_id":"r","device_id":"d","issued_at_ms":1,"expires_at_ms":2,"max_width":3})", false, ""},
      {R"({"request_id":"r","device_id":"d","issued_at_ms":-1,"expires_at_ms":2,"max_width":3,"max_height":4})", false, ""},
      {R"({"request_id":"r","device_id":"d","issued_at_ms":1,"expires_at_ms":2.5,"max_width":3,"max_height":4})", false, ""},
      {R"({"request_id":"r","device_id":"d","issued_at_ms":1,"expires_at_ms":2,"max_width":4294967296,"max_height":4})", false, ""},
      {R"({"request_id":7,"device_id":"d","issued_at_ms":1,"expires_at_ms":2,"max_width":3,"max_height":4})", false, ""},
      {R"("r")", false, ""},
  };
  for (const auto& c : cases) {
    auto value = core::json::parse(c.text);
    ASSERT_TRUE(value.ok()) << c.text;
    auto read = read_screenshot_capture_request(*value);
    EXPECT_EQ(read.ok(), c.ok) << c.text;
    if (read.ok()) {
      EXPECT_EQ(read->request_id, "r");
      EXPECT_EQ(read->max_height, 4u);
      EXPECT_EQ(read->poll_request_id, c.poll_id);
    }
  }
}

TEST(ScreenshotSizes, TheLadderStartsAtTheLargerAskedSideAndNeverGrows) {
  const struct {
    std::uint32_t w, h;
    std::vector<std::uint32_t> sizes;
  } cases[] = {
      {800, 600, {800, 640}},       {1280, 720, {1280, 960, 640}}, {1000, 10, {1000, 960, 640}},
      {500, 500, {500}},            {1920, 1920, {1920, 1280, 960, 640}}, {640, 1, {640}},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate_sizes(request_of(c.w, c.h)), c.sizes) << c.w << "x" << c.h;
  const auto first = candidate_profile(800, request_of(800, 600));
  EXPECT_EQ(std::pair(first.max_width, first.max_height), std::pair(800u, 600u));
  const auto second = candidate_profile(640, request_of(800, 600));
  EXPECT_EQ(std::pair(second.max_width, second.max_height), std::pair(640u, 600u));
  const auto tall = candidate_profile(1920, request_of(1920, 1920));
  EXPECT_EQ(std::pair(tall.max_width, tall.max_height), std::pair(1920u, 1080u));
  EXPECT_EQ(tall.codec, StreamCodec::kJpeg);
  EXPECT_EQ(tall.max_fps, 1u);
}

TEST(ScreenshotRefusals, ThreeCodesPassAsTheyAreAndEveryOtherDependsOnTheExpiry) {
  const struct {
    const char* code;
    bool expired;
    std::string_view reported;
  } cases[] = {
      {"local_confirmation_denied", true, kConfirmationDenied},
      {"support_policy_unavailable", false, kPolicyUnavailable},
      {"local_confirmation_unavailable", true, kConfirmationUnavailable},
      {"screenshot_authorization_superseded", false, kCaptureUnavailable},
      {"screenshot_authorization_superseded", true, kConfirmationExpired},
      {"support_ui_unavailable", false, kCaptureUnavailable},
      {"screenshot_prompt_busy", true, kConfirmationExpired},
  };
  for (const auto& c : cases) EXPECT_EQ(reported_refusal_code(c.code, c.expired), c.reported) << c.code;
}

// A transport that answers from a script and ends the loop when it runs out.
class ScriptedTransport final : public ScreenshotTransport {
 public:
  std::deque<std::uint16_t> statuses;
  std::atomic<bool>* stop = nullptr;
  int posts = 0;
  Result<HttpAnswer, std::string> post(std::string_view, std::string_view, std::chrono::milliseconds) override {
    ++posts;
    if (statuses.empty()) {
      core::request_stop(*stop);
      return HttpAnswer{204, {}};
    }
    const std::uint16_t s = statuses.front();
    statuses.pop_front();
    return HttpAnswer{s, {}};
  }
};

class ScreenshotControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{{"SSL_CERT_FILE", plane_->ca_file()}});
    auto agent = service::testing::make_plane_agent(*plane_, host_.root() / "data", kDevice);
    ASSERT_TRUE(agent.ok()) << agent.error();
    creds_.emplace(std::move(agent->credentials));
    verifier_ = std::move(agent->verifier);
    auto control = ScreenshotControl::create(plane_->origin() + "/api/v2", kDevice, *creds_, verifier_);
    ASSERT_TRUE(control.ok());
    control_ = std::move(control).value();
  }

  std::string order(Json order, Json faults = Json::object()) {
    auto r = plane_->control("POST", "/__test/screenshots/order",
                             Json{{"device_id", kDevice}, {"order", order}, {"faults", faults}}.dump());
    EXPECT_TRUE(r.ok());
    return r.ok() ? Json::parse(*r).at("request_id").get<std::string>() : std::string();
  }
  Json results() { return Json::parse(plane_->control("GET", "/__test/screenshots").value()).at("results"); }
  // What was posted for the order; null while nothing was.
  Json result(const std::string& id) {
    auto r = plane_->control("GET", "/__test/screenshots/" + id);
    return r.ok() ? Json::parse(*r) : Json();
  }

  ScreenshotCaptureRequest polled_order() {
    auto polled = control_->poll();
    EXPECT_TRUE(polled.ok()) << polled.error().text();
    EXPECT_TRUE(polled.ok() && polled->has_value());
    return polled.ok() && polled->has_value() ? **polled : ScreenshotCaptureRequest{};
  }

  ostrel::testing::ScopedHostRoot host_;
  std::unique_ptr<ControlPlane> plane_;
  std::optional<ostrel::testing::ScopedEnvironment> env_;
  std::optional<core::AgentCredentials> creds_;
  std::shared_ptr<const core::AdminMessageVerifier> verifier_;
  std::shared_ptr<const ScreenshotControl> control_;
};

TEST_F(ScreenshotControlTest, APollFindsNothingThenOneVerifiedOrderOnce) {
  EXPECT_EQ(control_->poll_url(), plane_->origin() + "/api/v2/agents/dev-shot-1/screenshots/next");
  auto idle = control_->poll();
  ASSERT_TRUE(idle.ok()) << idle.error().text();
  EXPECT_FALSE(idle->has_value());
  const std::string id = order({{"max_width", 800}, {"max_height", 600}});
  const ScreenshotCaptureRequest r = polled_order();
  EXPECT_EQ(r.request_id, id);
  EXPECT_EQ(r.device_id, kDevice);
  EXPECT_EQ(std::pair(r.max_width, r.max_height), std::pair(800u, 600u));
  EXPECT_EQ(r.poll_request_id.size(), 32u);
  // The array form reads as well.
  order({{"max_height", 1920}}, {{"array_form", true}});
  EXPECT_EQ(polled_order().max_height, 1920u);
  ASSERT_TRUE(plane_->script("POST /api/v2/agents/:device/screenshots/next", R"([{"status":500}])").ok());
  auto failed = control_->poll();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, K::kPollStatus);
  EXPECT_EQ(failed.error().text(), "screenshot poll returned HTTP status 500");
}

TEST_F(ScreenshotControlTest, AnOrderFailingACheckIsDroppedAndNothingIsPostedForIt) {
  const struct {
    const char* what;
    Json order;
    Json faults;
    K kind;
  } cases[] = {
      {"another poll's id", Json::object(), {{"wrong_poll_id", true}}, K::kInvalidGrant},
      {"no poll id", Json::object(), {{"omit_poll_request_id", true}}, K::kInvalidGrant},
      {"another device", Json::object(), {{"device_id", "dev-other"}}, K::kInvalidGrant},
      {"expired", Json::object(), {{"expired", true}}, K::kInvalidGrant},
      {"a slash in the id", {{"request_id", "a/b"}}, Json::object(), K::kInvalidGrant},
      {"a dot-dot id", {{"request_id", ".."}}, Json::object(), K::kInvalidGrant},
      {"a dot id", {{"request_id", "."}}, Json::object(), K::kInvalidGrant},
      {"a query in the id", {{"request_id", "a?b"}}, Json::object(), K::kInvalidGrant},
      {"too tall", {{"max_height", 1921}}, Json::object(), K::kInvalidGrant},
      {"no width", {{"max_width", 0}}, Json::object(), K::kInvalidGrant},
      {"another envelope kind", Json::object(), {{"envelope_kind", "command"}}, K::kInvalidEnvelope},
  };
  for (const auto& c : cases) {
    order(c.order, c.faults);
    auto polled = control_->poll();
    ASSERT_FALSE(polled.ok()) << c.what;
    EXPECT_EQ(polled.error().kind, c.kind) << c.what << ": " << polled.error().text();
  }
  EXPECT_EQ(results(), Json::array());
  const auto posts = plane_->requests("POST /api/v2/agents/:device/screenshots/:request/result");
  ASSERT_TRUE(posts.ok());
  EXPECT_TRUE(posts->empty());
}

TEST_F(ScreenshotControlTest, APictureIsPostedAsAJpegWithinTheAskedBounds) {
  order({{"max_width", 800}, {"max_height", 600}});
  const ScreenshotCaptureRequest r = polled_order();
  // Left half red, right half blue.
  PixelBuffer bgra(1920 * 1080 * 4);
  for (std::uint32_t y = 0; y < 1080; ++y) {
    for (std::uint32_t x = 0; x < 1920; ++x) {
      std::uint8_t* p = &bgra[(y * 1920 + x) * 4];
      p[0] = x < 960 ? 0 : 255;
      p[2] = x < 960 ? 255 : 0;
      p[3] = 255;
    }
  }
  auto frame = Frame::from_bgra(7, 1920, 1080, std::move(bgra));
  ASSERT_TRUE(frame.ok());
  auto posted = control_->submit_frame(r, *frame);
  ASSERT_TRUE(posted.ok()) << posted.error().text();
  const Json kept = result(r.request_id);
  EXPECT_EQ(kept.at("width"), 800);
  EXPECT_EQ(kept.at("height"), 450);
  auto picture = testing::decode_jpeg_b64(kept.at("image_b64").get<std::string>());
  ASSERT_TRUE(picture.ok()) << picture.error();
  EXPECT_EQ(std::pair(picture->width, picture->height), std::pair(800u, 450u));
  EXPECT_TRUE(testing::near_rgb(picture->rgb_at(100, 200), 255, 0, 0));
  EXPECT_TRUE(testing::near_rgb(picture->rgb_at(700, 200), 0, 0, 255));

  ScreenshotCaptureRequest expired = r;
  expired.expires_at_ms = control_->now_ms() - 1;
  auto late = control_->submit_frame(expired, *frame);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, K::kInvalidMessage);
  EXPECT_EQ(results().size(), 1u);
}

TEST(ScreenshotPicture, APictureTooLargeAtOneSizeIsTriedAtTheNextUntilNoneIsLeft) {
  // Noise: the largest JPEG a desktop can give. At 1920 by 1080 it stays
  // below 2 MiB, so the bound is taken from the picture itself.
  PixelBuffer noise(1920 * 1080 * 4);
  std::mt19937 random(44);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  auto frame = Frame::from_bgra(1, 1920, 1080, std::move(noise));
  ASSERT_TRUE(frame.ok());
  const ScreenshotCaptureRequest r = request_of(1920, 1080);
  auto full = encode_picture(*frame, r, kMaxJpegBytes);
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(full->width, 1920u);
  auto next = encode_picture(*frame, r, full->payload.size() - 1);
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(std::pair(next->width, next->height), std::pair(1280u, 720u));
  auto none = encode_picture(*frame, r, 1000);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "screenshot result is too large");
}

TEST_F(ScreenshotControlTest, FailuresArePostedOnlyWithTheirSixCodesAndRefusedAnswersAreErrors) {
  order({});
  const ScreenshotCaptureRequest r = polled_order();
  ASSERT_TRUE(control_->submit_failure(r, "desktop_unavailable").ok());
  auto bogus = control_->submit_failure(r, "made_up");
  ASSERT_FALSE(bogus.ok());
  EXPECT_EQ(bogus.error().kind, K::kInvalidMessage);
  ScreenshotCaptureRequest other = r;
  other.device_id = "dev-other";
  EXPECT_EQ(control_->submit_failure(other, "desktop_unavailable").error().kind, K::kInvalidMessage);
  EXPECT_EQ(results(), Json::parse(R"([{"device_id":"dev-shot-1","request_id":")" + r.request_id +
                                   R"(","error":"desktop_unavailable"}])"));

  const std::string route = "POST /api/v2/agents/:device/screenshots/:request/result";
  ASSERT_TRUE(plane_->script(route, R"([{"mode":"signed_status","signed_status":409},{"status":500}])").ok());
  auto refused = control_->submit_failure(r, "local_confirmation_denied");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "screenshot result returned HTTP status 409");
  auto failed = control_->submit_failure(r, "local_confirmation_denied");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "screenshot result returned HTTP status 500");
}

class PollLoopTest : public ScreenshotControlTest {
 protected:
  void SetUp() override {
    ScreenshotControlTest::SetUp();
    clock_.set_real_pause(200us);
    world_.sleeper = clock_.clocks().sleeper;
    world_.monotonic = clock_.clocks().monotonic;
    world_.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    world_.confirmation_off = [this] { return confirmation_off_.load(); };
    world_.authorize = [this](std::string_view, std::uint64_t) -> Status<std::string> {
      ++direct_;
      std::lock_guard lock(answer_mu_);
      return answer_;
    };
    world_.fenced_authorize = [this](std::string_view, std::uint64_t) -> Status<std::string> {
      ++fenced_;
      std::lock_guard lock(answer_mu_);
      return answer_;
    };
  }
  void TearDown() override {
    core::request_stop(stop_);
    if (thread_.joinable()) thread_.join();
  }
  void run() {
    thread_ = std::thread([this] { poll_loop(control_, slot_, stop_, world_); });
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::size_t count(const std::string& line) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }

  core::FakeClock clock_;
  PollLoopWorld world_;
  std::shared_ptr<PendingSlot> slot_ = std::make_shared<PendingSlot>();
  std::atomic<bool> stop_{false};
  std::atomic<bool> confirmation_off_{true};
  std::atomic<int> direct_{0};
  std::atomic<int> fenced_{0};
  std::mutex answer_mu_;
  Status<std::string> answer_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

TEST_F(PollLoopTest, AnAuthorizedOrderWaitsInTheSlotAndNoPollIsMadeMeanwhile) {
  const std::string id = order({});
  run();
  ASSERT_TRUE(eventually([&] { return slot_->holds(); }, 20s));
  EXPECT_TRUE(logged("Screenshot grant passed local authorization policy"));
  EXPECT_EQ(direct_.load(), 1);
  EXPECT_EQ(fenced_.load(), 0);
  const auto polls = [&] { return Json::parse(plane_->control("GET", "/__test/screenshots").value())["polls"][kDevice]; };
  const Json before = polls();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(polls(), before) << "the slot is watched, not the server";
  EXPECT_EQ(slot_->take()->request_id, id);
  ASSERT_TRUE(eventually([&] { return polls() != before; }, 20s));
}

TEST_F(PollLoopTest, ARefusalIsReportedWithItsMappedCodeThroughTheFenceWhenConfirmationMayBeAsked) {
  confirmation_off_ = false;
  answer_ = fail(std::string("screenshot_authorization_superseded"));
  const std::string id = order({});
  run();
  ASSERT_TRUE(eventually([&] { return logged("Screenshot request was safely rejected by local authorization"); }, 20s));
  EXPECT_EQ(fenced_.load(), 1);
  EXPECT_EQ(direct_.load(), 0);
  EXPECT_EQ(result(id).at("error"), "support_capture_unavailable");
  EXPECT_FALSE(slot_->holds());

  {
    std::lock_guard lock(answer_mu_);
    answer_ = fail(std::string("local_confirmation_denied"));
  }
  const std::string denied = order({});
  ASSERT_TRUE(eventually([&] { return result(denied).is_object(); }, 20s));
  EXPECT_EQ(result(denied).at("error"), "local_confirmation_denied");
  const std::string route = "POST /api/v2/agents/:device/screenshots/:request/result";
  ASSERT_TRUE(plane_->script(route, R"([{"status":500}])").ok());
  order({});
  ASSERT_TRUE(eventually([&] { return logged("Screenshot local-authorization failure could not be reported"); }, 20s));
}

TEST_F(PollLoopTest, ARepeatedPollErrorIsLoggedOncePerMinuteAndAgainAfterASuccess) {
  stop_.store(false);
  auto transport = std::make_shared<ScriptedTransport>();
  transport->stop = &stop_;
  // Four failures in quick succession, an idle answer, one failure.
  transport->statuses = {500, 500, 500, 500, 204, 500};
  auto control = ScreenshotControl::create(plane_->origin(), kDevice, *creds_, verifier_, transport);
  ASSERT_TRUE(control.ok());
  poll_loop(*control, slot_, stop_, world_);
  const std::string line = "Screenshot poll failed: screenshot poll returned HTTP status 500";
  EXPECT_EQ(count(line), 2u) << "the first, then the one after the idle answer";

  // Failures that go on past a minute are logged again.
  lines_.clear();
  stop_.store(false);
  transport->statuses = std::deque<std::uint16_t>(40, 500);
  poll_loop(*control, slot_, stop_, world_);
  EXPECT_GE(count(line), 2u);
  EXPECT_LE(count(line), 1 + clock_.slept() / 60s + 1);
}

}  // namespace
}  // namespace ostrel::service::screenshot_control
