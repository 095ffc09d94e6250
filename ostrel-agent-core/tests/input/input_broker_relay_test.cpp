#include "input/input_broker/relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "console_session.hpp"
#include "input/input_broker/secure_attention.hpp"
#include "ostrel/platform/input.hpp"
#include "ostrel/platform/monitors.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/system_libraries.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::input_broker {
namespace {

namespace np = platform::named_pipe;
namespace pi = platform::input;
namespace sessions = platform::sessions;
using input_control::CommandFailure;
using input_control::CommandResult;
using input_control::InputEvent;
using E = InputEvent;
using namespace std::chrono_literals;

constexpr std::uint64_t kFarFuture = 4'000'000'000'000;

KeyCommand command(InputEvent input, std::uint64_t expires = kFarFuture) {
  return KeyCommand{"cmd-1", "sess-1", "dev-1", expires, std::move(input)};
}

std::string frame(std::string_view body, std::uint32_t prefix) {
  std::string f;
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((prefix >> (8 * i)) & 0xFF));
  return f + std::string(body);
}
std::string frame(std::string_view body) { return frame(body, static_cast<std::uint32_t>(body.size())); }

// The pipe as a raw client sees it, once the server has created it.
np::PipeConnection open_relay_pipe() {
  for (int i = 0; i < 200; ++i) {
    auto opened = np::open_pipe(kInputRelayPipeName);
    if (opened) return std::move(opened).value();
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

// --- Frames ------------------------------------------------------------------

TEST(RelayFrames, RequestsAndAcksRoundTripWithTheirPrefix) {
  const KeyCommand c = command(InputEvent{E::Key{65, true}}, 1);
  auto encoded = encode_input_request(c);
  ASSERT_TRUE(encoded.ok());
  const std::string body = input_control::write_key_command(c).value();
  EXPECT_EQ(*encoded, frame(body));
  EXPECT_EQ(static_cast<unsigned char>((*encoded)[0]), body.size());
  EXPECT_EQ(decode_input_request(*encoded).value(), c);

  const CommandAck ack{"c1", "s1", CommandResult::kInjected, std::nullopt};
  auto ack_frame = encode_input_ack(ack);
  ASSERT_TRUE(ack_frame.ok());
  EXPECT_EQ(ack_frame->substr(0, 4), std::string("\x47\0\0\0", 4)) << "71 bytes";
  EXPECT_EQ(decode_input_ack(*ack_frame).value(), ack);
}

TEST(RelayFrames, DecodingRefusesBadFramesEventsAndTrailingData) {
  const std::string body = input_control::write_key_command(command(InputEvent{E::Key{65, true}})).value();
  using K = InputBrokerErrorKind;
  const std::pair<std::string, std::optional<K>> cases[] = {
      {frame(body), std::nullopt},
      {frame(body + " \n\t"), std::nullopt},
      {frame(body + " x"), K::kJson},
      {frame(body, 0), K::kInvalidFraming},
      {frame(body, static_cast<std::uint32_t>(body.size() + 1)), K::kInvalidFraming},
      {frame(std::string(1025, ' ')), K::kInvalidFraming},
      {std::string("\x01\0\0", 3), K::kInvalidFraming},
      {frame("{}"), K::kJson},
      {frame(input_control::write_key_command(command(InputEvent{E::Key{0, true}})).value()), K::kEventOutOfBounds},
  };
  for (const auto& [f, error] : cases) {
    auto decoded = decode_input_request(f);
    EXPECT_EQ(decoded.ok(), !error.has_value()) << f.substr(4);
    if (error && !decoded.ok()) {
      EXPECT_EQ(decoded.error().kind, *error) << f.substr(4);
    }
  }
  EXPECT_EQ(decode_input_ack(frame("{\"command_id\":1}")).error().kind, K::kJson);
  EXPECT_EQ(InputBrokerError::of(K::kMessageTooLarge).text(), "input IPC message exceeds the size limit");
  EXPECT_EQ((InputBrokerError{K::kJson, "x"}).text(), "input IPC JSON serialization failed: x");
}

TEST(RelayFrames, EncodingRefusesInvalidEventsAndBodiesOver1024Bytes) {
  EXPECT_EQ(encode_input_request(command(InputEvent{E::KeyChord{{17}}})).error().kind,
            InputBrokerErrorKind::kEventOutOfBounds);
  KeyCommand big = command(InputEvent{E::Text{std::string(128, 'a')}});
  big.session_id = std::string(850, 's');
  EXPECT_EQ(encode_input_request(big).error().kind, InputBrokerErrorKind::kMessageTooLarge);
}

// --- Decision ----------------------------------------------------------------

TEST(RelayRefusal, TheFirstRuleThatAppliesWins) {
  RelayView good;
  good.session_matches = true;
  good.current_target = DesktopTarget::kActiveInputDesktop;
  good.state = DesktopState::kUserDesktop;
  good.now_ms = 100;
  const DesktopTarget served = DesktopTarget::kActiveInputDesktop;
  const KeyCommand key = command(InputEvent{E::Key{65, true}}, 200);
  EXPECT_EQ(relay_refusal(key, served, good), std::nullopt);

  RelayView everything_wrong;
  everything_wrong.now_ms = 500;
  EXPECT_EQ(relay_refusal(key, served, everything_wrong), CommandFailure::kExpired);
  EXPECT_EQ(relay_refusal(command(InputEvent{E::Key{65, true}}, 100), served, good), CommandFailure::kExpired)
      << "expiry equal to now";
  EXPECT_EQ(relay_refusal(command(InputEvent{E::KeyChord{{17, 18, 46}}}, 200), served, good),
            CommandFailure::kUnsupportedDesktop);
  RelayView v = good;
  v.session_matches = false;
  EXPECT_EQ(relay_refusal(key, served, v), CommandFailure::kUnsupportedDesktop);
  v = good;
  v.current_target.reset();
  EXPECT_EQ(relay_refusal(key, served, v), CommandFailure::kUnsupportedDesktop);
  v = good;
  v.state = DesktopState::kLoginScreen;
  EXPECT_EQ(relay_refusal(key, served, v), CommandFailure::kUnsupportedDesktop);
  v.policy.allow_login_input = true;
  EXPECT_EQ(relay_refusal(key, served, v), std::nullopt);
}

// --- Server and client in one process ------------------------------------------

// This process plays the capture worker in console session 1 (a thread
// serves the pipe) and the service's worker (the client).
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_console_session(testing::signed_in_session(1));
    testing::place_this_process(testing::console_system_identity(1));
    pi::set_process_input_sink(sink_);
    platform::monitors::set_process_monitor_source(std::make_shared<platform::monitors::FixedMonitorSource>(
        std::vector<std::optional<platform::monitors::MonitorInfo>>{
            platform::monitors::MonitorInfo{{0, 0, 1920, 1080}}}));
    bounds_.set(DisplayBounds{0, 0, 1920, 1080});
  }
  void TearDown() override {
    core::request_stop(stop_);
    if (server_.joinable()) server_.join();
    pi::set_process_input_sink(nullptr);
    platform::monitors::set_process_monitor_source(nullptr);
  }
  void start_server(const WallClock* wall = nullptr) {
    server_ = std::thread([this, wall] {
      RelayServerEnvironment env;
      env.wall = wall;
      env.stop = &stop_;
      serve_input_broker(DesktopTarget::kActiveInputDesktop, bounds_, env);
    });
  }
  Result<CommandAck, CommandFailure> relay(const KeyCommand& c, RelayClientTimings timings = {}) {
    return send_to_interactive_helper(c, system_clocks(), timings);
  }

  testing::ScopedHostRoot host_;
  std::shared_ptr<pi::RecordingInputSink> sink_ = std::make_shared<pi::RecordingInputSink>();
  SharedCaptureBounds bounds_;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

TEST_F(Relay, AnAdmittedCommandIsInjectedAndAcknowledged) {
  start_server();
  auto ack = relay(command(InputEvent{E::MouseButtonAt{input_control::MouseButton::kLeft, true, 0, 0}}));
  ASSERT_TRUE(ack.ok()) << static_cast<int>(ack.error());
  EXPECT_EQ(*ack, (CommandAck{"cmd-1", "sess-1", CommandResult::kInjected, std::nullopt}));
  EXPECT_EQ(sink_->records().size(), 2u);

  // One client after another, each served in its own cycle.
  auto second = relay(command(InputEvent{E::Text{"ok"}}));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->result, CommandResult::kInjected);
  EXPECT_EQ(sink_->records().size(), 6u);
}

