// The PowerShell stand-in, installed below the system directory of a fresh
// host root and started the way the agent starts it: by absolute path through
// the process facility.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "temp_dir.hpp"
#include "operations/windows_process_scripts.hpp"
#include "ostrel/script_texts/windows_report_scripts.hpp"

namespace ostrel::core {
namespace {

namespace platform = ostrel::platform;
using platform::SystemProgram;

// "echo 'Grüße €'" as UTF-16LE in standard Base64, worked out independently.
constexpr const char* kEncodedEcho = "ZQBjAGgAbwAgACcARwByAPwA3wBlACAArCAnAA==";

struct Ran {
  std::uint32_t exit_code = 0;
  std::string out;
  std::string err;
};

class PowerShellStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto installed = platform::install_system_program(SystemProgram::kPowerShell, OSTREL_POWERSHELL_STANDIN);
    ASSERT_TRUE(installed.ok()) << installed.error().message;
  }

  Ran run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
          std::optional<std::vector<std::string>> environment = std::nullopt) {
    platform::ProcessOptions options;
    options.executable = platform::system_program_path(SystemProgram::kPowerShell);
    options.arguments = std::move(args);
    options.environment = std::move(environment);
    options.standard_input = input ? platform::StdioSpec::pipe() : platform::StdioSpec::null();
    options.standard_output = platform::StdioSpec::pipe();
    options.standard_error = platform::StdioSpec::pipe();
    auto started = platform::start_process(options);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
    if (!started.ok()) return {};
    auto out = platform::BoundedPipeReader::start(std::move(started->stdout_pipe), 1 << 20);
    auto err = platform::BoundedPipeReader::start(std::move(started->stderr_pipe), 1 << 20);
    std::optional<platform::PipeWriter> writer;
    if (input) writer.emplace(std::move(platform::PipeWriter::start(std::move(started->stdin_pipe), *input).value()));
    Ran result;
    result.exit_code = started->process.wait().code;
    if (writer) (void)writer->join();
    result.out = out->join().bytes;
    result.err = err->join().bytes;
    return result;
  }

  static std::vector<std::string> report_arguments(std::string_view script) {
    return {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", std::string(script)};
  }

  // Runs a fixed report script as the inventory does and reads its one line.
  nlohmann::json report(std::string_view script) {
    Ran r = run(report_arguments(script));
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_TRUE(r.out.ends_with("}\r\n")) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    return nlohmann::json::parse(r.out);
  }

  testing::ScopedHostRoot host_;
};

