// Performance telemetry: the sample bounds, the processor share, the console
// user and drive readings over a scripted host, and the worker's cycle with a
// fake transport against an Admin of the test's own.
#include "reports/performance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reports/inventory/performance_collector.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/polling.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/random.hpp"
#include "ostrel/platform/utf16.hpp"
#include "support/admin_side.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::performance {
namespace {

namespace platform = ostrel::platform;
namespace wi = inventory::windows_inventory;
using inventory::UserState;
using platform::drives::DriveType;
using platform::sessions::InfoClass;
using namespace std::chrono_literals;

constexpr const char* kBootId = "0f8fad5b-d9cb-469f-a165-70867728950e";

PerformanceSample valid_sample() {
  PerformanceSample s;
  s.boot_id = kBootId;
  s.sequence = 1;
  s.sampled_at_ms = 1700000000000;
  s.user_state = UserState::kInteractiveUser;
  s.current_user = "CORP\\ada";
  s.cpu_percent = 12.5;
  s.memory_total_bytes = 100;
  s.memory_available_bytes = 40;
  s.disks = std::vector<PerformanceDisk>{{"C:", 10, 4}};
  return s;
}

TEST(PerformanceSample, ValidateRefusesEverythingOutsideTheBounds) {
  struct Case {
    const char* name;
    void (*change)(PerformanceSample&);
    bool valid;
  };
  const Case cases[] = {
      {"as built", [](PerformanceSample&) {}, true},
      {"upper-case boot id", [](PerformanceSample& s) { s.boot_id = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }, true},
      {"all absent", [](PerformanceSample& s) {
         s.current_user.reset(); s.cpu_percent.reset(); s.memory_total_bytes.reset();
         s.memory_available_bytes.reset(); s.disks.reset(); s.user_state = UserState::kUnknown; }, true},
      {"boot id short", [](PerformanceSample& s) { s.boot_id.pop_back(); }, false},
      {"boot id dash misplaced", [](PerformanceSample& s) { std::swap(s.boot_id[8], s.boot_id[9]); }, false},
      {"boot id non-hex", [](PerformanceSample& s) { s.boot_id[0] = 'g'; }, false},
      {"sequence 0", [](PerformanceSample& s) { s.sequence = 0; }, false},
      {"cpu 100", [](PerformanceSample& s) { s.cpu_percent = 100.0; }, true},
      {"cpu above 100", [](PerformanceSample& s) { s.cpu_percent = 100.0001; }, false},
      {"cpu negative", [](PerformanceSample& s) { s.cpu_percent = -0.5; }, false},
      {"cpu NaN", [](PerformanceSample& s) { s.cpu_percent = std::nan(""); }, false},
      {"more available than total", [](PerformanceSample& s) { s.memory_available_bytes = 101; }, false},
      {"only available known", [](PerformanceSample& s) { s.memory_total_bytes.reset(); s.memory_available_bytes = 101; }, true},
      {"16 disks", [](PerformanceSample& s) { s.disks = std::vector<PerformanceDisk>(16, {"C:", 1, 1}); }, true},
      {"17 disks", [](PerformanceSample& s) { s.disks = std::vector<PerformanceDisk>(17, {"C:", 1, 1}); }, false},
      {"empty mount", [](PerformanceSample& s) { s.disks->at(0).mount.clear(); }, false},
      {"65-byte mount", [](PerformanceSample& s) { s.disks->at(0).mount = std::string(65, 'm'); }, false},
      {"C1 control in mount", [](PerformanceSample& s) { s.disks->at(0).mount = "C\xC2\x85"; }, false},
      {"free above total", [](PerformanceSample& s) { s.disks->at(0).free_bytes = 11; }, false},
      {"user without interactive state", [](PerformanceSample& s) { s.user_state = UserState::kNoUserOrLogin; }, false},
      {"user with two backslashes", [](PerformanceSample& s) { s.current_user = "A\\b\\c"; }, false},
  };
  for (const Case& c : cases) {
    PerformanceSample s = valid_sample();
    c.change(s);
    EXPECT_EQ(s.validate().ok(), c.valid) << c.name;
  }
}

TEST(PerformanceSample, CompactTextKeepsTheDeclaredOrderAndWritesNulls) {
  PerformanceSample s = valid_sample();
  s.cpu_percent.reset();
  s.disks.reset();
  EXPECT_EQ(s.compact_text().value(),
            std::string(R"({"boot_id":")") + kBootId +
                R"(","sequence":1,"sampled_at_ms":1700000000000,"user_state":"InteractiveUser",)"
                R"("current_user":"CORP\\ada","cpu_percent":null,"memory_total_bytes":100,)"
                R"("memory_available_bytes":40,"disks":null})");
}

