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
// As Windows Installer does, it holds the mutex "Global\_MSIExecute" while it
// executes (another installation meanwhile ends with 1618) and runs the
// "msiserver" service for as long (this process reports it, so a killed
// installer leaves it stopped). An installation evaluates the package's
// Upgrade rows (FindRelatedProducts), its launch conditions (a refused one
// ends with 1603 before anything changed), removes the related products when
// RemoveExistingProducts is sequenced and its condition holds (packages
// without Upgrade rows: every older product of the same UpgradeCode), copies
// the files, creates the services of its ServiceInstall rows and runs its
// custom actions of type 51 (set a property) and 18 (an installed program,
// with "[Property]" and "[#File]" formatted into its command line, host
// paths throughout), in sequence order and under their conditions. Before
// any file changes, StopServices stops the running services that the
// package's ServiceControl rows stop on installation and that the replaced
// products' rows stop on removal (waiting up to 30 s when the row's Wait
// asks for it; one that does not stop fails the installation); "/x" also
// stops and deletes what the removed product's rows name for its removal. A
// major upgrade never deletes a service: its component passes to the new
// product. A custom
// action that fails (without the ignore-exit-code bit) ends with 1603, and
// any failure once something changed rolls the machine back: the files, the
// registrations and the services as they were before the run (a service it
// stopped is started again).
//
// The behaviour file (platform::msi::standin::behaviour_file) lets a test
// choose the exit code, hang, or leave a grandchild running. 0 and 3010 (a
// reboot is required to finish) do the work; 1641 is a run that Windows
// Installer suspended at a restart it initiated, before the transaction
// changed anything (the resumption after the restart is not modelled); any
// other code does no work. Exit codes are passed
// whole (exit_process). 1639: a malformed command line; 1619: the package
// cannot be opened; 1605: the product to remove is not installed; 1603: the
// installation failed.

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "conditions.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/msi.hpp"
#include "ostrel/platform/named_mutex.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/random.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/utf16.hpp"

namespace fs = std::filesystem;
namespace msi = ostrel::platform::msi;
namespace standin = ostrel::platform::msi::standin;
namespace scm = ostrel::platform::service_control;
namespace cond = ostrel::standins::msiexec;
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

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

using Row = std::vector<std::optional<std::string>>;

// Every row of a query, through the host's database handles; nothing when
// the query cannot run (a table the package does not have).
std::optional<std::vector<Row>> query_rows(const fs::path& package, const std::string& sql, unsigned columns) {
  namespace u16 = ostrel::platform::utf16;
  msi::MsiHandle db = 0, view = 0;
  const std::u16string path = u16::from_utf8_lossy(package.string());
  const std::u16string query = u16::from_utf8_lossy(sql);
  if (msi::open_database_read_only(path.c_str(), &db) != 0) return std::nullopt;
  std::optional<std::vector<Row>> out;
  if (msi::database_open_view(db, query.c_str(), &view) == 0 && msi::view_execute(view) == 0) {
    out.emplace();
    for (;;) {
      msi::MsiHandle record = 0;
      if (msi::view_fetch(view, &record) != 0) break;
      Row row;
      for (unsigned f = 1; f <= columns; ++f) {
        if (msi::record_is_null(record, f)) {
          row.emplace_back();
          continue;
        }
        std::uint32_t length = 0;
        msi::record_get_string(record, f, nullptr, &length);
        std::u16string text(length + 1, u'\0');
        length += 1;
        msi::record_get_string(record, f, text.data(), &length);
        text.resize(length);
        row.emplace_back(u16::to_utf8_lossy(text));
      }
      msi::close_handle(record);
      out->push_back(std::move(row));
    }
    msi::view_close(view);
  }
  msi::close_handle(view);
  msi::close_handle(db);
  return out;
}

