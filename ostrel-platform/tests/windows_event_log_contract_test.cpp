// The event log's query side as both hosts answer it: an event reported
// through an event source read back with a provider query (Windows' own
// log; the stand-in's channel file in a fresh host root), and the errors;
// then the stand-in's own query language on records it is handed.
#include "ostrel/platform/windows_event_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/platform/random.hpp"
#include "ostrel/platform/utf16.hpp"
#include "standin_only.hpp"
#include "temp_dir.hpp"
#include "under_wine.hpp"

namespace ostrel::platform::windows_event_log {
namespace {

using ostrel::testing::ScopedHostRoot;
using std::chrono::milliseconds;

#if !defined(_WIN32)
// Records as the stand-in's channels hold them.
std::string iso_hours_ago(int hours) {
  const std::time_t t = std::time(nullptr) - hours * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.1234567Z", &tm);
  return text;
}

std::string event(std::string_view provider, int id, int hours_ago, std::string_view data, int record) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='" +
         std::string(provider) + "'/><EventID Qualifiers='16384'>" + std::to_string(id) +
         "</EventID><TimeCreated SystemTime='" + iso_hours_ago(hours_ago) + "'/><EventRecordID>" +
         std::to_string(record) + "</EventRecordID><Channel>System</Channel></System><EventData><Data Name='param1'>" +
         std::string(data) + "</Data><Data Name='param2'>running</Data></EventData></Event>";
}
#endif

std::string render(const EvtHandle& e) {
  std::uint32_t used = 0;
  EXPECT_EQ(evt_render(e, kEvtRenderEventXml, {}, used), kErrorInsufficientBuffer);
  std::vector<std::uint8_t> buffer(used);
  EXPECT_EQ(evt_render(e, kEvtRenderEventXml, buffer, used), 0u);
  EXPECT_EQ(used, buffer.size());
  return utf16::utf8_from_le_bytes_lossy(std::span(buffer).first(used - 2));
}

#if !defined(_WIN32)
std::vector<std::string> record_ids(std::string_view channel, std::string_view query) {
  auto results = evt_query(channel, query, kEvtQueryChannelPath | kEvtQueryReverseDirection);
  EXPECT_TRUE(results.ok());
  std::vector<std::string> ids;
  if (!results) return ids;
  while (true) {
    auto e = evt_next(*results, milliseconds(750));
    if (!e) {
      EXPECT_EQ(e.error(), kErrorNoMoreItems);
      break;
    }
    const std::string xml = render(*e);
    const auto at = xml.find("<EventRecordID>") + 15;
    ids.push_back(xml.substr(at, xml.find('<', at) - at));
  }
  return ids;
}
#endif

constexpr std::string_view kServiceQuery =
    "*[System[Provider[@Name='Service Control Manager'] and TimeCreated[timediff(@SystemTime) <= 604800000] and "
    "(EventID >= 7000 and EventID <= 7009 or EventID=7011 or EventID >= 7023 and EventID <= 7026 or EventID >= 7031 "
    "and EventID <= 7036 or EventID=7040 or EventID=7045)] and EventData[Data='OstrelAgent' or Data='Ostrel Agent']]";

TEST(WindowsEventLog, ReportedEventIsReadBackByItsProvider) {
  ScopedHostRoot host;
  std::string source = "OstrelContract-";
  for (const std::uint8_t b : random_bytes(6)) source += "0123456789abcdef"[b & 0xF];
  ASSERT_TRUE(report_event(source, kEventLogWarningType, 1000, "disk <C:> & 'more'"));
  if (testing::under_wine()) GTEST_SKIP() << "Wine 8: the event log records nothing and EvtQuery fails";

  const std::string query = "*[System[Provider[@Name='" + source + "']]]";
  std::optional<EvtHandle> found;
  // The log may take a moment to hand out what was just written.
  for (int attempt = 0; attempt < 50 && !found; ++attempt) {
    auto results = evt_query("Application", query, kEvtQueryChannelPath | kEvtQueryReverseDirection);
    ASSERT_TRUE(results.ok()) << results.error();
    if (auto e = evt_next(*results, milliseconds(1000))) {
      found = *e;
      EXPECT_EQ(evt_next(*results, milliseconds(0)).error(), kErrorNoMoreItems) << "one event of this source";
    } else {
      ASSERT_EQ(e.error(), kErrorNoMoreItems);
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  ASSERT_TRUE(found) << "the reported event was never read back";
  const std::string xml = render(*found);
  EXPECT_NE(xml.find("<Provider Name='" + source + "'"), std::string::npos) << xml;
  EXPECT_NE(xml.find(">1000</EventID>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Level>3</Level>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("disk &lt;C:&gt; &amp; 'more'"), std::string::npos) << xml;
}

TEST(WindowsEventLog, ErrorsOfQueriesAndHandles) {
  ScopedHostRoot host;
  EXPECT_EQ(evt_query("Application", "*[System[EventID=1]]", 0).error(), kErrorInvalidParameter);
  EXPECT_EQ(evt_next(EvtHandle(), milliseconds(0)).error(), kErrorInvalidHandle);
  std::uint32_t used = 0;
  EXPECT_EQ(evt_render(EvtHandle(), kEvtRenderEventXml, {}, used), kErrorInvalidHandle);
  if (testing::under_wine()) GTEST_SKIP() << "Wine 8: EvtQuery fails for every channel and query";
  ASSERT_TRUE(report_event("OstrelContract", kEventLogInformationType, 1, "the channel exists"));
  EXPECT_EQ(evt_query("OstrelNoSuchChannel", "*[System[EventID=1]]", kEvtQueryChannelPath).error(),
            kErrorEvtChannelNotFound);
  EXPECT_EQ(evt_query("Application", "*[System[EventID=1]", kEvtQueryChannelPath).error(), kErrorEvtInvalidQuery);
}

TEST(WindowsEventLog, QueryFiltersAndAnswersNewestFirst) {
  OSTREL_STANDIN_ONLY("records are handed to the stand-in's channels as rendered text");
#if !defined(_WIN32)
  ScopedHostRoot host;
  const std::string scm = "Service Control Manager";
  const std::vector<std::string> records = {
      event(scm, 7036, 1, "OstrelAgent", 1),        // match
      event(scm, 7036, 24 * 8, "OstrelAgent", 2),   // older than 7 days
      event(scm, 7010, 1, "OstrelAgent", 3),        // id outside the ranges
      event(scm, 7045, 2, "Ostrel Agent", 4),       // match (display name)
      event("Other", 7036, 1, "OstrelAgent", 5),    // other provider
      event(scm, 7036, 1, "ostrelagent", 6),        // match: strings compare without case
      event(scm, 7011, 3, "OstrelAgent", 7),        // match
      event(scm, 7024, 3, "OstrelAgent", 8),        // match (7023..7026)
  };
  for (const auto& r : records) ASSERT_TRUE(append_event("System", r));
  EXPECT_EQ(record_ids("System", kServiceQuery), (std::vector<std::string>{"8", "7", "6", "4", "1"}));

  auto forward = evt_query("System", "*[System[EventID=7036]]", kEvtQueryChannelPath);
  ASSERT_TRUE(forward.ok());
  auto first = evt_next(*forward, milliseconds(0));
  ASSERT_TRUE(first.ok());
  EXPECT_NE(render(*first).find("<EventRecordID>1<"), std::string::npos);
#endif
}

TEST(WindowsEventLog, ErrorsAndSwitches) {
  OSTREL_STANDIN_ONLY("the stand-in's query language and channels made by tests");
#if !defined(_WIN32)
  ScopedHostRoot host;
  EXPECT_EQ(evt_query("Application", "*[System[EventID=1]]", kEvtQueryChannelPath).error(),
            kErrorEvtChannelNotFound);
  ASSERT_TRUE(create_channel("Application"));
  for (std::string_view bad : {"*[System[Level=2]]", "*[System[EventID=1]", "*[EventID=1]", "Event/System",
                               "*[System[EventID=1]] extra", "*[EventData[Provider[@Name='x']]]"}) {
    EXPECT_EQ(evt_query("Application", bad, kEvtQueryChannelPath).error(), kErrorEvtInvalidQuery) << bad;
  }
  EXPECT_EQ(evt_query("Application", "*[System[EventID=1]]", 0).error(), kErrorInvalidParameter);
  auto empty = evt_query("Application", "*[System[EventID=1]]", kEvtQueryChannelPath);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(evt_next(*empty, milliseconds(0)).error(), kErrorNoMoreItems);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_event("Application", event("MsiInstaller", 1033, 1, "Ostrel Agent", i)));
  set_channel_switches("Application", {.stale_query = false, .timeout_at = 1});
  auto results = evt_query("Application", "*[System[EventID=1033]]", kEvtQueryChannelPath);
  ASSERT_TRUE(results.ok());
  EXPECT_TRUE(evt_next(*results, milliseconds(0)).ok());
  EXPECT_EQ(evt_next(*results, milliseconds(0)).error(), kErrorTimeout);
  set_channel_switches("Application", {.stale_query = true});
  EXPECT_EQ(evt_query("Application", "*[System[EventID=1033]]", kEvtQueryChannelPath).error(),
            kErrorEvtQueryResultStale);
  clear_channel_switches();
  EXPECT_EQ(evt_next(EvtHandle(), milliseconds(0)).error(), kErrorInvalidHandle);
  EXPECT_FALSE(append_event("Application", "two\nlines"));
#endif
}

}  // namespace
}  // namespace ostrel::platform::windows_event_log
