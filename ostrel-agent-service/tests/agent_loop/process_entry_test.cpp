#include "agent_loop/process_entry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "session_host/capture_helper.hpp"

namespace ostrel::service {
namespace {

// Entries that record what `run_process` did with them.
struct Recorder {
  int service_runs = 0;
  int cua_runs = 0;
  int support_runs = 0;
  bool role_succeeds = true;
  std::optional<std::string> dispatcher_error;
  std::optional<CaptureHelperArguments> helper;
  std::optional<CaptureWorkerArguments> worker;
  std::vector<std::string> lines;

  ProcessEntries entries() {
    ProcessEntries e;
    e.run_cua_worker = [this] { ++cua_runs; return role_succeeds; };
    e.run_support_ui = [this] { ++support_runs; return role_succeeds; };
    e.run_capture_helper = [this](const std::string& endpoint, bool cpu_safe) {
      helper = CaptureHelperArguments{endpoint, cpu_safe};
    };
    e.run_capture_worker = [this](const CaptureWorkerArguments& a) { worker = a; };
    e.normalize_capture_control_endpoint = [](std::string_view base) {
      return normalize_capture_control_endpoint(base);
    };
    e.run_service_dispatcher = [this]() -> Status<std::string> {
      ++service_runs;
      if (dispatcher_error) return fail(*dispatcher_error);
      return {};
    };
    e.log = [this](std::string_view line) { lines.emplace_back(line); };
    return e;
  }
};

std::vector<std::string> command(std::vector<std::string> args) {
  args.insert(args.begin(), "ostrel-agent-service.exe");
  return args;
}

// "Default" encoded, and a full set of valid worker values after it.
const std::string kDefaultHex = "44656661756c74";
std::vector<std::string> worker_values() { return {kDefaultHex, "4242", "7", "19", "1", "500", "600"}; }

TEST(ProcessEntryModes, FirstArgumentSelectsModeExactly) {
  struct Case {
    std::vector<std::string> args;
    ProcessMode mode;
  };
  const Case cases[] = {
      {{}, ProcessMode::kService},
      {{"--CUA-WORKER"}, ProcessMode::kService},
      {{"--service"}, ProcessMode::kService},
      {{""}, ProcessMode::kService},
      {{"--cua-worker"}, ProcessMode::kCuaWorker},
      {{"--support-ui"}, ProcessMode::kSupportUi},
      {{"--capture-helper"}, ProcessMode::kCaptureHelper},
      {{"--capture-worker"}, ProcessMode::kCaptureWorker},
      {{"--capture-worker "}, ProcessMode::kService},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_mode(command(c.args)), c.mode) << (c.args.empty() ? "<none>" : c.args[0]);
  }
}

TEST(ProcessEntryModes, ServiceModeExitsZeroAndLogsDispatcherFailure) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--CUA-WORKER"}, std::vector<std::string>{"x", "y"}}) {
    Recorder r;
    EXPECT_EQ(run_process(command(args), r.entries()), 0);
    EXPECT_EQ(r.service_runs, 1);
    EXPECT_TRUE(r.lines.empty());
  }
  Recorder r;
  r.dispatcher_error = "The service process could not connect to the service controller.";
  EXPECT_EQ(run_process(command({}), r.entries()), 0);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0],
            "Ostrel service dispatcher failed: The service process could not connect to the service controller.");
}

TEST(ProcessEntryModes, StdioRolesTakeNoArgumentsAndReportTheirOutcome) {
  struct Case {
    std::vector<std::string> args;
    bool role_succeeds;
    int exit_code;
    int cua_runs;
    int support_runs;
  };
  const Case cases[] = {
      {{"--cua-worker"}, true, 0, 1, 0},
      {{"--cua-worker"}, false, 1, 1, 0},
      {{"--support-ui"}, true, 0, 0, 1},
      {{"--support-ui"}, false, 1, 0, 1},
      {{"--cua-worker", "extra"}, true, 1, 0, 0},
      {{"--support-ui", ""}, true, 1, 0, 0},
      {{"--support-ui", "a", "b"}, true, 1, 0, 0},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.role_succeeds = c.role_succeeds;
    EXPECT_EQ(run_process(command(c.args), r.entries()), c.exit_code) << c.args.size() << " " << c.args[0];
    EXPECT_EQ(r.cua_runs, c.cua_runs);
    EXPECT_EQ(r.support_runs, c.support_runs);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(r.service_runs, 0);
  }
}

