#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "operations/agent_lookup/performance_lookup.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::agent_lookup::windows_collect {
namespace {

using platform::drives::DiskSpace;
using platform::drives::DriveType;

std::string compact(const json::Value& v) {
  auto text = json::write_compact(v);
  EXPECT_TRUE(text.ok());
  return text.ok() ? std::move(text).value() : std::string();
}

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

// Scripted readings; records every call in order.
class FakeSources final : public PerformanceSources {
 public:
  std::deque<std::optional<platform::SystemTimes>> times;  // one per call; empty: fails
  std::optional<platform::MemoryStatus> memory = platform::MemoryStatus{42, 17'179'869'184ULL, 8'589'934'592ULL};
  std::uint32_t mask = 1u << 2;  // C:
  std::map<std::string, DriveType> types = {{"C:\\", DriveType::kFixed}};
  std::map<std::string, DiskSpace> spaces = {{"C:\\", DiskSpace{100, 1000, 200}}};
  std::optional<std::vector<platform::InterfaceRow>> interfaces = std::vector<platform::InterfaceRow>{};
  std::vector<std::string> calls;
  std::function<void(const std::string&)> on_call;

  std::optional<platform::SystemTimes> system_times() override {
    note("times");
    if (times.empty()) return std::nullopt;
    auto t = times.front();
    times.pop_front();
    return t;
  }
  std::optional<platform::MemoryStatus> memory_status() override {
    note("memory");
    return memory;
  }
  std::uint32_t logical_drives() override {
    note("drives");
    return mask;
  }
  DriveType drive_type(std::string_view root) override {
    const auto it = types.find(std::string(root));
    return it == types.end() ? DriveType::kNoRootDir : it->second;
  }
  std::optional<DiskSpace> disk_free_space(std::string_view root) override {
    const auto it = spaces.find(std::string(root));
    if (it == spaces.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::vector<platform::InterfaceRow>> interface_table() override {
    note("network");
    return interfaces;
  }

 private:
  void note(const std::string& call) {
    calls.push_back(call);
    if (on_call) on_call(call);
  }
};

platform::InterfaceRow row(std::uint64_t in, std::uint64_t out) {
  platform::InterfaceRow r;
  r.in_octets = in;
  r.out_octets = out;
  return r;
}

struct Harness {
  FakeClock clock;
  std::atomic<bool> stop{false};
  int authorize_calls = 0;
  int refuse_at_call = 0;  // 1-based; 0: never refuse

  OperationWatch watch() {
    OperationWatch w;
    w.expires_at_ms = clock.wall_ms() + 3'600'000;
    w.authorize = [this] {
      ++authorize_calls;
      return refuse_at_call == 0 || authorize_calls < refuse_at_call;
    };
    w.stop = &stop;
    w.clocks = clock.clocks();
    return w;
  }
};

constexpr const char* kFixedTail =
    R"x("definitions":{"cpu":"system busy percentage computed from GetSystemTimes deltas (kernel includes idle, user excludes idle)",)x"
    R"("disk":"logical drive total and free bytes at sample time",)"
    R"("memory":"physical bytes from GlobalMemoryStatusEx",)"
    R"("network":"interface cumulative ingress/egress octets from GetIfTable2"})";
constexpr const char* kUnits = R"("units":{"cpu":"percent","disk":"bytes","memory":"bytes","network":"bytes"})";

std::vector<std::uint64_t> timestamps(const json::Value& result) {
  std::vector<std::uint64_t> out;
  for (const json::Value& s : result.find("samples")->as_array()) out.push_back(*s.find("timestamp_ms")->as_number().as_u64());
  return out;
}

TEST(PerformanceLookup, ResultShapeWithEveryMetric) {
  FakeSources sources;
  sources.times = {platform::SystemTimes{1000, 5000, 3000}, platform::SystemTimes{1100, 5200, 3200}};
  // C: fixed, D: remote, E: fixed but not measurable, F: removable, Z: fixed.
  sources.mask = (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 25);
  sources.types = {{"C:\\", DriveType::kFixed}, {"D:\\", DriveType::kRemote}, {"E:\\", DriveType::kFixed},
                   {"F:\\", DriveType::kRemovable}, {"Z:\\", DriveType::kFixed}};
  sources.spaces = {{"C:\\", DiskSpace{100, 1000, 200}}, {"D:\\", DiskSpace{1, 2, 3}},
                    {"F:\\", DiskSpace{1, 2, 3}}, {"Z:\\", DiskSpace{18446744073709551615ULL, 18446744073709551615ULL, 7}}};
  sources.interfaces = std::vector<platform::InterfaceRow>{row(10, 20), row(30, 40)};
  Harness h;
  const std::uint64_t start = h.clock.wall_ms();
  auto result = performance(parse(R"({"metrics":["network","cpu","memory","disk"]})"), h.watch(), sources);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(compact(*result),
            std::string("{") + kFixedTail + R"(,"sample_interval_ms":1000,"samples":[{"metrics":{)"
            R"("cpu":{"definition":"system busy percentage computed from GetSystemTimes deltas over the requested interval",)"
                R"("status":"available","unit":"percent","value":75},)"
            R"("disk":{"definition":"capacity and free bytes for local fixed logical drives only; remote, removable, optical, and unmounted volumes are skipped",)"
                R"("drives":[{"available_bytes":100,"drive":"C:\\","free_bytes":200,"total_bytes":1000},)"
                R"({"available_bytes":18446744073709551615,"drive":"Z:\\","free_bytes":7,"total_bytes":18446744073709551615}],)"
                R"("status":"available","unit":"bytes"},)"
            R"("memory":{"available_physical_bytes":8589934592,"memory_load_percent":42,"status":"available",)"
                R"("total_physical_bytes":17179869184,"unit":"bytes"},)"
            R"("network":{"definition":"cumulative interface octet counters; counters may reset when interfaces restart; totals sum the first 64 interfaces",)"
                R"("in_octets":40,"interface_count":2,"out_octets":60,"status":"available","truncated":false,"unit":"cumulative_bytes"})"
            R"(},"timestamp_ms":)" + std::to_string(start + 1000) + R"(}],"status":"available",)" + kUnits + "}");
  // Measured in the order asked; one authorization before the sample and one after the processor wait.
  EXPECT_EQ(sources.calls, (std::vector<std::string>{"network", "times", "times", "memory", "drives"}));
  EXPECT_EQ(h.authorize_calls, 2);
}

TEST(PerformanceLookup, UnavailableReadings) {
  FakeSources sources;  // no processor readings at all
  sources.memory = std::nullopt;
  sources.interfaces = std::nullopt;
  sources.mask = 0;
  Harness h;
  auto result = performance(parse(R"({"metrics":["cpu","memory","network","disk"]})"), h.watch(), sources);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(compact(*result->find("samples")->as_array()[0].find("metrics")),
            R"({"cpu":{"status":"unavailable","unit":"percent"},)"
            R"("disk":{"definition":"capacity and free bytes for local fixed logical drives only; remote, removable, optical, and unmounted volumes are skipped","drives":[],"status":"available","unit":"bytes"},)"
            R"("memory":{"status":"unavailable"},"network":{"status":"unavailable"}})");
  // A failed first processor reading spends no interval.
  EXPECT_EQ(h.clock.sleep_calls(), 0u);

  // The second reading failing comes after the wait.
  FakeSources second_fails;
  second_fails.times = {platform::SystemTimes{1, 2, 3}};
  Harness h2;
  auto after_wait = performance(parse(R"({"metrics":["cpu"]})"), h2.watch(), second_fails);
  ASSERT_TRUE(after_wait.ok());
  EXPECT_EQ(compact(*after_wait->find("samples")->as_array()[0].find("metrics")),
            R"({"cpu":{"status":"unavailable","unit":"percent"}})");
  EXPECT_EQ(h2.clock.slept(), std::chrono::milliseconds(1000));
}

TEST(PerformanceLookup, SampleCountAndIntervalBounds) {
  struct Case {
    const char* arguments;
    std::size_t samples;
    std::uint64_t interval;
  };
  const Case cases[] = {
      {R"({"metrics":["memory"]})", 1, 1000},
      {R"({"metrics":["memory"],"samples":0})", 1, 1000},
      {R"({"metrics":["memory"],"samples":3})", 3, 1000},
      {R"({"metrics":["memory"],"samples":11})", 10, 1000},
      {R"({"metrics":["memory"],"samples":-2})", 1, 1000},
      {R"({"metrics":["memory"],"samples":"3"})", 1, 1000},
      {R"({"metrics":["memory"],"samples":2,"interval_ms":500})", 2, 1000},
      {R"({"metrics":["memory"],"samples":2,"interval_ms":2500})", 2, 2500},
      {R"({"metrics":["memory"],"samples":2,"interval_ms":10001})", 2, 10000},
      {R"({"metrics":["memory"],"samples":2,"interval_ms":99999999999999999999999})", 2, 10000},
      {R"({"metrics":["memory"],"samples":2,"interval_ms":2000.0})", 2, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    FakeSources sources;
    Harness h;
    auto result = performance(parse(c.arguments), h.watch(), sources);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result->find("sample_interval_ms")->as_number().as_u64(), c.interval);
    const auto stamps = timestamps(*result);
    ASSERT_EQ(stamps.size(), c.samples);
    for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_EQ(stamps[i] - stamps[i - 1], c.interval);
    // No wait after the last sample; one authorization per sample.
    EXPECT_EQ(h.clock.slept(), std::chrono::milliseconds(c.interval * (c.samples - 1)));
    EXPECT_EQ(h.authorize_calls, static_cast<int>(c.samples));
  }
}

TEST(PerformanceLookup, WaitsOvershootByAtMostOneSlice) {
  FakeSources sources;
  Harness h;
  auto result = performance(parse(R"({"metrics":["memory"],"samples":2,"interval_ms":1050})"), h.watch(), sources);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(h.clock.slept(), std::chrono::milliseconds(1100));
  EXPECT_EQ(h.clock.sleep_calls(), 11u);
}

TEST(PerformanceLookup, ProcessorSamplesCarryTheirOwnInterval) {
  FakeSources sources;
  for (int i = 0; i < 6; ++i) sources.times.push_back(platform::SystemTimes{0, 0, 0});
  Harness h;
  auto result = performance(parse(R"({"metrics":["cpu","memory"],"samples":3,"interval_ms":2000})"), h.watch(), sources);
  ASSERT_TRUE(result.ok());
  const auto stamps = timestamps(*result);
  const std::uint64_t start = h.clock.wall_ms() - 6000;
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{start + 2000, start + 4000, start + 6000}));
  // The memory reading of each sample follows the processor wait.
  EXPECT_EQ(sources.calls, (std::vector<std::string>{"times", "times", "memory", "times", "times", "memory",
                                                     "times", "times", "memory"}));
  EXPECT_EQ(h.authorize_calls, 6);  // before each sample and after each processor wait
  // Counters that stood still give 0.
  EXPECT_EQ(compact(*result->find("samples")->as_array()[0].find("metrics")->find("cpu")->find("value")), "0");
}

TEST(PerformanceLookup, MetricsListRules) {
  FakeSources sources;
  sources.memory = platform::MemoryStatus{1, 2, 3};
  int memory_reads = 0;
  sources.on_call = [&](const std::string& call) {
    if (call == "memory") sources.memory = platform::MemoryStatus{static_cast<std::uint32_t>(++memory_reads), 2, 3};
  };
  Harness h;
  // Non-strings are passed over; a name measured twice keeps the later reading.
  auto result = performance(parse(R"({"metrics":[1,"memory",null,"memory"]})"), h.watch(), sources);
  ASSERT_TRUE(result.ok());
  const json::Value& metrics = *result->find("samples")->as_array()[0].find("metrics");
  ASSERT_EQ(metrics.as_object().size(), 1u);
  EXPECT_EQ(*metrics.find("memory")->find("memory_load_percent")->as_number().as_u64(), 2u);

  FakeSources none;
  Harness h2;
  auto empty = performance(parse(R"({"metrics":[]})"), h2.watch(), none);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(compact(*empty->find("samples")->as_array()[0].find("metrics")), "{}");
}

TEST(PerformanceLookup, NetworkSumsTheFirst64Interfaces) {
  FakeSources sources;
  std::vector<platform::InterfaceRow> rows;
  for (int i = 0; i < 70; ++i) rows.push_back(row(1, 2));
  rows[69] = row(1'000'000, 1'000'000);  // beyond the first 64: not counted
  sources.interfaces = rows;
  Harness h;
  auto result = performance(parse(R"({"metrics":["network"]})"), h.watch(), sources);
  ASSERT_TRUE(result.ok());
  const json::Value& network = *result->find("samples")->as_array()[0].find("metrics")->find("network");
  EXPECT_EQ(*network.find("interface_count")->as_number().as_u64(), 64u);
  EXPECT_EQ(*network.find("in_octets")->as_number().as_u64(), 64u);
  EXPECT_EQ(*network.find("out_octets")->as_number().as_u64(), 128u);
  EXPECT_TRUE(network.find("truncated")->as_bool());

  // Every row counts, and the sums saturate.
  sources.interfaces = std::vector<platform::InterfaceRow>{row(18446744073709551615ULL, 5), row(1, 18446744073709551615ULL)};
  auto saturated = performance(parse(R"({"metrics":["network"]})"), h.watch(), sources);
  ASSERT_TRUE(saturated.ok());
  const json::Value& sums = *saturated->find("samples")->as_array()[0].find("metrics")->find("network");
  EXPECT_EQ(*sums.find("in_octets")->as_number().as_u64(), 18446744073709551615ULL);
  EXPECT_EQ(*sums.find("out_octets")->as_number().as_u64(), 18446744073709551615ULL);
  EXPECT_FALSE(sums.find("truncated")->as_bool());
}

TEST(PerformanceLookup, CpuBusyPercent) {
  using platform::SystemTimes;
  constexpr std::uint64_t kMax = 18446744073709551615ULL;
  struct Case {
    const char* label;
    SystemTimes first, second;
    double expected;
  };
  const Case cases[] = {
      {"counters stood still", {5, 10, 10}, {5, 10, 10}, 0.0},
      {"kernel includes idle", {0, 0, 0}, {50, 100, 50}, 100.0 * 100 / 150},
      {"all idle", {0, 0, 0}, {100, 100, 0}, 0.0},
      {"idle above the total counts as no busy time", {0, 0, 0}, {500, 100, 50}, 0.0},
      {"a backward counter is no change", {100, 500, 500}, {50, 400, 600}, 100.0},
      {"the total saturates", {0, 0, 0}, {0, kMax, 10}, 100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_DOUBLE_EQ(cpu_busy_percent(c.first, c.second), c.expected);
  }
}

TEST(PerformanceLookup, Failures) {
  using Arrange = std::function<void(Harness&, FakeSources&, OperationWatch&)>;
  struct Case {
    const char* label;
    const char* arguments;
    Arrange arrange;
    PerformanceLookupError expected;
  };
  const Arrange nothing = [](Harness&, FakeSources&, OperationWatch&) {};
  const Case cases[] = {
      {"no metrics", "{}", nothing, PerformanceLookupError::kInvalidArguments},
      {"metrics not an array", R"({"metrics":"cpu"})", nothing, PerformanceLookupError::kInvalidArguments},
      {"arguments not an object", R"(["cpu"])", nothing, PerformanceLookupError::kInvalidArguments},
      {"invalid arguments before the stop flag", R"({"metrics":{}})",
       [](Harness& h, FakeSources&, OperationWatch&) { core::request_stop(h.stop); }, PerformanceLookupError::kInvalidArguments},
      {"capital letters", R"({"metrics":["CPU"]})", nothing, PerformanceLookupError::kUnsupportedMetric},
      {"unknown name after a known one", R"({"metrics":["memory","gpu"]})", nothing,
       PerformanceLookupError::kUnsupportedMetric},
      {"stop before a sample", R"({"metrics":["memory"]})",
       [](Harness& h, FakeSources&, OperationWatch&) { core::request_stop(h.stop); }, PerformanceLookupError::kCancelled},
      {"expired before a sample", R"({"metrics":["memory"]})",
       [](Harness& h, FakeSources&, OperationWatch& w) { w.expires_at_ms = h.clock.wall_ms(); },
       PerformanceLookupError::kAuthorizationExpiredOrRevoked},
      {"refused before the first sample", R"({"metrics":["memory"]})",
       [](Harness& h, FakeSources&, OperationWatch&) { h.refuse_at_call = 1; },
       PerformanceLookupError::kAuthorizationExpiredOrRevoked},
      {"refused before the second sample", R"({"metrics":["memory"],"samples":2})",
       [](Harness& h, FakeSources&, OperationWatch&) { h.refuse_at_call = 2; },
       PerformanceLookupError::kAuthorizationExpiredOrRevoked},
      {"refused after the processor wait", R"({"metrics":["cpu"]})",
       [](Harness& h, FakeSources& s, OperationWatch&) {
         h.refuse_at_call = 2;
         s.times = {platform::SystemTimes{}, platform::SystemTimes{}};
       },
       PerformanceLookupError::kAuthorizationExpiredOrRevoked},
      {"stop during the processor wait", R"({"metrics":["cpu"]})",
       [](Harness& h, FakeSources& s, OperationWatch&) {
         s.times = {platform::SystemTimes{}, platform::SystemTimes{}};
         s.on_call = [&h](const std::string& call) { if (call == "times") core::request_stop(h.stop); };
       },
       PerformanceLookupError::kCancelledOrExpired},
      {"stop between samples", R"({"metrics":["memory"],"samples":2})",
       [](Harness& h, FakeSources& s, OperationWatch&) {
         s.on_call = [&h](const std::string&) { core::request_stop(h.stop); };
       },
       PerformanceLookupError::kCancelledOrExpired},
      {"grant expires during a wait", R"({"metrics":["memory"],"samples":2})",
       [](Harness& h, FakeSources&, OperationWatch& w) { w.expires_at_ms = h.clock.wall_ms() + 500; },
       PerformanceLookupError::kCancelledOrExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeSources sources;
    Harness h;
    OperationWatch watch = h.watch();
    c.arrange(h, sources, watch);
    auto result = performance(parse(c.arguments), watch, sources);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST(PerformanceLookup, StopDuringAWaitIsSeenWithinOneSlice) {
  FakeSources sources;
  sources.times = {platform::SystemTimes{}, platform::SystemTimes{}};
  Harness h;
  h.clock.set_real_pause(std::chrono::microseconds(0));
  // The flag is set 350 ms into the processor wait.
  int slices = 0;
  OperationWatch watch = h.watch();
  struct CountingSleeper final : Sleeper {
    Sleeper* inner;
    std::function<void()> each;
    void sleep_for(std::chrono::nanoseconds d) override {
      inner->sleep_for(d);
      each();
    }
  } sleeper;
  sleeper.inner = watch.clocks.sleeper;
  sleeper.each = [&] { if (++slices == 4) core::request_stop(h.stop); };
  watch.clocks.sleeper = &sleeper;
  auto result = performance(parse(R"({"metrics":["cpu"],"interval_ms":10000})"), watch, sources);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), PerformanceLookupError::kCancelledOrExpired);
  EXPECT_EQ(slices, 4);
  EXPECT_EQ(h.clock.slept(), std::chrono::milliseconds(400));
}

TEST(PerformanceLookup, ErrorTexts) {
  EXPECT_EQ(message(PerformanceLookupError::kInvalidArguments), "invalid_arguments");
  EXPECT_EQ(message(PerformanceLookupError::kCancelled), "cancelled");
  EXPECT_EQ(message(PerformanceLookupError::kAuthorizationExpiredOrRevoked), "authorization_expired_or_revoked");
  EXPECT_EQ(message(PerformanceLookupError::kCancelledOrExpired), "cancelled_or_expired");
  EXPECT_EQ(message(PerformanceLookupError::kUnsupportedMetric), "unsupported_metric");
}

TEST(PerformanceLookup, RealMachineReadings) {
  ostrel::testing::ScopedHostRoot host;  // the default drive table: C: in the host root
  Harness h;
  auto result = performance(parse(R"({"metrics":["cpu","memory","disk","network"],"samples":2})"), h.watch());
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->find("samples")->as_array().size(), 2u);
  const json::Value& metrics = *result->find("samples")->as_array()[1].find("metrics");
  ASSERT_EQ(metrics.find("cpu")->find("status")->as_string(), "available");
  const double busy = metrics.find("cpu")->find("value")->as_number().as_double();
  EXPECT_GE(busy, 0.0);
  EXPECT_LE(busy, 100.0);
  const json::Value& memory = *metrics.find("memory");
  ASSERT_EQ(memory.find("status")->as_string(), "available");
  const std::uint64_t total = *memory.find("total_physical_bytes")->as_number().as_u64();
  EXPECT_GT(total, 0u);
  EXPECT_LE(*memory.find("available_physical_bytes")->as_number().as_u64(), total);
  EXPECT_LE(*memory.find("memory_load_percent")->as_number().as_u64(), 100u);
  const json::Array& drives = metrics.find("disk")->find("drives")->as_array();
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].find("drive")->as_string(), "C:\\");
  EXPECT_GT(*drives[0].find("total_bytes")->as_number().as_u64(), 0u);
  const json::Value& network = *metrics.find("network");
  ASSERT_EQ(network.find("status")->as_string(), "available");
  EXPECT_EQ(network.find("unit")->as_string(), "cumulative_bytes");
}

}  // namespace
}  // namespace ostrel::core::agent_lookup::windows_collect
