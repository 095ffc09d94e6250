// Signal messages without a network: DTLS fingerprints, the reading of a
// verified payload into a message, routing by observer and operator
// connection, outbound metadata, the readiness acknowledgement's wire and
// body checks, and the connect failure texts.
#include <gtest/gtest.h>

#include <limits>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "webrtc/control_readiness.hpp"
#include "webrtc/signal_acceptance.hpp"
#include "webrtc/signal_message.hpp"
#include "webrtc/webrtc_diagnostics.hpp"

namespace ostrel::service::webrtc {
namespace {

namespace json = core::json;
namespace diag = webrtc_diagnostics;

const std::string kPairs =
    "ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89";
const std::string kDigits = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

TEST(DtlsFingerprint, NormalisesOnlySha256Digests) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"sha-256 " + kPairs, kDigits},
      {"SHA-256 " + kDigits, kDigits},
      {kPairs, kDigits},
      {"  \t" + kDigits + "\n", kDigits},
      {"sha-1 " + kPairs, std::nullopt},
      {"sha-256  " + kPairs, std::nullopt},   // two blanks
      {"sha-256 " + kPairs.substr(3), std::nullopt},  // 31 pairs
      {kDigits + "ABCDEF0123456789ABCDEF0123456789", std::nullopt},  // a SHA-384 length
      {"sha-256 " + kDigits.substr(1) + "G", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_dtls_fingerprint(c.text), c.want) << c.text;

  const std::string line = "a=fingerprint:sha-256 " + kPairs;
  struct SdpCase {
    const char* name;
    std::string sdp;
    std::optional<std::string> want;
  } sdps[] = {
      {"session and media level agree", "v=0\r\n" + line + "\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fingerprint:sha-256 " +
                                           kDigits + "\r\n",
       kDigits},
      {"two different", "v=0\n" + line + "\na=fingerprint:sha-256 " + std::string(64, '0') + "\n", std::nullopt},
      {"upper-case attribute", "v=0\nA=fingerprint:sha-256 " + kPairs + "\n", std::nullopt},
      {"unreadable lines are dropped", "a=fingerprint:sha-1 00\n  " + line + "  \n", kDigits},
      {"none", "v=0\r\n", std::nullopt},
  };
  for (const SdpCase& c : sdps) EXPECT_EQ(sdp_dtls_fingerprint(c.sdp), c.want) << c.name;
}

// Payload members around a body, as the verifier hands them over.
core::AdminPayload payload(std::string_view body, bool session = true, std::string_view kind = "session_grant") {
  std::string text = R"({"device_id":"d","message_id":"m","issued_at_ms":1,"expires_at_ms":2,"kind":")" +
                     std::string(kind) + "\"";
  if (session) text += R"(,"session_id":"s-1")";
  if (!body.empty()) text += ",\"body\":" + std::string(body);
  text += "}";
  auto p = core::AdminPayload::from_text(text);
  EXPECT_TRUE(p.ok()) << text;
  return std::move(p).value();
}

std::string grant_json() {
  auto text = core::SignedEnvelope{2, "key", "e30", "sig"}.to_compact_text();
  return *text;
}

TEST(SignalPayload, ReadsEachTypeAndRefusesInTheCheckOrder) {
  const std::string offer_sdp = "a=fingerprint:sha-256 " + kPairs;
  const std::string offer = R"({"type":"offer","sdp":")" + offer_sdp + R"(","dtls_fingerprint":")" + kDigits + "\"";
  struct Case {
    const char* name;
    core::AdminPayload payload;
    std::string error;  // empty: accepted
  } cases[] = {
      {"offer", payload(offer + R"(,"operator_connection_id":4,"observer":true})"), ""},
      {"offer with a grant", payload(offer + R"(,"support":)" + grant_json() + "}"), ""},
      {"ice", payload(R"({"type":"ice","candidate":"c","sdpMid":"0","sdpMLineIndex":1})"), ""},
      {"end", payload(R"({"type":"end"})"), ""},
      {"control", payload(R"({"type":"control","grant":)" + grant_json() + "}"), ""},
      {"no body", payload(""), std::string(kSignedBodyMissing)},
      {"another kind", payload(R"({"type":"end"})", true, "support_control"), std::string(kUnexpectedSignedKind)},
      {"no session", payload(offer + "}", false), std::string(kSignedSessionIdMissing)},
      {"answer is not inbound", payload(R"({"type":"answer","sdp":"x"})"), std::string(kUnsupportedSignedType)},
      {"type not a string", payload(R"({"type":1})"), std::string(kUnsupportedSignedType)},
      {"ice without candidate", payload(R"({"type":"ice","candidate":3})"), std::string(kSignedIceCandidateMissing)},
      {"control without grant", payload(R"({"type":"control"})"), std::string(kSupportGrantMissing)},
      {"control with a bad grant", payload(R"({"type":"control","grant":{"version":2}})"),
       std::string(kInvalidSupportGrant)},
      {"offer without sdp", payload(R"({"type":"offer","dtls_fingerprint":"x"})"), std::string(kSignedOfferSdpMissing)},
      {"offer without fingerprint", payload(R"({"type":"offer","sdp":"x"})"),
       std::string(kSignedOfferFingerprintMissing)},
      {"fingerprint not of the sdp",
       payload(R"({"type":"offer","sdp":"x","dtls_fingerprint":")" + kDigits + "\"}"),
       std::string(kSignedOfferFingerprintMismatch)},
      {"offer with a bad grant", payload(offer + R"(,"support":[1]})"), std::string(kInvalidSupportGrant)},
      {"offer with a bad view", payload(offer + R"(,"display_view":{"v":"x"}})"),
       std::string(kInvalidSignedDisplayView)},
  };
  for (const Case& c : cases) {
    auto result = verify_signal_payload(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << (result.ok() ? "" : result.error());
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }

  auto read = verify_signal_payload(cases[0].payload);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->observer);
  EXPECT_EQ(read->operator_connection_id, 4u);
  const auto& o = std::get<OfferSignal>(read->message);
  EXPECT_EQ(o.session_id, "s-1");
  EXPECT_EQ(o.expires_at_ms, 2u);
  EXPECT_EQ(o.dtls_fingerprint, kDigits);
}