TEST_F(Relay, RefusalsComeBackAsAcknowledgementsOrAsUnsupportedDesktop) {
  // The capture worker's clock says the command has expired.
  FakeClock late(std::chrono::system_clock::time_point(std::chrono::milliseconds(kFarFuture + 1)));
  start_server(late.clocks().wall);
  auto expired = relay(command(InputEvent{E::Key{65, true}}));
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(*expired, input_control::rejected_command_ack("cmd-1", "sess-1", CommandFailure::kExpired));
  EXPECT_TRUE(sink_->calls().empty());
}

TEST_F(Relay, TheLockScreenWithoutPolicyIsUnsupportedDesktopAndAShortInsertIsSendInputFailed) {
  start_server();
  sink_->script_inserted({0});
  auto failed = relay(command(InputEvent{E::Key{65, true}}));
  ASSERT_TRUE(failed.ok()) << "passed on as received";
  EXPECT_EQ(failed->reason, CommandFailure::kSendInputFailed);

  sessions::Session locked = testing::signed_in_session(1);
  locked.lock_flags = sessions::kSessionStateLock;
  testing::use_console_session(locked);
  auto refused = relay(command(InputEvent{E::Key{65, true}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), CommandFailure::kUnsupportedDesktop);
}

TEST_F(Relay, TheSecureAttentionChordArrivingAtTheServerIsRefused) {
  start_server();
  np::PipeConnection pipe = open_relay_pipe();
  ASSERT_TRUE(pipe.valid());
  const std::string request = encode_input_request(command(InputEvent{E::KeyChord{{17, 18, 46}}})).value();
  ASSERT_TRUE(pipe.write(request).ok());
  auto reply = read_framed_message(pipe, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(decode_input_ack(*reply)->reason, CommandFailure::kUnsupportedDesktop);
}

TEST_F(Relay, AShortBodyKeepsTheServerReadingUntilTheClientGoes) {
  start_server();
  np::PipeConnection pipe = open_relay_pipe();
  ASSERT_TRUE(pipe.valid());
  ASSERT_TRUE(pipe.write(frame("{\"id\"", 40)).ok());
  char byte = 0;
  EXPECT_EQ(pipe.read(&byte, 1, std::chrono::steady_clock::now() + 100ms).error(), np::kErrorSemTimeout);
  pipe.close();
  EXPECT_TRUE(relay(command(InputEvent{E::Key{65, true}})).ok()) << "the next cycle serves again";
}

TEST_F(Relay, WithoutAServerTheClientRetriesForTheOpenWindowOnly) {
  FakeClock clock;
  clock.set_wall_ms(1000);
  auto unavailable = send_to_interactive_helper(command(InputEvent{E::Key{65, true}}), clock.clocks(), {});
  EXPECT_EQ(unavailable.error(), CommandFailure::kHelperUnavailable);
  EXPECT_EQ(clock.sleep_calls(), 18u) << "every 50 ms for 900 ms";

  FakeClock soon;
  soon.set_wall_ms(1000);
  auto expiring = send_to_interactive_helper(command(InputEvent{E::Key{65, true}}, 1120), soon.clocks(), {});
  EXPECT_EQ(expiring.error(), CommandFailure::kHelperUnavailable);
  EXPECT_EQ(soon.sleep_calls(), 3u) << "the command expired first";
}

TEST_F(Relay, ASlowServerIsWaitedForAndOneThatNeverAnswersEndsTheExchangeAtItsDeadline) {
  // A ten-unit text with a 100 ms base: the limit is 100 ms plus 60 ms a
  // unit, room for a server that types at a third of its usual speed. A
  // command that expires sooner ends the exchange at its expiry.
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> answer_after;
    std::chrono::milliseconds base;
    std::optional<std::chrono::milliseconds> expires_in;
  };
  for (const Case& c : {Case{"slow", 400ms, 100ms, std::nullopt}, Case{"mute", std::nullopt, 100ms, std::nullopt},
                        Case{"mute, expiring first", std::nullopt, 60s, 700ms}}) {
    SCOPED_TRACE(c.what);
    RelayClientTimings timings;
    timings.exchange_base = c.base;
    np::PipeServerOptions options;
    options.sddl = std::string(kInputRelayPipeSddl);
    auto server = np::PipeServer::create(kInputRelayPipeName, options);
    ASSERT_TRUE(server.ok());
    const std::uint64_t now_ms = unix_now_ms(*system_clocks().wall);
    const KeyCommand text =
        command(InputEvent{E::Text{"abcdefghij"}}, c.expires_in ? now_ms + c.expires_in->count() : kFarFuture);
    std::thread serve([&] {
      auto pipe = server->connect(&stop_);
      if (!pipe) return;
      const auto request = read_framed_message(*pipe, std::chrono::steady_clock::now() + 5s);
      if (c.answer_after && request) {
        std::this_thread::sleep_for(*c.answer_after);
        const auto reply = encode_input_ack({text.id, text.session_id, CommandResult::kInjected, std::nullopt});
        (void)pipe->write(reply.value(), std::chrono::steady_clock::now() + 5s);
      }
      char b;
      while (pipe->read(&b, 1, std::chrono::steady_clock::now() + 5s).value_or(0) > 0) {
      }
    });
    const auto start = std::chrono::steady_clock::now();
    auto answered = relay(text, timings);
    const auto took = std::chrono::steady_clock::now() - start;
    serve.join();
    if (c.answer_after) {
      ASSERT_TRUE(answered) << static_cast<int>(answered.error());
      EXPECT_EQ(answered->result, CommandResult::kInjected);
    } else {
      EXPECT_EQ(answered.error(), CommandFailure::kHelperUnavailable);
      EXPECT_GE(took, c.expires_in ? 400ms : 700ms);
      EXPECT_LT(took, c.expires_in ? 10s : 3s);
    }
  }
}

TEST_F(Relay, AServerThatIsNotLocalSystemInTheConsoleSessionHearsNothing) {
  for (const auto& squatter : {testing::console_user_identity(testing::signed_in_session(1)),
                               testing::console_system_identity(0)}) {
    testing::place_this_process(squatter);
    np::PipeServerOptions options;
    options.sddl = "D:P(A;;GA;;;WD)";
    auto server = np::PipeServer::create(kInputRelayPipeName, options);
    ASSERT_TRUE(server.ok());
    std::string heard;
    std::thread listen([&] {
      auto c = server->connect(&stop_);
      if (!c) return;
      char buffer[64];
      for (;;) {
        auto n = c->read(buffer, sizeof buffer, std::chrono::steady_clock::now() + 2s);
        if (!n || *n == 0) break;
        heard.append(buffer, *n);
      }
    });
    auto refused = relay(command(InputEvent{E::Text{"secret"}}));
    EXPECT_EQ(refused.error(), CommandFailure::kHelperUnavailable);
    listen.join();
    EXPECT_EQ(heard, "") << "nothing was written to it";
  }
}

// --- Secure attention ------------------------------------------------------

class SecureAttention : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_console_session(testing::signed_in_session(1));
    testing::place_this_process(platform::tokens::service_identity());
    ASSERT_TRUE(platform::system_libraries::install_system_library(u"sas.dll").ok());
  }
  static void generation(std::optional<std::uint32_t> value) {
    namespace reg = platform::registry;
    const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
    if (value) {
      ASSERT_TRUE(reg::seed::dword_value(reg::RootKey::kLocalMachine, key, "SoftwareSASGeneration", *value).ok());
    } else {
      ASSERT_TRUE(reg::seed::key(reg::RootKey::kLocalMachine, key).ok());
    }
  }
  Result<CommandAck, CommandFailure> raise(std::uint64_t expires = kFarFuture) {
    return send_to_interactive_helper(command(InputEvent{E::KeyChord{{17, 18, 46}}}, expires), clock_.clocks(), {});
  }

  testing::ScopedHostRoot host_;
  FakeClock clock_;
};

