// The two console commands run through the real program, elevated and not,
// as a table of argument vectors: the text on the right stream, the exit
// code, what the environment and the service show afterwards, and the
// exported bundle opened as a ZIP.
#include "admin_ui/console_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "admin_ui/agent_status.hpp"
#include "admin_ui/service_environment.hpp"
#include "eventually.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/tokens.hpp"
#include "provisioned_service.hpp"
#include "update/agent_version.hpp"

namespace ostrel::admin_ui {
namespace {

namespace fs = std::filesystem;
namespace pf = platform;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

struct Ran {
  std::uint32_t code = 99;
  std::string out;
  std::string err;
};

// The names in a ZIP's central directory.
std::set<std::string> zip_entries(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), {});
  auto le = [&](std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  std::set<std::string> names;
  const std::size_t end = b.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos || end + 22 > b.size()) return names;
  std::size_t at = le(end + 16, 4);
  for (std::uint32_t i = 0, n = le(end + 10, 2); i < n && at + 46 <= b.size(); ++i) {
    if (le(at, 4) != 0x02014b50u) break;
    const std::size_t name_length = le(at + 28, 2);
    names.insert(b.substr(at + 46, name_length));
    at += 46 + name_length + le(at + 30, 2) + le(at + 32, 2);
  }
  return names;
}

class ConsoleCommands : public testing::ProvisionedServiceTest {
 protected:
  void SetUp() override {
    provision({}, false);
    // A service that only runs and stops: the restarts are what is looked at.
    create_service(testing::test_service_binary());
    start_service();
    ASSERT_TRUE(testing::eventually([] { return service_status() == "Running" && service_pid() != 0; }, 60s));
  }

  Ran run(const Args& args, bool elevated) {
    pf::ProcessOptions options;
    options.executable = OSTREL_ADMIN_PROGRAM;
    options.arguments = args;
    options.standard_output = pf::StdioSpec::pipe();
    options.standard_error = pf::StdioSpec::pipe();
    options.environment = pf::child_environment(pf::environment_entries());
    pf::tokens::ProcessIdentity identity;
    if (elevated) {
      identity.token = pf::tokens::local_system_token(1);
    } else {
      identity.token.user_sid = "S-1-5-21-3623811015-3361044348-30300820-1013";
      identity.token.session_id = 1;
      identity.token.elevation_type = pf::tokens::ElevationType::kLimited;
    }
    options.identity = identity;
    auto started = pf::start_process(options);
    EXPECT_TRUE(started.ok());
    if (!started.ok()) return {};
    auto out = pf::BoundedPipeReader::start(std::move(started->stdout_pipe), 1 << 16);
    auto err = pf::BoundedPipeReader::start(std::move(started->stderr_pipe), 1 << 16);
    Ran ran;
    ran.code = started->process.wait().code;
    ran.out = out->join().bytes;
    ran.err = err->join().bytes;
    return ran;
  }
};