TEST(SignalPayload, IceMembersAndRoutingMembersFallBackAsWritten) {
  struct Case {
    const char* body;
    std::optional<std::string> mid;
    std::optional<std::uint16_t> index;
    bool observer;
    std::uint64_t op;
  } cases[] = {
      {R"({"type":"ice","candidate":"c","sdpMLineIndex":70000})", std::nullopt, std::nullopt, false, 0},
      {R"({"type":"ice","candidate":"c","sdp_mid":"v","sdp_mline_index":2})", "v", 2, false, 0},
      {R"({"type":"ice","candidate":"c","sdpMid":5,"sdp_mid":"v","sdpMLineIndex":-1,"sdp_mline_index":2})",
       std::nullopt, std::nullopt, false, 0},
      {R"({"type":"ice","candidate":"c","observer":"true","operator_connection_id":-3})", std::nullopt, std::nullopt,
       false, 0},
      {R"({"type":"ice","candidate":"c","observer":true,"operator_connection_id":9})", std::nullopt, std::nullopt,
       true, 9},
  };
  for (const Case& c : cases) {
    auto read = verify_signal_payload(payload(c.body));
    ASSERT_TRUE(read.ok()) << c.body << ": " << read.error();
    const auto& ice = std::get<IceSignal>(read->message);
    EXPECT_EQ(ice.sdp_mid, c.mid) << c.body;
    EXPECT_EQ(ice.sdp_mline_index, c.index) << c.body;
    EXPECT_EQ(read->observer, c.observer) << c.body;
    EXPECT_EQ(read->operator_connection_id, c.op) << c.body;
  }
}

TEST(SignalRouting, BindsToThePeerAndItsOperatorConnection) {
  SignalRoute primary(false);
  SignalRoute observer(true);
  auto signal = [](SignalMessage m, bool obs, std::uint64_t op) { return VerifiedSignal{std::move(m), obs, op}; };
  const SignalMessage offer = OfferSignal{};
  const SignalMessage ice = IceSignal{"c", {}, {}};

  EXPECT_EQ(bind_inbound_signal(signal(offer, false, 0), primary, &observer), nullptr);  // offer of connection 0
  EXPECT_EQ(bind_inbound_signal(signal(ice, true, 0), primary, nullptr), nullptr);       // no observer peer
  EXPECT_EQ(bind_inbound_signal(signal(offer, false, 5), primary, &observer), &primary);
  EXPECT_EQ(primary.operator_connection_id.load(), 5u);
  EXPECT_EQ(bind_inbound_signal(signal(ice, false, 6), primary, &observer), nullptr);  // another connection
  EXPECT_EQ(bind_inbound_signal(signal(ice, false, 0), primary, &observer), &primary);  // none stated
  EXPECT_EQ(bind_inbound_signal(signal(ice, false, 5), primary, &observer), &primary);
  EXPECT_EQ(bind_inbound_signal(signal(offer, true, 8), primary, &observer), &observer);
  EXPECT_EQ(observer.operator_connection_id.load(), 8u);
  EXPECT_EQ(primary.operator_connection_id.load(), 5u);

  // Outbound: the route's members replace any of the same name.
  const json::Value out = outbound_signal_json(ControlAckSignal{"r", 1, 2, "accepted"}, true, 8);
  auto text = json::write(out, json::Layout::kCompact, json::KeyOrder::kSorted);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"epoch":1,"grant_revision":2,"observer":true,"operator_connection_id":8,"room_id":"r","status":"accepted","type":"control_ack"})");
  EXPECT_EQ(control_ack_key(ControlAckSignal{"r", 1, 2, "accepted"}, true, 8), "true:8:r:1:2:accepted");
  EXPECT_EQ(control_ack_key(EndSignal{}, false, 1), std::nullopt);
}

