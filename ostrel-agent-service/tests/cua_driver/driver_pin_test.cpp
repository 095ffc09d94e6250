// The pinned automation driver: the manifest's reader, the check of a
// driver folder (a copy of the driver as built), and one run of the real
// driver program started from its verified bytes.
#include "cua_driver/driver_pin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_info.hpp"
#include "temp_dir.hpp"

namespace ostrel::service::cua_driver {
namespace {

namespace fs = std::filesystem;
namespace platform = ostrel::platform;

std::string manifest_with(std::string_view from, std::string_view to) {
  std::string m(kDriverPinManifest);
  const auto at = m.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) m.replace(at, from.size(), to);
  return m;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
  });
  return text;
}

TEST(DriverPin, TheManifestIsReadStrictly) {
  ASSERT_EQ(kDriverPinManifest.size(), 275u);
  const auto pin = read_driver_pin(kDriverPinManifest);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->driver_sha256.size(), 64u);
  struct Case {
    const char* what;
    std::string manifest;
  };
  const Case cases[] = {
      {"an unknown member", manifest_with("\"schema_version\"", "\"extra\":1,\"schema_version\"")},
      {"a member twice", manifest_with("\"schema_version\":1", "\"schema_version\":1,\"schema_version\":1")},
      {"a missing member", manifest_with("\"available\":true,", "")},
      {"another schema", manifest_with("\"schema_version\":1", "\"schema_version\":2")},
      {"not available", manifest_with("\"available\":true", "\"available\":false")},
      {"another version", manifest_with("0.51.5-ostrel.1", "0.51.5-ostrel.2")},
      {"a third executable", manifest_with("\"cua-driver.exe\":", "\"x.exe\":{\"sha256\":\"\"},\"cua-driver.exe\":")},
      {"a digest that is no string",
       manifest_with("{\"sha256\":\"" + pin->driver_sha256 + "\"}", "{\"sha256\":" + std::string(64, '1') + "}")},
      {"no JSON", "{"},
  };
  for (const Case& c : cases) EXPECT_FALSE(read_driver_pin(c.manifest)) << c.what;
}

class DriverFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() / "cua-driver";
    fs::create_directory(folder_);
    fs::copy_file(OSTREL_CUA_DRIVER, folder_ / "cua-driver.exe");
    fs::copy_file(OSTREL_CUA_DRIVER_UIA, folder_ / "cua-driver-uia.exe");
  }
  bool verifies(const fs::path& folder, std::string_view manifest = kDriverPinManifest) {
    return verify_driver_folder(folder, manifest).ok();
  }
  static void alter_one_byte(const fs::path& file) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(1000);
    const char c = static_cast<char>(f.get());
    f.seekp(1000);
    f.put(static_cast<char>(c ^ 1));
  }

  ostrel::testing::TempDir dir_;
  fs::path folder_;
};

TEST_F(DriverFolder, OnlyTheBuiltFilesInARealFolderVerify) {
  EXPECT_TRUE(verifies(folder_));
  const auto pin = read_driver_pin(kDriverPinManifest);
  EXPECT_TRUE(verifies(folder_, manifest_with(pin->driver_sha256, upper(pin->driver_sha256))))
      << "a digest written in upper case";

  fs::create_directory_symlink(folder_, dir_.path() / "linked");
  EXPECT_FALSE(verifies(dir_.path() / "linked")) << "the folder as a symbolic link";

  fs::copy_file(folder_ / "cua-driver-uia.exe", dir_.path() / "uia.keep");
  fs::remove(folder_ / "cua-driver-uia.exe");
  EXPECT_FALSE(verifies(folder_)) << "the tree printer missing, although it never runs";
  fs::copy_file(dir_.path() / "uia.keep", folder_ / "cua-driver-uia.exe");
  alter_one_byte(folder_ / "cua-driver-uia.exe");
  EXPECT_FALSE(verifies(folder_)) << "one byte of the tree printer altered";
  fs::remove(folder_ / "cua-driver-uia.exe");
  fs::copy_file(dir_.path() / "uia.keep", folder_ / "cua-driver-uia.exe");
  ASSERT_TRUE(verifies(folder_));

  alter_one_byte(folder_ / "cua-driver.exe");
  EXPECT_FALSE(verifies(folder_)) << "one byte of the driver altered";
  fs::remove(folder_ / "cua-driver.exe");
  fs::create_directory(folder_ / "cua-driver.exe");
  EXPECT_FALSE(verifies(folder_)) << "a directory named cua-driver.exe";
  EXPECT_FALSE(verify_pinned_file(folder_ / "cua-driver-uia.exe", "abc").ok()) << "a digest that is no digest";
}

TEST_F(DriverFolder, AFileSwappedAfterItsCheckDoesNotRun) {
  auto image = platform::ExecutableImage::create();
  ASSERT_TRUE(image);
  ASSERT_TRUE(verify_driver_folder(folder_, kDriverPinManifest, &*image).ok());
  // Replaced between the check and the start: the checked bytes run.
  fs::remove(folder_ / "cua-driver.exe");
  std::ofstream(folder_ / "cua-driver.exe") << "#!/bin/sh\necho replaced\n";
  fs::permissions(folder_ / "cua-driver.exe", fs::perms::owner_all);
  platform::ProcessOptions o;
  o.executable = folder_ / "cua-driver.exe";
  o.image = &*image;
  o.arguments = {"mcp", "--direct"};
  o.environment = platform::child_environment({});
  o.standard_input = platform::StdioSpec::pipe();
  o.standard_output = platform::StdioSpec::pipe();
  auto started = platform::start_process(o);
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_TRUE(started->stdin_pipe.write_all(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{}})" "\n").ok());
  started->stdin_pipe.close();
  auto out = platform::BoundedPipeReader::start(std::move(started->stdout_pipe), 4096);
  ASSERT_TRUE(out);
  EXPECT_NE(out->join().bytes.find(R"("name":"cua-driver")"), std::string::npos);
  EXPECT_EQ(started->process.wait().code, 0u);
}

