// H.264 payload selection and the RTX checks over SDP text, the pipeline
// checks on the session's launch text with a real webrtcbin, and the ICE
// servers: answer model, webrtcbin settings, TURN user information and the
// fresh fetch's deadline rules.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <vector>

#include "file_transfer/fresh_ice.hpp"
#include "frame_relay/gstreamer_ptr.hpp"
#include "webrtc/ice_config.hpp"
#include "webrtc/rtx_negotiation.hpp"
#include "webrtc/webrtc_sdp.hpp"

namespace ostrel::service::webrtc {
namespace {

using namespace std::chrono_literals;
using webrtc_sdp::h264_offer_payload_type;

std::string sdp(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines) out += std::string(l) + "\r\n";
  return out;
}

TEST(H264OfferPayload, PicksTheFirstVideoFormatWithPacketizationMode1) {
  struct Case {
    const char* name;
    std::string offer;
    std::optional<int> want;
  } cases[] = {
      {"first of 96 102 127",
       sdp({"v=0", "m=video 9 UDP/TLS/RTP/SAVPF 96 102 127", "a=rtpmap:96 VP8/90000", "a=rtpmap:102 H264/90000",
            "a=fmtp:102 packetization-mode=1", "a=rtpmap:127 h264/90000", "a=fmtp:127 packetization-mode=1"}),
       102},
      {"order of the m= line wins",
       sdp({"m=video 9 UDP/TLS/RTP/SAVPF 96 127 102", "a=rtpmap:102 H264/90000", "a=fmtp:102 packetization-mode=1",
            "a=rtpmap:127 H264/90000", "a=fmtp:127 packetization-mode=1"}),
       127},
      {"mode 0 in video, mode 1 in audio",
       sdp({"m=video 9 RTP/SAVPF 102", "a=rtpmap:102 H264/90000", "a=fmtp:102 packetization-mode=0",
            "m=audio 9 RTP/SAVPF 103", "a=rtpmap:103 H264/90000", "a=fmtp:103 packetization-mode=1"}),
       std::nullopt},
      {"mixed-case parameter with blanks",
       sdp({"m=video 9 RTP/SAVPF 102", "a=rtpmap:102 H264/90000",
            "a=fmtp:102 profile-level-id=42e01f; Packetization-Mode = 1 ;level-asymmetry-allowed=1"}),
       102},
      {"leading zero", sdp({"m=video 9 RTP/SAVPF 102", "a=rtpmap:102 H264/90000", "a=fmtp:102 packetization-mode=01"}),
       std::nullopt},
      {"a later fmtp replaces the value",
       sdp({"m=video 9 RTP/SAVPF 102", "a=rtpmap:102 H264/90000", "a=fmtp:102 packetization-mode=1",
            "a=fmtp:102 packetization-mode=0"}),
       std::nullopt},
      {"channel count after the clock rate",
       sdp({"m=video 9 RTP/SAVPF 102", "a=rtpmap:102 H264/90000/1", "a=fmtp:102 packetization-mode=1"}), std::nullopt},
      {"token 300 skipped, +102 read",
       sdp({"m=video 9 RTP/SAVPF 300 +102", "a=rtpmap:102 H264/90000", "a=fmtp:102 packetization-mode=1"}), 102},
      {"formats of every video section",
       sdp({"m=video 9 RTP/SAVPF 96", "a=rtpmap:96 VP8/90000", "m=video 9 RTP/SAVPF 104", "a=rtpmap:104 H264/90000",
            "a=fmtp:104 packetization-mode=1"}),
       104},
      {"attributes before the video section", sdp({"a=rtpmap:102 H264/90000", "a=fmtp:102 packetization-mode=1",
                                                   "m=video 9 RTP/SAVPF 102"}),
       std::nullopt},
      {"upper-case prefix", sdp({"m=video 9 RTP/SAVPF 102", "a=RTPMAP:102 H264/90000", "a=fmtp:102 packetization-mode=1"}),
       std::nullopt},
      {"no fmtp", sdp({"m=video 9 RTP/SAVPF 102", "a=rtpmap:102 H264/90000"}), std::nullopt},
      {"media token case", sdp({"m=Video 9 RTP/SAVPF 102", "a=rtpmap:102 H264/90000", "a=fmtp:102 packetization-mode=1"}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto pt = h264_offer_payload_type(c.offer);
    if (c.want) {
      ASSERT_TRUE(pt.ok()) << c.name << ": " << pt.error();
      EXPECT_EQ(*pt, *c.want) << c.name;
    } else {
      ASSERT_FALSE(pt.ok()) << c.name;
      EXPECT_EQ(pt.error(), "browser offer has no H.264 packetization-mode=1 video payload") << c.name;
    }
  }
}

TEST(AnswerRtx, NegotiationAndFidPairing) {
  const char* video = "m=video 9 UDP/TLS/RTP/SAVPF 102 103";
  const char* rtpmap = "a=rtpmap:103 rtx/90000";
  const char* apt = "a=fmtp:103 apt=102";
  struct Case {
    const char* name;
    std::string answer;
    bool rtx;
    bool fid;
  } cases[] = {
      {"paired", sdp({video, rtpmap, apt, "a=ssrc-group:FID 1234 5678"}), true, true},
      {"port 0", sdp({"m=video 0 UDP/TLS/RTP/SAVPF 102 103", rtpmap, apt, "a=ssrc-group:FID 1234 5678"}), false, false},
      {"no apt", sdp({video, rtpmap, "a=fmtp:103 x=1"}), false, false},
      {"apt of another payload", sdp({video, rtpmap, "a=fmtp:103 apt=96"}), false, false},
      {"unreadable apt skipped", sdp({video, rtpmap, "a=fmtp:103 apt=x;apt=102", "a=ssrc-group:FID 1234 5678"}), true,
       true},
      {"repair format not listed", sdp({"m=video 9 RTP/SAVPF 102", rtpmap, apt}), false, false},
      {"primary not listed", sdp({"m=video 9 RTP/SAVPF 96 103", rtpmap, apt}), false, false},
      {"two groups", sdp({video, rtpmap, apt, "a=ssrc-group:FID 1234 5678", "a=ssrc-group:FID 1234 5679"}), true, false},
      {"equal ssrcs", sdp({video, rtpmap, apt, "a=ssrc-group:FID 1234 1234"}), true, false},
      {"another primary", sdp({video, rtpmap, apt, "a=ssrc-group:FID 4321 5678"}), true, false},
      {"repair 0", sdp({video, rtpmap, apt, "a=ssrc-group:FID 1234 0"}), true, false},
      {"third token", sdp({video, rtpmap, apt, "a=ssrc-group:FID 1234 5678 9"}), true, false},
      {"group in another section",
       sdp({video, rtpmap, apt, "m=audio 9 RTP/SAVPF 111", "a=ssrc-group:FID 1234 5678"}), true, false},
      {"lines before any m=", sdp({rtpmap, apt, "a=ssrc-group:FID 1234 5678", "m=video 9 RTP/SAVPF 102 103"}), false,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(video_answer_negotiated_rtx(c.answer, 102), c.rtx) << c.name;
    EXPECT_EQ(video_answer_fid_matches_primary(c.answer, 102, 1234), c.fid) << c.name;
  }
  EXPECT_TRUE(fid_group_matches_primary("+1234 \t 4294967295", 1234));
  EXPECT_FALSE(fid_group_matches_primary("1234 4294967296", 1234));
  EXPECT_FALSE(fid_group_matches_primary("1234", 1234));

  RtxHistoryState quiet;
  auto none = check_negotiated_rtx(sdp({video}), 102, 1234, quiet);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->rtx_negotiated);
  auto unreported = check_negotiated_rtx(cases[0].answer, 102, 1234, quiet);
  ASSERT_TRUE(unreported.ok());
  EXPECT_TRUE(unreported->rtx_negotiated);
  EXPECT_FALSE(unreported->history_configured);
  auto bad_pair = check_negotiated_rtx(cases[7].answer, 102, 1234, quiet);
  ASSERT_FALSE(bad_pair.ok());
  EXPECT_EQ(bad_pair.error(), kRtxAssociationInvalid);
  RtxHistoryState refused;
  refused.failed = true;
  auto history = check_negotiated_rtx(cases[0].answer, 102, 1234, refused);
  ASSERT_FALSE(history.ok());
  EXPECT_EQ(history.error(), kRtxHistoryFailed);
}

// The session's launch text with payload type 102 and the given SSRC text.
std::string launch_text(const std::string& ssrc_caps) {
  return "appsrc name=ostrel_src is-live=true format=time do-timestamp=false "
         "caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse config-interval=-1 ! "
         "rtph264pay name=ostrel_pay pt=102 ssrc=305419896 config-interval=-1 ! "
         "capsfilter name=ostrel_rtp_caps caps=application/x-rtp,media=video,encoding-name=H264,payload=102,"
         "clock-rate=90000,ssrc=" +
         ssrc_caps + " ! webrtcbin name=ostrel_webrtc bundle-policy=max-bundle";
}

struct Pipeline {
  explicit Pipeline(const std::string& text) {
    GError* error = nullptr;
    bin = gst_parse_launch(text.c_str(), &error);
    if (error != nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
  }
  ~Pipeline() {
    if (bin != nullptr) {
      gst_element_set_state(bin, GST_STATE_NULL);
      gst_object_unref(bin);
    }
  }
  GstElement* get(const char* name) const {
    GstElement* e = gst_bin_get_by_name(GST_BIN(bin), name);
    if (e != nullptr) gst_object_unref(e);  // the pipeline keeps it
    return e;
  }
  GstElement* bin = nullptr;
};

class GstPipelineChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(GstPipelineChecks, SsrcBindingNackAndRtxHistoryOnTheLaunchText) {
  Pipeline p(launch_text("(uint)305419896"));
  ASSERT_NE(p.bin, nullptr);
  GstElement* pay = p.get("ostrel_pay");
  GstElement* caps = p.get("ostrel_rtp_caps");
  GstElement* webrtc = p.get("ostrel_webrtc");
  ASSERT_TRUE(pay && caps && webrtc);

  EXPECT_TRUE(validate_primary_ssrc_binding(pay, caps, 102, 305419896).ok());
  auto other = validate_primary_ssrc_binding(pay, caps, 102, 7);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), kRtpCapsSsrcMismatch);
  auto wrong_pt = validate_primary_ssrc_binding(pay, caps, 96, 305419896);
  ASSERT_FALSE(wrong_pt.ok());
  EXPECT_EQ(wrong_pt.error(), kRtpCapsSsrcMismatch);
  g_object_set(pay, "ssrc", 1u, nullptr);
  auto payloader = validate_primary_ssrc_binding(pay, caps, 102, 305419896);
  ASSERT_FALSE(payloader.ok());
  EXPECT_EQ(payloader.error(), kPayloaderSsrcRejected);

  auto nack_pt = enable_video_transceiver_nack(webrtc, caps, 96);
  ASSERT_FALSE(nack_pt.ok());
  EXPECT_EQ(nack_pt.error(), kNackCapsMismatch);
  auto nack = enable_video_transceiver_nack(webrtc, caps, 102);
  ASSERT_TRUE(nack.ok()) << nack.error();

  auto hook = install_rtx_history_hook(webrtc);
  ASSERT_TRUE(hook.ok()) << hook.error();
  GstElement* sender = gst_element_factory_make("rtprtxsend", nullptr);
  ASSERT_NE(sender, nullptr);
  ASSERT_TRUE(gst_bin_add(GST_BIN(webrtc), sender));
  EXPECT_TRUE((*hook)->configured.load());
  EXPECT_FALSE((*hook)->failed.load());
  guint packets = 0;
  guint age = 0;
  g_object_get(sender, "max-size-packets", &packets, "max-size-time", &age, nullptr);
  EXPECT_EQ(packets, 512u);
  EXPECT_EQ(age, 2000u);
  // Other elements are left alone.
  ASSERT_TRUE(gst_bin_add(GST_BIN(webrtc), gst_element_factory_make("identity", nullptr)));
  EXPECT_FALSE((*hook)->failed.load());

  // A plain element is no webrtcbin bin.
  auto not_bin = install_rtx_history_hook(pay);
  ASSERT_FALSE(not_bin.ok());
  EXPECT_EQ(not_bin.error(), kWebrtcbinNotABin);
}

TEST_F(GstPipelineChecks, CapsMatchAndAPlainIntSsrcFails) {
  Pipeline p(launch_text("305419896"));
  ASSERT_NE(p.bin, nullptr);
  auto plain = validate_primary_ssrc_binding(p.get("ostrel_pay"), p.get("ostrel_rtp_caps"), 102, 305419896);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), kRtpCapsSsrcMismatch);

