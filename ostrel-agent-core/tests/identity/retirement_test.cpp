#include "identity/retirement.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/owned_environment.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/utf16.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::identity {
namespace {

namespace stdfs = std::filesystem;
namespace reg = ostrel::platform::registry;
using namespace std::literals;
using testing::read_file;
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\OstrelAgent";

std::vector<std::uint8_t> bytes_of(std::u16string_view units) { return platform::utf16::le_bytes(units); }

// ---------------------------------------------------------------- persist_json_record

TEST(PersistJsonRecord, ByteCountBounds) {
  TempDir dir;
  struct Case {
    std::size_t size;
    bool written;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{16384, true}, Case{16385, false}}) {
    SCOPED_TRACE(c.size);
    const stdfs::path target = dir.path() / ("record-" + std::to_string(c.size) + ".json");
    const std::string bytes(c.size, 'x');
    auto s = persist_json_record(target, bytes);
    if (c.written) {
      ASSERT_TRUE(s);
      EXPECT_EQ(read_file(target), bytes);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), IdentityError::kUnsafePath);
      EXPECT_FALSE(stdfs::exists(target));
    }
  }
  // Nothing but the targets written: no temporary is left behind.
  for (const auto& entry : stdfs::directory_iterator(dir.path())) {
    EXPECT_TRUE(entry.path().filename().string().starts_with("record-")) << entry.path();
  }
}

TEST(PersistJsonRecord, ReplacesExistingContent) {
  TempDir dir;
  const stdfs::path target = dir.path() / "retirement-ack.json";
  write_file(target, "old content that is longer");
  ASSERT_TRUE(persist_json_record(target, "{}"));
  EXPECT_EQ(read_file(target), "{}");
}

TEST(PersistJsonRecord, StaleTemporaryOfThisProcessIdIsReplaced) {
  TempDir dir;
  const stdfs::path target = dir.path() / "retirement-ack.json";
  write_file(target, "before");
  const stdfs::path temporary =
      dir.path() / (".identity-receipt-" + std::to_string(platform::current_process_id()) + ".tmp");
  write_file(temporary, "leftover");
  ASSERT_TRUE(persist_json_record(target, "{\"a\":1}"));
  EXPECT_EQ(read_file(target), "{\"a\":1}");
  EXPECT_FALSE(stdfs::exists(temporary));
  EXPECT_TRUE(is_owned_mirror_name(temporary.filename().string()));
}

TEST(PersistJsonRecord, RefusesUnsafePlaces) {
  TempDir dir;
  const stdfs::path real = dir.path() / "real";
  stdfs::create_directory(real);
  write_file(dir.path() / "outside.json", "outside");
  stdfs::create_directory(dir.path() / "a-directory.json");
  stdfs::create_symlink(dir.path() / "outside.json", dir.path() / "link.json");
  stdfs::create_directory_symlink(real, dir.path() / "linked-dir");
  write_file(dir.path() / "plain-file", "x");

  const std::vector<stdfs::path> targets = {
      "bare-name.json",                        // no parent
      dir.path() / "a-directory.json",         // directory at the target
      dir.path() / "link.json",                // link at the target
      dir.path() / "linked-dir" / "r.json",    // parent is a link
      dir.path() / "missing" / "r.json",       // parent missing
      dir.path() / "plain-file" / "r.json",    // parent is a file
  };
  for (const stdfs::path& target : targets) {
    SCOPED_TRACE(target.string());
    auto s = persist_json_record(target, "{}");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), IdentityError::kUnsafePath);
  }
  EXPECT_EQ(read_file(dir.path() / "outside.json"), "outside");
  EXPECT_FALSE(stdfs::exists(real / "r.json"));
}

// ---------------------------------------------------------------- tombstone