TEST(SignalWriter, WritesTypeThenTheVariantsMembersInOrder) {
  struct Case {
    SignalMessage message;
    const char* json;
  } cases[] = {
      {AnswerSignal{"v=0"}, R"({"type":"answer","sdp":"v=0"})"},
      {IceSignal{"cand", std::nullopt, 3}, R"({"type":"ice","candidate":"cand","sdpMLineIndex":3})"},
      {IceSignal{"cand", "0", std::nullopt}, R"({"type":"ice","candidate":"cand","sdpMid":"0"})"},
      {EndSignal{}, R"({"type":"end"})"},
      {ErrorSignal{"busy"}, R"({"type":"error","code":"busy"})"},
      {OfferSignal{"s", "id", 9, "fp", 2, std::nullopt, std::nullopt},
       R"({"type":"offer","sdp":"s","session_id":"id","expires_at_ms":9,"dtls_fingerprint":"fp","operator_connection_id":2})"},
      {ControlAckSignal{"r", 1, 2, "stopped"},
       R"({"type":"control_ack","room_id":"r","epoch":1,"grant_revision":2,"status":"stopped"})"},
  };
  for (const Case& c : cases) {
    auto text = json::write_compact(signal_message_to_json(c.message));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.json);
  }
}

class FixedWall final : public core::WallClock {
 public:
  explicit FixedWall(std::chrono::system_clock::time_point t) : t_(t) {}
  std::chrono::system_clock::time_point now() const override { return t_; }

 private:
  std::chrono::system_clock::time_point t_;
};

