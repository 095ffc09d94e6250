#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "operations/agent_lookup/process_lookup.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/system_info.hpp"
#include "under_wine.hpp"

namespace ostrel::core::agent_lookup::windows_collect {
namespace {

using platform::FakeProcess;
using platform::FakeProcessTable;
using platform::ProcessTimes;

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

// A monotonic clock that moves on by `step` at every reading, so that every
// entry of a walk is due for re-authorization: the number of authorize calls
// then counts the entries the walk visited (plus the final one).
class TickingClock final : public MonotonicClock {
 public:
  explicit TickingClock(std::chrono::milliseconds step) : step_(step) {}
  std::chrono::steady_clock::time_point now() const override { return t_ += step_; }

 private:
  std::chrono::milliseconds step_;
  mutable std::chrono::steady_clock::time_point t_{};
};

struct Harness {
  FakeClock clock;
  std::atomic<bool> stop{false};
  int authorize_calls = 0;
  bool authorized = true;
  // Answer of the n-th authorize call (1-based) when set.
  int refuse_from_call = 0;

  OperationWatch watch() {
    OperationWatch w;
    w.expires_at_ms = clock.wall_ms() + 3'600'000;
    w.authorize = [this] {
      ++authorize_calls;
      if (refuse_from_call != 0 && authorize_calls >= refuse_from_call) return false;
      return authorized;
    };
    w.stop = &stop;
    w.clocks = clock.clocks();
    return w;
  }
};

FakeProcess full(std::uint64_t creation, std::u16string path, std::uint32_t session) {
  return FakeProcess{ProcessTimes{creation, 0, 0, 0}, std::move(path), session, true};
}

std::vector<std::uint64_t> pids_of(const json::Value& result) {
  std::vector<std::uint64_t> pids;
  for (const json::Value& e : result.find("entries")->as_array()) pids.push_back(*e.find("pid")->as_number().as_u64());
  return pids;
}

TEST(ProcessLookup, ResultShapeAndEntryStatuses) {
  FakeProcessTable table;
  table.add(4, 0, u"System", full(133'485'408'000'000'000ULL, u"C:\\Windows\\System32\\ntoskrnl.exe", 0))
      .add(8, 4, u"protected.exe", FakeProcess{.openable = false})
      // Opens, but the times are not readable: still carries path and session.
      .add(12, 4, u"exiting.exe", FakeProcess{std::nullopt, u"C:\\exiting.exe", 1, true})
      .add(16, 4, u"Notepad.EXE", FakeProcess{ProcessTimes{18446744073709551615ULL, 0, 0, 0}, std::nullopt, std::nullopt, true});
  Harness h;
  auto result = processes(parse("{}"), h.watch(), table);
  ASSERT_TRUE(result.ok());
  const std::string unit = R"("creation_time_unit":"100ns_since_1601-01-01_UTC")";
  EXPECT_EQ(compact(*result),
            R"({"entries":[)"
            R"({"creation_time_100ns":"133485408000000000",)" + unit +
                R"(,"identity":"pid_and_creation_time","name":"System","parent_pid":0,)"
                R"("path":"C:\\Windows\\System32\\ntoskrnl.exe","pid":4,"session_id":0,"status":"available"},)"
            R"({"creation_time_100ns":null,)" + unit +
                R"(,"identity":"pid_only_unstable","name":"protected.exe","parent_pid":4,)"
                R"("path":null,"pid":8,"session_id":null,"status":"access_denied"},)"
            R"({"creation_time_100ns":null,)" + unit +
                R"(,"identity":"pid_only_unstable","name":"exiting.exe","parent_pid":4,)"
                R"("path":"C:\\exiting.exe","pid":12,"session_id":1,"status":"process_exited_or_denied"},)"
            R"({"creation_time_100ns":"18446744073709551615",)" + unit +
                R"(,"identity":"pid_and_creation_time","name":"Notepad.EXE","parent_pid":4,)"
                R"("path":null,"pid":16,"session_id":null,"status":"available"})"
            R"(],"status":"available","truncated":false})");
  // One process handle at a time, none left open.
  EXPECT_EQ(table.open_handles(), 0);
  EXPECT_EQ(table.opened(), (std::vector<std::uint32_t>{4, 8, 12, 16}));
}

TEST(ProcessLookup, SnapshotNamesAreCutAtTheFirstNulAndDecodedLossily) {
  std::array<char16_t, platform::kProcessExeFileUnits> field{};
  field.fill(u'a');
  EXPECT_EQ(snapshot_name(field), std::string(260, 'a'));  // no NUL: the whole field
  field[3] = u'\0';
  EXPECT_EQ(snapshot_name(field), "aaa");
  field[0] = 0xD800;  // unpaired high surrogate
  EXPECT_EQ(snapshot_name(field), "\xEF\xBF\xBD" "aa");
}

TEST(ProcessLookup, FiltersLimitsAndWhereTheWalkEnds) {
  struct Case {
    const char* arguments;
    std::vector<std::uint64_t> pids;
    bool truncated;
    int visited;  // snapshot entries looked at
  };
  // Snapshot order, unsorted on purpose: the result keeps it.
  const Case cases[] = {
      {"{}", {9, 4, 8, 12, 20}, false, 5},
      {R"({"pid":4})", {4}, false, 2},                     // ends at the match
      {R"({"pid":99})", {}, false, 5},                     // walks everything
      {R"({"pid":4,"name":"nope.exe"})", {}, false, 2},    // ends at the pid though the name differs
      {R"({"name":"SVCHOST.EXE"})", {8, 12}, false, 5},    // ASCII case ignored
      {R"({"name":"svchost"})", {}, false, 5},             // no prefix matching
      {R"({"name":""})", {20}, false, 5},                  // only the empty name
      {R"({"max_entries":1})", {9}, true, 1},
      {R"({"max_entries":2,"name":"svchost.exe"})", {8, 12}, true, 4},
      {R"({"max_entries":1,"pid":8})", {8}, true, 3},
      {R"({"max_entries":0})", {9}, true, 1},              // 0 counts as 1
      {R"({"max_entries":5})", {9, 4, 8, 12, 20}, true, 5},
      {R"({"max_entries":"1"})", {9, 4, 8, 12, 20}, false, 5},  // not an integer: 100
      {R"({"max_entries":1.0})", {9, 4, 8, 12, 20}, false, 5},
      {R"({"pid":"4"})", {9, 4, 8, 12, 20}, false, 5},     // not an integer: no filter
      {R"({"pid":-4})", {9, 4, 8, 12, 20}, false, 5},
      {R"({"pid":4294967300})", {}, false, 5},             // no 32-bit pid has it
      {R"({"name":7})", {9, 4, 8, 12, 20}, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    FakeProcessTable table;
    table.add(9, 1, u"init")
        .add(4, 0, u"System")
        .add(8, 4, u"svchost.exe")
        .add(12, 4, u"SvcHost.exe")
        .add(20, 4, u"");
    Harness h;
    TickingClock ticking(std::chrono::milliseconds(300));
    OperationWatch watch = h.watch();
    watch.clocks.monotonic = &ticking;
    auto result = processes(parse(c.arguments), watch, table);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(pids_of(*result), c.pids);
    EXPECT_EQ(result->find("truncated")->as_bool(), c.truncated);
    EXPECT_EQ(h.authorize_calls, c.visited + 1);
  }
}

TEST(ProcessLookup, AtMostOneHundredEntries) {
  FakeProcessTable table;
  for (std::uint32_t pid = 1; pid <= 150; ++pid) table.add(pid, 0, u"p.exe");
  for (const char* arguments : {"{}", R"({"max_entries":100})", R"({"max_entries":101})",
                                R"({"max_entries":99999999999999999999999})"}) {
    SCOPED_TRACE(arguments);
    Harness h;
    auto result = processes(parse(arguments), h.watch(), table);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->find("entries")->as_array().size(), 100u);
    EXPECT_TRUE(result->find("truncated")->as_bool());
  }
}

TEST(ProcessLookup, ReauthorizesEvery250msOfScanningAndAtTheEnd) {
  FakeProcessTable table;
  for (std::uint32_t pid = 1; pid <= 10; ++pid) table.add(pid, 0, u"p.exe");
  Harness h;
  // Each process query costs 100 ms: entries 4, 7 and 10 are due.
  table.on_open([&](std::uint32_t) { h.clock.advance(std::chrono::milliseconds(100)); });
  auto result = processes(parse("{}"), h.watch(), table);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(h.authorize_calls, 3 + 1);
}

TEST(ProcessLookup, Failures) {
  struct Case {
    const char* label;
    std::function<void(Harness&, FakeProcessTable&, OperationWatch&)> arrange;
    ProcessLookupError expected;
  };
  const Case cases[] = {
      {"stop before the start",
       [](Harness& h, FakeProcessTable&, OperationWatch&) { core::request_stop(h.stop); }, ProcessLookupError::kCancelled},
      {"no snapshot",
       [](Harness&, FakeProcessTable& t, OperationWatch&) { t.fail_snapshot(true); },
       ProcessLookupError::kUnavailable},
      {"stop during the scan",
       [](Harness& h, FakeProcessTable& t, OperationWatch&) {
         t.on_open([&h](std::uint32_t pid) { if (pid == 2) core::request_stop(h.stop); });
       },
       ProcessLookupError::kCancelled},
      {"stop after the last entry",
       [](Harness& h, FakeProcessTable& t, OperationWatch&) {
         t.on_open([&h](std::uint32_t pid) { if (pid == 3) core::request_stop(h.stop); });
       },
       ProcessLookupError::kCancelled},
      {"grant already expired",
       [](Harness& h, FakeProcessTable&, OperationWatch& w) { w.expires_at_ms = h.clock.wall_ms(); },
       ProcessLookupError::kAuthorizationExpiredOrRevoked},
      {"grant expires during the scan",
       [](Harness& h, FakeProcessTable& t, OperationWatch& w) {
         w.expires_at_ms = h.clock.wall_ms() + 150;
         t.on_open([&h](std::uint32_t) { h.clock.advance(std::chrono::milliseconds(100)); });
       },
       ProcessLookupError::kAuthorizationExpiredOrRevoked},
      {"authorization withdrawn during the scan",
       [](Harness& h, FakeProcessTable& t, OperationWatch&) {
         h.authorized = false;
         t.on_open([&h](std::uint32_t) { h.clock.advance(std::chrono::milliseconds(300)); });
       },
       ProcessLookupError::kAuthorizationExpiredOrRevoked},
      {"final authorization refused",
       [](Harness& h, FakeProcessTable&, OperationWatch&) { h.authorized = false; },
       ProcessLookupError::kAuthorizationExpiredOrRevoked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeProcessTable table;
    table.add(1, 0, u"a.exe").add(2, 0, u"b.exe").add(3, 0, u"c.exe");
    Harness h;
    OperationWatch watch = h.watch();
    c.arrange(h, table, watch);
    auto result = processes(parse("{}"), watch, table);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(table.open_handles(), 0);
  }
  EXPECT_EQ(message(ProcessLookupError::kCancelled), "cancelled");
  EXPECT_EQ(message(ProcessLookupError::kAuthorizationExpiredOrRevoked), "authorization_expired_or_revoked");
  EXPECT_EQ(message(ProcessLookupError::kUnavailable), "unavailable");
}

TEST(ProcessLookup, StopIsSeenAtTheNextEntry) {
  FakeProcessTable table;
  for (std::uint32_t pid = 1; pid <= 5; ++pid) table.add(pid, 0, u"p.exe");
  Harness h;
  table.on_open([&h](std::uint32_t pid) { if (pid == 2) core::request_stop(h.stop); });
  auto result = processes(parse("{}"), h.watch(), table);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(table.opened(), (std::vector<std::uint32_t>{1, 2}));
}

TEST(ProcessLookup, EmptySnapshotIsAnEmptyResult) {
  FakeProcessTable table;
  Harness h;
  auto result = processes(parse("{}"), h.watch(), table);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(compact(*result), R"({"entries":[],"status":"available","truncated":false})");
  EXPECT_EQ(h.authorize_calls, 1);
}

TEST(ProcessLookup, FindsThisProcessOnTheRealTable) {
  const std::uint32_t self = platform::current_process_id();
  auto exe = platform::current_executable_path();
  ASSERT_TRUE(exe.ok());
  Harness h;
  OperationWatch watch = h.watch();
  watch.clocks = system_clocks();
  watch.expires_at_ms = unix_ms_saturating(std::chrono::system_clock::now()) + 60'000;
  auto result = processes(parse(R"({"pid":)" + std::to_string(self) + "}"), watch);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->find("entries")->as_array().size(), 1u);
  const json::Value& entry = result->find("entries")->as_array()[0];
  EXPECT_EQ(*entry.find("pid")->as_number().as_u64(), self);
  // Under Wine a program started from a Unix process has no parent.
  if (!platform::testing::under_wine()) {
    EXPECT_GT(*entry.find("parent_pid")->as_number().as_u64(), 0u);
  }
  EXPECT_EQ(entry.find("name")->as_string(), exe->filename().string());
  EXPECT_EQ(entry.find("status")->as_string(), "available");
  EXPECT_EQ(entry.find("identity")->as_string(), "pid_and_creation_time");
  EXPECT_EQ(entry.find("path")->as_string(), exe->string());
  EXPECT_TRUE(entry.find("session_id")->is_number());
  // A FILETIME of a process started within the last day, as decimal text.
  const std::string& creation = entry.find("creation_time_100ns")->as_string();
  ASSERT_FALSE(creation.empty());
  EXPECT_EQ(creation.find_first_not_of("0123456789"), std::string::npos);
  const std::uint64_t now_100ns = platform::kUnixEpochAsFileTime + unix_ms_saturating(std::chrono::system_clock::now()) * 10'000;
  const std::uint64_t started = std::stoull(creation);
  EXPECT_LE(started, now_100ns + 10'000'000ULL);
  EXPECT_GT(started, now_100ns - 864'000'000'000ULL);
  EXPECT_TRUE(result->find("truncated")->as_bool() == false);
}

}  // namespace
}  // namespace ostrel::core::agent_lookup::windows_collect