TEST(RetirementTombstone, WritesExactlyThirtyFiveBytesAndKeepsAnIdenticalOne) {
  TempDir dir;
  ASSERT_EQ(kTombstoneBytes.size(), 35u);
  ASSERT_TRUE(persist_retirement_tombstone(dir.path()));
  const stdfs::path path = dir.path() / "server-retired.json";
  EXPECT_EQ(read_file(path), R"({"schema_version":1,"retired":true})");
  const auto written = stdfs::last_write_time(path);
  ASSERT_TRUE(persist_retirement_tombstone(dir.path()));
  EXPECT_EQ(stdfs::last_write_time(path), written);
  EXPECT_EQ(read_file(path).size(), 35u);
}

TEST(RetirementTombstone, RefusesAnythingElseAtItsNameAndLeavesIt) {
  struct Case {
    const char* label;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"trailing line feed", std::string(kTombstoneBytes) + "\n"},
      {"white space", R"({"schema_version": 1, "retired": true})"},
      {"retired false", R"({"schema_version":1,"retired":false})"},
      {"empty", ""},
      {"over 256 bytes", std::string(kTombstoneBytes) + std::string(300, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    write_file(dir.path() / "server-retired.json", c.content);
    auto s = persist_retirement_tombstone(dir.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), IdentityError::kUnsafePath);
    EXPECT_EQ(read_file(dir.path() / "server-retired.json"), c.content);
  }
}

TEST(RetirementTombstone, RefusesDirectoryAndLink) {
  TempDir dir;
  stdfs::create_directory(dir.path() / "server-retired.json");
  auto s = persist_retirement_tombstone(dir.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), IdentityError::kUnsafePath);

  TempDir linked;
  write_file(linked.path() / "elsewhere", std::string(kTombstoneBytes));
  stdfs::create_symlink(linked.path() / "elsewhere", linked.path() / "server-retired.json");
  s = persist_retirement_tombstone(linked.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), IdentityError::kUnsafePath);
}

// ---------------------------------------------------------------- mirror names

TEST(OwnedMirrorName, Rules) {
  struct Case {
    std::string_view name;
    bool owned;
  };
  const std::vector<Case> cases = {
      {"tray-preference.json.4120.7.tmp", true},
      {"agent.json.previous.3", true},
      {"ostrel-agent.json.rollback.12", true},
      {"enrollment-token.txt.previous.1", true},
      {"installer-claim.json.rollback.2", true},
      {".device-identity-4120.tmp", true},
      {".identity-receipt-4120.tmp", true},
      {".device-credential.json.4120.tmp", true},
      {"gateway-policy.4120.tmp", true},
      {"agent-hpke-key.json.4120.abcdefghijk.tmp", true},
      {"agent-policy.4120.tmp", true},
      {"agent-policy-application.4120.tmp", true},
      {"support-control.4120.tmp", true},
      {"cua-worker-in-flight.4120.tmp", true},
      {"support-screenshot-prompt.4120.tmp", true},
      {"agent.json.previous", false},        // no dot after the marker
      {"Agent.json.previous.3", false},      // case-sensitive
      {"agent.json.bak", false},
      {"agent.json.old.1", false},
      {"gateway-policy.tmp.bak", false},     // not ending in .tmp
      {"device-identity.json.previous.1", false},  // backups only for the four
      {"gateway-selection.4120.tmp", false},
      {"gateway-override.4120.tmp", false},
      {"server-retired.json", false},
      {"retirement-ack.json", false},
      {".ostrel-log-0123.tmp", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_owned_mirror_name(c.name), c.owned) << c.name;
  }
}

// ---------------------------------------------------------------- cleanup

// Names that survive a cleanup: the marks, files of other subsystems, and
// near misses of the mirror rules.
const std::vector<std::string>& kept_names() {
  static const std::vector<std::string> names = {
      "server-retired.json", "retirement-ack.json", "gateway-selection.json", "gateway-override.json",
      "agent.json.previous", "Agent.json.previous.3", "agent.json.bak", "replay-ledger.json",
  };
  return names;
}

const std::vector<std::string>& mirror_names() {
  static const std::vector<std::string> names = {
      "tray-preference.json.4120.7.tmp", "agent.json.previous.3",  "ostrel-agent.json.rollback.12",
      ".device-identity-77.tmp",         ".identity-receipt-77.tmp", "agent-policy.77.tmp",
      "support-control.77.tmp",
  };
  return names;
}

