#include "fixed_scripts.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "ostrel/platform/authenticode.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "device_reports.hpp"
#include "ostrel/script_texts/authenticode_script.hpp"
#include "ostrel/script_texts/device_report_scripts.hpp"
#include "ostrel/script_texts/windows_report_scripts.hpp"

namespace ostrel::standins::powershell {
namespace {

using Json = nlohmann::ordered_json;

// What the stand-in reports when the host root says nothing else: a current
// Windows 11 Pro on a 64-bit machine.
constexpr std::string_view kDefaultCaption = "Microsoft Windows 11 Pro";
constexpr std::string_view kDefaultVersion = "10.0.22631";
constexpr std::string_view kDefaultArchitecture = "64-bit";
constexpr std::string_view kDefaultEdition = "Professional";

// A script failure as PowerShell reports it with $ErrorActionPreference
// 'Stop': the error text on standard error and exit code 1.
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A facts file as a JSON object; a missing file is an empty object.
Json read_facts(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScriptError("Cannot read " + path.string());
  std::string text(std::istreambuf_iterator<char>(in), {});
  Json facts = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!facts.is_object()) throw ScriptError("Not a JSON object: " + path.string());
  return facts;
}

// The file's value for `key` when it has one, else `fallback`.
Json fact_or(const Json& facts, const char* key, Json fallback) {
  auto it = facts.find(key);
  return it != facts.end() ? *it : std::move(fallback);
}

// The first processor's name ("model name" in /proc/cpuinfo), or null.
Json processor_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("model name")) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(colon + 1);
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t\r") + 1);
    return name;
  }
  return nullptr;
}

Json os_identity() { return read_facts(platform::standin_facts::os_identity_file()); }

Json edition_of(const Json& identity) { return fact_or(identity, "edition", kDefaultEdition); }

// ConvertTo-Json -Compress, one line.
std::string compressed_line(const Json& object) {
  return object.dump(-1, ' ', false, Json::error_handler_t::replace) + std::string(kLineEnd);
}

std::string system_report() {
  const Json identity = os_identity();
  Json out = Json::object();
  out["cpu_name"] = fact_or(identity, "cpu_name", processor_name());
  out["caption"] = fact_or(identity, "caption", kDefaultCaption);
  out["version"] = fact_or(identity, "version", kDefaultVersion);
  out["architecture"] = fact_or(identity, "architecture", kDefaultArchitecture);
  out["edition"] = edition_of(identity);
  std::error_code ec;
  out["reboot_required"] = std::filesystem::exists(platform::standin_facts::reboot_required_flag(), ec);
  return compressed_line(out);
}

std::string license_snapshot() {
  const Json edition = edition_of(os_identity());
  const Json licensing = read_facts(platform::standin_facts::licensing_file());
  // The product of the edition is licensed; without an edition no product
  // matches, as "Windows(R),  edition" names none.
  Json state = "unknown";
  Json name = nullptr;
  if (edition.is_string()) {
    state = "licensed";
    name = "Windows(R), " + edition.get<std::string>() + " edition";
  }
  Json out = Json::object();
  out["activation_state"] = fact_or(licensing, "activation_state", state);
  out["license_name"] = fact_or(licensing, "license_name", name);
  return compressed_line(out);
}

std::string update_scan() {
  const Json updates = read_facts(platform::standin_facts::windows_update_file());
  Json out = Json::object();
  out["pending_count"] = fact_or(updates, "pending_count", 0);
  return compressed_line(out);
}

// Get-AuthenticodeSignature on the file the environment names, through the
// host's own signature check. A signature that is there names its signer
// whether or not it verified.
std::string authenticode_identity() {
  const auto path = platform::get_env(script_texts::kAuthenticodePathVariable);
  if (!path || path->empty()) {
    throw ScriptError("Get-AuthenticodeSignature : Cannot bind argument to parameter 'LiteralPath' because it is null.");
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) {
    throw ScriptError("Get-AuthenticodeSignature : Cannot find path '" + *path + "' because it does not exist.");
  }
  const platform::AuthenticodeSignature signature = platform::read_authenticode_signature(*path);
  std::string line(script_texts::kAuthenticodeAnswerPrefix);
  line += "|";
  line += platform::signature_status(signature.status);
  line += "|";
  if (signature.signer) line += signature.signer->thumbprint;
  line += kLineEnd;
  return line;
}

struct FixedScript {
  const std::string_view* text;
  std::string (*answer)();
};

// Pointers to the texts: their values are set in another translation unit.
const FixedScript kFixedScripts[] = {
    {&script_texts::kSystemReport, &system_report},
    {&script_texts::kLicenseSnapshot, &license_snapshot},
    {&script_texts::kUpdateScan, &update_scan},
    {&script_texts::kHardwareInventory, &hardware_inventory},
    {&script_texts::kSoftwareInventory, &software_inventory},
    {&script_texts::kDefenderStatus, &defender_status},
    {&script_texts::kAuthenticodeIdentityScript, &authenticode_identity},
};

}  // namespace

std::optional<ScriptAnswer> answer_fixed_script(std::string_view script) {
  for (const FixedScript& fixed : kFixedScripts) {
    if (*fixed.text != script) continue;
    ScriptAnswer answer;
    try {
      answer.standard_output = fixed.answer();
    } catch (const std::exception& e) {
      answer.standard_output.clear();
      answer.standard_error = std::string(e.what()) + std::string(kLineEnd);
      answer.exit_code = 1;
    }
    return answer;
  }
  return std::nullopt;
}

}  // namespace ostrel::standins::powershell