TEST(SignalMetadata, AddsAFreshIdAndA30SecondWindowToObjectsOnly) {
  const FixedWall at(std::chrono::system_clock::time_point{std::chrono::milliseconds{1'800'000'000'123}});
  json::Value body = parsed(R"({"type":"end","message_id":"old","issued_at_ms":0})");
  ASSERT_TRUE(add_signal_metadata(body, at));
  EXPECT_EQ(body.find("issued_at_ms")->as_number().unsigned_value(), 1'800'000'000'123u);
  EXPECT_EQ(body.find("expires_at_ms")->as_number().unsigned_value(), 1'800'000'030'123u);
  const std::string id = body.find("message_id")->as_string();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(body.as_object().size(), 4u);
  json::Value again = parsed(R"({})");
  ASSERT_TRUE(add_signal_metadata(again, at));
  EXPECT_NE(again.find("message_id")->as_string(), id);

  const FixedWall before_1970(std::chrono::system_clock::time_point{std::chrono::milliseconds{-5}});
  json::Value early = parsed("{}");
  ASSERT_TRUE(add_signal_metadata(early, before_1970));
  EXPECT_EQ(early.find("issued_at_ms")->as_number().unsigned_value(), 0u);
  EXPECT_EQ(early.find("expires_at_ms")->as_number().unsigned_value(), 30'000u);

  json::Value array = parsed("[1]");
  EXPECT_FALSE(add_signal_metadata(array, at));
  EXPECT_EQ(array.as_array().size(), 1u);
}

TEST(ReadinessAck, WireAndBodyChecks) {
  const std::string small = R"({"kind":"control_ready_ack","x":")";
  struct Case {
    std::string text;
    bool ack;
  } wires[] = {
      {R"({"kind":"control_ready_ack"})", true},
      {small + std::string(4096 - small.size() - 2, 'a') + "\"}", true},
      {small + std::string(4097 - small.size() - 2, 'a') + "\"}", false},
      {R"({"kind":"session_grant"})", false},
      {R"({"kind":["control_ready_ack"]})", false},
      {R"(["control_ready_ack"])", false},
      {R"({"kind":"control_ready_ack")", false},
      {"", false},
  };
  for (const Case& c : wires) EXPECT_EQ(is_control_ready_ack_wire(c.text), c.ack) << c.text.substr(0, 60);

  const std::vector<std::string> nonces = {"n1", "n2", "n3"};
  struct BodyCase {
    const char* body;
    bool match;
  } bodies[] = {
      {R"({"type":"control_ready_ack","nonce":"n3","connection_id":"c"})", true},
      {R"({"type":"control_ready_ack","nonce":"n1","connection_id":"c"})", true},
      {R"({"type":"control_ready_ack","nonce":"n0","connection_id":"c"})", false},
      {R"({"type":"control_ready_ack","nonce":"n1","connection_id":"d"})", false},
      {R"({"type":"control_ready","nonce":"n1","connection_id":"c"})", false},
      {R"({"type":"control_ready_ack","nonce":"n1","connection_id":"c","x":1})", false},
      {R"({"type":"control_ready_ack","nonce":"n1"})", false},
      {R"({"type":"control_ready_ack","nonce":1,"connection_id":"c"})", false},
      {R"(["control_ready_ack","n1","c"])", false},
  };
  for (const BodyCase& c : bodies) EXPECT_EQ(control_ready_payload_matches(parsed(c.body), nonces, "c"), c.match) << c.body;

  auto nonce = control_ready_nonce();
  ASSERT_TRUE(nonce.ok());
  EXPECT_EQ(nonce->size(), 43u);
  EXPECT_EQ(nonce->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(*nonce, *control_ready_nonce());
}

TEST(ConnectFailure, TextsOfEachClass) {
  using diag::ConnectError;
  using diag::ConnectFailureClass;
  using diag::IoErrorKind;
  struct Case {
    ConnectError error;
    const char* text;
  } cases[] = {
      {ConnectError::io(IoErrorKind::kInvalidInput, std::nullopt), "(io=invalid_input, os=none)"},
      {ConnectError::io(IoErrorKind::kTimedOut, std::nullopt), "(io=timed_out, os=none)"},
      {ConnectError::io(IoErrorKind::kAddressNotAvailable, std::nullopt), "(io=address_not_available, os=none)"},
      {ConnectError::io(IoErrorKind::kConnectionRefused, 111), "(io=connection_refused, os=111)"},
      {ConnectError::io(IoErrorKind::kOther, -3), "(io=other, os=-3)"},
      {ConnectError::http(403), "(http_status=403)"},
      {ConnectError::http(99), "(http_status=invalid)"},
      {ConnectError::http(600), "(http_status=invalid)"},
      {ConnectError::of(ConnectFailureClass::kConnectionClosed), "(closed)"},
      {ConnectError::of(ConnectFailureClass::kAlreadyClosed), "(already_closed)"},
      {ConnectError::of(ConnectFailureClass::kCapacity), "(capacity)"},
      {ConnectError::of(ConnectFailureClass::kProtocol), "(protocol)"},
      {ConnectError::of(ConnectFailureClass::kWriteBufferFull), "(write_buffer_full)"},
      {ConnectError::of(ConnectFailureClass::kUtf8), "(utf8)"},
      {ConnectError::of(ConnectFailureClass::kAttackAttempt), "(attack_attempt)"},
      {ConnectError::of(ConnectFailureClass::kUrl), "(url)"},
      {ConnectError::of(ConnectFailureClass::kHttpFormat), "(http_format)"},
      {ConnectError::tls("Invalid Peer Certificate: UnknownIssuer"), "(tls=tls_certificate_unknown_issuer)"},
      {ConnectError::tls("certificate verify failed"), "(tls=tls_certificate_rejected)"},
      {ConnectError::tls("hostname mismatch"), "(tls=tls_certificate_name_mismatch)"},
      {ConnectError::tls("certificate verify failed (IP address mismatch)"), "(tls=tls_certificate_name_mismatch)"},
      {ConnectError::tls("certificate has expired"), "(tls=tls_certificate_time_invalid)"},
      {ConnectError::tls("sslv3 alert handshake failure"), "(tls=tls_handshake_failed)"},
      {ConnectError::tls("no host name given"), "(tls=tls_invalid_dns_name)"},
      {ConnectError::tls("certificate revoked"), "(tls=tls_certificate_revoked)"},
      {ConnectError::tls("something else"), "(tls=tls_other)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diag::format_connect_failure(c.error), std::string("WebRTC signaling connection failed ") + c.text);
  }
  EXPECT_EQ(diag::socket_host("[::1]"), "::1");
  EXPECT_EQ(diag::socket_host("[]"), "");
  EXPECT_EQ(diag::socket_host("["), "[");
  EXPECT_EQ(diag::socket_host("host.test"), "host.test");
}

TEST(SignalingUrl, ParsesHostPortAndTarget) {
  auto v6 = parse_signaling_url("wss://[::1]:8443/agents/d/webrtc/ws");
  ASSERT_TRUE(v6.ok()) << v6.error();
  EXPECT_EQ(v6->scheme, "wss");
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, 8443);
  EXPECT_EQ(v6->request_target(), "/agents/d/webrtc/ws");
  auto plain = parse_signaling_url("WSS://control.test/agents/d/webrtc/ws?x=1");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->scheme, "wss");
  EXPECT_EQ(plain->port, std::nullopt);
  EXPECT_EQ(plain->request_target(), "/agents/d/webrtc/ws?x=1");
}

}  // namespace
}  // namespace ostrel::service::webrtc
