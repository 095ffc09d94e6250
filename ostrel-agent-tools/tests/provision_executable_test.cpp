// The real provisioning executable, started as a child: the failure line on
// standard error and the exit code for each command line, and the refusal
// of a bad configuration file before anything is installed. The Windows
// build runs these cases under wine64 against the Windows executable, with
// the same texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "installation_settings.hpp"
#include "ostrel/platform/path_text.hpp"
#include "ostrel/platform/process.hpp"
#include "temp_dir.hpp"

namespace ostrel::provision {
namespace {

namespace pf = ostrel::platform;
using Args = std::vector<std::string>;

// Standard error is a text stream: Windows ends its lines with CR LF.
#if defined(_WIN32)
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

// A refusal as the tool prints it.
std::string failure_line(std::string_view text) {
  return std::string(kFailurePrefix) + std::string(text) + std::string(kLineEnd);
}

struct Ran {
  std::uint32_t code = 0;
  std::string out;
  std::string err;
};

// Every case ends at once; a tool that hangs fails the case rather than the run.
constexpr std::chrono::seconds kToolDeadline{60};

Ran run_tool(const Args& args) {
  pf::ProcessOptions options;
  options.executable = OSTREL_PROVISION_TOOL;
  options.arguments = args;
  options.standard_output = pf::StdioSpec::pipe();
  options.standard_error = pf::StdioSpec::pipe();
  auto started = pf::start_process(options);
  EXPECT_TRUE(started.ok());
  if (!started.ok()) return {};
  auto out = pf::BoundedPipeReader::start(std::move(started->stdout_pipe), 1 << 16);
  auto err = pf::BoundedPipeReader::start(std::move(started->stderr_pipe), 1 << 16);
  Ran ran;
  if (started->process.wait_for(kToolDeadline) != pf::WaitOutcome::kExited) {
    ADD_FAILURE() << "the tool did not end within " << kToolDeadline.count() << " s";
    EXPECT_TRUE(started->process.terminate(1).ok());
  }
  ran.code = started->process.wait().code;
  ran.out = out->join_for(kToolDeadline).bytes;
  ran.err = err->join_for(kToolDeadline).bytes;
  return ran;
}

TEST(ProvisionExecutable, ArgumentVectorsEndWithTheirMessageAndExitCode) {
  ostrel::testing::TempDir dir;
  const std::string usage = failure_line(kUsageText);
  const std::string data = pf::path_utf8(dir.path());
  struct ExeRow {
    Args args;
    std::uint32_t code;
    std::string err;
  };
  const std::vector<ExeRow> rows = {
      {{}, 1, usage},
      {{"INSTALL", "--config", "p.json"}, 1, usage},
      {{"install", "p.json"}, 1, usage},
      {{"install", "--config"}, 1, usage},
      {{"install", "--config", "a.json", "b.json"}, 1, usage},
      {{"Install-msi", "m.msi"}, 1, usage},
      {{"install-msi", "m.msi"}, 1, failure_line("secure desktop input option is missing")},
      {{"install-adjacent", "a.msi", "b.msi"}, 1, failure_line("adjacent provisioning arguments are invalid")},
      {{"confirm-reboot", "job-1", "more"}, 1, failure_line("reboot confirmation arguments are invalid")},
      {{"confirm-reboot"}, 1, failure_line("reboot confirmation job id is missing")},
      {{"install", "--config", data + "/absent.json"}, 1, failure_line("could not read provisioning JSON")},
      // A data directory without a receipt: nothing to acknowledge.
      {{"ack-retirement", data}, 0, ""},
      {{"update"}, 1, failure_line("missing required --msi")},
      // Both names of the claim preparation reach it.
      {{"prepare-claim", data + "/t", data + "/d", data + "/o"}, 1,
       failure_line("could not read enrollment template")},
      {{"prepare-enrollment", data + "/t", data + "/d", data + "/o"}, 1,
       failure_line("could not read enrollment template")},
  };
  for (const ExeRow& row : rows) {
    std::string joined;
    for (const auto& a : row.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const Ran ran = run_tool(row.args);
    EXPECT_EQ(ran.code, row.code);
    EXPECT_EQ(ran.err, row.err);
    EXPECT_EQ(ran.out, "");
  }
}

// A plain setup file that passes every check made before the Admin's
// identity is fetched, with one member replaced.
std::string plain_setup(std::string_view replaced_member = "", std::string_view replacement = "") {
  std::string text =
      R"({"provisioning_version":1,"claim_nonce":null,"server":{"address":"https://control.example"},)"
      R"("device":{"id":"device-1","agent_id":"front desk"},"enrollment":{"token":"Ek-token-Abc123!"},)"
      R"("defaults":{"heartbeat_interval_seconds":30,"capture_backend":"auto","media_transport":"webrtc_only",)"
      R"("frame_relay_enabled":false},"expected_admin_fingerprint":")" +
      std::string(64, 'A') + R"("})";
  if (!replaced_member.empty()) {
    const std::size_t at = text.find(replaced_member);
    EXPECT_NE(at, std::string::npos) << replaced_member;
    if (at != std::string::npos) text.replace(at, replaced_member.size(), replacement);
  }
  return text;
}

