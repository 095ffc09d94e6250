#include "agent_msi.hpp"

#include <fstream>

#include "ostrel/platform/process.hpp"
#include "outside_programs.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace platform = ostrel::platform;

struct Ran {
  std::uint32_t code = 1;
  std::string output;
};

Result<Ran, std::string> run(const OutsideProgram& program, const std::vector<std::string>& args,
                             const std::optional<fs::path>& cwd = std::nullopt) {
  if (auto missing = missing_program(program)) return fail(std::move(*missing));
  platform::ProcessOptions options;
  options.executable = program.path;
  options.arguments = args;
  options.working_directory = cwd;
  options.standard_output = platform::StdioSpec::pipe();
  options.standard_error = platform::StdioSpec::pipe();
  auto started = platform::start_process(options);
  if (!started) return fail(std::string(program.path) + " could not be started: " + started.error().message);
  auto out = platform::BoundedPipeReader::start(std::move(started->stdout_pipe), 65536);
  auto err = platform::BoundedPipeReader::start(std::move(started->stderr_pipe), 65536);
  Ran ran;
  ran.code = started->process.wait().code;
  if (out) ran.output = out->join().bytes;
  if (err) ran.output += err->join().bytes;
  return ran;
}

std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string insert_sequence(std::string_view table, std::string_view action, int sequence,
                            std::optional<std::string_view> condition = std::nullopt) {
  std::string sql = "INSERT INTO `" + std::string(table) + "` (`Action`, `Sequence`";
  if (condition) sql += ", `Condition`";
  sql += ") VALUES (" + sql_text(action) + ", " + std::to_string(sequence);
  if (condition) sql += ", " + sql_text(*condition);
  return sql + ")";
}

std::string insert_property(std::string_view name, std::string_view value) {
  return "INSERT INTO `Property` (`Property`, `Value`) VALUES (" + sql_text(name) + ", " + sql_text(value) + ")";
}

}  // namespace