TEST(PerformanceSample, ConsoleUserNames) {
  const std::pair<std::string, bool> cases[] = {
      {"CORP\\ada", true},           {"\\ada", false},   {"CORP\\", false}, {"ada", false},
      {"A\\b\\c", false},            {"", false},        {"C\\a\tb", false},
      {"D\\" + std::string(254, 'u'), true},             {"D\\" + std::string(255, 'u'), false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(valid_console_username(text), valid) << text;
}

TEST(CpuUtilization, ShareBetweenReadings) {
  CpuUtilization cpu;
  EXPECT_EQ(cpu.sample(100, 400, 100), std::nullopt);  // first reading
  EXPECT_EQ(cpu.sample(150, 500, 100), 50.0);           // 100 elapsed, 50 idle
  EXPECT_EQ(cpu.sample(150, 500, 100), std::nullopt);   // nothing elapsed
  EXPECT_EQ(cpu.sample(140, 600, 200), std::nullopt);   // idle went backwards
  EXPECT_EQ(cpu.sample(140, 700, 300), 100.0);          // and counts again from there
  EXPECT_EQ(cpu.sample(400, 750, 300), std::nullopt);   // more idle than elapsed
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  CpuUtilization overflow;
  (void)overflow.sample(0, 0, 0);
  EXPECT_EQ(overflow.sample(0, max, 1), std::nullopt);
}

TEST(PerformanceSequence, NumbersFromOneUnderAVersion4BootId) {
  auto seq = PerformanceSequence::create();
  ASSERT_TRUE(seq.ok());
  const std::string& id = seq->boot_id();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(seq->next({}, 5).sequence, 1u);
  EXPECT_EQ(seq->next({}, 6).sequence, 2u);
  EXPECT_NE(PerformanceSequence::create()->boot_id(), id);

  platform::simulate_random_failure(true);
  auto failed = PerformanceSequence::create();
  platform::simulate_random_failure(false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, PerformanceError::Kind::kRandomnessUnavailable);
}

std::vector<std::uint8_t> utf16_buffer(std::u16string_view text, bool nul = true) {
  std::vector<std::uint8_t> bytes = platform::utf16::le_bytes(text);
  if (nul) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// A host whose every reading the test sets.
class ScriptedHost : public wi::HostCalls {
 public:
  std::uint32_t active_console_session_id() const override { return console; }
  std::optional<std::vector<std::uint8_t>> session_information(std::uint32_t, InfoClass info) const override {
    auto it = wts.find(info);
    if (it == wts.end()) return std::nullopt;
    return it->second;
  }
  std::optional<platform::SystemTimes> system_times() const override {
    if (times.empty()) return std::nullopt;
    auto t = times.front();
    times.erase(times.begin());
    return t;
  }
  std::optional<platform::MemoryStatus> memory_status() const override { return memory; }
  std::uint32_t logical_drives() const override { return drives; }
  DriveType drive_type(std::string_view root) const override {
    return root == "D:\\" ? DriveType::kCdrom : DriveType::kFixed;
  }
  std::optional<platform::drives::DiskSpace> disk_free_space(std::string_view root) const override {
    if (root == "E:\\") return std::nullopt;
    return platform::drives::DiskSpace{1, 1000, static_cast<std::uint64_t>(root[0])};
  }

  std::uint32_t console = 1;
  std::map<InfoClass, std::vector<std::uint8_t>> wts = {
      {InfoClass::kUserName, utf16_buffer(u"ada")}, {InfoClass::kDomainName, utf16_buffer(u"CORP")}};
  mutable std::vector<platform::SystemTimes> times = {{100, 400, 100}, {150, 500, 100}};
  std::optional<platform::MemoryStatus> memory = platform::MemoryStatus{10, 1000, 400};
  std::uint32_t drives = 0b11111;  // A: to E:
};

TEST(PerformanceCollector, FirstSampleHasNoProcessorShareAndTheSecondHas) {
  ScriptedHost host;
  FakeClock clock;
  auto collector = wi::PerformanceCollector::create(host, *clock.clocks().wall);
  ASSERT_TRUE(collector.ok());
  PerformanceSample first = collector->sample();
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.cpu_percent, std::nullopt);
  EXPECT_EQ(first.sampled_at_ms, clock.wall_ms());
  EXPECT_EQ(first.user_state, UserState::kInteractiveUser);
  EXPECT_EQ(first.current_user, "CORP\\ada");
  EXPECT_EQ(first.memory_total_bytes, 1000u);
  EXPECT_EQ(first.memory_available_bytes, 400u);
  // D: is no fixed drive, E: cannot be measured.
  ASSERT_TRUE(first.disks.has_value());
  EXPECT_EQ(*first.disks, (std::vector<PerformanceDisk>{{"A:", 1000, 'A'}, {"B:", 1000, 'B'}, {"C:", 1000, 'C'}}));
  EXPECT_TRUE(first.validate().ok());
  PerformanceSample second = collector->sample();
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_EQ(second.boot_id, first.boot_id);
  EXPECT_EQ(second.cpu_percent, 50.0);
  // A failed reading leaves the share out and the failing members null.
  host.memory.reset();
  PerformanceSample third = collector->sample();
  EXPECT_EQ(third.cpu_percent, std::nullopt);
  EXPECT_EQ(third.memory_total_bytes, std::nullopt);
  EXPECT_EQ(third.memory_available_bytes, std::nullopt);
}

TEST(PerformanceCollector, ConsoleUserStates) {
  struct Case {
    const char* name;
    std::uint32_t console;
    std::optional<std::vector<std::uint8_t>> user;
    std::optional<std::vector<std::uint8_t>> domain;
    UserState state;
    std::optional<std::string> current_user;
  };
  const Case cases[] = {
      {"no console session", 0xFFFFFFFF, utf16_buffer(u"ada"), utf16_buffer(u"CORP"), UserState::kNoUserOrLogin, {}},
      {"user name query fails", 1, std::nullopt, utf16_buffer(u"CORP"), UserState::kUnknown, {}},
      {"nobody signed in", 1, utf16_buffer(u""), utf16_buffer(u"CORP"), UserState::kNoUserOrLogin, {}},
      {"signed in", 1, utf16_buffer(u"ada"), utf16_buffer(u"CORP"), UserState::kInteractiveUser, "CORP\\ada"},
      {"no NUL in the buffer", 1, utf16_buffer(u"ada", false), utf16_buffer(u"CORP"), UserState::kInteractiveUser, "CORP\\ada"},
      {"empty domain", 1, utf16_buffer(u"ada"), utf16_buffer(u""), UserState::kInteractiveUser, {}},
      {"domain query fails", 1, utf16_buffer(u"ada"), std::nullopt, UserState::kInteractiveUser, {}},
      {"backslash in the user name", 1, utf16_buffer(u"a\\b"), utf16_buffer(u"CORP"), UserState::kInteractiveUser, {}},
      {"odd buffer", 1, std::vector<std::uint8_t>{'a', 0, 'b'}, utf16_buffer(u"CORP"), UserState::kUnknown, {}},
      {"one byte", 1, std::vector<std::uint8_t>{0}, utf16_buffer(u"CORP"), UserState::kUnknown, {}},
      {"control character", 1, utf16_buffer(u"a\u0085b"), utf16_buffer(u"CORP"), UserState::kUnknown, {}},
      {"unpaired surrogate", 1, utf16_buffer(u"a\xD800"), utf16_buffer(u"CORP"), UserState::kUnknown, {}},
      {"name over 256 bytes", 1, utf16_buffer(std::u16string(257, u'u')), utf16_buffer(u"CORP"), UserState::kUnknown, {}},
  };
  for (const Case& c : cases) {
    ScriptedHost host;
    host.console = c.console;
    host.wts.clear();
    if (c.user) host.wts[InfoClass::kUserName] = *c.user;
    if (c.domain) host.wts[InfoClass::kDomainName] = *c.domain;
    FakeClock clock;
    auto collector = wi::PerformanceCollector::create(host, *clock.clocks().wall);
    const PerformanceObservation o = collector->observe();
    EXPECT_EQ(o.user_state, c.state) << c.name;
    EXPECT_EQ(o.current_user, c.current_user) << c.name;
  }
}

TEST(PerformanceCollector, DriveListLimits) {
  ScriptedHost host;
  FakeClock clock;
  host.drives = 0;
  EXPECT_EQ(wi::PerformanceCollector::create(host, *clock.clocks().wall)->observe().disks, std::nullopt);
  host.drives = (1u << 26) - 1;  // A: to Z:, D: and E: left out
  auto disks = wi::PerformanceCollector::create(host, *clock.clocks().wall)->observe().disks;
  ASSERT_TRUE(disks.has_value());
  ASSERT_EQ(disks->size(), kMaxDisks);
  EXPECT_EQ(disks->front().mount, "A:");
  EXPECT_EQ(disks->back().mount, "R:");
}

TEST(PerformancePublisher, SampleUrlAndDeviceIdentifier) {
  struct Case {
    const char* endpoint;
    const char* device;
    const char* url;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://cp.example/api/v2/agents/heartbeat", "dev-1.a_B", "https://cp.example/api/v2/agents/dev-1.a_B/performance"},
      {"https://cp.example/agents/heartbeat", "dev", "https://cp.example/agents/dev/performance"},
      {"https://cp.example/api/v2/agents/heartbeat", "dev/1", nullptr},
      {"https://cp.example/api/v2/agents/heartbeat", "dev 1", nullptr},
      {"https://cp.example/api/v2/agents/heartbeat", "", nullptr},
      {"https://cp.example/heartbeat", "dev", nullptr},
  };
  for (const Case& c : cases) {
    auto publisher = PerformancePublisher::create(c.endpoint, c.device);
    EXPECT_EQ(publisher.ok(), c.url != nullptr) << c.endpoint << " " << c.device;
    if (publisher && c.url) {
      EXPECT_EQ(publisher->sample_url, c.url);
    }
  }
}

class FakeSampleTransport final : public PerformanceSampleTransport {
 public:
  using Handler = std::function<Result<HeartbeatReply, std::string>(std::string_view url, std::string_view body)>;
  Result<HeartbeatReply, std::string> post_json(std::string_view url, std::string_view body,
                                                std::string_view) override {
    ++posts;
    if (during_post) during_post();
    return handler(url, body);
  }
  Handler handler;
  std::function<void()> during_post;
  std::atomic<int> posts{0};
};

// A real sleeper that stops the run after the test's limit of sleeps.
class CountingSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds d) override {
    slept += d;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(d, 1ms));
  }
  std::chrono::nanoseconds slept{0};
};

