// The Control signaling WebSocket against the test control plane: the
// connect and its failure texts, the readiness procedure on a real
// connection (with a manual monotonic clock for its time-outs), inbound
// signed signaling with its rejections, control acknowledgements across a
// reconnect, and the ICE route.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "base/curl_client.hpp"
#include "control_plane.hpp"
#include "ostrel/platform/certificate_store.hpp"
#include "ostrel/platform/file_system.hpp"
#include "scoped_environment.hpp"
#include "support/event_log.hpp"
#include "temp_dir.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"
#include "webrtc/control_readiness.hpp"
#include "webrtc/ice_config.hpp"
#include "webrtc/signal_acceptance.hpp"
#include "webrtc/signaling_connection.hpp"
#include "webrtc/support_transition.hpp"
#include "support/plane_agent.hpp"

namespace ostrel::service::webrtc {
namespace {

using Json = nlohmann::json;
using ostrel::testing::ControlPlane;
using ostrel::testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kDevice = "dev-signal-1";
constexpr const char* kWsRoute = "GET /agents/:device_id/webrtc/ws";
const std::string kRoutePath = std::string("/agents/") + kDevice + "/webrtc/ws";
constexpr std::string_view kFingerprint =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

// Collects what a ready connection hands to its user.
class RecordingUser final : public ReadinessUser {
 public:
  Status<std::string> on_inbound(std::string_view text) override {
    inbound.emplace_back(text);
    return {};
  }
  void on_first_ready() override { ++first_ready; }
  Status<std::string> send_outbound(SealedSender& sender) override {
    return outbound ? outbound(sender) : Status<std::string>{};
  }
  std::vector<std::string> inbound;
  int first_ready = 0;
  std::function<Status<std::string>(SealedSender&)> outbound;
};

class Signaling : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    auto agent = service::testing::make_plane_agent(*plane_, data_.path() / "data", kDevice);
    ASSERT_TRUE(agent.ok()) << agent.error();
    creds_ = std::make_unique<core::AgentCredentials>(std::move(agent->credentials));
    verifier_ = std::move(agent->verifier);
    auto tls = SignalingTlsConfig::create(plane_->ca_file());
    ASSERT_TRUE(tls.ok()) << tls.error();
    tls_ = std::move(tls).value();
  }

  std::string ws_url(const std::string& origin) const {
    return "wss://" + origin.substr(std::string_view("https://").size()) + kRoutePath;
  }
  void script_ws(const Json& behaviours) { ASSERT_TRUE(plane_->script(kWsRoute, behaviours.dump()).ok()); }

  Result<ConnectedSignaling, std::string> connect(const std::string& url) {
    auto parsed = parse_signaling_url(url);
    if (!parsed) return fail("url: " + parsed.error());
    return connect_control_signaling(std::move(parsed).value(), tls_);
  }

  ReadinessSetup setup() {
    ReadinessSetup s{*creds_, verifier_, kDevice, kRoutePath};
    s.monotonic = clock_.clocks().monotonic;
    return s;
  }

  // A connection whose readiness procedure has opened.
  struct Session {
    ConnectedSignaling link;
    std::optional<ControlReadiness> readiness;
  };
  Session open_session() {
    Session s;
    auto link = connect(ws_url(plane_->origin()));
    EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error());
    if (!link.ok()) return s;
    s.link = std::move(link).value();
    auto opened = ControlReadiness::open(*s.link.socket, setup());
    EXPECT_TRUE(opened.ok());
    if (opened.ok()) s.readiness.emplace(std::move(opened).value());
    return s;
  }

  // Runs passes (each reads for up to 100 ms) until `done` holds or the
  // connection ends; at most about 5 s.
  std::optional<ReadinessEnd> run_until(Session& s, RecordingUser& user, const std::function<bool()>& done) {
    for (int i = 0; i < 50 && !done(); ++i) {
      if (auto ended = s.readiness->pass(*s.link.socket, user)) return ended;
    }
    return std::nullopt;
  }

  Json connections() {
    auto text = plane_->control("GET", std::string("/__test/webrtc/connections?device_id=") + kDevice);
    EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error());
    return text.ok() ? Json::parse(*text).at("connections") : Json::array();
  }
  void set_connection(const Json& set) {
    ASSERT_TRUE(plane_->control("POST", "/__test/webrtc/connection", Json{{"device_id", kDevice}, {"set", set}}.dump())
                    .ok());
  }
  void send_signal(const Json& request) {
    Json r = request;
    r["device_id"] = kDevice;
    auto sent = plane_->control("POST", "/__test/webrtc/send", r.dump());
    ASSERT_TRUE(sent.ok()) << sent.error();
    ASSERT_EQ(Json::parse(*sent).at("sent"), 1);
  }
  std::size_t log_count(std::string_view line) const {
    auto lines = testing::event_log_messages(root_.program_data());
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), std::string(line)));
  }

  ostrel::testing::ScopedHostRoot root_;
  TempDir data_;
  core::FakeClock clock_;
  std::unique_ptr<ControlPlane> plane_;
  std::unique_ptr<core::AgentCredentials> creds_;
  std::shared_ptr<core::AdminMessageVerifier> verifier_;
  std::shared_ptr<const SignalingTlsConfig> tls_;
};

