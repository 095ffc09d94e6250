// The rules of a transfer session's signaling values: the signed signals'
// reader, identifiers and routes, the DTLS fingerprint binding, the ICE
// answer and its webrtcbin settings, and the grant poll's body.
#include "file_transfer/transfer_signal.hpp"

#include <gtest/gtest.h>

#include "base/json_reader.hpp"
#include "file_transfer/transfer_ice.hpp"
#include "file_transfer/transfer_session.hpp"
#include "file_transfer/transfer_worker.hpp"

namespace ostrel::service::file_transfer {
namespace {

namespace json = core::json;

json::Value body(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::kKeepAll;
  return *json::parse(text, options);
}

constexpr const char* kConstraint =
    R"({"operation_id":"00112233445566778899aabbccddeeff","session_id":"t","file_id":"0123456789abcdef0123456789abcdef",)"
    R"("path":"C:\\a","size":1,"sha256":"00","expires_at_ms":1,"overwrite":false,"direction":"upload"})";

TEST(TransferSignal, ReadsEachVariantAndRefusesTheRest) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({"type":"offer","sdp":"v=0","dtls_fingerprint":"f","extra":1})", true},
      {std::string(R"({"type":"offer","sdp":"v=0","dtls_fingerprint":"f","upload_constraint":)") + kConstraint + "}", true},
      {R"({"type":"offer","sdp":"v=0","dtls_fingerprint":"f","upload_constraint":null})", false},
      {R"({"type":"offer","sdp":"v=0"})", false},
      {R"({"type":"answer","sdp":"v=0"})", true},
      {R"({"type":"ice","candidate":"c","sdpMid":"0","sdpMLineIndex":1,"usernameFragment":"u"})", true},
      {R"({"type":"ice","candidate":"c","sdpMLineIndex":65536})", false},
      {R"({"type":"ice"})", false},
      {R"({"type":"end"})", true},
      {R"({"type":"end","type":"end"})", false},
      {R"({"type":"end","note":1,"note":2})", false},
      {R"({"type":"bye"})", false},
      {R"({"sdp":"v=0"})", false},
      {R"(["end"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_transfer_signal(body(c.text)).ok(), c.valid) << c.text;

  auto offer = read_transfer_signal(
      body(std::string(R"({"type":"offer","sdp":"v=0","dtls_fingerprint":"f","upload_constraint":)") + kConstraint + "}"));
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(std::get<signals::Offer>(*offer).upload_constraint);
  EXPECT_EQ(std::get<signals::Offer>(*offer).upload_constraint->session_id, "t");
  auto ice = read_transfer_signal(body(R"({"type":"ice","candidate":"c"})"));
  EXPECT_FALSE(std::get<signals::Ice>(*ice).sdp_mline_index);

  EXPECT_TRUE(upload_constraint_outside_offer(body(R"({"type":"ice","candidate":"c","upload_constraint":{}})")));
  EXPECT_TRUE(upload_constraint_outside_offer(body(R"({"upload_constraint":{}})")));
  EXPECT_TRUE(upload_constraint_outside_offer(body(R"({"type":1,"upload_constraint":{}})")));
  EXPECT_FALSE(upload_constraint_outside_offer(body(R"({"type":"offer","upload_constraint":{}})")));
  EXPECT_FALSE(upload_constraint_outside_offer(body(R"({"type":"ice"})")));
}

TEST(TransferSignal, IdentifiersAndRoutes) {
  EXPECT_TRUE(valid_transfer_id(std::string(128, 'a')));
  EXPECT_FALSE(valid_transfer_id(std::string(129, 'a')));
  EXPECT_TRUE(valid_transfer_id("A-1.b_2"));
  for (const char* bad : {"", ".", "..", "a/b", "a b", "a%2e"}) EXPECT_FALSE(valid_transfer_id(bad)) << bad;
  EXPECT_TRUE(valid_signaling_device_id("dev-1_A"));
  EXPECT_TRUE(valid_signaling_device_id(""));
  EXPECT_FALSE(valid_signaling_device_id("dev.1"));

  auto routes = grant_routes("https://cp.example:8443/api/v2", "dev-1", "t.1");
  ASSERT_TRUE(routes.ok());
  EXPECT_EQ(routes->signaling.scheme, "wss");
  EXPECT_EQ(routes->signaling.host, "cp.example");
  EXPECT_EQ(routes->route_path, "/api/v2/agents/dev-1/file-transfers/t.1/ws");
  EXPECT_EQ(routes->ice_url, "https://cp.example:8443/api/v2/agents/dev-1/file-transfers/webrtc/config");
  EXPECT_EQ(grant_routes("https://cp.example", "d", "t")->route_path, "/agents/d/file-transfers/t/ws");
  EXPECT_EQ(grant_routes("http://cp.example", "d", "t").error(), kSignalingRequiresHttps);
  EXPECT_EQ(grant_routes("https://cp.example", "d.1", "t").error(), kInvalidSignalingIdentifier);
  EXPECT_EQ(grant_routes("https://cp.example", "d", "..").error(), kInvalidSignalingIdentifier);
}

TEST(TransferSignal, OnlyTheSignedSha256FingerprintBindsTheOffer) {
  const std::string digits = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  const std::string bare = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  const std::string other = "11" + std::string(62, '0');
  EXPECT_EQ(normalize_fingerprint("  SHA-256 " + digits + " "), "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789");
  EXPECT_EQ(normalize_fingerprint(bare), normalize_fingerprint("sha-256 " + digits));
  for (const std::string& bad : {"sha-1 " + digits, "sha-256  " + digits, "sha256 " + digits, digits + "00", std::string("zz")}) {
    EXPECT_FALSE(normalize_fingerprint(bad)) << bad;
  }
  const std::string line = "a=fingerprint:sha-256 " + digits + "\r\n";
  const struct {
    std::string sdp;
    bool matches;
  } cases[] = {
      {"v=0\r\n" + line, true},
      {"v=0\r\nm=application\r\n" + line + "m=application\r\n" + line, true},
      {"v=0\r\n" + line + "a=fingerprint:sha-256 " + other + "\r\n", false},
      {"v=0\r\na=fingerprint:sha-1 00:11\r\n" + line, true},
      {"v=0\r\n", false},
      {"v=0\r\nA=FINGERPRINT:sha-256 " + digits + "\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sdp_matches_fingerprint(c.sdp, "sha-256 " + digits), c.matches) << c.sdp;
  EXPECT_FALSE(sdp_matches_fingerprint("v=0\r\n" + line, "not a fingerprint"));
}

TEST(TransferSignal, MetadataCompletesAnObjectOnly) {
  core::FakeClock clock;
  clock.set_wall_ms(1000);
  json::Value value(json::Object{{"type", "end"}, {"message_id", "old"}});
  ASSERT_TRUE(add_transfer_signal_metadata(value, *clock.clocks().wall).ok());
  EXPECT_EQ(value.find("message_id")->as_string().size(), 32u);
  EXPECT_EQ(value.find("issued_at_ms")->as_number().as_u64(), 1000u);
  EXPECT_EQ(value.find("expires_at_ms")->as_number().as_u64(), 31000u);
  json::Value array(json::Array{});
  EXPECT_EQ(add_transfer_signal_metadata(array, *clock.clocks().wall).error(), kInvalidSignalShape);
}

TEST(TransferIce, TheAnswerAndItsSettings) {
  const struct {
    std::string text;
    bool valid;
    std::size_t servers;
  } cases[] = {
      {"{}", true, 0},
      {R"({"ice_servers":[{"urls":"stun:a"},{"urls":["turn:b","turns:c"],"username":"u","credential":"p"}],"x":1})", true, 2},
      {R"({"ice_servers":[{"urls":5}]})", false, 0},
      {R"({"ice_servers":[{"username":"u"}]})", false, 0},
      {R"({"ice_servers":[],"ice_servers":[]})", false, 0},
      {R"({"ice_servers":{}})", false, 0},
  };
  for (const auto& c : cases) {
    auto config = parse_transfer_ice_config(c.text);
    ASSERT_EQ(config.ok(), c.valid) << c.text;
    if (config) {
      EXPECT_EQ(config->ice_servers.size(), c.servers);
    }
  }

  std::vector<IceServer> servers{
      {{{"stun:first:3478", "STUN:caps", "stun:second:3478"}, true}, std::nullopt, std::nullopt},
      {{{"turn:relay:3478?transport=udp"}, false}, "us@er", "p:ss"},
      {{{"turns:relay:5349", "http://x", "turn"}, true}, "only-user", std::nullopt},
  };
  const auto settings = transfer_ice_settings(servers);
  using K = webrtc::IceSetting::Kind;
  EXPECT_EQ(settings, (std::vector<webrtc::IceSetting>{{K::kStunServer, "stun://first:3478"},
                                                       {K::kStunServer, "stun://second:3478"},
                                                       {K::kTurnServer, "turn://us%40er:p%3Ass@relay:3478?transport=udp"},
                                                       {K::kTurnServer, "turns://relay:5349"}}));
}

TEST(TransferWorker, GrantBodiesAndTheApiBase) {
  EXPECT_EQ(read_grant_body("")->has_value(), false);
  EXPECT_EQ(read_grant_body("null")->has_value(), false);
  auto grant = read_grant_body(R"({"transfer_id":"t","device_id":"d","expires_at_ms":5,"other":true})");
  ASSERT_TRUE(grant.ok());
  EXPECT_EQ(**grant, (Grant{"t", "d", 5}));
  for (const char* bad : {R"({"transfer_id":"t","device_id":"d"})", R"({"transfer_id":"t","device_id":"d","expires_at_ms":-1})",
                          R"({"transfer_id":"t","transfer_id":"u","device_id":"d","expires_at_ms":5})", "[]", "{"}) {
    EXPECT_EQ(read_grant_body(bad).error(), kInvalidSignedGrantResponse) << bad;
  }
  EXPECT_EQ(*control_base_endpoint("https://gw.example/api/v2/agents/heartbeat"), "https://gw.example/api/v2");
  EXPECT_EQ(*control_base_endpoint("https://gw.example:8443/agents/heartbeat"), "https://gw.example:8443");
  EXPECT_FALSE(control_base_endpoint("https://gw.example/agents/beat").ok());
  EXPECT_FALSE(control_base_endpoint("http://gw.example/agents/heartbeat").ok());
}

}  // namespace
}  // namespace ostrel::service::file_transfer