class PerformanceWorker : public ::testing::Test {
 protected:
  static constexpr const char* kDevice = "device-7";
  static constexpr const char* kEndpoint = "https://cp.example/api/v2/agents/heartbeat";
  static constexpr const char* kPath = "/api/v2/agents/device-7/performance";

  std::vector<std::string> log_lines() const {
    const auto path = root_.program_data() / "Ostrel" / "agent.log";
    std::vector<std::string> lines;
    if (!std::filesystem::exists(path)) return lines;
    const std::string text = testing::read_file(path);
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      lines.push_back(line.substr(line.find(' ') + 1));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return lines;
  }

  // The fake transport and host, the fake wall clock and the counting sleeper.
  PerformanceWorkerOptions options() {
    PerformanceWorkerOptions options;
    options.transport = transport_;
    options.host_calls = &host_;
    options.clocks = clock_.clocks();
    options.clocks.sleeper = &sleeper_;
    return options;
  }

  // Runs the worker on its thread until `posts` posts were made, then stops it.
  void run_until_posts(int posts, const AgentCredentials& credentials) {
    std::atomic<bool> stop{false};
    const PerformanceWorkerOptions options = this->options();
    std::thread worker([&] { run_performance_worker(kEndpoint, kDevice, credentials, stop, options); });
    for (int i = 0; i < 5000 && transport_->posts.load() < posts; ++i) std::this_thread::sleep_for(1ms);
    core::request_stop(stop);
    worker.join();
  }