TEST_F(Signaling, ConnectFailuresGiveTheirFixedTexts) {
  script_ws(Json::array({{{"status", 403}}}));
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  } cases[] = {
      {"plain ws", "ws://" + plane_->origin().substr(8) + kRoutePath,
       "WebRTC signaling connection failed (io=invalid_input, os=none)"},
      {"upgrade refused", ws_url(plane_->origin()), "WebRTC signaling connection failed (http_status=403)"},
      {"unknown CA", ws_url(plane_->untrusted_origin()),
       "WebRTC signaling connection failed (tls=tls_certificate_unknown_issuer)"},
      {"an IP address, a certificate for a name only", ws_url(plane_->name_only_origin()),
       "WebRTC signaling connection failed (tls=tls_certificate_name_mismatch)"},
      {"nothing listening", "wss://127.0.0.1:1" + kRoutePath,
       "WebRTC signaling connection failed (io=connection_refused, os=111)"},
  };
  for (const Case& c : cases) {
    auto link = connect(c.url);
    ASSERT_FALSE(link.ok()) << c.name;
    EXPECT_EQ(link.error(), c.error) << c.name;
  }
  // Without a TLS configuration nothing is tried.
  auto missing = SignalingTlsConfig::create((data_.path() / "no-such-ca.pem").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "platform TLS verifier initialization failed");
  auto unconfigured = connect_control_signaling(*parse_signaling_url(ws_url(plane_->origin())), nullptr);
  ASSERT_FALSE(unconfigured.ok());
  EXPECT_EQ(unconfigured.error(), "platform TLS verifier initialization failed");

  // Only the 403 reached a route: the ws URL went nowhere, the TLS failure
  // came before the upgrade.
  auto upgrades = plane_->requests(kWsRoute);
  ASSERT_TRUE(upgrades.ok());
  ASSERT_EQ(upgrades->size(), 1u);
  EXPECT_EQ((*upgrades)[0].status, 403);
}

// The configuration is made once; each connection takes the machine root
// store as it is when it starts, through the one store every HTTPS client of
// the process shares.
TEST_F(Signaling, EachConnectionTakesTheRootStoreAsItIsThen) {
  ostrel::testing::ScopedEnvironment no_cert_file{{{"SSL_CERT_FILE", std::nullopt}}};
  auto tls = SignalingTlsConfig::create();
  ASSERT_TRUE(tls.ok()) << tls.error();
  const auto url = *parse_signaling_url(ws_url(plane_->origin()));
  auto refused = connect_control_signaling(url, *tls);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "WebRTC signaling connection failed (tls=tls_certificate_unknown_issuer)");

  ASSERT_TRUE(platform::add_machine_root_certificates(*platform::read_whole_file(plane_->ca_file())).ok());
  auto trusted = connect_control_signaling(url, *tls);
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  EXPECT_EQ((*tls)->trust_store().get(), core::agent_trust_store().get());
  // Still the name is checked against the certificate.
  auto mismatch = connect_control_signaling(*parse_signaling_url(ws_url(plane_->name_only_origin())), *tls);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "WebRTC signaling connection failed (tls=tls_certificate_name_mismatch)");

  // A store that no longer reads fails the next connection before any byte.
  ostrel::testing::write_file(platform::machine_root_store_file(),
                              "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  auto damaged = connect_control_signaling(url, *tls);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error(), "WebRTC signaling connection failed (io=other, os=none)");
}

