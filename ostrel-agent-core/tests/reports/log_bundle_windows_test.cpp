#include "reports/log_bundle_windows/log_bundle_windows.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/system_metrics.hpp"
#include "ostrel/platform/windows_event_log.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::device_diagnostics::windows {
namespace {

namespace evt = platform::windows_event_log;
namespace sc = platform::service_control;
namespace reg = platform::registry;

std::string iso_hours_ago(int hours, std::string_view fraction = ".1234567Z") {
  const std::time_t t = std::time(nullptr) - hours * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text + std::string(fraction);
}

struct EventSpec {
  std::string channel = "System";
  std::string provider = "Service Control Manager";
  std::string event_id_tag = "<EventID Qualifiers='16384'>";
  std::string event_id = "7036";
  std::string record = "1";
  std::string time = iso_hours_ago(1);
  std::string data = "<Data Name='param1'>OstrelAgent</Data>";
};

std::string xml(const EventSpec& e) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='" + e.provider +
         "' Guid='{555908d1-a6d7-4695-8e1e-26931d2012f4}'/>" + e.event_id_tag + e.event_id +
         "</EventID><TimeCreated SystemTime='" + e.time + "'/><EventRecordID>" + e.record +
         "</EventRecordID><Channel>" + e.channel + "</Channel></System><EventData>" + e.data +
         "<Data Name='param2'>running</Data></EventData></Event>";
}

std::string compact(const json::Value& v) {
  auto text = json::write_canonical(v);
  EXPECT_TRUE(text.ok());
  return text ? *text : "";
}

std::vector<std::string> record_ids(const json::Value& document) {
  std::vector<std::string> ids;
  for (const auto& e : document.find("events")->as_array()) {
    ids.push_back(std::to_string(*e.find("record_id")->as_number().as_u64()));
  }
  return ids;
}

TEST(LogBundleXml, ElementAttributeAndTimestamp) {
  const std::string x = "<E><EventID Qualifiers='1'>7036</EventID><Channel>System</Channel>"
                        "<Provider Name=\"Service Control Manager\" Guid='x'/><TimeCreated SystemTime='t'/></E>";
  EXPECT_EQ(xml_element(x, "EventID"), "7036");  // start tag with an attribute
  EXPECT_EQ(xml_element(x, "Channel"), "System");
  EXPECT_EQ(xml_element(x, "Missing"), std::nullopt);
  EXPECT_EQ(xml_element("<A>open only", "A"), std::nullopt);
  EXPECT_EQ(xml_element("<A x='1'", "A"), std::nullopt);
  EXPECT_EQ(xml_element("<A>&amp;</A>", "A"), "&amp;");
  EXPECT_EQ(xml_attribute(x, "Provider", "Name"), "Service Control Manager");
  EXPECT_EQ(xml_attribute(x, "Provider", "Guid"), "x");
  EXPECT_EQ(xml_attribute(x, "TimeCreated", "SystemTime"), "t");
  EXPECT_EQ(xml_attribute(x, "Provider", "Other"), std::nullopt);
  EXPECT_EQ(xml_attribute("<P Name=x>", "P", "Name"), std::nullopt);
  EXPECT_EQ(xml_attribute("<P Name='x>", "P", "Name"), std::nullopt);
  EXPECT_EQ(xml_attribute("<P Name='x'", "P", "Name"), std::nullopt);

  struct Case {
    std::string_view text;
    bool valid;
  };
  for (const Case& c : {Case{"2026-12-15T16:00:00Z", true}, Case{"2026-12-15T16:00:00.1234567Z", true},
                        Case{"2026-12-15T16:00:00.12345678Z", false}, Case{"2026-12-15T16:00:00+01:00", false},
                        Case{"2026-12-15 16:00:00Z", false}, Case{"2026-12-15T16:00:0Z", false},
                        Case{"2026-12-15T16:00:00.x234Z", false}}) {
    EXPECT_EQ(valid_iso_timestamp(c.text), c.valid) << c.text;
  }
}

TEST(LogBundleEvents, AcceptsTheAgentsEventsNewestFirstAndMarksDrops) {
  testing::ScopedHostRoot host;
  EventSpec good;
  ASSERT_TRUE(evt::append_event("System", xml(good)));
  EventSpec lower = good;  // the query's comparison ignores case, the check does not
  lower.record = "2";
  lower.data = "<Data Name='param1'>ostrelagent</Data>";
  ASSERT_TRUE(evt::append_event("System", xml(lower)));
  EventSpec offset = good;
  offset.record = "3";
  offset.time = iso_hours_ago(1, "+01:00");
  ASSERT_TRUE(evt::append_event("System", xml(offset)));
  EventSpec plain_id = good;
  plain_id.record = "4";
  plain_id.event_id_tag = "<EventID>";
  plain_id.event_id = "7045";
  ASSERT_TRUE(evt::append_event("System", xml(plain_id)));
  EventSpec msi;
  msi.channel = "Application";
  msi.provider = "MsiInstaller";
  msi.event_id = "1033";
  msi.record = "900";
  msi.data = "<Data>Ostrel Agent</Data>";
  ASSERT_TRUE(evt::append_event("Application", xml(msi)));

  auto document = event_log();
  ASSERT_TRUE(document.ok()) << document.error();
  EXPECT_EQ(record_ids(*document), (std::vector<std::string>{"4", "1", "900"}));
  EXPECT_EQ(*document->find("truncated"), json::Value(true));
  const std::string text = compact(*document);
  EXPECT_NE(text.find("{\"channel\":\"System\",\"event_id\":7045,\"provider\":\"Service Control Manager\","
                      "\"record_id\":4,\"timestamp_utc\":\"" + plain_id.time + "\"}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"fields\":[\"channel\",\"provider\",\"event_id\",\"record_id\",\"timestamp_utc\"],"
                      "\"lookback_days\":7"),
            std::string::npos);
}