  testing::ScopedHostRoot root_;
  FakeClock clock_;
  CountingSleeper sleeper_;
  ScriptedHost host_;
  std::shared_ptr<FakeSampleTransport> transport_ = std::make_shared<FakeSampleTransport>();
};

TEST_F(PerformanceWorker, PostsSealedSamplesAndJudgesTheReplies) {
  testing::AdminSide admin(clock_, kDevice, "admin-signing-1");
  std::vector<std::string> opened;
  int n = 0;
  transport_->handler = [&](std::string_view url, std::string_view body) -> Result<HeartbeatReply, std::string> {
    EXPECT_EQ(url, std::string("https://cp.example") + kPath);
    const Bytes plain = admin.open_request(kPath, body);
    opened.emplace_back(plain.begin(), plain.end());
    switch (n++) {
      case 0: return HeartbeatReply{admin.sealed_reply(kPath, 200, "{}", "m-0"), 200};
      case 1: return HeartbeatReply{"", 204};
      case 2: return HeartbeatReply{"", 200};
      case 3: return HeartbeatReply{admin.sealed_reply(kPath, 500, "{}", "m-3"), 200};
      case 4: return fail(std::string("connection refused"));
      default: return HeartbeatReply{admin.sealed_reply(kPath, 200, "{}", "m-" + std::to_string(n)), 200};
    }
  };
  run_until_posts(6, admin.credentials());
  ASSERT_GE(opened.size(), 6u);
  for (std::size_t i = 0; i < opened.size(); ++i) {
    auto plain = json::parse(opened[i]);
    ASSERT_TRUE(plain.ok()) << opened[i];
    const json::Value* sample = plain->find("payload");
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->find("sequence")->as_number().as_u64(), i + 1);
    // The sealing carries the members in byte order of their keys.
    EXPECT_EQ(sample->as_object().front().key, "boot_id");
    EXPECT_EQ(sample->as_object()[1].key, "cpu_percent");
  }
  const auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kSampleNotAccepted)), 4) << ::testing::PrintToString(lines);
  // First wait: the device's phase within 10 s; then 10 s and up to 250 ms per cycle.
  const auto initial = AdaptivePoll::phase(kDevice, "performance-initial", kInitialPhaseSpan);
  EXPECT_GE(sleeper_.slept, initial + 5 * std::chrono::nanoseconds(kSampleInterval));
}

