// A service that runs until it is stopped, for the service-control contract
// tests of the Windows build: reports Running, accepts Stop, and reports
// Stopped with exit code 0.
//   ostrel-contract-service NAME
#include <condition_variable>
#include <mutex>
#include <string>

#include "ostrel/platform/service_control.hpp"

namespace sc = ostrel::platform::service_control;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string name = argv[1];
  auto ran = sc::run_service_dispatcher(name, [&](const std::vector<std::string>&) {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    auto handle = sc::register_control_handler(name, [&](std::uint32_t control) -> std::uint32_t {
      if (control == sc::kServiceControlStop || control == sc::kServiceControlShutdown) {
        std::lock_guard lock(mu);
        stop = true;
        cv.notify_all();
        return sc::kNoError;
      }
      return control == sc::kServiceControlInterrogate ? sc::kNoError : sc::kErrorCallNotImplemented;
    });
    if (!handle) return;
    sc::ServiceStatus status;
    status.current_state = sc::kServiceRunning;
    status.controls_accepted = sc::kServiceAcceptStop | sc::kServiceAcceptShutdown;
    (void)sc::set_service_status(*handle, status);
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stop; });
    }
    status.current_state = sc::kServiceStopped;
    status.controls_accepted = 0;
    (void)sc::set_service_status(*handle, status);
  });
  return ran ? 0 : 1;
}
