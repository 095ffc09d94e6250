#include "support/browser_world.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "capture/frame.hpp"
#include "eventually.hpp"
#include "frame_relay/frame_transport.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "session_host/wake_channel.hpp"
#include "support/event_log.hpp"
#include "support/plane_agent.hpp"

namespace ostrel::service::testing {
namespace {

// As in the service executable: GStreamer's pooled streaming threads (DTLS
// among them) outlive the test program's main, and OpenSSL's exit handler
// would free the state they still hold. Made at start-up, before the
// tests' first OpenSSL call.
[[maybe_unused]] const int kOpenSslKeptToTheEnd = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

}  // namespace

using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace webrtc;

PixelBuffer synthetic_picture(std::uint32_t counter) {
  PixelBuffer bgra(std::size_t{kBrowserWidth} * kBrowserHeight * 4);
  for (std::uint32_t y = 0; y < kBrowserHeight; ++y) {
    for (std::uint32_t x = 0; x < kBrowserWidth; ++x) {
      std::uint8_t b = 0, g = 0, r = 0;
      if (y < 20) {
        const std::uint32_t bit = 31 - x / 40;
        const std::uint8_t v = ((counter >> bit) & 1) != 0 ? 255 : 0;
        b = g = r = v;
      } else if (y < 400) {
        if (x < 640) r = 255; else g = 255;
      } else {
        if (x < 640) {
          b = 255;
        } else {
          b = g = r = 255;
        }
      }
      std::uint8_t* p = &bgra[(std::size_t{y} * kBrowserWidth + x) * 4];
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  }
  return bgra;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Result<std::unique_ptr<BrowserWorld>, std::string> BrowserWorld::start(const std::filesystem::path& host) {
  std::unique_ptr<BrowserWorld> w(new BrowserWorld());
  w->host_ = host;
  auto started = ostrel::testing::ControlPlane::start();
  if (!started) return fail(std::move(started).error());
  w->plane_ = std::move(started).value();
  auto agent = make_plane_agent(*w->plane_, host / "data", kBrowserDevice, Json{{"ice_servers", Json::array()}});
  if (!agent) return fail(std::move(agent).error());
  w->creds_.emplace(std::move(agent->credentials));
  w->verifier_ = std::move(agent->verifier);
  auto tls = SignalingTlsConfig::create(w->plane_->ca_file());
  if (!tls) return fail(std::move(tls).error());
  w->tls_ = std::move(tls).value();
  return w;
}

BrowserWorld::~BrowserWorld() {
  stop_agent();
  plane_.reset();
}

void BrowserWorld::stop_agent() {
  core::request_stop(stop_source_);
  if (source_.joinable()) source_.join();
  relay_.reset();
  agent_.reset();
}

WebRtcStart BrowserWorld::start_values() {
  WebRtcStart s{plane_->origin(), kBrowserDevice, bounds, snapshot, *creds_, verifier_, {}, {}};
  s.world.admit_without_grant = [this] { return admit_without_grant.load(); };
  const std::string ca = plane_->ca_file();
  const IceSource ice{plane_->origin() + "/agents/" + kBrowserDevice + "/webrtc/config", kBrowserDevice, *creds_, ca};
  s.world.fetch_ice = [ice](const OfferSignal& offer) {
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{true};
    return fetch_fresh_media_ice(ice, offer.session_id, stop, ready, offer.expires_at_ms);
  };
  s.world.hold_promise = [this](std::string_view promise) {
    std::lock_guard lock(held_mu_);
    if (held_promise_ != promise) return false;
    held_promise_.reset();
    return true;
  };
  auto tls = tls_;
  s.connect = [tls](const SignalingUrl& url) -> Result<std::unique_ptr<SignalingSocket>, std::string> {
    auto connected = connect_control_signaling(url, tls);
    if (!connected) return fail(std::move(connected).error());
    return std::unique_ptr<SignalingSocket>(std::move(connected->socket));
  };
  return s;
}

void BrowserWorld::hold_next_promise(std::string name) {
  std::lock_guard lock(held_mu_);
  held_promise_ = std::move(name);
}

Status<std::string> BrowserWorld::start_agent() {
  auto agent = WebRtcAgent::start(start_values(), DisplayViewState("primary-" + std::string(kBrowserDevice)));
  if (!agent) return fail(std::move(agent).error());
  agent_ = std::move(agent).value();
  auto transport = HttpFrameTransport::with_webrtc(std::make_unique<HttpFrameTransport>(*creds_), agent_);
  auto relay = FrameRelay::create(plane_->origin(), kBrowserDevice, std::move(transport));
  if (!relay) return fail(std::string("could not create the frame relay"));
  relay_ = std::move(relay).value();
  auto [wake_tx, wake_rx] = make_wake_channel(1);
  relay_->set_media_wakeup(wake_tx);
  stop_source_.store(false);
  source_ = std::thread([this, rx = std::move(wake_rx)]() mutable {
    std::uint64_t sequence = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_source_.load()) {
      (void)rx.wait_for(5ms);
      const auto now = std::chrono::steady_clock::now();
      if (now < next || !relay_->can_accept_frame()) continue;
      next = now + 33ms;
      ++sequence;
      auto frame = SharedFrame::from_bgra(sequence, kBrowserWidth, kBrowserHeight,
                                          synthetic_picture(static_cast<std::uint32_t>(sequence)));
      if (!frame) continue;
      {
        std::lock_guard lock(published_mu_);
        published_at_[static_cast<std::uint32_t>(sequence)] = wall_ms();
      }
      (void)relay_->publish_shared(*frame);
    }
  });
  if (!ostrel::testing::eventually([&] { return logged("WebRTC Control readiness verified"); }, 20s)) {
    return fail(std::string("signaling never became ready: ") + Json(log()).dump());
  }
  return {};
}

std::optional<double> BrowserWorld::published_at(std::uint32_t counter) {
  std::lock_guard lock(published_mu_);
  const auto it = published_at_.find(counter);
  if (it == published_at_.end()) return std::nullopt;
  return it->second;
}

Json BrowserWorld::browser(const std::string& route, const Json& body) {
  auto answer = plane_->control("POST", "/__test/browser/" + route, body.dump());
  return answer ? Json::parse(*answer) : Json{{"error", answer.error()}};
}

Json BrowserWorld::eval(const std::string& page, const std::string& js) {
  return browser("eval", {{"name", page}, {"js", js}}).value("value", Json());
}

void BrowserWorld::open_operator(const std::string& page, const Json& query, const Json& options) {
  if (auto opened = plane_->open_operator_page(page); !opened) {
    ADD_FAILURE() << opened.error();
    return;
  }
  Json q = query;
  q["device_id"] = kBrowserDevice;
  Json o = options;
  o["query"] = q;
  eval(page, "window.startSession(" + o.dump() + ")");
}

bool BrowserWorld::page_true(const std::string& page, const std::string& js, std::chrono::milliseconds limit) {
  return ostrel::testing::eventually([&] { return eval(page, js) == Json(true); }, limit);
}

// The world runs in its host root, whose ProgramData takes the event log.
std::vector<std::string> BrowserWorld::log() const { return event_log_messages(platform::program_data_directory()); }

bool BrowserWorld::logged(std::string_view line) const {
  for (const auto& l : log()) {
    if (l.find(line) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ostrel::service::testing
