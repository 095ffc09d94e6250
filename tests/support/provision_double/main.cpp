// A test double of the provisioning tool's "update" and "confirm-reboot"
// commands, installed as "ostrel-agent-provision.exe" beside the service
// host in a test host root (the service stages and starts a copy of it for
// an update, and runs the installed one to confirm a reboot). It keeps the
// update command's contract with the service: it records its arguments and
// environment, writes the phase journal in the data directory's "updates"
// folder, checks the package's Authenticode signer against
// --signer-thumbprint, installs the package through the msiexec.exe
// stand-in, can stop the service before the installation and start it
// after, and writes "installer-result.json" (atomically) and a recovery copy
// of the package. "confirm-reboot JOB" prints one answer line
// "OSTREL_REBOOT_CONFIRM|<answer>" and ends with 0.
//
// What it does is scripted by "<host root>/provision-double.json":
//   "outcome":  "succeeded" | "reboot_pending" | "failed" | "none" (no result)
//   "exit_code": the exit code (default 0, or 1603 for "failed")
//   "hang_ms":  a pause before the end (after the service restart)
//   "restart_service": a service name to stop before the installation and
//               start again after it
//   "phases":   the phases journaled (default: the road of a good update)
//   "confirm_reboot": the answers of the confirm-reboot runs in turn, the
//               last one repeated (default ["VERIFIED"])
// "<host root>/provision-double-release", when it exists, ends the hang
// early. Each run appends one line to "<host root>/provision-double-calls.jsonl":
// {"args": [...], "env": ["NAME=value", ...]}, and a restart one line
// {"stop": "ok" or the error, "start": ...}.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/sha.h>

#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/authenticode.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/random.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/system_programs.hpp"

namespace {

namespace fs = std::filesystem;
namespace pf = ostrel::platform;
using nlohmann::json;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += {kHex[bytes[i] >> 4], kHex[bytes[i] & 0xF]};
  return out;
}