  struct Case {
    const char* caps;
    bool match;
  } cases[] = {
      {"application/x-rtp,media=video,encoding-name=h264,payload=102,clock-rate=90000", true},
      {"application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000", false},
      {"application/x-rtp,media=audio,encoding-name=H264,payload=102,clock-rate=90000", false},
      {"application/x-rtp,media=video,encoding-name=VP8,payload=102,clock-rate=90000", false},
      {"application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=48000", false},
      {"application/x-rtp,media=video,encoding-name=H264,payload=102", false},
      {"application/x-rtp,media=video,encoding-name=H264,payload=(string)102,clock-rate=90000", false},
      {"video/x-h264,media=video,encoding-name=H264,payload=102,clock-rate=90000", false},
      {"application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000; "
       "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000",
       false},
  };
  for (const Case& c : cases) {
    GstCaps* caps = gst_caps_from_string(c.caps);
    ASSERT_NE(caps, nullptr) << c.caps;
    EXPECT_EQ(h264_video_rtp_caps_match(caps, 102), c.match) << c.caps;
    gst_caps_unref(caps);
  }
}

IceServer server(std::vector<std::string> urls, std::optional<std::string> user = {},
                 std::optional<std::string> credential = {}) {
  return IceServer{IceUrls{std::move(urls), true}, std::move(user), std::move(credential)};
}

