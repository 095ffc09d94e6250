// Windows Installer stand-in ("msiexec.exe" below the system directory of the
// host root).
//
//   msiexec /i <package.msi> [/qn] [/norestart] [PROPERTY=value ...]
//   msiexec /x <package.msi | {product code}> [/qn] [/norestart]
//
// "/i" installs the package's files into the host root and registers the
// product through the host layer's Windows Installer facility: the machine
// context for ALLUSERS 1, else per user under the SID that the behaviour file
// names. An installed product with the same UpgradeCode in the same context
// and another product code is removed first (a major upgrade). "/x" removes
// one product's files and registration.
//
// The behaviour file (platform::msi::standin::behaviour_file) lets a test
// choose the exit code (0, 1641 and 3010 still do the work; any other code
// does none), hang, or leave a grandchild running. Exit codes are passed
// whole (exit_process). 1639: a malformed command line; 1619: the package
// cannot be opened; 1605: the product to remove is not installed; 1603: the
// installation failed.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/msi.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/random.hpp"
#include "ostrel/platform/system_programs.hpp"

namespace fs = std::filesystem;
namespace msi = ostrel::platform::msi;
namespace standin = ostrel::platform::msi::standin;
using Json = nlohmann::json;

namespace {

constexpr std::uint32_t kInvalidCommandLine = 1639;
constexpr std::uint32_t kPackageOpenFailed = 1619;

struct Behaviour {
  std::optional<std::uint32_t> exit_code;
  bool hang = false;
  bool grandchild = false;
  std::string user_sid;
  std::string user_name = "user";
  bool managed = false;
};

Behaviour read_behaviour() {
  Behaviour b;
  std::ifstream in(standin::behaviour_file());
  if (!in) return b;
  Json j = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  if (!j.is_object()) return b;
  if (j.contains("exit_code") && j["exit_code"].is_number_unsigned()) b.exit_code = j["exit_code"].get<std::uint32_t>();
  b.hang = j.value("hang", false);
  b.grandchild = j.value("grandchild", false);
  b.user_sid = j.value("user_sid", std::string());
  b.user_name = j.value("user_name", std::string("user"));
  b.managed = j.value("managed", false);
  return b;
}

void log_call(const std::vector<std::string>& args) {
  std::ofstream out(standin::call_log(), std::ios::app);
  out << Json(args).dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

// A child of ours that outlives us, as a custom action's helper may.
void start_grandchild() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int i = 0; i < 600; ++i) ::sleep(1);
    ::_exit(0);
  }
  if (pid > 0) {
    std::ofstream(standin::grandchild_pid_file()) << pid << "\n";
  }
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

struct CommandLine {
  char action = 0;  // 'i' or 'x'
  std::string target;
  std::vector<std::pair<std::string, std::string>> properties;
};

std::optional<CommandLine> parse(const std::vector<std::string>& args) {
  CommandLine cl;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.empty() && (a[0] == '/' || a[0] == '-')) {
      const std::string sw = lower(a.substr(1));
      if (sw == "i" || sw == "package" || sw == "x" || sw == "uninstall") {
        if (cl.action != 0 || i + 1 >= args.size()) return std::nullopt;
        cl.action = (sw == "i" || sw == "package") ? 'i' : 'x';
        cl.target = args[++i];
      } else if (sw == "qn" || sw == "quiet" || sw == "norestart" || sw == "passive") {
        // No user interface here anyway; a reboot is never started.
      } else {
        return std::nullopt;
      }
    } else if (auto eq = a.find('='); eq != std::string::npos && eq > 0) {
      cl.properties.emplace_back(upper(a.substr(0, eq)), a.substr(eq + 1));
    } else {
      return std::nullopt;
    }
  }
  if (cl.action == 0) return std::nullopt;
  return cl;
}

std::string windows_join(const std::string& dir, const std::string& name) { return dir + "\\" + name; }

void remove_files(const standin::ProductRegistration& p) {
  for (const std::string& f : p.files) {
    if (auto host = standin::host_path(f)) {
      std::error_code ec;
      fs::remove(*host, ec);
      // Empty folders the product made go with it.
      for (fs::path dir = host->parent_path(); dir != ostrel::platform::host_root(); dir = dir.parent_path()) {
        if (!fs::is_empty(dir, ec) || ec || !fs::remove(dir, ec)) break;
      }
    }
  }
  if (auto pkg = standin::host_path(p.local_package)) {
    std::error_code ec;
    fs::remove(*pkg, ec);
  }
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &tm);
  return text;
}