TEST(RemoveRetiredIdentityArtifacts, RemovesOwnedAndMirrorFilesOnly) {
  TempDir dir;
  for (std::string_view name : kOwnedFileNames) write_file(dir.path() / name, "owned");
  for (const std::string& name : mirror_names()) write_file(dir.path() / name, "mirror");
  for (const std::string& name : kept_names()) write_file(dir.path() / name, "kept");
  stdfs::create_directories(dir.path() / "updates" / "1.2.3");
  write_file(dir.path() / "updates" / "ready.json", "{}");

  ASSERT_TRUE(remove_retired_identity_artifacts(dir.path()));
  for (std::string_view name : kOwnedFileNames) EXPECT_FALSE(stdfs::exists(dir.path() / name)) << name;
  for (const std::string& name : mirror_names()) EXPECT_FALSE(stdfs::exists(dir.path() / name)) << name;
  for (const std::string& name : kept_names()) EXPECT_EQ(read_file(dir.path() / name), "kept") << name;
  EXPECT_TRUE(stdfs::exists(dir.path() / "updates" / "ready.json"));

  // A second run finds nothing to delete and still succeeds.
  ASSERT_TRUE(remove_retired_identity_artifacts(dir.path()));
  for (const std::string& name : kept_names()) EXPECT_TRUE(stdfs::exists(dir.path() / name)) << name;
}

TEST(RemoveRetiredIdentityArtifacts, DirectoryInPlaceOfOwnedFileStopsInOrder) {
  TempDir dir;
  for (std::string_view name : kOwnedFileNames) {
    if (name != "device-identity.json") write_file(dir.path() / name, "owned");
  }
  stdfs::create_directory(dir.path() / "device-identity.json");
  auto s = remove_retired_identity_artifacts(dir.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), IdentityError::kUnsafePath);
  // Files before it in the order are gone, later ones were not attempted.
  EXPECT_FALSE(stdfs::exists(dir.path() / "agent.json"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "ostrel-agent.json"));
  EXPECT_TRUE(stdfs::is_directory(dir.path() / "device-identity.json"));
  EXPECT_TRUE(stdfs::exists(dir.path() / "device-credential.json"));
}

TEST(RemoveRetiredIdentityArtifacts, RefusesLinksAndNeverTouchesTheirTargets) {
  TempDir outside;
  write_file(outside.path() / "precious", "precious");

  {
    SCOPED_TRACE("owned name is a link");
    TempDir dir;
    stdfs::create_symlink(outside.path() / "precious", dir.path() / "agent.json");
    auto s = remove_retired_identity_artifacts(dir.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), IdentityError::kUnsafePath);
    EXPECT_TRUE(stdfs::is_symlink(dir.path() / "agent.json"));
  }
  {
    SCOPED_TRACE("mirror name is a link");
    TempDir dir;
    stdfs::create_symlink(outside.path() / "precious", dir.path() / "agent.json.previous.1");
    auto s = remove_retired_identity_artifacts(dir.path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), IdentityError::kUnsafePath);
    EXPECT_TRUE(stdfs::is_symlink(dir.path() / "agent.json.previous.1"));
  }
  {
    SCOPED_TRACE("data directory is a link");
    TempDir dir;
    write_file(outside.path() / "agent.json", "owned elsewhere");
    stdfs::create_directory_symlink(outside.path(), dir.path() / "data");
    auto s = remove_retired_identity_artifacts(dir.path() / "data");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), IdentityError::kUnsafePath);
    EXPECT_TRUE(stdfs::exists(outside.path() / "agent.json"));
  }
  EXPECT_EQ(read_file(outside.path() / "precious"), "precious");

  TempDir dir;
  auto s = remove_retired_identity_artifacts(dir.path() / "missing");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), IdentityError::kUnsafePath);
}

TEST(RemoveOwnedFile, MissingIsSuccess) {
  TempDir dir;
  EXPECT_TRUE(remove_owned_file(dir.path() / "nothing-here.json"));
  write_file(dir.path() / "x.json", "x");
  EXPECT_TRUE(remove_owned_file(dir.path() / "x.json"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "x.json"));
}