std::string python_agent_product_code(std::string_view version) {
  auto ran = run(kPython3Program,
                 {"-c", "import sys, uuid; print('{' + str(uuid.uuid5(uuid.UUID(sys.argv[1]), 'Ostrel Agent MSI ' + "
                        "sys.argv[2])).upper() + '}')",
                  std::string(kAgentMsiUpgradeCode), std::string(version)});
  if (!ran || ran->code != 0) return {};
  std::string text = ran->output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::vector<std::string> agent_msi_contract_sql(const AgentMsiSpec& spec) {
  const std::string code(kAgentMsiUpgradeCode);
  std::vector<std::string> sql;
  // The two rows: every older version is upgraded, every newer one detected
  // (contract 1) or, under the downgrade authorisation, removed (contract 2).
  sql.push_back("INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES (" +
                sql_text(code) + ", " + sql_text(spec.version) + ", 1, 'WIX_UPGRADE_DETECTED')");
  sql.push_back("INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMin`, `Attributes`, `ActionProperty`) VALUES (" +
                sql_text(code) + ", " + sql_text(spec.version) + ", " + (spec.contract == 2 ? "1" : "2") +
                ", 'WIX_DOWNGRADE_DETECTED')");
  for (std::string_view table : {"InstallExecuteSequence", "InstallUISequence"}) {
    sql.push_back(insert_sequence(table, "FindRelatedProducts", 25));
    sql.push_back(insert_sequence(table, "SetVersionTransitionOverwrite", 75, kOverwriteCondition));
    sql.push_back(insert_sequence(table, "LaunchConditions", 100));
  }
  sql.push_back(insert_sequence("InstallExecuteSequence", "CaptureRepairServiceState", 1450));
  sql.push_back(insert_sequence("InstallExecuteSequence", "RollbackRepairService", 1550));
  sql.push_back(insert_sequence("InstallExecuteSequence", "InstallExecute", 6500));
  sql.push_back(insert_sequence("InstallExecuteSequence", "RemoveExistingProducts", 6550, kRemoveCondition));
  sql.push_back(
      "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES "
      "('SetVersionTransitionOverwrite', 51, 'REINSTALLMODE', 'amus')");
  sql.push_back(
      "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES "
      "('CaptureRepairServiceState', 51, 'OSTREL_REPAIR_SERVICE_STATE', 'captured')");
  sql.push_back(
      "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES "
      "('RollbackRepairService', 51, 'OSTREL_REPAIR_SERVICE_ROLLBACK', 'armed')");
  sql.push_back(insert_property("SecureCustomProperties", kSecureProperties));
  sql.push_back("INSERT INTO `LaunchCondition` (`Condition`, `Description`) VALUES (" + sql_text(kDowngradeCondition) +
                ", 'A newer Ostrel Agent is installed.')");
  if (spec.contract == 2) sql.push_back(insert_property("OSTREL_MSI_CONTRACT", "2"));
  if (spec.install_service) {
    sql.push_back(insert_sequence("InstallExecuteSequence", "InstallServices", 5800));
    sql.push_back(
        "INSERT INTO `ServiceInstall` (`ServiceInstall`, `Name`, `DisplayName`, `ServiceType`, `StartType`, "
        "`ErrorControl`, `Component_`) VALUES ('OstrelAgentService', 'OstrelAgent', 'Ostrel Agent', 16, 3, 1, "
        "'Service')");
    // As the agent's package controls its service: stopped before an
    // installation or a removal changes its files, deleted with the product.
    sql.push_back(insert_sequence("InstallExecuteSequence", "StopServices", 1900));
    sql.push_back(insert_sequence("InstallExecuteSequence", "DeleteServices", 2000));
    sql.push_back(
        "INSERT INTO `ServiceControl` (`ServiceControl`, `Name`, `Event`, `Wait`, `Component_`) VALUES "
        "('OstrelAgentControl', 'OstrelAgent', 162, 1, 'Service')");
  }
  if (spec.install_adjacent_action) {
    // Deferred (1024), not impersonated (2048), an installed program (18).
    sql.push_back(
        "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES "
        "('OstrelInstallAdjacent', 3090, 'ProvisionTool', 'install-adjacent \"[OriginalDatabase]\"')");
    sql.push_back(insert_sequence("InstallExecuteSequence", "OstrelInstallAdjacent", 6450, "NOT REMOVE"));
  }
  sql.insert(sql.end(), spec.extra_sql.begin(), spec.extra_sql.end());
  return sql;
}

Status<std::string> apply_msi_sql(const fs::path& package, const std::vector<std::string>& statements) {
  // One statement per run, so a failure names its statement.
  for (const std::string& statement : statements) {
    auto ran = run(kMsibuildProgram, {package.string(), "-q", statement});
    if (!ran) return fail(ran.error());
    if (ran->code != 0) return fail("msibuild refused " + statement + ": " + ran->output);
  }
  return {};
}

Result<fs::path, std::string> build_agent_msi(const fs::path& folder, std::string_view name, const AgentMsiSpec& spec) {
  fs::create_directories(folder);
  const std::string product_code = spec.product_code.value_or(python_agent_product_code(spec.version));
  if (product_code.empty()) return fail("python3 could not derive the product code");
  const fs::path note = folder / (std::string(name) + "-release.txt");
  std::ofstream(note) << spec.release_note << " " << spec.version << "\n";
  const fs::path out = folder / (std::string(name) + ".msi");
  std::error_code ec;
  fs::remove(out, ec);
  const fs::path source = fs::path(OSTREL_SOURCE_DIR) / "tests" / "msi-packages" / "ostrel-agent.wxs";
  // wixl takes only file sources relative to the folder it runs in.
  auto local = [&](const std::optional<fs::path>& program, const char* as) -> std::string {
    if (!program) return note.filename().string();
    const fs::path link = folder / (std::string(name) + "-" + as);
    std::error_code ignored;
    fs::remove(link, ignored);
    fs::create_symlink(fs::absolute(*program), link, ignored);
    return link.filename().string();
  };
  auto built = run(kWixlProgram,
                   {"-a", "x64", "-D", "ProductCode=" + product_code, "-D", "Version=" + spec.version, "-D",
                    "UpgradeCode=" + std::string(kAgentMsiUpgradeCode), "-D",
                    "ServiceHost=" + local(spec.service_host, "service-host"), "-D",
                    "ProvisionTool=" + local(spec.provision_tool, "provision"), "-D",
                    "SpawnShim=" + local(spec.spawn_shim, "spawn-shim"), "-D",
                    "ReleaseNote=" + note.filename().string(), "-o", out.string(), source.string()},
                   folder);
  if (!built) return fail(built.error());
  if (built->code != 0) return fail("wixl failed: " + built->output);
  if (auto applied = apply_msi_sql(out, agent_msi_contract_sql(spec)); !applied) return fail(applied.error());
  return out;
}

Status<std::string> strip_debug_sections(const fs::path& program, const fs::path& out) {
  auto ran = run(kStripProgram, {"--strip-debug", "-o", out.string(), program.string()});
  if (!ran) return fail(ran.error());
  if (ran->code != 0) return fail("strip failed: " + ran->output);
  return {};
}

void flip_byte(const fs::path& file) {
  const auto size = fs::file_size(file);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  // Inside the first streams' data: a change there alters the signed content,
  // not the signature or the file's structure.
  const auto at = static_cast<std::streamoff>(std::min<std::uintmax_t>(4000, size / 2));
  char c = 0;
  f.seekg(at);
  f.read(&c, 1);
  f.seekp(at);
  c = static_cast<char>(c ^ 0x01);
  f.write(&c, 1);
}

}  // namespace ostrel::testing