TEST_F(SecureAttention, RaisedOnlyWhereThePolicyLetsServicesGenerateIt) {
  const std::pair<std::optional<std::uint32_t>, bool> cases[] = {
      {std::nullopt, false}, {0, false}, {1, true}, {2, false}, {3, true}, {4, false}};
  std::size_t raised = 0;
  for (const auto& [value, allowed] : cases) {
    generation(value);
    auto result = raise();
    if (allowed) {
      ASSERT_TRUE(result.ok()) << *value;
      EXPECT_EQ(*result, (CommandAck{"cmd-1", "sess-1", CommandResult::kInjected, std::nullopt}));
      ++raised;
    } else {
      EXPECT_EQ(result.error(), CommandFailure::kUnsupportedDesktop) << value.value_or(99);
    }
    EXPECT_EQ(platform::system_libraries::send_sas_calls().size(), raised);
  }
  EXPECT_EQ(sessions::read_session_table().find(1)->input_desktop, std::u16string(u"Winlogon"));
  EXPECT_TRUE(platform::named_pipe::open_pipe(kInputRelayPipeName).error() != 0) << "no pipe was involved";
}

TEST_F(SecureAttention, RefusedOutsideTheServiceContextOrWithoutTheLibrary) {
  namespace reg = platform::registry;
  generation(1);
  EXPECT_EQ(raise(1).error(), CommandFailure::kExpired);
  {
    platform::tokens::ScopedImpersonation as_user(testing::console_user_token(testing::signed_in_session(1)));
    EXPECT_FALSE(is_secure_attention_service_context());
    EXPECT_EQ(raise().error(), CommandFailure::kUnsupportedDesktop);
  }
  testing::place_this_process(testing::console_system_identity(1));
  EXPECT_EQ(raise().error(), CommandFailure::kUnsupportedDesktop) << "LocalSystem, but not in session 0";
  testing::place_this_process(testing::console_user_identity(testing::signed_in_session(1)));
  EXPECT_EQ(raise().error(), CommandFailure::kUnsupportedDesktop) << "not LocalSystem";
  testing::place_this_process(platform::tokens::service_identity());
  EXPECT_TRUE(is_secure_attention_service_context());

  ASSERT_TRUE(sessions::update_session_table([](sessions::SessionTable& t) { t.console = 0; }).ok());
  EXPECT_EQ(raise().error(), CommandFailure::kUnsupportedDesktop) << "console in session 0";
  ASSERT_TRUE(sessions::update_session_table([](sessions::SessionTable& t) { t.console = 1; }).ok());

  ASSERT_TRUE(reg::seed::string_value(reg::RootKey::kLocalMachine,
                                      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                                      "SoftwareSASGeneration", "1")
                  .ok());
  EXPECT_EQ(raise().error(), CommandFailure::kUnsupportedDesktop) << "not a REG_DWORD";
  generation(1);
  ASSERT_TRUE(platform::system_libraries::remove_system_library(u"sas.dll").ok());
  EXPECT_EQ(raise().error(), CommandFailure::kSendInputFailed);
  EXPECT_TRUE(platform::system_libraries::send_sas_calls().empty());
}

}  // namespace
}  // namespace ostrel::core::input_broker