TEST_F(GstPipelineChecks, ConfigureIceSetsTheFirstStunServerAndAddsTurnServers) {
  Pipeline p(launch_text("(uint)1"));
  ASSERT_NE(p.bin, nullptr);
  GstElement* webrtc = p.get("ostrel_webrtc");
  const std::vector<IceServer> servers = {
      server({"stun:first.test:3478"}),
      server({"stun:second.test:3478", "turns:relay.test:5349?transport=tcp", "TURN:upper.test", "turn", "http://x"},
             "user name", "p@ss:word"),
      server({"turn:relay.test:3478"}, "only-user"),
  };
  EXPECT_EQ(ice_settings(servers),
            (std::vector<IceSetting>{
                {IceSetting::Kind::kStunServer, "stun://first.test:3478"},
                {IceSetting::Kind::kTurnServer, "turns://user%20name:p%40ss%3Aword@relay.test:5349?transport=tcp"},
                {IceSetting::Kind::kTurnServer, "turn://relay.test:3478"},
            }));
  ASSERT_TRUE(configure_ice(webrtc, std::vector<IceServer>(servers.begin(), servers.begin() + 2)).ok());
  gchar* stun = nullptr;
  g_object_get(webrtc, "stun-server", &stun, nullptr);
  ASSERT_NE(stun, nullptr);
  EXPECT_STREQ(stun, "stun://first.test:3478");
  g_free(stun);

  // webrtcbin takes no TURN server without user information: the call
  // fails there, and what came before stays applied.
  auto refused = configure_ice(webrtc, {server({"stun:third.test:1"}), servers[2]});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kTurnServerRejected);
  g_object_get(webrtc, "stun-server", &stun, nullptr);
  EXPECT_STREQ(stun, "stun://third.test:1");
  g_free(stun);
  EXPECT_TRUE(configure_ice(webrtc, {}).ok());
}