// Each bad file is refused with its own text and exit code 1 before the
// tool asks the network or the machine for anything.
TEST(ProvisionExecutable, InstallRefusesABadConfigFileWithItsText) {
  ostrel::testing::TempDir dir;
  struct BadFile {
    std::string name;
    std::string content;
    std::string text;
  };
  const std::vector<BadFile> files = {
      {"not JSON", R"({"provisioning_version":1,)", "provisioning JSON is invalid"},
      {"empty", "", "provisioning JSON is invalid"},
      {"unknown member", plain_setup(R"("claim_nonce":null,)", R"("claim_nonce":null,"colour":"blue",)"),
       "setup JSON is invalid or has unsupported fields"},
      {"member of the wrong type", plain_setup(R"("provisioning_version":1)", R"("provisioning_version":"1")"),
       "setup JSON is invalid or has unsupported fields"},
      {"required member missing", plain_setup(R"("enrollment":{"token":"Ek-token-Abc123!"},)", ""),
       "setup JSON is invalid or has unsupported fields"},
      {"value out of range", plain_setup(R"("heartbeat_interval_seconds":30)", R"("heartbeat_interval_seconds":1)"),
       std::string(kSettingsInvalidText)},
      // Its text carries a non-ASCII character: the bytes reach standard
      // error as UTF-8 on both hosts.
      {"empty agent label", plain_setup(R"("agent_id":"front desk")", R"("agent_id":"")"),
       std::string(kAgentIdInvalidText)},
      {"lower-case fingerprint", plain_setup(std::string(64, 'A'), std::string(64, 'a')),
       "expected Admin fingerprint must be 64 uppercase hexadecimal characters"},
      {"signed file with an unknown member",
       R"({"payload":{},"signature":{"key_id":"k","signature_b64":"AA"},"note":1})",
       "signed provisioning JSON is invalid or has unsupported fields"},
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const BadFile& file = files[i];
    SCOPED_TRACE(file.name);
    const auto path = dir.path() / ("config-" + std::to_string(i) + ".json");
    ostrel::testing::write_file(path, file.content);
    const Ran ran = run_tool({"install", "--config", pf::path_utf8(path)});
    EXPECT_EQ(ran.code, 1u);
    EXPECT_EQ(ran.err, failure_line(file.text));
    EXPECT_EQ(ran.out, "");
  }

  // A name beyond the ANSI code page reaches the file it names: the file
  // is read and refused for what it holds.
  {
    const std::string path = pf::path_utf8(dir.path()) + "/\xE8\xA8\xAD\xE5\xAE\x9A-caf\xC3\xA9.json";
    ostrel::testing::write_file(pf::utf8_path(path), "{");
    const Ran ran = run_tool({"install", "--config", path});
    EXPECT_EQ(ran.code, 1u);
    EXPECT_EQ(ran.err, failure_line("provisioning JSON is invalid"));
  }

  // A file that cannot be read: gone, or a folder.
  for (const auto& path : {dir.path() / "missing.json", dir.path()}) {
    SCOPED_TRACE(pf::path_utf8(path));
    const Ran ran = run_tool({"install", "--config", pf::path_utf8(path)});
    EXPECT_EQ(ran.code, 1u);
    EXPECT_EQ(ran.err, failure_line("could not read provisioning JSON"));
    EXPECT_EQ(ran.out, "");
  }
}

}  // namespace
}  // namespace ostrel::provision