TEST_F(PowerShellStandin, CommandLineForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string out;
  };
  const Case cases[] = {
      {"command text", {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", "echo one"}, std::nullopt, "one\n"},
      {"remaining arguments joined", {"-Command", "echo", "a", "-b"}, std::nullopt, "a -b\n"},
      {"switches ignore case and take prefixes",
       {"-nologo", "/NOPROFILE", "-noni", "-ep", "Bypass", "-ExecutionPolicy", "RemoteSigned", "-OutputFormat", "Text",
        "-WindowStyle", "Hidden", "-c", "echo two"},
       std::nullopt, "two\n"},
      {"first non-switch begins the command", {"-NoLogo", "echo", "three", "-NoProfile"}, std::nullopt,
       "three -NoProfile\n"},
      {"script on standard input", {"-NoLogo", "-Command", "-"}, "echo four\necho five\n", "four\nfive\n"},
      {"no command reads standard input", {"-NoProfile"}, "echo six\n", "six\n"},
      {"encoded command", {"-EncodedCommand", kEncodedEcho}, std::nullopt, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\n"},
      {"encoded prefix -e", {"-e", kEncodedEcho}, std::nullopt, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = run(c.args, c.input);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// The command runner's two forms: the wrapped script in -EncodedCommand, and
// the bootstrap reading the wrapped script from standard input. Quotes, line
// breaks and non-ASCII text reach the script unchanged.
TEST_F(PowerShellStandin, RunnerFormsCarryTheScriptUnchanged) {
  const std::string script = "printf '%s|' \"double \\\"quoted\\\"\" 'single'\nprintf 'Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80'";
  const std::string expected = "double \"quoted\"|single|Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80";

  Ran encoded = run(windows_process::encoded_command_arguments(script));
  EXPECT_EQ(encoded.exit_code, 0u) << encoded.err;
  EXPECT_EQ(encoded.out, expected);

  Ran piped = run(windows_process::stdin_command_arguments(), windows_process::stdin_script_payload(script) + "\n");
  EXPECT_EQ(piped.exit_code, 0u) << piped.err;
  EXPECT_EQ(piped.out, expected);

  Ran garbage = run(windows_process::stdin_command_arguments(), std::string("not base64!\n"));
  EXPECT_EQ(garbage.exit_code, 1u);
  EXPECT_EQ(garbage.out, "");
  EXPECT_NE(garbage.err.find("FromBase64String"), std::string::npos) << garbage.err;
}

TEST_F(PowerShellStandin, ExitCodesAndStandardError) {
  struct Case {
    std::string script;
    std::uint32_t code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"exit 0", 0, "", ""},
      {"exit 3", 3, "", ""},
      // PowerShell exit codes are 32 bits; negative ones read as unsigned.
      {"exit 300", 300, "", ""},
      {"EXIT 70000", 70000, "", ""},
      {"exit -1", 0xFFFFFFFFu, "", ""},
      {"echo out; echo oops >&2; exit 7", 7, "out\n", "oops\n"},
      {"false", 1, "", ""},
      {"true", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    for (bool wrapped : {false, true}) {
      Ran r = wrapped ? run(windows_process::encoded_command_arguments(c.script)) : run({"-Command", c.script});
      EXPECT_EQ(r.exit_code, c.code) << "wrapped " << wrapped;
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST_F(PowerShellStandin, MalformedCommandLines) {
  const std::vector<std::string> cases[] = {
      {"-Command"},
      {"-NoLogo", "-EncodedCommand"},
      {"-EncodedCommand", "not base64!"},
      {"-ExecutionPolicy"},
      {"-File", "script.ps1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    Ran r = run(args);
    EXPECT_EQ(r.exit_code, 64u);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
  // An unknown switch begins the command text, which then fails as a command.
  Ran unknown = run({"-Frobnicate", "now"});
  EXPECT_NE(unknown.exit_code, 0u);
  EXPECT_NE(unknown.err.find("-Frobnicate"), std::string::npos) << unknown.err;
}

TEST_F(PowerShellStandin, SystemReportDefaults) {
  nlohmann::json j = report(script_texts::kSystemReport);
  ASSERT_TRUE(j.is_object());
  EXPECT_TRUE(j["cpu_name"].is_string() || j["cpu_name"].is_null());
  EXPECT_EQ(j["caption"], "Microsoft Windows 11 Pro");
  EXPECT_EQ(j["version"], "10.0.22631");
  EXPECT_EQ(j["architecture"], "64-bit");
  EXPECT_EQ(j["edition"], "Professional");
  EXPECT_EQ(j["reboot_required"], false);
  // The order of the script's object.
  Ran r = run(report_arguments(script_texts::kSystemReport));
  EXPECT_LT(r.out.find("\"cpu_name\""), r.out.find("\"caption\""));
  EXPECT_LT(r.out.find("\"edition\""), r.out.find("\"reboot_required\""));
}

TEST_F(PowerShellStandin, ReportsFollowTheHostRoot) {
  testing::write_file(platform::standin_facts::os_identity_file(),
                      R"({"caption":"Microsoft Windows 11 Enterprise","version":"10.0.26100",)"
                      R"("architecture":"ARM 64-bit Processor","edition":"Enterprise","cpu_name":"Test CPU"})");
  testing::write_file(platform::standin_facts::reboot_required_flag(), "");
  testing::write_file(platform::standin_facts::windows_update_file(), R"({"pending_count":4})");

  EXPECT_EQ(report(script_texts::kSystemReport),
            nlohmann::json::parse(R"({"cpu_name":"Test CPU","caption":"Microsoft Windows 11 Enterprise",)"
                                  R"("version":"10.0.26100","architecture":"ARM 64-bit Processor",)"
                                  R"("edition":"Enterprise","reboot_required":true})"));
  EXPECT_EQ(report(script_texts::kLicenseSnapshot),
            nlohmann::json::parse(R"({"activation_state":"licensed","license_name":"Windows(R), Enterprise edition"})"));
  EXPECT_EQ(report(script_texts::kUpdateScan), nlohmann::json::parse(R"({"pending_count":4})"));

  testing::write_file(platform::standin_facts::licensing_file(),
                      R"({"activation_state":"notification","license_name":"Windows(R), Other edition"})");
  EXPECT_EQ(report(script_texts::kLicenseSnapshot),
            nlohmann::json::parse(R"({"activation_state":"notification","license_name":"Windows(R), Other edition"})"));

  // Installed in a host root, the stand-in reports that root even when the
  // environment names another.
  testing::TempDir elsewhere;
  Ran r = run(report_arguments(script_texts::kUpdateScan), std::nullopt,
              std::vector<std::string>{"OSTREL_HOST_ROOT=" + elsewhere.path().string()});
  EXPECT_EQ(r.out, "{\"pending_count\":4}\r\n");
}

TEST_F(PowerShellStandin, DefaultLicenceAndUpdateScan) {
  EXPECT_EQ(report(script_texts::kLicenseSnapshot),
            nlohmann::json::parse(R"({"activation_state":"licensed","license_name":"Windows(R), Professional edition"})"));
  EXPECT_EQ(report(script_texts::kUpdateScan), nlohmann::json::parse(R"({"pending_count":0})"));

  // Without an edition no licensing product matches.
  testing::write_file(platform::standin_facts::os_identity_file(), R"({"edition":null})");
  EXPECT_EQ(report(script_texts::kLicenseSnapshot),
            nlohmann::json::parse(R"({"activation_state":"unknown","license_name":null})"));
  EXPECT_EQ(report(script_texts::kSystemReport)["edition"], nullptr);
}

TEST_F(PowerShellStandin, UnreadableFactsFailTheScript) {
  testing::write_file(platform::standin_facts::os_identity_file(), "{not json");
  Ran r = run(report_arguments(script_texts::kSystemReport));
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.err.empty());
}

// Only the exact text is a fixed script; anything else is general script
// text (which /bin/sh cannot run).
TEST_F(PowerShellStandin, FixedScriptsAreRecognisedByExactText) {
  const std::string near_misses[] = {
      std::string(script_texts::kUpdateScan) + " ",
      " " + std::string(script_texts::kUpdateScan),
      std::string(script_texts::kUpdateScan.substr(0, script_texts::kUpdateScan.size() - 1)),
  };
  for (const std::string& script : near_misses) {
    Ran r = run(report_arguments(script));
    EXPECT_NE(r.exit_code, 0u);
    EXPECT_EQ(r.out.find("pending_count"), std::string::npos) << r.out;
  }
  // The wrapped or encoded form of a fixed script is answered the same way.
  Ran wrapped = run(windows_process::encoded_command_arguments(script_texts::kUpdateScan));
  EXPECT_EQ(wrapped.exit_code, 0u);
  EXPECT_EQ(wrapped.out, "{\"pending_count\":0}\r\n");
}

}  // namespace
}  // namespace ostrel::core