TEST_F(PerformanceWorker, WithoutATokenNothingIsSentAndNumbersAreUsedUp) {
  testing::TempDir data;
  auto credentials = AgentCredentials::open(data.path(), clock_.clocks());
  ASSERT_TRUE(credentials.ok());
  std::atomic<bool> stop{false};
  const PerformanceWorkerOptions options = this->options();
  std::thread worker([&] { run_performance_worker(kEndpoint, kDevice, *credentials, stop, options); });
  for (int i = 0; i < 5000 && log_lines().size() < 3; ++i) std::this_thread::sleep_for(1ms);
  core::request_stop(stop);
  worker.join();
  EXPECT_EQ(transport_->posts.load(), 0);
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line, kSampleNotAccepted);
}

TEST_F(PerformanceWorker, ConfigurationAndSamplerFailuresEndTheWorkerAtOnce) {
  testing::TempDir data;
  auto credentials = AgentCredentials::open(data.path(), clock_.clocks());
  std::atomic<bool> stop{false};
  run_performance_worker(kEndpoint, "device 7", *credentials, stop);
  run_performance_worker("https://cp.example/agents", kDevice, *credentials, stop);
  platform::simulate_random_failure(true);
  run_performance_worker(kEndpoint, kDevice, *credentials, stop);
  platform::simulate_random_failure(false);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{std::string(kConfigurationRejected),
                                                   std::string(kConfigurationRejected),
                                                   std::string(kSamplerUnavailable)}));
}

TEST_F(PerformanceWorker, StopDuringAWaitEndsTheRunWithinAboutOneHundredMilliseconds) {
  testing::TempDir data;
  auto credentials = AgentCredentials::open(data.path(), clock_.clocks());
  std::atomic<bool> stop{false};
  std::thread worker([&] { run_performance_worker(kEndpoint, "x", *credentials, stop); });
  std::this_thread::sleep_for(200ms);
  const auto asked = std::chrono::steady_clock::now();
  core::request_stop(stop);
  worker.join();
  // The wait is sliced at 100 ms; a run that waited out its interval would take
  // far longer, so a loaded machine gets a second of slack.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

}  // namespace
}  // namespace ostrel::core::performance