TEST_F(DriverFolder, ARunHasItsOwnFolderAndEnvironmentAndLeavesNothing) {
  const fs::path temp = dir_.path() / "temp";
  fs::create_directory(temp);
  auto started = start_driver_in(folder_, kDriverPinManifest, temp);
  ASSERT_TRUE(started) << started.error();
  const fs::path run = started->runtime->run_directory();
  EXPECT_EQ(run.parent_path(), temp);
  EXPECT_EQ(run.filename().string().rfind("ostrel-cua-", 0), 0u);
  ASSERT_TRUE(fs::is_directory(run));
  std::ofstream(run / "left-behind") << "x";

  // Exactly the twelve variables, besides the host layer's own entries.
  std::ifstream environ_file("/proc/" + std::to_string(started->runtime->process_id()) + "/environ",
                             std::ios::binary);
  std::string block((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
  std::vector<std::string> seen;
  for (std::size_t at = 0, end; at < block.size() && (end = block.find('\0', at)) != std::string::npos; at = end + 1) {
    // The spawn shim's own entry, through which the stand-in reads exit codes.
    if (block.compare(at, 22, "OSTREL_EXIT_CODE_FILE=") != 0) seen.push_back(block.substr(at, end - at));
  }
  std::vector<std::string> want = platform::child_environment(driver_environment(run));
  std::sort(seen.begin(), seen.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);

  auto mcp = Mcp::start(std::move(started->runtime), std::move(started->input), std::move(started->output));
  ASSERT_TRUE(mcp);
  ASSERT_TRUE((*mcp)->handshake().ok()) << "the verified driver answers";
  mcp->reset();
  EXPECT_FALSE(fs::exists(run)) << "the run folder goes with the run";

  EXPECT_FALSE(start_driver_in(folder_, kDriverPinManifest, dir_.path() / "missing")) << "no temporary folder";
  alter_one_byte(folder_ / "cua-driver.exe");
  EXPECT_FALSE(start_driver_in(folder_, kDriverPinManifest, temp)) << "the check runs again at every start";
  EXPECT_TRUE(fs::is_empty(temp));
}

// A worker killed during a run leaves its run folder in TEMP. Another
// worker's folder does not stop a run and outlives it; a folder of the very
// name a run takes (this process, the same millisecond) makes the start
// fail and is kept as it is.
TEST_F(DriverFolder, ARunFolderLeftInTempIsNeverReusedNorRemoved) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path killed =
      elsewhere / ("ostrel-cua-" + std::to_string(platform::current_process_id() + 1) + "-1700000000000");
  fs::create_directory(killed);
  std::ofstream(killed / "left-behind") << "x";
  {
    auto started = start_driver_in(folder_, kDriverPinManifest, elsewhere);
    ASSERT_TRUE(started) << started.error();
    EXPECT_NE(started->runtime->run_directory(), killed);
  }
  EXPECT_TRUE(fs::exists(killed / "left-behind")) << "another run's folder survives the end of this one";
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);

  // Every name this process could take during the start is already there:
  // the span of names taken doubles until a start ends inside it.
  const std::string prefix = "ostrel-cua-" + std::to_string(platform::current_process_id()) + "-";
  const auto now = [] { return core::unix_now_ms(*core::system_clocks().wall); };
  for (std::uint64_t span = 2'000;; span *= 2) {
    ASSERT_LE(span, 64'000u) << "no start ended inside the names taken";
    const fs::path temp = dir_.path() / ("temp-" + std::to_string(span));
    fs::create_directory(temp);
    const std::uint64_t first = now();
    for (std::uint64_t ms = first; ms < first + span; ++ms) fs::create_directory(temp / (prefix + std::to_string(ms)));
    const bool started = start_driver_in(folder_, kDriverPinManifest, temp).ok();
    if (now() >= first + span) continue;
    EXPECT_FALSE(started) << "a run folder that exists already";
    std::uint64_t kept = 0;
    for (std::uint64_t ms = first; ms < first + span; ++ms) {
      kept += fs::is_directory(temp / (prefix + std::to_string(ms))) ? 1 : 0;
    }
    EXPECT_EQ(kept, span) << "the folder of the name taken is left in place";
    EXPECT_EQ(std::distance(fs::directory_iterator(temp), fs::directory_iterator()), static_cast<std::ptrdiff_t>(span))
        << "and nothing is added";
    break;
  }
}

TEST(DriverEnvironment, TwelveVariablesAllNamingTheRunFolder) {
  const auto env = driver_environment("/run/here");
  ASSERT_EQ(env.size(), 12u);
  for (const char* name : {"CUA_HOME=", "HOME=", "USERPROFILE=", "APPDATA=", "LOCALAPPDATA=", "TEMP=", "TMP="}) {
    EXPECT_NE(std::find(env.begin(), env.end(), std::string(name) + "/run/here"), env.end()) << name;
  }
  EXPECT_NE(std::find(env.begin(), env.end(), "DO_NOT_TRACK=1"), env.end());
}

}  // namespace
}  // namespace ostrel::service::cua_driver