// A server that accepts the TCP connection and never says a word: the
// handshake gives up at its time-out with an error of kind "other".
TEST(SignalingHandshake, ASilentServerTimesTheHandshakeOut) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "wss://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/agents/d/webrtc/ws";

  auto tls = SignalingTlsConfig::system_store_only();
  ASSERT_TRUE(tls.ok());
  SignalingConnectOptions options;
  options.handshake_timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto link = connect_control_signaling(*parse_signaling_url(url), *tls, options);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error(), "WebRTC signaling connection failed (io=other, os=none)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ::close(listener);

  // A bracketed IPv6 literal reaches that address (where the machine has ::1).
  const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(v6, 0);
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_addr = in6addr_loopback;
  if (::bind(v6, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0 && ::listen(v6, 1) == 0) {
    len = sizeof addr6;
    ASSERT_EQ(::getsockname(v6, reinterpret_cast<sockaddr*>(&addr6), &len), 0);
    const std::string v6_url = "wss://[::1]:" + std::to_string(ntohs(addr6.sin6_port)) + "/agents/d/webrtc/ws";
    auto reached = connect_control_signaling(*parse_signaling_url(v6_url), *tls, options);
    ASSERT_FALSE(reached.ok());
    EXPECT_EQ(reached.error(), "WebRTC signaling connection failed (io=other, os=none)");
  }
  ::close(v6);
}

TEST_F(Signaling, BecomesReadyOnAVerifiedAckAndStaysReadyWhileTheyCome) {
  Session s = open_session();
  ASSERT_TRUE(s.readiness);
  RecordingUser user;
  EXPECT_FALSE(run_until(s, user, [&] { return s.readiness->ready(); }));
  ASSERT_TRUE(s.readiness->ready());
  EXPECT_EQ(user.first_ready, 1);
  EXPECT_TRUE(s.readiness->outstanding_nonces().empty());
  EXPECT_EQ(log_count("WebRTC Control readiness verified"), 1u);

  // What the server opened: the auth frame, then the probe of this
  // connection, each with fresh metadata.
  Json conn = connections().at(0);
  ASSERT_GE(conn.at("frames").size(), 2u);
  const Json& auth = conn["frames"][0];
  EXPECT_EQ(auth.at("type"), "auth");
  EXPECT_EQ(auth.at("capabilities"), Json::array({"signal_liveness_v1"}));
  EXPECT_EQ(auth.at("message_id").get<std::string>().size(), 32u);
  EXPECT_EQ(auth.at("expires_at_ms").get<std::uint64_t>() - auth.at("issued_at_ms").get<std::uint64_t>(), 30000u);
  const Json& probe = conn["frames"][1];
  EXPECT_EQ(probe.at("type"), "control_ready");
  EXPECT_EQ(probe.at("connection_id"), s.readiness->connection_id());
  EXPECT_EQ(probe.at("nonce").get<std::string>().size(), 43u);
  EXPECT_EQ(s.readiness->connection_id().size(), 43u);

  // Probes every 10 s, each answered: 40 s on, still ready.
  for (int i = 0; i < 4; ++i) {
    clock_.advance(10s);
    const auto before = *s.readiness->last_ack_at();
    EXPECT_FALSE(run_until(s, user, [&] { return *s.readiness->last_ack_at() != before; })) << i;
    ASSERT_NE(*s.readiness->last_ack_at(), before) << i;
  }
  EXPECT_EQ(log_count("WebRTC Control readiness verified"), 1u);
  EXPECT_EQ(connections().at(0).at("probes").size(), 5u);

  // Then they stop: the probes go on, and 30 s after the last one it ends.
  set_connection({{"ack", "none"}});
  clock_.advance(29s);
  EXPECT_FALSE(run_until(s, user, [&] { return s.readiness->outstanding_nonces().size() == 1; }));
  clock_.advance(999ms);
  EXPECT_FALSE(s.readiness->pass(*s.link.socket, user));
  clock_.advance(1ms);
  auto ended = s.readiness->pass(*s.link.socket, user);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, ReadinessEndReason::kLivenessTimedOut);
  EXPECT_EQ(ended->text, "WebRTC Control readiness/liveness timed out; reconnecting");
  EXPECT_TRUE(user.inbound.empty());
}