TEST(IceConfigAnswer, ReadsServersAsTheAnswerWritesThem) {
  auto two = parse_ice_config(
      R"({"ice_servers":[{"urls":"stun:a.test"},{"urls":["turn:b.test","turns:b.test"],"username":"u","credential":null,"extra":1}],"ttl":5})");
  ASSERT_TRUE(two.ok()) << two.error();
  ASSERT_EQ(two->ice_servers.size(), 2u);
  EXPECT_EQ(two->ice_servers[0], (IceServer{IceUrls{{"stun:a.test"}, false}, {}, {}}));
  EXPECT_EQ(two->ice_servers[1], (IceServer{IceUrls{{"turn:b.test", "turns:b.test"}, true}, "u", {}}));
  auto empty = parse_ice_config("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->ice_servers.empty());

  for (const char* bad : {R"({"ice_servers":[{"username":"u"}]})", R"({"ice_servers":[{"urls":5}]})",
                          R"({"ice_servers":[{"urls":[5]}]})", R"({"ice_servers":[],"ice_servers":[]})",
                          R"({"ice_servers":{}})", R"({"ice_servers":[{"urls":"x","username":5}]})", "5", "{"}) {
    EXPECT_FALSE(parse_ice_config(bad).ok()) << bad;
  }
  auto number = read_ice_urls(core::json::Value(5));
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error(), kIceUrlsMismatch);
}

