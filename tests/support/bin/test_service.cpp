// ostrel-test-service: a service that does nothing but run, for tests of the
// installation's service steps. Under the service manager of its host root
// it reports Running, appends one line to <host root>/test-service.log (its
// process id and its OSTREL_* environment, as a JSON object), and reports
// Stopped with exit code 0 at Stop.
//
//   ostrel-test-service [SERVICE-NAME]     (default "OstrelAgent")
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/service_control.hpp"

extern char** environ;

namespace sc = ostrel::platform::service_control;
namespace pf = ostrel::platform;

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
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop; });
    status.current_state = sc::kServiceStopped;
    (void)sc::set_service_status(*handle, status);
  });
  return ran ? code : 1;
}