// Windows Installer's version order: major.minor.build, numerically.
int compare_versions(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) {
    std::vector<unsigned long long> out;
    std::size_t at = 0;
    while (out.size() < 3) {
      const std::size_t dot = v.find('.', at);
      out.push_back(std::strtoull(v.substr(at, dot - at).c_str(), nullptr, 10));
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
    out.resize(3, 0);
    return out;
  };
  const auto x = parts(a), y = parts(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int to_int(const std::optional<std::string>& s) { return s ? std::atoi(s->c_str()) : 0; }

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
      const std::string sw = ostrel::platform::ascii_lowercase(a.substr(1));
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
      // Empty folders the product made go with it, up to the drive's folder.
      const fs::path drive = ostrel::platform::drives::host_path_of(f.substr(0, 3)).value_or(host->root_path());
      for (fs::path dir = host->parent_path(); dir != drive && dir.has_relative_path(); dir = dir.parent_path()) {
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

constexpr int kUpgradeOnlyDetect = 0x2;
constexpr int kUpgradeMinInclusive = 0x100;
constexpr int kUpgradeMaxInclusive = 0x200;
constexpr int kCustomActionIgnoreExit = 0x40;

void say(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// What an installation changed, so that a failure puts the machine back as it
// was (Windows Installer's rollback): files it replaced or removed are moved
// aside and moved back, files it added are deleted, registrations and
// services it replaced come back.
class Rollback {
 public:
  explicit Rollback(fs::path folder) : folder_(std::move(folder)) {}

  bool prepare() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    fs::create_directories(folder_, ec);
    return !ec;
  }
  // A file about to be replaced or removed.
  bool set_aside(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return true;
    const fs::path aside = folder_ / std::to_string(moved_.size());
    fs::rename(file, aside, ec);
    if (ec) return false;
    moved_.emplace_back(file, aside);
    return true;
  }
  void added_file(const fs::path& file) { added_.push_back(file); }
  void removed_registration(const standin::ProductRegistration& p) { registrations_.push_back(p); }
  void registered(const standin::ProductRegistration& p) { new_registrations_.push_back(p); }
  void created_service(const std::string& name) { created_services_.push_back(name); }
  void changed_service(const scm::ServiceConfig& before) { changed_services_.push_back(before); }
  void stopped_service(const std::string& name) { stopped_services_.push_back(name); }

  void undo() {
    std::error_code ec;
    for (const auto& p : new_registrations_) (void)standin::unregister_product(p.product_code, p.context, p.user_sid);
    for (auto it = added_.rbegin(); it != added_.rend(); ++it) fs::remove(*it, ec);
    for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
      fs::create_directories(it->first.parent_path(), ec);
      fs::rename(it->second, it->first, ec);
    }
    for (const auto& p : registrations_) (void)standin::register_product(p);
    for (const auto& name : created_services_) (void)scm::delete_service(name);
    for (const auto& before : changed_services_) {
      scm::ServiceConfigChange change;
      change.binary_path = before.binary_path;
      change.arguments = before.arguments;
      (void)scm::change_service_config(before.service_name, change);
    }
    for (const auto& name : stopped_services_) (void)scm::start_service(name);
    discard();
  }
  void discard() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

 private:
  fs::path folder_;
  std::vector<std::pair<fs::path, fs::path>> moved_;  // original, set aside
  std::vector<fs::path> added_;
  std::vector<standin::ProductRegistration> registrations_, new_registrations_;
  std::vector<std::string> created_services_;
  std::vector<scm::ServiceConfig> changed_services_;
  std::vector<std::string> stopped_services_;
};

// ServiceControl events (the Event column's bits).
constexpr int kControlInstallStop = 0x2;
constexpr int kControlUninstallStop = 0x20;
constexpr int kControlUninstallDelete = 0x80;
constexpr std::chrono::seconds kServiceControlWait{30};

struct ServiceControl {
  std::string name;
  int event = 0;
  bool wait = true;  // a null Wait waits, as 1 does
};

// The package's ServiceControl rows, when its execute sequence schedules
// `action` (StopServices, DeleteServices).
std::vector<ServiceControl> service_controls(const fs::path& package, std::string_view action) {
  std::vector<ServiceControl> out;
  auto scheduled = query_rows(package,
                              "SELECT `Action` FROM `InstallExecuteSequence` WHERE `Action` = '" +
                                  std::string(action) + "'",
                              1);
  if (!scheduled || scheduled->empty()) return out;
  if (auto rows = query_rows(package, "SELECT `Name`, `Event`, `Wait` FROM `ServiceControl`", 3)) {
    for (const Row& r : *rows) {
      if (r[0]) out.push_back({*r[0], to_int(r[1]), !r[2] || to_int(r[2]) != 0});
    }
  }
  return out;
}

std::optional<fs::path> cached_package(const standin::ProductRegistration& p) {
  auto host = standin::host_path(p.local_package);
  std::error_code ec;
  if (!host || !fs::is_regular_file(*host, ec)) return std::nullopt;
  return host;
}

// StopServices for the rows whose event has a bit of `events`: a service that
// is not stopped gets Stop, and is awaited when the row asks. False when one
// does not stop.
bool stop_services(const std::vector<ServiceControl>& rows, int events, Rollback* rollback) {
  for (const ServiceControl& row : rows) {
    if ((row.event & events) == 0) continue;
    auto status = scm::query_service_status(row.name);
    if (!status || status->status.current_state == scm::kServiceStopped) continue;
    auto stopped = row.wait ? scm::stop_service(row.name, kServiceControlWait)
                            : scm::control_service(row.name, scm::kServiceControlStop);
    if (!stopped) {
      say("msiexec: service " + row.name + " could not be stopped: " + stopped.error().message());
      return false;
    }
    if (rollback != nullptr) rollback->stopped_service(row.name);
  }
  return true;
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
    if (auto cache = cached_package(p)) {
      if (!stop_services(service_controls(*cache, "StopServices"), kControlUninstallStop, nullptr)) {
        return msi::kErrorInstallFailure;
      }
      for (const ServiceControl& row : service_controls(*cache, "DeleteServices")) {
        if (row.event & kControlUninstallDelete) (void)scm::delete_service(row.name);
      }
    }
    remove_files(p);
    auto removed = standin::unregister_product(p.product_code, p.context, p.user_sid);
    return removed ? 0 : msi::kErrorInstallFailure;
  }
  return msi::kErrorUnknownProduct;
}

// Runs an installed program with this process's environment and standard
// handles, as a custom action runs; its exit status, or nothing when it
// could not be started.
std::optional<int> run_program(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> owned{program};
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::uint32_t install(const CommandLine& cl, const Behaviour& b) {
  auto package = msi::Package::open(cl.target);
  if (!package) return kPackageOpenFailed;
  const fs::path package_path = fs::absolute(cl.target);
  std::map<std::string, std::string> properties;
  if (auto rows = query_rows(package_path, "SELECT `Property`, `Value` FROM `Property`", 2)) {
    for (const Row& r : *rows) {
      if (r[0]) properties[*r[0]] = r[1].value_or("");
    }
  }
  for (const auto& [k, v] : cl.properties) properties[k] = v;
  properties["OriginalDatabase"] = package_path.string();
  auto prop = [&](std::string_view name) {
    auto it = properties.find(std::string(name));
    return it == properties.end() ? std::string() : it->second;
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
  std::vector<standin::ProductRegistration> family;
  for (const standin::ProductRegistration& old : standin::registered_products()) {
    if (old.context != p.context || old.user_sid != p.user_sid) continue;
    if (upper(old.product_code) == p.product_code) {
      properties["Installed"] = old.install_date.empty() ? "1" : old.install_date;
    } else {
      family.push_back(old);
    }
  }

  // FindRelatedProducts.
  std::vector<standin::ProductRegistration> to_remove;
  auto upgrade_rows = query_rows(
      package_path, "SELECT `UpgradeCode`, `VersionMin`, `VersionMax`, `Attributes`, `ActionProperty` FROM `Upgrade`", 5);
  const bool has_upgrade_rows = upgrade_rows && !upgrade_rows->empty();
  if (has_upgrade_rows) {
    for (const Row& r : *upgrade_rows) {
      const int attributes = to_int(r[3]);
      for (const standin::ProductRegistration& old : family) {
        if (!r[0] || upper(*r[0]) != upper(old.upgrade_code) || !r[4]) continue;
        if (r[1]) {
          const int c = compare_versions(old.version, *r[1]);
          if (c < 0 || (c == 0 && !(attributes & kUpgradeMinInclusive))) continue;
        }
        if (r[2]) {
          const int c = compare_versions(old.version, *r[2]);
          if (c > 0 || (c == 0 && !(attributes & kUpgradeMaxInclusive))) continue;
        }
        std::string& list = properties[*r[4]];
        list += (list.empty() ? "" : ";") + upper(old.product_code);
        if (!(attributes & kUpgradeOnlyDetect)) to_remove.push_back(old);
      }
    }
  } else {
    for (const standin::ProductRegistration& old : family) {
      if (!p.upgrade_code.empty() && upper(old.upgrade_code) == p.upgrade_code) to_remove.push_back(old);
    }
  }
  const cond::PropertyLookup lookup = [&](std::string_view name) { return prop(name); };

  // Launch conditions: a refused one changes nothing.
  if (auto rows = query_rows(package_path, "SELECT `Condition`, `Description` FROM `LaunchCondition`", 2)) {
    for (const Row& r : *rows) {
      auto holds = cond::evaluate_condition(r[0].value_or(""), lookup);
      if (!holds) {
        say("msiexec: unreadable launch condition: " + r[0].value_or(""));
        return msi::kErrorInstallFailure;
      }
      if (!*holds) {
        say("msiexec: " + r[1].value_or("a launch condition is not met"));
        return msi::kErrorInstallFailure;
      }
    }
  }

  // The execute sequence's actions the stand-in carries out, in order.
  struct Step {
    int sequence;
    std::string action;
    std::optional<std::string> condition;
  };
  std::vector<Step> steps;
  if (auto rows = query_rows(package_path, "SELECT `Action`, `Condition`, `Sequence` FROM `InstallExecuteSequence`", 3)) {
    for (const Row& r : *rows) {
      if (r[0]) steps.push_back({to_int(r[2]), *r[0], r[1]});
    }
  }
  std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& c) { return a.sequence < c.sequence; });
  struct Action {
    int type;
    std::string source;
    std::string target;
  };
  std::map<std::string, Action> custom_actions;
  if (auto rows = query_rows(package_path, "SELECT `Action`, `Type`, `Source`, `Target` FROM `CustomAction`", 4)) {
    for (const Row& r : *rows) {
      if (r[0]) custom_actions[*r[0]] = {to_int(r[1]), r[2].value_or(""), r[3].value_or("")};
    }
  }
  bool remove_related = !has_upgrade_rows;
  for (const Step& step : steps) {
    if (step.action != "RemoveExistingProducts") continue;
    auto holds = cond::evaluate_condition(step.condition.value_or(""), lookup);
    if (!holds) return msi::kErrorInstallFailure;
    remove_related = *holds;
  }

  msi::FolderRoots roots;
  if (p.context != msi::kContextMachine) {
    roots.local_app_data = "C:\\Users\\" + b.user_name + "\\AppData\\Local";
    roots.app_data = "C:\\Users\\" + b.user_name + "\\AppData\\Roaming";
  }
  auto files = package->files(roots);
  if (!files) {
    say("msiexec: " + files.error().message);
    return msi::kErrorInstallFailure;
  }

  const fs::path installer_dir = ostrel::platform::windows_directory() / "Installer";
  const fs::path staging = installer_dir / ("staging-" + std::to_string(::getpid()));
  Rollback rollback(installer_dir / ("rollback-" + std::to_string(::getpid())));
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec || !rollback.prepare()) return msi::kErrorInstallFailure;
  auto done = [&](std::uint32_t code) {
    fs::remove_all(staging, ec);
    if (code == 0) {
      rollback.discard();
    } else {
      rollback.undo();
    }
    return code;
  };

  // A major upgrade: the related products go first (a reinstall replaces its
  // own registration).
  std::vector<standin::ProductRegistration> replaced;
  if (remove_related) replaced = to_remove;
  for (const standin::ProductRegistration& old : standin::registered_products()) {
    if (old.context == p.context && old.user_sid == p.user_sid && upper(old.product_code) == p.product_code) {
      replaced.push_back(old);
    }
  }
  // StopServices, before any file changes: what this package stops on
  // installation, and what the products it replaces stop on their removal.
  if (!stop_services(service_controls(package_path, "StopServices"), kControlInstallStop, &rollback)) {
    return done(msi::kErrorInstallFailure);
  }
  for (const standin::ProductRegistration& old : replaced) {
    auto cache = cached_package(old);
    if (cache && !stop_services(service_controls(*cache, "StopServices"), kControlUninstallStop, &rollback)) {
      return done(msi::kErrorInstallFailure);
    }
  }
  for (const standin::ProductRegistration& old : replaced) {
    for (const std::string& f : old.files) {
      if (auto host = standin::host_path(f); host && !rollback.set_aside(*host)) return done(msi::kErrorInstallFailure);
    }
    if (auto pkg = standin::host_path(old.local_package); pkg && !rollback.set_aside(*pkg)) {
      return done(msi::kErrorInstallFailure);
    }
    rollback.removed_registration(old);
    remove_files(old);  // what is left: the folders the product made
    if (!standin::unregister_product(old.product_code, old.context, old.user_sid)) {
      return done(msi::kErrorInstallFailure);
    }
  }
  if (auto extracted = package->extract(*files, staging); !extracted) {
    say("msiexec: " + extracted.error().message);
    return done(msi::kErrorInstallFailure);
  }
  std::map<std::string, fs::path> installed;  // File key -> host path
  for (const msi::PackageFile& f : *files) {
    const std::string windows_path = windows_join(f.directory, f.name);
    auto host = standin::host_path(windows_path);
    if (!host) return done(msi::kErrorInstallFailure);
    fs::create_directories(host->parent_path(), ec);
    if (!rollback.set_aside(*host)) return done(msi::kErrorInstallFailure);
    rollback.added_file(*host);
    fs::copy_file(staging / f.key, *host, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      say("msiexec: " + windows_path + ": " + ec.message());
      return done(msi::kErrorInstallFailure);
    }
    fs::permissions(*host, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    installed[f.key] = *host;
    p.files.push_back(windows_path);
    if (p.install_location.empty()) p.install_location = f.directory + "\\";
  }
  const cond::PropertyLookup file_path = [&](std::string_view key) {
    auto it = installed.find(std::string(key));
    return it == installed.end() ? std::string() : it->second.string();
  };

  // InstallServices: the program is the component's key file.
  std::map<std::string, std::string> component_key;
  if (auto rows = query_rows(package_path, "SELECT `Component`, `KeyPath` FROM `Component`", 2)) {
    for (const Row& r : *rows) {
      if (r[0] && r[1]) component_key[*r[0]] = *r[1];
    }
  }
  if (auto rows = query_rows(package_path,
                             "SELECT `Name`, `DisplayName`, `ServiceType`, `StartType`, `Component_`, `Arguments` "
                             "FROM `ServiceInstall`",
                             6)) {
    for (const Row& r : *rows) {
      if (!r[0] || !r[4]) continue;
      const std::string binary = file_path(component_key[*r[4]]);
      if (binary.empty()) {
        say("msiexec: no program for the service " + *r[0]);
        return done(msi::kErrorInstallFailure);
      }
      scm::ServiceConfig config;
      config.service_name = *r[0];
      config.display_name = r[1].value_or(*r[0]);
      config.binary_path = binary;
      config.arguments = cond::split_command_line(cond::format_text(r[5].value_or(""), lookup, file_path));
      config.start_type = static_cast<std::uint32_t>(to_int(r[3]));
      if (config.start_type != scm::kServiceAutoStart && config.start_type != scm::kServiceDisabled) {
        config.start_type = scm::kServiceDemandStart;
      }
      auto created = scm::create_service(config);
      if (created) {
        rollback.created_service(config.service_name);
      } else if (created.error().code == scm::kErrorServiceExists) {
        if (auto before = scm::query_service_config(config.service_name)) rollback.changed_service(*before);
        scm::ServiceConfigChange change;
        change.binary_path = config.binary_path;
        change.arguments = config.arguments;
        created = scm::change_service_config(config.service_name, change);
      }
      if (!created) {
        say("msiexec: service " + config.service_name + ": " + created.error().message());
        return done(msi::kErrorInstallFailure);
      }
    }
  }

  // The cached package, as Windows keeps it under a random name.
  std::uint8_t id[4];
  ostrel::platform::fill_random(id);
  char name[16];
  std::snprintf(name, sizeof name, "%02x%02x%02x%02x.msi", id[0], id[1], id[2], id[3]);
  fs::copy_file(cl.target, installer_dir / name, fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    p.local_package = std::string("C:\\Windows\\Installer\\") + name;
    rollback.added_file(installer_dir / name);
  }
  rollback.registered(p);
  if (!standin::register_product(p)) return done(msi::kErrorInstallFailure);

  // Custom actions, in sequence order.
  for (const Step& step : steps) {
    auto ca = custom_actions.find(step.action);
    if (ca == custom_actions.end()) continue;
    auto holds = cond::evaluate_condition(step.condition.value_or(""), lookup);
    if (!holds) {
      say("msiexec: unreadable condition of " + step.action);
      return done(msi::kErrorInstallFailure);
    }
    if (!*holds) continue;
    const Action& a = ca->second;
    const int base = a.type & 0x3F;
    if (base == 51) {
      properties[cond::format_text(a.source, lookup, file_path)] = cond::format_text(a.target, lookup, file_path);
    } else if (base == 18) {
      const std::string program = file_path(a.source);
      if (program.empty()) {
        say("msiexec: no program for the custom action " + step.action);
        return done(msi::kErrorInstallFailure);
      }
      auto exit = run_program(program, cond::split_command_line(cond::format_text(a.target, lookup, file_path)));
      if (!exit) {
        say("msiexec: custom action " + step.action + " could not start");
        return done(msi::kErrorInstallFailure);
      }
      const int code = *exit;
      if (code != 0 && !(a.type & kCustomActionIgnoreExit)) {
        say("msiexec: custom action " + step.action + " returned " + std::to_string(code));
        return done(msi::kErrorInstallFailure);
      }
    }
  }
  return done(0);
}

}  // namespace