std::string sha256_of(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex(digest, sizeof digest);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Atomically: a temporary sibling moved over the target.
void write_atomically(const fs::path& target, const std::string& text) {
  const fs::path temporary = target.string() + "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(temporary, target);
}

// The package is installed by the msiexec.exe stand-in when the host root
// has one; without it the install step is taken as done.
std::optional<std::string> install_package(const fs::path& msi) {
  const fs::path msiexec = pf::system_program_path(pf::SystemProgram::kMsiexec);
  std::error_code ec;
  if (msiexec.empty() || !fs::exists(msiexec, ec)) return std::nullopt;
  pf::ProcessOptions o;
  o.executable = msiexec;
  o.arguments = {"/i", msi.string(), "/qn", "/norestart"};
  auto started = pf::start_process(o);
  if (!started) return "msiexec could not be started: " + started.error().text();
  const auto status = started->process.wait();
  if (status.code != 0 && status.code != 3010) return "msiexec failed with exit code " + std::to_string(status.code);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const fs::path root = pf::host_root();
  {
    json call;
    call["args"] = args;
    call["env"] = pf::environment_entries();
    std::ofstream(root / "provision-double-calls.jsonl", std::ios::app) << call.dump() << "\n";
  }
  json script = json::object();
  if (fs::exists(root / "provision-double.json")) script = json::parse(read_text(root / "provision-double.json"));
  if (args.size() == 2 && args[0] == "confirm-reboot") {
    std::vector<std::string> answers = {"VERIFIED"};
    if (script.contains("confirm_reboot")) answers = script["confirm_reboot"].get<std::vector<std::string>>();
    const fs::path count_file = root / "provision-double-confirmations";
    const std::size_t earlier = read_text(count_file).size();
    std::ofstream(count_file, std::ios::app) << "+";
    std::printf("OSTREL_REBOOT_CONFIRM|%s\n", answers[std::min(earlier, answers.size() - 1)].c_str());
    std::fflush(stdout);
    return 0;
  }
  if (args.empty() || args[0] != "update") {
    std::fputs("Ostrel provisioning failed: only the update and confirm-reboot commands are doubled\n", stderr);
    return 1;
  }
  auto option = [&](const std::string& name) -> std::string {
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
      if (args[i] == name) return args[i + 1];
    }
    return {};
  };
  const std::string outcome = script.value("outcome", std::string("succeeded"));
  const fs::path data = ostrel::platform::drives::host_path_of(env("OSTREL_DATA_DIRECTORY")).value_or("");
  const fs::path updates = data / "updates";
  const std::string job = option("--job-id");
  const std::string version = option("--version");
  const std::string nonce = env("OSTREL_UPDATE_DIAGNOSTIC_NONCE");
  // The service names the package as Windows writes it.
  const fs::path msi = ostrel::platform::drives::host_path_of(option("--msi")).value_or("");

  auto phase = [&](const std::string& name) {
    if (nonce.empty()) return;
    json line = {{"job_id", job}, {"nonce", nonce}, {"phase", name}, {"version", version}};
    std::ofstream out(updates / ("update-" + job + "-" + nonce + ".phase.jsonl"), std::ios::app);
    out << line.dump() << "\n";
    out.flush();
  };
  std::vector<std::string> phases = {"helper_started", "inspect_target", "validate_target", "verify_target_hash",
                                     "verify_target_signature", "invoke_msi", "msiexec_completed", "persist_result"};
  if (script.contains("phases")) phases = script["phases"].get<std::vector<std::string>>();
  for (const auto& p : phases) phase(p);

  // As the package's own service control does: the service is stopped for
  // the installation and started after it.
  const std::string service = script.value("restart_service", std::string());
  json restart = json::object();
  if (!service.empty()) {
    auto stopped = pf::service_control::stop_service(service, std::chrono::seconds(60));
    restart["stop"] = stopped ? std::string("ok") : stopped.error().message();
  }

  std::string error;
  const std::string package = read_text(msi);
  if (sha256_of(package) != option("--sha256") && !ostrel::platform::equals_ignoring_ascii_case(sha256_of(package), option("--sha256"))) {
    error = "update package does not match its pinned SHA-256";
  } else if (auto signer = pf::verify_authenticode_file(msi); !signer) {
    error = "update package signature is not trusted: " + signer.error().message();
  } else if (!ostrel::platform::equals_ignoring_ascii_case(signer->thumbprint, option("--signer-thumbprint"))) {
    error = "update package signer does not match the pinned thumbprint";
  } else if (auto failed = install_package(msi)) {
    error = *failed;
  }

  if (!service.empty()) {
    auto started = pf::service_control::start_service(service);
    restart["start"] = started ? std::string("ok") : started.error().message();
    std::ofstream(root / "provision-double-calls.jsonl", std::ios::app) << restart.dump() << "\n";
  }
  if (const int hang = script.value("hang_ms", 0); hang > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hang);
    while (std::chrono::steady_clock::now() < until && !fs::exists(root / "provision-double-release")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string status = error.empty() ? outcome : "failed";
  if (status != "none") {
    unsigned char random[16];
    pf::fill_random(random);
    const std::string recovery = "recovery-" + sha256_of(package) + "-" + hex(random, sizeof random) + ".msi";
    std::ofstream(updates / recovery, std::ios::binary) << package;
    json result = {{"job_id", job},
                   {"version", version},
                   {"release_id", env("OSTREL_UPDATE_RELEASE_ID")},
                   {"platform", env("OSTREL_UPDATE_PLATFORM")},
                   {"channel", env("OSTREL_UPDATE_CHANNEL")},
                   {"force_downgrade", env("OSTREL_UPDATE_FORCE_DOWNGRADE") == "1"},
                   {"artifact_sha256", option("--sha256")},
                   {"signer_thumbprint", option("--signer-thumbprint")},
                   {"status", status},
                   {"error", error},
                   {"post_reboot_verified", false},
                   {"recovery_msi_name", recovery},
                   {"recovery_msi_sha256", sha256_of(package)},
                   {"pending_report_queued", false},
                   {"reboot_required", status == "reboot_pending"}};
    write_atomically(updates / "installer-result.json", result.dump());
    if (status == "reboot_pending") {
      std::ofstream(pf::standin_facts::reboot_required_flag()) << "";
    }
  }
  const int exit_code = script.value("exit_code", status == "failed" ? 1603 : 0);
  pf::exit_process(static_cast<std::uint32_t>(exit_code));
}
