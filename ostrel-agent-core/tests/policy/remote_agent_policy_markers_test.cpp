#include "policy/remote_agent_policy_markers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_info.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "support/admin_signing.hpp"
#include "support/agent_policy_documents.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::remote_agent_policy {
namespace {

namespace fs = std::filesystem;
using testing::AdminSigner;
using testing::kPolicyDevice;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using C = AgentPolicyComponent;
using S = AgentPolicyComponentState;
using R = AgentPolicyComponentReason;

constexpr const char* kChildVariable = "OSTREL_MARKERS_TEST_CHILD";

std::string marker_file(const std::string& components) {
  return R"({"schema_version":1,"device_id":"device-1","components":)" + components + "}";
}

TEST(ApplicationMarkersFile, WrittenCompactInComponentOrder) {
  ApplicationMarkers m;
  m.device_id = kPolicyDevice;
  m.components[C::kRemoteSupport] = {3, S::kError, R::kApplyFailed};
  m.components[C::kGateway] = {3, S::kApplied, std::nullopt};
  auto text = write_application_markers(m);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, marker_file(R"({"gateway":{"revision":3,"state":"applied","reason":null},)"
                               R"("remote_support":{"revision":3,"state":"error","reason":"apply_failed"}})"));
  auto back = parse_application_markers(*text, kPolicyDevice);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, m);
}

TEST(ApplicationMarkersFile, ReadingRules) {
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"no components", marker_file("{}"), true},
      {"reason absent", marker_file(R"({"tray":{"revision":1,"state":"applied"}})"), true},
      {"largest revision", marker_file(R"({"tray":{"revision":9007199254740991,"state":"applied"}})"), true},
      {"component twice keeps the last",
       marker_file(R"({"tray":{"revision":1,"state":"pending","reason":"awaiting_runtime"},"tray":{"revision":2,"state":"applied"}})"),
       true},
      {"other device", R"({"schema_version":1,"device_id":"device-2","components":{}})", false},
      {"schema 2", R"({"schema_version":2,"device_id":"device-1","components":{}})", false},
      {"ai_sessions component", marker_file(R"({"ai_sessions":{"revision":1,"state":"applied"}})"), false},
      {"revision 0", marker_file(R"({"tray":{"revision":0,"state":"applied"}})"), false},
      {"revision beyond 2^53-1", marker_file(R"({"tray":{"revision":9007199254740992,"state":"applied"}})"), false},
      {"applied with reason", marker_file(R"({"tray":{"revision":1,"state":"applied","reason":"apply_failed"}})"),
       false},
      {"pending without reason", marker_file(R"({"tray":{"revision":1,"state":"pending","reason":null}})"), false},
      {"unknown state", marker_file(R"({"tray":{"revision":1,"state":"Applied"}})"), false},
      {"unknown reason", marker_file(R"({"tray":{"revision":1,"state":"error","reason":"oops"}})"), false},
      {"unknown marker key", marker_file(R"({"tray":{"revision":1,"state":"applied","at":1}})"), false},
      {"marker key twice", marker_file(R"({"tray":{"revision":1,"revision":1,"state":"applied"}})"), false},
      {"record key twice", R"({"schema_version":1,"schema_version":1,"device_id":"device-1","components":{}})", false},
      {"unknown top key", R"({"schema_version":1,"device_id":"device-1","components":{},"x":1})", false},
      {"missing components", R"({"schema_version":1,"device_id":"device-1"})", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_application_markers(c.text, kPolicyDevice);
    EXPECT_EQ(parsed.ok(), c.ok) << c.name;
    if (!c.ok && !parsed.ok()) {
      EXPECT_EQ(parsed.error(), "Agent policy application state invalid") << c.name;
    }
  }
  auto twice = parse_application_markers(cases[3].text, kPolicyDevice);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->components.at(C::kTray).revision, 2u);
}

TEST(ApplicationMarkersFile, ReadGivesDefaultsWhenMissingAndBoundsTheSize) {
  TempDir dir;
  const fs::path path = dir.path() / kApplicationMarkersFileName;
  auto missing = read_application_markers(path, kPolicyDevice);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->schema_version, 1u);
  EXPECT_EQ(missing->device_id, kPolicyDevice);
  EXPECT_TRUE(missing->components.empty());

  write_file(path, marker_file("{}") + std::string(8192 - marker_file("{}").size(), ' '));
  EXPECT_TRUE(read_application_markers(path, kPolicyDevice).ok()) << "8192 bytes";
  write_file(path, marker_file("{}") + std::string(8193 - marker_file("{}").size(), ' '));
  EXPECT_EQ(read_application_markers(path, kPolicyDevice).error(), "Agent policy application state oversized");
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(read_application_markers(path, kPolicyDevice).error(), "Agent policy application state unavailable");
}

// ---- marking, against a policy cache of revision 8 ----

class MarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::policy_environment(dir_.path(), signer_);
    cache(8);
  }
  void cache(std::uint64_t revision) {
    testing::write_policy_cache(
        dir_.path(), Record{clock_.wall_ms(), testing::signed_policy(signer_, testing::sample_agent_policy(revision),
                                                                      clock_.wall_ms())});
  }
  Status<std::string> mark(C component, std::uint64_t revision, S state, std::optional<R> reason = std::nullopt) {
    return mark_agent_policy_component_applied(component, revision, state, reason, *clock_.clocks().wall);
  }
  fs::path path() const { return dir_.path() / kApplicationMarkersFileName; }
  std::uint64_t file_id() const { return platform::query_entry(path()).value().file_id; }

  testing::ScopedHostRoot host_;  // its drive table names dir_
  TempDir dir_;
  AdminSigner signer_;
  FakeClock clock_;
  std::unique_ptr<testing::ScopedEnvironment> env_;
};

TEST_F(MarkTest, FirstMarkCreatesTheFileWithTheOneMarker) {
  ASSERT_TRUE(mark(C::kConsole, 8, S::kApplied).ok());
  EXPECT_EQ(read_file(path()), marker_file(R"({"console":{"revision":8,"state":"applied","reason":null}})"));
  EXPECT_FALSE(fs::exists(dir_.path() / ("agent-policy-application." +
                                         std::to_string(platform::current_process_id()) + ".tmp")));
}

TEST_F(MarkTest, RefusedMarksWriteNothing) {
  const struct {
    const char* name;
    C component;
    std::uint64_t revision;
    S state;
    std::optional<R> reason;
    const char* error;
  } cases[] = {
      {"applied with reason", C::kTray, 8, S::kApplied, R::kApplyFailed, "Agent policy application marker invalid"},
      {"pending without reason", C::kTray, 8, S::kPending, std::nullopt, "Agent policy application marker invalid"},
      {"older revision", C::kTray, 7, S::kApplied, std::nullopt, "Agent policy revision is not current"},
      {"newer revision", C::kTray, 9, S::kApplied, std::nullopt, "Agent policy revision is not current"},
  };
  for (const auto& c : cases) {
    auto s = mark(c.component, c.revision, c.state, c.reason);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(path())) << c.name;
  }
}

