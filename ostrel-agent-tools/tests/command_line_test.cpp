// The tool's command line: which command runs with which arguments, the
// failure line and the exit code, in process with recording handlers (the
// real executable: provision_executable_test.cpp).
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace ostrel::provision {
namespace {

using Args = std::vector<std::string>;

std::string describe(const std::optional<std::filesystem::path>& p) { return p ? "'" + p->string() + "'" : "none"; }

// Handlers that record what they were called with and succeed.
struct Recorder {
  std::string call;
  CommandHandlers handlers() {
    CommandHandlers h;
    h.install = [this](std::string_view document, const std::filesystem::path& source) {
      call = "install '" + source.string() + "' " + std::string(document);
      return Status<std::string>{};
    };
    h.install_msi = [this](const InstallMsiCommand& c) {
      call = "install-msi '" + c.msi.string() + "' " + describe(c.setup_directory) +
             (c.allow_secure_desktop_input ? " allowed " : " refused ") +
             (c.caller_label ? "'" + *c.caller_label + "'" : "none");
      return Status<std::string>{};
    };
    h.prepare_enrollment = [this](const PrepareEnrollmentCommand& c) {
      call = "prepare '" + c.template_path.string() + "' '" + c.claim_directory.string() + "' '" +
             c.output.string() + "'";
      return Status<std::string>{};
    };
    h.retire_local = [this](const std::filesystem::path& d, std::ostream&) {
      call = "retire '" + d.string() + "'";
      return Status<std::string>{};
    };
    h.acknowledge_retirement = [this](const std::filesystem::path& d) -> Result<bool, std::string> {
      call = "ack '" + d.string() + "'";
      return true;
    };
    h.update = [this](const std::vector<std::string>& words) {
      call = "update";
      for (const auto& w : words) call += " '" + w + "'";
      return Status<std::string>{};
    };
    h.confirm_reboot = [this](const std::string& job) -> Result<RebootConfirmation, std::string> {
      call = "confirm '" + job + "'";
      return RebootConfirmation::kVerified;
    };
    return h;
  }
};

struct Row {
  Args args;
  std::string call;     // empty: no handler may run
  std::string message;  // the failure text, empty on success
};

TEST(CommandLine, EachArgumentVectorRunsOneCommandOrFailsWithItsMessage) {
  const std::string usage(kUsageText);
  const std::string bad = "\xff\xfe";
  const std::vector<Row> rows = {
      {{}, "", usage},
      {{"INSTALL", "--config", "p.json"}, "", usage},
      {{"install", "p.json"}, "", usage},
      {{"install", "--config"}, "", usage},
      {{"install", "--config", "a.json", "b.json"}, "", usage},
      {{"install", "--CONFIG", "a.json"}, "", usage},
      {{"Install-msi", "m.msi", "", "1", ""}, "", usage},
      {{bad}, "", usage},
      {{"help"}, "", usage},
      {{"install-msi"}, "", "MSI source path is missing"},
      {{"install-msi", "m.msi"}, "", "secure desktop input option is missing"},
      {{"install-msi", "m.msi", ""}, "", "secure desktop input option is missing"},
      {{"install-msi", "m.msi", "", bad, ""}, "", "secure desktop input option is missing"},
      {{"install-msi", "m.msi", "", "2"}, "", "captured caller-label field is missing"},
      {{"install-msi", "m.msi", "", "1", bad}, "", "captured caller-label field is missing"},
      {{"install-msi", "m.msi", "", "2", ""}, "", "secure desktop input option must be 0 or 1"},
      {{"install-msi", "m.msi", "", "1", "", "x"}, "", "MSI provisioning arguments are invalid"},
      {{"install-msi", "m.msi", "", "1", ""}, "install-msi 'm.msi' none allowed none", ""},
      {{"install-msi", "m.msi", "/s/0a1b", "0", "Ana"}, "install-msi 'm.msi' '/s/0a1b' refused 'Ana'", ""},
      // Paths are passed on as the system's bytes, valid UTF-8 or not.
      {{"install-msi", "m" + bad, "d" + bad, "1", ""},
       "install-msi 'm" + bad + "' 'd" + bad + "' allowed none", ""},
      {{"install-adjacent"}, "", "MSI source path is missing"},
      {{"install-adjacent", "a.msi", "b.msi"}, "", "adjacent provisioning arguments are invalid"},
      {{"install-adjacent", "a.msi"}, "install-msi 'a.msi' none refused none", ""},
      {{"prepare-enrollment"}, "", "claim template path is missing"},
      {{"prepare-claim", "t"}, "", "claim data directory is missing"},
      {{"prepare-enrollment", "t", "d"}, "", "resolved config path is missing"},
      {{"prepare-claim", "t", "d", "o", "x"}, "", "claim preparation arguments are invalid"},
      {{"prepare-claim", "t", "d", "o"}, "prepare 't' 'd' 'o'", ""},
      {{"prepare-enrollment", "t", "d", "o"}, "prepare 't' 'd' 'o'", ""},
      {{"retire-local"}, "", "agent data directory is missing"},
      {{"retire-local", "d", "e"}, "", "retirement arguments are invalid"},
      {{"retire-local", "d"}, "retire 'd'", ""},
      {{"ack-retirement"}, "", "agent data directory is missing"},
      {{"ack-retirement", "d", "e"}, "", "retirement ACK arguments are invalid"},
      {{"ack-retirement", "d"}, "ack 'd'", ""},
      {{"update"}, "update", ""},
      {{"update", "--job", "j", bad}, "update '--job' 'j' '" + bad + "'", ""},
      {{"confirm-reboot"}, "", "reboot confirmation job id is missing"},
      {{"confirm-reboot", bad}, "", "reboot confirmation job id is missing"},
      {{"confirm-reboot", "j", "k"}, "", "reboot confirmation arguments are invalid"},
      {{"confirm-reboot", "j"}, "confirm 'j'", ""},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (const auto& a : row.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Recorder recorder;
    std::ostringstream out, err;
    const int code = run_provisioning_tool(row.args, recorder.handlers(), out, err);
    EXPECT_EQ(recorder.call, row.call);
    if (row.message.empty()) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(err.str(), "");
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(err.str(), std::string(kFailurePrefix) + row.message + "\n");
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST(CommandLine, CommandOutputAndFailuresPassThroughUnchanged) {
  Recorder recorder;
  CommandHandlers h = recorder.handlers();
  std::ostringstream out, err;
  EXPECT_EQ(run_provisioning_tool(Args{"confirm-reboot", "j"}, h, out, err), 0);
  EXPECT_EQ(out.str(), "OSTREL_REBOOT_CONFIRM|VERIFIED\n");

  for (auto [state, word] : {std::pair{RebootConfirmation::kPending, "PENDING"},
                             std::pair{RebootConfirmation::kFailedPrevious, "FAILED_PREVIOUS"}}) {
    h.confirm_reboot = [state](const std::string&) -> Result<RebootConfirmation, std::string> { return state; };
    std::ostringstream o, e;
    EXPECT_EQ(run_provisioning_tool(Args{"confirm-reboot", "j"}, h, o, e), 0);
    EXPECT_EQ(o.str(), std::string("OSTREL_REBOOT_CONFIRM|") + word + "\n");
  }

  std::ostringstream o1, e1;
  EXPECT_EQ(run_provisioning_tool(Args{"ack-retirement", "d"}, h, o1, e1), 0);
  EXPECT_EQ(o1.str(), "Retirement acknowledgement confirmed by Control.\n");
  h.acknowledge_retirement = [](const std::filesystem::path&) -> Result<bool, std::string> { return false; };
  std::ostringstream o2, e2;
  EXPECT_EQ(run_provisioning_tool(Args{"ack-retirement", "d"}, h, o2, e2), 0);
  EXPECT_EQ(o2.str(), "");
  h.acknowledge_retirement = [](const std::filesystem::path&) -> Result<bool, std::string> {
    return fail(std::string("local retirement cleanup is incomplete; acknowledgement was not sent"));
  };
  std::ostringstream o3, e3;
  EXPECT_EQ(run_provisioning_tool(Args{"ack-retirement", "d"}, h, o3, e3), 1);
  EXPECT_EQ(e3.str(),
            "Ostrel provisioning failed: retirement acknowledgement remains pending: local retirement cleanup is "
            "incomplete; acknowledgement was not sent\n");

  h.retire_local = [](const std::filesystem::path&, std::ostream&) {
    return Status<std::string>(fail(std::string("why")));
  };
  std::ostringstream o4, e4;
  EXPECT_EQ(run_provisioning_tool(Args{"retire-local", "d"}, h, o4, e4), 1);
  EXPECT_EQ(e4.str(), "Ostrel provisioning failed: why\n");
}

TEST(CommandLine, InstallReadsTheWholeFileThroughLinksOrFailsBeforeTheCommand) {
  ostrel::testing::TempDir dir;
  const auto file = dir.path() / "p.json";
  ostrel::testing::write_file(file, "{\"x\":1}");
  std::filesystem::create_symlink(file, dir.path() / "link.json");
  Recorder recorder;
  std::ostringstream out, err;
  EXPECT_EQ(run_provisioning_tool(Args{"install", "--config", (dir.path() / "link.json").string()},
                                  recorder.handlers(), out, err),
            0);
  EXPECT_EQ(recorder.call, "install '" + (dir.path() / "link.json").string() + "' {\"x\":1}");

  Recorder missing;
  std::ostringstream o2, e2;
  EXPECT_EQ(run_provisioning_tool(Args{"install", "--config", (dir.path() / "gone.json").string()},
                                  missing.handlers(), o2, e2),
            1);
  EXPECT_EQ(missing.call, "");
  EXPECT_EQ(e2.str(), "Ostrel provisioning failed: could not read provisioning JSON\n");
}

}  // namespace
}  // namespace ostrel::provision