TEST(FileExistsOrUnsafe, AnythingCounts) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  stdfs::create_directory(dir.path() / "dir");
  stdfs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_EQ(file_exists_or_unsafe(dir.path() / "file").value(), true);
  EXPECT_EQ(file_exists_or_unsafe(dir.path() / "dir").value(), true);
  EXPECT_EQ(file_exists_or_unsafe(dir.path() / "dangling").value(), true);
  EXPECT_EQ(file_exists_or_unsafe(dir.path() / "missing").value(), false);
}

// ---------------------------------------------------------------- completeness check

// A retired data directory with both marks and nothing owned left, under a
// host root of its own (for the registry).
class CleanupCheck : public ::testing::Test {
 protected:
  CleanupCheck() : data_(host_.root() / "data") {
    stdfs::create_directory(data_);
    write_file(data_ / "server-retired.json", std::string(kTombstoneBytes));
    write_file(data_ / "retirement-ack.json", "{}");
  }

  Result<bool, IdentityError> check() const { return retirement_cleanup_complete(data_); }

  static void seed_environment(std::uint32_t type, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(reg::seed::value(reg::RootKey::kLocalMachine, kServiceKey, "Environment", type, bytes));
  }

  ScopedHostRoot host_;
  stdfs::path data_;
};

TEST_F(CleanupCheck, CompleteWithoutServiceKeyOrValue) {
  EXPECT_EQ(check().value(), true);
  ASSERT_TRUE(reg::seed::key(reg::RootKey::kLocalMachine, kServiceKey));
  EXPECT_EQ(check().value(), true);
}