TEST_F(MarkTest, WithoutAnActivePolicyTheLeaseIsUnavailable) {
  clock_.advance(std::chrono::milliseconds(kLeaseMs));
  EXPECT_EQ(mark(C::kTray, 8, S::kApplied).error(), "Agent policy lease unavailable") << "lapsed";
  fs::remove(dir_.path() / kCacheFileName);
  EXPECT_EQ(mark(C::kTray, 8, S::kApplied).error(), "Agent policy lease unavailable") << "no cache";
  {
    testing::ScopedEnvironment unset({{"OSTREL_DATA_DIRECTORY", std::nullopt}});
    EXPECT_EQ(mark(C::kTray, 8, S::kApplied).error(), "Agent policy lease unavailable") << "no data directory";
  }
  write_file(dir_.path() / kCacheFileName, "[]");
  EXPECT_EQ(mark(C::kTray, 8, S::kApplied).error(), "Agent policy lease unavailable") << "unreadable cache";
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(MarkTest, SameMarkTwiceWritesOnceAndOtherComponentsStay) {
  ASSERT_TRUE(mark(C::kGateway, 8, S::kPending, R::kAwaitingRuntime).ok());
  ASSERT_TRUE(mark(C::kTray, 8, S::kApplied).ok());
  const std::uint64_t before = file_id();
  ASSERT_TRUE(mark(C::kTray, 8, S::kApplied).ok());
  EXPECT_EQ(file_id(), before) << "not rewritten";
  ASSERT_TRUE(mark(C::kTray, 8, S::kError, R::kApplyFailed).ok());
  EXPECT_NE(file_id(), before);
  EXPECT_EQ(read_file(path()),
            marker_file(R"({"gateway":{"revision":8,"state":"pending","reason":"awaiting_runtime"},)"
                        R"("tray":{"revision":8,"state":"error","reason":"apply_failed"}})"));
}

TEST_F(MarkTest, OldRevisionMarkersStayUntilMarkedAgain) {
  ASSERT_TRUE(mark(C::kGateway, 8, S::kApplied).ok());
  cache(9);
  ASSERT_TRUE(mark(C::kTray, 9, S::kApplied).ok());
  auto markers = read_application_markers(path(), kPolicyDevice);
  ASSERT_TRUE(markers.ok());
  EXPECT_EQ(markers->components.at(C::kGateway).revision, 8u);
  EXPECT_EQ(markers->components.at(C::kTray).revision, 9u);
}

TEST_F(MarkTest, InvalidFileIsNotRepaired) {
  const std::string foreign = R"({"schema_version":1,"device_id":"device-2","components":{}})";
  write_file(path(), foreign);
  EXPECT_EQ(mark(C::kTray, 8, S::kApplied).error(), "Agent policy application state invalid");
  EXPECT_EQ(read_file(path()), foreign);
}

TEST_F(MarkTest, LeftoverTemporaryOfThisProcessDoesNotBlockTheMark) {
  const fs::path temporary =
      dir_.path() / ("agent-policy-application." + std::to_string(platform::current_process_id()) + ".tmp");
  write_file(temporary, "leftover");
  ASSERT_TRUE(mark(C::kTray, 8, S::kApplied).ok());
  EXPECT_FALSE(fs::exists(temporary));
}

// Marks `component` back and forth, ending applied. Nobody else marks it, so
// before each mark the file must still hold this writer's previous marker: a
// read-modify-write of another writer that raced this one would have put an
// older marker back. Returns the number of such lost markers.
int mark_back_and_forth(C component, int rounds) {
  const std::string path =
      (platform::drives::host_path_of(platform::get_env("OSTREL_DATA_DIRECTORY").value()).value() /
       kApplicationMarkersFileName)
          .string();
  int lost = 0;
  std::optional<ComponentMarker> previous;
  for (int i = rounds; i > 0; --i) {
    if (previous) {
      auto markers = read_application_markers(path, kPolicyDevice);
      EXPECT_TRUE(markers.ok());
      if (!markers.ok() || !markers->components.contains(component) ||
          markers->components.at(component) != *previous) {
        ++lost;
      }
    }
    const bool applied = i == 1 || i % 2;
    const ComponentMarker marker{8, applied ? S::kApplied : S::kPending,
                                 applied ? std::nullopt : std::optional(R::kAwaitingRuntime)};
    auto s = mark_agent_policy_component_applied(component, marker.revision, marker.state, marker.reason);
    EXPECT_TRUE(s.ok()) << s.error();
    previous = marker;
  }
  return lost;
}

// The child of the race below.
TEST(MarkersChild, MarksRemoteSupport) {
  auto rounds = platform::get_env(kChildVariable);
  if (!rounds) GTEST_SKIP() << "child helper";
  EXPECT_EQ(mark_back_and_forth(C::kRemoteSupport, std::stoi(*rounds)), 0);
}

// Two threads and another process mark different components at once: with
// the read-modify-write unguarded across processes, one of them would drop
// another's marker.
TEST(MarkersRace, ThreadsAndAProcessKeepEachOthersMarkers) {
  testing::ScopedHostRoot host;
  TempDir dir;
  AdminSigner signer;
  const std::uint64_t now = unix_ms_saturating(std::chrono::system_clock::now());
  // Real time here: the child process reads the system clock. The lease
  // outlasts the test by far.
  testing::PolicyPayload p;
  p.issued_at_ms = now;
  p.expires_at_ms = now + 120'000;
  p.body = testing::agent_policy_body(testing::sample_agent_policy(8));
  testing::write_policy_cache(dir.path(),
                              Record{now, signer.envelope(testing::payload_text(p), testing::kPolicySigningKeyId)});
  auto env = testing::policy_environment(dir.path(), signer);

  constexpr int kRounds = 30;
  auto self = platform::current_executable_path();
  ASSERT_TRUE(self.ok());
  platform::ProcessOptions options;
  options.executable = *self;
  options.arguments = {"--gtest_filter=MarkersChild.MarksRemoteSupport"};
  options.standard_error = platform::StdioSpec::parent();
  std::optional<platform::StartedProcess> child;
  {
    // The child runs one case whatever shard this process is.
    testing::ScopedEnvironment child_env({{kChildVariable, std::to_string(kRounds)},
                                          {"OSTREL_HOST_ROOT", host.root().string()},
                                          {"GTEST_TOTAL_SHARDS", std::nullopt},
                                          {"GTEST_SHARD_INDEX", std::nullopt}});
    auto started = platform::start_process(options);
    ASSERT_TRUE(started.ok()) << started.error().message;
    child.emplace(std::move(started).value());
  }

  int lost_tray = 0;
  int lost_console = 0;
  std::thread tray([&] { lost_tray = mark_back_and_forth(C::kTray, kRounds); });
  std::thread console([&] { lost_console = mark_back_and_forth(C::kConsole, kRounds); });
  tray.join();
  console.join();
  EXPECT_EQ(child->process.wait().code, 0u) << "the child lost markers";
  EXPECT_EQ(lost_tray, 0);
  EXPECT_EQ(lost_console, 0);

  auto markers = read_application_markers(dir.path() / kApplicationMarkersFileName, kPolicyDevice);
  ASSERT_TRUE(markers.ok()) << markers.error();
  for (C component : {C::kTray, C::kConsole, C::kRemoteSupport}) {
    ASSERT_TRUE(markers->components.contains(component)) << to_string(component);
    EXPECT_EQ(markers->components.at(component), (ComponentMarker{8, S::kApplied, std::nullopt}))
        << to_string(component);
  }
}

}  // namespace
}  // namespace ostrel::core::remote_agent_policy