TEST(LogBundleEvents, SourceLimitsAndErrors) {
  testing::ScopedHostRoot host;
  // No channel at all: an empty document, not truncated.
  auto empty = event_log();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(compact(*empty.value().find("events")), "[]");
  EXPECT_EQ(*empty->find("truncated"), json::Value(false));

  // 65 matches: 64 kept and truncated; no Application channel is no reason.
  for (int i = 1; i <= 65; ++i) {
    EventSpec e;
    e.record = std::to_string(i);
    ASSERT_TRUE(evt::append_event("System", xml(e)));
  }
  auto full = event_log();
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->find("events")->as_array().size(), 64u);
  EXPECT_EQ(record_ids(*full).front(), "65");
  EXPECT_EQ(*full->find("truncated"), json::Value(true));

  // A read time-out ends the source and marks it; a stale query skips it.
  evt::set_channel_switches("System", {.stale_query = false, .timeout_at = 2});
  auto timed_out = event_log();
  ASSERT_TRUE(timed_out.ok());
  EXPECT_EQ(record_ids(*timed_out), (std::vector<std::string>{"65", "64"}));
  EXPECT_EQ(*timed_out->find("truncated"), json::Value(true));
  evt::set_channel_switches("System", {.stale_query = true});
  auto stale = event_log();
  ASSERT_TRUE(stale.ok());
  EXPECT_TRUE(stale->find("events")->as_array().empty());
  evt::clear_channel_switches();
}

TEST(LogBundleEvents, OversizedRenderIsDropped) {
  testing::ScopedHostRoot host;
  EventSpec big;
  // 65536 units of padding and the rest of the event: over 131072 bytes in UTF-16.
  big.data = "<Data Name='param1'>OstrelAgent</Data><Data>" + std::string(65536, 'x') + "</Data>";
  ASSERT_TRUE(evt::append_event("System", xml(big)));
  auto document = event_log();
  ASSERT_TRUE(document.ok());
  EXPECT_TRUE(document->find("events")->as_array().empty());
  EXPECT_EQ(*document->find("truncated"), json::Value(true));
}

TEST(LogBundleStatus, ServiceStateAndStartMode) {
  testing::ScopedHostRoot host;
  ASSERT_TRUE(platform::system_metrics_seed::set_kernel_version("10.0.22631").ok());
  EXPECT_EQ(compact(agent_status()),
            "{\"os\":{\"architecture\":\"x86_64\",\"build\":22631,\"version\":\"10.0\"},"
            "\"service\":{\"name\":\"OstrelAgent\",\"query_error_code\":1060,\"start_mode\":null,\"state\":null}}");
  sc::ServiceConfig config;
  config.service_name = "OstrelAgent";
  config.display_name = "Ostrel Agent";
  config.binary_path = "/bin/true";
  config.start_type = sc::kServiceAutoStart;
  ASSERT_TRUE(sc::create_service(config).ok());
  EXPECT_EQ(compact(*agent_status().find("service")),
            "{\"name\":\"OstrelAgent\",\"query_error_code\":null,\"start_mode\":\"automatic\",\"state\":\"stopped\"}");
}

TEST(LogBundleStatus, ConfiguredDataDirectory) {
  testing::ScopedHostRoot host;
  constexpr std::string_view kKey = "SYSTEM\\CurrentControlSet\\Services\\OstrelAgent";
  EXPECT_EQ(configured_data_directory(), std::nullopt);  // no key
  struct Case {
    std::string name;
    std::vector<std::string> strings;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"first match wins", {"A=1", "OSTREL_DATA_DIRECTORY=D:\\Data", "OSTREL_DATA_DIRECTORY=E:\\x"}, "D:\\Data"},
      {"empty value", {"OSTREL_DATA_DIRECTORY="}, std::nullopt},
      {"name compared exactly", {"ostrel_data_directory=D:\\x"}, std::nullopt},
      {"too long", {"OSTREL_DATA_DIRECTORY=" + std::string(4097, 'a')}, std::nullopt},
      {"longest", {"OSTREL_DATA_DIRECTORY=" + std::string(4096, 'a')}, std::string(4096, 'a')},
      {"absent", {"SSL_CERT_FILE=x"}, std::nullopt},
      {"the installation's drive path", {"OSTREL_DATA_DIRECTORY=C:\\ProgramData\\OstrelControl\\Agent"},
       "C:\\ProgramData\\OstrelControl\\Agent"},
      {"a host path is no drive path and stays as written",
       {"OSTREL_DATA_DIRECTORY=" + (host.program_data() / "OstrelControl" / "Agent").string()},
       (host.program_data() / "OstrelControl" / "Agent").string()},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(reg::seed::multi_sz_value(reg::RootKey::kLocalMachine, kKey, "Environment", c.strings).ok());
    EXPECT_EQ(configured_data_directory(), c.expected) << c.name;
  }
  // A string value is no multi-string; a lone surrogate ends the walk.
  ASSERT_TRUE(reg::seed::string_value(reg::RootKey::kLocalMachine, kKey, "Environment",
                                      "OSTREL_DATA_DIRECTORY=D:\\x").ok());
  EXPECT_EQ(configured_data_directory(), std::nullopt);
  const std::vector<std::uint8_t> lone = {0x00, 0xD8, 0x00, 0x00, 'O', 0, 0, 0};
  ASSERT_TRUE(reg::seed::value(reg::RootKey::kLocalMachine, kKey, "Environment", reg::kRegMultiSz, lone).ok());
  EXPECT_EQ(configured_data_directory(), std::nullopt);
}

}  // namespace
}  // namespace ostrel::core::device_diagnostics::windows