TEST(ProcessEntryIntegers, UnsignedParse) {
  struct Case {
    std::string text;
    std::uint64_t max;
    unsigned base;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 255, 10, 0},         {"+0", 255, 10, 0},     {"007", 255, 10, 7},
      {"255", 255, 10, 255},     {"256", 255, 10, {}},   {"", 255, 10, {}},
      {"+", 255, 10, {}},        {"-1", 255, 10, {}},    {"1 ", 255, 10, {}},
      {"1a", 255, 10, {}},       {"ff", 255, 16, 255},   {"FF", 255, 16, 255},
      {"+f", 255, 16, 15},       {"g0", 255, 16, {}},    {"0x1", 255, 16, {}},
      {"100", 255, 16, {}},      {"18446744073709551615", UINT64_MAX, 10, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, 10, {}},
      {"99999999999999999999", UINT64_MAX, 10, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_unsigned(c.text, c.max, c.base), c.value) << c.text << " base " << c.base;
  }
}

TEST(ProcessEntryCaptureHelper, ArgumentTable) {
  const std::string base = "https://gateway.example.com/api/v2";
  struct Case {
    std::vector<std::string> after_switch;
    std::optional<CaptureHelperArguments> runs;  // nothing: refused
    std::string line;
  };
  const Case cases[] = {
      {{}, std::nullopt, "capture helper refused missing or unsupported desktop argument"},
      {{"active"}, std::nullopt, "capture helper refused missing or unsupported desktop argument"},
      {{"Active", base}, std::nullopt, "capture helper refused missing or unsupported desktop argument"},
      {{"winlogon", base}, std::nullopt, "capture helper refused missing or unsupported desktop argument"},
      {{"active", "not a url"}, std::nullopt, "capture helper refused an invalid Gateway endpoint"},
      {{"active", "http://gateway.example.com"}, std::nullopt, "capture helper refused an invalid Gateway endpoint"},
      {{"active", base}, CaptureHelperArguments{base, false}, ""},
      {{"active", base + "/"}, CaptureHelperArguments{base, false}, ""},
      {{"active", base, "--cpu-safe-mode"}, CaptureHelperArguments{base, true}, ""},
      {{"active", base, "x", "--cpu-safe-mode", "y"}, CaptureHelperArguments{base, true}, ""},
      {{"active", base, "--CPU-SAFE-MODE", "--cpu-safe"}, CaptureHelperArguments{base, false}, ""},
      // In the API base position the flag is the API base, and no URL.
      {{"active", "--cpu-safe-mode"}, std::nullopt, "capture helper refused an invalid Gateway endpoint"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--capture-helper"};
    args.insert(args.end(), c.after_switch.begin(), c.after_switch.end());
    Recorder r;
    EXPECT_EQ(run_process(command(args), r.entries()), 0);
    EXPECT_EQ(r.helper, c.runs) << args.size();
    if (c.runs) {
      EXPECT_TRUE(r.lines.empty());
    } else {
      EXPECT_EQ(r.lines, std::vector<std::string>{c.line});
    }
  }
}

TEST(ProcessEntryCaptureHelper, FlagInBasePositionIsTakenAsTheBase) {
  std::string seen;
  auto parsed = parse_capture_helper_arguments(std::vector<std::string>{"active", "--cpu-safe-mode"},
                                               [&](std::string_view base) -> std::optional<std::string> {
                                                 seen = base;
                                                 return std::string(base);
                                               });
  ASSERT_TRUE(parsed);
  EXPECT_EQ(seen, "--cpu-safe-mode");
  EXPECT_FALSE(parsed->cpu_safe_mode);
}

TEST(ProcessEntryCaptureHelper, EndpointNormalisation) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://gw.example.com", "https://gw.example.com"},
      {"https://gw.example.com/", "https://gw.example.com"},
      {"https://gw.example.com/api/v2", "https://gw.example.com/api/v2"},
      {"https://gw.example.com/api/v2/", "https://gw.example.com/api/v2"},
      {"https://127.0.0.1:8443/api/v2", "https://127.0.0.1:8443/api/v2"},
      {"https://gw.example.com//", std::nullopt},  // only one "/" is dropped
      {"/api/v2", std::nullopt},
      {"", std::nullopt},
      {"https://gw.example.com/api", std::nullopt},
      {"https://gw.example.com/api/v2/api/v2", std::nullopt},
  };
  for (const auto& [base, expected] : cases) {
    EXPECT_EQ(normalize_capture_control_endpoint(base), expected) << base;
  }
}