TEST_F(Signaling, WithoutAFirstAckItEndsAfter15SecondsAndALateOneWithinThemCounts) {
  script_ws(Json::array({{{"ack", "none"}}, {{"ack_delay_ms", 300}}}));
  {
    Session s = open_session();
    RecordingUser user;
    EXPECT_FALSE(run_until(s, user, [&] { return s.readiness->outstanding_nonces().size() == 1; }));
    clock_.advance(10s);
    EXPECT_FALSE(s.readiness->pass(*s.link.socket, user));
    EXPECT_EQ(s.readiness->outstanding_nonces().size(), 2u);
    clock_.advance(4999ms);
    EXPECT_FALSE(s.readiness->pass(*s.link.socket, user));
    clock_.advance(1ms);
    auto ended = s.readiness->pass(*s.link.socket, user);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, ReadinessEndReason::kLivenessTimedOut);
    EXPECT_FALSE(s.readiness->ready());
  }
  {
    Session s = open_session();
    RecordingUser user;
    EXPECT_FALSE(s.readiness->pass(*s.link.socket, user));  // the probe goes out at once
    clock_.advance(14s);
    EXPECT_FALSE(run_until(s, user, [&] { return s.readiness->ready(); }));
    EXPECT_TRUE(s.readiness->ready());
  }
}

TEST_F(Signaling, RejectedAcksAreLoggedAndChangeNothing) {
  const std::string rejected = "Rejected unauthenticated or stale WebRTC readiness ACK";
  // Before readiness: five bad answers, then one with the longest window.
  script_ws(Json::array({{{"acks", Json::array({Json::array({"fourth_member", "second_member", "session_id",
                                                             {{"ack", "verified"}, {"window_ms", 45001}},
                                                             "wrong_connection",
                                                             {{"ack", "verified"}, {"window_ms", 45000}}})})}}}));
  Session s = open_session();
  RecordingUser user;
  EXPECT_FALSE(run_until(s, user, [&] { return s.readiness->ready(); }));
  ASSERT_TRUE(s.readiness->ready());
  EXPECT_EQ(log_count(rejected), 5u);

  // Once ready: an answer for the probe already answered, and a fresh one
  // reusing a verified message id, are refused; the probe stays outstanding.
  set_connection({{"acks", Json::array({Json::array({"stale", "replay"})})}});
  clock_.advance(10s);
  const auto before = *s.readiness->last_ack_at();
  EXPECT_FALSE(run_until(s, user, [&] { return log_count(rejected) == 7u; }));
  EXPECT_EQ(log_count(rejected), 7u);
  EXPECT_EQ(*s.readiness->last_ack_at(), before);
  EXPECT_EQ(s.readiness->outstanding_nonces().size(), 1u);
  EXPECT_TRUE(user.inbound.empty());

  // An oversized acknowledgement is not one: after readiness it is signaling.
  set_connection({{"acks", Json::array({"oversized"})}});
  clock_.advance(10s);
  EXPECT_FALSE(run_until(s, user, [&] { return !user.inbound.empty(); }));
  ASSERT_EQ(user.inbound.size(), 1u);
  EXPECT_EQ(user.inbound[0].size(), 4097u);
  EXPECT_EQ(log_count(rejected), 7u);
}

TEST_F(Signaling, OtherFramesBeforeReadinessEndTheConnection) {
  struct Case {
    const char* name;
    Json behaviour;
    ReadinessEndReason reason;
    std::string text;
  } cases[] = {
      {"text frame", {{"text_before_ready", true}, {"ack", "none"}}, ReadinessEndReason::kSignalingBeforeReady,
       "WebRTC signaling arrived before Control readiness; reconnecting"},
      {"4097-byte acknowledgement", {{"ack", "oversized"}}, ReadinessEndReason::kSignalingBeforeReady,
       "WebRTC signaling arrived before Control readiness; reconnecting"},
      {"close", {{"close_after_auth", true}}, ReadinessEndReason::kClosed, ""},
  };
  for (const Case& c : cases) {
    script_ws(Json::array({c.behaviour}));
    Session s = open_session();
    ASSERT_TRUE(s.readiness) << c.name;
    RecordingUser user;
    auto ended = run_until(s, user, [] { return false; });
    ASSERT_TRUE(ended) << c.name;
    EXPECT_EQ(ended->reason, c.reason) << c.name;
    EXPECT_EQ(ended->text, c.text) << c.name;
    EXPECT_FALSE(s.readiness->ready()) << c.name;
  }
}