namespace {

constexpr std::string_view kExecuteMutex = "Global\\_MSIExecute";
constexpr std::string_view kInstallerService = "msiserver";

// The work of one run, while the installer service reports Running.
std::uint32_t execute(const std::vector<std::string>& args, const Behaviour& b) {
  if (b.grandchild) start_grandchild();
  if (b.hang) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  const bool work = !b.exit_code || *b.exit_code == 0 || *b.exit_code == msi::kErrorSuccessRebootRequired;
  if (!work) return *b.exit_code;
  auto cl = parse(args);
  if (!cl) return kInvalidCommandLine;
  const std::uint32_t code = cl->action == 'i' ? install(*cl, b) : uninstall(*cl, b);
  return code != 0 ? code : b.exit_code.value_or(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ostrel::platform::adopt_installed_host_root(ostrel::platform::SystemProgram::kMsiexec);
  std::error_code ec;
  fs::create_directories(ostrel::platform::windows_directory(), ec);
  log_call(args);
  const Behaviour b = read_behaviour();

  // One installation executes at a time on a machine.
  auto mutex = ostrel::platform::NamedMutex::create(kExecuteMutex, "");
  if (!mutex) ostrel::platform::exit_process(msi::kErrorInstallFailure);
  const ostrel::platform::MutexWait held = mutex->wait(std::chrono::milliseconds(0));
  if (held != ostrel::platform::MutexWait::kAcquired && held != ostrel::platform::MutexWait::kAbandoned) {
    ostrel::platform::exit_process(msi::kErrorInstallAlreadyRunning);
  }

  // The installer service runs for as long as this run executes.
  scm::ServiceConfig service;
  service.service_name = std::string(kInstallerService);
  service.display_name = "Windows Installer";
  service.binary_path = ostrel::platform::system_program_path(ostrel::platform::SystemProgram::kMsiexec).string();
  service.arguments = {"/V"};
  (void)scm::create_service(service);
  std::optional<std::uint32_t> code;
  auto dispatched = scm::run_service_dispatcher(kInstallerService, [&](const std::vector<std::string>&) {
    auto handle = scm::register_control_handler(kInstallerService, [](std::uint32_t) { return scm::kNoError; });
    scm::ServiceStatus status;
    status.current_state = scm::kServiceRunning;
    if (handle) (void)scm::set_service_status(*handle, status);
    code = execute(args, b);
    status.current_state = scm::kServiceStopped;
    if (handle) (void)scm::set_service_status(*handle, status);
  });
  if (!code) code = execute(args, b);  // the service could not be run: the work still is
  (void)mutex->release();
  ostrel::platform::exit_process(*code);
}