TEST_F(ConsoleCommands, ArgumentVectorsGiveTheirTextOnTheirStreamAndTheirExitCode) {
  const fs::path folder = pf::drives::system_drive_folder() / "Users" / "Admin";
  fs::create_directories(folder);
  const std::string bundle = pf::drives::drive_path_of(folder / "bundle.zip").value();
  const std::string service_usage = std::string(kServiceUsage) + "\n";
  const std::string export_usage = std::string(kExportUsage) + "\n";
  const std::string version = std::string(core::kAgentVersion);
  struct Row {
    Args args;
    bool elevated;
    std::uint32_t code;
    std::string out;
    std::string err;
  };
  const std::vector<Row> rows = {
      {{"service", "restart"}, false, 1, "", std::string(kServiceNotElevated) + "\n"},
      {{"service", "restart", "now"}, false, 1, "", std::string(kServiceNotElevated) + "\n"},
      {{"service"}, false, 1, "", std::string(kServiceNotElevated) + "\n"},
      {{"export-log-bundle", "--output", "   "}, false, 1, "", export_usage},
      {{"export-log-bundle", "--output", bundle}, false, 1, "", std::string(kExportNotElevated) + "\n"},
      {{"service"}, true, 1, "", service_usage},
      {{"service", "diagnostics"}, true, 1, "", service_usage},
      {{"service", "restart", "now"}, true, 1, "", service_usage},
      {{"service", "Restart"}, true, 1, "", service_usage},
      {{"service", "diagnostics", "ON"}, true, 1, "", service_usage},
      {{"service", "diagnostics", "status"}, true, 0, "Agent " + version + " · detailed media diagnostics disabled.\n",
       ""},
      {{"service", "diagnostics", "on"}, true, 0, "Detailed media diagnostics enabled. Agent service restarted.\n", ""},
      {{"service", "diagnostics", "status"}, true, 0, "Agent " + version + " · detailed media diagnostics enabled.\n",
       ""},
      {{"service", "diagnostics", "on"}, true, 0, "Detailed media diagnostics are already enabled.\n", ""},
      {{"service", "diagnostics", "off"}, true, 0, "Detailed media diagnostics disabled. Agent service restarted.\n",
       ""},
      {{"service", "restart"}, true, 0, "Agent service restarted.\n", ""},
      {{"export-log-bundle"}, true, 1, "", export_usage},
      {{"export-log-bundle", "--output"}, true, 1, "", export_usage},
      {{"export-log-bundle", "--output", ""}, true, 1, "", export_usage},
      {{"export-log-bundle", "--output", " \t "}, true, 1, "", export_usage},
      {{"export-log-bundle", "-o", bundle}, true, 1, "", export_usage},
      {{"export-log-bundle", "--output", bundle, "more"}, true, 1, "", export_usage},
  };
  for (const Row& row : rows) {
    std::string shown;
    for (const std::string& a : row.args) shown += "[" + a + "]";
    const std::uint32_t pid_before = service_pid();
    const Ran ran = run(row.args, row.elevated);
    EXPECT_EQ(ran.code, row.code) << shown << (row.elevated ? " elevated" : "");
    EXPECT_EQ(ran.out, row.out) << shown;
    EXPECT_EQ(ran.err, row.err) << shown;
    const bool restarts = row.out.ends_with("restarted.\n");
    EXPECT_EQ(service_pid() != pid_before, restarts) << shown << ": the service restarts only when it says so";
    EXPECT_NE(service_pid(), 0u) << shown;
  }
  EXPECT_EQ(env_value(*read_environment(), "OSTREL_WEBRTC_MEDIA_DIAGNOSTICS"), std::nullopt);

  // The export: a new ZIP with the bundle's entries, never over a file.
  const Ran exported = run({"export-log-bundle", "--output", bundle}, true);
  ASSERT_TRUE(exported.code == 0 || exported.code == 2) << exported.err;
  const std::string lead = exported.code == 0 ? "Log bundle exported (" : "Log bundle exported with omissions (";
  EXPECT_TRUE(exported.out.starts_with(lead) && exported.out.ends_with(" entries): " + bundle + "\n")) << exported.out;
  EXPECT_EQ(exported.err, "");
  const std::set<std::string> entries = zip_entries(folder / "bundle.zip");
  for (const char* name : {"manifest.json", "diagnostics/agent.json", "diagnostics/update.json"}) {
    EXPECT_TRUE(entries.contains(name)) << name;
  }
  EXPECT_EQ(exported.out.substr(lead.size(), exported.out.find(' ', lead.size()) - lead.size()),
            std::to_string(entries.size()));

  const Ran again = run({"export-log-bundle", "--output", bundle}, true);
  EXPECT_EQ(again.code, 1u);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.starts_with("Log bundle export failed: ")) << again.err;
  const Ran not_zip = run({"export-log-bundle", "--output", bundle + ".txt"}, true);
  EXPECT_EQ(not_zip.code, 1u);
  EXPECT_EQ(not_zip.err, "Log bundle export failed: Could not create a new local ZIP: Choose a .zip output file\n");
}

TEST(CliLine, OneWriteWithALineFeed) {
  // write_cli_line on this test's own streams: its standard error is a pipe
  // or a file here, never unknown, so no console is attached.
  ::testing::internal::CaptureStderr();
  write_cli_line(true, "line · one");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "line · one\n");
}

}  // namespace
}  // namespace ostrel::admin_ui