TEST_F(Signaling, SignedSignalsAreAcceptedForThisDeviceRouteAndSession) {
  Session s = open_session();
  RecordingUser user;
  EXPECT_FALSE(run_until(s, user, [&] { return s.readiness->ready(); }));
  ASSERT_TRUE(s.readiness->ready());

  const std::string sdp = std::string("v=0\r\na=fingerprint:sha-256 ") + std::string(kFingerprint) + "\r\n";
  const Json offer = {{"type", "offer"}, {"sdp", sdp}, {"dtls_fingerprint", "sha-256 " + std::string(kFingerprint)},
                      {"operator_connection_id", 7}};
  auto receive = [&](const Json& request) {
    user.inbound.clear();
    send_signal(request);
    EXPECT_FALSE(run_until(s, user, [&] { return !user.inbound.empty(); }));
    EXPECT_EQ(user.inbound.size(), 1u);
    return accept_inbound_signal(user.inbound.empty() ? "" : user.inbound[0], *creds_, *verifier_, kDevice,
                                 kRoutePath, core::unix_now_ms(*core::system_clocks().wall));
  };

  auto accepted = receive({{"body", offer}, {"payload", {{"session_id", "session-9"}}}});
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  const auto* got = std::get_if<OfferSignal>(&accepted->message);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->session_id, "session-9");
  EXPECT_EQ(got->sdp, sdp);
  EXPECT_EQ(accepted->operator_connection_id, 7u);
  EXPECT_FALSE(accepted->observer);

  Json other_fingerprint = offer;
  other_fingerprint["dtls_fingerprint"] = std::string(64, 'A');
  const std::string unsigned_prefix = "Rejected unsigned or invalid Control WebRTC signaling message: ";
  struct Case {
    const char* name;
    Json request;
    std::string error;  // the whole line, or its start when it ends in ": "
  } cases[] = {
      {"replayed byte for byte", {{"replay", true}}, unsigned_prefix},
      {"malformed envelope", {{"text", "{\"kind\":\"session_grant\"}"}},
       "Rejected malformed encrypted WebRTC signaling envelope"},
      {"another device", {{"body", offer}, {"faults", {{"envelopeDeviceId", "dev-other"}}}},
       "Rejected WebRTC signaling with wrong HPKE key or context"},
      {"another route", {{"body", offer}, {"faults", {{"aadPath", "/agents/dev-signal-1/files/ws"}}}},
       "Rejected unauthenticated encrypted WebRTC signaling: "},
      {"not signed", {{"plaintext", "{\"type\":\"offer\"}"}}, unsigned_prefix + "invalid encrypted signed envelope"},
      {"no session id", {{"body", offer}, {"payload", {{"omit_session_id", true}}}},
       unsigned_prefix + "signed signaling session id is missing"},
      {"another kind", {{"body", offer}, {"payload", {{"kind", "support_control"}}}},
       unsigned_prefix + "unexpected signed signaling message kind"},
      {"fingerprint of another certificate",
       {{"body", other_fingerprint}},
       unsigned_prefix + "signed offer DTLS fingerprint does not match SDP"},
  };
  for (const Case& c : cases) {
    auto result = receive(c.request);
    ASSERT_FALSE(result.ok()) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(s.readiness->ready());
}

TEST_F(Signaling, ControlAcksGoOutOncePerConnectionAndAgainAfterAReconnect) {
  ControlAckHistory history;
  remember_control_ack(history, ControlAckSignal{"room-1", 3, 7, "accepted"});
  remember_control_ack(history, ControlAckSignal{"room-2", 1, 1, "denied"});
  std::atomic<std::uint64_t> operator_id{5};

  auto control_acks_sent = [&](std::size_t connection) {
    std::vector<Json> acks;
    const Json all = connections();
    for (const Json& f : all.at(connection).at("frames")) {
      if (f.value("type", "") == "control_ack") acks.push_back(f);
    }
    return acks;
  };
  for (std::size_t round = 0; round < 2; ++round) {
    Session s = open_session();
    RecordingUser user;
    ControlAckSentSet sent;
    user.outbound = [&](SealedSender& sender) {
      const ControlAckPeer peer{&history, false, operator_id.load()};
      return send_control_acks(std::span(&peer, 1), sent, sender);
    };
    EXPECT_FALSE(run_until(s, user, [&] { return sent.size() == 2; }));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(s.readiness->pass(*s.link.socket, user));
    if (round == 1) {
      // A new operator connection changes the keys: both go out once more.
      operator_id = 6;
      EXPECT_FALSE(run_until(s, user, [&] { return sent.contains("false:6:room-2:1:1:denied"); }));
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(s.readiness->pass(*s.link.socket, user));
    }
    auto acks = control_acks_sent(round);
    ASSERT_EQ(acks.size(), round == 0 ? 2u : 4u) << round;
    EXPECT_EQ(acks[0].at("room_id"), "room-1");
    EXPECT_EQ(acks[0].at("epoch"), 3);
    EXPECT_EQ(acks[0].at("grant_revision"), 7);
    EXPECT_EQ(acks[0].at("status"), "accepted");
    EXPECT_EQ(acks[0].at("operator_connection_id"), 5);
    EXPECT_EQ(acks[0].at("observer"), false);
    EXPECT_EQ(acks[1].at("room_id"), "room-2");
    if (round == 1) {
      EXPECT_EQ(acks[3].at("operator_connection_id"), 6);
    }
  }
  EXPECT_EQ(log_count("WebRTC support control ACK sent over WSS"), 6u);
}