TEST(ProcessEntryCaptureWorker, ArgumentTable) {
  auto with = [](std::size_t position, std::string text) {
    auto values = worker_values();
    values[position] = std::move(text);
    return values;
  };
  const CaptureWorkerArguments expected{"Default", 4242, 7, 19, true, 500, 600};
  struct Case {
    std::string name;
    std::vector<std::string> values;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"all valid", worker_values(), true},
      {"flag 2", with(4, "2"), false},
      {"flag 256", with(4, "256"), false},
      {"flag 01", with(4, "01"), true},
      {"flag +1", with(4, "+1"), true},
      {"flag ++1", with(4, "++1"), false},
      {"flag -0", with(4, "-0"), false},
      {"handle in hex", with(5, "0x1f4"), false},
      {"handle with space", with(6, " 600"), false},
      {"handle empty", with(6, ""), false},
      {"handle +", with(6, "+"), false},
      {"handle max u64", with(6, "18446744073709551615"), true},
      {"handle over u64", with(6, "18446744073709551616"), false},
      {"pid max u32", with(1, "4294967295"), true},
      {"pid over u32", with(1, "4294967296"), false},
      {"generation leading zeros", with(2, "0007"), true},
      {"desktop odd length", with(0, "446"), false},
      {"desktop empty", with(0, ""), false},
      {"desktop upper-case hex", with(0, "44656661756C74"), true},
      {"desktop pair +4", with(0, "+4"), false},  // U+0004 is a control character
      {"desktop pair +A then 41", with(0, "41+A"), false},
      {"desktop not hex", with(0, "zz"), false},
      {"desktop invalid UTF-8", with(0, "c328"), false},
      {"desktop with slash", with(0, encode_desktop_name("a/b")), false},
      {"six values", {kDefaultHex, "4242", "7", "19", "1", "500"}, false},
      {"nine values", [] { auto v = worker_values(); v.push_back("x"); v.push_back("-1"); return v; }(), true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--capture-worker"};
    args.insert(args.end(), c.values.begin(), c.values.end());
    Recorder r;
    EXPECT_EQ(run_process(command(args), r.entries()), 0) << c.name;
    EXPECT_EQ(r.worker.has_value(), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_TRUE(r.lines.empty()) << c.name;
    } else {
      EXPECT_EQ(r.lines, std::vector<std::string>{"capture worker rejected invalid launch arguments"}) << c.name;
    }
  }
  Recorder r;
  std::vector<std::string> args{"--capture-worker"};
  for (const auto& v : worker_values()) args.push_back(v);
  ASSERT_EQ(run_process(command(args), r.entries()), 0);
  EXPECT_EQ(r.worker, expected);
}

TEST(ProcessEntryCaptureWorker, DecodedValuesLandInTheirPositions) {
  // Distinct values so a swapped pair of positions shows.
  auto parsed = parse_capture_worker_arguments(
      std::vector<std::string>{encode_desktop_name("Winlogon"), "1", "2", "3", "0", "4", "5"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->desktop, "Winlogon");
  EXPECT_EQ(parsed->helper_pid, 1u);
  EXPECT_EQ(parsed->generation, 2u);
  EXPECT_EQ(parsed->sequence_floor, 3u);
  EXPECT_FALSE(parsed->cpu_safe);
  EXPECT_EQ(parsed->control_read_handle, 4u);
  EXPECT_EQ(parsed->frame_write_handle, 5u);
}

TEST(ProcessEntryCaptureWorker, BuilderAndParserShareOnePositionTable) {
  const CaptureWorkerArguments cases[] = {
      {"Default", 4242, 7, 19, true, 500, 600},
      {"Winlogon", 0, 0, 0, false, 0, 0},
      {"Bürodesktop ☃", std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint64_t>::max(),
       123456789012345ull, true, 0x7FFFFFFFFFFFull, 1},
  };
  for (const CaptureWorkerArguments& values : cases) {
    std::vector<std::string> args = build_capture_worker_arguments(values);
    ASSERT_EQ(args.size(), 8u);
    args.insert(args.begin(), "ostrel-agent-service.exe");
    ASSERT_EQ(select_mode(args), ProcessMode::kCaptureWorker);
    Recorder r;
    EXPECT_EQ(run_process(args, r.entries()), 0);
    EXPECT_EQ(r.worker, values) << values.desktop;
  }
}

TEST(ProcessEntryDesktopName, EncodingIsLowercaseHexOfTheUtf8Bytes) {
  EXPECT_EQ(encode_desktop_name("Default"), "44656661756c74");
  EXPECT_EQ(encode_desktop_name("\xC3\xBC"), "c3bc");
  EXPECT_EQ(decode_desktop_name("c3bc"), std::optional<std::string>("\xC3\xBC"));
  EXPECT_EQ(decode_desktop_name("44656661756C74"), std::optional<std::string>("Default")) << "digits of either case";
  for (const char* bad : {"", "4", "+44", "4+4", "zz", "2f", "00", "c3", "2e2e"}) {
    EXPECT_EQ(decode_desktop_name(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace ostrel::service
