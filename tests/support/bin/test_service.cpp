// ostrel-test-service: a service that does nothing but run, for tests of the
// installation's service steps. Under the service manager of its host root
// it reports Running, appends one line to <host root>/test-service.log (its
// process id and its OSTREL_* environment, as a JSON object), and reports
// Stopped with exit code 0 at Stop.
//
// As the agent of a test package it also proves health the way the agent
// does: when "release.txt" beside it starts with a JSON object
// {"version": V, "ready_after_ms": N} it writes the data directory's
// "updates/ready.json" (boot_id, heartbeat_at_ms, version V) N ms after it
// reports Running and every second after that; {"version": V, "ready": false}
// never writes it.
//
//   ostrel-test-service [SERVICE-NAME]     (default "OstrelAgent")
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/service_control.hpp"

extern char** environ;

namespace sc = ostrel::platform::service_control;
namespace pf = ostrel::platform;

namespace {

struct Readiness {
  std::string version;
  std::chrono::milliseconds after{0};
};

std::optional<Readiness> readiness_script() {
  auto self = pf::current_executable_path();
  if (!self) return std::nullopt;
  auto text = pf::read_whole_file(self->parent_path() / "release.txt");
  if (!text) return std::nullopt;
  // The package builder may add to the note after the object.
  const auto end = text->rfind('}');
  if (end == std::string::npos) return std::nullopt;
  const auto j = nlohmann::json::parse(text->substr(0, end + 1), nullptr, false);
  if (!j.is_object() || !j.contains("version") || !j["version"].is_string() || !j.value("ready", true)) {
    return std::nullopt;
  }
  return Readiness{j["version"].get<std::string>(), std::chrono::milliseconds(j.value("ready_after_ms", 0))};
}

void write_ready(const std::string& version) {
  const std::filesystem::path updates = pf::default_data_directory() / "updates";
  if (!pf::create_directories(updates)) return;
  const auto boot = pf::boot_id();
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const nlohmann::json marker = {{"boot_id", boot ? nlohmann::json(pf::guid_text(*boot)) : nlohmann::json()},
                                 {"heartbeat_at_ms", now.count()},
                                 {"version", version}};
  const std::filesystem::path temporary = updates / ("ready." + std::to_string(::getpid()) + ".tmp");
  auto file = pf::create_or_truncate_file(temporary);
  if (!file || !file->write_all(marker.dump()) || !file->close()) return;
  (void)pf::replace_file(temporary, updates / "ready.json");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "OstrelAgent";
  int code = 0;
  auto ran = sc::run_service_dispatcher(name, [&](const std::vector<std::string>&) {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    auto handle = sc::register_control_handler(name, [&](std::uint32_t control) -> std::uint32_t {
      if (control != sc::kServiceControlStop && control != sc::kServiceControlShutdown) {
        return sc::kErrorCallNotImplemented;
      }
      std::lock_guard lock(mu);
      stop = true;
      cv.notify_all();
      return sc::kNoError;
    });
    if (!handle) {
      code = 2;
      return;
    }
    nlohmann::json line = {{"pid", ::getpid()}, {"environment", nlohmann::json::object()}};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto equals = entry.find('=');
      if (entry.rfind("OSTREL_", 0) == 0 && equals != std::string::npos) {
        line["environment"][entry.substr(0, equals)] = entry.substr(equals + 1);
      }
    }
    if (auto log = pf::open_for_append(pf::host_root() / "test-service.log"); log) {
      (void)log->write_all(line.dump() + "\n");
    }
    sc::ServiceStatus status;
    status.current_state = sc::kServiceRunning;
    status.controls_accepted = sc::kServiceAcceptStop | sc::kServiceAcceptShutdown;
    (void)sc::set_service_status(*handle, status);
    const auto ready = readiness_script();
    std::unique_lock lock(mu);
    if (ready) {
      auto next = std::chrono::steady_clock::now() + ready->after;
      while (!cv.wait_until(lock, next, [&] { return stop; })) {
        write_ready(ready->version);
        next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      }
    }
    cv.wait(lock, [&] { return stop; });
    status.current_state = sc::kServiceStopped;
    (void)sc::set_service_status(*handle, status);
  });
  return ran ? code : 1;
}