TEST_F(Signaling, IceServersComeFromTheSealedConfigRoute) {
  const std::string route = "POST /agents/:device_id/webrtc/config";
  IceSource source{plane_->origin() + "/agents/" + kDevice + "/webrtc/config", kDevice, *creds_, plane_->ca_file()};
  auto fetched = fetch_ice_servers(source, "session-4", 2000ms);
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ((*fetched)[0].urls.urls, std::vector<std::string>{"stun:stun.test.invalid:3478"});
  auto requests = plane_->requests(route);
  ASSERT_TRUE(requests.ok());
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ(Json::parse((*requests)[0].opened).at("payload"), Json({{"session_id", "session-4"}}));
  EXPECT_EQ((*requests)[0].headers.at("content-type"), "application/json");

  const Json two = Json::array(
      {{{"urls", "stun:a.test:3478"}},
       {{"urls", {"turn:b.test:3478", "turns:b.test:5349"}}, {"username", "u"}, {"credential", "c"}}});
  ASSERT_TRUE(plane_->script(route, Json::array({{{"mode", "servers"}, {"servers", two}}}).dump()).ok());
  auto listed = fetch_ice_servers(source, "session-4", 2000ms);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].urls.urls, (std::vector<std::string>{"turn:b.test:3478", "turns:b.test:5349"}));
  EXPECT_EQ((*listed)[1].username, "u");

  struct Case {
    const char* name;
    Json behaviour;
    std::string error;
  } cases[] = {
      {"transport status", {{"status", 502}}, "HTTP 502"},
      {"signed status", {{"mode", "signed_status"}, {"signed_status", 403}}, "ICE config HTTP 403"},
      {"no urls", {{"mode", "raw_payload"}, {"payload", R"({"ice_servers":[{"username":"u"}]})"}},
       "invalid signed ICE config response"},
      {"dropped", {{"drop", true}}, "request transport error"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(plane_->script(route, Json::array({c.behaviour}).dump()).ok());
    auto result = fetch_ice_servers(source, "session-4", 2000ms);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  // The media session's fresh fetch: a second attempt after a failed one,
  // nothing at all once the peer is no longer active.
  std::atomic<bool> stop{false};
  std::atomic<bool> active{true};
  const std::uint64_t expiry = core::unix_now_ms(*core::system_clocks().wall) + 60'000;
  ASSERT_TRUE(plane_->script(route, Json::array({{{"status", 503}}}).dump()).ok());
  const std::size_t before = plane_->requests(route)->size();
  auto fresh = fetch_fresh_media_ice(source, "session-5", stop, active, expiry);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(fresh->size(), 1u);
  EXPECT_EQ(plane_->requests(route)->size(), before + 2);
  active = false;
  auto inactive = fetch_fresh_media_ice(source, "session-5", stop, active, expiry);
  ASSERT_FALSE(inactive.ok());
  EXPECT_EQ(inactive.error(), "ICE configuration request cancelled");
  EXPECT_EQ(plane_->requests(route)->size(), before + 2);

  ASSERT_TRUE(plane_->script(route, Json::array({{{"mode", "raw_payload"}, {"payload", "{}"}}}).dump()).ok());
  auto empty = fetch_ice_servers(source, "session-4", 2000ms);
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace ostrel::service::webrtc