std::uint32_t uninstall(const CommandLine& cl, const Behaviour& b) {
  std::string code = cl.target;
  if (code.empty() || code.front() != '{') {
    auto package = msi::Package::open(cl.target);
    if (!package) return kPackageOpenFailed;
    code = package->property("ProductCode").value_or("");
  }
  for (const standin::ProductRegistration& p : standin::registered_products()) {
    if (upper(p.product_code) != upper(code)) continue;
    if (p.context != msi::kContextMachine && !b.user_sid.empty() && p.user_sid != b.user_sid) continue;
    remove_files(p);
    auto removed = standin::unregister_product(p.product_code, p.context, p.user_sid);
    return removed ? 0 : msi::kErrorInstallFailure;
  }
  return msi::kErrorUnknownProduct;
}

std::uint32_t install(const CommandLine& cl, const Behaviour& b) {
  auto package = msi::Package::open(cl.target);
  if (!package) return kPackageOpenFailed;
  auto prop = [&](std::string_view name) {
    for (const auto& [k, v] : cl.properties) {
      if (k == name) return v;
    }
    return package->property(name).value_or("");
  };
  standin::ProductRegistration p;
  p.product_code = upper(prop("ProductCode"));
  p.upgrade_code = upper(prop("UpgradeCode"));
  p.product_name = prop("ProductName");
  p.version = prop("ProductVersion");
  p.publisher = prop("Manufacturer");
  p.install_date = today();
  if (prop("ALLUSERS") == "1") {
    p.context = msi::kContextMachine;
  } else {
    if (b.user_sid.empty()) return msi::kErrorInstallFailure;
    p.context = b.managed ? msi::kContextUserManaged : msi::kContextUserUnmanaged;
    p.user_sid = b.user_sid;
  }

  msi::FolderRoots roots;
  if (p.context != msi::kContextMachine) {
    roots.local_app_data = "C:\\Users\\" + b.user_name + "\\AppData\\Local";
    roots.app_data = "C:\\Users\\" + b.user_name + "\\AppData\\Roaming";
  }
  auto files = package->files(roots);
  if (!files) return msi::kErrorInstallFailure;

  // A major upgrade: the older products of the family go first.
  for (const standin::ProductRegistration& old : standin::registered_products()) {
    if (p.upgrade_code.empty() || upper(old.upgrade_code) != p.upgrade_code || old.context != p.context ||
        old.user_sid != p.user_sid || upper(old.product_code) == p.product_code) {
      continue;
    }
    remove_files(old);
    if (!standin::unregister_product(old.product_code, old.context, old.user_sid)) return msi::kErrorInstallFailure;
  }

  const fs::path installer_dir = ostrel::platform::windows_directory() / "Installer";
  const fs::path staging = installer_dir / ("staging-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return msi::kErrorInstallFailure;
  auto done = [&](std::uint32_t code) {
    fs::remove_all(staging, ec);
    return code;
  };
  if (!package->extract(*files, staging)) return done(msi::kErrorInstallFailure);
  for (const msi::PackageFile& f : *files) {
    const std::string windows_path = windows_join(f.directory, f.name);
    auto host = standin::host_path(windows_path);
    if (!host) return done(msi::kErrorInstallFailure);
    fs::create_directories(host->parent_path(), ec);
    fs::copy_file(staging / f.key, *host, fs::copy_options::overwrite_existing, ec);
    if (ec) return done(msi::kErrorInstallFailure);
    p.files.push_back(windows_path);
    if (p.install_location.empty()) p.install_location = f.directory + "\\";
  }
  // The cached package, as Windows keeps it under a random name.
  std::uint8_t id[4];
  ostrel::platform::fill_random(id);
  char name[16];
  std::snprintf(name, sizeof name, "%02x%02x%02x%02x.msi", id[0], id[1], id[2], id[3]);
  fs::copy_file(cl.target, installer_dir / name, fs::copy_options::overwrite_existing, ec);
  if (!ec) p.local_package = std::string("C:\\Windows\\Installer\\") + name;
  if (!standin::register_product(p)) return done(msi::kErrorInstallFailure);
  return done(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ostrel::platform::adopt_installed_host_root(ostrel::platform::SystemProgram::kMsiexec);
  std::error_code ec;
  fs::create_directories(ostrel::platform::windows_directory(), ec);
  log_call(args);

  const Behaviour b = read_behaviour();
  if (b.grandchild) start_grandchild();
  if (b.hang) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  const bool work = !b.exit_code || *b.exit_code == 0 || *b.exit_code == msi::kErrorSuccessRebootInitiated ||
                    *b.exit_code == msi::kErrorSuccessRebootRequired;
  if (!work) ostrel::platform::exit_process(*b.exit_code);

  auto cl = parse(args);
  if (!cl) ostrel::platform::exit_process(kInvalidCommandLine);
  const std::uint32_t code = cl->action == 'i' ? install(*cl, b) : uninstall(*cl, b);
  ostrel::platform::exit_process(code != 0 ? code : b.exit_code.value_or(0));
}