TEST(TurnUserinfo, PercentEncodesAllButUnreservedBytes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"Az09-._~", "Az09-._~"},
      {"a b", "a%20b"},
      {"u:p@h", "u%3Ap%40h"},
      {"\xC3\xA9", "%C3%A9"},
      {"/?#%+", "%2F%3F%23%25%2B"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_transfer::encode_turn_userinfo(c.in), c.out) << c.in;
}

// The fresh fetch over a scripted clock and attempts.
struct FreshScript {
  std::uint64_t now = 1'000'000;
  std::vector<std::chrono::milliseconds> timeouts;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::function<Result<int, std::string>()>> answers;
  std::uint64_t attempt_takes_ms = 0;
  bool cancel_during_attempt = false;
  bool cancelled = false;

  Result<int, std::string> run(std::uint64_t deadline) {
    file_transfer::FreshIceFetch<int> f;
    f.deadline_ms = deadline;
    f.cancelled = [this] { return cancelled; };
    f.now_ms = [this] { return now; };
    f.pause = [this](std::chrono::milliseconds d) {
      pauses.push_back(d);
      now += static_cast<std::uint64_t>(d.count());
    };
    f.attempt = [this](std::chrono::milliseconds timeout) {
      timeouts.push_back(timeout);
      now += attempt_takes_ms;
      if (cancel_during_attempt) cancelled = true;
      return answers.at(timeouts.size() - 1)();
    };
    return file_transfer::fetch_fresh_session_ice(f);
  }
};

TEST(FreshIceFetch, TwoAttemptsBoundedByTheDeadline) {
  auto ok = [] { return Result<int, std::string>(7); };
  auto http502 = [] { return Result<int, std::string>(fail(std::string("HTTP 502"))); };
  auto transport = [] { return Result<int, std::string>(fail(std::string("request transport error"))); };
  {
    FreshScript s;
    s.answers = {ok};
    auto r = s.run(s.now + 3000);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(s.timeouts, std::vector{3000ms});
  }
  {
    FreshScript s;
    s.answers = {ok};
    s.attempt_takes_ms = 3000;
    auto r = s.run(s.now + 3000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "ICE configuration authorization expired");
  }
  {
    FreshScript s;
    s.answers = {http502, transport};
    auto r = s.run(s.now + 60'000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "request transport error");
    EXPECT_EQ(s.timeouts, (std::vector{5000ms, 5000ms}));
    EXPECT_EQ(s.pauses, std::vector{250ms});
  }
  {
    FreshScript s;
    s.answers = {http502, ok};
    auto r = s.run(s.now + 100);
    ASSERT_FALSE(r.ok());  // the pause used up what was left
    EXPECT_EQ(r.error(), "ICE configuration authorization expired");
    EXPECT_EQ(s.pauses, std::vector{100ms});
    EXPECT_EQ(s.timeouts.size(), 1u);
  }
  {
    FreshScript s;
    s.answers = {http502, ok};
    s.cancel_during_attempt = true;
    auto r = s.run(s.now + 60'000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "ICE configuration request cancelled");
    EXPECT_EQ(s.timeouts.size(), 1u);
  }
  {
    FreshScript s;
    s.cancelled = true;
    auto before = s.run(s.now + 60'000);
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error(), "ICE configuration request cancelled");
    FreshScript late;
    auto expired = late.run(late.now);
    ASSERT_FALSE(expired.ok());
    EXPECT_EQ(expired.error(), "ICE configuration authorization expired");
    EXPECT_TRUE(s.timeouts.empty() && late.timeouts.empty());
  }
}

}  // namespace
}  // namespace ostrel::service::webrtc