TEST_F(CleanupCheck, MissingOrWrongMarksAreIncomplete) {
  struct Case {
    const char* label;
    void (*arrange)(const stdfs::path&);
  };
  const std::vector<Case> cases = {
      {"no tombstone", [](const stdfs::path& d) { stdfs::remove(d / "server-retired.json"); }},
      {"tombstone with line feed",
       [](const stdfs::path& d) { write_file(d / "server-retired.json", std::string(kTombstoneBytes) + "\n"); }},
      {"tombstone over 256 bytes",
       [](const stdfs::path& d) { write_file(d / "server-retired.json", std::string(300, ' ')); }},
      {"tombstone is a directory",
       [](const stdfs::path& d) {
         stdfs::remove(d / "server-retired.json");
         stdfs::create_directory(d / "server-retired.json");
       }},
      {"tombstone is a link",
       [](const stdfs::path& d) {
         write_file(d / "real-tombstone", std::string(kTombstoneBytes));
         stdfs::remove(d / "server-retired.json");
         stdfs::create_symlink(d / "real-tombstone", d / "server-retired.json");
       }},
      {"no receipt", [](const stdfs::path& d) { stdfs::remove(d / "retirement-ack.json"); }},
      {"receipt is a directory",
       [](const stdfs::path& d) {
         stdfs::remove(d / "retirement-ack.json");
         stdfs::create_directory(d / "retirement-ack.json");
       }},
      {"receipt is a link",
       [](const stdfs::path& d) {
         write_file(d / "real-receipt", "{}");
         stdfs::remove(d / "retirement-ack.json");
         stdfs::create_symlink(d / "real-receipt", d / "retirement-ack.json");
       }},
      {"owned file as a directory",
       [](const stdfs::path& d) { stdfs::create_directory(d / "device-identity.json"); }},
      {"mirror file left", [](const stdfs::path& d) { write_file(d / "agent.json.previous.2", "x"); }},
      {"policy cache left", [](const stdfs::path& d) { write_file(d / "agent-policy.json", "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir scratch;
    const stdfs::path d = scratch.path() / "data";
    stdfs::create_directory(d);
    write_file(d / "server-retired.json", std::string(kTombstoneBytes));
    write_file(d / "retirement-ack.json", "{}");
    ASSERT_EQ(retirement_cleanup_complete(d).value(), true);
    c.arrange(d);
    auto r = retirement_cleanup_complete(d);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

TEST_F(CleanupCheck, EveryOwnedFileCounts) {
  for (std::string_view name : kOwnedFileNames) {
    SCOPED_TRACE(name);
    write_file(data_ / name, "x");
    EXPECT_EQ(check().value(), false);
    stdfs::remove(data_ / name);
  }
  EXPECT_EQ(check().value(), true);
}

TEST_F(CleanupCheck, UnusableDataDirectoryIsUnsafe) {
  stdfs::create_directory_symlink(data_, host_.root() / "linked-data");
  write_file(host_.root() / "a-file", "x");
  for (const stdfs::path& d : {host_.root() / "linked-data", host_.root() / "missing", host_.root() / "a-file"}) {
    SCOPED_TRACE(d.string());
    auto r = retirement_cleanup_complete(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), IdentityError::kUnsafePath);
  }
}

std::vector<std::uint8_t> multi_sz(std::u16string_view units_without_final_nul) {
  std::u16string units(units_without_final_nul);
  units.push_back(u'\0');
  return bytes_of(units);
}

TEST_F(CleanupCheck, EnvironmentValueRules) {
  enum class Want { kComplete, kIncomplete, kPersistFailed };
  struct Case {
    const char* label;
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
    Want want;
  };
  std::vector<std::uint8_t> at_limit = multi_sz(u"Path=C:\\\0"sv);
  at_limit.insert(at_limit.begin(), kMaxEnvironmentValueBytes - at_limit.size(), 0x41);  // 'A' units
  std::vector<std::uint8_t> over_limit = at_limit;
  over_limit.insert(over_limit.begin(), {0x41, 0x00});
  ASSERT_EQ(at_limit.size(), kMaxEnvironmentValueBytes);
  std::vector<std::uint8_t> over_limit_owned = over_limit;
  const std::vector<std::uint8_t> owned = multi_sz(u"x=1\0Ostrel_Data_Directory=C:\\d\0"sv);
  over_limit_owned.insert(over_limit_owned.end() - 2, owned.begin(), owned.end() - 2);
  std::vector<std::uint8_t> odd_owned = multi_sz(u"Path=x\0OSTREL_DEVICE_ID=1\0"sv);
  odd_owned.push_back(0);
  std::vector<std::uint8_t> odd_owned_misaligned = {'x'};
  const std::vector<std::uint8_t> owned_only = multi_sz(u"OSTREL_DEVICE_ID=1\0"sv);
  odd_owned_misaligned.insert(odd_owned_misaligned.end(), owned_only.begin(), owned_only.end());

  const std::vector<Case> cases = {
      {"foreign entries only", reg::kRegMultiSz, multi_sz(u"Path=C:\\Windows\0TEMP=C:\\Temp\0"sv), Want::kComplete},
      {"empty list", reg::kRegMultiSz, {0, 0, 0, 0}, Want::kComplete},
      {"owned name", reg::kRegMultiSz, multi_sz(u"Path=x\0OSTREL_DEVICE_ID=dev-1\0"sv), Want::kIncomplete},
      {"owned name in lowercase", reg::kRegMultiSz, multi_sz(u"ostrel_device_id=dev-1\0"sv), Want::kIncomplete},
      {"owned name in mixed case", reg::kRegMultiSz, multi_sz(u"Ostrel_Capture_Backend=gdi\0"sv), Want::kIncomplete},
      {"owned name without =", reg::kRegMultiSz, multi_sz(u"OSTREL_DEVICE_ID\0"sv), Want::kIncomplete},
      {"owned name with empty value", reg::kRegMultiSz, multi_sz(u"OSTREL_AGENT_ID=\0"sv), Want::kIncomplete},
      {"media diagnostics switch left behind", reg::kRegMultiSz, multi_sz(u"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS=1\0"sv),
       Want::kIncomplete},
      {"foreign entry without =", reg::kRegMultiSz, multi_sz(u"Path=x\0JUSTANAME\0"sv), Want::kComplete},
      {"longer name", reg::kRegMultiSz, multi_sz(u"OSTREL_DEVICE_IDX=1\0"sv), Want::kComplete},
      {"owned name only in the value", reg::kRegMultiSz, multi_sz(u"X=OSTREL_DEVICE_ID=1\0"sv), Want::kComplete},
      {"exactly 1 MiB", reg::kRegMultiSz, at_limit, Want::kComplete},
      // No whole list, left by the edit: only an owned name's text in it counts.
      {"over 1 MiB", reg::kRegMultiSz, over_limit, Want::kComplete},
      {"over 1 MiB, an owned name in it", reg::kRegMultiSz, over_limit_owned, Want::kIncomplete},
      {"odd size", reg::kRegMultiSz, {'A', 0, 0, 0, 0}, Want::kComplete},
      {"odd size, an owned name in it", reg::kRegMultiSz, odd_owned, Want::kIncomplete},
      {"odd size, an owned name's bytes between units", reg::kRegMultiSz, odd_owned_misaligned, Want::kComplete},
      {"size 0", reg::kRegMultiSz, {}, Want::kPersistFailed},
      {"size 2", reg::kRegMultiSz, {0, 0}, Want::kPersistFailed},
      {"last unit not zero", reg::kRegMultiSz, bytes_of(u"A=1\0B"sv), Want::kPersistFailed},
      {"only one final zero", reg::kRegMultiSz, bytes_of(u"A=1\0"sv), Want::kPersistFailed},
      // Not the service's environment: the edit leaves it, so it must pass.
      {"another type", reg::kRegSz, bytes_of(u"OSTREL_DEVICE_ID=x\0\0"sv), Want::kComplete},
      {"another type, odd size", reg::kRegBinary, {1, 2, 3}, Want::kComplete},
      // Foreign text is kept by the edit whatever it holds.
      {"foreign entry with an unpaired surrogate", reg::kRegMultiSz, multi_sz(u"A=\xD800\0"sv), Want::kComplete},
      {"foreign name with an unpaired surrogate", reg::kRegMultiSz, multi_sz(u"\xDC00OSTREL_DEVICE_ID=1\0"sv),
       Want::kComplete},
      {"owned name with an unpaired surrogate in its value", reg::kRegMultiSz,
       multi_sz(u"OSTREL_DEVICE_ID=\xD800\0"sv), Want::kIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    seed_environment(c.type, c.bytes);
    auto r = check();
    switch (c.want) {
      case Want::kComplete:
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r);
        break;
      case Want::kIncomplete:
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        break;
      case Want::kPersistFailed:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), IdentityError::kPersistFailed);
        break;
    }
  }
}

TEST_F(CleanupCheck, UnreadableServiceKeyCannotTell) {
  seed_environment(reg::kRegMultiSz, multi_sz(u"Path=x\0"sv));
  ASSERT_TRUE(reg::seed::deny(reg::RootKey::kLocalMachine, kServiceKey, {.read = true, .write = false}));
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IdentityError::kPersistFailed);
}

TEST_F(CleanupCheck, FilesAreCheckedBeforeTheRegistry) {
  seed_environment(reg::kRegSz, bytes_of(u"bad\0"sv));
  write_file(data_ / "tray-session.json", "x");
  EXPECT_EQ(check().value(), false);
}

TEST(OwnedEnvironmentName, OneRuleForEntryNames) {
  EXPECT_EQ(environment_entry_name(u"A=B=C"), u"A");
  EXPECT_EQ(environment_entry_name(u"NOEQUALS"), u"NOEQUALS");
  EXPECT_EQ(environment_entry_name(u"=C:=C:\\"), u"");
  EXPECT_TRUE(is_owned_environment_name(u"oStReL_dAtA_dIrEcToRy"));
  EXPECT_FALSE(is_owned_environment_name(u"OSTREL_DATA_DIRECTOR"));
  EXPECT_FALSE(is_owned_environment_name(u""));
  // Only ASCII letters fold: the Kelvin sign is not a K.
  EXPECT_FALSE(is_owned_environment_name(u"OSTREL_ADMIN_HPKE_\u212AEY_ID"));
}

}  // namespace
}  // namespace ostrel::core::identity
